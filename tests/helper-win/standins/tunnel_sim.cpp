// tunnel-sim: stands in for the Windows tools the tunnel runs (route, netsh,
// reg, ipconfig, taskkill), for tun2socks, and for the client process in the
// tunnel tests under wine. It is built once per role; the role is the name of
// its own executable ("route.exe" acts as route).
//
// Everything lives in the state directory STATE: %TARNIK_SIM_DIR%, or
// C:\tarnik-sim (inside the private wine prefix of the run) when unset, so a
// service started by the service control manager finds the same directory as
// the test. Every change to the files below is made under an exclusive lock
// on STATE\state.lock: the helper runs tools from several threads at once.
//
// Words in the files are encoded: the empty text is written "" and bytes up
// to 0x20, 0x7f, '%' and '"' as %XX, so every line splits at blanks.
//
// STATE\journal.txt  one line per run, appended before anything else
//                    happens: the role, then each argument.
// STATE\state.txt    the simulated machine, a record per line; tests may seed
//                    it:
//     route DEST MASK GATEWAY
//     iface NAME ADDR MASK GATEWAY
//     dns NAME SERVER...
//     winhttp SETTING                      ("direct" after a reset)
//     reg KEY VALUE TYPE DATA
//     flushdns COUNT
// STATE\rules.txt    optional; steers single runs. A rule per line:
//     ROLE [MATCHER...] => ACTION...
//   Matchers are tried against the arguments in order: a word matches an
//   argument equal to it (encoded as above), "*" any one argument, "$" the
//   end of the arguments. The first rule that matches applies. Actions, in
//   the order written:
//     say WORD   print WORD and a line break on standard output
//     wait NAME  wait until STATE\NAME exists (at most 120 s)
//     exit N     end with exit code N without doing the tool's work
//   Without "exit" the tool's work follows.
// STATE\tun2socks.mode   "run" (the default) or "exit".
// STATE\tun2socks.txt    one line per tun2socks start:
//     start PID DEVICE show=hidden|default stdin=K stdout=K stderr=K
//   K is null (the null device), console, file, pipe or none.
// STATE\device-NAME      the process id of the tun2socks that holds the TUN
//                        device NAME; netsh finds an interface only while
//                        that process runs, as the device goes with it.
//
// Roles:
//   route add DEST mask MASK GATEWAY      fails when DEST MASK is present
//   route delete DEST mask MASK [GATEWAY] removes every route with that
//                                         destination and mask (and gateway)
//   route print
//   netsh interface ip set address name=N source=static addr=A mask=M gateway=G
//   netsh interface ip set dns N static SERVER
//   netsh interface ip add dns N SERVER index=K
//   netsh winhttp reset proxy
//   reg add KEY /v VALUE /t TYPE /d DATA /f
//   ipconfig /flushdns
//   taskkill /F /IM IMAGE                 ends every process of that image
//   tun2socks -device tun://NAME -proxy socks5://127.0.0.1:PORT
//                                         runs until ended, or in mode
//                                         "exit" ends at once with code 1
//   simctl dump                           the state (an interface's records
//                                         only while its device exists), then
//                                         "process IMAGE PID" for each running
//                                         tun2socks.exe
//   simctl client NAME                    writes its id to STATE\NAME.pid and
//                                         runs until STATE\NAME.release exists
//   simctl alive PID                      exit code 0 while PID runs, else 1
//   simctl allowlist PATH...              writes the helper's tun2socks
//                                         allow-list to the registry
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using Words = std::vector<std::string>;

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string s(n, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
  return s;
}

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(n, L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string encode(const std::string& s) {
  if (s.empty()) return "\"\"";
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f || c == '%' || c == '"') {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string decode(const std::string& s) {
  if (s == "\"\"") return {};
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::strtoul(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

Words splitBlanks(const std::string& line) {
  Words words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

std::wstring env(const wchar_t* name) {
  wchar_t buffer[32768];
  DWORD n = ::GetEnvironmentVariableW(name, buffer, 32768);
  return n > 0 && n < 32768 ? std::wstring(buffer, n) : std::wstring();
}

std::wstring stateDir() {
  std::wstring dir = env(L"TARNIK_SIM_DIR");
  if (dir.empty()) dir = L"C:\\tarnik-sim";
  ::CreateDirectoryW(dir.c_str(), nullptr);
  return dir;
}

std::wstring statePath(const std::string& name) {
  return stateDir() + L"\\" + wide(name);
}

bool exists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<std::string> readFile(const std::wstring& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string content;
  char buffer[4096];
  DWORD n = 0;
  while (::ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) content.append(buffer, n);
  ::CloseHandle(h);
  return content;
}

void writeFile(const std::wstring& path, const std::string& content, bool append) {
  HANDLE h = ::CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           append ? OPEN_ALWAYS : CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  ::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
  ::CloseHandle(h);
}

Words lines(const std::string& text) {
  Words out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
    start = end + 1;
  }
  return out;
}

// Held for as long as the object lives.
class StateLock {
 public:
  StateLock() {
    file_ = ::CreateFileW(statePath("state.lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
    OVERLAPPED o{};
    if (file_ != INVALID_HANDLE_VALUE) ::LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &o);
  }
  ~StateLock() {
    if (file_ == INVALID_HANDLE_VALUE) return;
    OVERLAPPED o{};
    ::UnlockFileEx(file_, 0, 1, 0, &o);
    ::CloseHandle(file_);
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

// The records of state.txt, decoded.
std::vector<Words> readState() {
  std::vector<Words> records;
  for (const auto& line : lines(readFile(statePath("state.txt")).value_or(""))) {
    Words r;
    for (const auto& w : splitBlanks(line)) r.push_back(decode(w));
    if (!r.empty()) records.push_back(r);
  }
  return records;
}

void writeState(const std::vector<Words>& records) {
  std::string text;
  for (const auto& r : records) {
    for (std::size_t i = 0; i < r.size(); ++i) text += (i ? " " : "") + encode(r[i]);
    text += "\n";
  }
  std::wstring temp = statePath("state.txt.new");
  writeFile(temp, text, false);
  ::MoveFileExW(temp.c_str(), statePath("state.txt").c_str(), MOVEFILE_REPLACE_EXISTING);
}

void out(const std::string& text) {
  DWORD n = 0;
  HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (h != nullptr && h != INVALID_HANDLE_VALUE) {
    ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  }
}

void err(const std::string& text) {
  DWORD n = 0;
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h != nullptr && h != INVALID_HANDLE_VALUE) {
    ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  }
}

bool processAlive(DWORD pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return false;
  DWORD code = 0;
  bool alive = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  ::CloseHandle(h);
  return alive;
}

bool waitForFile(const std::wstring& path, int seconds) {
  for (int i = 0; i < seconds * 50; ++i) {
    if (exists(path)) return true;
    ::Sleep(20);
  }
  return false;
}

// --- rules --------------------------------------------------------------------

// The exit code a rule ends the run with, if it says so.
std::optional<int> applyRules(const std::string& role, const Words& args) {
  for (const auto& line : lines(readFile(statePath("rules.txt")).value_or(""))) {
    Words w = splitBlanks(line);
    if (w.empty() || w[0][0] == '#' || w[0] != role) continue;
    std::size_t arrow = 1;
    while (arrow < w.size() && w[arrow] != "=>") ++arrow;
    if (arrow == w.size()) continue;
    bool match = true;
    std::size_t a = 0;
    for (std::size_t m = 1; m < arrow && match; ++m) {
      if (w[m] == "$") {
        match = a == args.size();
      } else if (a >= args.size()) {
        match = false;
      } else {
        match = w[m] == "*" || decode(w[m]) == args[a];
        ++a;
      }
    }
    if (!match) continue;
    for (std::size_t i = arrow + 1; i + 1 < w.size(); i += 2) {
      if (w[i] == "say") out(decode(w[i + 1]) + "\r\n");
      if (w[i] == "wait") waitForFile(statePath(decode(w[i + 1])), 120);
      if (w[i] == "exit") return std::atoi(w[i + 1].c_str());
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// --- the tools ----------------------------------------------------------------

bool isIPv4(const std::string& s) {
  int fields = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      value = value * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start || value > 255) return false;
    ++fields;
    if (i == s.size()) return fields == 4;
    if (s[i] != '.' || fields == 4) return false;
    ++i;
  }
}

int route(const Words& a) {
  std::string verb = a.empty() ? "" : lower(a[0]);
  if (verb == "print" && a.size() == 1) {
    out("IPv4 Route Table\r\n");
    for (const auto& r : readState()) {
      if (r.size() == 4 && r[0] == "route") out(r[1] + " " + r[2] + " " + r[3] + "\r\n");
    }
    return 0;
  }
  bool add = verb == "add" && a.size() == 5;
  bool del = verb == "delete" && (a.size() == 4 || a.size() == 5);
  if ((!add && !del) || lower(a[2]) != "mask") {
    out("Manipulates network routing tables.\r\n\r\nROUTE [-f] [-p] [-4|-6] command "
        "[destination]\r\n");
    return 1;
  }
  const std::string& dest = a[1];
  const std::string& mask = a[3];
  if (!isIPv4(dest)) {
    out("The route " + std::string(add ? "addition" : "deletion") +
        " failed: bad destination address " + dest + "\r\n");
    return 1;
  }
  if (!isIPv4(mask) || (a.size() == 5 && !isIPv4(a[4]))) {
    out("The route " + std::string(add ? "addition" : "deletion") +
        " failed: The parameter is incorrect.\r\n");
    return 1;
  }
  auto state = readState();
  if (add) {
    for (const auto& r : state) {
      if (r.size() == 4 && r[0] == "route" && r[1] == dest && r[2] == mask) {
        out("The route addition failed: The object already exists.\r\n");
        return 1;
      }
    }
    state.push_back({"route", dest, mask, a[4]});
    writeState(state);
    out(" OK!\r\n");
    return 0;
  }
  std::vector<Words> kept;
  int removed = 0;
  for (const auto& r : state) {
    bool hit = r.size() == 4 && r[0] == "route" && r[1] == dest && r[2] == mask &&
               (a.size() == 4 || r[3] == a[4]);
    if (hit) {
      ++removed;
    } else {
      kept.push_back(r);
    }
  }
  if (removed == 0) {
    out("The route deletion failed: Element not found.\r\n");
    return 1;
  }
  writeState(kept);
  out(" OK!\r\n");
  return 0;
}

// True while a running tun2socks holds the device.
bool interfaceExists(const std::string& name) {
  auto pid = readFile(statePath("device-" + name));
  return pid && processAlive(std::strtoul(pid->c_str(), nullptr, 10));
}

std::optional<std::string> valueOf(const std::string& arg, const std::string& key) {
  if (lower(arg.substr(0, key.size() + 1)) != key + "=") return std::nullopt;
  return arg.substr(key.size() + 1);
}

int netsh(const Words& a) {
  auto state = readState();
  auto notFound = [] {
    out("Element not found.\r\n\r\n");
    return 1;
  };
  if (a.size() == 3 && a[0] == "winhttp" && a[1] == "reset" && a[2] == "proxy") {
    bool found = false;
    for (auto& r : state) {
      if (r.size() >= 1 && r[0] == "winhttp") {
        r = {"winhttp", "direct"};
        found = true;
      }
    }
    if (!found) state.push_back({"winhttp", "direct"});
    writeState(state);
    out("\r\nCurrent WinHTTP proxy settings:\r\n\r\n    Direct access (no proxy server).\r\n\r\n");
    return 0;
  }
  if (a.size() == 9 && a[0] == "interface" && a[1] == "ip" && a[2] == "set" && a[3] == "address") {
    auto name = valueOf(a[4], "name");
    auto source = valueOf(a[5], "source");
    auto addr = valueOf(a[6], "addr");
    auto mask = valueOf(a[7], "mask");
    auto gateway = valueOf(a[8], "gateway");
    if (name && source == "static" && addr && mask && gateway) {
      if (!interfaceExists(*name)) return notFound();
      std::vector<Words> kept;
      for (const auto& r : state) {
        if (!(r.size() >= 2 && r[0] == "iface" && r[1] == *name)) kept.push_back(r);
      }
      kept.push_back({"iface", *name, *addr, *mask, *gateway});
      writeState(kept);
      return 0;
    }
  }
  if (a.size() == 7 && a[0] == "interface" && a[1] == "ip" && a[2] == "set" && a[3] == "dns" &&
      a[5] == "static") {
    if (!interfaceExists(a[4])) return notFound();
    std::vector<Words> kept;
    for (const auto& r : state) {
      if (!(r.size() >= 2 && r[0] == "dns" && r[1] == a[4])) kept.push_back(r);
    }
    kept.push_back({"dns", a[4], a[6]});
    writeState(kept);
    return 0;
  }
  if (a.size() == 7 && a[0] == "interface" && a[1] == "ip" && a[2] == "add" && a[3] == "dns") {
    auto index = valueOf(a[6], "index");
    if (index) {
      if (!interfaceExists(a[4])) return notFound();
      std::size_t k = std::strtoul(index->c_str(), nullptr, 10);
      bool found = false;
      for (auto& r : state) {
        if (r.size() >= 2 && r[0] == "dns" && r[1] == a[4]) {
          std::size_t at = k < 1 ? 2 : k + 1;
          if (at > r.size()) at = r.size();
          r.insert(r.begin() + at, a[5]);
          found = true;
        }
      }
      if (!found) state.push_back({"dns", a[4], a[5]});
      writeState(state);
      return 0;
    }
  }
  std::string joined;
  for (const auto& w : a) joined += (joined.empty() ? "" : " ") + w;
  out("The following command was not found: " + joined + ".\r\n");
  return 1;
}

int reg(const Words& a) {
  if (a.size() == 9 && lower(a[0]) == "add" && lower(a[2]) == "/v" && lower(a[4]) == "/t" &&
      lower(a[6]) == "/d" && lower(a[8]) == "/f") {
    auto state = readState();
    std::vector<Words> kept;
    for (const auto& r : state) {
      if (!(r.size() >= 3 && r[0] == "reg" && r[1] == a[1] && r[2] == a[3])) kept.push_back(r);
    }
    kept.push_back({"reg", a[1], a[3], a[5], a[7]});
    writeState(kept);
    out("The operation completed successfully.\r\n");
    return 0;
  }
  err("ERROR: Invalid syntax.\r\nType \"REG ADD /?\" for usage.\r\n");
  return 1;
}

int ipconfig(const Words& a) {
  if (a.size() == 1 && lower(a[0]) == "/flushdns") {
    auto state = readState();
    bool found = false;
    for (auto& r : state) {
      if (r.size() == 2 && r[0] == "flushdns") {
        r[1] = std::to_string(std::strtoul(r[1].c_str(), nullptr, 10) + 1);
        found = true;
      }
    }
    if (!found) state.push_back({"flushdns", "1"});
    writeState(state);
    out("\r\nWindows IP Configuration\r\n\r\nSuccessfully flushed the DNS Resolver Cache.\r\n");
    return 0;
  }
  out("Error: Unrecognized command line\r\n");
  return 1;
}

// Processes whose image name is `image`, letter case ignored.
std::vector<DWORD> processesNamed(const std::string& image) {
  std::vector<DWORD> pids;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return pids;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snapshot, &e); ok; ok = ::Process32NextW(snapshot, &e)) {
    if (lower(utf8(e.szExeFile)) == lower(image) && e.th32ProcessID != ::GetCurrentProcessId()) {
      pids.push_back(e.th32ProcessID);
    }
  }
  ::CloseHandle(snapshot);
  return pids;
}

int taskkill(const Words& a) {
  if (a.size() != 3 || lower(a[0]) != "/f" || lower(a[1]) != "/im") {
    err("ERROR: Invalid syntax.\r\n");
    return 1;
  }
  int ended = 0;
  for (DWORD pid : processesNamed(a[2])) {
    HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (h == nullptr) continue;
    if (::TerminateProcess(h, 1)) {
      ::WaitForSingleObject(h, 10000);
      out("SUCCESS: The process \"" + a[2] + "\" with PID " + std::to_string(pid) +
          " has been terminated.\r\n");
      ++ended;
    }
    ::CloseHandle(h);
  }
  if (ended > 0) return 0;
  err("ERROR: The process \"" + a[2] + "\" not found.\r\n");
  return 128;
}

std::string streamKind(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  DWORD mode = 0;
  switch (::GetFileType(h)) {
    case FILE_TYPE_CHAR:
      return ::GetConsoleMode(h, &mode) ? "console" : "null";
    case FILE_TYPE_DISK:
      return "file";
    case FILE_TYPE_PIPE:
      return "pipe";
    default:
      return "unknown";
  }
}

int tun2socks(const Words& a) {
  const std::string device = a.size() == 4 ? a[1] : "";
  const std::string proxy = a.size() == 4 ? a[3] : "";
  const std::string devicePrefix = "tun://";
  const std::string proxyPrefix = "socks5://127.0.0.1:";
  if (a.size() != 4 || a[0] != "-device" || device.rfind(devicePrefix, 0) != 0 ||
      device.size() == devicePrefix.size() || a[2] != "-proxy" ||
      proxy.rfind(proxyPrefix, 0) != 0 || proxy.size() == proxyPrefix.size()) {
    err("usage: tun2socks -device tun://NAME -proxy socks5://127.0.0.1:PORT\r\n");
    return 2;
  }
  const std::string name = device.substr(devicePrefix.size());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  ::GetStartupInfoW(&si);
  bool hidden = (si.dwFlags & STARTF_USESHOWWINDOW) != 0 && si.wShowWindow == SW_HIDE;
  const std::string pid = std::to_string(::GetCurrentProcessId());
  std::string mode = "run";
  if (auto m = readFile(statePath("tun2socks.mode"))) {
    Words w = splitBlanks(*m);
    if (!w.empty()) mode = w[0];
  }
  {
    StateLock lock;
    writeFile(statePath("tun2socks.txt"),
              "start " + pid + " " + encode(name) + " show=" + (hidden ? "hidden" : "default") +
                  " stdin=" + streamKind(STD_INPUT_HANDLE) + " stdout=" +
                  streamKind(STD_OUTPUT_HANDLE) + " stderr=" + streamKind(STD_ERROR_HANDLE) + "\n",
              true);
    if (mode == "run") writeFile(statePath("device-" + name), pid, false);
  }
  if (mode == "exit") return 1;
  if (mode != "run") return 3;
  ::Sleep(INFINITE);
  return 0;
}

int simctl(const Words& a) {
  if (a.size() == 1 && a[0] == "dump") {
    std::string text;
    {
      StateLock lock;
      text = readFile(statePath("state.txt")).value_or("");
    }
    // An interface's address and DNS servers go with its device.
    for (const auto& line : lines(text)) {
      Words w = splitBlanks(line);
      if (w.size() >= 2 && (w[0] == "iface" || w[0] == "dns") && !interfaceExists(decode(w[1]))) {
        continue;
      }
      out(line + "\n");
    }
    for (DWORD pid : processesNamed("tun2socks.exe")) {
      out("process tun2socks.exe " + std::to_string(pid) + "\n");
    }
    return 0;
  }
  if (a.size() == 2 && a[0] == "client") {
    writeFile(statePath(a[1] + ".pid"), std::to_string(::GetCurrentProcessId()), false);
    return waitForFile(statePath(a[1] + ".release"), 600) ? 0 : 1;
  }
  if (a.size() == 2 && a[0] == "alive") {
    return processAlive(std::strtoul(a[1].c_str(), nullptr, 10)) ? 0 : 1;
  }
  if (!a.empty() && a[0] == "allowlist") {
    std::wstring value;
    for (std::size_t i = 1; i < a.size(); ++i) value += wide(a[i]) + L'\0';
    value += L'\0';
    LSTATUS status = ::RegSetKeyValueW(
        HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\TarnikHelper\\Parameters",
        L"Tun2socksAllowList", REG_MULTI_SZ, value.data(),
        static_cast<DWORD>(value.size() * sizeof(wchar_t)));
    return status == ERROR_SUCCESS ? 0 : 1;
  }
  err("usage: simctl dump | client NAME | alive PID | allowlist PATH...\r\n");
  return 2;
}

std::string roleOfThisProgram() {
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::string path = utf8(std::wstring(self, n));
  std::size_t slash = path.find_last_of("\\/");
  std::string base = lower(slash == std::string::npos ? path : path.substr(slash + 1));
  if (base.size() > 4 && base.substr(base.size() - 4) == ".exe") base.resize(base.size() - 4);
  return base;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::string role = roleOfThisProgram();
  Words args;
  for (int i = 1; i < argc; ++i) args.push_back(utf8(argv[i]));

  if (role != "simctl") {
    std::string record = role;
    for (const auto& a : args) record += " " + encode(a);
    StateLock lock;
    writeFile(statePath("journal.txt"), record + "\n", true);
  }
  if (auto code = applyRules(role, args)) return *code;

  if (role == "tun2socks") return tun2socks(args);
  if (role == "simctl") return simctl(args);
  StateLock lock;
  if (role == "route") return route(args);
  if (role == "netsh") return netsh(args);
  if (role == "reg") return reg(args);
  if (role == "ipconfig") return ipconfig(args);
  if (role == "taskkill") return taskkill(args);
  err("tunnel-sim: no role " + role + "\r\n");
  return 70;
}
