/*
 * Test-side helpers for driving tarnik-sandbox: checking for root, connecting to a Unix socket
 * under another uid/gid, line-oriented I/O with deadlines, temporary directories and whole-file
 * reads and writes. SandboxProcess owns a TempDir base directory. start() spawns the sandbox
 * binary with its stdout and stderr redirected to logs in that directory, and keeps a pidfd so
 * that waits can wake when it exits. The waits and signal calls all go through reapIfExited(),
 * which stores the exit status in exitCode_ once the child is reaped. The destructor then kills
 * the sandbox before the base directory is removed.
 */
#include "client.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "sandbox_options.hpp"

extern char** environ;

namespace tarnik::sandbox {
namespace {

void setError(std::string* error, std::string message) {
  if (error) *error = std::move(message);
}

std::string errnoText(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

// Clamped to 0..60000 so the result fits poll's int timeout. A deadline 75 s away gives 60000, and
// a past one gives 0. Callers loop, so longer deadlines are still honoured.
int remainingMs(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
}

pid_t waitChild(pid_t pid, int* status) {
  pid_t rc;
  do {
    rc = waitpid(pid, status, 0);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// Shell-style mapping: a normal exit gives its status, and death by signal N gives 128+N, so
// SIGKILL (9) becomes 137. Any other status gives -1.
int exitCodeFor(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// nftw callback; std::remove deletes files and empty directories alike. Returning 0 keeps the walk
// going even when a removal fails.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  std::remove(path);
  return 0;
}

}  // namespace

RootCheck checkRoot() {
  if (geteuid() == 0) return {RootRequirement::kSatisfied, {}};
  const char* required = std::getenv("TARNIK_REQUIRE_ROOT");
  if (required != nullptr && std::string_view(required) == "1") {
    return {RootRequirement::kFail,
            "this test needs root, and TARNIK_REQUIRE_ROOT=1 does not allow skipping it"};
  }
  return {RootRequirement::kSkip,
          "needs root (run as root; TARNIK_REQUIRE_ROOT=1 turns this skip into a failure)"};
}

// A forked child does the privilege drop and the connect, so the calling process keeps its own
// credentials. The child always sends one Report, and it attaches the connected descriptor only
// when every step succeeded.
int connectAs(const std::string& socketPath, uid_t uid, gid_t gid, std::string* error) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL as well, so the path must be shorter than the
  // array.
  if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path) {
    setError(error, "socket path is empty or too long: " + socketPath);
    return -1;
  }
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);

  int pair[2];
  // SOCK_SEQPACKET keeps the report and its descriptor in one record, so a single recvmsg gets
  // both or nothing.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    setError(error, errnoText("socketpair", errno));
    return -1;
  }
  UniqueFd parentEnd(pair[0]);
  UniqueFd childEnd(pair[1]);

  struct Report {
    int step;
    int err;
  };
  // Indexed by Report::step. Entry 0 is never printed, because step 0 means success.
  static constexpr const char* kSteps[] = {"",       "setgroups", "setgid",
                                           "setuid", "socket",    "connect"};

  pid_t child = fork();
  if (child < 0) {
    setError(error, errnoText("fork", errno));
    return -1;
  }
  if (child == 0) {
    // Raw system calls only: the test process may have other threads, and only the calling
    // thread of this child exists, so glibc's all-threads setxid machinery is not wanted.
    Report report{0, 0};
    int sock = -1;
    // Supplementary groups go first and uid goes last: after setresuid drops root, the group
    // changes would no longer be permitted.
    if (syscall(SYS_setgroups, 0, nullptr) != 0) {
      report = {1, errno};
    } else if (syscall(SYS_setresgid, gid, gid, gid) != 0) {
      report = {2, errno};
    } else if (syscall(SYS_setresuid, uid, uid, uid) != 0) {
      report = {3, errno};
    } else if ((sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0) {
      report = {4, errno};
    } else if (connect(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
      report = {5, errno};
    }
    struct iovec iov {
      &report, sizeof report
    };
    alignas(struct cmsghdr) char cmsgBuffer[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (report.step == 0) {
      msg.msg_control = cmsgBuffer;
      msg.msg_controllen = sizeof cmsgBuffer;
      struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &sock, sizeof sock);
    }
    // _exit skips atexit handlers and stdio flushes that the child inherited from the parent. The
    // exit code only records whether sendmsg failed.
    _exit(sendmsg(childEnd.get(), &msg, MSG_NOSIGNAL) < 0 ? 1 : 0);
  }
  // Drops the parent's copy of the child end, so recvmsg returns 0 instead of blocking if the
  // child dies without sending.
  childEnd.reset();

  Report report{-1, 0};
  struct iovec iov {
    &report, sizeof report
  };
  alignas(struct cmsghdr) char cmsgBuffer[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = cmsgBuffer;
  msg.msg_controllen = sizeof cmsgBuffer;
  ssize_t n;
  do {
    n = recvmsg(parentEnd.get(), &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  // Saved now because the waitChild call below may overwrite errno.
  int recvErr = errno;
  UniqueFd received;
  // MSG_CMSG_CLOEXEC marks the received descriptor close-on-exec. If several SCM_RIGHTS headers
  // arrived, only the last descriptor is kept.
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); n > 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      received.reset(fd);
    }
  }
  int status = 0;
  // Reaps the child so it is not left as a zombie. Its status is used only in the error text
  // below.
  waitChild(child, &status);

  // A short or empty read means no report arrived, for example when the child's sendmsg failed and
  // it exited with 1.
  if (n != static_cast<ssize_t>(sizeof report)) {
    setError(error, n < 0 ? errnoText("recvmsg", recvErr)
                          : "connecting child ended without a report (status " +
                                std::to_string(status) + ")");
    return -1;
  }
  if (report.step != 0) {
    // For a failed connect the step name carries the path, for example "as uid 1000 gid 1000:
    // connect /x/run/s.sock: " followed by the strerror text.
    setError(error, "as uid " + std::to_string(uid) + " gid " + std::to_string(gid) + ": " +
                        errnoText(kSteps[report.step] + std::string(" ") +
                                      (report.step == 5 ? socketPath : std::string()),
                                  report.err));
    return -1;
  }
  if (!received) {
    setError(error, "connecting child sent no descriptor");
    return -1;
  }
  return received.release();
}

// send with MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE. Descriptors
// that are not sockets (pipes, files) fall back to write after ENOTSOCK.
bool writeLine(int fd, std::string_view line, std::string* error) {
  std::string data(line);
  // An empty line is sent as a lone "\n".
  if (data.empty() || data.back() != '\n') data.push_back('\n');
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      setError(error, errnoText("write", errno));
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Waits at most until `until` for readable data, then appends a single read of up to 4096 bytes to
// buffer_. eof_ is sticky, so later calls return 0 without touching the descriptor.
int LineReader::fill(std::chrono::steady_clock::time_point until, std::string* error) {
  if (eof_) return 0;
  for (;;) {
    struct pollfd p {
      fd_, POLLIN, 0
    };
    int ready = poll(&p, 1, remainingMs(until));
    if (ready < 0) {
      if (errno == EINTR) continue;
      setError(error, errnoText("poll", errno));
      return -1;
    }
    if (ready == 0) {
      // poll can time out before `until` because remainingMs caps at 60 s. With a 90 s deadline,
      // the first poll returns 0 after 60 s and the loop polls again for about 30 s.
      if (std::chrono::steady_clock::now() < until) continue;
      setError(error, "no data before the deadline");
      return -1;
    }
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      // EAGAIN covers non-blocking descriptors that poll reported ready but that had nothing to
      // read.
      if (errno == EINTR || errno == EAGAIN) continue;
      setError(error, errnoText("read", errno));
      return -1;
    }
    if (n == 0) {
      eof_ = true;
      return 0;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return 1;
  }
}

std::optional<std::string> LineReader::readLine(std::chrono::milliseconds deadline,
                                                std::string* error) {
  // One deadline covers every fill needed to complete the line, not each read separately.
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      // Removes the line and its "\n" and keeps any following bytes for the next call. A "\r"
      // before the "\n" stays in the line.
      buffer_.erase(0, nl + 1);
      return line;
    }
    int rc = fill(until, error);
    if (rc == 0) {
      // An unterminated tail stays in buffer_ and appears in the error text.
      setError(error, buffer_.empty() ? "end of file"
                                      : "end of file after an unterminated line: " + buffer_);
      return std::nullopt;
    }
    if (rc < 0) return std::nullopt;
  }
}

// Returns everything buffered plus all further data up to end of file, and empties buffer_. On
// error or timeout the buffered data is kept.
std::optional<std::string> LineReader::readToEnd(std::chrono::milliseconds deadline,
                                                 std::string* error) {
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int rc = fill(until, error);
    if (rc < 0) return std::nullopt;
    if (rc == 0) return std::exchange(buffer_, std::string());
  }
}

TempDir::TempDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one. mkdtemp replaces the six X characters with a
  // unique suffix in place, which is why a writable char buffer is needed.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    error_ = errnoText("mkdtemp " + pattern, errno);
    return;
  }
  path_ = buffer.data();
  // mkdtemp creates the directory with mode 0700. When chmod fails, path_ stays set, so valid() is
  // true while error() is non-empty, and callers check both.
  if (chmod(path_.c_str(), 0755) != 0) error_ = errnoText("chmod " + path_, errno);
}

TempDir::~TempDir() {
  if (path_.empty() || keep_) return;
  // FTW_DEPTH visits children before their directory, so each directory is already empty when it
  // is removed. FTW_PHYS never follows symlinks, FTW_MOUNT stays on one file system, and 16 bounds
  // the descriptors nftw holds open.
  nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

bool writeFile(const std::string& path, std::string_view content, mode_t mode, std::string* error) {
  // O_NOFOLLOW refuses a symlink as the final path component. O_TRUNC drops any earlier content of
  // an existing file.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) {
    setError(error, errnoText("open " + path, errno));
    return false;
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      setError(error, errnoText("write " + path, errno));
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // open's mode applies only on creation and is reduced by the umask. fchmod sets exactly `mode`
  // in every case, so 0755 stays 0755 under umask 077 and an existing file also gets it.
  if (fchmod(fd.get(), mode) != 0) {
    setError(error, errnoText("chmod " + path, errno));
    return false;
  }
  return true;
}

// Reads until end of file in 8 KiB chunks and retries EINTR. Any other read error discards what
// was read.
std::optional<std::string> readFile(const std::string& path, std::string* error) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    setError(error, errnoText("open " + path, errno));
    return std::nullopt;
  }
  std::string content;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      setError(error, errnoText("read " + path, errno));
      return std::nullopt;
    }
    if (n == 0) return content;
    content.append(chunk, static_cast<size_t>(n));
  }
}

std::string defaultSandboxBinary() {
  // A non-empty TARNIK_SANDBOX_BIN wins, then the build-time default. posix_spawn does not search
  // PATH, so the bare fallback name is resolved against the current directory.
  if (const char* env = std::getenv("TARNIK_SANDBOX_BIN"); env != nullptr && *env != '\0') {
    return env;
  }
#ifdef TARNIK_SANDBOX_DEFAULT_BIN
  return TARNIK_SANDBOX_DEFAULT_BIN;
#else
  return "tarnik-sandbox";
#endif
}

SandboxProcess::SandboxProcess(SandboxOptions options)
    : options_(std::move(options)), base_("tarnik-sandbox") {}

SandboxProcess::~SandboxProcess() {
  // Skipped once an exit code is known, because the child is already reaped and its PID may belong
  // to another process. Members are destroyed after this body, so the kill happens before base_
  // removes the directory.
  if (pid_ > 0 && !exitCode_) {
    // The sandbox's init dies with tarnik-sandbox (parent-death signal), and every
    // process in the namespace dies with its init.
    kill(pid_, SIGKILL);
    int status = 0;
    waitChild(pid_, &status);
  }
}

bool SandboxProcess::start(std::string* error) {
  if (pid_ > 0) {
    setError(error, "already started");
    return false;
  }
  if (!base_.valid() || !base_.error().empty()) {
    setError(error, "cannot create the base directory: " + base_.error());
    return false;
  }
  std::string binary =
      options_.sandboxBinary.empty() ? defaultSandboxBinary() : options_.sandboxBinary;
  if (options_.command.empty()) {
    setError(error, "no command to run in the sandbox");
    return false;
  }
  for (const std::string& dir : {runDir(), stateDir()}) {
    if (dir == stateDir() && !options_.withStateDir) continue;
    // chmod follows mkdir because mkdir's 0755 is reduced by the umask. The directories must not
    // exist yet, since mkdir fails with EEXIST.
    if (mkdir(dir.c_str(), 0755) != 0 || chmod(dir.c_str(), 0755) != 0) {
      setError(error, errnoText("mkdir " + dir, errno));
      return false;
    }
  }

  std::vector<std::string> args = {binary, "--run-dir", runDir(), "--pid-file", pidFile()};
  if (options_.withStateDir) args.insert(args.end(), {"--state-dir", stateDir()});
  if (options_.umask) {
    std::ostringstream octal;
    // Printed in octal without a leading zero: a umask of 022 becomes "--umask 22".
    octal << std::oct << *options_.umask;
    args.insert(args.end(), {"--umask", octal.str()});
  }
  for (const auto& dest : options_.removes) args.insert(args.end(), {"--remove", dest});
  for (const auto& [dest, src] : options_.puts)
    args.insert(args.end(), {"--put", dest + "=" + src});
  for (const auto& [dest, text] : options_.writes) {
    args.insert(args.end(), {"--write", dest + "=" + escapeText(text)});
  }
  for (const auto& [name, value] : options_.env) {
    args.insert(args.end(), {"--env", name + "=" + value});
  }
  args.insert(args.end(), options_.extraArguments.begin(), options_.extraArguments.end());
  args.push_back("--");
  args.insert(args.end(), options_.command.begin(), options_.command.end());

  std::vector<char*> argv;
  // argv points into the strings in args, so args must stay alive until posix_spawn has run.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::string stdoutPath = base_.path() + "/stdout.log";
  std::string stderrPath = base_.path() + "/stderr.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Stdin is /dev/null, and both logs are truncated on every start, so log() and output() show
  // only this run.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored dispositions and blocked signals survive exec. Resetting these signals and clearing
  // the mask keeps the runner's signal setup from reaching tarnik-sandbox.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A process group of its own keeps a Ctrl-C at the test runner from reaching it directly.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  int rc = posix_spawn(&pid_, binary.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    // posix_spawn returns its error number instead of setting errno, so rc is what gets formatted.
    setError(error, errnoText("cannot spawn " + binary, rc));
    return false;
  }
  // glibc 2.36 declares pidfd_open without C linkage, so call the kernel directly.
  pidFd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
  // pid_ stays set on this failure, so the destructor still kills and reaps the spawned process.
  if (!pidFd_) {
    setError(error, errnoText("pidfd_open", errno));
    return false;
  }
  return true;
}

// Non-blocking reap. Once waitpid has collected the child, exitCode_ is the only record of how it
// ended, so it is checked first and never overwritten here.
bool SandboxProcess::reapIfExited() {
  if (exitCode_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t rc = waitpid(pid_, &status, WNOHANG);
  if (rc == pid_) {
    exitCode_ = exitCodeFor(status);
    return true;
  }
  return false;
}

bool SandboxProcess::running() {
  return pid_ > 0 && !reapIfExited();
}

bool SandboxProcess::waitForPath(const std::string& hostPath, std::string* error,
                                 std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    struct stat st {};
    // lstat counts a dangling symlink as present. The path is checked before the exit check, so a
    // path that appears just as the sandbox exits still counts as success.
    if (lstat(hostPath.c_str(), &st) == 0) return true;
    if (pid_ <= 0) {
      setError(error, "the sandbox was not started");
      return false;
    }
    if (reapIfExited()) {
      setError(error, "tarnik-sandbox exited with " + std::to_string(*exitCode_) + " before " +
                          hostPath + " appeared; its stderr:\n" + log());
      return false;
    }
    if (std::chrono::steady_clock::now() >= until) {
      setError(error, hostPath + " did not appear within " + std::to_string(deadline.count()) +
                          " ms; stderr:\n" + log());
      return false;
    }
    // Wakes early when tarnik-sandbox exits.
    struct pollfd p {
      pidFd_.get(), POLLIN, 0
    };
    // The pidfd becomes readable when the process exits. Otherwise the 10 ms cap makes this a
    // polling interval for the path check.
    poll(&p, 1, std::min(10, remainingMs(until)));
  }
}

bool SandboxProcess::waitForSocket(std::string* error, std::chrono::milliseconds deadline) {
  // `until` is taken before waitForPath, so the existence wait and the socket-type wait share one
  // deadline.
  auto until = std::chrono::steady_clock::now() + deadline;
  if (!waitForPath(socketPath(), error, deadline)) return false;
  for (;;) {
    struct stat st {};
    if (lstat(socketPath().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    if (std::chrono::steady_clock::now() >= until) {
      setError(error, socketPath() + " exists but is not a socket");
      return false;
    }
    struct pollfd p {
      pidFd_.get(), POLLIN, 0
    };
    poll(&p, 1, std::min(10, remainingMs(until)));
  }
}

std::optional<std::pair<pid_t, pid_t>> SandboxProcess::readPids(
    std::string* error, std::chrono::milliseconds deadline) {
  if (!waitForPath(pidFile(), error, deadline)) return std::nullopt;
  auto text = readFile(pidFile(), error);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  long init = 0;
  long program = 0;
  // Expects two positive whitespace-separated numbers: "4242 4250" gives init 4242 and program
  // 4250. A missing second number or a zero fails.
  if (!(in >> init >> program) || init <= 0 || program <= 0) {
    setError(error, "malformed PID file: " + *text);
    return std::nullopt;
  }
  return std::make_pair(static_cast<pid_t>(init), static_cast<pid_t>(program));
}

std::optional<pid_t> SandboxProcess::initPid(std::string* error,
                                             std::chrono::milliseconds deadline) {
  // Each call reads the PID file again, waiting for it if it does not exist yet.
  auto pids = readPids(error, deadline);
  if (!pids) return std::nullopt;
  return pids->first;
}

std::optional<pid_t> SandboxProcess::programPid(std::string* error,
                                                std::chrono::milliseconds deadline) {
  auto pids = readPids(error, deadline);
  if (!pids) return std::nullopt;
  return pids->second;
}

bool SandboxProcess::signal(int sig, std::string* error) {
  auto init = initPid(error);
  if (!init) return false;
  // If tarnik-sandbox has been reaped, the init PID read from the file may no longer be valid, so
  // no signal is sent.
  if (reapIfExited()) {
    setError(error, "tarnik-sandbox has already exited with " + std::to_string(*exitCode_));
    return false;
  }
  if (kill(*init, sig) != 0) {
    setError(error, errnoText("kill init " + std::to_string(*init), errno));
    return false;
  }
  return true;
}

bool SandboxProcess::signalOuter(int sig, std::string* error) {
  // Checked before kill because a reaped pid_ could already name an unrelated process.
  if (pid_ <= 0 || reapIfExited()) {
    setError(error, "tarnik-sandbox is not running");
    return false;
  }
  if (kill(pid_, sig) != 0) {
    setError(error, errnoText("kill tarnik-sandbox", errno));
    return false;
  }
  return true;
}

int SandboxProcess::wait(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return -1;
  if (exitCode_) return *exitCode_;
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (reapIfExited()) return *exitCode_;
    if (std::chrono::steady_clock::now() >= until) break;
    struct pollfd p {
      pidFd_.get(), POLLIN, 0
    };
    // Wakes as soon as the pidfd reports the exit; the next loop pass reaps it.
    poll(&p, 1, remainingMs(until));
  }
  // On timeout the sandbox is killed and reaped, and exitCode_ records that status, such as 137.
  // This call returns -1, but later calls return the stored code.
  kill(pid_, SIGKILL);
  int status = 0;
  waitChild(pid_, &status);
  exitCode_ = exitCodeFor(status);
  return -1;
}

std::string SandboxProcess::log() const {
  // A missing or unreadable log reads as an empty string.
  return readFile(base_.path() + "/stderr.log").value_or(std::string());
}

std::string SandboxProcess::output() const {
  return readFile(base_.path() + "/stdout.log").value_or(std::string());
}

}  // namespace tarnik::sandbox
