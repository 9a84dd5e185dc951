// tarnik-sandbox: runs one program (normally the production tarnik-helper binary exactly as
// built) as root inside throw-away namespaces, so that it can own /var/run, /sbin/route,
// /usr/bin/pkill and friends without touching this machine or its network.
//
// usage: tarnik-sandbox --run-dir HOSTDIR [OPTIONS] -- PROGRAM [ARGS...]
//
//   --run-dir HOSTDIR     Bound at the real directory behind /var/run (/run on Debian), so a
//                         socket the program creates as /var/run/NAME is reachable on the host
//                         as HOSTDIR/NAME. Required. Give it mode 0755 if clients of other
//                         uids must reach sockets in it.
//   --state-dir HOSTDIR2  Bound at /tarnik-sim.
//   --put DEST=HOSTSRC    Copies the host file HOSTSRC to DEST inside, root:root, mode 0755 if
//                         HOSTSRC has any execute bit, else 0644. Missing parent directories
//                         are created (0755).
//   --write DEST=TEXT     Writes TEXT to DEST inside, root:root 0644. TEXT understands the
//                         escapes \\ \n \t \r \0 \xHH.
//   --remove DEST         Deletes DEST inside. A missing DEST is not an error; a directory
//                         must be empty.
//                         For --put, --write and --remove, symlinks in the directory part of
//                         DEST are followed within the sandbox (/sbin/route is written to
//                         /usr/sbin/route when /sbin -> usr/sbin); the last component never
//                         is, so a symlink at DEST (/usr/bin/pkill -> pgrep) is itself
//                         replaced or removed. These options apply in command-line order.
//   --env NAME=VALUE      Set in PROGRAM's environment, which is otherwise inherited.
//   --umask OCTAL         PROGRAM's umask, default 022.
//   --bind-ro PATH        Shows host PATH read-only at the same place. The mount holding
//                         PROGRAM is added by itself when it is not the root filesystem.
//   --pid-file HOSTFILE   Written (atomically, just before PROGRAM starts) as
//                         "INIT_PID PROGRAM_PID\n", both host PIDs. INIT_PID is PID 1 of
//                         the sandbox: signal it, not this process, to reach PROGRAM from
//                         a test without going through the wrapper.
//
// Inside: private mount, PID, network, IPC and UTS namespaces. "/" is an overlay whose
// lower layer is the host's root filesystem and whose upper layer is a tmpfs, so writes
// anywhere outside HOSTDIR and HOSTDIR2 (/tmp, /etc, the build tree...) vanish with the
// sandbox and never reach the host. Other host mounts are not shown unless --bind-ro asks.
// /proc and /sys are fresh (for the new PID and network namespaces; /sys and /proc/sys are
// read-only); /dev holds only null, zero, full, random, urandom, tty, a private devpts and
// a private /dev/shm. The network namespace has only "lo", which is brought up. PROGRAM
// runs as init's first child (PID 2) with cwd "/", stdin from /dev/null, stdout and stderr
// inherited from tarnik-sandbox, and no descriptors besides 0-2.
//
// Signals: SIGTERM, SIGINT and SIGHUP sent to this process are passed to the sandbox's
// init, which passes them (and those sent to it directly) to PROGRAM. When PROGRAM ends,
// everything else in the sandbox is killed.
//
// Exit status: PROGRAM's exit code, or 128+N if signal N ended it; 125 if the sandbox
// could not be set up (for example when not run as root); 126/127 if PROGRAM could not be
// executed.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "sandbox_options.hpp"
#include "sandbox_root.hpp"
#include "unique_fd.hpp"

namespace {

using tarnik::sandbox::kSetupFailureExit;
using tarnik::sandbox::Options;
using tarnik::sandbox::UniqueFd;

// Control messages on the SOCK_SEQPACKET pair between this process and the sandbox.
constexpr char kMsgSetupFailed = 'E';   // init -> outer, followed by the reason
constexpr char kMsgProgramReady = 'P';  // program child -> outer, kernel attaches its creds
constexpr char kMsgGo = 'G';            // outer -> program child, after the PID file is out

void logError(const std::string& message) {
  std::string line = "tarnik-sandbox: " + message + "\n";
  // Nothing sensible is left to do if stderr is gone.
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&set, sig);
  return set;
}

bool isForwarded(int sig) {
  return sig == SIGTERM || sig == SIGINT || sig == SIGHUP;
}

int exitCodeFor(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kSetupFailureExit;
}

std::string permissionHint(int err) {
  return err == EPERM ? " (tarnik-sandbox must run as root, with CAP_SYS_ADMIN)" : "";
}

bool readSignal(int signalFd, signalfd_siginfo& info) {
  for (;;) {
    ssize_t n = ::read(signalFd, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

[[noreturn]] void failSetup(int control, const std::string& reason) {
  logError(reason);
  std::string message = kMsgSetupFailed + reason;
  [[maybe_unused]] ssize_t ignored = send(control, message.data(), message.size(), MSG_NOSIGNAL);
  _exit(kSetupFailureExit);
}

// Runs as the program's process, forked from the sandbox's init.
[[noreturn]] void execProgram(const Options& options, int control, int devNull) {
  char message = kMsgProgramReady;
  if (send(control, &message, 1, MSG_NOSIGNAL) != 1) _exit(kSetupFailureExit);
  char reply = 0;
  ssize_t n;
  do {
    n = recv(control, &reply, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n != 1 || reply != kMsgGo) _exit(kSetupFailureExit);

  // Dispositions first: a signal forwarded while this child was still blocking it must be
  // delivered with the default action, not with whatever the caller had set.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE}) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (dup2(devNull, STDIN_FILENO) < 0) {
    logError(std::string("cannot redirect stdin: ") + std::strerror(errno));
    _exit(kSetupFailureExit);
  }
  for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
  umask(options.umask);

  std::vector<char*> argv;
  for (const std::string& arg : options.command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  int err = errno;
  logError("cannot execute " + options.command.front() + ": " + std::strerror(err));
  _exit(err == ENOENT ? 127 : 126);
}

// PID 1 of the new PID namespace.
struct {
  int argc = 0;
  char** argv = nullptr;
} commandLine;

// Init is visible to every process in the sandbox, and its command line names
// the files put inside (".../fake-tun2socks" among them): blank the arguments
// so that pattern matches on command lines (pkill -f) see only the program.
void hideArguments() {
  for (int i = 1; i < commandLine.argc; ++i) {
    std::memset(commandLine.argv[i], 0, std::strlen(commandLine.argv[i]));
  }
}

[[noreturn]] void runInit(const Options& options, UniqueFd control) {
  // If the outer process dies, the kernel kills this init and with it the whole namespace.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  struct pollfd check {
    control.get(), 0, 0
  };
  if (poll(&check, 1, 0) > 0 && (check.revents & POLLHUP)) _exit(kSetupFailureExit);
  // A session of its own keeps terminal signals for the caller's group from reaching the
  // program twice (directly and forwarded).
  setsid();

  try {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS) != 0) {
      int err = errno;
      throw tarnik::sandbox::SetupError(
          std::string("cannot create mount/network namespaces (unshare): ") + std::strerror(err) +
          permissionHint(err));
    }
    tarnik::sandbox::assembleRoot(options);
    tarnik::sandbox::bringUpLoopback();
  } catch (const std::exception& e) {
    failSetup(control.get(), e.what());
  }

  UniqueFd devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull)
    failSetup(control.get(), std::string("cannot open /dev/null: ") + std::strerror(errno));
  sigset_t handled = handledSignals();
  UniqueFd signals(signalfd(-1, &handled, SFD_CLOEXEC));
  if (!signals) failSetup(control.get(), std::string("signalfd: ") + std::strerror(errno));

  pid_t program = fork();
  if (program < 0) failSetup(control.get(), std::string("fork: ") + std::strerror(errno));
  if (program == 0) execProgram(options, control.get(), devNull.get());
  control.reset();
  devNull.reset();

  for (;;) {
    signalfd_siginfo info{};
    if (!readSignal(signals.get(), info)) {
      logError(std::string("init cannot read signals: ") + std::strerror(errno));
      _exit(kSetupFailureExit);
    }
    int sig = static_cast<int>(info.ssi_signo);
    if (isForwarded(sig)) {
      kill(program, sig);
      continue;
    }
    // Orphans are reparented here, so everything that ends is reaped, not only PROGRAM.
    for (;;) {
      int status = 0;
      pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid <= 0) break;
      if (pid == program) _exit(exitCodeFor(status));
    }
  }
}

bool writePidFile(const std::string& path, pid_t init, pid_t program) {
  std::string temp = path + ".tmp";
  std::string text = std::to_string(init) + " " + std::to_string(program) + "\n";
  UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    logError("cannot write --pid-file " + temp + ": " + std::strerror(errno));
    return false;
  }
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      rename(temp.c_str(), path.c_str()) != 0) {
    logError("cannot write --pid-file " + path + ": " + std::strerror(errno));
    unlink(temp.c_str());
    return false;
  }
  return true;
}

// Returns the host PID of the process that sent the message, or 0.
pid_t receiveControl(int control, std::string& message) {
  char data[4096];
  alignas(struct cmsghdr) char cmsgBuffer[CMSG_SPACE(sizeof(struct ucred))];
  struct iovec iov {
    data, sizeof data
  };
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = cmsgBuffer;
  msg.msg_controllen = sizeof cmsgBuffer;
  ssize_t n;
  do {
    n = recvmsg(control, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  message.assign(data, n > 0 ? static_cast<size_t>(n) : 0);
  pid_t sender = 0;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
      struct ucred cred {};
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      sender = cred.pid;
    }
  }
  return sender;
}

int runOuter(const Options& options) {
  // Inherited descriptors must not reach the program; it should see only 0, 1 and 2.
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

  sigset_t handled = handledSignals();
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  UniqueFd signals(signalfd(-1, &handled, SFD_CLOEXEC));
  if (!signals) {
    logError(std::string("signalfd: ") + std::strerror(errno));
    return kSetupFailureExit;
  }

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    logError(std::string("socketpair: ") + std::strerror(errno));
    return kSetupFailureExit;
  }
  UniqueFd control(pair[0]);
  UniqueFd inner(pair[1]);
  int one = 1;
  if (setsockopt(control.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0) {
    logError(std::string("SO_PASSCRED: ") + std::strerror(errno));
    return kSetupFailureExit;
  }

  // unshare(CLONE_NEWPID) changes where this process's later children go; the original
  // namespace is restored right after the fork so that anything else this process clones
  // (a sanitizer's helper thread, for one) is not put into the sandbox.
  UniqueFd ownPidNamespace(open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC));
  if (!ownPidNamespace) {
    logError(std::string("cannot open /proc/self/ns/pid: ") + std::strerror(errno));
    return kSetupFailureExit;
  }
  if (unshare(CLONE_NEWPID) != 0) {
    int err = errno;
    logError(std::string("cannot create a PID namespace (unshare): ") + std::strerror(err) +
             permissionHint(err));
    return kSetupFailureExit;
  }
  pid_t init = fork();
  if (init < 0) {
    logError(std::string("fork: ") + std::strerror(errno));
    return kSetupFailureExit;
  }
  if (init == 0) {
    control.reset();
    signals.reset();
    ownPidNamespace.reset();
    hideArguments();
    runInit(options, std::move(inner));
  }
  inner.reset();
  if (setns(ownPidNamespace.get(), CLONE_NEWPID) != 0) {
    logError(std::string("cannot return to the host PID namespace: ") + std::strerror(errno));
    kill(init, SIGKILL);
    while (waitpid(init, nullptr, 0) < 0 && errno == EINTR) {
    }
    return kSetupFailureExit;
  }
  ownPidNamespace.reset();

  bool failed = false;
  struct pollfd fds[2] = {{signals.get(), POLLIN, 0}, {control.get(), POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logError(std::string("poll: ") + std::strerror(errno));
      kill(init, SIGKILL);
      while (waitpid(init, nullptr, 0) < 0 && errno == EINTR) {
      }
      return kSetupFailureExit;
    }
    if (fds[1].fd >= 0 && fds[1].revents != 0) {
      std::string message;
      pid_t sender = receiveControl(control.get(), message);
      if (message.empty()) {
        fds[1].fd = -1;  // everyone in the sandbox has closed it: PROGRAM runs or init died
        control.reset();
      } else if (message[0] == kMsgSetupFailed) {
        failed = true;  // init has printed the reason and exits 125
      } else if (message[0] == kMsgProgramReady) {
        if (!options.pidFile.empty() && !writePidFile(options.pidFile, init, sender)) {
          failed = true;
          kill(init, SIGKILL);
        } else {
          char go = kMsgGo;
          send(control.get(), &go, 1, MSG_NOSIGNAL);
        }
      }
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (!readSignal(signals.get(), info)) continue;
      int sig = static_cast<int>(info.ssi_signo);
      if (isForwarded(sig)) {
        kill(init, sig);
        continue;
      }
      int status = 0;
      pid_t pid = waitpid(init, &status, WNOHANG);
      if (pid == init) return failed ? kSetupFailureExit : exitCodeFor(status);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  commandLine = {argc, argv};
  std::vector<std::string> args(argv + 1, argv + argc);
  tarnik::sandbox::ParseOutcome parsed = tarnik::sandbox::parseOptions(args);
  if (parsed.helpRequested) {
    std::fputs(tarnik::sandbox::usageText().c_str(), stdout);
    return 0;
  }
  if (!parsed.options) {
    logError(parsed.error);
    std::fputs(tarnik::sandbox::usageText().c_str(), stderr);
    return kSetupFailureExit;
  }
  return runOuter(*parsed.options);
}
