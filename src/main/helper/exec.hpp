// The only way the macOS helper changes the system: tools on a fixed list,
// started from an argument vector with no shell, and the tun2socks child.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarnik {

extern const std::set<std::string> binaryWhitelist;

struct ExecResult {
  std::string output;                // stdout and stderr in write order, trimmed
  std::optional<std::string> error;  // none for exit status 0
};

// Search-path lookup: a name with "/" is only tested; a failed lookup leaves
// the name as it is.
std::string lookPath(const std::string& name);

ExecResult safeExec(const std::string& name, const std::vector<std::string>& args);
void waitForProcess(int seconds);

// "exit status 1", "signal: terminated", from a wait status.
std::string describeWaitStatus(int status);

// A started child that the helper supervises by process id.
class Child {
 public:
  virtual ~Child() = default;
  virtual int64_t pid() const = 0;
  // True once the child has ended; never blocks.
  virtual bool ended() = 0;
  // SIGTERM, then wait; after `grace` SIGKILL and wait again. Returns true
  // when SIGKILL was needed. A child already collected is left alone.
  virtual bool stop(std::chrono::milliseconds grace) = 0;
};

// Everything the tunnel handlers do to the system goes through one runner,
// so that their logic can be exercised without root.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual ExecResult safeExec(const std::string& name, const std::vector<std::string>& args) = 0;
  virtual void waitForProcess(int seconds) = 0;
  // Starts the argument vector with stdin empty and stdout/stderr shared with
  // the helper; on failure returns none and sets `error`.
  virtual std::unique_ptr<Child> start(const std::vector<std::string>& argv,
                                       std::string& error) = 0;
};

Runner& systemRunner();

}  // namespace tarnik
