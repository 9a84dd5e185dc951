/*
 * Resolves a program name to a file by the PATH and PATHEXT rules, while a caller-supplied probe
 * says whether a candidate exists and which file it is. A name with a drive, colon or slash is
 * tried as given. A bare name is also tried in the current directory, and a match there makes the
 * lookup fail unless it is the same file that PATH finds. Helpers split PATH and PATHEXT and join
 * and test paths.
 */
#include "lookpath.hpp"

#include <vector>

namespace tarnik::win {

namespace {

char lowerAscii(char c) {
  // Only ASCII letters are lowered, so extensions compare without regard to locale.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool endsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s.remove_prefix(s.size() - suffix.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (lowerAscii(s[i]) != lowerAscii(suffix[i])) return false;
  }
  return true;
}

bool hasSeparator(std::string_view name) {
  // A colon counts as a separator, so a name like C:tool is tried as a path and not searched for.
  return name.find_first_of(":\\/") != std::string_view::npos;
}

// The candidate itself when it already carries one of the extensions, then
// the candidate with each extension appended ("x.bat.exe" still resolves).
std::optional<std::pair<std::string, FileIdentity>> findExecutable(
    const std::string& candidate, const std::vector<std::string>& exts, const FileProbe& probe) {
  for (const auto& e : exts) {
    if (endsWithNoCase(candidate, e)) {
      if (auto id = probe(candidate)) return std::pair{candidate, *id};
      // Only the first extension the name already ends with is probed as is; then appending
      // follows, so tool.exe is tried next as tool.exe.com and so on.
      break;
    }
  }
  for (const auto& e : exts) {
    std::string f = candidate + e;
    if (auto id = probe(f)) return std::pair{f, *id};
  }
  return std::nullopt;
}

std::string quoted(std::string_view name) {
  return "exec: \"" + std::string(name) + "\": ";
}

}  // namespace

std::vector<std::string> executableExtensions(std::string_view pathExt) {
  std::vector<std::string> exts;
  std::size_t start = 0;
  // The <= lets a trailing ';' or an empty PATHEXT produce one more, empty piece, which is
  // skipped; .EXE;bat yields .exe and .bat.
  while (start <= pathExt.size()) {
    std::size_t end = pathExt.find(';', start);
    if (end == std::string_view::npos) end = pathExt.size();
    std::string e(pathExt.substr(start, end - start));
    for (char& c : e) c = lowerAscii(c);
    if (!e.empty()) {
      if (e[0] != '.') e.insert(e.begin(), '.');
      exts.push_back(std::move(e));
    }
    start = end + 1;
  }
  // The fallback applies whenever no non-empty entry was found, including a PATHEXT of only
  // semicolons.
  if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
  return exts;
}

std::vector<std::string> splitSearchPath(std::string_view path) {
  std::vector<std::string> dirs;
  std::string cur;
  bool inQuotes = false;
  for (char c : path) {
    if (c == '"') {
      // Quotes only toggle and never reach an entry: "a;b";c gives a;b and c.
      inQuotes = !inQuotes;
    } else if (c == ';' && !inQuotes) {
      dirs.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last piece is always pushed, so a trailing ';' leaves an empty entry that lookPath skips.
  dirs.push_back(std::move(cur));
  return dirs;
}

bool isAbsolutePath(std::string_view p) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  // A drive letter, colon and slash mark an absolute path; C:tool and a single leading slash do
  // not count.
  if (p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
      p[1] == ':' && sep(p[2])) {
    return true;
  }
  // Two leading slashes, as in a UNC path, also count as absolute.
  return p.size() >= 2 && sep(p[0]) && sep(p[1]);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // A separator is added only when one is missing; an empty dir leaves the name relative.
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  out += name;
  return out;
}

LookupResult lookPath(std::string_view name, const SearchEnvironment& env, const FileProbe& probe) {
  const auto exts = executableExtensions(env.pathExt);
  if (hasSeparator(name)) {
    // A name with a separator is never searched along PATH; only its extensions are tried.
    if (auto f = findExecutable(std::string(name), exts, probe)) return {f->first, {}};
    return {{}, quoted(name) + "file does not exist"};
  }

  const std::string dotError =
      quoted(name) + "cannot run executable found relative to current directory";
  std::optional<std::pair<std::string, FileIdentity>> dot;
  if (!env.noDefaultCurrentDirectory) {
    // The current directory is probed only to detect a match there; its result is never returned.
    dot = findExecutable(joinPath(env.currentDirectory, name), exts, probe);
  }

  for (const auto& dir : splitSearchPath(env.path)) {
    // Empty entries, such as those from ";;" or a trailing ';', are skipped rather than meaning
    // the current directory.
    if (dir.empty()) continue;
    auto f = findExecutable(joinPath(dir, name), exts, probe);
    if (!f) continue;
    // The current directory's match may be the very file PATH leads to
    // (the helper started in system32, say); then PATH's name is used.
    if (dot && !(dot->second == f->second)) return {{}, dotError};
    // A relative PATH entry is resolved against the current directory too.
    if (!isAbsolutePath(f->first)) return {{}, dotError};
    // The first PATH directory with a match wins; later entries are not probed.
    return {f->first, {}};
  }
  // A tool found only in the current directory is refused, never returned.
  if (dot) return {{}, dotError};
  return {{}, quoted(name) + "executable file not found in %PATH%"};
}

}  // namespace tarnik::win
