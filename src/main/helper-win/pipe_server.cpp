#include "pipe_server.hpp"

#include <sddl.h>

#include <chrono>
#include <thread>

#include "commands.hpp"
#include "log.hpp"
#include "win_messages.hpp"

namespace tarnik::win {

namespace {

class PipeConnection : public Connection {
 public:
  explicit PipeConnection(UniqueHandle pipe)
      : pipe_(std::move(pipe)),
        readEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        writeEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~PipeConnection() override { close(); }
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  ReadResult read(char* buffer, std::size_t capacity) override {
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(capacity, 1u << 30));
    for (;;) {
      DWORD n = 0;
      DWORD err = transfer(
          readEvent_.get(),
          [&](OVERLAPPED* ov) { return ::ReadFile(pipe_.get(), buffer, want, nullptr, ov); }, n);
      if (err == ERROR_SUCCESS || err == ERROR_MORE_DATA) {
        if (n == 0) continue;  // a zero-length write carries nothing
        return ReadResult{ReadResult::Kind::Data, n, {}};
      }
      // The client closed its end: the normal end of the stream.
      if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_HANDLE_EOF) {
        return ReadResult{ReadResult::Kind::End, 0, {}};
      }
      return ReadResult{ReadResult::Kind::Error, 0, systemErrorText(err)};
    }
  }

  void write(std::string_view bytes) override {
    while (!bytes.empty()) {
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
      DWORD n = 0;
      DWORD err = transfer(
          writeEvent_.get(),
          [&](OVERLAPPED* ov) {
            return ::WriteFile(pipe_.get(), bytes.data(), chunk, nullptr, ov);
          },
          n);
      if (err != ERROR_SUCCESS || n == 0) return;
      bytes.remove_prefix(n);
    }
  }

  void close() override {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    // An operation may be between its check and its start when the first
    // cancel comes, so cancel until none is left.
    while (busy_ > 0) {
      ::CancelIoEx(pipe_.get(), nullptr);
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    pipe_.reset();
  }

 private:
  // Runs one overlapped read or write to its end; the error code (0 for
  // success) and the bytes moved.
  template <typename Start>
  DWORD transfer(HANDLE event, Start start, DWORD& n) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return ERROR_OPERATION_ABORTED;
      ++busy_;
    }
    OVERLAPPED ov{};
    ov.hEvent = event;
    DWORD err = ERROR_SUCCESS;
    if (!start(&ov)) err = ::GetLastError();
    if (err == ERROR_SUCCESS || err == ERROR_IO_PENDING || err == ERROR_MORE_DATA) {
      err = ::GetOverlappedResult(pipe_.get(), &ov, &n, TRUE) ? ERROR_SUCCESS : ::GetLastError();
    }
    {
      std::lock_guard lock(mu_);
      --busy_;
    }
    cv_.notify_all();
    return err;
  }

  UniqueHandle pipe_;
  UniqueHandle readEvent_;
  UniqueHandle writeEvent_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int busy_ = 0;
};

}  // namespace

std::shared_ptr<PipeListener> PipeListener::listen(std::string_view name, std::string& error) {
  std::shared_ptr<PipeListener> l(new PipeListener());
  l->name_ = widen(name);
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          widen(kPipeSecurity).c_str(), SDDL_REVISION_1, &l->security_, nullptr)) {
    error = lastErrorText();
    return nullptr;
  }
  l->closeEvent_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!l->closeEvent_) {
    error = lastErrorText();
    return nullptr;
  }
  // The first instance reserves the name and carries the security
  // descriptor; creating it fails when the name exists already.
  UniqueHandle instance = l->createInstance(true);
  if (!instance) {
    error = lastErrorText();
    return nullptr;
  }
  // A client can connect to any instance that is not yet connected, so the
  // one kept for the name is held by a client end of our own; clients only
  // get the instances that accept makes. A client that reached the instance
  // first is served like any other (accept hands it out), and a further
  // instance, made while the client's keeps the name, takes over.
  for (;;) {
    l->occupant_.reset(
        ::CreateFileW(l->name_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (l->occupant_) break;
    DWORD err = ::GetLastError();
    if (err != ERROR_PIPE_BUSY || l->early_.size() >= 1000) {
      error = systemErrorText(err);
      return nullptr;
    }
    l->early_.push_back(std::make_unique<PipeConnection>(std::move(instance)));
    instance = l->createInstance(false);
    if (!instance) {
      error = lastErrorText();
      return nullptr;
    }
  }
  l->reserve_ = std::move(instance);
  return l;
}

PipeListener::~PipeListener() {
  close();
  if (security_ != nullptr) ::LocalFree(security_);
}

UniqueHandle PipeListener::createInstance(bool first) const {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = security_;
  sa.bInheritHandle = FALSE;
  DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (first) openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  return UniqueHandle(::CreateNamedPipeW(name_.c_str(), openMode, pipeMode,
                                         PIPE_UNLIMITED_INSTANCES, 0, 0, 50, &sa));
}

bool PipeListener::closing() {
  std::lock_guard lock(mu_);
  return closing_;
}

std::unique_ptr<Connection> PipeListener::accept(std::string& error) {
  {
    std::lock_guard lock(mu_);
    if (closing_) {
      error = kListenerClosed;
      return nullptr;
    }
    if (!early_.empty()) {
      std::unique_ptr<Connection> c = std::move(early_.front());
      early_.pop_front();
      return c;
    }
    ++accepting_;
  }
  struct Done {
    PipeListener* self;
    ~Done() {
      {
        std::lock_guard lock(self->mu_);
        --self->accepting_;
      }
      self->cv_.notify_all();
    }
  } done{this};

  UniqueHandle connected(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!connected) {
    error = lastErrorText();
    return nullptr;
  }
  for (;;) {
    UniqueHandle instance = createInstance(false);
    if (!instance) {
      error = lastErrorText();
      return nullptr;
    }
    OVERLAPPED ov{};
    ov.hEvent = connected.get();
    DWORD err = ::ConnectNamedPipe(instance.get(), &ov) ? ERROR_SUCCESS : ::GetLastError();
    if (err == ERROR_IO_PENDING) {
      HANDLE waits[2] = {connected.get(), closeEvent_.get()};
      if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        ::CancelIoEx(instance.get(), &ov);
      }
      DWORD ignored = 0;
      err = ::GetOverlappedResult(instance.get(), &ov, &ignored, TRUE) ? ERROR_SUCCESS
                                                                       : ::GetLastError();
    }
    // Whatever the wait reported, a close that came meanwhile wins.
    if (closing()) {
      error = kListenerClosed;
      return nullptr;
    }
    if (err == ERROR_NO_DATA) continue;  // connected and gone again before we waited
    if (err != ERROR_SUCCESS && err != ERROR_PIPE_CONNECTED) {
      error = systemErrorText(err);
      return nullptr;
    }
    return std::make_unique<PipeConnection>(std::move(instance));
  }
}

void PipeListener::close() {
  std::unique_lock lock(mu_);
  if (closing_) {
    cv_.wait(lock, [&] { return closed_; });
    return;
  }
  closing_ = true;
  if (closeEvent_) ::SetEvent(closeEvent_.get());
  cv_.wait(lock, [&] { return accepting_ == 0; });
  occupant_.reset();
  reserve_.reset();
  early_.clear();
  closed_ = true;
  cv_.notify_all();
}

void runPipeServer(std::string_view name, std::shared_ptr<const StopSignal> stop,
                   const Server& server) {
  std::string error;
  std::shared_ptr<PipeListener> listener = PipeListener::listen(name, error);
  if (!listener) {
    logInfo(kFmtListenFailed, name, error);
    return;
  }
  logInfo(kFmtListening, name);
  try {
    std::thread([listener, stop] {
      stop->wait();
      listener->close();
    }).detach();
  } catch (const std::exception& e) {
    // Without a closer nothing could end the loop on stop.
    logInfo(kFmtAcceptError, e.what());
    listener->close();
    return;
  }

  for (;;) {
    std::unique_ptr<Connection> conn = listener->accept(error);
    if (!conn) {
      if (stop->fired()) break;
      logInfo(kFmtAcceptError, error);
      continue;
    }
    try {
      std::thread([c = std::move(conn), &server]() mutable {
        handleConnection(std::move(c), server);
      }).detach();
    } catch (const std::exception&) {
      // No thread for this client: its connection closes with the lambda.
    }
  }
  listener->close();
}

void runPipeServer(std::shared_ptr<const StopSignal> stop) {
  static const Server server{Platform::Windows, tunnelHandlers(), nullptr};
  runPipeServer(kPipeName, std::move(stop), server);
}

}  // namespace tarnik::win
