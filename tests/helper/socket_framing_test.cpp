// The connection loop over a real Unix stream socket, as the daemon runs it.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "connection.hpp"
#include "security.hpp"
#include "unix_connection.hpp"

namespace tarnik {
namespace {

// The destructor closes the client end before joining, so the server side sees the stream end and
// its handler can return; joining first could wait on a handler still reading.
struct Served {
  UniqueFd client;
  std::thread server;
  ~Served() {
    client.reset();
    if (server.joinable()) server.join();
  }
};

const Server& testServer() {
  // Built once and shared by every thread that `serve` starts.
  static const Server s{Platform::MacOS, {}, checkPeerCredentials};
  return s;
}

std::unique_ptr<Served> serve() {
  int sv[2];
  // `sv[0]` stays with the test as the client. `sv[1]` becomes the server's connection, owned by
  // the thread below.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto s = std::make_unique<Served>();
  s->client.reset(sv[0]);
  auto conn = std::make_unique<UnixConnection>(UniqueFd(sv[1]), "/var/run/tarnik-helper.sock");
  s->server = std::thread(
      [c = std::move(conn)]() mutable { handleConnection(std::move(c), testServer()); });
  return s;
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // `MSG_NOSIGNAL` makes a send to a closed peer fail with an error instead of raising SIGPIPE
    // in the test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close early; the test checks what came back
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the server writes until it closes.
std::string readToEnd(int fd) {
  std::string out;
  char buf[65536];
  // Stops on 0, an orderly close, or on an error.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

std::string ping(std::string_view id) {
  return "{\"id\":\"" + std::string(id) + "\",\"command\":\"PING\"}";
}
std::string pong(std::string_view id) {
  return "{\"id\":\"" + std::string(id) + "\",\"success\":true,\"data\":\"pong\"}\n";
}

// A PING line of exactly `size` bytes before its LF.
std::string paddedPing(std::string_view id, std::size_t size) {
  std::string head = "{\"id\":\"" + std::string(id) + "\",\"command\":\"PING\",\"pad\":\"";
  std::string tail = "\"}";
  // The head is 36 bytes for the id "max" and the tail is 2, so a size of 40 pads with two 'a's.
  // `size` must cover head plus tail.
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST(SocketFraming, LineEndsAndEmptyLines) {
  auto s = serve();
  // The blank lines get no reply. The line ending in `\r\r\n` is still answered, so exactly five
  // pongs come back, in order.
  sendAll(s->client.get(), ping("crlf") + "\r\n" + "\r\n" + "\n" + ping("two-cr") + "\r\r\n" +
                               ping("a") + "\n" + ping("b") + "\n" + ping("c") + "\n");
  ::shutdown(s->client.get(), SHUT_WR);
  // Shutting down the write side first lets the server see end of input and close, so `readToEnd`
  // returns.
  EXPECT_EQ(readToEnd(s->client.get()),
            pong("crlf") + pong("two-cr") + pong("a") + pong("b") + pong("c"));
}

TEST(SocketFraming, LastLineWithoutLineFeedIsAnsweredAfterShutdown) {
  auto s = serve();
  sendAll(s->client.get(), ping("first") + "\n" + ping("last"));
  ::shutdown(s->client.get(), SHUT_WR);
  EXPECT_EQ(readToEnd(s->client.get()), pong("first") + pong("last"));
}

TEST(SocketFraming, LongestLineIsAnsweredOneByteMoreEndsTheConnection) {
  {
    auto s = serve();
    // Writing on a separate thread while the main thread reads keeps both sides from stalling when
    // a long line fills the socket buffers.
    std::thread writer([&] {
      sendAll(s->client.get(), paddedPing("max", kMaxLineBytes - 1) + "\n" + ping("after") + "\n");
      ::shutdown(s->client.get(), SHUT_WR);
    });
    std::string got = readToEnd(s->client.get());
    writer.join();
    EXPECT_EQ(got, pong("max") + pong("after"));
  }
  {
    auto s = serve();
    std::thread writer([&] {
      sendAll(s->client.get(), ping("before") + "\n" + paddedPing("over", kMaxLineBytes) + "\n" +
                                   ping("never") + "\n");
      ::shutdown(s->client.get(), SHUT_WR);
    });
    std::string got = readToEnd(s->client.get());
    writer.join();
    // The line of exactly `kMaxLineBytes` ends the connection: "before" was already answered and
    // "never" gets no reply.
    EXPECT_EQ(got, pong("before"));
  }
}

TEST(SocketFraming, PeerThatClosesAtOnceEndsOnlyItsConnection) {
  auto s = serve();
  // The client closes before sending anything; the join returning shows that the handler ended.
  // The next connection is still served normally.
  s->client.reset();
  s->server.join();
  auto again = serve();
  sendAll(again->client.get(), ping("ok") + "\n");
  ::shutdown(again->client.get(), SHUT_WR);
  EXPECT_EQ(readToEnd(again->client.get()), pong("ok"));
}

}  // namespace
}  // namespace tarnik
