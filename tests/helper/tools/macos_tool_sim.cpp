// macos-tool-sim: one program standing in for the macOS tools the helper runs
// (/sbin/route, /sbin/ifconfig, /usr/sbin/networksetup, /usr/bin/xattr,
// /usr/bin/pkill) when the helper is exercised on Linux. The sandbox copies it
// to each of those paths, so the role is taken from basename(argv[0]); the
// executable itself is a copy and /proc/self/exe says nothing useful.
//
// Everything lives in the state directory STATE (env TARNIK_SIM_DIR, default
// /tarnik-sim), which the sandbox binds from the host so tests can read it
// after the run. All files below are read and changed only while holding
// flock(2) on STATE/state.lock, because the helper runs tools concurrently.
//
// STATE/journal.jsonl - one JSON object per run, appended before anything else
//   happens (so a run that hangs or is killed is still recorded):
//     {"tool":"route","argv":["/sbin/route","add",...],"uid":0,"pid":42,
//      "time":"2024-05-01T12:34:56.789Z"}
//   argv is complete, argv[0] included. Bytes that are not valid UTF-8 are
//   written as \u00XX; in that case "argv_hex" (one hex string per element)
//   is added and carries the exact bytes.
//
// STATE/state.txt - the simulated system, one record per line, fields separated
//   by single spaces. Each field is percent-encoded: bytes <= 0x20, >= 0x7f
//   and '%' become %XX, so names with spaces survive.
//     route <host|net> <destination> <gateway>
//         destination is canonical: "10.1.2.3" for a host, "0.0.0.0/1" for a
//         net (address masked to the prefix).
//     service <name> <ipv6> <dns> [server...]
//         ipv6 is unset|off|automatic; dns is unset (never set), empty (set
//         with "empty") or set (servers follow, in the order given).
//     iface <device> <local> <remote>
//   Lines starting with '#' are comments. Tests may seed this file.
//
// STATE/rules.txt - optional, written by tests to steer single runs. One rule
//   per line; blank lines and lines starting with '#' are ignored:
//     <tool> [<matcher>...] => <action> [<action>...]
//   tool is route|ifconfig|networksetup|xattr|pkill or * for any.
//   Matchers, tried against argv[1..]:
//     WORD      the next argument equals WORD (so plain words form an exact
//               argv prefix; later arguments may follow)
//     *         the next argument may be anything
//     $         there are no more arguments (turns the prefix into a full argv)
//     ~WORD     some argument, anywhere, contains WORD
//   Actions, carried out in the order written:
//     exit N    stop with status N (0-255) without doing the tool's work; must
//               be the last action
//     stdout T  print T and a newline on stdout
//     stderr T  print T and a newline on stderr
//     sleep MS  wait MS milliseconds (at most 3600000)
//     times N   the rule applies to its first N matching runs only; the count
//               lives in STATE/rules.hits, keyed by line number and a hash of
//               the whole rules file, so rewriting rules.txt with other
//               content starts the count afresh
//   A word is a run of non-blank characters or a "double-quoted" string with
//   \" \\ \n \t escapes; quoting makes *, $, => and a leading ~ literal, and
//   ~"two words" is a substring matcher. The first rule that matches wins.
//   Without an exit action the tool then does its normal work. A malformed
//   rules file makes every run fail with status 70 and the line on stderr.
//   Examples:
//     route add -host 10.0.0.9 => stderr "route: Network is unreachable" exit 1
//     networksetup -setdnsservers ~Wi-Fi => times 1 sleep 500 exit 4
//     pkill -f ~tun2socks => stderr "pkill: no match" exit 1
//
// Tool behaviour:
//   route add|delete -host|-net DEST GATEWAY
//     Adding a destination already present (same kind and canonical
//     destination) fails with "File exists", deleting one that is absent fails
//     with "not in table"; both exit 1. The gateway of a delete is not
//     compared, as on macOS. A -net destination without /N gets its classful
//     mask (/32 when host bits are set). Wrong shape: usage, exit 64; an
//     address that does not parse: "bad address", exit 68.
//   ifconfig DEV LOCAL REMOTE up
//     Records the addresses if DEV exists in this network namespace
//     (if_nametoindex), else "interface DEV does not exist", exit 1. With no
//     arguments lists the recorded interfaces; with DEV alone shows that one.
//   networksetup -setv6off|-setv6automatic SERVICE
//   networksetup -setdnsservers SERVICE (SERVER... | empty)
//     Unknown services are created; errors exit 1.
//   xattr ...   recorded only, exit 0.
//   pkill ...   recorded, then /usr/bin/pgrep runs as "pkill" with the same
//               arguments, so patterns match real processes; its status passes
//               through.
//
// macos-tool-sim --dump [STATE] prints the simulated state, sorted so that the
// output depends only on the state, not on the order of parallel runs:
//   routes:
//     host 10.1.2.3 gateway 192.168.1.1
//     net 0.0.0.0/1 gateway 10.0.0.2
//   services:
//     "Ethernet" ipv6=unset dns=empty
//     "Wi-Fi" ipv6=off dns=[1.1.1.1 8.8.8.8]
//   interfaces:
//     utun9 10.0.0.1 --> 10.0.0.1
// An empty section shows "  (none)".
#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "sim_common.hpp"

namespace tarnik::sim {
namespace {

constexpr int kExitUsage = 64;   // EX_USAGE, what route uses for a bad command line
constexpr int kExitNoHost = 68;  // EX_NOHOST, route's status for an unparsable address
constexpr int kExitSoftware = 70;
constexpr const char* kPgrep = "/usr/bin/pgrep";

using Args = std::vector<std::string>;

void out(const std::string& s) {
  std::fputs(s.c_str(), stdout);
}
void err(const std::string& s) {
  std::fputs(s.c_str(), stderr);
}

// ---------------------------------------------------------------- state file

std::string percentEncode(std::string_view s) {
  if (s.empty()) throw SimError{"refusing to store an empty field"};
  std::string r;
  char buf[4];
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || c == '%') {
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      r += buf;
    } else {
      r += static_cast<char>(c);
    }
  }
  return r;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      r += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = digit(s[i + 1]), lo = digit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    r += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return r;
}

std::vector<std::string_view> splitSpaces(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

struct Route {
  std::string kind;  // "host" or "net"
  std::string dest;  // canonical
  std::string gateway;
};

enum class DnsState { Unset, Empty, Set };

struct Service {
  std::string ipv6 = "unset";
  DnsState dns = DnsState::Unset;
  std::vector<std::string> servers;
};

struct Iface {
  std::string local;
  std::string remote;
};

struct State {
  std::vector<Route> routes;
  std::map<std::string, Service> services;
  std::map<std::string, Iface> ifaces;
};

std::string statePath(const std::string& dir) {
  return dir + "/state.txt";
}

State loadState(const std::string& dir) {
  State st;
  auto text = readFile(statePath(dir));
  if (!text) return st;
  int lineno = 0;
  for (const std::string& line : splitLines(*text)) {
    ++lineno;
    auto raw = splitSpaces(line);
    if (raw.empty() || raw[0].starts_with("#")) continue;
    std::vector<std::string> f;
    for (auto field : raw) {
      auto decoded = percentDecode(field);
      if (!decoded) break;
      f.push_back(*decoded);
    }
    auto corrupt = [&] {
      return SimError{statePath(dir) + ":" + std::to_string(lineno) + ": cannot parse: " + line};
    };
    if (f.size() != raw.size()) throw corrupt();
    if (f[0] == "route" && f.size() == 4 && (f[1] == "host" || f[1] == "net")) {
      st.routes.push_back(Route{f[1], f[2], f[3]});
    } else if (f[0] == "service" && f.size() >= 4) {
      Service svc;
      svc.ipv6 = f[2];
      if (svc.ipv6 != "unset" && svc.ipv6 != "off" && svc.ipv6 != "automatic") throw corrupt();
      if (f[3] == "unset" && f.size() == 4) {
        svc.dns = DnsState::Unset;
      } else if (f[3] == "empty" && f.size() == 4) {
        svc.dns = DnsState::Empty;
      } else if (f[3] == "set" && f.size() > 4) {
        svc.dns = DnsState::Set;
        svc.servers.assign(f.begin() + 4, f.end());
      } else {
        throw corrupt();
      }
      st.services[f[1]] = svc;
    } else if (f[0] == "iface" && f.size() == 4) {
      st.ifaces[f[1]] = Iface{f[2], f[3]};
    } else {
      throw corrupt();
    }
  }
  return st;
}

void saveState(const std::string& dir, const State& st) {
  std::string text = "# macos-tool-sim state v1\n";
  auto line = [&](std::initializer_list<std::string_view> fields,
                  const std::vector<std::string>& more = {}) {
    bool first = true;
    for (auto f : fields) {
      if (!first) text += ' ';
      text += percentEncode(f);
      first = false;
    }
    for (const auto& f : more) text += ' ' + percentEncode(f);
    text += '\n';
  };
  for (const auto& r : st.routes) line({"route", r.kind, r.dest, r.gateway});
  for (const auto& [name, svc] : st.services) {
    const char* dns = svc.dns == DnsState::Unset   ? "unset"
                      : svc.dns == DnsState::Empty ? "empty"
                                                   : "set";
    line({"service", name, svc.ipv6, dns}, svc.servers);
  }
  for (const auto& [name, i] : st.ifaces) line({"iface", name, i.local, i.remote});
  writeFileAtomic(statePath(dir), text);
}

// ------------------------------------------------------------------- journal

void journal(const std::string& dir, const std::string& tool, const Args& argv) {
  std::string line = "{\"tool\":" + jsonString(tool) + ",\"argv\":" + jsonStringArray(argv) +
                     ",\"uid\":" + std::to_string(::getuid()) +
                     ",\"pid\":" + std::to_string(::getpid()) +
                     ",\"time\":" + jsonString(isoTimeNow());
  bool exact = std::all_of(argv.begin(), argv.end(), [](auto& a) { return isValidUtf8(a); });
  if (!exact) {
    std::vector<std::string> hexes;
    for (const auto& a : argv) hexes.push_back(hex(a));
    line += ",\"argv_hex\":" + jsonStringArray(hexes);
  }
  line += "}";
  appendLine(dir + "/journal.jsonl", line);
}

// --------------------------------------------------------------------- rules

struct Matcher {
  enum Kind { Exact, Any, End, Contains } kind;
  std::string text;
};

struct Action {
  enum Kind { Exit, Stdout, Stderr, Sleep } kind;
  std::string text;
  long number = 0;
};

struct Rule {
  int line = 0;
  std::string tool;
  std::vector<Matcher> matchers;
  std::vector<Action> actions;
  std::optional<long> times;
};

struct Token {
  std::string text;
  bool quoted = false;  // some part of it was inside quotes
  bool tilde = false;   // began with an unquoted ~
  bool is(const char* op) const { return !quoted && !tilde && text == op; }
};

struct RuleError {
  std::string message;
};

std::vector<Token> tokenize(std::string_view line) {
  std::vector<Token> tokens;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (i < line.size()) {
    if (blank(line[i])) {
      ++i;
      continue;
    }
    Token t;
    if (line[i] == '~') {
      t.tilde = true;
      ++i;
    }
    while (i < line.size() && !blank(line[i])) {
      if (line[i] != '"') {
        t.text += line[i++];
        continue;
      }
      t.quoted = true;
      ++i;
      for (;;) {
        if (i >= line.size()) throw RuleError{"unterminated quoted string"};
        char c = line[i++];
        if (c == '"') break;
        if (c != '\\') {
          t.text += c;
          continue;
        }
        if (i >= line.size()) throw RuleError{"unterminated quoted string"};
        char e = line[i++];
        switch (e) {
          case 'n':
            t.text += '\n';
            break;
          case 't':
            t.text += '\t';
            break;
          case '"':
          case '\\':
            t.text += e;
            break;
          default:
            throw RuleError{std::string("unknown escape \\") + e};
        }
      }
    }
    if (t.tilde && t.text.empty()) throw RuleError{"~ needs a word"};
    tokens.push_back(std::move(t));
  }
  return tokens;
}

long parseNumber(const Token& t, long max, const std::string& what) {
  if (t.text.empty() || t.text.size() > 9 ||
      !std::all_of(t.text.begin(), t.text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw RuleError{what + " needs a number, got \"" + t.text + "\""};
  }
  long v = std::stol(t.text);
  if (v > max) throw RuleError{what + " " + t.text + " is above " + std::to_string(max)};
  return v;
}

Rule parseRule(const std::string& line, int lineno) {
  static const char* const kTools[] = {"route", "ifconfig", "networksetup", "xattr", "pkill", "*"};
  auto tokens = tokenize(line);
  Rule rule;
  rule.line = lineno;
  auto arrow = std::find_if(tokens.begin(), tokens.end(), [](auto& t) { return t.is("=>"); });
  if (arrow == tokens.end()) throw RuleError{"missing =>"};
  if (arrow == tokens.begin()) throw RuleError{"missing tool name before =>"};
  const Token& tool = tokens.front();
  if (tool.tilde ||
      std::find(std::begin(kTools), std::end(kTools), tool.text) == std::end(kTools)) {
    throw RuleError{"unknown tool \"" + tool.text + "\""};
  }
  rule.tool = tool.text;
  bool ended = false;
  for (auto it = tokens.begin() + 1; it != arrow; ++it) {
    Matcher m{Matcher::Exact, it->text};
    if (it->tilde) {
      m.kind = Matcher::Contains;
    } else if (it->is("*")) {
      m.kind = Matcher::Any;
    } else if (it->is("$")) {
      m.kind = Matcher::End;
    }
    if (ended && m.kind != Matcher::Contains) throw RuleError{"only ~ matchers may follow $"};
    if (m.kind == Matcher::End) ended = true;
    rule.matchers.push_back(std::move(m));
  }
  for (auto it = arrow + 1; it != tokens.end(); ++it) {
    if (it->quoted || it->tilde) throw RuleError{"expected an action, got \"" + it->text + "\""};
    std::string keyword = it->text;
    if (++it == tokens.end()) throw RuleError{keyword + " needs an argument"};
    if (!rule.actions.empty() && rule.actions.back().kind == Action::Exit) {
      throw RuleError{"exit must be the last action"};
    }
    if (keyword == "exit") {
      rule.actions.push_back({Action::Exit, "", parseNumber(*it, 255, keyword)});
    } else if (keyword == "stdout") {
      rule.actions.push_back({Action::Stdout, it->text, 0});
    } else if (keyword == "stderr") {
      rule.actions.push_back({Action::Stderr, it->text, 0});
    } else if (keyword == "sleep") {
      rule.actions.push_back({Action::Sleep, "", parseNumber(*it, 3600000, keyword)});
    } else if (keyword == "times") {
      if (rule.times) throw RuleError{"times given twice"};
      rule.times = parseNumber(*it, 999999999, keyword);
      if (*rule.times == 0) throw RuleError{"times must be at least 1"};
    } else {
      throw RuleError{"unknown action \"" + keyword + "\""};
    }
  }
  if (rule.actions.empty()) throw RuleError{"no action after =>"};
  return rule;
}

bool matches(const Rule& rule, const std::string& tool, const Args& argv) {
  if (rule.tool != "*" && rule.tool != tool) return false;
  size_t pos = 1;
  for (const auto& m : rule.matchers) {
    switch (m.kind) {
      case Matcher::Exact:
        if (pos >= argv.size() || argv[pos] != m.text) return false;
        ++pos;
        break;
      case Matcher::Any:
        if (pos >= argv.size()) return false;
        ++pos;
        break;
      case Matcher::End:
        if (pos != argv.size()) return false;
        break;
      case Matcher::Contains:
        if (std::none_of(argv.begin() + 1, argv.end(),
                         [&](auto& a) { return a.find(m.text) != std::string::npos; })) {
          return false;
        }
        break;
    }
  }
  return true;
}

std::string fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// Returns the rule to apply, bumping its hit count when it is limited. Called
// under the exclusive lock so that "times 1" holds across parallel runs.
std::optional<Rule> selectRule(const std::string& dir, const std::string& tool, const Args& argv) {
  std::string rulesPath = dir + "/rules.txt";
  auto text = readFile(rulesPath);
  if (!text) return std::nullopt;
  std::vector<Rule> rules;
  int lineno = 0;
  for (const std::string& line : splitLines(*text)) {
    ++lineno;
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    try {
      rules.push_back(parseRule(line, lineno));
    } catch (const RuleError& e) {
      throw SimError{rulesPath + ":" + std::to_string(lineno) + ": " + e.message};
    }
  }
  std::string hitsPath = dir + "/rules.hits";
  std::string key = fnv1a(*text);
  std::map<int, long> hits;  // line -> count, for this rules text only
  std::vector<std::string> otherHits;
  if (auto h = readFile(hitsPath)) {
    for (const std::string& line : splitLines(*h)) {
      auto f = splitSpaces(line);
      if (f.size() == 3 && f[0] == key) {
        hits[std::stoi(std::string(f[1]))] = std::stol(std::string(f[2]));
      }
    }
  }
  for (const Rule& r : rules) {
    if (!matches(r, tool, argv)) continue;
    if (r.times) {
      long& count = hits[r.line];
      if (count >= *r.times) continue;
      ++count;
      std::string content;
      for (const auto& [line, n] : hits) {
        content += key + " " + std::to_string(line) + " " + std::to_string(n) + "\n";
      }
      writeFileAtomic(hitsPath, content);
    }
    return r;
  }
  return std::nullopt;
}

// Runs the rule's actions; returns the exit status if the rule ends the run.
std::optional<int> applyRule(const Rule& rule) {
  for (const Action& a : rule.actions) {
    switch (a.kind) {
      case Action::Exit:
        return static_cast<int>(a.number);
      case Action::Stdout:
        out(a.text + "\n");
        std::fflush(stdout);
        break;
      case Action::Stderr:
        err(a.text + "\n");
        break;
      case Action::Sleep:
        std::this_thread::sleep_for(std::chrono::milliseconds(a.number));
        break;
    }
  }
  return std::nullopt;
}

// --------------------------------------------------------------------- tools

std::optional<uint32_t> parseIpv4(const std::string& s) {
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string formatIpv4(uint32_t v) {
  in_addr a{};
  a.s_addr = htonl(v);
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

uint32_t maskOf(int prefix) {
  return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
}

// Canonical key for a destination, or nullopt when route would say "bad address".
std::optional<std::string> canonicalDest(bool host, const std::string& dest) {
  if (host) {
    auto a = parseIpv4(dest);
    if (!a) return std::nullopt;
    return formatIpv4(*a);
  }
  size_t slash = dest.find('/');
  auto a = parseIpv4(dest.substr(0, slash));
  if (!a) return std::nullopt;
  int prefix;
  if (slash != std::string::npos) {
    std::string p = dest.substr(slash + 1);
    if (p.empty() || p.size() > 2 ||
        !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    prefix = std::stoi(p);
    if (prefix > 32) return std::nullopt;
  } else {
    uint32_t first = *a >> 24;
    prefix = *a == 0 ? 0 : first < 128 ? 8 : first < 192 ? 16 : first < 224 ? 24 : 32;
    if ((*a & ~maskOf(prefix)) != 0) prefix = 32;
  }
  return formatIpv4(*a & maskOf(prefix)) + "/" + std::to_string(prefix);
}

int runRoute(const std::string& dir, const Args& argv) {
  if (argv.size() != 5 || (argv[1] != "add" && argv[1] != "delete") ||
      (argv[2] != "-host" && argv[2] != "-net")) {
    err("usage: route [-dnqtv] command [[modifiers] args]\n");
    return kExitUsage;
  }
  const std::string& cmd = argv[1];
  bool host = argv[2] == "-host";
  auto dest = canonicalDest(host, argv[3]);
  if (!dest) {
    err("route: bad address: " + argv[3] + "\n");
    return kExitNoHost;
  }
  if (!parseIpv4(argv[4])) {
    err("route: bad address: " + argv[4] + "\n");
    return kExitNoHost;
  }
  std::string kind = host ? "host" : "net";
  std::string echo = cmd + " " + kind + " " + argv[3] + ": gateway " + argv[4];

  StateLock lock(dir, StateLock::Mode::Exclusive);
  State st = loadState(dir);
  auto it = std::find_if(st.routes.begin(), st.routes.end(),
                         [&](const Route& r) { return r.kind == kind && r.dest == *dest; });
  if (cmd == "add") {
    if (it != st.routes.end()) {
      err("route: writing to routing socket: File exists\n");
      out(echo + ": File exists\n");
      return 1;
    }
    st.routes.push_back(Route{kind, *dest, argv[4]});
  } else {
    if (it == st.routes.end()) {
      err("route: writing to routing socket: not in table\n");
      out(echo + ": not in table\n");
      return 1;
    }
    st.routes.erase(it);
  }
  saveState(dir, st);
  out(echo + "\n");
  return 0;
}

// Asks the kernel rather than /sys/class/net: sysfs shows the namespace it was
// mounted in, which in a sandbox that did not remount it is the host's.
bool deviceExists(const std::string& dev) {
  return dev.size() < IFNAMSIZ && ::if_nametoindex(dev.c_str()) != 0;
}

std::string ifconfigText(const std::string& dev, const Iface& i) {
  return dev + ": flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1500\n\tinet " + i.local +
         " --> " + i.remote + "\n";
}

int runIfconfig(const std::string& dir, const Args& argv) {
  if (argv.size() == 1 || argv.size() == 2) {
    StateLock lock(dir, StateLock::Mode::Shared);
    State st = loadState(dir);
    if (argv.size() == 1) {
      for (const auto& [dev, i] : st.ifaces) out(ifconfigText(dev, i));
      return 0;
    }
    auto it = st.ifaces.find(argv[1]);
    if (it != st.ifaces.end()) {
      out(ifconfigText(it->first, it->second));
      return 0;
    }
    if (deviceExists(argv[1])) {
      out(argv[1] + ": flags=8010<POINTOPOINT,MULTICAST> mtu 1500\n");
      return 0;
    }
    err("ifconfig: interface " + argv[1] + " does not exist\n");
    return 1;
  }
  if (argv.size() != 5 || argv[4] != "up") {
    err("usage: ifconfig [-L] [-d] [-m] [-r] [-u] [-v] [-C] interface address_family "
        "[address [dest_address]] [parameters]\n");
    return 1;
  }
  const std::string& dev = argv[1];
  if (!deviceExists(dev)) {
    err("ifconfig: interface " + dev + " does not exist\n");
    return 1;
  }
  for (size_t k : {2, 3}) {
    if (!parseIpv4(argv[k])) {
      err("ifconfig: " + argv[k] + ": bad value\n");
      return 1;
    }
  }
  StateLock lock(dir, StateLock::Mode::Exclusive);
  State st = loadState(dir);
  st.ifaces[dev] = Iface{argv[2], argv[3]};
  saveState(dir, st);
  return 0;
}

bool validIp(const std::string& s) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

int runNetworksetup(const std::string& dir, const Args& argv) {
  if (argv.size() < 2) {
    err("Usage: networksetup -setdnsservers <networkservice> <dns1> [dns2] [...]\n");
    return 1;
  }
  const std::string& opt = argv[1];
  bool v6 = opt == "-setv6off" || opt == "-setv6automatic";
  if (!v6 && opt != "-setdnsservers") {
    err("** Error: Unknown option: " + opt + "\n");
    return 1;
  }
  if ((v6 && argv.size() != 3) || (!v6 && argv.size() < 4) || argv[2].empty()) {
    err("** Error: The parameters were not valid.\n");
    return 1;
  }
  const std::string& name = argv[2];
  Args servers(argv.begin() + 3, argv.end());
  bool empty = servers.size() == 1 && servers[0] == "empty";
  if (!v6 && !empty) {
    for (const auto& s : servers) {
      if (!validIp(s)) {
        err("** Error: " + s + " is not a valid IP address.\n");
        return 1;
      }
    }
  }
  StateLock lock(dir, StateLock::Mode::Exclusive);
  State st = loadState(dir);
  Service& svc = st.services[name];
  if (v6) {
    svc.ipv6 = opt == "-setv6off" ? "off" : "automatic";
  } else if (empty) {
    svc.dns = DnsState::Empty;
    svc.servers.clear();
  } else {
    svc.dns = DnsState::Set;
    svc.servers = servers;
  }
  saveState(dir, st);
  return 0;
}

[[noreturn]] void execPkill(const Args& argv) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::vector<char*> cargv;
  std::string name = "pkill";
  cargv.push_back(name.data());
  for (size_t i = 1; i < argv.size(); ++i) cargv.push_back(const_cast<char*>(argv[i].c_str()));
  cargv.push_back(nullptr);
  ::execv(kPgrep, cargv.data());
  err(std::string("pkill: cannot run ") + kPgrep + ": " + std::strerror(errno) + "\n");
  std::exit(3);  // pkill's status for a fatal error
}

// -------------------------------------------------------------------- dump

std::string display(const std::string& s) {
  std::string r = "\"";
  char buf[8];
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      r += '\\';
      r += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      r += buf;
    } else {
      r += static_cast<char>(c);
    }
  }
  return r + "\"";
}

// Plain when it is an ordinary token, quoted when it could be misread.
std::string word(const std::string& s) {
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return c > 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  return plain ? s : display(s);
}

int dump(const std::string& dir) {
  StateLock lock(dir, StateLock::Mode::Shared);
  State st = loadState(dir);
  auto routes = st.routes;
  auto sortKey = [](const Route& r) {
    size_t slash = r.dest.find('/');
    uint32_t addr = parseIpv4(r.dest.substr(0, slash)).value_or(0);
    int prefix = slash == std::string::npos ? 32 : std::atoi(r.dest.c_str() + slash + 1);
    return std::tuple(r.kind, addr, prefix, r.gateway);
  };
  std::sort(routes.begin(), routes.end(),
            [&](const Route& a, const Route& b) { return sortKey(a) < sortKey(b); });
  out("routes:\n");
  if (routes.empty()) out("  (none)\n");
  for (const auto& r : routes) out("  " + r.kind + " " + r.dest + " gateway " + r.gateway + "\n");
  out("services:\n");
  if (st.services.empty()) out("  (none)\n");
  for (const auto& [name, svc] : st.services) {
    std::string dns;
    if (svc.dns == DnsState::Unset) {
      dns = "unset";
    } else if (svc.dns == DnsState::Empty) {
      dns = "empty";
    } else {
      for (const auto& s : svc.servers) dns += (dns.empty() ? "" : " ") + word(s);
      dns = "[" + dns + "]";
    }
    out("  " + display(name) + " ipv6=" + svc.ipv6 + " dns=" + dns + "\n");
  }
  out("interfaces:\n");
  if (st.ifaces.empty()) out("  (none)\n");
  for (const auto& [dev, i] : st.ifaces) {
    out("  " + word(dev) + " " + word(i.local) + " --> " + word(i.remote) + "\n");
  }
  return 0;
}

int usage() {
  err("usage: macos-tool-sim --dump [STATE_DIR]\n"
      "  or run as route, ifconfig, networksetup, xattr or pkill (by argv[0])\n");
  return kExitUsage;
}

int run(int argc, char** argv) {
  Args args(argv, argv + argc);
  if (args.empty()) return usage();
  std::string tool = args[0].substr(args[0].rfind('/') + 1);
  if (tool != "route" && tool != "ifconfig" && tool != "networksetup" && tool != "xattr" &&
      tool != "pkill") {
    if (args.size() >= 2 && args.size() <= 3 && args[1] == "--dump") {
      if (args.size() == 3) ::setenv("TARNIK_SIM_DIR", args[2].c_str(), 1);
      return dump(stateDir());
    }
    return usage();
  }
  std::string dir = stateDir();
  std::optional<Rule> rule;
  {
    StateLock lock(dir, StateLock::Mode::Exclusive);
    journal(dir, tool, args);
    rule = selectRule(dir, tool, args);
  }
  if (rule) {
    if (auto status = applyRule(*rule)) return *status;
  }
  if (tool == "route") return runRoute(dir, args);
  if (tool == "ifconfig") return runIfconfig(dir, args);
  if (tool == "networksetup") return runNetworksetup(dir, args);
  if (tool == "pkill") execPkill(args);
  return 0;  // xattr: recording it is all the tests need
}

}  // namespace
}  // namespace tarnik::sim

int main(int argc, char** argv) {
  try {
    return tarnik::sim::run(argc, argv);
  } catch (const tarnik::sim::SimError& e) {
    std::fprintf(stderr, "macos-tool-sim: %s\n", e.message.c_str());
    return tarnik::sim::kExitSoftware;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "macos-tool-sim: %s\n", e.what());
    return tarnik::sim::kExitSoftware;
  }
}
