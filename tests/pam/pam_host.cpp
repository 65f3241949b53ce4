// A host program for the PAM module, as login or sudo would be: it authenticates a user
// through libpam (run it under pam_wrapper to pick the stack) and checks that the process
// has the same threads, descriptors, signal handlers, signal mask and environment after
// pam_end as before pam_start.
//
//   pam_host SERVICE USER [--fail-conv-at N] [--fork] [--real-uid UID] [--confdir DIR]
//            [--rhost HOST] [--tty TTY] [--count-sigint] [--ids]
//
// Prints every message of the conversation ("info: TEXT", "error: TEXT"), then
// "result: NAME" (PAM_SUCCESS, PAM_AUTH_ERR, ...) and, when something was left behind,
// "leftover: WHAT". --fail-conv-at N answers the Nth message with PAM_CONV_ERR. --fork
// authenticates again in a child process after the first authentication, with the same
// checks; the child's lines start with "child ". --real-uid runs with that real user id and
// effective user id 0 (without AT_SECURE: install the host setuid root for that, as su is).
// --confdir reads the stack from DIR (pam_start_confdir; a setuid host cannot be run under
// pam_wrapper, whose preload the loader refuses there). --rhost and --tty set PAM_RHOST and
// PAM_TTY. --count-sigint handles SIGINT as a host of its own would (counting) and prints
// "sigint: N" after the authentication: a SIGINT that reached the host. --ids prints
// "ids: ruid=R euid=E secure=S" first (S: AT_SECURE, set when the host runs setuid). Exit status: 0
// when nothing was left behind (also in the child), 3 otherwise, 2 for a usage error.
#include <dirent.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string prefix;
int failConvAt = 0;
int messages = 0;
const char* confdir = nullptr;
const char* rhost = nullptr;
const char* tty = nullptr;
volatile sig_atomic_t sigints = 0;
bool countingSigint = false;

void countSigint(int) { sigints = sigints + 1; }

void say(const std::string& line) {
  std::printf("%s%s\n", prefix.c_str(), line.c_str());
  std::fflush(stdout);
}

int converse(int n, const pam_message** msg, pam_response** resp, void*) {
  auto* out = static_cast<pam_response*>(std::calloc(static_cast<size_t>(n), sizeof(pam_response)));
  if (out == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    if (++messages == failConvAt) {
      std::free(out);
      say("conversation fails");
      return PAM_CONV_ERR;
    }
    switch (msg[i]->msg_style) {
      case PAM_TEXT_INFO: say(std::string("info: ") + msg[i]->msg); break;
      case PAM_ERROR_MSG: say(std::string("error: ") + msg[i]->msg); break;
      default: say(std::string("prompt: ") + msg[i]->msg); break;
    }
  }
  *resp = out;
  return PAM_SUCCESS;
}

// nss_wrapper (the tests' user database) keeps its files open once read: not the module's.
bool isNssWrapperFile(const char* path) {
  for (const char* var : {"NSS_WRAPPER_PASSWD", "NSS_WRAPPER_GROUP"}) {
    const char* f = std::getenv(var);
    if (f != nullptr && std::strcmp(f, path) == 0) return true;
  }
  return false;
}

std::set<std::string> entries(const char* dir, bool withLinks) {
  std::set<std::string> out;
  DIR* d = opendir(dir);
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string name = e->d_name;
    if (withLinks) {
      if (std::atoi(e->d_name) == dirfd(d)) continue;  // the listing's own descriptor
      char target[512] = {};
      ssize_t n = readlink((std::string(dir) + "/" + name).c_str(), target, sizeof(target) - 1);
      if (n > 0 && isNssWrapperFile(target)) continue;
      if (n > 0) name += " -> " + std::string(target, static_cast<size_t>(n));
    }
    out.insert(name);
  }
  closedir(d);
  return out;
}

constexpr unsigned kSaRestorer = 0x04000000;  // SA_RESTORER (not in the program's headers)

struct Snapshot {
  size_t threads = 0;
  std::set<std::string> fds;
  std::map<int, std::string> handlers;  // signal -> handler address and flags
  std::string mask;
  std::vector<std::string> env;

  static Snapshot take() {
    Snapshot s;
    s.threads = entries("/proc/self/task", false).size();
    s.fds = entries("/proc/self/fd", true);
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction sa {};
      if (sigaction(sig, nullptr, &sa) != 0) continue;
      // glibc's sigaction adds SA_RESTORER (its return trampoline) to every disposition it
      // sets, SIG_DFL put back included: the program cannot tell, so it is left out.
      char buf[64];
      std::snprintf(buf, sizeof(buf), "%p/%x", reinterpret_cast<void*>(sa.sa_handler),
                    static_cast<unsigned>(sa.sa_flags) & ~kSaRestorer);
      s.handlers[sig] = buf;
    }
    sigset_t m;
    pthread_sigmask(SIG_BLOCK, nullptr, &m);
    for (int sig = 1; sig < NSIG; ++sig) s.mask += sigismember(&m, sig) == 1 ? '1' : '0';
    // pam_wrapper's own variables change in a new process (its runtime directory is per
    // process); they are not the module's.
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "PAM_WRAPPER", 11) != 0) s.env.emplace_back(*e);
    return s;
  }
};

// What differs between the snapshots; empty when nothing does.
std::vector<std::string> leftovers(const Snapshot& a, const Snapshot& b) {
  std::vector<std::string> out;
  if (a.threads != b.threads) out.push_back("threads " + std::to_string(a.threads) + " -> " + std::to_string(b.threads));
  for (const auto& f : b.fds)
    if (!a.fds.count(f)) out.push_back("descriptor " + f);
  for (const auto& f : a.fds)
    if (!b.fds.count(f)) out.push_back("descriptor closed " + f);
  for (const auto& [sig, h] : a.handlers)
    if (b.handlers.at(sig) != h) out.push_back("handler of signal " + std::to_string(sig));
  if (a.mask != b.mask) out.push_back("signal mask");
  for (const auto& e : b.env)
    if (std::find(a.env.begin(), a.env.end(), e) == a.env.end()) out.push_back("environment: " + e);
  for (const auto& e : a.env)
    if (std::find(b.env.begin(), b.env.end(), e) == b.env.end()) out.push_back("environment lost: " + e);
  return out;
}

const char* resultName(int r) {
  switch (r) {
    case PAM_SUCCESS: return "PAM_SUCCESS";
    case PAM_AUTH_ERR: return "PAM_AUTH_ERR";
    case PAM_AUTHINFO_UNAVAIL: return "PAM_AUTHINFO_UNAVAIL";
    case PAM_CONV_ERR: return "PAM_CONV_ERR";
    case PAM_USER_UNKNOWN: return "PAM_USER_UNKNOWN";
    case PAM_IGNORE: return "PAM_IGNORE";
    case PAM_MAXTRIES: return "PAM_MAXTRIES";
  }
  return "other";
}

// One authentication from pam_start to pam_end; true when nothing was left behind.
bool authenticateOnce(const char* service, const char* user) {
  Snapshot before = Snapshot::take();
  pam_conv conv{converse, nullptr};
  pam_handle_t* pamh = nullptr;
  int r = confdir ? pam_start_confdir(service, user, &conv, confdir, &pamh) : pam_start(service, user, &conv, &pamh);
  if (r == PAM_SUCCESS && rhost) r = pam_set_item(pamh, PAM_RHOST, rhost);
  if (r == PAM_SUCCESS && tty) r = pam_set_item(pamh, PAM_TTY, tty);
  if (r == PAM_SUCCESS) {
    r = pam_authenticate(pamh, 0);
    say(std::string("result: ") + resultName(r));
    // The other phases answer PAM_IGNORE; libpam reports a stack of ignores as an error.
    pam_setcred(pamh, PAM_ESTABLISH_CRED);
    pam_end(pamh, r);
  } else {
    say(std::string("pam_start: ") + resultName(r));
  }
  // A joined thread leaves /proc a moment after it has woken its joiner: allow 200 ms.
  Snapshot after = Snapshot::take();
  for (int i = 0; i < 200 && after.threads != before.threads; ++i) {
    usleep(1000);
    after = Snapshot::take();
  }
  std::vector<std::string> left = leftovers(before, after);
  for (const auto& l : left) say("leftover: " + l);
  if (countingSigint) say("sigint: " + std::to_string(sigints));
  return left.empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: pam_host SERVICE USER [--fail-conv-at N] [--fork] [--real-uid UID] [--confdir DIR] "
                 "[--rhost HOST] [--tty TTY] [--count-sigint] [--ids]\n");
    return 2;
  }
  bool forkToo = false;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fork") == 0) {
      forkToo = true;
    } else if (std::strcmp(argv[i], "--real-uid") == 0 && i + 1 < argc) {
      if (setresuid(static_cast<uid_t>(std::atoi(argv[++i])), 0, 0) != 0) {
        std::perror("setresuid");
        return 2;
      }
    } else if (std::strcmp(argv[i], "--fail-conv-at") == 0 && i + 1 < argc) {
      failConvAt = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--confdir") == 0 && i + 1 < argc) {
      confdir = argv[++i];
    } else if (std::strcmp(argv[i], "--rhost") == 0 && i + 1 < argc) {
      rhost = argv[++i];
    } else if (std::strcmp(argv[i], "--tty") == 0 && i + 1 < argc) {
      tty = argv[++i];
    } else if (std::strcmp(argv[i], "--ids") == 0) {
      say("ids: ruid=" + std::to_string(getuid()) + " euid=" + std::to_string(geteuid()) +
          " secure=" + std::to_string(getauxval(AT_SECURE)));
    } else if (std::strcmp(argv[i], "--count-sigint") == 0) {
      struct sigaction sa {};
      sa.sa_handler = countSigint;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGINT, &sa, nullptr);
      countingSigint = true;
    } else {
      std::fprintf(stderr, "pam_host: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  bool clean = authenticateOnce(argv[1], argv[2]);
  if (forkToo) {
    pid_t pid = fork();
    if (pid == 0) {
      prefix = "child ";
      messages = 0;
      std::_Exit(authenticateOnce(argv[1], argv[2]) ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) clean = false;
  }
  return clean ? 0 : 3;
}
