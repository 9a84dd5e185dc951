/*
 * Turns the wrapper's command line into an Options value and converts --write text between its
 * escaped and raw forms. parseOptions reads options until "--" or the first word not starting with
 * '-', checking each value as it goes and stopping at the first error; the remaining words become
 * the command. checkSandboxPath, splitAssignment and unescapeText do the per-option checks.
 * escapeText produces text that unescapeText maps back to the same bytes.
 */
#include "sandbox_options.hpp"

#include <charconv>

namespace tarnik::sandbox {
namespace {

// Also serves as the list of known options: a name missing here is reported as unknown, and every
// listed option takes a value, either after '=' or as the next argument.
bool needsValue(std::string_view name) {
  return name == "--run-dir" || name == "--state-dir" || name == "--umask" || name == "--put" ||
         name == "--write" || name == "--remove" || name == "--env" || name == "--pid-file" ||
         name == "--bind-ro";
}

// Rejects paths whose meaning would depend on the caller's cwd or that could climb out of
// the directory they name, so every DEST is unambiguous inside the new root.
std::string checkSandboxPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return "must be an absolute path";
  if (path == "/") return "must not be /";
  size_t pos = 1;
  // pos runs one past the last component, so that component is checked too. A trailing slash
  // leaves an empty final piece, so "/a/" fails: pos 1 gives "a", then pos 3 finds no slash and
  // takes the empty substring.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view component = path.substr(pos, next - pos);
    if (component.empty() || component == "." || component == "..") {
      return "must not contain empty, '.' or '..' components";
    }
    pos = next + 1;
  }
  return {};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits at the first '=', so the value may itself hold '=' (NAME=a=b gives NAME and "a=b"). A
// missing '=' or an empty name is refused; an empty value is accepted.
std::optional<std::pair<std::string, std::string>> splitAssignment(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  return std::make_pair(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
}

}  // namespace

// Decodes left to right, one escape at a time. On any malformed escape it sets *error when error
// is non-null and returns no value, so callers never see partial output.
std::optional<std::string> unescapeText(std::string_view text, std::string* error) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 1 >= text.size()) {
      if (error) *error = "trailing backslash";
      return std::nullopt;
    }
    char e = text[++i];
    switch (e) {
      case '\\':
        out.push_back('\\');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '0':
        out.push_back('\0');
        break;
      case 'x': {
        // Both digits are required: "\x0a" gives 0*16+10, a newline byte, while "\x4" at the end
        // of the text fails because the second digit is missing.
        int hi = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
        int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          if (error) *error = "\\x needs two hex digits";
          return std::nullopt;
        }
        out.push_back(static_cast<char>(hi * 16 + lo));
        // This moves i onto the second digit; the loop's own increment then steps past it.
        i += 2;
        break;
      }
      default:
        if (error) *error = std::string("unknown escape \\") + e;
        return std::nullopt;
    }
  }
  return out;
}

// Backslash and the three named control characters get their short escapes. Other control bytes
// and DEL become \xHH with lowercase digits, so NUL comes out as "\x00", not "\0". Everything
// else, bytes from 0x80 up included, is copied unchanged.
std::string escapeText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Later --run-dir, --state-dir, --pid-file and --umask values overwrite earlier ones, while the
// list options accumulate. -h or --help returns at once, even when later arguments are bad.
ParseOutcome parseOptions(const std::vector<std::string>& args) {
  ParseOutcome outcome;
  Options options;
  // Returns a copy of outcome whose options are still unset, so a failure never carries partial
  // Options.
  auto fail = [&outcome](std::string message) {
    outcome.error = std::move(message);
    return outcome;
  };

  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "-h" || arg == "--help") {
      outcome.helpRequested = true;
      return outcome;
    }
    if (arg.rfind("-", 0) != 0) break;  // first word of PROGRAM

    std::string name = arg;
    std::optional<std::string> value;
    // Both --name=value and --name value are accepted. In the second form the next argument is
    // taken even if it starts with '-'.
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (!needsValue(name)) return fail("unknown option " + name);
    if (!value) {
      if (i + 1 >= args.size()) return fail(name + " needs a value");
      value = args[++i];
    }

    if (name == "--run-dir") {
      if (value->empty()) return fail("--run-dir must not be empty");
      options.runDir = *value;
    } else if (name == "--state-dir") {
      if (value->empty()) return fail("--state-dir must not be empty");
      options.stateDir = *value;
    } else if (name == "--pid-file") {
      if (value->empty()) return fail("--pid-file must not be empty");
      options.pidFile = *value;
    } else if (name == "--umask") {
      unsigned parsed = 0;
      const char* end = value->data() + value->size();
      // Parsed in base 8 over the whole value: "022" gives 18, while "8", "0x22" or a sign either
      // set ec or stop ptr short of end, and fail.
      auto [ptr, ec] = std::from_chars(value->data(), end, parsed, 8);
      if (value->empty() || ec != std::errc() || ptr != end || parsed > 0777) {
        return fail("--umask wants an octal value up to 0777, got '" + *value + "'");
      }
      options.umask = static_cast<mode_t>(parsed);
    } else if (name == "--env") {
      auto kv = splitAssignment(*value);
      if (!kv) return fail("--env wants NAME=VALUE, got '" + *value + "'");
      options.env.push_back(std::move(*kv));
    } else if (name == "--bind-ro") {
      if (std::string why = checkSandboxPath(*value); !why.empty()) {
        return fail("--bind-ro " + *value + ": " + why);
      }
      options.bindReadOnly.push_back(*value);
    } else if (name == "--remove") {
      if (std::string why = checkSandboxPath(*value); !why.empty()) {
        return fail("--remove " + *value + ": " + why);
      }
      // All file operations share one list in command-line order, so a --remove followed by a
      // --put of the same DEST ends with the new file.
      options.fileOps.push_back({FileOp::Kind::kRemove, *value, {}, {}});
    } else {  // --put or --write
      auto kv = splitAssignment(*value);
      if (!kv) return fail(name + " wants DEST=" + (name == "--put" ? "HOSTSRC" : "TEXT"));
      if (std::string why = checkSandboxPath(kv->first); !why.empty()) {
        return fail(name + " " + kv->first + ": " + why);
      }
      if (name == "--put") {
        if (kv->second.empty()) return fail("--put " + kv->first + ": empty host source");
        options.fileOps.push_back({FileOp::Kind::kPut, kv->first, kv->second, {}});
      } else {
        std::string why;
        auto text = unescapeText(kv->second, &why);
        if (!text) return fail("--write " + kv->first + ": " + why);
        options.fileOps.push_back({FileOp::Kind::kWrite, kv->first, {}, std::move(*text)});
      }
    }
  }

  // i now points just past "--", at the first word of PROGRAM, or at the end; in the last case
  // command stays empty and the check below fails.
  options.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (options.runDir.empty()) return fail("--run-dir is required");
  if (options.command.empty()) return fail("no PROGRAM given after --");
  outcome.options = std::move(options);
  return outcome;
}

std::string usageText() {
  return "usage: tarnik-sandbox --run-dir HOSTDIR [--state-dir HOSTDIR2] [--umask OCTAL]\n"
         "         [--put DEST=HOSTSRC]... [--write DEST=TEXT]... [--remove DEST]...\n"
         "         [--env NAME=VALUE]... [--bind-ro PATH]... [--pid-file HOSTFILE]\n"
         "         -- PROGRAM [ARGS...]\n"
         "Runs PROGRAM as root in private mount, PID, network, IPC and UTS namespaces on a\n"
         "throw-away copy-on-write view of /. HOSTDIR appears at /var/run, HOSTDIR2 at\n"
         "/tarnik-sim. Exit status: PROGRAM's (128+N if killed by signal N), 125 if the\n"
         "sandbox could not be set up.\n";
}

}  // namespace tarnik::sandbox
