#include <gtest/gtest.h>

#include <fstream>

#include "process.hpp"
#include "watchdog_win.hpp"
#include "win_test_support.hpp"

namespace {

using tarnik::isProcessAlive;
using tarnik::test::ScopedEnv;
using tarnik::test::ScratchDir;

// Starts a stand-in that runs until `release` exists and then exits with
// `code`.
tarnik::win::Child startStandin(const std::filesystem::path& release, const std::wstring& code) {
  ScopedEnv wait(L"TARNIK_STANDIN_WAIT", release.wstring());
  ScopedEnv exit(L"TARNIK_STANDIN_EXIT", code);
  ScopedEnv journal(L"TARNIK_STANDIN_JOURNAL", nullptr);
  tarnik::win::SpawnRequest request;
  request.application = (tarnik::test::standinDir() / "route.exe").wstring();
  request.commandLine = L"route";
  std::string error;
  auto child = tarnik::win::spawnProcess(request, error);
  EXPECT_TRUE(child.has_value()) << error;
  return child ? std::move(*child) : tarnik::win::Child{};
}

TEST(IsProcessAlive, ThisProcess) {
  EXPECT_TRUE(isProcessAlive(::GetCurrentProcessId()));
}

TEST(IsProcessAlive, ALiveChildAndTheSameChildEnded) {
  ScratchDir scratch;
  auto release = scratch.path() / "release";
  auto child = startStandin(release, L"0");
  ASSERT_TRUE(child.process);
  EXPECT_TRUE(isProcessAlive(child.pid));
  std::ofstream(release).put('x');
  ASSERT_EQ(::WaitForSingleObject(child.process.get(), 60000), WAIT_OBJECT_0);
  // Our handle keeps the id from being reused while we probe it.
  EXPECT_FALSE(isProcessAlive(child.pid));
}

TEST(IsProcessAlive, EndedWithExitCode259CountsAsAlive) {
  ScratchDir scratch;
  auto release = scratch.path() / "release";
  std::ofstream(release).put('x');
  auto child = startStandin(release, L"259");
  ASSERT_TRUE(child.process);
  ASSERT_EQ(::WaitForSingleObject(child.process.get(), 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(::GetExitCodeProcess(child.process.get(), &code));
  ASSERT_EQ(code, 259u);
  EXPECT_TRUE(isProcessAlive(child.pid));
}

TEST(IsProcessAlive, IdsOfNoProcess) {
  // Process ids are multiples of 4 and far below these; 0 and the 32-bit
  // truncations of the others belong to no process that can be opened.
  for (int64_t pid :
       {int64_t{0}, int64_t{-1}, int64_t{0x7FFFFFF0}, int64_t{0xFFFFFFF0}, int64_t{1} << 40}) {
    EXPECT_FALSE(isProcessAlive(pid)) << pid;
  }
}

}  // namespace
