// Tests of macos-tool-sim and fake-tun2socks, run as separate processes the
// way the helper runs them: argv[0] is the fixed macOS path and the state
// directory comes from TARNIK_SIM_DIR.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Declared here so World::env can copy this process's own environment into each child it spawns.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The same binary serves every simulated tool. It is spawned from this path, and the role it plays
// is chosen by the argv[0] that spawnTool puts in front of the arguments.
constexpr const char* kSim = TARNIK_TOOL_SIM;
constexpr const char* kFake = TARNIK_FAKE_TUN2SOCKS;
// The one proxy form fake-tun2socks accepts. The rejection cases use it so that each bad command
// line breaks exactly one thing.
constexpr const char* kProxy = "socks5://127.0.0.1:1080";

// How long to wait for a child to reach a state before calling it hung. Only
// a guard against hanging the suite; no assertion depends on it.
constexpr auto kPatience = std::chrono::seconds(30);

// Maps the short names used in tests to the macOS paths passed as argv[0]. The journal tests
// rebuild the expected argv from this table. at() throws for a name not listed here.
const std::map<std::string, std::string> kToolPaths = {
    {"route", "/sbin/route"},    {"ifconfig", "/sbin/ifconfig"},
    {"xattr", "/usr/bin/xattr"}, {"networksetup", "/usr/sbin/networksetup"},
    {"pkill", "/usr/bin/pkill"},
};

// True only when the variable is exactly "1". Any other value, such as "true" or "yes", counts the
// same as unset.
bool rootRequired() {
  const char* v = std::getenv("TARNIK_REQUIRE_ROOT");
  return v != nullptr && std::string(v) == "1";
}

// Skips a test when not running as root, but turns the skip into a failure when
// TARNIK_REQUIRE_ROOT=1, so a run that is meant to be privileged cannot pass by skipping. FAIL and
// GTEST_SKIP return from the enclosing function, so this works only directly in a test body.
#define REQUIRE_ROOT()                                                             \
  do {                                                                             \
    if (::geteuid() != 0) {                                                        \
      if (rootRequired()) FAIL() << "needs root and TARNIK_REQUIRE_ROOT=1 is set"; \
      GTEST_SKIP() << "needs root";                                                \
    }                                                                              \
  } while (0)

// ------------------------------------------------------------------ files

class TempDir {
 public:
  // mkdtemp rewrites the trailing XXXXXX of the buffer in place, so tmpl holds the real name
  // afterwards. A failure throws, so no World ever exists without its directories.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tarnik-sim-test.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  // Not copyable, so exactly one object removes the directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The error_code overload keeps the destructor from throwing when removal fails.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads the whole file as raw bytes. A missing file leaves the stream without input, so the result
// is an empty string rather than an error. The polling loops below rely on this when the journal
// or /proc file is not there yet.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ASSERT_TRUE in a void helper returns only from spit, not from the calling test. A failed write
// is reported, but the caller carries on.
void spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// Splits on '\n'. A trailing newline does not produce an empty last element, but an empty line in
// the middle does: "a\n\nb\n" gives three lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> r;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) r.push_back(l);
  return r;
}

// ------------------------------------------------------------------- JSON

// A strict reader for the journals: anything that is not valid JSON (raw
// control characters, invalid UTF-8, trailing garbage) makes parse() fail.
struct Json {
  // A single tagged type for every JSON value. Only the members that belong to the current kind
  // are filled; a null leaves everything at its default.
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool boolean = false;
  std::string text;               // string value, or the literal of a number
  std::vector<Json> items;        // array elements, or object member values
  std::vector<std::string> keys;  // object member names, parallel to items

  // Linear search in member order. With duplicate keys the first one wins.
  const Json* get(const std::string& key) const {
    if (kind != Object) return nullptr;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return &items[i];
    }
    return nullptr;
  }
  // A missing or non-string member gives a placeholder that names the key. A failed EXPECT_EQ then
  // shows what was absent, instead of silently comparing equal to "".
  std::string str(const std::string& key) const {
    const Json* v = get(key);
    return v != nullptr && v->kind == String ? v->text : "<missing " + key + ">";
  }
  // 1 for true, 0 for false, -1 when missing or not a boolean.
  int flag(const std::string& key) const {
    const Json* v = get(key);
    // The bool converts to 1 or 0, which keeps the -1 sentinel distinct.
    return v != nullptr && v->kind == Bool ? v->boolean : -1;
  }
  // std::stol reads the literal up to the first non-digit, so "2.5e3" gives 2. The sentinel
  // -999999 cannot match a real pid, uid or exit status, so a missing field fails comparisons
  // rather than passing them.
  long num(const std::string& key) const {
    const Json* v = get(key);
    return v != nullptr && v->kind == Number ? std::stol(v->text) : -999999;
  }
  // Non-string elements become a placeholder instead of being dropped, so the vector keeps the
  // array's length and position-by-position comparisons with argv stay aligned.
  std::vector<std::string> strings(const std::string& key) const {
    std::vector<std::string> r;
    if (const Json* v = get(key); v != nullptr && v->kind == Array) {
      for (const auto& i : v->items) r.push_back(i.kind == String ? i.text : "<not a string>");
    }
    return r;
  }
};

// A recursive-descent parser over a string_view: i_ is the only cursor, and each helper advances
// it past what it consumed. The viewed text must outlive the reader. After any false return the
// Json being built is partly filled and must be thrown away.
class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : s_(s) {}

  // Exactly one value, followed only by whitespace, is accepted. For `{"a":1} x` the object
  // parses, but i_ then stops at 'x', which is not the end, so the result is empty.
  std::optional<Json> parse() {
    Json v;
    if (!value(v)) return std::nullopt;
    ws();
    if (i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  // Only the four JSON whitespace characters are skipped. Form feed and vertical tab are not, so
  // they make a parse fail.
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  // substr clamps at the end of the input, so "tru" at the end just compares unequal and nothing
  // is read out of range.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  // Dispatches on the first significant character. Anything that is not an object, array, string
  // or one of the three literals is tried as a number, so stray text ends in number() returning
  // false.
  bool value(Json& v) {
    ws();
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '{') return object(v);
    if (c == '[') return array(v);
    if (c == '"') {
      v.kind = Json::String;
      return string(v.text);
    }
    if (literal("true")) {
      v.kind = Json::Bool;
      v.boolean = true;
      return true;
    }
    if (literal("false")) {
      v.kind = Json::Bool;
      return true;
    }
    // null leaves kind at its Null default, so nothing needs to be set.
    if (literal("null")) return true;
    return number(v);
  }
  // Returns false when no digit was consumed. number() uses this to demand at least one digit in
  // each part.
  bool digits() {
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }
  // A leading 0 is consumed on its own and no digits may follow it. In `{"a":01}` the number ends
  // after the 0, and object() then finds '1' where it needs ',' or '}', so the parse fails.
  // Validation follows the JSON grammar, while the exact literal is kept in text for num() to
  // convert later.
  bool number(Json& v) {
    size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    // The comma operator steps past '.' before checking, so "1." with no fraction digits fails,
    // and "1.5" goes on to the exponent check.
    if (i_ < s_.size() && s_[i_] == '.' && (++i_, !digits())) return false;
    // The exponent sign is optional but at least one digit is required: "-2.5e3" passes, while
    // "1e" and "1e+" fail.
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    v.kind = Json::Number;
    v.text = std::string(s_.substr(start, i_ - start));
    return true;
  }
  // Encodes one code point as 1 to 4 UTF-8 bytes by range. For example 0xE9 gives
  // 0xC0|(0xE9>>6)=0xC3 and 0x80|(0xE9&0x3F)=0xA9. U+1F600 gives the four bytes F0 9F 98 80, which
  // the self-check expects.
  static void utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // Reads exactly four hex digits, in either case, into cp. On a bad digit i_ has already moved,
  // but the whole parse fails anyway, so that position is never used.
  bool hex4(uint32_t& cp) {
    if (i_ + 4 > s_.size()) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      cp <<= 4;
      if (c >= '0' && c <= '9') {
        cp |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        cp |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        cp |= c - 'A' + 10;
      } else {
        return false;
      }
    }
    return true;
  }
  // Length of a valid multi-byte UTF-8 sequence at i_, 0 if invalid.
  size_t utf8Length() const {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s_[i_ + k]); };
    unsigned char c = b(0);
    size_t len = c >= 0xC2 && c <= 0xDF   ? 2
                 : c >= 0xE0 && c <= 0xEF ? 3
                 : c >= 0xF0 && c <= 0xF4 ? 4
                                          : 0;
    // The length check comes before b(1) is read, so a sequence cut off at the end of the input is
    // rejected without reading past the view.
    if (len == 0 || i_ + len > s_.size()) return 0;
    unsigned lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    unsigned hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    if (b(1) < lo || b(1) > hi) return 0;
    for (size_t k = 2; k < len; ++k) {
      if ((b(k) & 0xC0) != 0x80) return 0;
    }
    return len;
  }
  // Expects i_ on the opening quote. Raw bytes below 0x20 are rejected, multi-byte UTF-8 is copied
  // verbatim once validated, and escapes are decoded.
  bool string(std::string& out) {
    ++i_;  // opening quote
    while (i_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        size_t len = utf8Length();
        if (len == 0) return false;
        out.append(s_.substr(i_, len));
        i_ += len;
        continue;
      }
      ++i_;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    // Reaching the end of the input without a closing quote fails, which is the "unterminated"
    // case of the self-check.
    return false;
  }
  // `[]` returns early. Otherwise every element must be followed by ',' or ']', so `[1,]` fails:
  // after the comma, value() meets ']'.
  bool array(Json& v) {
    v.kind = Json::Array;
    ++i_;
    ws();
    if (i_ < s_.size() && s_[i_] == ']') return ++i_, true;
    for (;;) {
      Json item;
      if (!value(item)) return false;
      v.items.push_back(std::move(item));
      ws();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ']') return ++i_, true;
      if (s_[i_++] != ',') return false;
    }
  }
  // Keys must be quoted strings, and keys and items are appended together, so they stay parallel
  // for Json::get. Duplicate keys are kept in order.
  bool object(Json& v) {
    v.kind = Json::Object;
    ++i_;
    ws();
    if (i_ < s_.size() && s_[i_] == '}') return ++i_, true;
    for (;;) {
      ws();
      std::string key;
      if (i_ >= s_.size() || s_[i_] != '"' || !string(key)) return false;
      ws();
      if (i_ >= s_.size() || s_[i_++] != ':') return false;
      Json member;
      if (!value(member)) return false;
      v.keys.push_back(std::move(key));
      v.items.push_back(std::move(member));
      ws();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == '}') return ++i_, true;
      if (s_[i_++] != ',') return false;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Each rejected case breaks exactly one rule: a raw control byte, an invalid UTF-8 byte, a lone
// low surrogate, trailing text, a leading zero, and a missing closing quote. The journal
// assertions trust this reader, so it is checked first.
TEST(JsonReaderSelfCheck, AcceptsAndRejects) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {R"({"a":[1,-2.5e3,"x\u00e9\ud83d\ude00"],"b":true,"c":null})", true},
      {"{\"a\":\"\xc3\xa9\"}", true},
      {"{\"a\":\"\x01\"}", false},
      {"{\"a\":\"\xff\"}", false},
      {R"({"a":"\udc00"})", false},
      {R"({"a":1} x)", false},
      {R"({"a":01})", false},
      {R"({"a":"unterminated})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonReader(c.text).parse().has_value(), c.valid) << c.text;
  }
  auto v = JsonReader(R"({"s":"x\u00e9\ud83d\ude00\n"})").parse();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->str("s"), "x\xc3\xa9\xf0\x9f\x98\x80\n");
}

// Every journal line must be a JSON object. A line that fails to parse is reported and dropped, so
// counts computed from the result then also disagree with what the test expects.
std::vector<Json> readJsonLines(const std::string& path) {
  std::vector<Json> r;
  for (const auto& l : lines(slurp(path))) {
    auto v = JsonReader(l).parse();
    EXPECT_TRUE(v && v->kind == Json::Object) << "not a JSON object: " << l;
    if (v) r.push_back(std::move(*v));
  }
  return r;
}

// --------------------------------------------------------------- processes

std::atomic<int> gSpawnCounter{0};

// A spawned stand-in. Killed and reaped on destruction so a failing test does
// not leave processes behind.
class Child {
 public:
  // stdin is /dev/null, and stdout and stderr go to per-spawn files numbered by gSpawnCounter, so
  // children running in parallel never share output files. The environment is exactly env, not
  // inherited. exe and argv[0] are separate, so a child can be started under a macOS path that
  // does not exist here. If posix_spawn fails, pid_ is reset to -1 before throwing, so no
  // destructor tries to kill an invalid pid.
  Child(const std::string& exe, const Args& argv, const std::vector<std::string>& env,
        const std::string& ioDir) {
    int n = ++gSpawnCounter;
    outPath_ = ioDir + "/out." + std::to_string(n);
    errPath_ = ioDir + "/err." + std::to_string(n);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("posix_spawn " + exe + ": " + std::strerror(rc));
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Only a child that has not been reaped (pid_ > 0) is killed and reaped. wait() and exited()
  // negate pid_ once they reap it.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  // Raw wait status. A child that outlives kPatience is a failure of its
  // own; it is killed so the suite goes on instead of hanging.
  int wait() {
    // If exited() has already reaped the child, the status it stored is the only record left,
    // because a second waitpid would find no such child.
    if (earlyStatus_) return *earlyStatus_;
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (r < 0 && errno != EINTR) {
        ADD_FAILURE() << "waitpid " << pid_ << ": " << std::strerror(errno);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "pid " << pid_ << " still running; killing it";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Negating marks the child as reaped, so the destructor will not signal a pid that may by now
    // belong to another process. originalPid() can still recover the number.
    pid_ = -pid_;
    return status;
  }
  // A non-blocking check. When it reaps the child it stores the status for wait() and negates
  // pid_. It reports true for a child reaped earlier as well.
  bool exited() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -pid_;
      earlyStatus_ = status;
    }
    return pid_ < 0;
  }
  std::optional<int> earlyStatus() const { return earlyStatus_; }
  // The ASSERT returns only from this helper. A failed kill still fails the test, but the caller
  // carries on.
  void signal(int sig) { ASSERT_EQ(::kill(pid_, sig), 0) << std::strerror(errno); }
  std::string out() const { return slurp(outPath_); }
  std::string err() const { return slurp(errPath_); }
  // The journals record the positive pid, so comparisons use this value whether or not the child
  // has been reaped.
  pid_t originalPid() const { return pid_ < 0 ? -pid_ : pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> earlyStatus_;
  std::string outPath_, errPath_;
};

// For failure messages only, e.g. "exit 70" or "signal 9". Stopped or other states fall back to
// the raw number.
std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Returns -1 for a child killed by a signal, so it can never equal an expected exit code.
int exitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Outcome {
  int status = 0;  // exit code, -1 if killed by a signal
  std::string out, err;
  // The pid the child ran under, which is what the tools write into their journal lines.
  pid_t pid = 0;
};

// One state directory plus a place for the children's output.
class World {
 public:
  // Every child of this World gets this path as TARNIK_SIM_DIR, so the state, rules and journals
  // of one test never mix with another's.
  const std::string& dir() const { return state_.path(); }
  const std::string& io() const { return io_.path(); }
  std::string file(const std::string& name) const { return dir() + "/" + name; }

  // Drops every TARNIK_ variable from this process's environment, so outer settings such as
  // TARNIK_REQUIRE_ROOT or a fake mode cannot leak into a child. It then sets this World's
  // directory, and appends extra last.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> r;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "TARNIK_", 7) != 0) r.emplace_back(*e);
    }
    r.push_back("TARNIK_SIM_DIR=" + dir());
    r.insert(r.end(), extra.begin(), extra.end());
    return r;
  }

  // The executable is always the simulator; argv[0] is the macOS path for the tool, e.g.
  // "/sbin/route".
  std::unique_ptr<Child> spawnTool(const std::string& tool, const Args& args) const {
    Args argv{kToolPaths.at(tool)};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(kSim, argv, env(), io_.path());
  }

  // Runs one tool to completion and returns its exit code, output and pid.
  Outcome tool(const std::string& tool, const Args& args) const {
    auto child = spawnTool(tool, args);
    return finish(*child);
  }

  // Runs the simulator's --dump mode and returns its stdout. A non-zero exit is recorded as a
  // failure but the text is still returned. The temporary Child is reaped before returning.
  std::string dump() const {
    Child child(kSim, {kSim, "--dump", dir()}, env(), io_.path());
    int status = child.wait();
    EXPECT_EQ(exitCode(status), 0) << child.err();
    return child.out();
  }

  // The env parameter hides the member function of the same name, hence this->env to build the
  // full environment.
  std::unique_ptr<Child> spawnFake(const Args& args, const std::vector<std::string>& env = {}) {
    Args argv{"/opt/tarnik/tun2socks"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(kFake, argv, this->env(env), io_.path());
  }

  // Static so it can also finish children made by spawnTool or spawnFake. The pid is taken after
  // wait(), so originalPid() is needed.
  static Outcome finish(Child& child) {
    int status = child.wait();
    return Outcome{exitCode(status), child.out(), child.err(), child.originalPid()};
  }

  std::vector<Json> journal() const { return readJsonLines(file("journal.jsonl")); }

  // All fakes in one World append to the same tun2socks.jsonl, so events are picked out by the pid
  // each one records. Events without a pid get num's sentinel and are dropped.
  std::vector<Json> fakeEvents(pid_t pid) const {
    std::vector<Json> r;
    for (auto& e : readJsonLines(file("tun2socks.jsonl"))) {
      if (e.num("pid") == pid) r.push_back(std::move(e));
    }
    return r;
  }

  // Waits until the fake has written its `occurrence`-th `event`, failing if
  // it exits first or seems hung.
  std::optional<Json> awaitFakeEvent(Child& child, const std::string& event,
                                     int occurrence = 1) const {
    // Each pass rereads the whole file and counts matching events from the start, so the
    // occurrence-th match is found no matter how many polls it takes. Exit is checked only after
    // the scan, so an event written just before the fake ended still counts. Polls every 10 ms
    // until kPatience runs out.
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      int seen = 0;
      for (const auto& e : fakeEvents(child.originalPid())) {
        if (e.str("event") == event && ++seen == occurrence) return e;
      }
      if (child.exited()) {
        ADD_FAILURE() << "fake-tun2socks ended (" << describeStatus(*child.earlyStatus())
                      << ") before \"" << event << "\"; stderr: " << child.err();
        return std::nullopt;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no \"" << event << "\" from fake-tun2socks; stderr: " << child.err();
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  // Output files live in a separate directory, so the state directory holds only what the tools
  // write. XattrSim and UnknownRoleIsAUsageError check that files there were not created.
  TempDir state_;
  TempDir io_;
};

// What --dump prints for a state directory that nothing has changed: each of the three sections
// shows "(none)".
const char* const kEmptyDump = "routes:\n  (none)\nservices:\n  (none)\ninterfaces:\n  (none)\n";

// ------------------------------------------------------------------- route

struct Step {
  std::string tool;
  Args args;
  // Expected exit code. The expected stdout must match exactly, and err follows the rule noted on
  // its field.
  int status;
  std::string out;
  std::string err;  // expected substring of stderr; empty means stderr is empty
};

// The steps run one after another against the same World, so each step sees the state the earlier
// ones left. SCOPED_TRACE labels every failure with the step index and its command line.
void runSteps(const World& w, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    std::string shown = s.tool;
    for (const auto& a : s.args) shown += " " + a;
    SCOPED_TRACE("step " + std::to_string(i) + ": " + shown);
    Outcome o = w.tool(s.tool, s.args);
    EXPECT_EQ(o.status, s.status) << "stderr: " << o.err;
    EXPECT_EQ(o.out, s.out);
    if (s.err.empty()) {
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_NE(o.err.find(s.err), std::string::npos) << "stderr: " << o.err;
    }
  }
}

TEST(RouteSim, AddDuplicateDeleteMissing) {
  World w;
  const std::string fileExists = "route: writing to routing socket: File exists\n";
  const std::string notInTable = "route: writing to routing socket: not in table\n";
  runSteps(w, {
                  {"route",
                   {"add", "-host", "10.1.2.3", "192.168.1.1"},
                   0,
                   "add host 10.1.2.3: gateway 192.168.1.1\n",
                   ""},
                  {"route",
                   {"add", "-host", "10.1.2.3", "192.168.1.1"},
                   1,
                   "add host 10.1.2.3: gateway 192.168.1.1: File exists\n",
                   fileExists},
                  {"route",
                   {"add", "-host", "10.1.2.3", "192.168.9.9"},
                   1,
                   "add host 10.1.2.3: gateway 192.168.9.9: File exists\n",
                   fileExists},
                  {"route",
                   {"add", "-net", "0.0.0.0/1", "10.0.0.2"},
                   0,
                   "add net 0.0.0.0/1: gateway 10.0.0.2\n",
                   ""},
                  {"route",
                   {"add", "-net", "128.0.0.0/1", "10.0.0.2"},
                   0,
                   "add net 128.0.0.0/1: gateway 10.0.0.2\n",
                   ""},
                  {"route",
                   {"add", "-host", "128.0.0.0", "10.0.0.2"},
                   0,
                   "add host 128.0.0.0: gateway 10.0.0.2\n",
                   ""},
                  {"route",
                   {"delete", "-host", "10.1.2.3", "192.168.1.1"},
                   0,
                   "delete host 10.1.2.3: gateway 192.168.1.1\n",
                   ""},
                  {"route",
                   {"delete", "-host", "10.1.2.3", "192.168.1.1"},
                   1,
                   "delete host 10.1.2.3: gateway 192.168.1.1: not in table\n",
                   notInTable},
                  {"route",
                   {"delete", "-net", "10.0.0.0/8", "10.0.0.2"},
                   1,
                   "delete net 10.0.0.0/8: gateway 10.0.0.2: not in table\n",
                   notInTable},
                  {"route",
                   {"delete", "-net", "128.0.0.0/1", "10.9.9.9"},
                   0,
                   "delete net 128.0.0.0/1: gateway 10.9.9.9\n",
                   ""},
                  {"route",
                   {"add", "-host", "10.1.2.3", "192.168.1.1"},
                   0,
                   "add host 10.1.2.3: gateway 192.168.1.1\n",
                   ""},
              });
  // Host routes are listed before net routes.
  EXPECT_EQ(w.dump(),
            "routes:\n"
            "  host 10.1.2.3 gateway 192.168.1.1\n"
            "  host 128.0.0.0 gateway 10.0.0.2\n"
            "  net 0.0.0.0/1 gateway 10.0.0.2\n"
            "services:\n  (none)\ninterfaces:\n  (none)\n");
}

TEST(RouteSim, NetDestinationsCompareByNetwork) {
  World w;
  const std::string fileExists = "File exists";
  runSteps(w, {
                  {"route",
                   {"add", "-net", "10.0.0.0/8", "1.1.1.1"},
                   0,
                   "add net 10.0.0.0/8: gateway 1.1.1.1\n",
                   ""},
                  {"route",
                   {"add", "-net", "10.1.2.3/8", "1.1.1.1"},
                   1,
                   "add net 10.1.2.3/8: gateway 1.1.1.1: File exists\n",
                   fileExists},
                  {"route",
                   {"add", "-net", "10.0.0.0", "1.1.1.1"},
                   1,
                   "add net 10.0.0.0: gateway 1.1.1.1: File exists\n",
                   fileExists},
                  {"route",
                   {"add", "-net", "10.0.0.0/9", "1.1.1.1"},
                   0,
                   "add net 10.0.0.0/9: gateway 1.1.1.1\n",
                   ""},
                  {"route",
                   {"add", "-net", "172.16.0.0", "1.1.1.1"},
                   0,
                   "add net 172.16.0.0: gateway 1.1.1.1\n",
                   ""},
                  {"route",
                   {"add", "-net", "10.0.0.5", "1.1.1.1"},
                   0,
                   "add net 10.0.0.5: gateway 1.1.1.1\n",
                   ""},
                  {"route",
                   {"delete", "-net", "10.0.0.0", "1.1.1.1"},
                   0,
                   "delete net 10.0.0.0: gateway 1.1.1.1\n",
                   ""},
              });
  EXPECT_EQ(w.dump(),
            "routes:\n"
            "  net 10.0.0.0/9 gateway 1.1.1.1\n"
            "  net 10.0.0.5/32 gateway 1.1.1.1\n"
            "  net 172.16.0.0/16 gateway 1.1.1.1\n"
            "services:\n  (none)\ninterfaces:\n  (none)\n");
}

// Syntax problems exit 64 with the usage text, while a well-formed command with a bad address
// exits 68. IPv6 is rejected in both places. Prefixes must be 0–32 and non-empty, and a prefix on
// -host is an error.
TEST(RouteSim, RejectsMalformedCommandLines) {
  World w;
  const std::string usage = "usage: route";
  const std::vector<Step> steps = {
      {"route", {}, 64, "", usage},
      {"route", {"add"}, 64, "", usage},
      {"route", {"add", "-host", "10.0.0.1"}, 64, "", usage},
      {"route", {"change", "-host", "10.0.0.1", "1.1.1.1"}, 64, "", usage},
      {"route", {"add", "-inet6", "::1", "::2"}, 64, "", usage},
      {"route", {"add", "-host", "10.0.0.1", "1.1.1.1", "extra"}, 64, "", usage},
      {"route", {"add", "-host", "nothost", "1.1.1.1"}, 68, "", "route: bad address: nothost"},
      {"route", {"add", "-host", "10.0.0.1", "gw"}, 68, "", "route: bad address: gw"},
      {"route", {"add", "-host", "10.0.0.0/8", "1.1.1.1"}, 68, "", "bad address: 10.0.0.0/8"},
      {"route", {"add", "-net", "10.0.0.0/33", "1.1.1.1"}, 68, "", "bad address: 10.0.0.0/33"},
      {"route", {"add", "-net", "10.0.0.0/", "1.1.1.1"}, 68, "", "bad address: 10.0.0.0/"},
      {"route", {"delete", "-host", "::1", "1.1.1.1"}, 68, "", "bad address: ::1"},
  };
  runSteps(w, steps);
  EXPECT_EQ(w.dump(), kEmptyDump);
  // Failed runs leave the state untouched but are still journaled, one line each.
  EXPECT_EQ(w.journal().size(), steps.size());
}

// ------------------------------------------------------------ networksetup

TEST(NetworksetupSim, DnsAndIpv6PerService) {
  World w;
  const std::string invalid = "** Error: The parameters were not valid.";
  runSteps(
      w,
      {
          {"networksetup", {"-setdnsservers", "Wi-Fi", "1.1.1.1", "2606:4700::1111"}, 0, "", ""},
          {"networksetup", {"-setv6off", "Wi-Fi"}, 0, "", ""},
          {"networksetup", {"-setdnsservers", "USB 10/100 LAN", "empty"}, 0, "", ""},
          {"networksetup", {"-setv6automatic", "Ethernet"}, 0, "", ""},
          {"networksetup", {"-setdnsservers", "Ethernet", "8.8.8.8"}, 0, "", ""},
          {"networksetup", {"-setdnsservers", "Ethernet", "empty"}, 0, "", ""},
          {"networksetup", {"-setdnsservers", "Wi-Fi", "9.9.9.9", "1.0.0.1"}, 0, "", ""},
          {"networksetup",
           {"-setdnsservers", "Wi-Fi", "not-an-ip"},
           1,
           "",
           "not-an-ip is not a valid IP address"},
          {"networksetup",
           {"-setdnsservers", "Wi-Fi", "empty", "1.1.1.1"},
           1,
           "",
           "empty is not a valid IP address"},
          {"networksetup", {"-setdnsservers", "Wi-Fi"}, 1, "", invalid},
          {"networksetup", {"-setdnsservers", "", "1.1.1.1"}, 1, "", invalid},
          {"networksetup", {"-setv6off"}, 1, "", invalid},
          {"networksetup", {"-setv6off", "Wi-Fi", "extra"}, 1, "", invalid},
          {"networksetup", {"-setv6linklocal", "Wi-Fi"}, 1, "", "Unknown option: -setv6linklocal"},
          {"networksetup", {}, 1, "", "Usage: networksetup"},
      });
  EXPECT_EQ(w.dump(),
            "routes:\n  (none)\n"
            "services:\n"
            "  \"Ethernet\" ipv6=automatic dns=empty\n"
            "  \"USB 10/100 LAN\" ipv6=unset dns=empty\n"
            "  \"Wi-Fi\" ipv6=off dns=[9.9.9.9 1.0.0.1]\n"
            "interfaces:\n  (none)\n");
}

// ---------------------------------------------------------------- ifconfig

// "lo" exists in every network namespace; the simulator only records, so this
// touches nothing real.
TEST(IfconfigSim, RecordsAddressesOfExistingDevicesOnly) {
  World w;
  // The listing format for a recorded interface: "local --> remote" on an indented inet line.
  const std::string loText =
      "lo: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1500\n\tinet 10.7.0.1 --> 10.7.0.2\n";
  // Addresses are recorded only for devices that exist in the current network namespace. A name
  // too long for IFNAMSIZ counts as absent. Only the form "name local remote up" is accepted.
  // Listing shows nothing until something is recorded, and a listing of one device fails for an
  // absent one.
  runSteps(w,
           {
               {"ifconfig", {}, 0, "", ""},
               {"ifconfig", {"lo", "10.7.0.1", "10.7.0.2", "up"}, 0, "", ""},
               {"ifconfig",
                {"tarnik-nodev9", "10.7.0.1", "10.7.0.1", "up"},
                1,
                "",
                "ifconfig: interface tarnik-nodev9 does not exist"},
               {"ifconfig",
                {"a-name-longer-than-ifnamsiz", "10.7.0.1", "10.7.0.1", "up"},
                1,
                "",
                "does not exist"},
               {"ifconfig", {"lo", "10.7.0.1", "bogus", "up"}, 1, "", "ifconfig: bogus: bad value"},
               {"ifconfig", {"lo", "10.7.0.1", "10.7.0.2", "down"}, 1, "", "usage: ifconfig"},
               {"ifconfig", {"lo", "10.7.0.1"}, 1, "", "usage: ifconfig"},
               {"ifconfig", {}, 0, loText, ""},
               {"ifconfig", {"lo"}, 0, loText, ""},
               {"ifconfig", {"tarnik-nodev9"}, 1, "", "interface tarnik-nodev9 does not exist"},
           });
  EXPECT_EQ(w.dump(),
            "routes:\n  (none)\nservices:\n  (none)\n"
            "interfaces:\n  lo 10.7.0.1 --> 10.7.0.2\n");
}

// ------------------------------------------------------------ xattr, pkill

TEST(XattrSim, OnlyRecords) {
  // xattr has no state of its own: the run only adds a journal line, and the path argument with
  // its space comes back as a single argv element.
  World w;
  const Args args{"-cr", "/Applications/Tarnik VPN.app"};
  Outcome o = w.tool("xattr", args);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(fs::exists(w.file("state.txt")));
  auto j = w.journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].str("tool"), "xattr");
  EXPECT_EQ(j[0].strings("argv"), (Args{"/usr/bin/xattr", "-cr", "/Applications/Tarnik VPN.app"}));
}

TEST(PkillSim, MatchesRealProcessesAndPassesStatusThrough) {
  World w;
  // The pid makes the marker unique, so concurrent runs of this suite cannot kill each other's
  // victims.
  std::string marker = "tarnik-pkill-marker-" + std::to_string(::getpid());
  // The marker is in the victim's command line only, as with tun2socks.
  Child victim("/bin/sleep", {"sleep-" + marker, "600"}, w.env(), w.io());

  // Exit status 0 for a match, 1 for none and 2 for a syntax error, as pgrep and pkill report
  // them.
  Outcome killed = w.tool("pkill", {"-f", marker});
  EXPECT_EQ(killed.status, 0) << killed.err;
  // SIGTERM, pkill's default signal, must be what ended the victim, with nothing else killing it.
  int st = victim.wait();
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << describeStatus(st);

  Outcome none = w.tool("pkill", {"-f", marker});
  EXPECT_EQ(none.status, 1) << "no process left to match";
  Outcome bad = w.tool("pkill", {"--no-such-option"});
  EXPECT_EQ(bad.status, 2) << "pgrep's status for a syntax error";

  // All three runs are journaled, including the two that failed, and the journal's pid is the pid
  // of the pkill run itself.
  auto j = w.journal();
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0].strings("argv"), (Args{"/usr/bin/pkill", "-f", marker}));
  EXPECT_EQ(j[0].num("pid"), killed.pid);
  EXPECT_EQ(j[2].strings("argv"), (Args{"/usr/bin/pkill", "--no-such-option"}));
}

// ------------------------------------------------------------------- rules

TEST(RulesSim, MatchingAndActions) {
  const Args call{"add", "-host", "10.0.0.9", "1.1.1.1"};
  const std::string normal = "add host 10.0.0.9: gateway 1.1.1.1\n";
  struct Case {
    std::string name;
    std::string rules;
    int status;
    std::string out;
    std::string err;
    bool acted;  // the route ended up in the table
  };
  const std::vector<Case> cases = {
      {"no rules file", "", 0, normal, "", true},
      {"argv prefix fails the run",
       "route add -host 10.0.0.9 => stderr \"route: writing to routing socket: Network is "
       "unreachable\" exit 1\n",
       1, "", "route: writing to routing socket: Network is unreachable\n", false},
      {"word must equal the whole argument", "route add -host 10.0.0.99 => exit 5\n", 0, normal, "",
       true},
      {"other tool", "networksetup => exit 5\n", 0, normal, "", true},
      {"star matches any one argument", "route add * 10.0.0.9 => exit 7\n", 7, "", "", false},
      {"substring anywhere", "route ~0.0.9 => exit 6\n", 6, "", "", false},
      {"substring absent", "route ~10.0.0.8 => exit 6\n", 0, normal, "", true},
      {"dollar rejects longer argv", "route add -host $ => exit 9\n", 0, normal, "", true},
      {"dollar after full argv", "route add -host 10.0.0.9 1.1.1.1 $ => exit 9\n", 9, "", "",
       false},
      {"prefix longer than argv", "route add -host 10.0.0.9 1.1.1.1 x => exit 9\n", 0, normal, "",
       true},
      {"print then do the work", "route add => stdout \"note: slow path\"\n", 0,
       "note: slow path\n" + normal, "", true},
      {"print both then succeed without work", "route => stdout a stderr b exit 0\n", 0, "a\n",
       "b\n", false},
      {"first match wins", "route add => exit 3\nroute => exit 4\n", 3, "", "", false},
      {"comments and blank lines", "# route => exit 1\n\n   \n\t# x\nroute add => exit 2\n", 2, "",
       "", false},
      {"any tool", "* ~10.0.0.9 => exit 12\n", 12, "", "", false},
      {"quoted star is literal", "route add \"*\" => exit 1\n", 0, normal, "", true},
      {"quoted tilde is literal", "route \"~add\" => exit 1\n", 0, normal, "", true},
      {"quoted escapes",
       R"(route => stderr "say \"hi\"\tnow\\" exit 2)"
       "\n",
       2, "", "say \"hi\"\tnow\\\n", false},
      {"quoted substring", "route ~\"add\" => exit 8\n", 8, "", "", false},
      {"short sleep then the work", "route => sleep 1\n", 0, normal, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh World per case, so neither rules nor routes carry over between cases.
    World w;
    // An empty rules string means the file is not created at all, which checks the no-file path.
    if (!c.rules.empty()) spit(w.file("rules.txt"), c.rules);
    Outcome o = w.tool("route", call);
    EXPECT_EQ(o.status, c.status) << "stderr: " << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    // acted is judged from the state, not from stdout, because a rule can print text without
    // changing anything.
    bool present = w.dump().find("host 10.0.0.9 gateway") != std::string::npos;
    EXPECT_EQ(present, c.acted);
    EXPECT_EQ(w.journal().size(), 1u) << "every run is journaled, rule or not";
  }
}

TEST(RulesSim, MalformedRulesFailLoudly) {
  const std::vector<std::string> bad = {
      "route add",
      "bogus => exit 1",
      "=> exit 1",
      "route => exit 256",
      "route => exit",
      "route => exit 1 stdout x",
      "route => frobnicate 1",
      "route => stdout \"unterminated",
      "route =>",
      "route => times 0 exit 1",
      "route => times 1",
      "route => sleep -5",
      "route => stdout \"bad \\q escape\"",
      "route $ add => exit 1",
  };
  for (const auto& line : bad) {
    SCOPED_TRACE(line);
    World w;
    spit(w.file("rules.txt"), "# fine\n" + line + "\n");
    Outcome o = w.tool("route", {"add", "-host", "10.0.0.9", "1.1.1.1"});
    EXPECT_EQ(o.status, 70);
    EXPECT_NE(o.err.find("rules.txt:2:"), std::string::npos) << o.err;
    EXPECT_EQ(w.dump(), kEmptyDump);
  }
}

TEST(RulesSim, TimesLimitsARuleAndResetsWhenRulesChange) {
  World w;
  // times 2 limits the rule to two matching runs; after that it stops matching and the route is
  // really added. The delete does not match the pattern, so it always does the work.
  const std::string rule = "route add -host 10.0.0.9 => times 2 stderr transient exit 1\n";
  spit(w.file("rules.txt"), rule);
  const Args add{"add", "-host", "10.0.0.9", "1.1.1.1"};
  const Args del{"delete", "-host", "10.0.0.9", "1.1.1.1"};
  runSteps(w, {
                  {"route", add, 1, "", "transient"},
                  {"route", add, 1, "", "transient"},
                  {"route", add, 0, "add host 10.0.0.9: gateway 1.1.1.1\n", ""},
                  {"route", del, 0, "delete host 10.0.0.9: gateway 1.1.1.1\n", ""},
              });
  // The rules change by only a comment line, yet the count starts again from two.
  spit(w.file("rules.txt"), "# edited\n" + rule);
  runSteps(w, {
                  {"route", add, 1, "", "transient"},
                  {"route", add, 1, "", "transient"},
                  {"route", add, 0, "add host 10.0.0.9: gateway 1.1.1.1\n", ""},
              });
}

TEST(RulesSim, TimesHoldsUnderConcurrency) {
  World w;
  // The count is shared by concurrent runs: of twelve parallel adds exactly three may take the
  // rule. The destinations are distinct, so the other nine cannot fail with "File exists".
  spit(w.file("rules.txt"), "route add => times 3 exit 1\n");
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 1; i <= 12; ++i) {
    children.push_back(
        w.spawnTool("route", {"add", "-host", "10.60.0." + std::to_string(i), "1.1.1.1"}));
  }
  int failed = 0, added = 0;
  for (auto& c : children) {
    int code = World::finish(*c).status;
    failed += code == 1;
    added += code == 0;
  }
  EXPECT_EQ(failed, 3);
  EXPECT_EQ(added, 9);
  auto dump = lines(w.dump());
  EXPECT_EQ(std::count_if(dump.begin(), dump.end(),
                          [](auto& l) { return l.starts_with("  host 10.60.0."); }),
            9);
}

// The rule's sleep comes before the tool's work: while the run sits in the
// sleep, nothing has changed yet.
TEST(RulesSim, SleepHappensBeforeActing) {
  World w;
  spit(w.file("rules.txt"), "route add => sleep 600000\n");
  auto child = w.spawnTool("route", {"add", "-host", "10.0.0.9", "1.1.1.1"});
  // The first field of /proc/PID/syscall is the number of the system call the task is blocked in,
  // or "running".
  const std::string syscallFile = "/proc/" + std::to_string(child->pid()) + "/syscall";
  // Both numbers are listed because a sleep can be made through either call.
  const std::set<std::string> sleeping = {std::to_string(SYS_clock_nanosleep),
                                          std::to_string(SYS_nanosleep)};
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    std::string s = slurp(syscallFile);
    // If the file is empty because the child is gone, find gives npos, the substring is "", and
    // the set does not contain it.
    if (sleeping.count(s.substr(0, s.find(' '))) != 0) break;
    ASSERT_FALSE(child->exited()) << "ended without sleeping: " << child->err();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never slept; last: " << s;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(w.dump(), kEmptyDump);
  ASSERT_EQ(w.journal().size(), 1u) << "journaled before the sleep";
  // Killing the child mid-sleep must leave no route behind, which the final dump checks.
  child->signal(SIGKILL);
  int st = child->wait();
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << describeStatus(st);
  EXPECT_EQ(w.dump(), kEmptyDump);
}

// ------------------------------------------------------ state and journal

TEST(StateSim, ParallelAddsLoseNothing) {
  World w;
  // Forty concurrent runs in the same World check that no read-modify-write of the state file
  // loses another run's route.
  constexpr int kCount = 40;
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 1; i <= kCount; ++i) {
    children.push_back(
        w.spawnTool("route", {"add", "-host", "10.50.0." + std::to_string(i), "10.0.0.1"}));
  }
  std::set<long> pids;
  for (auto& c : children) {
    Outcome o = World::finish(*c);
    EXPECT_EQ(o.status, 0) << o.err;
    pids.insert(o.pid);
  }
  // The expected list runs .1, .2, … .40 in numeric order, not as strings would sort, where .10
  // would come before .2.
  std::string expected = "routes:\n";
  for (int i = 1; i <= kCount; ++i) {
    expected += "  host 10.50.0." + std::to_string(i) + " gateway 10.0.0.1\n";
  }
  expected += "services:\n  (none)\ninterfaces:\n  (none)\n";
  EXPECT_EQ(w.dump(), expected);
  std::set<long> journaled;
  for (const auto& j : w.journal()) journaled.insert(j.num("pid"));
  // Exactly one journal line per run: the set of journaled pids must equal the set of spawned
  // pids.
  EXPECT_EQ(journaled, pids);
}

// Twenty concurrent adds of the same host: the check for an existing route and the add must happen
// as one step, so exactly one run succeeds and nineteen report "File exists".
TEST(StateSim, ParallelAddsOfOneDestinationSucceedOnce) {
  World w;
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < 20; ++i) {
    children.push_back(w.spawnTool("route", {"add", "-host", "10.70.0.1", "10.0.0.1"}));
  }
  int ok = 0, exists = 0;
  for (auto& c : children) {
    Outcome o = World::finish(*c);
    ok += o.status == 0;
    exists += o.status == 1 && o.err.find("File exists") != std::string::npos;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(exists, 19);
}

TEST(StateSim, SeededStateIsReadAndCorruptStateIsReported) {
  struct Case {
    std::string seed;
    int status;
    std::string dumpOrError;
  };
  const std::vector<Case> cases = {
      {"# seeded\nroute net 0.0.0.0/1 10.0.0.2\nservice Thunderbolt%20Bridge off set 1.1.1.1 "
       "8.8.4.4\niface utun4 10.0.0.1 10.0.0.1\n",
       0,
       "routes:\n  net 0.0.0.0/1 gateway 10.0.0.2\n"
       "services:\n  \"Thunderbolt Bridge\" ipv6=off dns=[1.1.1.1 8.8.4.4]\n"
       "interfaces:\n  utun4 10.0.0.1 --> 10.0.0.1\n"},
      {"route sideways 1.2.3.4 5.6.7.8\n", 70, "state.txt:1: cannot parse"},
      {"service Wi-Fi maybe unset\n", 70, "state.txt:1: cannot parse"},
      {"service Wi-Fi off set\n", 70, "state.txt:1: cannot parse"},
      {"iface utun4 10.0.0.1 10.0.0.1 extra\n", 70, "state.txt:1: cannot parse"},
      {"# ok\nroute host 1.2.3.4 5.6.7.%Z\n", 70, "state.txt:2: cannot parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    World w;
    spit(w.file("state.txt"), c.seed);
    // --dump is run directly instead of through World::dump, which expects exit 0 and reads only
    // stdout.
    Child child(kSim, {kSim, "--dump", w.dir()}, w.env(), w.io());
    int status = exitCode(child.wait());
    EXPECT_EQ(status, c.status);
    const std::string text = c.status == 0 ? child.out() : child.err();
    if (c.status == 0) {
      EXPECT_EQ(text, c.dumpOrError);
    } else {
      EXPECT_NE(text.find(c.dumpOrError), std::string::npos) << text;
    }
  }
}

TEST(StateSim, UnknownRoleIsAUsageError) {
  World w;
  // An argv[0] that is none of the tool paths, the bare binary, and an unknown flag all give exit
  // 64 with usage. None of them creates a journal.
  for (const Args& argv : {Args{"/usr/bin/traceroute", "x"}, Args{kSim}, Args{kSim, "--bogus"}}) {
    Child child(kSim, argv, w.env(), w.io());
    EXPECT_EQ(exitCode(child.wait()), 64) << argv[0];
    EXPECT_NE(child.err().find("usage: macos-tool-sim"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(w.file("journal.jsonl")));
}

// Checks only the shape against a template where 'd' means any digit, e.g.
// "2024-05-01T12:34:56.789Z" (24 characters). Values such as month 99 are not checked.
bool isIsoMillis(const std::string& t) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (t.size() != shape.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i])
      return false;
  }
  return true;
}

TEST(JournalSim, OneValidLinePerRunInOrder) {
  World w;
  struct Run {
    std::string tool;
    Args args;
    std::string expectedHex;  // argv_hex of the last argument, when not valid UTF-8
  };
  // The arguments cover escapes JSON requires (quote, backslash, newline, tab, 0x01), a DEL byte
  // and valid multi-byte text, none of which may need argv_hex. There is also one argument with
  // bytes that are not valid UTF-8, which must add argv_hex.
  const std::vector<Run> runs = {
      {"route", {"add", "-host", "10.0.0.1", "1.1.1.1"}, ""},
      {"xattr",
       {"-cr",
        "/Apps/Quote\"Back\\slash\nNew\tTab\x01"
        "ctl\x7f"},
       ""},
      {"networksetup", {"-setdnsservers", "Wi-Fi \xc3\xbc \xe2\x98\x83", "empty"}, ""},
      {"xattr", {"-cr", "\xff\xfe bad \xc3"}, "fffe2062616420c3"},
      {"pkill", {"-f", "tarnik-no-such-process-anywhere"}, ""},
      {"ifconfig", {}, ""},
  };
  std::vector<pid_t> pids;
  for (const auto& r : runs) pids.push_back(w.tool(r.tool, r.args).pid);

  auto text = slurp(w.file("journal.jsonl"));
  ASSERT_FALSE(text.empty());
  // The last record must end with a newline, so the next append starts a fresh line.
  EXPECT_EQ(text.back(), '\n');
  auto j = w.journal();
  ASSERT_EQ(j.size(), runs.size());
  std::string previousTime;
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const Json& e = j[i];
    EXPECT_EQ(e.str("tool"), runs[i].tool);
    EXPECT_EQ(e.num("pid"), pids[i]);
    EXPECT_EQ(e.num("uid"), static_cast<long>(::getuid()));
    EXPECT_TRUE(isIsoMillis(e.str("time"))) << e.str("time");
    // The fixed-width ISO form sorts as text in time order. The check is <= because two runs in
    // the same millisecond get equal stamps.
    EXPECT_LE(previousTime, e.str("time"));
    previousTime = e.str("time");
    Args argv{kToolPaths.at(runs[i].tool)};
    argv.insert(argv.end(), runs[i].args.begin(), runs[i].args.end());
    if (runs[i].expectedHex.empty()) {
      EXPECT_EQ(e.strings("argv"), argv);
      // argv_hex appears only when an argument is not valid UTF-8.
      EXPECT_EQ(e.get("argv_hex"), nullptr);
    } else {
      auto hexes = e.strings("argv_hex");
      // argv_hex has one entry per argument, not only for the bad one.
      ASSERT_EQ(hexes.size(), argv.size());
      EXPECT_EQ(hexes.back(), runs[i].expectedHex);
      EXPECT_EQ(hexes.front(), "2f7573722f62696e2f7861747472");  // "/usr/bin/xattr"
      // Each invalid byte reads back as the code point of the same value.
      EXPECT_EQ(e.strings("argv").back(), "\xc3\xbf\xc3\xbe bad \xc3\x83");
    }
  }
}

// --------------------------------------------------------- fake-tun2socks

Args fakeArgs(const std::string& name, const std::string& port = "1080") {
  return {"-device", "tun://" + name, "-proxy", "socks5://127.0.0.1:" + port};
}

TEST(FakeTun2socks, RejectsAnyOtherCommandLine) {
  const std::vector<Args> bad = {
      {},
      {"-device", "tun://utun9"},
      {"-proxy", kProxy, "-device", "tun://utun9"},
      {"-device", "utun9", "-proxy", kProxy},
      {"-device", "tun://", "-proxy", kProxy},
      {"-device", "tun://abcdefghijklmnop", "-proxy", kProxy},
      {"-device", "tun://a/b", "-proxy", kProxy},
      {"-device", "tun://a b", "-proxy", kProxy},
      {"-device", "tun://utun9", "-proxy", "socks5://10.0.0.1:1080"},
      {"-device", "tun://utun9", "-proxy", "socks5://127.0.0.1:0"},
      {"-device", "tun://utun9", "-proxy", "socks5://127.0.0.1:65536"},
      {"-device", "tun://utun9", "-proxy", "socks5://127.0.0.1:"},
      {"-device", "tun://utun9", "-proxy", "socks5://127.0.0.1:080"},
      {"-device", "tun://utun9", "-proxy", "http://127.0.0.1:1080"},
      {"-device", "tun://utun9", "-proxy", kProxy, "-loglevel", "debug"},
  };
  for (const auto& args : bad) {
    std::string shown;
    for (const auto& a : args) shown += " " + a;
    SCOPED_TRACE(shown);
    World w;
    // no-device mode makes sure no case touches real devices.
    auto child = w.spawnFake(args, {"TARNIK_FAKE_TUN2SOCKS_MODE=no-device"});
    Outcome o = World::finish(*child);
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("usage error"), std::string::npos) << o.err;
    auto events = w.fakeEvents(o.pid);
    // Even a rejected command line journals a start event and an exit event carrying status 2.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].str("event"), "start");
    EXPECT_EQ(events[1].str("event"), "exit");
    EXPECT_EQ(events[1].num("status"), 2);
  }
}

TEST(FakeTun2socks, ExitModeAndModeSelection) {
  struct Case {
    std::string name;
    std::string envMode;   // empty: unset
    std::string fileMode;  // empty: no file
    Args args;
    int status;
    std::string recordedMode;
  };
  // exit mode ends the run with status 1 straight after start. The tun2socks.mode file overrides
  // the environment and is trimmed of surrounding whitespace. An unknown mode is still recorded in
  // the start event, and the run exits with status 3.
  const std::vector<Case> cases = {
      {"env exit", "exit", "", fakeArgs("utun9"), 1, "exit"},
      {"file exit", "", "exit\n", fakeArgs("utun9"), 1, "exit"},
      {"file wins over env", "no-device", "  exit \n", fakeArgs("utun9"), 1, "exit"},
      {"longest name and port", "exit", "", fakeArgs("abcdefghijklmno", "65535"), 1, "exit"},
      {"unknown mode", "sideways", "", fakeArgs("utun9"), 3, "sideways"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    if (!c.fileMode.empty()) spit(w.file("tun2socks.mode"), c.fileMode);
    std::vector<std::string> env;
    if (!c.envMode.empty()) env.push_back("TARNIK_FAKE_TUN2SOCKS_MODE=" + c.envMode);
    auto child = w.spawnFake(c.args, env);
    Outcome o = World::finish(*child);
    EXPECT_EQ(o.status, c.status) << o.err;
    auto events = w.fakeEvents(o.pid);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].str("event"), "start");
    EXPECT_EQ(events[0].str("mode"), c.recordedMode);
    Args argv{"/opt/tarnik/tun2socks"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(events[0].strings("argv"), argv);
    EXPECT_EQ(events[0].num("uid"), static_cast<long>(::getuid()));
    EXPECT_EQ(events[1].str("event"), "exit");
    EXPECT_EQ(events[1].num("status"), c.status);
  }
}

// Runs `body` on a thread of its own in a fresh network namespace, so devices
// it creates never reach this machine's network. Network namespaces belong to
// threads, and children spawned from that thread inherit it.
void inPrivateNetns(const std::function<void()>& body) {
  // The lambda captures body by reference, which is safe because join() returns before
  // inPrivateNetns does. unshare affects only this new thread, so the test process itself stays in
  // its namespace. An ASSERT inside body returns only from body.
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
      return;
    }
    body();
  });
  t.join();
}

// The probe runs in a forked child, so even a successful unshare leaves this process's namespace
// as it was. A failed fork gives pid -1, which the pid > 0 check turns into false.
bool canUnshareNet() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Like REQUIRE_ROOT, and it also needs permission to create a network namespace. It skips or fails
// under the same TARNIK_REQUIRE_ROOT rule.
#define REQUIRE_PRIVATE_NETNS()                                          \
  do {                                                                   \
    REQUIRE_ROOT();                                                      \
    if (!canUnshareNet()) {                                              \
      if (rootRequired()) FAIL() << "cannot create a network namespace"; \
      GTEST_SKIP() << "cannot create a network namespace";               \
    }                                                                    \
  } while (0)

// Holds a descriptor for the length of a scope. -1, from a failed open, is accepted and never
// closed.
struct ScopedFd {
  explicit ScopedFd(int f) : fd(f) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// if_nametoindex looks in the calling thread's network namespace, so inside inPrivateNetns it sees
// only the private devices.
bool deviceExists(const std::string& name) {
  return ::if_nametoindex(name.c_str()) != 0;
}

// Without root nothing can be created, so it runs here; with root it runs in a
// private namespace, where the device is really made.
TEST(FakeTun2socks, RunHoldsUntilSigterm) {
  // With root and namespace support the device is really created, in a private namespace.
  // Otherwise the run still holds until SIGTERM, but its ready event reports created as 0.
  bool privileged = ::geteuid() == 0 && canUnshareNet();
  if (!privileged && rootRequired()) FAIL() << "needs root and a network namespace";
  // privileged is captured by value, so the lambda behaves the same whether run here or on the
  // namespace thread.
  auto body = [privileged] {
    World w;
    auto child = w.spawnFake(fakeArgs("tarnikrun0"));
    auto ready = w.awaitFakeEvent(*child, "ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->str("device"), "tarnikrun0");
    EXPECT_EQ(ready->flag("created"), privileged ? 1 : 0) << ready->str("error");
    EXPECT_EQ(deviceExists("tarnikrun0"), privileged);
    child->signal(SIGTERM);
    Outcome o = World::finish(*child);
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.err.find("starting: device tun://tarnikrun0"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("SIGTERM received, exiting"), std::string::npos) << o.err;
    auto events = w.fakeEvents(o.pid);
    // start, ready, then a signal event with action exit, then exit with status 0.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2].str("event"), "signal");
    EXPECT_EQ(events[2].str("action"), "exit");
    EXPECT_EQ(events[3].num("status"), 0);
    // The device disappears together with the process that held it.
    EXPECT_FALSE(deviceExists("tarnikrun0"));
  };
  if (privileged) {
    inPrivateNetns(body);
  } else {
    body();
  }
}

TEST(FakeTun2socks, NoDeviceModeRunsWithoutDevice) {
  REQUIRE_PRIVATE_NETNS();
  inPrivateNetns([] {
    World w;
    // The mode file says no-device while the environment says run, so the file's mode is the one
    // that must take effect.
    spit(w.file("tun2socks.mode"), "no-device\n");
    auto child = w.spawnFake(fakeArgs("tarniknodev0"), {"TARNIK_FAKE_TUN2SOCKS_MODE=run"});
    auto ready = w.awaitFakeEvent(*child, "ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->flag("created"), 0);
    EXPECT_EQ(ready->str("error"), "no-device mode");
    EXPECT_FALSE(deviceExists("tarniknodev0"));
    child->signal(SIGTERM);
    EXPECT_EQ(World::finish(*child).status, 0);
  });
}

TEST(FakeTun2socks, RunCreatesDeviceThatIfconfigSees) {
  REQUIRE_PRIVATE_NETNS();
  inPrivateNetns([] {
    World w;
    const Args up{"tarniktun0", "10.8.0.1", "10.8.0.1", "up"};
    // ifconfig checks that the device really exists, so before the fake runs the same command
    // fails.
    EXPECT_EQ(w.tool("ifconfig", up).status, 1) << "no device yet";
    auto child = w.spawnFake(fakeArgs("tarniktun0"));
    auto ready = w.awaitFakeEvent(*child, "ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->flag("created"), 1) << ready->str("error");
    EXPECT_TRUE(deviceExists("tarniktun0"));
    Outcome withDevice = w.tool("ifconfig", up);
    EXPECT_EQ(withDevice.status, 0) << withDevice.err;
    child->signal(SIGTERM);
    EXPECT_EQ(World::finish(*child).status, 0);
    // Once the holder has exited, ifconfig must report the interface as gone again, with exactly
    // the message it gave before the device existed.
    EXPECT_FALSE(deviceExists("tarniktun0")) << "the device goes with the descriptor";
    Outcome gone = w.tool("ifconfig", up);
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, "ifconfig: interface tarniktun0 does not exist\n");
  });
}

TEST(FakeTun2socks, IgnoreTermNeedsSigkill) {
  bool privileged = ::geteuid() == 0 && canUnshareNet();
  if (!privileged && rootRequired()) FAIL() << "needs root and a network namespace";
  auto body = [privileged] {
    World w;
    auto child = w.spawnFake(fakeArgs("tarnikstuck0"), {"TARNIK_FAKE_TUN2SOCKS_MODE=ignore-term"});
    auto ready = w.awaitFakeEvent(*child, "ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->flag("created"), privileged ? 1 : 0) << ready->str("error");
    // The occurrence argument makes round 2 wait for a second signal event, so the first one
    // cannot satisfy both waits.
    for (int round = 1; round <= 2; ++round) {
      child->signal(SIGTERM);
      auto sig = w.awaitFakeEvent(*child, "signal", round);
      ASSERT_TRUE(sig);
      EXPECT_EQ(sig->str("action"), "ignore");
    }
    // After two ignored SIGTERMs the device is still held, so only SIGKILL frees it.
    EXPECT_EQ(deviceExists("tarnikstuck0"), privileged) << "still holding the device";
    child->signal(SIGKILL);
    int st = child->wait();
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << describeStatus(st);
    EXPECT_NE(child->err().find("SIGTERM received, ignoring it"), std::string::npos);
    auto events = w.fakeEvents(child->originalPid());
    // SIGKILL gives the fake no chance to write an exit event, so exactly four events remain.
    EXPECT_EQ(events.size(), 4u) << "start, ready, two ignored signals and no exit";
    EXPECT_FALSE(deviceExists("tarnikstuck0"));
  };
  if (privileged) {
    inPrivateNetns(body);
  } else {
    body();
  }
}

// A namespace with an Ethernet-type interface that is up looks like a real
// network, so the fake must leave it alone. Simulated with a TAP device in a
// private namespace.
TEST(FakeTun2socks, LeavesNetworksThatLookRealAlone) {
  REQUIRE_PRIVATE_NETNS();
  inPrivateNetns([] {
    // The TAP descriptor must stay open until the lambda ends, because the TAP device exists only
    // while it is open.
    ScopedFd tap(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    ASSERT_GE(tap.fd, 0) << std::strerror(errno);
    // The same ifreq is reused: TUNSETIFF creates the device by name. SIOCGIFFLAGS then reads the
    // current flags into it, so setting IFF_UP keeps the other flags.
    ifreq req{};
    req.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::snprintf(req.ifr_name, sizeof req.ifr_name, "tarniketh0");
    ASSERT_EQ(::ioctl(tap.fd, TUNSETIFF, &req), 0) << std::strerror(errno);
    ScopedFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(sock.fd, 0);
    ASSERT_EQ(::ioctl(sock.fd, SIOCGIFFLAGS, &req), 0);
    req.ifr_flags |= IFF_UP;
    ASSERT_EQ(::ioctl(sock.fd, SIOCSIFFLAGS, &req), 0) << std::strerror(errno);

    // With an Ethernet-type interface up in the namespace, the fake must decline to create its
    // device. It still runs and reports why.
    World w;
    auto child = w.spawnFake(fakeArgs("tarniktun1"));
    auto ready = w.awaitFakeEvent(*child, "ready");
    // If ready never comes, awaitFakeEvent has already recorded a failure, and the Child
    // destructor kills the fake.
    if (ready) {
      EXPECT_EQ(ready->flag("created"), 0);
      EXPECT_NE(ready->str("error").find("network namespace not private"), std::string::npos)
          << ready->str("error");
      EXPECT_FALSE(deviceExists("tarniktun1"));
      child->signal(SIGTERM);
      EXPECT_EQ(World::finish(*child).status, 0);
    }
  });
}

}  // namespace
