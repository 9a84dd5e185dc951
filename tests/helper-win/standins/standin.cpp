// Stands in for a Windows system tool (route, netsh, reg, ipconfig,
// taskkill) in the tests: records how it was started and does what the test
// asks through the environment.
//
//   TARNIK_STANDIN_JOURNAL  file to append the record of this run to
//   TARNIK_STANDIN_SCRIPT   writes to make, '|'-separated: "o:text" to standard
//                           output, "e:text" to standard error, in that order
//   TARNIK_STANDIN_WAIT     file whose appearance ends the run (up to 60 s)
//   TARNIK_STANDIN_EXIT     exit code, 0 by default
//   TARNIK_STANDIN_PROBE_HANDLE, TARNIK_STANDIN_PROBE_PATH
//                           a handle value and the file it refers to in the
//                           test; recorded is whether this process holds that
//                           file under that value, that is, inherited it
//
// A record is "begin", then "path" (this program's file), "argc", one "arg"
// line per argument in hexadecimal UTF-8, "stdin" (bytes read before the end
// of the stream), "show" (whether the start-up asked for a hidden window),
// "probe" (inherited, absent, or none asked), and "end"; each record is
// written with one call.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring env(const wchar_t* name) {
  wchar_t buffer[32768];
  DWORD n = ::GetEnvironmentVariableW(name, buffer, 32768);
  return n > 0 && n < 32768 ? std::wstring(buffer, n) : std::wstring();
}

std::string hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

void writeAll(HANDLE h, const std::string& s) {
  DWORD n = 0;
  if (h != nullptr && h != INVALID_HANDLE_VALUE) ::WriteFile(h, s.data(), s.size(), &n, nullptr);
}

bool sameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  return ::GetFileInformationByHandle(a, &x) && ::GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

std::string probe() {
  std::wstring value = env(L"TARNIK_STANDIN_PROBE_HANDLE");
  std::wstring path = env(L"TARNIK_STANDIN_PROBE_PATH");
  if (value.empty() || path.empty()) return "none";
  HANDLE candidate =
      reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(value.c_str(), nullptr, 10)));
  HANDLE file =
      ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "unreadable";
  bool held = sameFile(candidate, file);
  ::CloseHandle(file);
  return held ? "inherited" : "absent";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Read standard input to its end first: it must be the null device, which
  // ends at once.
  std::size_t stdinBytes = 0;
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in != nullptr && in != INVALID_HANDLE_VALUE) {
    char buffer[256];
    DWORD n = 0;
    while (::ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0) stdinBytes += n;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  ::GetStartupInfoW(&si);
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);

  std::wstring journal = env(L"TARNIK_STANDIN_JOURNAL");
  if (!journal.empty()) {
    std::string record = "begin\npath " + utf8(self) + "\nargc " + std::to_string(argc - 1) + "\n";
    for (int i = 1; i < argc; ++i) record += "arg " + hex(utf8(argv[i])) + "\n";
    record += "stdin " + std::to_string(stdinBytes) + "\n";
    bool hidden = (si.dwFlags & STARTF_USESHOWWINDOW) != 0 && si.wShowWindow == SW_HIDE;
    record += std::string("show ") + (hidden ? "hidden" : "default") + "\n";
    record += "probe " + probe() + "\nend\n";
    HANDLE j = ::CreateFileW(journal.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_ALWAYS, 0, nullptr);
    writeAll(j, record);
    if (j != INVALID_HANDLE_VALUE) ::CloseHandle(j);
  }

  std::string script = utf8(env(L"TARNIK_STANDIN_SCRIPT").c_str());
  std::size_t start = 0;
  while (start < script.size()) {
    std::size_t end = script.find('|', start);
    if (end == std::string::npos) end = script.size();
    std::string item = script.substr(start, end - start);
    if (item.size() >= 2 && item[1] == ':') {
      HANDLE h = ::GetStdHandle(item[0] == 'e' ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
      writeAll(h, item.substr(2));
    }
    start = end + 1;
  }

  std::wstring wait = env(L"TARNIK_STANDIN_WAIT");
  for (int i = 0; !wait.empty() && i < 3000; ++i) {
    if (::GetFileAttributesW(wait.c_str()) != INVALID_FILE_ATTRIBUTES) break;
    ::Sleep(20);
  }
  std::wstring code = env(L"TARNIK_STANDIN_EXIT");
  return code.empty() ? 0 : static_cast<int>(std::wcstoul(code.c_str(), nullptr, 10));
}
