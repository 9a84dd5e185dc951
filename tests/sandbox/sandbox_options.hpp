#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnik::sandbox {

// Where the sandbox shows the caller's directories to the program.
inline constexpr const char* kRunDirInside = "/var/run";
inline constexpr const char* kStateDirInside = "/tarnik-sim";

// Exit code of tarnik-sandbox when the namespaces or the root could not be built.
inline constexpr int kSetupFailureExit = 125;

struct FileOp {
  enum class Kind { kRemove, kPut, kWrite };
  Kind kind = Kind::kRemove;
  std::string dest;        // absolute path inside the sandbox
  std::string hostSource;  // kPut only
  std::string content;     // kWrite only, already unescaped
};

struct Options {
  std::string runDir;
  std::string stateDir;  // empty: no state directory
  mode_t umask = 022;
  std::vector<FileOp> fileOps;  // applied in command-line order
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> bindReadOnly;
  std::string pidFile;
  std::vector<std::string> command;
};

struct ParseOutcome {
  std::optional<Options> options;
  std::string error;
  bool helpRequested = false;
};

ParseOutcome parseOptions(const std::vector<std::string>& args);
std::string usageText();

// Escapes understood by --write: \\ \n \t \r \0 \xHH.
std::optional<std::string> unescapeText(std::string_view text, std::string* error);
std::string escapeText(std::string_view text);

}  // namespace tarnik::sandbox
