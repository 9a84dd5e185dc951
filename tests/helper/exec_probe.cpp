// Calls the helper's guarded execution inside the sandbox and prints what
// came back, so that tests can see it from the host.
//
//   exec-probe safe NAME [ARG...]   one safeExec; prints {"output":..,"error":..}
//   exec-probe nul                  safeExec of /sbin/route with an argument holding NUL
//   exec-probe wait N               waitForProcess(N)
//   exec-probe symlink              safeExec of /tmp/route, a symlink to /sbin/route
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "exec.hpp"
#include "json.hpp"

namespace tarnik {
void logMessage(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", int(message.size()), message.data());
}
}  // namespace tarnik

namespace {
void print(const tarnik::ExecResult& r) {
  std::string out = "{\"output\":";
  tarnik::json::appendString(out, r.output, tarnik::json::Dialect::MacOS);
  out += ",\"error\":";
  if (r.error) {
    tarnik::json::appendString(out, *r.error, tarnik::json::Dialect::MacOS);
  } else {
    out += "null";
  }
  out += "}\n";
  std::fputs(out.c_str(), stdout);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // Descriptors a careless spawn would pass on: neither is close-on-exec.
  int leakA = ::dup(2);
  int leakB = ::open("/dev/null", O_RDONLY);
  (void)leakA;
  (void)leakB;
  std::string mode = argv[1];
  if (mode == "safe" && argc >= 3) {
    print(tarnik::safeExec(argv[2], std::vector<std::string>(argv + 3, argv + argc)));
  } else if (mode == "nul") {
    print(tarnik::safeExec("/sbin/route", {"add", std::string("10.0.0.1\0-net", 13)}));
  } else if (mode == "symlink") {
    ::unlink("/tmp/route");
    if (::symlink("/sbin/route", "/tmp/route") != 0) return 3;
    print(tarnik::safeExec("/tmp/route", {}));
  } else if (mode == "wait" && argc == 3) {
    tarnik::waitForProcess(std::atoi(argv[2]));
    std::puts("waited");
  } else {
    return 2;
  }
  return 0;
}
