/*
 * Runs external tools for the macOS helper through posix_spawn. safeExec resolves a name over
 * PATH, refuses anything outside binaryWhitelist or holding a NUL, collects stdout and stderr
 * through one pipe, waits, and turns a non-zero or signalled end into an error text. SystemRunner
 * adapts these to Runner, and its start launches a long-running child wrapped in PosixChild, which
 * reaps the child and escalates from SIGTERM to SIGKILL. waitForProcess sleeps by running
 * /bin/sleep.
 */
#include "exec.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "fd.hpp"
#include "syserr.hpp"
#include "text.hpp"

// Passed unchanged to every child as its environment.
extern char** environ;

namespace tarnik {

// These are compared with the resolved path, so a bare name such as route passes only when PATH
// leads to /sbin/route.
const std::set<std::string> binaryWhitelist = {
    "/sbin/ifconfig", "/sbin/route", "/usr/sbin/networksetup", "/usr/bin/xattr", "/usr/bin/pkill",
};

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Any execute bit counts; directories are excluded even though they carry x bits.
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// posix_spawn attributes and file actions, released on every way out.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Starts `path` with `argv`. stdin is /dev/null; stdout and stderr go to
// `outFd`, or stay the helper's own when it is -1, or go to /dev/null when it
// is -2. The child gets default signal handling and an empty signal mask
// (the daemon blocks SIGTERM and ignores SIGPIPE for itself) and no
// descriptor beyond those three.
int spawn(const std::string& path, const std::vector<std::string>& argv, int outFd, pid_t& pid) {
  SpawnSetup s;
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // SIGKILL and SIGSTOP cannot have their handling changed, so they are left out of the set reset
  // to default.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&s.attr, flags);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  // Standard input is always /dev/null, whatever outFd says.
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&s.actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&s.actions, outFd, 2);
  } else if (outFd == -2) {
    posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
    // Copies fd 1 onto 2, so both streams share the single /dev/null opened above.
    posix_spawn_file_actions_adddup2(&s.actions, 1, 2);
  }
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
  // CLOEXEC_DEFAULT closes everything not named; name the inherited streams.
  if (outFd == -1) {
    posix_spawn_file_actions_addinherit_np(&s.actions, 1);
    posix_spawn_file_actions_addinherit_np(&s.actions, 2);
  }
#else
  // Without CLOEXEC_DEFAULT, descriptors from 3 upward are closed explicitly instead.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
#endif
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // posix_spawn returns the error number instead of setting errno; 0 means pid now holds the
  // child.
  return posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, cargv.data(), environ);
}

bool holdsNul(const std::string& path, const std::vector<std::string>& args) {
  if (path.find('\0') != std::string::npos) return true;
  for (const auto& a : args)
    if (a.find('\0') != std::string::npos) return true;
  return false;
}

std::string startError(const std::string& path, int err) {
  return "fork/exec " + path + ": " + errnoText(err);
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Any signal not listed falls back to its number; for example, 30 gives signal 30.
std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/BPT trap";
    case SIGABRT:
      return "abort trap";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGBUS:
      return "bus error";
    case SIGSEGV:
      return "segmentation fault";
    case SIGSYS:
      return "bad system call";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    default:
      return "signal " + std::to_string(sig);
  }
}

class PosixChild : public Child {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  int64_t pid() const override { return pid_; }

  // A non-blocking poll. ECHILD means the child has already been reaped, and collected_ caches the
  // result so a later call never waits on a recycled id.
  bool ended() override {
    if (collected_) return true;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) collected_ = true;
    return collected_;
  }

  // Polls every 10 ms until the grace period ends, so a 5000 ms grace means at most about 500
  // checks.
  bool stop(std::chrono::milliseconds grace) override {
    // Once collected, the id may belong to someone else by now.
    if (ended()) return false;
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ended()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended()) return false;
    ::kill(pid_, SIGKILL);
    // The blocking wait reaps the killed child so it does not linger as a zombie.
    waitFor(pid_);
    collected_ = true;
    return true;
  }

 private:
  pid_t pid_;
  bool collected_ = false;
};

class SystemRunner : public Runner {
 public:
  ExecResult safeExec(const std::string& name, const std::vector<std::string>& args) override {
    return tarnik::safeExec(name, args);
  }
  void waitForProcess(int seconds) override { tarnik::waitForProcess(seconds); }
  std::unique_ptr<Child> start(const std::vector<std::string>& argv, std::string& error) override {
    // holdsNul is also given argv itself, so argv[0] is checked twice; an empty argv reports an
    // empty path.
    if (argv.empty() || holdsNul(argv[0], argv)) {
      error = startError(argv.empty() ? "" : argv[0], EINVAL);
      return nullptr;
    }
    pid_t pid = 0;
    // -1 leaves the child writing to the helper's own stdout and stderr.
    if (int err = spawn(argv[0], argv, -1, pid); err != 0) {
      error = startError(argv[0], err);
      return nullptr;
    }
    return std::make_unique<PosixChild>(pid);
  }
};

}  // namespace

std::string lookPath(const std::string& name) {
  // A name containing '/' is used as given, with no PATH search.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return name;
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty PATH entry means the current directory; for example, PATH "::/bin" tries ./name
    // twice and then /bin/name.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    // The search stops at the first executable match; a match found through a relative entry falls
    // back to the bare name, which fails the whitelist.
    if (isExecutableFile(candidate)) {
      // A match through a relative entry would run whatever sits in the
      // working directory; such a lookup counts as failed.
      return dir.front() == '/' ? candidate : name;
    }
    // An unresolved name is returned as is, so it passes the whitelist only if it is already a
    // listed absolute path.
    if (colon == std::string_view::npos) return name;
    rest.remove_prefix(colon + 1);
  }
}

std::string describeWaitStatus(int status) {
  // For example, death by signal 9 gives signal: killed, and exit code 2 gives exit status 2.
  if (WIFSIGNALED(status)) return "signal: " + signalName(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

ExecResult safeExec(const std::string& name, const std::vector<std::string>& args) {
  std::string resolved = lookPath(name);
  if (binaryWhitelist.count(resolved) == 0) {
    return {"", format("binary not in whitelist: %s", resolved)};
  }
  // An argument with a NUL byte would reach the tool cut short.
  if (holdsNul(resolved, args)) return {"", startError(resolved, EINVAL)};

  int fds[2];
  // Both ends are close-on-exec; the dup2 in spawn gives the child copies on fds 1 and 2 without
  // that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"", startError(resolved, errno)};
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(resolved);
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = 0;
  if (int err = spawn(resolved, argv, writeEnd.get(), pid); err != 0) {
    return {"", startError(resolved, err)};
  }
  // The parent's write end must be closed before reading; otherwise read never sees end-of-file
  // while the parent itself keeps a writer open.
  writeEnd.reset();
  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  // The child is reaped only after the pipe is drained, so a child with lots of output never
  // blocks on a full pipe.
  int status = waitFor(pid);
  ExecResult result{std::string(trimSpace(output)), std::nullopt};
  // Only a normal exit with code 0 leaves error empty; the trimmed output is returned either way.
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) result.error = describeWaitStatus(status);
  return result;
}

void waitForProcess(int seconds) {
  pid_t pid = 0;
  // -2 sends sleep's output to /dev/null; if spawning fails, the call returns at once without any
  // delay.
  if (spawn("/bin/sleep", {"/bin/sleep", std::to_string(seconds)}, -2, pid) != 0) return;
  waitFor(pid);
}

Runner& systemRunner() {
  static SystemRunner runner;
  return runner;
}

}  // namespace tarnik
