#pragma once

// Test-side helpers for tarnik-sandbox: launching it, connecting to sockets made inside it
// as arbitrary uids, and line I/O. Nothing here depends on GoogleTest except the
// TARNIK_REQUIRE_ROOT_OR_SKIP() macro, which only expands inside a test body.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "unique_fd.hpp"

namespace tarnik::sandbox {

using namespace std::chrono_literals;

// Generous caps for waits on other processes. Reaching one fails the wait; callers never
// assert on how long something took.
inline constexpr std::chrono::milliseconds kDefaultDeadline = 20s;

// ---- root requirement -------------------------------------------------------------------

enum class RootRequirement { kSatisfied, kSkip, kFail };

struct RootCheck {
  RootRequirement outcome;
  std::string message;
};

// Not root: skip, unless TARNIK_REQUIRE_ROOT=1, where a test that silently did nothing
// would hide a broken CI setup, so the test fails instead.
RootCheck checkRoot();

#define TARNIK_REQUIRE_ROOT_OR_SKIP()                                                    \
  do {                                                                                   \
    const ::tarnik::sandbox::RootCheck tarnikRootCheck = ::tarnik::sandbox::checkRoot(); \
    if (tarnikRootCheck.outcome == ::tarnik::sandbox::RootRequirement::kFail) {          \
      FAIL() << tarnikRootCheck.message;                                                 \
    } else if (tarnikRootCheck.outcome == ::tarnik::sandbox::RootRequirement::kSkip) {   \
      GTEST_SKIP() << tarnikRootCheck.message;                                           \
    }                                                                                    \
  } while (0)

// ---- connecting as another user ---------------------------------------------------------

// Connects a SOCK_STREAM Unix socket to socketPath as uid/gid (no supplementary groups):
// a forked child drops privileges, connects and hands the descriptor back over
// SCM_RIGHTS. The returned descriptor is close-on-exec and owned by the caller.
// Returns -1 and fills *error on failure. The caller must be root to pick other uids.
int connectAs(const std::string& socketPath, uid_t uid, gid_t gid, std::string* error = nullptr);

// ---- line I/O ---------------------------------------------------------------------------

// Writes line plus "\n" (unless it already ends in one). Retries short writes and EINTR.
bool writeLine(int fd, std::string_view line, std::string* error = nullptr);

// Buffers reads from one descriptor and hands out "\n"-terminated lines without the "\n".
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // Next line; std::nullopt on end of file, error or when deadline passes (see *error).
  std::optional<std::string> readLine(std::chrono::milliseconds deadline = kDefaultDeadline,
                                      std::string* error = nullptr);
  // Everything up to end of file (a trailing unterminated line included).
  std::optional<std::string> readToEnd(std::chrono::milliseconds deadline = kDefaultDeadline,
                                       std::string* error = nullptr);

 private:
  // 1: data appended, 0: end of file, -1: error or deadline.
  int fill(std::chrono::steady_clock::time_point until, std::string* error);

  int fd_;
  std::string buffer_;
  bool eof_ = false;
};

// ---- temporary directories --------------------------------------------------------------

// mkdtemp under $TMPDIR (or /tmp), chmod 0755 so that dropped-privilege clients can reach
// sockets below it; removed recursively (without following symlinks) on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tarnik-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  bool valid() const { return !path_.empty(); }
  const std::string& error() const { return error_; }
  void keep() { keep_ = true; }

 private:
  std::string path_;
  std::string error_;
  bool keep_ = false;
};

bool writeFile(const std::string& path, std::string_view content, mode_t mode = 0644,
               std::string* error = nullptr);
std::optional<std::string> readFile(const std::string& path, std::string* error = nullptr);

// ---- the sandbox ------------------------------------------------------------------------

struct SandboxOptions {
  std::vector<std::string> command;  // PROGRAM and its arguments
  // Applied inside in this order: all removes, then all puts, then all writes.
  std::vector<std::string> removes;
  std::vector<std::pair<std::string, std::string>> puts;    // DEST inside, host source
  std::vector<std::pair<std::string, std::string>> writes;  // DEST inside, raw content
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<mode_t> umask;
  bool withStateDir = false;                // bind <base>/state at /tarnik-sim
  std::vector<std::string> extraArguments;  // passed to tarnik-sandbox before "--"
  std::string sandboxBinary;                // default: $TARNIK_SANDBOX_BIN or the built one
};

// One tarnik-sandbox run. Files live in a private base directory:
//   <base>/run         bound at /var/run inside (the helper's socket shows up here)
//   <base>/state       bound at /tarnik-sim inside when withStateDir is set
//   <base>/sandbox.pid host PIDs "INIT PROGRAM"
//   <base>/stderr.log  tarnik-sandbox's stderr, which carries the program's log
//   <base>/stdout.log  its stdout
// The destructor kills whatever still runs (killing tarnik-sandbox takes the whole
// namespace with it) and removes the base directory.
class SandboxProcess {
 public:
  static constexpr const char* kSocketName = "tarnik-helper.sock";

  explicit SandboxProcess(SandboxOptions options);
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;
  ~SandboxProcess();

  // Spawns tarnik-sandbox. False (and *error) if it could not be started.
  bool start(std::string* error = nullptr);

  // Waits until <run>/tarnik-helper.sock exists and is a socket. Fails early, with the log
  // in *error, when tarnik-sandbox exits first.
  bool waitForSocket(std::string* error = nullptr,
                     std::chrono::milliseconds deadline = kDefaultDeadline);
  // Same for any host path (for example a marker a test script writes into /var/run).
  bool waitForPath(const std::string& hostPath, std::string* error = nullptr,
                   std::chrono::milliseconds deadline = kDefaultDeadline);

  // Host PIDs from the PID file; waits for it within the deadline.
  std::optional<pid_t> initPid(std::string* error = nullptr,
                               std::chrono::milliseconds deadline = kDefaultDeadline);
  std::optional<pid_t> programPid(std::string* error = nullptr,
                                  std::chrono::milliseconds deadline = kDefaultDeadline);

  // Sends sig to the sandbox's init, which hands SIGTERM/SIGINT/SIGHUP on to the program.
  bool signal(int sig, std::string* error = nullptr);
  // Sends sig to the tarnik-sandbox process on the host.
  bool signalOuter(int sig, std::string* error = nullptr);

  // Exit code of tarnik-sandbox (128+N when signal N ended it), or -1 when it had not
  // ended by the deadline, in which case it is killed.
  int wait(std::chrono::milliseconds deadline = kDefaultDeadline);
  bool running();

  std::string log() const;     // captured stderr so far
  std::string output() const;  // captured stdout so far

  pid_t pid() const { return pid_; }
  const std::string& baseDir() const { return base_.path(); }
  std::string runDir() const { return base_.path() + "/run"; }
  std::string stateDir() const { return base_.path() + "/state"; }
  std::string socketPath() const { return runDir() + "/" + kSocketName; }
  std::string pidFile() const { return base_.path() + "/sandbox.pid"; }
  void keepFiles() { base_.keep(); }

 private:
  std::optional<std::pair<pid_t, pid_t>> readPids(std::string* error,
                                                  std::chrono::milliseconds deadline);
  bool reapIfExited();

  SandboxOptions options_;
  TempDir base_;
  pid_t pid_ = -1;
  UniqueFd pidFd_;
  std::optional<int> exitCode_;
};

std::string defaultSandboxBinary();

}  // namespace tarnik::sandbox
