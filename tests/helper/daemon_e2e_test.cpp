// The production tarnik-helper binary, run as root in the sandbox: start-up,
// the socket, signals and the peer check as clients of other users see them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <thread>

#include "client.hpp"

namespace tarnik {
namespace {

using namespace std::chrono_literals;
using sandbox::SandboxOptions;
using sandbox::SandboxProcess;

// The log without its date, time and prefix, one entry per line.
std::vector<std::string> messages(const std::string& log) {
  // Matches the "YYYY/MM/DD HH:MM:SS [tarnik-helper] " stamp at the start of one line.
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[tarnik-helper\] )");
  std::vector<std::string> out;
  std::size_t start = 0;
  // A final LF ends the loop without adding an empty entry, because start then equals the size;
  // text after the last LF still yields an entry.
  while (start < log.size()) {
    std::size_t lf = log.find('\n', start);
    std::string line = log.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    std::smatch m;
    if (std::regex_search(line, m, stamp)) {
      out.push_back(m.suffix());
    } else {
      // Lines without the stamp are kept with a marker, so stray output breaks exact comparisons
      // instead of being lost.
      out.push_back("UNSTAMPED: " + line);
    }
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class Daemon : public ::testing::Test {
 protected:
  // The sandbox and connecting as other UIDs need root; otherwise the whole suite is skipped.
  void SetUp() override { TARNIK_REQUIRE_ROOT_OR_SKIP(); }

  // Starts the helper with the given UID file content (none: no file).
  std::unique_ptr<SandboxProcess> start(std::optional<std::string> uidFile = std::nullopt,
                                        std::optional<mode_t> umask = std::nullopt,
                                        std::vector<std::string> command = {TARNIK_HELPER_BIN}) {
    SandboxOptions o;
    o.command = std::move(command);
    if (uidFile) {
      // The UID file is placed inside the sandbox before the helper starts, so the helper finds it
      // at start-up.
      o.writes.emplace_back("/Library/PrivilegedHelperTools/com.korvath.vpn.helper.uid", *uidFile);
    }
    o.umask = umask;
    auto p = std::make_unique<SandboxProcess>(std::move(o));
    std::string error;
    // EXPECT rather than ASSERT, so the process is still returned and its log can be inspected.
    EXPECT_TRUE(p->start(&error)) << error;
    return p;
  }
  std::unique_ptr<SandboxProcess> startListening(
      std::optional<std::string> uidFile = std::nullopt) {
    auto p = start(std::move(uidFile));
    std::string error;
    EXPECT_TRUE(p->waitForSocket(&error)) << error;
    return p;
  }

  // Connects as `uid`, sends one PING and returns everything the helper sent
  // back before the connection ended. A refused peer's connection is closed
  // with the PING unread, which the kernel reports as a reset once the
  // refusal line has been read; either end counts.
  static std::string pingAs(SandboxProcess& p, uid_t uid) {
    std::string error;
    // connectAs opens the socket with the given UID and GID, so the helper's peer check sees that
    // user.
    sandbox::UniqueFd fd(sandbox::connectAs(p.socketPath(), uid, uid, &error));
    if (fd.get() < 0) return "connect failed: " + error;
    sandbox::writeLine(fd.get(), R"({"id":"p","command":"PING"})");
    ::shutdown(fd.get(), SHUT_WR);
    std::string got;
    char buf[4096];
    // Both a clean end (0) and a reset (-1) stop the loop, so a refusal line read before a reset
    // is still returned.
    for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) {
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  static void waitForLog(SandboxProcess& p, const std::string& message) {
    // Polls for up to 400 × 25 ms = 10 s and returns quietly on timeout, leaving the caller's
    // assertions to report it.
    for (int i = 0; i < 400 && !contains(messages(p.log()), message); ++i)
      std::this_thread::sleep_for(25ms);
  }
};

const std::string kPong = "{\"id\":\"p\",\"success\":true,\"data\":\"pong\"}\n";

TEST_F(Daemon, StartsLogsInOrderAndServesRoot) {
  auto p = startListening();
  EXPECT_EQ(pingAs(*p, 0), kPong);
  // Waiting for the close line makes the log complete before it is read.
  waitForLog(*p, "Connection closed: ");
  auto log = messages(p->log());
  ASSERT_GE(log.size(), 4u) << p->log();
  EXPECT_TRUE(std::regex_match(log[0], std::regex(R"(Starting tarnik-helper 1\.0\.0 \(PID=\d+\))")))
      << log[0];
  // log[2] is not checked. The connection lines have an empty remainder after "from ".
  EXPECT_EQ(log[1], "No UID config found, allowing any local user (UID >= 500)");
  EXPECT_EQ(log[3], "Listening on /var/run/tarnik-helper.sock");
  EXPECT_EQ(std::vector<std::string>(log.begin() + 4, log.end()),
            (std::vector<std::string>{"New connection from ", "Received command: PING (id=p)",
                                      "Connection closed: "}));
}

TEST_F(Daemon, SocketIsWorldWritableUnderAStrictUmaskAndReplacesAStaleFile) {
  SandboxOptions o;
  o.command = {TARNIK_HELPER_BIN};
  // A 077 umask would give a socket without group or other access, yet the test expects 0666 and
  // lets UID 501 connect.
  o.umask = 077;
  // A regular file left where the socket goes, as after a crash.
  o.writes.emplace_back("/var/run/tarnik-helper.sock", "stale");
  SandboxProcess p(std::move(o));
  std::string error;
  ASSERT_TRUE(p.start(&error)) << error;
  // The file is there from the start; wait until it has become the socket.
  struct stat st {};
  // The stale file exists from the start, so waiting for any file is not enough; this waits up to
  // 10 s for it to become a socket.
  for (int i = 0; i < 400; ++i) {
    if (::stat(p.socketPath().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) break;
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(S_ISSOCK(st.st_mode)) << p.log();
  // The 07777 mask keeps the permission and special bits and drops the file type.
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(pingAs(p, 501), kPong);
}

TEST_F(Daemon, TermAndIntEndCleanlyHupDoesNot) {
  struct Case {
    int sig;
    int exitCode;
    const char* line;  // nullptr: no line, socket stays
  };
  // SIGTERM and SIGINT give a shutdown line, exit code 0 and a removed socket. For SIGHUP, wait()
  // reports 128 + SIGHUP, the log ends at the listening line and the socket file remains.
  const Case cases[] = {
      {SIGTERM, 0, "Received signal terminated, shutting down"},
      {SIGINT, 0, "Received signal interrupt, shutting down"},
      {SIGHUP, 128 + SIGHUP, nullptr},
  };
  for (const auto& c : cases) {
    auto p = startListening();
    ASSERT_TRUE(p->signal(c.sig));
    EXPECT_EQ(p->wait(), c.exitCode) << c.sig;
    auto log = messages(p->log());
    struct stat st {};
    // lstat inspects the socket path itself.
    bool socketLeft = ::lstat(p->socketPath().c_str(), &st) == 0;
    if (c.line != nullptr) {
      // The accept loop may still report the closed listener before the end.
      auto at = std::find(log.begin(), log.end(), c.line);
      ASSERT_NE(at, log.end()) << p->log();
      // Anything logged after the shutdown line may only be an accept error.
      for (++at; at != log.end(); ++at) EXPECT_EQ(at->rfind("Accept error: ", 0), 0u) << *at;
      EXPECT_FALSE(socketLeft);
    } else {
      EXPECT_EQ(log.back(), "Listening on /var/run/tarnik-helper.sock");
      EXPECT_TRUE(socketLeft);
    }
  }
}

TEST_F(Daemon, UidPolicyWithAndWithoutConfiguration) {
  struct Case {
    std::optional<std::string> uidFile;
    uid_t peer;
    const char* refusal;  // nullptr: admitted
  };
  const Case cases[] = {
      {std::nullopt, 0, nullptr},
      {std::nullopt, 88, "rejected connection from system user UID=88"},
      {std::nullopt, 499, "rejected connection from system user UID=499"},
      {std::nullopt, 500, nullptr},
      {std::nullopt, 501, nullptr},
      {"501\n", 501, nullptr},
      {"501\n", 0, "rejected connection from UID=0 (expected UID=501)"},
      {"501\n", 500, "rejected connection from UID=500 (expected UID=501)"},
      {"501\n", 88, "rejected connection from UID=88 (expected UID=501)"},
  };
  // A helper is started only when the UID file differs from the previous case's. The cases are
  // grouped so one process serves all the no-file cases and another the "501\n" cases.
  std::optional<std::string> current = std::string("unset");
  std::unique_ptr<SandboxProcess> p;
  for (const auto& c : cases) {
    if (!p || current != c.uidFile) {
      p = startListening(c.uidFile);
      current = c.uidFile;
    }
    std::string got = pingAs(*p, c.peer);
    if (c.refusal == nullptr) {
      EXPECT_EQ(got, kPong) << "uid " << c.peer;
      continue;
    }
    // Exactly one line, then the helper closes without reading the PING.
    EXPECT_EQ(got, std::string(R"({"id":"","success":false,"error":"access denied: )") + c.refusal +
                       "\"}\n")
        << "uid " << c.peer;
    waitForLog(*p, std::string("Security check failed: ") + c.refusal);
    auto log = messages(p->log());
    auto refusedAt =
        std::find(log.begin(), log.end(), std::string("Security check failed: ") + c.refusal);
    ASSERT_NE(refusedAt, log.end()) << p->log();
    // The refusal follows directly on its connection line, and nothing from the unread PING comes
    // after it.
    EXPECT_EQ(*(refusedAt - 1), "New connection from ");
    EXPECT_TRUE(refusedAt + 1 == log.end() || *(refusedAt + 1) == "New connection from ")
        << "after a refusal: " << *(refusedAt + 1);
  }
}

TEST_F(Daemon, UidFileVariants) {
  struct Case {
    std::string content;
    std::string line;
    bool onlyUid501;  // else the default policy: 88 refused, 501 and root admitted
  };
  // Surrounding whitespace and leading zeros are accepted. Signs, trailing letters, empty or blank
  // files and 4294967296, which is 2^32, are logged as invalid and fall back to the default
  // policy. A file naming 0 is logged as allowed, yet the checks below expect the default policy.
  const Case cases[] = {
      {" \t501 \n\n", "Allowed UID: 501", true},
      {"000501", "Allowed UID: 501", true},
      {"+501", "Invalid UID in config: +501", false},
      {"-501", "Invalid UID in config: -501", false},
      {"50l", "Invalid UID in config: 50l", false},
      {"", "Invalid UID in config: ", false},
      {"   \n", "Invalid UID in config: ", false},
      {"0", "Allowed UID: 0", false},
      {"4294967296", "Invalid UID in config: 4294967296", false},
  };
  for (const auto& c : cases) {
    auto p = startListening(c.content);
    auto log = messages(p->log());
    ASSERT_GE(log.size(), 2u) << p->log();
    EXPECT_EQ(log[1], c.line) << "file '" << c.content << "'";
    EXPECT_EQ(pingAs(*p, 501), kPong);
    // Root gets an answer exactly when the policy is not limited to UID 501; UID 88 is refused
    // under every variant.
    EXPECT_EQ(pingAs(*p, 0) == kPong, !c.onlyUid501) << c.content;
    EXPECT_EQ(pingAs(*p, 88) == kPong, false) << c.content;
  }
}

TEST_F(Daemon, WithoutRootItCannotListenAndExitsWithStatusOne) {
  // setpriv drops to UID and GID 65534 with no supplementary groups before running the helper, so
  // binding the socket in /var/run is refused.
  auto p = start(
      std::nullopt, std::nullopt,
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", TARNIK_HELPER_BIN});
  EXPECT_EQ(p->wait(), 1);
  auto log = messages(p->log());
  ASSERT_FALSE(log.empty()) << p->log();
  EXPECT_EQ(log.back(),
            "Failed to listen on /var/run/tarnik-helper.sock: listen unix "
            "/var/run/tarnik-helper.sock: bind: permission denied");
}

TEST_F(Daemon, ManyClientsAtOnceAndOneThatHangsUp) {
  auto p = startListening();
  std::string error;
  {
    // This client connects and closes at once without sending anything; the helper must go on
    // serving the 20 clients below.
    sandbox::UniqueFd quitter(sandbox::connectAs(p->socketPath(), 501, 501, &error));
    ASSERT_GE(quitter.get(), 0) << error;
  }
  std::vector<std::thread> clients;
  // Each thread writes only its own slot, and all threads are joined before the results are read.
  std::vector<std::string> got(20);
  for (std::size_t i = 0; i < got.size(); ++i) {
    clients.emplace_back([&, i] { got[i] = pingAs(*p, 501); });
  }
  for (auto& t : clients) t.join();
  for (const auto& g : got) EXPECT_EQ(g, kPong);
}

// Runs a shell command line, returning its standard output and exit status.
std::pair<std::string, int> shell(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  // -1 stands for popen failing, and also, below, for a command ended by a signal.
  if (f == nullptr) return {"", -1};
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  int status = ::pclose(f);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST_F(Daemon, TarnikctlSpeaksTheProtocolAndReportsAnUnreachableHelper) {
  auto p = startListening();
  // --endpoint points tarnikctl at the sandbox's socket instead of the default path.
  const std::string ctl = std::string(TARNIKCTL_BIN) + " --endpoint " + p->socketPath();
  EXPECT_EQ(
      shell(ctl + " ping"),
      std::make_pair(std::string("{\"id\":\"ping\",\"success\":true,\"data\":\"pong\"}\n"), 0));
  EXPECT_EQ(
      shell(ctl + " version"),
      std::make_pair(
          std::string("{\"id\":\"version\",\"success\":true,\"data\":{\"version\":\"1.0.0\"}}\n"),
          0));
  // Raw lines from standard input, the last one without LF; one response each.
  EXPECT_EQ(
      shell(
          "printf '{\"id\":\"a\",\"command\":\"PING\"}\\n\\n{\"id\":\"b\",\"command\":\"X\"}' | " +
          ctl + " send"),
      std::make_pair(
          std::string("{\"id\":\"a\",\"success\":true,\"data\":\"pong\"}\n"
                      "{\"id\":\"b\",\"success\":false,\"error\":\"unknown command: X\"}\n"),
          0));
  // Status 1 here is kept apart from the status 3 that an unreachable helper gives below.
  EXPECT_EQ(shell(ctl + " --uid 88 ping").second, 1);
  auto [out, status] =
      shell(std::string(TARNIKCTL_BIN) + " --endpoint " + p->runDir() + "/missing.sock ping 2>&1");
  EXPECT_EQ(status, 3);
  EXPECT_EQ(out, "tarnikctl: cannot reach the helper at " + p->runDir() +
                     "/missing.sock: No such file or directory\n");
}

}  // namespace
}  // namespace tarnik
