/*
 * Tests `checkUid`, which returns a refusal message or nothing when the peer is admitted, and
 * `initSecurityFrom`, which reads the allowed UID from a file into the global `allowedUID` and
 * logs what it decided. `UidConfig` gives each test a fresh temporary directory, writes the config
 * file there and captures the log lines from each load.
 */
#include "security.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "test_log.hpp"

namespace tarnik {
namespace {

// With allowed 0 the default policy applies: peer 0 and peers of 500 and above are admitted, 1 to
// 499 are refused as system users. Any other allowed value admits only that exact UID, up to
// 4294967295.
TEST(UidPolicy, DefaultAndConfigured) {
  struct Case {
    uint32_t allowed;
    uint32_t peer;
    const char* refusal;  // nullptr when admitted
  };
  const Case cases[] = {
      {0, 0, nullptr},
      {0, 1, "rejected connection from system user UID=1"},
      {0, 88, "rejected connection from system user UID=88"},
      {0, 499, "rejected connection from system user UID=499"},
      {0, 500, nullptr},
      {0, 501, nullptr},
      {0, 4294967295u, nullptr},
      {501, 501, nullptr},
      {501, 0, "rejected connection from UID=0 (expected UID=501)"},
      {501, 502, "rejected connection from UID=502 (expected UID=501)"},
      {4294967295u, 4294967295u, nullptr},
      {4294967295u, 7, "rejected connection from UID=7 (expected UID=4294967295)"},
  };
  for (const auto& c : cases) {
    auto r = checkUid(c.peer, c.allowed);
    if (c.refusal == nullptr) {
      // The streamed `*r` is evaluated only when the expectation fails, which is when `r` holds a
      // refusal, so an empty optional is never dereferenced.
      EXPECT_FALSE(r) << c.allowed << "/" << c.peer << ": " << *r;
    } else {
      // `value_or("admitted")` turns an unexpected admission into a readable mismatch instead of
      // an empty optional.
      EXPECT_EQ(r.value_or("admitted"), c.refusal);
    }
  }
}

class UidConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnik-uid-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Drains log lines written before the test, so that `load` returns only the lines from its own
    // `initSecurityFrom` call.
    testing::takeLogLines();
  }
  void TearDown() override {
    std::remove((dir_ + "/uid").c_str());
    ::rmdir(dir_.c_str());
  }
  std::vector<std::string> load(const std::optional<std::string>& content) {
    std::string path = dir_ + "/uid";
    // With `nullopt` no file is written; the loop in `FileVariants` removes the file first, so it
    // is absent.
    if (content) std::ofstream(path, std::ios::binary) << *content;
    // 12345 matches no case's expected value, so a load that leaves `allowedUID` untouched fails
    // the check.
    allowedUID = 12345;  // must be overwritten either way
    initSecurityFrom(path);
    return testing::takeLogLines();
  }
  std::string dir_;
};

TEST_F(UidConfig, FileVariants) {
  struct Case {
    std::optional<std::string> content;
    uint32_t allowed;
    std::string log;
  };
  // Only decimal digits surrounded by white space are accepted, with leading zeros allowed, up to
  // 4294967295. A sign, a dot, hex, inner space, overflow or nothing but blanks logs the trimmed
  // text as invalid and leaves 0.
  const Case cases[] = {
      {std::nullopt, 0, "No UID config found, allowing any local user (UID >= 500)"},
      {"501\n", 501, "Allowed UID: 501"},
      {"  \t501 \r\n\n", 501, "Allowed UID: 501"},
      {"000501", 501, "Allowed UID: 501"},
      {"0", 0, "Allowed UID: 0"},
      {"4294967295", 4294967295u, "Allowed UID: 4294967295"},
      {"4294967296", 0, "Invalid UID in config: 4294967296"},
      {"+501", 0, "Invalid UID in config: +501"},
      {"-1", 0, "Invalid UID in config: -1"},
      {"501.0", 0, "Invalid UID in config: 501.0"},
      {"abc\n", 0, "Invalid UID in config: abc"},
      {"5 01", 0, "Invalid UID in config: 5 01"},
      {"0x1F5", 0, "Invalid UID in config: 0x1F5"},
      {"", 0, "Invalid UID in config: "},
      {" \n\t ", 0, "Invalid UID in config: "},
  };
  for (const auto& c : cases) {
    std::remove((dir_ + "/uid").c_str());
    EXPECT_EQ(load(c.content), std::vector<std::string>{c.log}) << c.content.value_or("(none)");
    EXPECT_EQ(allowedUID, c.allowed) << c.content.value_or("(none)");
  }
}

// A directory at the config path is reported like a missing file, with the default-policy message.
TEST_F(UidConfig, DirectoryCountsAsMissing) {
  std::string path = dir_ + "/uid";
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  initSecurityFrom(path);
  ::rmdir(path.c_str());
  EXPECT_EQ(testing::takeLogLines(),
            std::vector<std::string>{"No UID config found, allowing any local user (UID >= 500)"});
}

}  // namespace
}  // namespace tarnik
