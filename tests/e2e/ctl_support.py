"""Running zv4471ctl against a Rig: a command to its end, or started and finished later."""
import json
import os
import pty
import select
import subprocess
import time

from harness import ZV4471CTL


def json_lines(text):
    """Every line of `text` as a JSON object."""
    return [json.loads(line) for line in text.splitlines()]


class Ctl:
    def __init__(self, rig):
        self.rig = rig

    def run(self, *args, timeout=30):
        """Runs zv4471ctl to its end: (status, stdout, stderr)."""
        r = subprocess.run([ZV4471CTL, *args], env=self.rig.env, capture_output=True, text=True,
                           timeout=timeout)
        return r.returncode, r.stdout, r.stderr

    def start(self, *args):
        """Starts zv4471ctl with its output on pipes; finish() collects it."""
        return subprocess.Popen([ZV4471CTL, *args], env=self.rig.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    @staticmethod
    def read_until(proc, text, timeout=10):
        """Reads a started zv4471ctl's standard output until `text` has appeared and returns
        what was read; finish() returns only the rest (it reads the descriptor, not the
        file object's buffer, so nothing is read twice or lost)."""
        fd, got, end = proc.stdout.fileno(), b"", time.monotonic() + timeout
        while text not in got.decode(errors="replace"):
            left = end - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise AssertionError("zv4471ctl did not print %r; so far %r" % (text, got))
            chunk = os.read(fd, 4096)
            if not chunk:
                raise AssertionError("zv4471ctl ended before printing %r; output %r" % (text, got))
            got += chunk
        return got.decode()

    @staticmethod
    def finish(proc, timeout=30):
        """(status, stdout, stderr) of a started zv4471ctl; killed when it does not end."""
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            raise AssertionError("zv4471ctl did not end; stdout %r, stderr %r" % (out, err)) from None
        return proc.returncode, out, err

    def run_on_terminal(self, *args, feed=None, timeout=30):
        """Runs zv4471ctl with a pseudo-terminal as its standard output; `feed()` runs once
        it has started. (status, terminal output, stderr)."""
        master, slave = pty.openpty()
        proc = subprocess.Popen([ZV4471CTL, *args], env=self.rig.env, stdout=slave,
                                stderr=subprocess.PIPE, text=True)
        os.close(slave)
        if feed:
            feed()
        out = b""
        while True:
            ready, _, _ = select.select([master], [], [], timeout)
            if not ready:
                proc.kill()
                proc.wait()
                proc.stderr.close()
                os.close(master)
                raise TimeoutError("zv4471ctl on a terminal: no end; output so far %r" % out)
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: the other side is closed
                break
            if not chunk:
                break
            out += chunk
        os.close(master)
        err = proc.stderr.read()
        proc.stderr.close()
        proc.wait(timeout)
        return proc.returncode, out.decode(), err
