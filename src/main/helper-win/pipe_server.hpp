// The named-pipe endpoint: one pipe instance per client, each served by the
// core's connection loop in a thread of its own.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "connection.hpp"
#include "stop_signal.hpp"
#include "win32.hpp"

namespace tarnik::win {

// Full access for the local system account and the Administrators group,
// read and write for interactively logged-on users, no access for anyone else.
inline constexpr std::string_view kPipeSecurity = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFW;;;IU)";

// The error every accept gives once the listener is closing or closed.
inline constexpr std::string_view kListenerClosed = "use of closed listener";

class PipeListener {
 public:
  // Creates the pipe's first instance, which reserves the name (creation
  // fails when the name exists already, whoever owns it) and carries the
  // security descriptor. The listener always keeps one instance occupied by
  // itself, so the name stays reserved and no client ever lands on an
  // instance nobody serves.
  static std::shared_ptr<PipeListener> listen(std::string_view name, std::string& error);

  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Waits for the next client on a fresh instance. One accept at a time.
  std::unique_ptr<Connection> accept(std::string& error);

  // Ends a waiting accept and closes the reserving instance; connections
  // handed out earlier stay open. Safe from any thread, any number of times; every
  // call returns once the listener is fully closed.
  void close();

 private:
  PipeListener() = default;
  UniqueHandle createInstance(bool first) const;
  bool closing();

  std::wstring name_;
  PSECURITY_DESCRIPTOR security_ = nullptr;  // LocalFree'd
  UniqueHandle reserve_;                     // keeps the name: the first instance, as a rule
  UniqueHandle occupant_;                    // our own client end on it
  UniqueHandle closeEvent_;
  // Clients that reached an instance while listen was still taking one for
  // itself; accept hands them out first.
  std::deque<std::unique_ptr<Connection>> early_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  bool closed_ = false;
  int accepting_ = 0;
};

// Listens on "\\.\pipe\tarnik-helper" and serves clients until `stop` fires.
void runPipeServer(std::shared_ptr<const StopSignal> stop);

// The same on any pipe name and with any handlers; `server` must outlive
// every connection thread.
void runPipeServer(std::string_view name, std::shared_ptr<const StopSignal> stop,
                   const Server& server);

}  // namespace tarnik::win
