// tarnikctl: a small client of the helper, for developers, the demo and the
// tests. It speaks the helper's line protocol and prints the raw responses.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "transport.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#ifndef _WIN32
#include <grp.h>
#include <unistd.h>
#endif

namespace {

constexpr int kExitFailure = 1;  // the helper answered with success false
constexpr int kExitUsage = 2;
constexpr int kExitUnreachable = 3;

void usage() {
  std::fputs(
      "usage: tarnikctl [--endpoint PATH] [--uid N] COMMAND\n"
      "  ping                 send PING, print the response\n"
      "  version              send GET_VERSION, print the response\n"
      "  send [LINE...]       send each LINE (or standard input, as is) and print\n"
      "                       every response line until the helper closes\n"
      "--endpoint defaults to the helper's socket or pipe; --uid connects as that\n"
      "user (root only, Unix only).\n",
      stderr);
}

// Sends the bytes, closes the sending side and prints what comes back.
int exchange(const std::string& endpoint, const std::string& bytes, bool requireSuccess) {
  std::string error;
  auto t = tarnikctl::connectHelper(endpoint, error);
  if (!t) {
    std::fprintf(stderr, "tarnikctl: %s\n", error.c_str());
    return kExitUnreachable;
  }
  // A helper that refuses us answers at once and closes, possibly before
  // all was written; what it said is still worth reading.
  bool sent = t->writeAll(bytes);
  if (sent) t->shutdownWrite();
  std::string received;
  char buf[65536];
  for (;;) {
    long n = t->readSome(buf, sizeof buf);
    if (n <= 0) break;
    received.append(buf, static_cast<std::size_t>(n));
  }
  std::fwrite(received.data(), 1, received.size(), stdout);
  std::fflush(stdout);
  if (!sent && received.empty()) {
    std::fprintf(stderr, "tarnikctl: the helper at %s closed the connection\n", endpoint.c_str());
    return kExitUnreachable;
  }
  if (requireSuccess && received.find("\"success\":true") == std::string::npos) {
    return kExitFailure;
  }
  return 0;
}

#ifndef _WIN32
bool switchUser(const char* text) {
  char* end = nullptr;
  unsigned long uid = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0') return false;
  gid_t gid = static_cast<gid_t>(uid);
  return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 &&
         ::setuid(static_cast<uid_t>(uid)) == 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Requests and responses pass byte for byte; text mode would add CRs.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  std::string endpoint = tarnikctl::defaultEndpoint();
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--endpoint" && i + 1 < argc) {
      endpoint = argv[++i];
    } else if (a == "--uid" && i + 1 < argc) {
#ifndef _WIN32
      if (!switchUser(argv[++i])) {
        std::fprintf(stderr, "tarnikctl: cannot switch to uid %s: %s\n", argv[i],
                     std::strerror(errno));
        return kExitUsage;
      }
#else
      std::fputs("tarnikctl: --uid is not available on Windows\n", stderr);
      return kExitUsage;
#endif
    } else {
      break;
    }
  }
  if (i >= argc) {
    usage();
    return kExitUsage;
  }
  std::string command = argv[i++];
  if (command == "ping") {
    return exchange(endpoint, "{\"id\":\"ping\",\"command\":\"PING\"}\n", true);
  }
  if (command == "version") {
    return exchange(endpoint, "{\"id\":\"version\",\"command\":\"GET_VERSION\"}\n", true);
  }
  if (command == "send") {
    std::string bytes;
    if (i < argc) {
      for (; i < argc; ++i) {
        bytes += argv[i];
        bytes += '\n';
      }
    } else {
      bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    return exchange(endpoint, bytes, false);
  }
  usage();
  return kExitUsage;
}
