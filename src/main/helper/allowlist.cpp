/*
 * Loads the macOS tun2socks allow-list into the global tun2socksAllowList and answers membership
 * queries. loadAllowListFrom clears the list first, so any failure to open, stat, trust or read
 * the file leaves no path allowed. Otherwise it keeps each trimmed line that starts with '/' and
 * skips blank and '#' lines. tun2socksAllowed is an exact string match against what was kept.
 */
#include "allowlist.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fd.hpp"
#include "log.hpp"
#include "syserr.hpp"

namespace tarnik {

// Rewritten by each load; the code here takes no lock around it.
std::vector<std::string> tun2socksAllowList;

namespace {

// Why a file may not be trusted with what root executes, or "" if it may.
std::string distrust(const struct stat& st) {
  // The checks run in this order, so a non-root-owned directory reports the first reason.
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != 0) return "not owned by root";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
  return "";
}

}  // namespace

void loadAllowList() {
  loadAllowListFrom(kAllowListPath);
}

void loadAllowListFrom(const std::string& path) {
  tun2socksAllowList.clear();
  // Judge the file that was opened, not whatever the path names a moment later.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    logInfo("tun2socks allow-list %s not loaded (%v): no tun2socks path is allowed", path,
            errnoText(errno));
    return;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    logInfo("tun2socks allow-list %s not loaded (%v): no tun2socks path is allowed", path,
            errnoText(errno));
    return;
  }
  if (std::string why = distrust(st); !why.empty()) {
    logInfo("tun2socks allow-list %s ignored (%s): no tun2socks path is allowed", path, why);
    return;
  }
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // An interrupted read is retried; only real errors abandon the load.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      logInfo("tun2socks allow-list %s not loaded (%v): no tun2socks path is allowed", path,
              errnoText(errno));
      return;
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t lineNo = 0;
  std::string_view rest = content;
  while (!rest.empty()) {
    auto lf = rest.find('\n');
    std::string_view line = trimSpace(rest.substr(0, lf));
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    ++lineNo;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() != '/') {
      logInfo("tun2socks allow-list line %d ignored: not an absolute path", lineNo);
      continue;
    }
    // The path is stored exactly as written, so /usr/bin/../x and /usr/x are different entries.
    tun2socksAllowList.emplace_back(line);
  }
  logInfo("tun2socks allow-list: %d path(s) loaded from %s", tun2socksAllowList.size(), path);
}

bool tun2socksAllowed(const std::string& path) {
  return std::find(tun2socksAllowList.begin(), tun2socksAllowList.end(), path) !=
         tun2socksAllowList.end();
}

}  // namespace tarnik
