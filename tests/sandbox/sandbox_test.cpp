/*
 * Tests for the sandbox launcher. Option parsing, text escaping and the root check run without
 * privileges; the other tests start the real sandbox binary through SandboxProcess with a shell
 * script that writes its findings under /var/run, which inside is the host run directory, and
 * compare those files with expectations. Effects on the host are checked by lstat snapshots taken
 * before and after, and by comparing mount tables. Tests needing root call
 * TARNIK_REQUIRE_ROOT_OR_SKIP first, and start must succeed before wait, signal, waitForPath or
 * the pid lookups are used.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client.hpp"
#include "sandbox_options.hpp"

namespace {

using namespace tarnik::sandbox;

// Runs the script through /bin/sh -c with the binary from TARNIK_SANDBOX_BIN; callers then add
// puts, removes, writes or raw arguments to the returned options.
SandboxOptions shell(const std::string& script) {
  SandboxOptions options;
  options.command = {"/bin/sh", "-c", script};
  options.sandboxBinary = TARNIK_SANDBOX_BIN;
  return options;
}

// Starts the sandbox and waits for it to end; -1 when it could not start or overran.
int runToEnd(SandboxProcess& sandbox) {
  // A failed start is recorded as a non-fatal failure and -1 is returned, so the caller's
  // ASSERT_EQ on the exit code also fails and prints the log.
  std::string error;
  if (!sandbox.start(&error)) {
    ADD_FAILURE() << error;
    return -1;
  }
  return sandbox.wait();
}

// A missing file reads as "<missing>", so a test expecting "" (such as the stdin check) cannot
// pass just because the script never wrote the file.
std::string fileOrEmpty(const std::string& path) {
  return readFile(path).value_or("<missing>");
}

// What lstat and the content say about a host path, to prove the sandbox left it alone.
struct HostEntry {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  off_t size = 0;
  long mtimeSec = 0;
  long mtimeNsec = 0;
  std::string linkTarget;
  std::string content;

  // The defaulted equality compares every field, so any change in inode, mode, owner, size, mtime,
  // link target or content makes a before/after pair unequal.
  bool operator==(const HostEntry&) const = default;
};

// lstat does not follow a final symlink, so a symlink is recorded as itself. A missing path
// returns the default entry with exists false, and two missing snapshots compare equal.
HostEntry snapshot(const std::string& path) {
  HostEntry entry;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return entry;
  entry.exists = true;
  entry.dev = st.st_dev;
  entry.ino = st.st_ino;
  entry.mode = st.st_mode;
  entry.uid = st.st_uid;
  entry.size = st.st_size;
  entry.mtimeSec = st.st_mtim.tv_sec;
  entry.mtimeNsec = st.st_mtim.tv_nsec;
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    // readlink does not NUL-terminate, so only the n bytes it returned are kept.
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    if (n > 0) entry.linkTarget.assign(target, static_cast<size_t>(n));
  } else if (S_ISREG(st.st_mode)) {
    // Only regular files have their content compared; directories are compared by their stat
    // fields alone.
    entry.content = readFile(path).value_or("<unreadable>");
  }
  return entry;
}

// The NSpid line lists the process's pid in each nested PID namespace, from the outermost to the
// innermost, so the last field is the pid as seen inside. For example, "NSpid:\t4321\t1" yields
// "1".
std::string lastNsPid(pid_t hostPid) {
  std::ifstream in("/proc/" + std::to_string(hostPid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with a start position of 0 only matches at the beginning, which makes this a prefix
    // test.
    if (line.rfind("NSpid:", 0) == 0) {
      // Skips the six characters of "NSpid:" and splits the rest on whitespace.
      std::istringstream fields(line.substr(6));
      std::string field;
      std::string last;
      while (fields >> field) last = field;
      return last;
    }
  }
  // Returned when the process is gone or the line is absent, so comparisons fail visibly.
  return "<no NSpid>";
}

// Returns entry names without "." and "..". A directory that cannot be opened yields an empty set.
std::set<std::string> listDir(const std::string& path) {
  std::set<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(dir);
  }
  return names;
}

// ---- option handling (no root needed) ----------------------------------------------------

TEST(SandboxOptionsTest, EscapedTextRoundTrips) {
  // Mixes a newline, a tab, a backslash, an embedded NUL and a control byte. The NUL is appended
  // separately because a string literal would end there.
  const std::string raw = std::string("uid\n501\t\\x") + '\0' + "\x01\r!";
  std::string escaped = escapeText(raw);
  // The escaped form must hold no newline, so it can travel as a single line.
  EXPECT_EQ(escaped.find('\n'), std::string::npos);
  std::string error;
  auto back = unescapeText(escaped, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(*back, raw);
  // A null error pointer is accepted.
  EXPECT_EQ(unescapeText("501\\n", nullptr), std::optional<std::string>("501\n"));
  EXPECT_EQ(unescapeText("\\x41\\x7a", nullptr), std::optional<std::string>("Az"));
}

// Rejects an unknown escape, a \x with only one hex digit, and a trailing lone backslash. The
// first error names the offending escape.
TEST(SandboxOptionsTest, MalformedEscapesAreRejected) {
  std::string error;
  EXPECT_FALSE(unescapeText("a\\q", &error));
  EXPECT_NE(error.find("\\q"), std::string::npos);
  EXPECT_FALSE(unescapeText("a\\x4", &error));
  EXPECT_FALSE(unescapeText("a\\", &error));
}

TEST(SandboxOptionsTest, ParsesAFullCommandLine) {
  // The arguments cover both the "--state-dir=VALUE" and the separate-value forms. --put and --env
  // split only at the first '=', so the source path and the value keep their later '='. Everything
  // after "--" belongs to the command, even when it looks like an option.
  ParseOutcome outcome = parseOptions({"--run-dir",
                                       "/h/run",
                                       "--state-dir=/h/state",
                                       "--umask",
                                       "077",
                                       "--remove",
                                       "/usr/bin/pkill",
                                       "--put",
                                       "/sbin/route=/h/fake=route",
                                       "--write",
                                       "/Library/PrivilegedHelperTools/x.uid=501\\n",
                                       "--env",
                                       "A=b=c",
                                       "--pid-file",
                                       "/h/pid",
                                       "--bind-ro",
                                       "/opt",
                                       "--",
                                       "/bin/sh",
                                       "-c",
                                       "--run-dir"});
  ASSERT_TRUE(outcome.options) << outcome.error;
  const Options& o = *outcome.options;
  EXPECT_EQ(o.runDir, "/h/run");
  EXPECT_EQ(o.stateDir, "/h/state");
  // The umask is read as octal, so "077" becomes 077 (decimal 63).
  EXPECT_EQ(o.umask, 077u);
  EXPECT_EQ(o.pidFile, "/h/pid");
  ASSERT_EQ(o.fileOps.size(), 3u);
  EXPECT_EQ(o.fileOps[0].kind, FileOp::Kind::kRemove);
  EXPECT_EQ(o.fileOps[0].dest, "/usr/bin/pkill");
  EXPECT_EQ(o.fileOps[1].kind, FileOp::Kind::kPut);
  EXPECT_EQ(o.fileOps[1].dest, "/sbin/route");
  EXPECT_EQ(o.fileOps[1].hostSource, "/h/fake=route");
  EXPECT_EQ(o.fileOps[2].kind, FileOp::Kind::kWrite);
  EXPECT_EQ(o.fileOps[2].content, "501\n");
  ASSERT_EQ(o.env.size(), 1u);
  EXPECT_EQ(o.env[0].first, "A");
  EXPECT_EQ(o.env[0].second, "b=c");
  EXPECT_EQ(o.bindReadOnly, std::vector<std::string>{"/opt"});
  EXPECT_EQ(o.command, (std::vector<std::string>{"/bin/sh", "-c", "--run-dir"}));
}

TEST(SandboxOptionsTest, RejectsBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // Each case pairs bad arguments with a substring that must appear in the error. The umask cases
  // reject 8 as a non-octal digit and 1000 as too wide.
  const Case cases[] = {
      {{"--", "/bin/true"}, "--run-dir is required"},
      {{"--run-dir", "/r"}, "no PROGRAM"},
      {{"--run-dir", "/r", "--put", "sbin/route=/x", "--", "true"}, "absolute"},
      {{"--run-dir", "/r", "--remove", "/usr/../etc", "--", "true"}, "'..'"},
      {{"--run-dir", "/r", "--write", "/", "--", "true"}, "DEST=TEXT"},
      {{"--run-dir", "/r", "--umask", "8", "--", "true"}, "octal"},
      {{"--run-dir", "/r", "--umask", "1000", "--", "true"}, "octal"},
      {{"--run-dir", "/r", "--env", "NOVALUE", "--", "true"}, "NAME=VALUE"},
      {{"--run-dir", "/r", "--bogus", "--", "true"}, "unknown option --bogus"},
      {{"--run-dir"}, "needs a value"},
  };
  // Expecting no options and the matching error message, checked for each case in turn.
  for (const Case& c : cases) {
    ParseOutcome outcome = parseOptions(c.args);
    EXPECT_FALSE(outcome.options) << c.expected;
    EXPECT_NE(outcome.error.find(c.expected), std::string::npos) << "error was: " << outcome.error;
  }
}

TEST(SandboxCliTest, UsageErrorExits125BeforeTouchingAnything) {
  SandboxOptions options = shell("exit 0");
  // Raw arguments are added to the command line, so an unknown option reaches the binary's own
  // parser.
  options.extraArguments = {"--bogus"};
  SandboxProcess sandbox(options);
  EXPECT_EQ(runToEnd(sandbox), kSetupFailureExit);
  EXPECT_NE(sandbox.log().find("unknown option --bogus"), std::string::npos) << sandbox.log();
  EXPECT_NE(sandbox.log().find("usage:"), std::string::npos);
}

// The variable is process-wide, so its previous value is restored right after the two checks and
// later tests see it unchanged.
TEST(RootRequirementTest, FollowsEuidAndTarnikRequireRoot) {
  const char* saved = std::getenv("TARNIK_REQUIRE_ROOT");
  std::string savedValue = saved ? saved : "";
  setenv("TARNIK_REQUIRE_ROOT", "1", 1);
  RootCheck strict = checkRoot();
  unsetenv("TARNIK_REQUIRE_ROOT");
  RootCheck lenient = checkRoot();
  if (saved) setenv("TARNIK_REQUIRE_ROOT", savedValue.c_str(), 1);

  // As root both checks are satisfied. Otherwise the variable decides the outcome: set means fail,
  // unset means skip.
  if (geteuid() == 0) {
    EXPECT_EQ(strict.outcome, RootRequirement::kSatisfied);
    EXPECT_EQ(lenient.outcome, RootRequirement::kSatisfied);
  } else {
    EXPECT_EQ(strict.outcome, RootRequirement::kFail);
    EXPECT_EQ(lenient.outcome, RootRequirement::kSkip);
  }
}

// ---- the sandbox itself (root) ----------------------------------------------------------

TEST(SandboxTest, NonRootCallerGets125AndAClearReason) {
  TARNIK_REQUIRE_ROOT_OR_SKIP();
  TempDir dir;
  ASSERT_TRUE(dir.valid()) << dir.error();
  int errPipe[2];
  // Both ends are close-on-exec. The dup2 copy onto stderr does not inherit that flag, so the
  // exec'd binary keeps only stderr.
  ASSERT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
  UniqueFd readEnd(errPipe[0]);
  UniqueFd writeEnd(errPipe[1]);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Supplementary groups and the gid are dropped before the uid, because once the uid is no
    // longer 0 the gids can no longer be changed. Exit codes 99 and 98 mark a failed drop and a
    // failed exec, which keeps them apart from the setup-failure code.
    if (dup2(writeEnd.get(), STDERR_FILENO) < 0 || syscall(SYS_setgroups, 0, nullptr) != 0 ||
        syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
        syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
      _exit(99);
    }
    execl(TARNIK_SANDBOX_BIN, TARNIK_SANDBOX_BIN, "--run-dir", dir.path().c_str(), "--",
          "/bin/true", static_cast<char*>(nullptr));
    _exit(98);
  }
  // The parent closes its write end so readToEnd sees end of file when the child exits, instead of
  // waiting for the deadline.
  writeEnd.reset();
  LineReader reader(readEnd.get());
  std::string error;
  auto text = reader.readToEnd(kDefaultDeadline, &error);
  int status = 0;
  // The child is reaped only after its output is drained, so it cannot block on a full pipe.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(text) << error;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kSetupFailureExit) << *text;
  // The reason names the failing unshare and tells the caller to run as root.
  EXPECT_NE(text->find("unshare"), std::string::npos) << *text;
  EXPECT_NE(text->find("must run as root"), std::string::npos) << *text;
}

TEST(SandboxTest, VarRunIsTheHostRunDirectory) {
  TARNIK_REQUIRE_ROOT_OR_SKIP();
  SandboxProcess sandbox(
      shell("readlink /var/run > /var/run/link; echo hello > /var/run/marker; ls -a /run > "
            "/var/run/listing"));
  // readlink shows /var/run is still a symlink. A listing of /run holding only the script's files
  // shows the run directory is bound on /run itself.
  ASSERT_EQ(runToEnd(sandbox), 0) << sandbox.log();
  EXPECT_EQ(fileOrEmpty(sandbox.runDir() + "/marker"), "hello\n");
  // /var/run stays a symlink inside; the bind sits on the directory it points to.
  EXPECT_EQ(fileOrEmpty(sandbox.runDir() + "/link"), "/run\n");
  // "listing" appears in its own output because the shell creates the redirect target before ls
  // runs.
  EXPECT_EQ(fileOrEmpty(sandbox.runDir() + "/listing"), ".\n..\nlink\nlisting\nmarker\n");
}

TEST(SandboxTest, StateDirIsBoundAtTarnikSim) {
  TARNIK_REQUIRE_ROOT_OR_SKIP();
  SandboxOptions options = shell("echo state > /tarnik-sim/written");
  // Asks the client for a state directory, which the program sees at /tarnik-sim.
  options.withStateDir = true;
  SandboxProcess sandbox(options);
  ASSERT_EQ(runToEnd(sandbox), 0) << sandbox.log();
  EXPECT_EQ(fileOrEmpty(sandbox.stateDir() + "/written"), "state\n");
}

TEST(SandboxTest, PutLandsBehindTheSbinSymlinkOnlyInside) {
  TARNIK_REQUIRE_ROOT_OR_SKIP();
  TempDir sources;
  ASSERT_TRUE(sources.valid()) << sources.error();
  const std::string fakeRoute = "#!/bin/sh\necho fake-route \"$@\"\n";
  ASSERT_TRUE(writeFile(sources.path() + "/route", fakeRoute, 0700));
  ASSERT_TRUE(writeFile(sources.path() + "/plain", "not a program\n", 0600));
  // The host's /usr/sbin/route and /sbin are recorded so the test can later prove neither changed.
  const HostEntry hostRouteBefore = snapshot("/usr/sbin/route");
  const HostEntry hostSbinBefore = snapshot("/sbin");

  SandboxOptions options = shell(
      "/sbin/route add -net 10.0.0.0 > /var/run/route-out;"
      "cat /usr/sbin/route > /var/run/usr-sbin-route;"
      "stat -c '%u %g %a' /sbin/route > /var/run/route-stat;"
      "stat -c '%u %g %a' /etc/tarnik-plain > /var/run/plain-stat");
  options.puts = {{"/sbin/route", sources.path() + "/route"},
                  {"/etc/tarnik-plain", sources.path() + "/plain"}};
  SandboxProcess sandbox(options);
  ASSERT_EQ(runToEnd(sandbox), 0) << sandbox.log();

  EXPECT_EQ(fileOrEmpty(sandbox.runDir() + "/route-out"), "fake-route add -net 10.0.0.0\n");
  // Reading /usr/sbin/route back as the fake shows the put went through the /sbin symlink into the
  // directory it names, rather than replacing /sbin.
  EXPECT_EQ(fileOrEmpty(sandbox.runDir() + "/usr-sbin-route"), fakeRoute);
  // Source modes are not kept: the 0700 source becomes 755, the 0600 source becomes 644, and both
  // are owned by 0:0.
  EXPECT_EQ(fileOrEmpty(sandbox.runDir() + "/route-stat"), "0 0 755\n");
  EXPECT_EQ(fileOrEmpty(sandbox.runDir() + "/plain-stat"), "0 0 644\n");
  EXPECT_EQ(snapshot("/usr/sbin/route"), hostRouteBefore);
  EXPECT_EQ(snapshot("/sbin"), hostSbinBefore);
  EXPECT_FALSE(snapshot("/etc/tarnik-plain").exists);
}

TEST(SandboxTest, PutReplacesThePkillSymlinkNotItsTarget) {
  TARNIK_REQUIRE_ROOT_OR_SKIP();
  const HostEntry pkillBefore = snapshot("/usr/bin/pkill");
  const HostEntry pgrepBefore = snapshot("/usr/bin/pgrep");
  // The test only makes sense where both paths exist on the host.
  if (!pkillBefore.exists || !pgrepBefore.exists) {
    GTEST_SKIP() << "this host has no /usr/bin/pkill or /usr/bin/pgrep to shadow";
  }
  TempDir sources;
  ASSERT_TRUE(sources.valid()) << sources.error();
  const std::string fakePkill = "#!/bin/sh\necho fake-pkill \"$@\"\n";
  ASSERT_TRUE(writeFile(sources.path() + "/pkill", fakePkill, 0755));

  SandboxOptions options = shell(
      "if [ -L /usr/bin/pkill ]; then echo link; else echo regular; fi > /var/run/kind;"
      "/usr/bin/pkill -x openvpn > /var/run/pkill-out;"
      "cmp /usr/bin/pgrep /host-pgrep && echo same > /var/run/pgrep");
  // The second put copies the host's own pgrep to a new path inside, so cmp can check the
  // sandbox's /usr/bin/pgrep is still the host file.
  options.puts = {{"/usr/bin/pkill", sources.path() + "/pkill"}, {"/host-pgrep", "/usr/bin/pgrep"}};
  SandboxProcess sandbox(options);
  ASSERT_EQ(runToEnd(sandbox), 0) << sandbox.log();

  // "regular" shows the put replaced the symlink at /usr/bin/pkill with a file rather than writing
  // through to the symlink's target.
  EXPECT_EQ(fileOrEmpty(sandbox.runDir() + "/kind"), "regular\n");
  EXPECT_EQ(fileOrEmpty(sandbox.runDir() + "/pkill-out"), "fake-pkill -x openvpn\n");
  EXPECT_EQ(fileOrEmpty(sandbox.runDir() + "/pgrep"), "same\n");
  EXPECT_EQ(snapshot("/usr/bin/pkill"), pkillBefore);
  EXPECT_EQ(snapshot("/usr/bin/pgrep"), pgrepBefore);
}

TEST(SandboxTest, RemoveDeletesOnlyInside) {
  TARNIK_REQUIRE_ROOT_OR_SKIP();
  const HostEntry routeBefore = snapshot("/usr/sbin/route");
  const HostEntry osReleaseBefore = snapshot("/etc/os-release");
  ASSERT_TRUE(osReleaseBefore.exists);
  // "-e || -L" also counts a dangling symlink as present, so "absent" means the entry itself is
  // gone.
  SandboxOptions options = shell(
      "for f in /sbin/route /etc/os-release /no/such/file; do"
      "  if [ -e $f ] || [ -L $f ]; then echo present; else echo absent; fi;"
      "done > /var/run/state");
  // A path that does not exist is accepted without error, as the clean exit shows.
  options.removes = {"/sbin/route", "/etc/os-release", "/no/such/file"};
  SandboxProcess sandbox(options);
  ASSERT_EQ(runToEnd(sandbox), 0) << sandbox.log();
  EXPECT_EQ(fileOrEmpty(sandbox.runDir() + "/state"), "absent\nabsent\nabsent\n");
  EXPECT_EQ(snapshot("/usr/sbin/route"), routeBefore);
  EXPECT_EQ(snapshot("/etc/os-release"), osReleaseBefore);
}

TEST(SandboxTest, WriteCreatesARootOwnedFileAndItsParents) {
  TARNIK_REQUIRE_ROOT_OR_SKIP();
  const std::string uidFile = "/Library/PrivilegedHelperTools/com.korvath.vpn.helper.uid";
  // The host must lack /Library so the final absence check shows that nothing leaked out.
  ASSERT_FALSE(snapshot("/Library").exists) << "the host unexpectedly has /Library";
  SandboxOptions options = shell("stat -c '%u %g %a' " + uidFile +
                                 " > /var/run/stat;"
                                 "stat -c '%a' /Library/PrivilegedHelperTools > /var/run/dir-stat;"
                                 "cat " +
                                 uidFile + " > /var/run/content");
  // The program's umask of 077 does not apply to what the sandbox writes: the file is still 644
  // and the parent it creates is 755.
  options.umask = 077;  // must not leak into the files the sandbox writes
  options.writes = {{uidFile, "501\n"}};
  SandboxProcess sandbox(options);
  ASSERT_EQ(runToEnd(sandbox), 0) << sandbox.log();
  EXPECT_EQ(fileOrEmpty(sandbox.runDir() + "/stat"), "0 0 644\n");
  EXPECT_EQ(fileOrEmpty(sandbox.runDir() + "/dir-stat"), "755\n");
  EXPECT_EQ(fileOrEmpty(sandbox.runDir() + "/content"), "501\n");
  EXPECT_FALSE(snapshot("/Library").exists);
}

TEST(SandboxTest, BindReadOnlyShowsAHostPathThatCannotBeWritten) {
  TARNIK_REQUIRE_ROOT_OR_SKIP();
  TempDir shared;
  ASSERT_TRUE(shared.valid()) << shared.error();
  ASSERT_TRUE(writeFile(shared.path() + "/config", "from host\n"));
  SandboxOptions options = shell("cat " + shared.path() +
                                 "/config > /var/run/seen;"
                                 "if echo x > " +
                                 shared.path() +
                                 "/config 2>/dev/null; then echo writable; else echo read-only;"
                                 "fi > /var/run/write");
  // The host path is passed as a raw --bind-ro argument.
  options.extraArguments = {"--bind-ro", shared.path()};
  SandboxProcess sandbox(options);
  ASSERT_EQ(runToEnd(sandbox), 0) << sandbox.log();
  EXPECT_EQ(fileOrEmpty(sandbox.runDir() + "/seen"), "from host\n");
  // Inside, the write fails, yet the script exits 0 because the failure only selects the
  // "read-only" branch. The host copy stays untouched.
  EXPECT_EQ(fileOrEmpty(sandbox.runDir() + "/write"), "read-only\n");
  EXPECT_EQ(fileOrEmpty(shared.path() + "/config"), "from host\n");
}

TEST(SandboxTest, UmaskDefaultsTo022AndCanBeSet) {
  TARNIK_REQUIRE_ROOT_OR_SKIP();
  SandboxProcess byDefault(shell("umask > /var/run/umask"));
  ASSERT_EQ(runToEnd(byDefault), 0) << byDefault.log();
  // sh prints the umask as four octal digits, so the default shows as "0022".
  EXPECT_EQ(fileOrEmpty(byDefault.runDir() + "/umask"), "0022\n");

  SandboxOptions options = shell("umask > /var/run/umask");
  options.umask = 077;
  SandboxProcess strict(options);
  ASSERT_EQ(runToEnd(strict), 0) << strict.log();
  EXPECT_EQ(fileOrEmpty(strict.runDir() + "/umask"), "0077\n");
}

TEST(SandboxTest, EnvironmentValuesReachTheProgram) {
  TARNIK_REQUIRE_ROOT_OR_SKIP();
  SandboxOptions options = shell("printf '%s|%s' \"$TARNIK_A\" \"$TARNIK_B\" > /var/run/env");
  // A value containing '=' must arrive intact.
  options.env = {{"TARNIK_A", "one"}, {"TARNIK_B", "two=2"}};
  SandboxProcess sandbox(options);
  ASSERT_EQ(runToEnd(sandbox), 0) << sandbox.log();
  EXPECT_EQ(fileOrEmpty(sandbox.runDir() + "/env"), "one|two=2");
}

TEST(SandboxTest, StdinIsDevNullAndOutputGoesToTheCaller) {
  TARNIK_REQUIRE_ROOT_OR_SKIP();
  SandboxProcess sandbox(
      shell("cat > /var/run/stdin; echo to-stdout; echo to-stderr >&2;"
            "ls /proc/self/fd > /var/run/fds"));
  ASSERT_EQ(runToEnd(sandbox), 0) << sandbox.log();
  // Standard input is /dev/null, so cat copies nothing.
  EXPECT_EQ(fileOrEmpty(sandbox.runDir() + "/stdin"), "");
  // The program's stdout is captured by output() and its stderr lands in the log.
  EXPECT_EQ(sandbox.output(), "to-stdout\n");
  EXPECT_NE(sandbox.log().find("to-stderr\n"), std::string::npos) << sandbox.log();
  // ls itself holds one descriptor for the directory it lists.
  EXPECT_EQ(fileOrEmpty(sandbox.runDir() + "/fds"), "0\n1\n2\n3\n");
}

// Lists interfaces both from /sys and from /proc/net/dev; tail -n +3 skips the two header lines of
// the latter.
TEST(SandboxTest, NetworkNamespaceHasOnlyLoopbackAndItIsUp) {
  TARNIK_REQUIRE_ROOT_OR_SKIP();
  SandboxProcess sandbox(
      shell("ls /sys/class/net > /var/run/sys-net;"
            "tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' ' > /var/run/proc-net;"
            "cat /sys/class/net/lo/flags > /var/run/lo-flags"));
  ASSERT_EQ(runToEnd(sandbox), 0) << sandbox.log();
  EXPECT_EQ(fileOrEmpty(sandbox.runDir() + "/sys-net"), "lo\n");
  EXPECT_EQ(fileOrEmpty(sandbox.runDir() + "/proc-net"), "lo\n");
  std::string flags = fileOrEmpty(sandbox.runDir() + "/lo-flags");
  // The flags file holds hex text, and bit 0x1 is IFF_UP.
  unsigned long value = std::strtoul(flags.c_str(), nullptr, 16);
  EXPECT_NE(value & 0x1, 0u) << "lo is not IFF_UP, flags " << flags;
}

TEST(SandboxTest, RunsInNamespacesOtherThanTheHosts) {
  TARNIK_REQUIRE_ROOT_OR_SKIP();
  SandboxProcess sandbox(
      shell("for ns in mnt pid net ipc uts; do readlink /proc/self/ns/$ns; done > /var/run/ns"));
  ASSERT_EQ(runToEnd(sandbox), 0) << sandbox.log();
  std::istringstream inside(fileOrEmpty(sandbox.runDir() + "/ns"));
  for (const char* ns : {"mnt", "pid", "net", "ipc", "uts"}) {
    std::string insideLink;
    ASSERT_TRUE(std::getline(inside, insideLink)) << ns;
    // Zero-filling the buffer and reading at most 255 bytes keeps the host link NUL-terminated.
    char hostLink[256] = {};
    std::string path = std::string("/proc/self/ns/") + ns;
    ASSERT_GT(readlink(path.c_str(), hostLink, sizeof hostLink - 1), 0);
    EXPECT_NE(insideLink, hostLink) << ns;
    // Each link has the form "mnt:[inode]", so the inside text must start with the namespace name
    // and ":[".
    EXPECT_EQ(insideLink.rfind(std::string(ns) + ":[", 0), 0u) << insideLink;
  }
}

TEST(SandboxTest, ProgramIsPid2UnderTheSandboxInit) {
  TARNIK_REQUIRE_ROOT_OR_SKIP();
  // The script announces readiness and then spins until /var/run/go exists, so both pids can be
  // read while the processes are still alive.
  SandboxProcess sandbox(
      shell("echo $$ > /var/run/pid; cat /proc/1/comm > /var/run/init-comm; ls /proc | grep -c "
            "'^[0-9]' > /var/run/nprocs; echo > /var/run/ready;"
            "while [ ! -e /var/run/go ]; do sleep 0.05; done"));
  std::string error;
  ASSERT_TRUE(sandbox.start(&error)) << error;
  ASSERT_TRUE(sandbox.waitForPath(sandbox.runDir() + "/ready", &error)) << error;
  auto init = sandbox.initPid(&error);
  ASSERT_TRUE(init) << error;
  auto program = sandbox.programPid(&error);
  ASSERT_TRUE(program) << error;
  // The sandbox's init must be PID 1 inside its namespace.
  EXPECT_EQ(lastNsPid(*init), "1");
  const std::string insidePid = lastNsPid(*program);
  // Releases the script once its inner pid has been captured from the host side.
  ASSERT_TRUE(writeFile(sandbox.runDir() + "/go", ""));
  ASSERT_EQ(sandbox.wait(), 0) << sandbox.log();
  EXPECT_EQ(fileOrEmpty(sandbox.runDir() + "/pid"), insidePid + "\n");
  // The program is init's first child: PID 2, unless a sanitizer runtime in init took a
  // number for a thread of its own first.
  const int inside = std::atoi(insidePid.c_str());
  EXPECT_GE(inside, 2);
  EXPECT_LE(inside, 4);
  // The host-side pid of the program must differ from the pid it sees inside.
  EXPECT_NE(*program, inside);
  // /proc/1/comm inside gives the name of the sandbox's init.
  EXPECT_EQ(fileOrEmpty(sandbox.runDir() + "/init-comm"), "tarnik-sandbox\n");
  // init, the shell, and whatever the pipeline itself ran: nothing from the host.
  int processes = std::atoi(fileOrEmpty(sandbox.runDir() + "/nprocs").c_str());
  EXPECT_GE(processes, 2);
  EXPECT_LE(processes, 6);
}

TEST(SandboxTest, WritesOutsideTheBoundDirectoriesStayInside) {
  TARNIK_REQUIRE_ROOT_OR_SKIP();
  TempDir witness;
  ASSERT_TRUE(witness.valid()) << witness.error();
  // Targets cover /etc, /usr/sbin, the root, a host temporary directory and /tmp. Each write must
  // succeed inside yet leave nothing on the host.
  const std::vector<std::string> targets = {"/etc/tarnik-leak", "/usr/sbin/tarnik-leak",
                                            "/tarnik-leak", witness.path() + "/leak",
                                            "/tmp/tarnik-leak-" + std::to_string(getpid())};
  std::string script;
  for (const std::string& target : targets) {
    script += "echo leak > " + target + " && echo ok >> /var/run/written;";
  }
  script += "mkdir -p /var/lib/tarnik-leak/dir && echo ok >> /var/run/written";
  // The mount table is read as a set of lines, so only added or removed mounts matter, not their
  // order.
  std::set<std::string> mountsBefore;
  {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) mountsBefore.insert(line);
  }

  SandboxProcess sandbox(shell(script));
  ASSERT_EQ(runToEnd(sandbox), 0) << sandbox.log();
  std::string expected;
  // One "ok" for each target plus one for the mkdir: five targets give six lines.
  for (size_t i = 0; i <= targets.size(); ++i) expected += "ok\n";
  EXPECT_EQ(fileOrEmpty(sandbox.runDir() + "/written"), expected);
  for (const std::string& target : targets) EXPECT_FALSE(snapshot(target).exists) << target;
  EXPECT_FALSE(snapshot("/var/lib/tarnik-leak").exists);
  EXPECT_TRUE(listDir(witness.path()).empty());
  // Next to the run directory there is only what the client itself put there.
  EXPECT_EQ(listDir(sandbox.baseDir()),
            (std::set<std::string>{"run", "sandbox.pid", "stderr.log", "stdout.log"}));
  std::set<std::string> mountsAfter;
  {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) mountsAfter.insert(line);
  }
  // None of the sandbox's mounts may show up in the test process's mount namespace.
  EXPECT_EQ(mountsAfter, mountsBefore);
}

TEST(SandboxTest, ExitCodesPropagate) {
  TARNIK_REQUIRE_ROOT_OR_SKIP();
  // Exit codes of the program pass through unchanged.
  for (int code : {0, 1, 7, 124}) {
    SandboxProcess sandbox(shell("exit " + std::to_string(code)));
    EXPECT_EQ(runToEnd(sandbox), code) << sandbox.log();
  }
}

TEST(SandboxTest, DeathBySignalIsReportedAs128PlusSignal) {
  TARNIK_REQUIRE_ROOT_OR_SKIP();
  SandboxProcess sandbox(shell("kill -KILL $$"));
  // A program killed by a signal is reported as 128 plus the signal, here 128 + 9 = 137.
  EXPECT_EQ(runToEnd(sandbox), 128 + SIGKILL) << sandbox.log();
}

TEST(SandboxTest, MissingProgramExits127) {
  TARNIK_REQUIRE_ROOT_OR_SKIP();
  SandboxOptions options;
  options.command = {"/nonexistent/tarnik-helper"};
  options.sandboxBinary = TARNIK_SANDBOX_BIN;
  SandboxProcess sandbox(options);
  // A program that cannot be executed gives 127 and a log line naming it.
  EXPECT_EQ(runToEnd(sandbox), 127);
  EXPECT_NE(sandbox.log().find("cannot execute /nonexistent/tarnik-helper"), std::string::npos)
      << sandbox.log();
}

TEST(SandboxTest, SetupFailureExits125WithTheReason) {
  TARNIK_REQUIRE_ROOT_OR_SKIP();
  SandboxOptions options = shell("echo ran > /var/run/ran");
  // A put whose source does not exist fails setup, and the absence of "ran" shows the program
  // never started.
  options.puts = {{"/sbin/route", "/nonexistent/fake-route"}};
  SandboxProcess sandbox(options);
  EXPECT_EQ(runToEnd(sandbox), kSetupFailureExit);
  EXPECT_NE(sandbox.log().find("/nonexistent/fake-route"), std::string::npos) << sandbox.log();
  EXPECT_FALSE(snapshot(sandbox.runDir() + "/ran").exists);
}

// A script that records which signal reached it, then exits with a code of its own.
std::string trapScript() {
  // sleep runs in the background and is waited for, because sh delays a trap until a foreground
  // command ends, while wait returns as soon as a trapped signal arrives. Exit codes 3, 4 and 5
  // identify which trap ran.
  return "trap 'echo TERM > /var/run/got; exit 3' TERM;"
         "trap 'echo HUP > /var/run/got; exit 4' HUP;"
         "trap 'echo INT > /var/run/got; exit 5' INT;"
         "echo > /var/run/ready;"
         "while :; do sleep 1 & wait $!; done";
}

struct SignalCase {
  int sig;
  // Chooses signalOuter, aimed at the outer sandbox process, instead of signal, which the printer
  // labels as aimed at init.
  bool toOuter;
  int expectedExit;
  const char* expectedRecord;
};

// gtest uses this to describe a parameter in failure messages.
void PrintTo(const SignalCase& c, std::ostream* os) {
  *os << "signal " << c.sig << (c.toOuter ? " to tarnik-sandbox" : " to init");
}

class SignalForwardingTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalForwardingTest, SignalReachesTheProgram) {
  TARNIK_REQUIRE_ROOT_OR_SKIP();
  const SignalCase& c = GetParam();
  SandboxProcess sandbox(shell(trapScript()));
  std::string error;
  ASSERT_TRUE(sandbox.start(&error)) << error;
  ASSERT_TRUE(sandbox.waitForPath(sandbox.runDir() + "/ready", &error)) << error;
  ASSERT_TRUE(c.toOuter ? sandbox.signalOuter(c.sig, &error) : sandbox.signal(c.sig, &error))
      << error;
  EXPECT_EQ(sandbox.wait(), c.expectedExit) << sandbox.log();
  EXPECT_EQ(fileOrEmpty(sandbox.runDir() + "/got"), std::string(c.expectedRecord) + "\n");
}

// SIGHUP is only sent to init. The name generator yields names like "TermToOuter" and "HupToInit".
INSTANTIATE_TEST_SUITE_P(Signals, SignalForwardingTest,
                         ::testing::Values(SignalCase{SIGTERM, false, 3, "TERM"},
                                           SignalCase{SIGHUP, false, 4, "HUP"},
                                           SignalCase{SIGINT, false, 5, "INT"},
                                           SignalCase{SIGTERM, true, 3, "TERM"},
                                           SignalCase{SIGINT, true, 5, "INT"}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                           std::string name = info.param.sig == SIGTERM  ? "Term"
                                              : info.param.sig == SIGHUP ? "Hup"
                                                                         : "Int";
                           return name + (info.param.toOuter ? "ToOuter" : "ToInit");
                         });

TEST(SandboxTest, UntrappedSigtermEndsTheProgramWith143) {
  TARNIK_REQUIRE_ROOT_OR_SKIP();
  // exec replaces the shell with sleep, so no trap is installed and SIGTERM's default action ends
  // the program: 128 + 15 = 143.
  SandboxProcess sandbox(shell("echo > /var/run/ready; exec sleep 1000"));
  std::string error;
  ASSERT_TRUE(sandbox.start(&error)) << error;
  ASSERT_TRUE(sandbox.waitForPath(sandbox.runDir() + "/ready", &error)) << error;
  ASSERT_TRUE(sandbox.signal(SIGTERM, &error)) << error;
  EXPECT_EQ(sandbox.wait(), 128 + SIGTERM) << sandbox.log();
}

TEST(SandboxTest, KillingTarnikSandboxTearsDownTheNamespace) {
  TARNIK_REQUIRE_ROOT_OR_SKIP();
  SandboxProcess sandbox(shell("echo > /var/run/ready; exec sleep 1000"));
  std::string error;
  ASSERT_TRUE(sandbox.start(&error)) << error;
  ASSERT_TRUE(sandbox.waitForPath(sandbox.runDir() + "/ready", &error)) << error;
  auto program = sandbox.programPid(&error);
  ASSERT_TRUE(program) << error;
  // kill with signal 0 only checks that the program exists before the outer process is killed.
  ASSERT_EQ(kill(*program, 0), 0);
  ASSERT_TRUE(sandbox.signalOuter(SIGKILL, &error)) << error;
  EXPECT_EQ(sandbox.wait(), 128 + SIGKILL);
  // The program's end is only observable by polling; the cap keeps a broken teardown from
  // hanging the suite.
  auto until = std::chrono::steady_clock::now() + kDefaultDeadline;
  bool gone = false;
  // The program was never signalled directly, so seeing ESRCH shows the sandbox's teardown ended
  // it. The loop sleeps 10 ms between checks.
  while (!gone && std::chrono::steady_clock::now() < until) {
    gone = kill(*program, 0) != 0 && errno == ESRCH;
    if (!gone) poll(nullptr, 0, 10);
  }
  EXPECT_TRUE(gone) << "program " << *program << " survived its sandbox";
}

// ---- reaching sockets inside, as other users ---------------------------------------------

TEST(SandboxClientTest, HostClientsReachASocketMadeInsideWithTheirOwnUids) {
  TARNIK_REQUIRE_ROOT_OR_SKIP();
  SandboxOptions options;
  // The sandbox runs the echo-peer helper, which creates the socket that waitForSocket waits for.
  options.command = {TARNIK_SANDBOX_ECHO_PEER};
  options.sandboxBinary = TARNIK_SANDBOX_BIN;
  SandboxProcess sandbox(options);
  std::string error;
  ASSERT_TRUE(sandbox.start(&error)) << error;
  ASSERT_TRUE(sandbox.waitForSocket(&error)) << error;

  struct Who {
    uid_t uid;
    gid_t gid;
  };
  // Each connection uses different credentials, and the reply must echo the uid and gid the peer
  // saw together with the line.
  for (Who who : {Who{501, 20}, Who{88, 88}, Who{499, 499}, Who{0, 0}}) {
    UniqueFd fd(connectAs(sandbox.socketPath(), who.uid, who.gid, &error));
    ASSERT_TRUE(fd) << error;
    ASSERT_TRUE(writeLine(fd.get(), "hello", &error)) << error;
    LineReader reader(fd.get());
    auto reply = reader.readLine(kDefaultDeadline, &error);
    ASSERT_TRUE(reply) << error << "\n" << sandbox.log();
    EXPECT_EQ(*reply,
              "uid=" + std::to_string(who.uid) + " gid=" + std::to_string(who.gid) + " line=hello");
  }

  // On SIGTERM the helper exits 0, logs the signal number and removes its socket.
  ASSERT_TRUE(sandbox.signal(SIGTERM, &error)) << error;
  EXPECT_EQ(sandbox.wait(), 0) << sandbox.log();
  EXPECT_FALSE(snapshot(sandbox.socketPath()).exists);
  EXPECT_NE(sandbox.log().find("echo-peer: stopping on signal 15"), std::string::npos)
      << sandbox.log();
}

// A listener on the host, so connectAs is checked independently of the sandbox.
class HostListener {
 public:
  // chmod sets the mode that decides which uids may connect, and listen allows a backlog of 4. The
  // && chain stops at the first failing step, leaving its errno for the test's message.
  HostListener(const std::string& path, mode_t mode) : path_(path) {
    fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The address is zero-initialised and at most size-1 bytes are copied, so sun_path stays
    // NUL-terminated and an overlong path is cut short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = fd_ && bind(fd_.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0 &&
          chmod(path.c_str(), mode) == 0 && listen(fd_.get(), 4) == 0;
  }
  bool ok() const { return ok_; }
  int fd() const { return fd_.get(); }

 private:
  std::string path_;
  UniqueFd fd_;
  bool ok_ = false;
};

TEST(SandboxClientTest, ConnectAsCarriesTheRequestedCredentials) {
  TARNIK_REQUIRE_ROOT_OR_SKIP();
  TempDir dir;
  ASSERT_TRUE(dir.valid()) << dir.error();
  const std::string path = dir.path() + "/open.sock";
  HostListener listener(path, 0666);
  ASSERT_TRUE(listener.ok()) << std::strerror(errno);
  std::string error;
  UniqueFd client(connectAs(path, 501, 20, &error));
  ASSERT_TRUE(client) << error;
  // The descriptor returned by connectAs must be close-on-exec.
  EXPECT_NE(fcntl(client.get(), F_GETFD) & FD_CLOEXEC, 0);
  UniqueFd server(accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server) << std::strerror(errno);
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // SO_PEERCRED reports the credentials the client held when it connected.
  ASSERT_EQ(getsockopt(server.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
  EXPECT_EQ(cred.uid, 501u);
  EXPECT_EQ(cred.gid, 20u);
  // A single writeLine of "one\ntwo" is read back as two separate lines.
  ASSERT_TRUE(writeLine(server.get(), "one\ntwo", &error)) << error;
  LineReader reader(client.get());
  EXPECT_EQ(reader.readLine(kDefaultDeadline, &error), std::optional<std::string>("one"));
  EXPECT_EQ(reader.readLine(kDefaultDeadline, &error), std::optional<std::string>("two"));
  // After the server closes its end, readLine fails and reports "end of file".
  server.reset();
  EXPECT_FALSE(reader.readLine(kDefaultDeadline, &error));
  EXPECT_EQ(error, "end of file");
}

TEST(SandboxClientTest, ConnectAsReportsPermissionDenied) {
  TARNIK_REQUIRE_ROOT_OR_SKIP();
  TempDir dir;
  ASSERT_TRUE(dir.valid()) << dir.error();
  const std::string path = dir.path() + "/root-only.sock";
  // Mode 0600 on a socket created by the root test process means only root can connect.
  HostListener listener(path, 0600);
  ASSERT_TRUE(listener.ok()) << std::strerror(errno);
  std::string error;
  // The failure returns -1, and the error names connect along with the EACCES message.
  EXPECT_EQ(connectAs(path, 501, 20, &error), -1);
  EXPECT_NE(error.find("connect"), std::string::npos) << error;
  EXPECT_NE(error.find(std::strerror(EACCES)), std::string::npos) << error;
  UniqueFd asRoot(connectAs(path, 0, 0, &error));
  EXPECT_TRUE(asRoot) << error;
}

}  // namespace
