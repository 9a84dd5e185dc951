/*
 * Serves one client connection over the abstract Connection interface. LineReader pulls bytes
 * through Connection::read into one fixed buffer and hands out LF-terminated lines. Each non-empty
 * line is decoded, passed to handleCommand and answered with exactly one encoded line by
 * writeResponse. handleConnection picks a loop by Server::platform: the macOS loop logs the peer
 * and may refuse the connection through the admission check before reading anything, while the
 * Windows loop does neither. The connection is closed once the loop ends or throws.
 */
#include "connection.hpp"

#include <cstring>

#include "dispatch.hpp"
#include "log.hpp"
#include "messages.hpp"

namespace tarnik {

// The whole buffer is allocated once, at full capacity (1 MiB by default), for each reader and so
// for each connection.
LineReader::LineReader(Connection& conn, std::size_t capacity)
    : conn_(conn), buffer_(new char[capacity]), capacity_(capacity) {}

namespace {
// Only one CR is removed, so "a\r\r" yields "a\r".
std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}
}  // namespace

std::optional<std::string_view> LineReader::next() {
  while (!stopped_) {
    char* base = buffer_.get();
    std::size_t held = end_ - start_;
    // scanned_ keeps bytes already searched from being searched again after a refill. If 40 bytes
    // were held with no LF and a read adds 20, only those 20 are searched.
    if (held > scanned_) {
      auto* lf = static_cast<char*>(std::memchr(base + start_ + scanned_, '\n', held - scanned_));
      if (lf) {
        std::string_view line(base + start_, static_cast<std::size_t>(lf - (base + start_)));
        // The returned view still points into the buffer. It stays valid because compaction can
        // only happen during a later call to next().
        start_ = static_cast<std::size_t>(lf - base) + 1;
        scanned_ = 0;
        return dropCR(line);
      }
      scanned_ = held;
    }
    // A full buffer with no LF means one line fills all of it. With 1048576 bytes, a line of
    // 1048575 bytes plus its LF still passes, which is what "LF included" in kMaxLineBytes means.
    if (held == capacity_) {
      stopped_ = true;
      error_ = "line too long: no line end within " + std::to_string(capacity_) + " bytes";
      return std::nullopt;
    }
    // Compaction happens only when the tail has reached the buffer's end. This guarantees that the
    // read below is offered at least one free byte.
    if (end_ == capacity_) {
      std::memmove(base, base + start_, held);
      start_ = 0;
      end_ = held;
    }
    ReadResult r = conn_.read(base + end_, capacity_ - end_);
    // A Data result carrying zero bytes is treated like the end of the stream.
    if (r.kind == ReadResult::Kind::Data && r.bytes > 0) {
      end_ += r.bytes;
      continue;
    }
    // End of stream or a read error: what is held is the last line.
    stopped_ = true;
    if (r.kind == ReadResult::Kind::Error) {
      error_ = r.error.empty() ? "read error" : r.error;
    }
    // Held bytes with no LF are still returned as a final line, even after a read error. error()
    // is already set by then, and the next call returns none because stopped_ is set.
    if (end_ > start_) {
      std::string_view line(base + start_, end_ - start_);
      start_ = end_;
      return dropCR(line);
    }
  }
  return std::nullopt;
}

// The LF framing is appended here, and each response goes out in a single write call.
void writeResponse(Connection& conn, const Response& response, Platform platform) {
  std::string line = encodeResponse(response, platform);
  line += '\n';
  conn.write(line);
}

namespace {

// A response with only Error set and no ID, because there is no decoded request to take one from.
Response undecodable(std::string error) {
  Response r;
  r.Error = std::move(error);
  return r;
}

void serveMacOS(Connection& conn, const Server& server) {
  const std::string address = conn.peerAddress();
  logInfo("New connection from %s", address);
  // The admission check runs only when admit is set. A refusal gets one response, and the
  // connection ends before any line is read.
  if (server.admit) {
    if (auto refusal = server.admit(conn)) {
      logInfo("Security check failed: %v", *refusal);
      writeResponse(conn, undecodable(format("access denied: %v", *refusal)), server.platform);
      return;
    }
  }
  LineReader reader(conn);
  while (auto line = reader.next()) {
    // Empty lines, including a lone "\r", get no response at all.
    if (line->empty()) continue;
    auto request = decodeRequest(*line);
    if (!request) {
      logInfo("Invalid JSON: %v", request.error);
      writeResponse(conn, undecodable(format(kEnglish.invalidJson, request.error)),
                    server.platform);
      continue;
    }
    logInfo("Received command: %s (id=%s)", request.value->Command, request.value->ID);
    writeResponse(conn, handleCommand(*request.value, server.platform, server.handlers),
                  server.platform);
  }
  // This covers both a read error and a line that is too long. A plain end of stream leaves
  // error() empty and logs nothing here.
  if (!reader.error().empty()) logInfo("Connection read error: %v", reader.error());
  logInfo("Connection closed: %s", address);
}

// Unlike the macOS loop, this one has no admission check or peer address, and it does not log
// invalid lines or read errors. Its messages come from kChinese.
void serveWindows(Connection& conn, const Server& server) {
  logInfo("新连接建立");
  LineReader reader(conn);
  while (auto line = reader.next()) {
    if (line->empty()) continue;
    auto request = decodeRequest(*line);
    if (!request) {
      writeResponse(conn, undecodable(format(kChinese.invalidJson, request.error)),
                    server.platform);
      continue;
    }
    logInfo("收到命令: %s (id=%s)", request.value->Command, request.value->ID);
    writeResponse(conn, handleCommand(*request.value, server.platform, server.handlers),
                  server.platform);
  }
}

}  // namespace

void handleConnection(std::unique_ptr<Connection> conn, const Server& server) {
  // A null connection is ignored and nothing is closed.
  if (!conn) return;
  try {
    // Any platform other than MacOS is served by the Windows loop.
    if (server.platform == Platform::MacOS) {
      serveMacOS(*conn, server);
    } else {
      serveWindows(*conn, server);
    }
  } catch (...) {
    // Only allocation failure can get here; it ends this connection alone.
  }
  // Close runs both after a normal end and after a caught exception.
  conn->close();
}

}  // namespace tarnik
