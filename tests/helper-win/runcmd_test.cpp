// runCmd against stand-in tools that come first on PATH (WINEPATH in the test
// environment; WINEDLLOVERRIDES makes wine start them instead of its own).
#include <gtest/gtest.h>

#include <optional>

#include "commands.hpp"
#include "process.hpp"
#include "win_test_support.hpp"

namespace {

using tarnik::test::readJournal;
using tarnik::test::ScopedEnv;
using tarnik::test::ScratchDir;
using tarnik::test::StderrCapture;
using tarnik::win::runCmd;

// Each test gets its own scratch directory and journal file. Every tool run appends a record to
// that journal, and runs() reads the records back.
class RunCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = scratch_.path() / "journal.txt";
    // Kept in an optional because the variable can only be set once journal_ is known. Members are
    // destroyed in reverse order, so the variable is restored before the scratch directory goes.
    journalEnv_.emplace(L"TARNIK_STANDIN_JOURNAL", journal_.wstring());
  }
  // Re-reads the whole journal, so counts build up across calls in one test.
  std::vector<tarnik::test::StandinRun> runs() const { return readJournal(journal_); }

  ScratchDir scratch_;
  std::filesystem::path journal_;
  std::optional<ScopedEnv> journalEnv_;
};

TEST_F(RunCmd, StandInsComeFirstOnPath) {
  for (const char* name : {"route", "netsh", "reg", "ipconfig", "taskkill"}) {
    // nullopt is runCmd's success result.
    ASSERT_EQ(runCmd(name, {"probe"}), std::nullopt) << name;
  }
  auto r = runs();
  // One record per name proves each call reached the test tool, not another program of that name.
  ASSERT_EQ(r.size(), 5u) << "the stand-ins must be first on PATH (WINEPATH) and preferred to "
                             "wine's own tools (WINEDLLOVERRIDES); run this through ctest";
  const char* names[] = {"route", "netsh", "reg", "ipconfig", "taskkill"};
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_TRUE(
        tarnik::test::sameFile(tarnik::test::wide(r[i].path),
                               tarnik::test::standinDir() / (std::string(names[i]) + ".exe")))
        << r[i].path;
  }
}

TEST_F(RunCmd, ArgumentVectorsArriveIntact) {
  const std::vector<std::vector<std::string>> vectors = {
      {},
      {"add", "10.1.2.0", "mask", "255.255.255.0", "192.168.1.1"},
      {"with blank", "tab\there", ""},
      {"", "", ""},
      {R"(say "hi")", R"(a"b)", R"(\"quoted\")"},
      {R"(C:\dir\)", R"(C:\my dir\)", R"(C:\my dir\\)", R"(end\\)"},
      {"add", R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings)", "/v",
       "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"},
      {"中文 参数", "name=以太网"},
  };
  StderrCapture log;
  for (const auto& args : vectors) EXPECT_EQ(runCmd("route", args), std::nullopt);
  auto r = runs();
  ASSERT_EQ(r.size(), vectors.size());
  for (std::size_t i = 0; i < r.size(); ++i) {
    // Each vector must arrive element for element, including empty strings, quotes, trailing
    // backslashes and non-ASCII text.
    EXPECT_EQ(r[i].args, vectors[i]) << "vector " << i;
    // "0" is the byte count the tool read from standard input.
    EXPECT_EQ(r[i].stdinBytes, "0") << "standard input is the null device";
    EXPECT_EQ(r[i].show, "hidden");
  }
  EXPECT_EQ(log.text(), "") << "a successful run logs nothing";
}

TEST_F(RunCmd, FailureLines) {
  struct Case {
    std::wstring script;
    std::wstring exit;
    std::vector<std::string> args;
    std::string error;
    std::string message;
  };
  // The logged line shows the program plus the joined arguments in brackets. Then comes the error,
  // then both output streams in the order written with surrounding whitespace trimmed, so
  // blank-only output gives "()". With no arguments a trailing blank stays after "route", and exit
  // codes print unsigned, as 4294967295 shows.
  const Case cases[] = {
      {L"o:out one |e:err one |o:out two\r\n",
       L"3",
       {"print", "x y"},
       "exit status 3",
       "命令执行失败 [route print x y]: exit status 3 (out one err one out two)"},
      {L"",
       L"1",
       {"delete", "0.0.0.0"},
       "exit status 1",
       "命令执行失败 [route delete 0.0.0.0]: exit status 1 ()"},
      {L"o: \r\n\t |e:\r\n",
       L"1",
       {"a", ""},
       "exit status 1",
       "命令执行失败 [route a ]: exit status 1 ()"},
      {L"e:  only the error stream\r\n",
       L"2",
       {},
       "exit status 2",
       "命令执行失败 [route ]: exit status 2 (only the error stream)"},
      {L"o:已存在\r\n",
       L"4294967295",
       {"add"},
       "exit status 4294967295",
       "命令执行失败 [route add]: exit status 4294967295 (已存在)"},
  };
  for (const auto& c : cases) {
    // Scoped per iteration, so each case's script and exit code are restored before the next.
    ScopedEnv script(L"TARNIK_STANDIN_SCRIPT", c.script);
    ScopedEnv exit(L"TARNIK_STANDIN_EXIT", c.exit);
    StderrCapture log;
    EXPECT_EQ(runCmd("route", c.args), c.error);
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.message});
  }
}

TEST_F(RunCmd, OutputOfASuccessfulRunIsDropped) {
  ScopedEnv script(L"TARNIK_STANDIN_SCRIPT", L"o:Ok.\r\n|e:warning");
  StderrCapture log;
  // Output of a run that succeeds is neither returned nor logged.
  EXPECT_EQ(runCmd("netsh", {"interface", "ip", "show", "config"}), std::nullopt);
  EXPECT_EQ(log.text(), "");
}

TEST_F(RunCmd, MissingProgramIsLogged) {
  StderrCapture log;
  const std::string error = R"(exec: "tarnik-no-such-tool": executable file not found in %PATH%)";
  // lookPath's error text is returned as it stands and logged with an empty output part.
  EXPECT_EQ(runCmd("tarnik-no-such-tool", {"a", "b"}), error);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"命令执行失败 [tarnik-no-such-tool a b]: " + error + " ()"});
}

TEST_F(RunCmd, NeverRunsAProgramFromTheCurrentDirectory) {
  const std::string refused =
      R"(exec: "route": cannot run executable found relative to current directory)";
  wchar_t saved[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, saved);
  struct Restore {
    const wchar_t* dir;
    // Restores the saved directory even when an ASSERT below returns early.
    ~Restore() { ::SetCurrentDirectoryW(dir); }
  } restore{saved};

  // Another route.exe in the current directory shadows the one on PATH.
  ASSERT_TRUE(::SetCurrentDirectoryW(tarnik::test::shadowDir().c_str()));
  {
    StderrCapture log;
    EXPECT_EQ(runCmd("route", {"print"}), refused);
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"命令执行失败 [route print]: " + refused + " ()"});
    // The refusal comes before any process starts, so the journal is still empty.
    EXPECT_TRUE(runs().empty()) << "nothing was started";
  }
  // With NoDefaultCurrentDirectoryInExePath the current directory is not
  // searched at all and PATH's program runs.
  {
    ScopedEnv skip(L"NoDefaultCurrentDirectoryInExePath", L"1");
    // With the variable set, the search skips the current directory and PATH's route.exe runs.
    EXPECT_EQ(runCmd("route", {"print"}), std::nullopt);
    auto r = runs();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(tarnik::test::sameFile(tarnik::test::wide(r[0].path),
                                       tarnik::test::standinDir() / "route.exe"));
  }
  // The current directory holding the very file PATH leads to is fine.
  ASSERT_TRUE(::SetCurrentDirectoryW(tarnik::test::standinDir().c_str()));
  EXPECT_EQ(runCmd("route", {"print"}), std::nullopt);
  // Two records: the one above and this run, so the matching file was accepted.
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(RunCmd, ToolsInheritOnlyTheirStandardHandles) {
  // An inheritable handle of the helper's, as another runCmd's output pipe
  // is while that tool starts: a tool that took it along would keep the other
  // run from ever seeing the end of its output. The stand-in reports whether
  // it holds it.
  const std::filesystem::path file = scratch_.path() / "probe.txt";
  // TRUE makes the handle inheritable, like an output pipe another runCmd holds while its tool
  // starts.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, CREATE_NEW,
                           0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  tarnik::win::UniqueHandle probe(h);
  // The handle value is passed as decimal text so the tool can test whether it holds the same
  // handle.
  ScopedEnv value(L"TARNIK_STANDIN_PROBE_HANDLE",
                  std::to_wstring(reinterpret_cast<uintptr_t>(probe.get())));
  ScopedEnv path(L"TARNIK_STANDIN_PROBE_PATH", file.wstring());

  EXPECT_EQ(runCmd("route", {"print"}), std::nullopt);

  // The probe can tell: the same handle passed as a standard handle is held.
  tarnik::win::SpawnRequest request;
  request.application = (tarnik::test::standinDir() / "route.exe").wstring();
  request.commandLine = L"route control";
  // Control run: passed as standard output, the handle must be reported as inherited, proving the
  // check can see it.
  request.output = probe.get();
  std::string error;
  auto child = tarnik::win::spawnProcess(request, error);
  ASSERT_TRUE(child) << error;
  // Waiting for the exit ensures the second journal record is written before it is read.
  ASSERT_EQ(::WaitForSingleObject(child->process.get(), 60000), WAIT_OBJECT_0);

  auto r = runs();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].probe, "absent") << "runCmd's tool inherited a handle that is not its own";
  EXPECT_EQ(r[1].probe, "inherited");
}

}  // namespace
