/*
 * Tests lookPath's choice of an executable for a bare name. It looks through PATH entries in
 * order, trying PATHEXT extensions in order inside each, and refuses a match in the current
 * directory. FakeFiles stands for the disk: the probe maps a path to a FileIdentity. Paths with
 * equal identities are one file, which lets lookPath accept a current-directory hit that is the
 * very file found on PATH. The helper functions lookPath uses are checked on their own at the end.
 */
#include "lookpath.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using tarnik::win::FileIdentity;
using tarnik::win::lookPath;
using tarnik::win::SearchEnvironment;

// A case-insensitive file system: each path names a file identity, and
// several paths may name the same file.
struct FakeFiles {
  std::map<std::string, FileIdentity> files;

  // Lowercases ASCII letters only and turns '/' into '\', so "C:/Work/ROUTE.exe" and
  // "c:\work\route.exe" share a key.
  static std::string fold(std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c == '/') c = '\\';
    }
    return s;
  }
  // The first identity field is always 1, so only the id tells files apart; adding a path twice
  // keeps the later id.
  void add(const std::string& path, uint64_t id) { files[fold(path)] = FileIdentity{1, id}; }
  tarnik::win::FileProbe probe() const {
    // The lambda holds this, so the FakeFiles must outlive every call through the probe.
    return [this](const std::string& path) -> std::optional<FileIdentity> {
      auto it = files.find(fold(path));
      if (it == files.end()) return std::nullopt;
      return it->second;
    };
  }
};

constexpr const char* kSystem = R"(C:\Windows\system32)";
constexpr const char* kNotFound = R"(exec: "route": executable file not found in %PATH%)";
constexpr const char* kDot =
    R"(exec: "route": cannot run executable found relative to current directory)";

SearchEnvironment environment(std::string path, std::string cwd = R"(C:\work)",
                              std::string pathExt = ".COM;.EXE;.BAT;.CMD") {
  // Argument order is path, cwd, pathExt, but the aggregate is filled path, pathExt, flag, cwd;
  // the flag is left false so the current directory is checked.
  return SearchEnvironment{std::move(path), std::move(pathExt), false, std::move(cwd)};
}

TEST(LookPath, Rules) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, uint64_t>> files;
    SearchEnvironment env;
    std::string name;
    std::string path;   // expected when found
    std::string error;  // expected otherwise
  };
  const std::string sys = kSystem;
  // In these cases a current-directory match under any PATHEXT extension gives kDot, even when
  // PATH holds a different program. The result is accepted only when the current directory's file
  // has the PATH file's identity. A relative PATH entry is treated as current-directory and
  // refused.
  const Case cases[] = {
      {"found in PATH with an extension from PATHEXT",
       {{sys + R"(\route.exe)", 1}},
       environment(sys),
       "route",
       sys + R"(\route.exe)",
       ""},
      {"PATH order decides",
       {{R"(C:\first\route.exe)", 1}, {sys + R"(\route.exe)", 2}},
       environment(R"(C:\first;)" + sys),
       "route",
       R"(C:\first\route.exe)",
       ""},
      {"PATHEXT order decides within a directory",
       {{sys + R"(\route.exe)", 1}, {sys + R"(\route.com)", 2}},
       environment(sys),
       "route",
       sys + R"(\route.com)",
       ""},
      {"PATHEXT without dots and in lower case",
       {{sys + R"(\route.exe)", 1}},
       environment(sys, R"(C:\work)", "exe"),
       "route",
       sys + R"(\route.exe)",
       ""},
      {"empty PATHEXT falls back to the usual four",
       {{sys + R"(\route.cmd)", 1}},
       environment(sys, R"(C:\work)", ""),
       "route",
       sys + R"(\route.cmd)",
       ""},
      {"an extension outside PATHEXT is no program",
       {{sys + R"(\route.txt)", 1}},
       environment(sys),
       "route",
       "",
       kNotFound},
      {"a name that carries its extension",
       {{sys + R"(\route.exe)", 1}},
       environment(sys),
       "route.exe",
       sys + R"(\route.exe)",
       ""},
      {"found nowhere", {}, environment(sys), "route", "", kNotFound},
      {"empty PATH entries are skipped",
       {{sys + R"(\route.exe)", 1}},
       environment(";;" + sys + ";"),
       "route",
       sys + R"(\route.exe)",
       ""},
      {"quoted PATH entry",
       {{R"(C:\Program Files\Tools\route.exe)", 1}},
       environment(R"("C:\Program Files\Tools";)" + sys),
       "route",
       R"(C:\Program Files\Tools\route.exe)",
       ""},
      {"a different program in the current directory is refused",
       {{R"(C:\work\route.exe)", 7}, {sys + R"(\route.exe)", 1}},
       environment(sys),
       "route",
       "",
       kDot},
      {"the current directory's match under another extension is refused too",
       {{R"(C:\work\route.bat)", 7}, {sys + R"(\route.exe)", 1}},
       environment(sys),
       "route",
       "",
       kDot},
      {"the same file reached through the current directory runs by its PATH name",
       {{sys + R"(\route.exe)", 1}},
       environment(sys, sys),
       "route",
       sys + R"(\route.exe)",
       ""},
      {"only in the current directory",
       {{R"(C:\work\route.exe)", 7}},
       environment(sys),
       "route",
       "",
       kDot},
      {"a relative PATH entry resolves against the current directory",
       {{R"(tools\route.exe)", 7}, {sys + R"(\route.exe)", 1}},
       environment(R"(tools;)" + sys),
       "route",
       "",
       kDot},
      {"an explicit path is looked at directly",
       {{R"(D:\bin\route.exe)", 3}},
       environment(sys),
       R"(D:\bin\route)",
       R"(D:\bin\route.exe)",
       ""},
  };
  for (const auto& c : cases) {
    // A fresh file table per case, so no case sees another's files.
    FakeFiles fs;
    for (const auto& [path, id] : c.files) fs.add(path, id);
    auto r = lookPath(c.name, c.env, fs.probe());
    EXPECT_EQ(r.path, c.path) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
    // The result converts to true exactly when no error is set.
    EXPECT_EQ(static_cast<bool>(r), c.error.empty()) << c.what;
  }
}

TEST(LookPath, SettingToSkipTheCurrentDirectory) {
  FakeFiles fs;
  fs.add(R"(C:\work\route.exe)", 7);
  fs.add(std::string(kSystem) + R"(\route.exe)", 1);
  SearchEnvironment env = environment(kSystem);
  // The current directory is then never probed, so its route.exe with id 7 neither wins nor blocks
  // the one on PATH.
  env.noDefaultCurrentDirectory = true;
  auto r = lookPath("route", env, fs.probe());
  EXPECT_EQ(r.path, std::string(kSystem) + R"(\route.exe)");

  // And with nothing on PATH the current directory's program is simply not
  // found, rather than refused.
  env.path = R"(C:\empty)";
  r = lookPath("route", env, fs.probe());
  // kNotFound, not kDot, because the current directory was never searched.
  EXPECT_EQ(r.error, kNotFound);
}

TEST(LookPath, Pieces) {
  // Extensions come back lowercased and with a leading dot added where missing ("bat" becomes
  // ".bat"); empty entries are dropped.
  EXPECT_EQ(tarnik::win::executableExtensions(".COM;.Exe;;bat"),
            (std::vector<std::string>{".com", ".exe", ".bat"}));
  // Quotes join "b;c" into one entry and are removed; empty entries stay here and are skipped
  // later by lookPath.
  EXPECT_EQ(tarnik::win::splitSearchPath(R"(a;"b;c";;d)"),
            (std::vector<std::string>{"a", "b;c", "", "d"}));
  struct Abs {
    const char* path;
    bool absolute;
  };
  // Absolute means a drive letter with either slash, or a UNC path; the root-relative "\x" and
  // drive-relative "C:x" are not.
  for (auto [p, abs] : {Abs{R"(C:\x)", true}, Abs{"c:/x", true}, Abs{R"(\\srv\share)", true},
                        Abs{R"(\x)", false}, Abs{"C:x", false}, Abs{"x", false}, Abs{"", false}}) {
    EXPECT_EQ(tarnik::win::isAbsolutePath(p), abs) << p;
  }
  EXPECT_EQ(tarnik::win::joinPath(R"(C:\a)", "b"), R"(C:\a\b)");
  // A separator is added only when the directory does not already end in one.
  EXPECT_EQ(tarnik::win::joinPath(R"(C:\a\)", "b"), R"(C:\a\b)");
}

}  // namespace
