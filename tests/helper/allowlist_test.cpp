/*
 * Tests how the tun2socks allow-list is loaded from a file. Each test writes the file into a fresh
 * temporary directory with a chosen mode, and, when running as root, a chosen owner. It then
 * reloads through loadAllowListFrom and checks both the resulting tun2socksAllowList and the exact
 * log lines the load produced.
 */
#include "allowlist.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "client.hpp"
#include "test_log.hpp"

namespace tarnik {
namespace {

class AllowList : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so afterwards tmpl holds the name of the directory it
    // created.
    char tmpl[] = "/tmp/tarnik-allow-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/allowlist";
    // Drops log lines left by earlier tests, so the first load() returns only its own lines.
    testing::takeLogLines();
  }
  // path_ may be a regular file or, in MissingFileOrDirectoryAllowsNothing, a directory, so both
  // unlink and rmdir are tried with their results ignored.
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  void write(const std::string& content, mode_t mode) {
    std::ofstream(path_, std::ios::binary) << content;
    // The mode is set with chmod after writing so it is exact whatever the umask is.
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
  }
  std::vector<std::string> load() {
    // Seeds a leftover entry, so the tests show that a load replaces the list and that a rejected
    // or missing file leaves it empty.
    tun2socksAllowList = {"/left/over"};
    loadAllowListFrom(path_);
    return testing::takeLogLines();
  }
  std::string dir_;
  std::string path_;
};

TEST_F(AllowList, ReadsAbsolutePathsSkippingCommentsAndBlanks) {
  write(
      "# tun2socks builds we ship\n\n  /opt/tarnik/tun2socks  \r\n\ttun2socks\n#/opt/old\n"
      "/Applications/Tarnik.app/Contents/Resources/tun2socks",
      0644);
  TARNIK_REQUIRE_ROOT_OR_SKIP();  // the file must be owned by root to count
  ASSERT_EQ(::chown(path_.c_str(), 0, 0), 0);
  auto log = load();
  EXPECT_EQ(tun2socksAllowList,
            (std::vector<std::string>{"/opt/tarnik/tun2socks",
                                      "/Applications/Tarnik.app/Contents/Resources/tun2socks"}));
  EXPECT_EQ(log,
            (std::vector<std::string>{"tun2socks allow-list line 4 ignored: not an absolute path",
                                      "tun2socks allow-list: 2 path(s) loaded from " + path_}));
  // Exact text comparison: no normalisation of any kind.
  EXPECT_TRUE(tun2socksAllowed("/opt/tarnik/tun2socks"));
  // Each variant names the same file once normalised, yet all are refused because only
  // byte-for-byte matches pass; the empty string is refused too.
  for (const char* other : {"/opt/tarnik//tun2socks", "/opt/tarnik/tun2socks/",
                            "/OPT/tarnik/tun2socks", "/opt/tarnik/../tarnik/tun2socks", ""}) {
    EXPECT_FALSE(tun2socksAllowed(other)) << other;
  }
}

TEST_F(AllowList, UntrustworthyFilesCountAsEmpty) {
  struct Case {
    mode_t mode;
    uid_t owner;
    std::string reason;
  };
  // 0664 is group-writable, 0646 is other-writable, and owner 501 is not root; each alone makes
  // the file count as empty.
  const Case cases[] = {
      {0664, 0, "writable by group or others"},
      {0646, 0, "writable by group or others"},
      {0644, 501, "not owned by root"},
  };
  TARNIK_REQUIRE_ROOT_OR_SKIP();  // changing the owner needs root
  for (const auto& c : cases) {
    write("/opt/tarnik/tun2socks\n", c.mode);
    ASSERT_EQ(::chown(path_.c_str(), c.owner, 0), 0);
    EXPECT_EQ(load(), std::vector<std::string>{"tun2socks allow-list " + path_ + " ignored (" +
                                               c.reason + "): no tun2socks path is allowed"});
    EXPECT_TRUE(tun2socksAllowList.empty());
  }
}

TEST_F(AllowList, MissingFileOrDirectoryAllowsNothing) {
  EXPECT_EQ(load(), std::vector<std::string>{"tun2socks allow-list " + path_ +
                                             " not loaded (no such file or directory): no "
                                             "tun2socks path is allowed"});
  EXPECT_TRUE(tun2socksAllowList.empty());
  // A directory at the path is reported differently from a missing path, but both leave nothing
  // allowed.
  ASSERT_EQ(::mkdir(path_.c_str(), 0755), 0);
  EXPECT_EQ(load(), std::vector<std::string>{"tun2socks allow-list " + path_ +
                                             " ignored (not a regular file): no tun2socks path "
                                             "is allowed"});
  EXPECT_TRUE(tun2socksAllowList.empty());
}

}  // namespace
}  // namespace tarnik
