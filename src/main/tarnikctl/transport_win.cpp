// tarnikctl over the helper's named pipe.
//
// A pipe has no half-close: the helper only sees the end of the stream when
// the client closes the whole handle, after which nothing can be read. So
// shutdownWrite completes a last line without LF by sending the LF, and the
// stream counts as ended once every line sent has been answered (the helper
// answers each line that is not empty, one response line each) or once the
// helper closes its end.
#include <windows.h>

#include <chrono>
#include <string>

#include "transport.hpp"

namespace tarnikctl {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string errorText(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) {
    int len = ::WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr,
                                    nullptr);
    text.resize(static_cast<std::size_t>(len));
    ::WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), text.data(), len, nullptr,
                          nullptr);
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

// Reads while it writes: a helper whose answer does not fit into the pipe
// waits for us to read it before it reads on, and a client that only wrote
// would then wait for ever. Overlapped I/O on the one handle lets the write
// and a read be under way together (two threads on a synchronous handle would
// queue behind each other).
class PipeTransport : public Transport {
 public:
  explicit PipeTransport(HANDLE pipe)
      : pipe_(pipe),
        readEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        writeEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~PipeTransport() override {
    if (readPending_) {
      ::CancelIoEx(pipe_, &readOv_);
      DWORD n = 0;
      ::GetOverlappedResult(pipe_, &readOv_, &n, TRUE);
    }
    ::CloseHandle(pipe_);
    if (readEvent_) ::CloseHandle(readEvent_);
    if (writeEvent_) ::CloseHandle(writeEvent_);
  }
  PipeTransport(const PipeTransport&) = delete;
  PipeTransport& operator=(const PipeTransport&) = delete;

  bool writeAll(std::string_view bytes) override {
    countLines(bytes);
    while (!bytes.empty()) {
      OVERLAPPED ov{};
      ov.hEvent = writeEvent_;
      DWORD chunk = static_cast<DWORD>(bytes.size() < (1u << 30) ? bytes.size() : (1u << 30));
      if (!::WriteFile(pipe_, bytes.data(), chunk, nullptr, &ov) &&
          ::GetLastError() != ERROR_IO_PENDING) {
        return false;
      }
      // Only now: under wine a read issued before the first write holds
      // the write back.
      startRead();
      for (;;) {
        HANDLE events[2] = {writeEvent_, readEvent_};
        DWORD which = ::WaitForMultipleObjects(readPending_ ? 2 : 1, events, FALSE, INFINITE);
        if (which != WAIT_OBJECT_0 + 1) break;
        finishRead(false);
        startRead();
      }
      DWORD n = 0;
      if (!::GetOverlappedResult(pipe_, &ov, &n, TRUE) || n == 0) return false;
      bytes.remove_prefix(n);
    }
    return true;
  }

  void shutdownWrite() override {
    if (lineLength_ > 0) writeAll("\n");
    sendingDone_ = true;
  }

  long readSome(char* buffer, std::size_t capacity) override {
    for (;;) {
      if (!inbox_.empty()) {
        std::size_t n = inbox_.size() < capacity ? inbox_.size() : capacity;
        inbox_.copy(buffer, n);
        inbox_.erase(0, n);
        for (std::size_t i = 0; i < n; ++i) answered_ += buffer[i] == '\n';
        return static_cast<long>(n);
      }
      if (sendingDone_ && answered_ >= expected_) return 0;
      if (ended_)
        return endError_ == ERROR_BROKEN_PIPE || endError_ == ERROR_PIPE_NOT_CONNECTED ? 0 : -1;
      startRead();
      if (readPending_) finishRead(true);
    }
  }

 private:
  void startRead() {
    if (readPending_ || ended_) return;
    readOv_ = OVERLAPPED{};
    readOv_.hEvent = readEvent_;
    if (::ReadFile(pipe_, readBuffer_, sizeof readBuffer_, nullptr, &readOv_) ||
        ::GetLastError() == ERROR_IO_PENDING) {
      readPending_ = true;
    } else {
      ended_ = true;
      endError_ = ::GetLastError();
    }
  }

  void finishRead(bool wait) {
    DWORD n = 0;
    if (::GetOverlappedResult(pipe_, &readOv_, &n, wait ? TRUE : FALSE)) {
      readPending_ = false;
      inbox_.append(readBuffer_, n);
      return;
    }
    DWORD err = ::GetLastError();
    if (err == ERROR_IO_INCOMPLETE) return;
    readPending_ = false;
    ended_ = true;
    endError_ = err;
  }

  // Lines the helper will answer: those not empty once one trailing CR is
  // dropped.
  void countLines(std::string_view bytes) {
    for (char c : bytes) {
      if (c == '\n') {
        bool onlyCr = lineLength_ == 1 && lastWasCr_;
        if (lineLength_ > 0 && !onlyCr) ++expected_;
        lineLength_ = 0;
        lastWasCr_ = false;
      } else {
        ++lineLength_;
        lastWasCr_ = c == '\r';
      }
    }
  }

  HANDLE pipe_;
  HANDLE readEvent_;
  HANDLE writeEvent_;
  OVERLAPPED readOv_{};
  char readBuffer_[65536];
  bool readPending_ = false;
  bool ended_ = false;
  DWORD endError_ = 0;
  std::string inbox_;

  std::size_t lineLength_ = 0;
  bool lastWasCr_ = false;
  bool sendingDone_ = false;
  std::size_t expected_ = 0;
  std::size_t answered_ = 0;
};

}  // namespace

std::string defaultEndpoint() {
  return "\\\\.\\pipe\\tarnik-helper";
}

std::unique_ptr<Transport> connectHelper(const std::string& endpoint, std::string& error) {
  const std::wstring name = widen(endpoint);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    // Not inheritable (no security attributes): tarnikctl starts no children.
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             0, nullptr);
    if (h != INVALID_HANDLE_VALUE) return std::make_unique<PipeTransport>(h);
    DWORD err = ::GetLastError();
    // Every instance taken: the helper makes the next one as soon as it has
    // handed the last to a connection, so wait for it a while.
    if (err == ERROR_PIPE_BUSY && std::chrono::steady_clock::now() < deadline) {
      if (!::WaitNamedPipeW(name.c_str(), NMPWAIT_USE_DEFAULT_WAIT)) {
        DWORD waitErr = ::GetLastError();
        if (waitErr != ERROR_SEM_TIMEOUT && waitErr != ERROR_PIPE_BUSY)
          err = waitErr;
        else
          continue;
      } else {
        continue;
      }
    }
    error = "cannot reach the helper at " + endpoint + ": " + errorText(err);
    return nullptr;
  }
}

}  // namespace tarnikctl
