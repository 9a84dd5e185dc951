// Guarded execution as the daemon does it, with the tools at their fixed
// paths replaced by small scripts inside the sandbox.
#include <gtest/gtest.h>

#include "client.hpp"

namespace tarnik {
namespace {

using sandbox::SandboxOptions;
using sandbox::SandboxProcess;

class SafeExec : public ::testing::Test {
 protected:
  void SetUp() override { TARNIK_REQUIRE_ROOT_OR_SKIP(); }

  // Runs exec-probe with `args` in a sandbox whose tools are these scripts;
  // returns its standard output.
  std::string probe(std::vector<std::string> args,
                    std::vector<std::pair<std::string, std::string>> env = {}) {
    SandboxOptions o;
    o.command = {TARNIK_EXEC_PROBE};
    o.command.insert(o.command.end(), args.begin(), args.end());
    o.env = std::move(env);
    o.removes = {"/sbin/ifconfig"};
    const std::pair<std::string, std::string> scripts[] = {
        {"/sbin/route",
         "#!/bin/sh\necho \"route ran: $*\" >>/var/run/route.log\n"
         "printf ' \\n\\t out:%s \\n' \"$*\"\necho ' err ' >&2\nexit 0\n"},
        {"/usr/bin/xattr",
         "#!/bin/sh\necho 'xattr: No such xattr: com.apple.quarantine' >&2\nexit 1\n"},
        {"/usr/sbin/networksetup", "#!/bin/sh\necho partial\nkill -TERM $$\n"},
        {"/usr/bin/pkill", "#!/bin/sh\nexec /bin/ls /proc/self/fd\n"},
        {"/bin/sleep", "#!/bin/sh\necho \"sleep $*\" >/var/run/sleep.log\n"},
    };
    int n = 0;
    for (const auto& [dest, text] : scripts) {
      std::string host = scripts_.path() + "/script" + std::to_string(n++);
      EXPECT_TRUE(sandbox::writeFile(host, text, 0755));
      o.puts.emplace_back(dest, host);
    }
    SandboxProcess p(std::move(o));
    std::string error;
    EXPECT_TRUE(p.start(&error)) << error;
    EXPECT_EQ(p.wait(), 0) << p.log();
    routeLog_ = sandbox::readFile(p.runDir() + "/route.log");
    sleepLog_ = sandbox::readFile(p.runDir() + "/sleep.log").value_or("");
    return p.output();
  }
  sandbox::TempDir scripts_{"tarnik-exec"};
  std::optional<std::string> routeLog_;  // what the route script recorded
  std::string sleepLog_;
};

TEST_F(SafeExec, Outcomes) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      // Trimmed, stdout and stderr in write order.
      {{"safe", "/sbin/route", "add", "-host", "10.0.0.1"},
       R"({"output":"out:add -host 10.0.0.1 \n err","error":null})"},
      {{"safe", "/usr/bin/xattr", "-cr", "/x"},
       R"({"output":"xattr: No such xattr: com.apple.quarantine","error":"exit status 1"})"},
      {{"safe", "/usr/sbin/networksetup", "-setv6off", "Wi-Fi"},
       R"({"output":"partial","error":"signal: terminated"})"},
      {{"safe", "/sbin/ifconfig", "utun9"},
       R"({"output":"","error":"fork/exec /sbin/ifconfig: no such file or directory"})"},
      // Only the standard streams reach the tool (3 is ls's own directory).
      {{"safe", "/usr/bin/pkill", "-f", "x"}, R"({"output":"0\n1\n2\n3","error":null})"},
      {{"safe", "/bin/sleep", "2"},
       R"({"output":"","error":"binary not in whitelist: /bin/sleep"})"},
      {{"safe", "/sbin//route"},
       R"({"output":"","error":"binary not in whitelist: /sbin//route"})"},
      {{"safe", "sbin/route"}, R"({"output":"","error":"binary not in whitelist: sbin/route"})"},
      {{"safe", "/usr/sbin/route"},
       R"({"output":"","error":"binary not in whitelist: /usr/sbin/route"})"},
      {{"symlink"}, R"({"output":"","error":"binary not in whitelist: /tmp/route"})"},
      {{"nul"}, R"({"output":"","error":"fork/exec /sbin/route: invalid argument"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probe(c.args), c.want + "\n") << c.args[1];
  }
}

TEST_F(SafeExec, BareNamesAreLookedUpAlongTheSearchPath) {
  EXPECT_EQ(probe({"safe", "route", "get"}, {{"PATH", "/sbin:/bin"}}),
            "{\"output\":\"out:get \\n err\",\"error\":null}\n");
  EXPECT_EQ(probe({"safe", "route", "get"}, {{"PATH", "/nonexistent:/tmp"}}),
            "{\"output\":\"\",\"error\":\"binary not in whitelist: route\"}\n");
  // Debian's /usr/sbin comes first and names the same file differently.
  EXPECT_EQ(probe({"safe", "route"}, {{"PATH", "/usr/sbin:/sbin"}}),
            "{\"output\":\"\",\"error\":\"binary not in whitelist: /usr/sbin/route\"}\n");
  // A relative entry never resolves, even when it holds the tool (the
  // working directory is /).
  EXPECT_EQ(probe({"safe", "route"}, {{"PATH", "sbin:/sbin"}}),
            "{\"output\":\"\",\"error\":\"binary not in whitelist: route\"}\n");
}

TEST_F(SafeExec, NulArgumentRunsNothing) {
  probe({"nul"});
  EXPECT_FALSE(routeLog_.has_value());
  probe({"safe", "/sbin/route", "x"});
  EXPECT_EQ(routeLog_.value_or(""), "route ran: x\n");
}

TEST_F(SafeExec, WaitForProcessRunsSleepDirectly) {
  EXPECT_EQ(probe({"wait", "2"}), "waited\n");
  EXPECT_EQ(sleepLog_, "sleep 2\n");
}

}  // namespace
}  // namespace tarnik
