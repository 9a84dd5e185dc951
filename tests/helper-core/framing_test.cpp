/*
 * Tests LineReader's splitting and limits and handleConnection's answers, logging and closing, all
 * over a ScriptedConnection that replays a list of read results. Each Data entry in the script
 * hands out the matching chunk, over several reads when the reader's buffer is smaller, while End
 * and Error entries are returned as written. The connection records writes, reads and closes in a
 * shared Observed, so a test keeps that handle after handleConnection takes ownership of the
 * connection. Tests that check logs first call takeLogLines and discard the result, so lines from
 * earlier tests do not count.
 */
#include <gtest/gtest.h>

#include <deque>

#include "connection.hpp"
#include "test_log.hpp"

namespace tarnik {
namespace {

// What a test wants to see of a connection after handleConnection has
// consumed it.
struct Observed {
  // Every written byte, joined in order into one string.
  std::string written;
  // Counts every read call, including those after the script has run out.
  int reads = 0;
  int closes = 0;
};

// A connection whose reads come from a script: each entry is what one read
// returns (bytes, or the end, or an error).
class ScriptedConnection : public Connection {
 public:
  // Each Data entry in script is matched, in order, with the front entry of chunks.
  ScriptedConnection(std::deque<ReadResult> script, std::deque<std::string> chunks)
      : script_(std::move(script)), chunks_(std::move(chunks)) {}

  // Once the script is empty every read reports End.
  ReadResult read(char* buffer, std::size_t capacity) override {
    ++seen->reads;
    if (script_.empty()) return {ReadResult::Kind::End, 0, {}};
    ReadResult r = script_.front();
    if (r.kind != ReadResult::Kind::Data) {
      script_.pop_front();
      return r;
    }
    // A Data entry serves its chunk up to capacity and is removed only when the chunk is used up:
    // a 6-byte chunk read with capacity 4 comes out as 4 then 2 bytes, and an empty chunk gives a
    // 0-byte Data read.
    std::string& chunk = chunks_.front();
    std::size_t n = std::min(capacity, chunk.size());
    std::copy_n(chunk.data(), n, buffer);
    chunk.erase(0, n);
    if (chunk.empty()) {
      chunks_.pop_front();
      script_.pop_front();
    }
    return {ReadResult::Kind::Data, n, {}};
  }
  void write(std::string_view bytes) override { seen->written += bytes; }
  std::string peerAddress() override { return peer; }
  void close() override { ++seen->closes; }

  // Shared so the test can still inspect it after the connection is moved into handleConnection
  // and destroyed.
  std::shared_ptr<Observed> seen = std::make_shared<Observed>();
  // Returned by peerAddress; left empty, it appears in the logs as "New connection from " with
  // nothing after it.
  std::string peer;

 private:
  std::deque<ReadResult> script_;
  std::deque<std::string> chunks_;
};

ReadResult data() {
  return {ReadResult::Kind::Data, 0, {}};
}
ReadResult failed(std::string why) {
  return {ReadResult::Kind::Error, 0, std::move(why)};
}

// One Data entry per chunk, then the optional error; without an error, reads after the chunks
// return End.
std::unique_ptr<ScriptedConnection> scripted(std::vector<std::string> chunks,
                                             std::optional<std::string> error = std::nullopt) {
  std::deque<ReadResult> script(chunks.size(), data());
  if (error) script.push_back(failed(*error));
  return std::make_unique<ScriptedConnection>(
      std::move(script), std::deque<std::string>(chunks.begin(), chunks.end()));
}

// Calls next until it returns no line, copying each line into a string.
std::vector<std::string> allLines(LineReader& r) {
  std::vector<std::string> out;
  while (auto l = r.next()) out.emplace_back(*l);
  return out;
}

TEST(LineReader, SplitsAndDropsOneCarriageReturn) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // The CR before an LF is dropped once: "c\r\r\n" keeps one CR as "c\r", a final "x\r" without LF
  // also loses its CR, and a CR inside a line stays.
  const Case cases[] = {
      {{"a\nb\r\n\r\nc\r\r\n"}, {"a", "b", "", "c\r"}},
      {{"a", "b", "\n", "c"}, {"ab", "c"}},  // line split across reads; last without LF
      {{"x\r"}, {"x"}},
      {{"\n\n"}, {"", ""}},
      {{}, {}},
      {{"only\rCR\n"}, {"only\rCR"}},
  };
  for (const auto& c : cases) {
    auto conn = scripted(c.chunks);
    LineReader reader(*conn, 64);
    EXPECT_EQ(allLines(reader), c.lines);
    EXPECT_EQ(reader.error(), "");
  }
}

TEST(LineReader, LineLimitIsTheBufferIncludingItsLineFeed) {
  const std::size_t cap = 16;
  {
    // Fifteen bytes plus the LF fill the 16-byte buffer exactly, which is still accepted.
    auto conn = scripted({std::string(cap - 1, 'x') + "\n" + "next\n"});
    LineReader reader(*conn, cap);
    EXPECT_EQ(allLines(reader), (std::vector<std::string>{std::string(cap - 1, 'x'), "next"}));
    EXPECT_EQ(reader.error(), "");
  }
  {
    // Earlier lines come out; the full buffer without LF ends the reader.
    auto conn = scripted({"ok\n" + std::string(cap, 'y') + "\nlater\n"});
    LineReader reader(*conn, cap);
    EXPECT_EQ(allLines(reader), (std::vector<std::string>{"ok"}));
    EXPECT_NE(reader.error().find("too long"), std::string::npos);
  }
  {
    // A last line without LF may hold one byte less than the buffer.
    auto conn = scripted({std::string(cap - 1, 'z')});
    LineReader reader(*conn, cap);
    EXPECT_EQ(allLines(reader), (std::vector<std::string>{std::string(cap - 1, 'z')}));
    // Sixteen bytes with no LF fill the buffer before End is seen, so the reader fails instead of
    // returning a last line.
    auto full = scripted({std::string(cap, 'z')});
    LineReader fullReader(*full, cap);
    EXPECT_TRUE(allLines(fullReader).empty());
    EXPECT_FALSE(fullReader.error().empty());
  }
  {
    // Consumed bytes make room again: many short lines through a small buffer.
    std::string many;
    // Fifty lines of up to seven bytes each far exceed the 16-byte buffer, so its space must be
    // reused.
    for (int i = 0; i < 50; ++i) many += "line" + std::to_string(i) + "\n";
    auto conn = scripted({many});
    LineReader reader(*conn, cap);
    EXPECT_EQ(allLines(reader).size(), 50u);
  }
}

TEST(LineReader, ReadErrorHandsOutHeldBytesFirst) {
  // The bytes held before the error, even without an LF, are handed out as a line before the error
  // text, which is kept verbatim.
  auto conn = scripted({"a\npartial"}, "connection reset by peer");
  LineReader reader(*conn, 64);
  EXPECT_EQ(allLines(reader), (std::vector<std::string>{"a", "partial"}));
  EXPECT_EQ(reader.error(), "connection reset by peer");
  auto bare = scripted({}, "broken pipe");
  LineReader bareReader(*bare, 64);
  EXPECT_TRUE(allLines(bareReader).empty());
  EXPECT_EQ(bareReader.error(), "broken pipe");
}

Server macServer(Admission admit = nullptr) {
  return Server{Platform::MacOS, {}, std::move(admit)};
}

// Splits the output at each LF; the output must end with an LF, otherwise the leftover is
// reported.
std::vector<std::string> splitLines(std::string w) {
  std::vector<std::string> lines;
  for (std::size_t p; (p = w.find('\n')) != std::string::npos; w.erase(0, p + 1))
    lines.push_back(w.substr(0, p));
  EXPECT_EQ(w, "") << "bytes after the last LF";
  return lines;
}

TEST(HandleConnection, MacOSLoopAnswersEveryNonEmptyLineAndLogs) {
  tarnik::testing::takeLogLines();
  // Traced: PING is answered; the empty line is skipped; the blank line of spaces fails as invalid
  // JSON; {"id":5} loses its CR and fails because the id is a number; the lone CR becomes empty
  // and is skipped; the final null without LF is answered as an unknown command with an empty id.
  auto conn = scripted({"{\"id\":\"1\",\"command\":\"PING\"}\n\n   \n{\"id\":5}\r\n\r\nnull"});
  auto seen = conn->seen;
  handleConnection(std::move(conn), macServer());
  auto lines = splitLines(seen->written);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], R"({"id":"1","success":true,"data":"pong"})");
  EXPECT_EQ(lines[1].rfind(R"({"id":"","success":false,"error":"invalid JSON: )", 0), 0u);
  EXPECT_EQ(lines[2].rfind(R"({"id":"","success":false,"error":"invalid JSON: )", 0), 0u);
  EXPECT_EQ(lines[3], R"({"id":"","success":false,"error":"unknown command: "})");
  EXPECT_EQ(seen->closes, 1);
  auto log = tarnik::testing::takeLogLines();
  // Connection, PING, two invalid-JSON lines, the null line with empty command and id, then close,
  // with the empty peer address after each colon.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0], "New connection from ");
  EXPECT_EQ(log[1], "Received command: PING (id=1)");
  EXPECT_EQ(log[2].rfind("Invalid JSON: ", 0), 0u);
  EXPECT_EQ(log[3].rfind("Invalid JSON: ", 0), 0u);
  EXPECT_EQ(log[4], "Received command:  (id=)");
  EXPECT_EQ(log[5], "Connection closed: ");
}

TEST(HandleConnection, RefusedPeerGetsOneLineAndNothingIsRead) {
  tarnik::testing::takeLogLines();
  auto conn = scripted({"{\"id\":\"1\",\"command\":\"PING\"}\n"});
  conn->peer = "/tmp/client.sock";
  auto seen = conn->seen;
  // A callback returning a reason refuses the peer: one access-denied answer, no read at all, one
  // close, and the reason logged as a failed security check.
  handleConnection(std::move(conn), macServer([](Connection&) -> std::optional<std::string> {
                     return "rejected connection from system user UID=88";
                   }));
  EXPECT_EQ(seen->written,
            "{\"id\":\"\",\"success\":false,\"error\":\"access denied: rejected connection from "
            "system user UID=88\"}\n");
  EXPECT_EQ(seen->reads, 0);
  EXPECT_EQ(seen->closes, 1);
  EXPECT_EQ(tarnik::testing::takeLogLines(),
            (std::vector<std::string>{
                "New connection from /tmp/client.sock",
                "Security check failed: rejected connection from system user UID=88"}));
}

TEST(HandleConnection, ReadErrorIsLoggedOnMacOSOnly) {
  for (Platform p : {Platform::MacOS, Platform::Windows}) {
    tarnik::testing::takeLogLines();
    // One answered line, then a read error.
    auto conn = scripted({"{\"id\":\"a\",\"command\":\"X\"}\n"}, "read: connection reset by peer");
    auto seen = conn->seen;
    handleConnection(std::move(conn), Server{p, {}, nullptr});
    auto log = tarnik::testing::takeLogLines();
    EXPECT_EQ(seen->closes, 1);
    // Only MacOS logs the read error and the close; Windows answers and logs with its own
    // localised texts.
    if (p == Platform::MacOS) {
      EXPECT_EQ(seen->written,
                "{\"id\":\"a\",\"success\":false,\"error\":\"unknown command: X\"}\n");
      EXPECT_EQ(log,
                (std::vector<std::string>{"New connection from ", "Received command: X (id=a)",
                                          "Connection read error: read: connection reset by peer",
                                          "Connection closed: "}));
    } else {
      EXPECT_EQ(seen->written, "{\"id\":\"a\",\"success\":false,\"error\":\"未知命令: X\"}\n");
      EXPECT_EQ(log, (std::vector<std::string>{"新连接建立", "收到命令: X (id=a)"}));
    }
  }
}

TEST(HandleConnection, WindowsLoopAnswersUndecodableLinesSilently) {
  tarnik::testing::takeLogLines();
  // The numeric id makes decoding fail; the answer has an empty id and the Windows parse-error
  // prefix, and nothing but the new connection is logged.
  auto conn = scripted({"{\"id\":1}\n"});
  auto seen = conn->seen;
  handleConnection(std::move(conn), Server{Platform::Windows, {}, nullptr});
  EXPECT_EQ(seen->written.rfind("{\"id\":\"\",\"success\":false,\"error\":\"JSON 解析失败: ", 0),
            0u);
  EXPECT_EQ(tarnik::testing::takeLogLines(), (std::vector<std::string>{"新连接建立"}));
}

}  // namespace
}  // namespace tarnik
