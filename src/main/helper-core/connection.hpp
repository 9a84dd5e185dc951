// The connection loop: line framing, decode, dispatch, one response per line.
// The core knows nothing of sockets or pipes, only this interface.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol.hpp"

namespace tarnik {

inline constexpr std::size_t kMaxLineBytes = 1048576;  // LF included

struct ReadResult {
  enum class Kind { Data, End, Error } kind = Kind::End;
  std::size_t bytes = 0;  // for Data, > 0
  std::string error;      // for Error
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual ReadResult read(char* buffer, std::size_t capacity) = 0;
  // One write call; its outcome is of no interest to the loop.
  virtual void write(std::string_view bytes) = 0;
  // Bound path of a Unix-domain peer; empty when it did not bind.
  virtual std::string peerAddress() { return {}; }
  virtual void close() = 0;
};

// Splits the stream into lines: up to the first LF, one trailing CR dropped.
// A last line without LF still counts; a line that fills the whole buffer
// without an LF stops the reader with an error.
class LineReader {
 public:
  explicit LineReader(Connection& conn, std::size_t capacity = kMaxLineBytes);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, valid until the following call; none once the reader
  // stopped.
  std::optional<std::string_view> next();
  // After next() returned none: empty for the end of the stream, else why.
  const std::string& error() const { return error_; }

 private:
  Connection& conn_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t start_ = 0;    // first unconsumed byte
  std::size_t end_ = 0;      // one past the last byte read
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no LF
  bool stopped_ = false;
  std::string error_;
};

using Handler = std::function<Response(const Request&)>;

struct Handlers {
  Handler startTun;
  Handler stopTun;
  Handler addRoutes;
};

// Admission of a new connection: none to serve it, or the refusal reason.
using Admission = std::function<std::optional<std::string>(Connection&)>;

struct Server {
  Platform platform = Platform::MacOS;
  Handlers handlers;
  Admission admit;  // macOS only
};

// Serves one connection until it ends, then closes it. Never throws.
void handleConnection(std::unique_ptr<Connection> conn, const Server& server);

void writeResponse(Connection& conn, const Response& response, Platform platform);

}  // namespace tarnik
