// How tarnikctl reaches the helper: the Unix socket on macOS (and Linux), the
// named pipe on Windows. One implementation file per platform.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnikctl {

class Transport {
 public:
  virtual ~Transport() = default;
  // Writes all bytes; false when the helper has gone.
  virtual bool writeAll(std::string_view bytes) = 0;
  // Ends our sending side so that a last line without LF is still answered.
  virtual void shutdownWrite() = 0;
  // Reads up to capacity bytes; 0 at the end of the stream, -1 on error.
  virtual long readSome(char* buffer, std::size_t capacity) = 0;
};

// The helper's fixed endpoint: "/var/run/tarnik-helper.sock" or
// "\\.\pipe\tarnik-helper".
std::string defaultEndpoint();

// Connects to the endpoint; on failure returns none and sets `error` to a
// message that names the endpoint and the system's reason.
std::unique_ptr<Transport> connectHelper(const std::string& endpoint, std::string& error);

}  // namespace tarnikctl
