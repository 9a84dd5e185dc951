// Finding a tool along PATH with the extensions of PATHEXT, without ever
// running a program from the current directory: a planted "route.exe" in the
// helper's working directory must not win over the system's.
//
// The rules are kept apart from the file system so they are tested natively;
// the Windows caller supplies a probe backed by the real one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnik::win {

// Identifies a file independently of the path that reached it.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of a regular file at `path`, or none when there is no such
// file (a directory does not count).
using FileProbe = std::function<std::optional<FileIdentity>(const std::string& path)>;

struct SearchEnvironment {
  std::string path;                // PATH
  std::string pathExt;             // PATHEXT
  bool noDefaultCurrentDirectory;  // NoDefaultCurrentDirectoryInExePath exists
  std::string currentDirectory;
};

struct LookupResult {
  std::string path;   // when found
  std::string error;  // otherwise
  explicit operator bool() const { return error.empty(); }
};

// PATHEXT entries, lowercased; the classic four when PATHEXT is empty.
std::vector<std::string> executableExtensions(std::string_view pathExt);

// PATH split at ';' outside double quotes, quotes removed.
std::vector<std::string> splitSearchPath(std::string_view path);

bool isAbsolutePath(std::string_view path);
std::string joinPath(std::string_view dir, std::string_view name);

LookupResult lookPath(std::string_view name, const SearchEnvironment& env, const FileProbe& probe);

}  // namespace tarnik::win
