// Pieces shared by macos-tool-sim and fake-tun2socks: the state directory, the
// lock that serialises every change to it, and the JSON-lines journals that the
// host-side tests read back after the sandbox has gone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnik::sim {

// Owns one descriptor; the stand-ins are run many times in parallel by the
// daemon, so a leaked descriptor would be inherited by every tool it spawns.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The directory the sandbox binds from the host (env TARNIK_SIM_DIR, else
// /tarnik-sim). Created if missing so a bare run outside the sandbox still works.
std::string stateDir();

// flock(2) on STATE/state.lock for as long as the object lives. Every reader
// and writer of the state files and journals goes through it, so concurrent
// tool runs never interleave a read-modify-write.
class StateLock {
 public:
  enum class Mode { Shared, Exclusive };
  StateLock(const std::string& dir, Mode mode);

 private:
  Fd fd_;
};

// A JSON string literal (with quotes). Valid UTF-8 is kept as is; bytes that
// are not part of a valid sequence become \u00XX so the line is always valid
// JSON. Callers that need the exact bytes also record hex().
std::string jsonString(std::string_view s);
bool isValidUtf8(std::string_view s);
std::string hex(std::string_view s);
std::string jsonStringArray(const std::vector<std::string>& items);

// UTC, millisecond precision, e.g. 2024-05-01T12:34:56.789Z.
std::string isoTimeNow();

// Appends one line with a single write(2) on an O_APPEND descriptor, so a
// reader never sees half a record even without the lock.
void appendLine(const std::string& path, const std::string& line);

std::optional<std::string> readFile(const std::string& path);
// Write to a temporary name and rename, so a crashed run leaves either the old
// or the new content, never a truncated file.
void writeFileAtomic(const std::string& path, const std::string& content);

// Thrown for failures of the stand-in itself (not of the simulated tool); the
// entry points turn it into exit status 70 with the message on stderr.
struct SimError {
  std::string message;
};

}  // namespace tarnik::sim
