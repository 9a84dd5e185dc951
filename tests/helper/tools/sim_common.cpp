/*
 * Shared helpers for the simulator tools: an owning file descriptor, a state directory taken from
 * TARNIK_SIM_DIR (or a fixed default) and created on demand, an flock lock on state.lock in that
 * directory, JSON and hex encoding, a UTC timestamp, and file helpers that append lines, read
 * whole files or replace a file through a temporary copy and rename. Failing system calls become
 * SimError with the call name, the path and the strerror text. The read, write and flock loops
 * retry on EINTR. The JSON encoder uses the same UTF-8 check as isValidUtf8, so well-formed
 * multibyte sequences pass through unchanged and stray bytes are escaped.
 */
#include "sim_common.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tarnik::sim {

namespace {

std::string errnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// A write may accept fewer bytes than asked for, so the loop drops what was written and repeats
// until nothing is left.
void writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SimError{errnoText("write " + path)};
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 if there is none.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t len;
  // These bounds start as the plain continuation range and are narrowed per lead byte; for
  // example, E0 80 80 is rejected because 0x80 is below 0xA0, which would be an overlong form.
  unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // C0 and C1 are excluded because they could only encode ASCII in overlong form.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off at the end of s returns 0 instead of reading past the view.
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

// A negative value means no descriptor is held, so nothing is closed.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string stateDir() {
  const char* env = std::getenv("TARNIK_SIM_DIR");
  // An empty variable is treated like an unset one.
  std::string dir = (env != nullptr && *env != '\0') ? env : "/tarnik-sim";
  // EEXIST is accepted so repeated calls succeed; only the last path component is created, so its
  // parent must already exist.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    throw SimError{errnoText("mkdir " + dir)};
  }
  return dir;
}

// The lock file is created if missing, and flock blocks until the lock is granted; the lock lives
// as long as fd_ keeps the descriptor open.
StateLock::StateLock(const std::string& dir, Mode mode) {
  std::string path = dir + "/state.lock";
  fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd_.valid()) throw SimError{errnoText("open " + path)};
  int op = mode == Mode::Shared ? LOCK_SH : LOCK_EX;
  while (::flock(fd_.get(), op) != 0) {
    if (errno != EINTR) throw SimError{errnoText("flock " + path)};
  }
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8SequenceLength(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  char buf[8];
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8SequenceLength(s, i);
    auto c = static_cast<unsigned char>(s[i]);
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      ++i;
      continue;
    }
    if (len > 1) {
      out.append(s.substr(i, len));
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    // Each byte yields two lowercase digits, high nibble first, so 'A' (0x41) becomes "41".
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string jsonStringArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += jsonString(items[i]);
  }
  return out + "]";
}

std::string isoTimeNow() {
  auto now = std::chrono::system_clock::now();
  // The milliseconds are read once so that the seconds and the fraction come from the same
  // instant; for example, ms 1234 gives secs 1 and fraction 234.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[96];  // large enough for any int the compiler can imagine
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

void appendLine(const std::string& path, const std::string& line) {
  // O_APPEND sends each write to the current end of the file, and the file is created if absent.
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) throw SimError{errnoText("open " + path)};
  writeAll(fd.get(), line + "\n", path);
}

std::optional<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // A missing file yields nullopt, while an existing empty file yields an empty string.
    if (errno == ENOENT) return std::nullopt;
    throw SimError{errnoText("open " + path)};
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SimError{errnoText("read " + path)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void writeFileAtomic(const std::string& path, const std::string& content) {
  // The PID in the name keeps concurrent processes from sharing a temporary file, and keeping it
  // beside path lets rename replace path in one step.
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  {
    // The inner scope closes the descriptor before the rename.
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) throw SimError{errnoText("open " + tmp)};
    writeAll(fd.get(), content, tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved because unlink may overwrite it, and the message must report the rename
    // failure.
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    throw SimError{errnoText("rename " + tmp)};
  }
}

}  // namespace tarnik::sim
