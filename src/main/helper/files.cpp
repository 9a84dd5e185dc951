/*
 * Reads the file in 4096-byte chunks until read returns 0, retrying reads interrupted by a signal
 * and returning none on any other read error.
 */
#include "files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fd.hpp"

namespace tarnik {

std::optional<std::string> readWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace tarnik
