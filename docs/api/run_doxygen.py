#!/usr/bin/python3
"""The library's API documentation from its installed headers: installs the component
dbus1-dev of a build into OUT/prefix, runs doxygen (Doxyfile beside this script) over
OUT/prefix/include into OUT/html, and fails on every warning doxygen gives (an unknown
command, a reference it cannot resolve, markup it cannot read). Entities without
documentation are not warned about.

Usage: run_doxygen.py CMAKE BUILD_DIR OUT
Exits 77 (skipped) without doxygen.
"""
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    cmake, build, out = sys.argv[1:4]
    doxygen = shutil.which("doxygen")
    if not doxygen:
        print("skipped: doxygen is not installed")
        return 77
    prefix = os.path.join(out, "prefix")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    subprocess.run([cmake, "--install", build, "--prefix", prefix, "--component", "dbus1-dev"],
                   check=True, stdout=subprocess.DEVNULL)
    env = dict(os.environ, DBUS1_API_INCLUDE=os.path.join(prefix, "include"), DBUS1_API_OUT=out,
               DBUS1_API_FILTER=os.path.join(HERE, "doc_comments.py"))
    subprocess.run([doxygen, os.path.join(HERE, "Doxyfile")], check=True, env=env)
    with open(os.path.join(out, "warnings.log"), encoding="utf-8") as f:
        warnings = [line for line in f.read().splitlines() if line.strip()]
    if warnings:
        print("doxygen warned %d times:" % len(warnings))
        print("\n".join(warnings))
        return 1
    print("API documentation: %s" % os.path.join(out, "html", "index.html"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
