/*
 * Checks the line format logInfo and logMessage write to standard error, captured by
 * StderrCapture. Each line gets a date, a time and the helper's tag. Messages holding NUL bytes
 * must stay whole, and no line may be lost or interleaved while the event source closes under many
 * threads.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "log.hpp"
#include "win_log.hpp"
#include "win_test_support.hpp"

namespace {

using namespace std::literals;
using tarnik::test::StderrCapture;

TEST(Log, LineLayout) {
  StderrCapture log;
  tarnik::logInfo("收到命令: %s (id=%s)", "PING", "7");
  // Already ends in LF, and the pattern shows no second LF is added.
  tarnik::logMessage("ends with its own LF\n");
  std::regex line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[tarnik-helper-win\] 收到命令: PING \(id=7\)
\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[tarnik-helper-win\] ends with its own LF
)");
  EXPECT_TRUE(std::regex_match(log.text(), line)) << log.text();
}

TEST(Log, MessageWithNulIsWrittenWholeToStandardError) {
  StderrCapture log;
  ASSERT_TRUE(tarnik::win::openEventLog());
  // The sv literal keeps both NULs in the length; a plain C string would end at the first one.
  tarnik::logMessage("收到命令: \0PING (id=\0)"sv);
  tarnik::win::closeEventLog();
  EXPECT_EQ(log.messages(), std::vector<std::string>{"收到命令: \0PING (id=\0)"s});
}

TEST(Log, ClosingTheEventSourceWhileThreadsLog) {
  StderrCapture log;
  ASSERT_TRUE(tarnik::win::openEventLog());
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) tarnik::logInfo("mirror %d-%d", t, i);
    });
  }
  ::Sleep(5);
  tarnik::win::closeEventLog();
  for (auto& t : threads) t.join();
  // The count below shows this call after the close adds no line to standard error.
  tarnik::win::writeEvent(tarnik::win::EventType::Information, "after the close");
  // Every line reached standard error whole, none interleaved.
  auto m = log.messages();
  ASSERT_EQ(m.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& line : m) EXPECT_EQ(line.rfind("mirror ", 0), 0u) << line;
}

}  // namespace
