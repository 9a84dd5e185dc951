#include "win_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "win32.hpp"

namespace tarnik::test {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
  return s;
}

namespace {

std::filesystem::path uniqueTempPath(const wchar_t* stem) {
  static int counter = 0;
  wchar_t temp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, temp);
  return std::filesystem::path(temp) /
         (std::wstring(stem) + std::to_wstring(::GetCurrentProcessId()) + L"-" +
          std::to_wstring(++counter));
}

// A server thread of an earlier case may have fetched a capture's handle
// just before the capture ended and write through it later. Closed, that
// handle value would soon name another object: a late line written into a
// pipe end nobody reads never returns, and the log's lock it holds then stops
// every other thread's log line, so the next case's server never answers.
// Kept open until the program ends, the value keeps naming the old file.
void retire(HANDLE file) {
  static std::mutex mu;
  static std::vector<tarnik::win::UniqueHandle> retired;
  std::lock_guard lock(mu);
  retired.emplace_back(file);
}

}  // namespace

StderrCapture::StderrCapture() : path_(uniqueTempPath(L"tarnik-stderr-")) {
  // Shared for deletion: the file is removed while a retired handle holds it.
  file_ = ::CreateFileW(path_.c_str(), GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        CREATE_ALWAYS, 0, nullptr);
  saved_ = ::GetStdHandle(STD_ERROR_HANDLE);
  ::SetStdHandle(STD_ERROR_HANDLE, file_);
}

StderrCapture::~StderrCapture() {
  ::SetStdHandle(STD_ERROR_HANDLE, saved_);
  retire(file_);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

std::string StderrCapture::text() const {
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> StderrCapture::messages() const {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[tarnik-helper-win\] )");
  std::vector<std::string> out;
  std::string all = text();
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    std::string line =
        all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? all.size() : end + 1;
    std::smatch m;
    if (std::regex_search(line, m, stamp)) {
      out.push_back(line.substr(m.length(0)));
    } else {
      out.push_back("<no stamp> " + line);
    }
  }
  return out;
}

ScratchDir::ScratchDir() : path_(uniqueTempPath(L"tarnik-scratch-")) {
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const wchar_t* name, const std::wstring* value) : name_(name) {
  wchar_t buffer[32768];
  DWORD n = ::GetEnvironmentVariableW(name, buffer, 32768);
  had_ = n > 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
  if (had_) old_.assign(buffer, n);
  ::SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
}

ScopedEnv::~ScopedEnv() {
  ::SetEnvironmentVariableW(name_.c_str(), had_ ? old_.c_str() : nullptr);
}

std::filesystem::path programDir() {
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(std::wstring(self, n)).parent_path();
}

std::filesystem::path standinDir() {
  return programDir() / "standins";
}
std::filesystem::path shadowDir() {
  return programDir() / "shadow";
}

std::vector<StandinRun> readJournal(const std::filesystem::path& journal) {
  auto unhex = [](const std::string& h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
      out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    }
    return out;
  };
  std::vector<StandinRun> runs;
  std::ifstream in(journal, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::string key = line.substr(0, line.find(' '));
    std::string value = line.size() > key.size() ? line.substr(key.size() + 1) : "";
    if (key == "begin") runs.emplace_back();
    if (runs.empty()) continue;
    if (key == "path") runs.back().path = value;
    if (key == "arg") runs.back().args.push_back(unhex(value));
    if (key == "stdin") runs.back().stdinBytes = value;
    if (key == "show") runs.back().show = value;
    if (key == "probe") runs.back().probe = value;
  }
  return runs;
}

bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec);
}

namespace {

// Far past any answer a working server gives, even on a loaded machine, and
// well short of the limit the wine runner puts on the whole program.
constexpr DWORD kPipeIoLimitMs = 30000;

// Waits for an overlapped read or write that `started` reports on. One the
// server leaves pending past the limit fails the case and is cancelled, so a
// stuck server shows up as a failed case rather than a hung program.
bool finishTransfer(HANDLE pipe, OVERLAPPED& ov, BOOL started, const char* what, DWORD& n) {
  n = 0;
  if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
  if (::WaitForSingleObject(ov.hEvent, kPipeIoLimitMs) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "a pipe " << what << " got no answer from the server in "
                  << kPipeIoLimitMs / 1000 << " s";
    ::CancelIoEx(pipe, &ov);
  }
  return ::GetOverlappedResult(pipe, &ov, &n, TRUE) != FALSE;
}

}  // namespace

PipeClient::PipeClient(const std::string& name, bool waitForPipe) {
  std::wstring w = wide(name);
  for (int attempt = 0; attempt < 500; ++attempt) {
    h_ = ::CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h_ != INVALID_HANDLE_VALUE) return;
    error_ = ::GetLastError();
    if (error_ == ERROR_FILE_NOT_FOUND && waitForPipe) {
      ::Sleep(10);
    } else if (error_ == ERROR_PIPE_BUSY && waitForPipe) {
      ::WaitNamedPipeW(w.c_str(), NMPWAIT_USE_DEFAULT_WAIT);
    } else {
      return;
    }
  }
}

PipeClient::~PipeClient() {
  close();
}

void PipeClient::close() {
  if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  h_ = INVALID_HANDLE_VALUE;
}

bool PipeClient::write(const std::string& bytes) {
  tarnik::win::UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return false;
  OVERLAPPED ov{};
  ov.hEvent = done.get();
  BOOL started = ::WriteFile(h_, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &ov);
  DWORD n = 0;
  return finishTransfer(h_, ov, started, "write", n) && n == bytes.size();
}

std::string PipeClient::readLines(int count) {
  tarnik::win::UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::string out;
  int seen = 0;
  while (done && seen < count) {
    char c[4096];
    OVERLAPPED ov{};
    ov.hEvent = done.get();
    BOOL started = ::ReadFile(h_, c, sizeof c, nullptr, &ov);
    DWORD n = 0;
    if (!finishTransfer(h_, ov, started, "read", n) || n == 0) break;
    out.append(c, n);
    for (DWORD i = 0; i < n; ++i) seen += c[i] == '\n';
  }
  return out;
}

}  // namespace tarnik::test
