// Helpers for the tests that run under wine: captured standard error, a
// scratch directory, environment changes undone at scope end, the stand-in
// tools' journal, and a pipe client.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tarnik::test {

std::wstring wide(const std::string& utf8);
std::string utf8(const std::wstring& w);

// Redirects the process's standard error into a file while alive; the log
// looks its handle up for every line, so the helper's own lines land there.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const;
  // The log messages: each line checked for the date, time and prefix,
  // which are removed.
  std::vector<std::string> messages() const;

 private:
  std::filesystem::path path_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  HANDLE saved_ = nullptr;
};

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or with no value, removes) an environment variable until scope end.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::wstring* value);
  ScopedEnv(const wchar_t* name, const std::wstring& value) : ScopedEnv(name, &value) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::wstring name_;
  bool had_ = false;
  std::wstring old_;
};

// Where the test program and the stand-ins were built.
std::filesystem::path programDir();
std::filesystem::path standinDir();  // route.exe, netsh.exe, reg.exe, ipconfig.exe, taskkill.exe
std::filesystem::path shadowDir();   // another route.exe

struct StandinRun {
  std::string path;
  std::vector<std::string> args;
  std::string stdinBytes;
  std::string show;
  std::string probe;
};
std::vector<StandinRun> readJournal(const std::filesystem::path& journal);

bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// A client end of a named pipe. Unless told otherwise it waits while every
// instance is busy and while the pipe does not exist yet (the server may
// still be starting). A read or write the server leaves hanging fails the
// case instead of blocking it for good.
class PipeClient {
 public:
  explicit PipeClient(const std::string& name, bool waitForPipe = true);
  ~PipeClient();
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;

  bool connected() const { return h_ != INVALID_HANDLE_VALUE; }
  DWORD error() const { return error_; }
  HANDLE handle() const { return h_; }
  bool write(const std::string& bytes);
  // Reads until `count` LFs have arrived, or the end of the stream.
  std::string readLines(int count);
  void close();

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
  DWORD error_ = 0;
};

}  // namespace tarnik::test
