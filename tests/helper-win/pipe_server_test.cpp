// The listener in this process, on pipe names of its own so that each case
// starts from a pipe nobody else holds.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <latch>
#include <memory>
#include <thread>

#include "commands.hpp"
#include "pipe_server.hpp"
#include "win_test_support.hpp"

namespace {

using tarnik::test::PipeClient;
using tarnik::test::StderrCapture;
using tarnik::win::PipeListener;
using tarnik::win::StopSignal;

const tarnik::Server& server() {
  static const tarnik::Server s{tarnik::Platform::Windows, tarnik::win::tunnelHandlers(), nullptr};
  return s;
}

std::string uniqueName() {
  static int n = 0;
  return "\\\\.\\pipe\\tarnik-helper-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
         std::to_string(++n);
}

// runPipeServer on a thread that owns what it uses, so that a server that
// never returns can be left behind.
std::thread startServer(const std::string& name, std::shared_ptr<const StopSignal> signal,
                        std::future<void>& returned) {
  std::packaged_task<void()> run(
      [name, signal] { tarnik::win::runPipeServer(name, signal, server()); });
  returned = run.get_future();
  return std::thread(std::move(run));
}

// Far past any return that works, and short of the limit the wine runner puts
// on the whole program: a server that does not return fails this case alone.
void awaitReturn(std::thread& thread, std::future<void>& returned, const std::string& name) {
  if (!thread.joinable()) return;
  if (returned.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "runPipeServer on " << name << " did not return within 30 s";
    thread.detach();
    return;
  }
  thread.join();
}

// runPipeServer on its own thread, listening once the constructor returns;
// stop() fires the signal and waits for runPipeServer to return.
class RunningServer {
 public:
  explicit RunningServer(std::string name) : name_(std::move(name)) {
    StderrCapture log;
    thread_ = startServer(name_, signal_, returned_);
    const std::string listening = "Named Pipe 监听中: " + name_;
    for (int i = 0; i < 1000; ++i) {
      auto m = log.messages();
      if (std::find(m.begin(), m.end(), listening) != m.end()) return;
      ::Sleep(10);
    }
    ADD_FAILURE() << "the server did not start listening:\n" << log.text();
  }
  ~RunningServer() { stop(); }
  void stop() {
    signal_->fire();
    awaitReturn(thread_, returned_, name_);
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::shared_ptr<StopSignal> signal_ = std::make_shared<StopSignal>();
  std::future<void> returned_;
  std::thread thread_;
};

bool pipeExists(const std::string& name) {
  std::wstring w = tarnik::test::wide(name);
  HANDLE h =
      ::CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return true;
  }
  return ::GetLastError() != ERROR_FILE_NOT_FOUND;
}

std::string ping(const std::string& id) {
  return R"({"id":")" + id +
         R"(","command":"PING"})"
         "\n";
}
std::string pong(const std::string& id) {
  return R"({"id":")" + id +
         R"(","success":true,"data":"pong"})"
         "\n";
}

TEST(PipeServer, AnswersByteForByte) {
  StderrCapture log;
  RunningServer s(uniqueName());
  PipeClient c(s.name());
  ASSERT_TRUE(c.connected()) << c.error();
  struct Case {
    std::string request;
    std::string response;
  };
  const Case cases[] = {
      {ping("1"), pong("1")},
      {R"({"id":"2","command":"GET_VERSION"})"
       "\n",
       R"({"id":"2","success":true,"data":{"version":"1.0.0"}})"
       "\n"},
      {R"({"id":"3","command":"FOO"})"
       "\r\n",
       R"({"id":"3","success":false,"error":"未知命令: FOO"})"
       "\n"},
      {"null\n", R"({"id":"","success":false,"error":"未知命令: "})"
                 "\n"},
      {R"({"id":"a\bb\fc<>&","command":"PING"})"
       "\n",
       R"({"id":"a\u0008b\u000cc\u003c\u003e\u0026","success":true,"data":"pong"})"
       "\n"},
      {R"({"id":"4","command":"START_TUN"})"
       "\n",
       R"j({"id":"4","success":false,"error":"缺少必要参数 (tun2socksPath/socksPort/tunDevice/tunIP)"})j"
       "\n"},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c.write(k.request));
    EXPECT_EQ(c.readLines(1), k.response) << k.request;
  }
  // An undecodable line: empty id, the Chinese prefix, then the decoder's
  // own words.
  ASSERT_TRUE(c.write("{oops\n"));
  std::string bad = c.readLines(1);
  EXPECT_EQ(bad.rfind(R"({"id":"","success":false,"error":"JSON 解析失败: )", 0), 0u) << bad;
  // Several requests in one write are answered in order.
  ASSERT_TRUE(c.write(ping("x") + "\n" + ping("y")));
  EXPECT_EQ(c.readLines(2), pong("x") + pong("y"));
  c.close();
  s.stop();
  auto m = log.messages();
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[0], "新连接建立");
  EXPECT_EQ(m[1], "收到命令: PING (id=1)");
}

TEST(PipeServer, FiftyClientsAtOnce) {
  RunningServer s(uniqueName());
  constexpr int kClients = 50;
  std::latch allConnected(kClients);
  std::vector<std::string> outcome(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      PipeClient c(s.name());
      allConnected.count_down();
      if (!c.connected()) {
        outcome[i] = "connect failed: " + std::to_string(c.error());
        return;
      }
      // Every client holds its own instance before any of them speaks.
      allConnected.wait();
      std::string id = "client-" + std::to_string(i);
      if (!c.write(ping(id))) {
        outcome[i] = "write failed: " + std::to_string(::GetLastError());
        return;
      }
      std::string answer = c.readLines(1);
      outcome[i] = answer == pong(id) ? "answered" : "wrong answer: " + answer;
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(outcome[i], "answered") << "client " << i;
}

TEST(PipeServer, ListensWhileClientsAreAlreadyTrying) {
  // Clients that keep trying while the server starts (every 20 ms, as a
  // client waiting for the helper would) may reach its first instance before
  // the server holds it; the server must still come up.
  const std::string name = uniqueName();
  std::atomic<bool> done{false};
  std::vector<std::thread> eager;
  for (int i = 0; i < 20; ++i) {
    eager.emplace_back([&] {
      while (!done) {
        PipeClient(name, false);
        ::Sleep(20);
      }
    });
  }
  RunningServer s(name);  // fails the test unless it comes to listen
  done = true;
  for (auto& t : eager) t.join();
  PipeClient c(name);
  ASSERT_TRUE(c.connected()) << c.error();
  ASSERT_TRUE(c.write(ping("served")));
  EXPECT_EQ(c.readLines(1), pong("served"));
}

TEST(PipeServer, ClientClosingAtOnceLeavesTheServerServing) {
  StderrCapture log;
  RunningServer s(uniqueName());
  for (int i = 0; i < 20; ++i) {
    PipeClient gone(s.name());
    ASSERT_TRUE(gone.connected()) << gone.error() << "\n" << log.text();
  }
  PipeClient c(s.name());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.write(ping("after")));
  EXPECT_EQ(c.readLines(1), pong("after"));
  for (const auto& m : log.messages()) EXPECT_EQ(m.find("Accept 错误"), std::string::npos) << m;
}

TEST(PipeServer, SecurityDescriptorAndProperties) {
  RunningServer s(uniqueName());
  PipeClient c(s.name());
  ASSERT_TRUE(c.connected()) << c.error();

  // Read back as the system holds it: a protected DACL with exactly these
  // three allowing entries.
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(::GetSecurityInfo(c.handle(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "no inherited entries";
  ASSERT_NE(dacl, nullptr);
  std::vector<std::string> entries;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &ace));
    auto* header = static_cast<ACE_HEADER*>(ace);
    ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    wchar_t* sid = nullptr;
    ASSERT_TRUE(::ConvertSidToStringSidW(&allowed->SidStart, &sid));
    char mask[16];
    std::snprintf(mask, sizeof mask, "%#lx", allowed->Mask);
    entries.push_back(tarnik::test::utf8(sid) + " " + mask);
    ::LocalFree(sid);
  }
  ::LocalFree(sd);
  char all[16], readWrite[16];
  std::snprintf(all, sizeof all, "%#lx", FILE_ALL_ACCESS);
  std::snprintf(readWrite, sizeof readWrite, "%#lx", FILE_GENERIC_READ | FILE_GENERIC_WRITE);
  const std::vector<std::string> expected = {
      std::string("S-1-5-18 ") + all,       // local system
      std::string("S-1-5-32-544 ") + all,   // Administrators
      std::string("S-1-5-4 ") + readWrite,  // interactive users
  };
  EXPECT_EQ(entries, expected);

  DWORD flags = 0, outSize = 0, inSize = 0, maxInstances = 0;
  ASSERT_TRUE(::GetNamedPipeInfo(c.handle(), &flags, &outSize, &inSize, &maxInstances));
  EXPECT_EQ(flags & PIPE_TYPE_MESSAGE, 0u) << "byte stream";
  // Unlimited; wine reports it as ~0 rather than the 255 it was created with.
  EXPECT_TRUE(maxInstances == PIPE_UNLIMITED_INSTANCES || maxInstances == ~DWORD{0})
      << maxInstances;
  DWORD mode = 0;
  ASSERT_TRUE(::GetNamedPipeHandleStateW(c.handle(), &mode, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(mode & PIPE_READMODE_MESSAGE, 0u) << "read in byte mode";
}

TEST(PipeServer, StopWhileIdle) {
  StderrCapture log;
  RunningServer s(uniqueName());
  {
    PipeClient c(s.name());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.write(ping("1")));
    ASSERT_EQ(c.readLines(1), pong("1"));
  }
  s.stop();  // returns only once runPipeServer has returned
  for (int i = 0; i < 200 && pipeExists(s.name()); ++i) ::Sleep(10);
  EXPECT_FALSE(pipeExists(s.name())) << "every instance is closed";
  for (const auto& m : log.messages()) EXPECT_EQ(m.find("Accept 错误"), std::string::npos) << m;
}

TEST(PipeServer, StopWithClientsConnectedKeepsServingThem) {
  StderrCapture log;
  RunningServer s(uniqueName());
  std::vector<std::unique_ptr<PipeClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<PipeClient>(s.name()));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->write(ping("before")));
    ASSERT_EQ(clients.back()->readLines(1), pong("before"));
  }
  s.stop();
  for (auto& c : clients) {
    ASSERT_TRUE(c->write(ping("after")));
    EXPECT_EQ(c->readLines(1), pong("after"));
  }
  PipeClient late(s.name(), false);
  EXPECT_FALSE(late.connected()) << "no instance is offered after the stop";
  EXPECT_EQ(late.error(), static_cast<DWORD>(ERROR_PIPE_BUSY)) << "the clients' instances remain";
  for (const auto& m : log.messages()) EXPECT_EQ(m.find("Accept 错误"), std::string::npos) << m;
}

TEST(PipeServer, StopFiredBeforeTheServerStarts) {
  StderrCapture log;
  auto signal = std::make_shared<StopSignal>();
  signal->fire();
  std::string name = uniqueName();
  // Returns: the closer closes at once and the loop ends at its accept.
  std::future<void> returned;
  std::thread run = startServer(name, signal, returned);
  awaitReturn(run, returned, name);
  EXPECT_FALSE(pipeExists(name));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Named Pipe 监听中: " + name});
}

TEST(PipeServer, ListenFailureIsLoggedAndReturns) {
  StderrCapture log;
  auto signal = std::make_shared<StopSignal>();
  const std::string name = "\\\\.\\notapipe\\tarnik-helper";
  std::future<void> returned;
  std::thread run = startServer(name, signal, returned);
  awaitReturn(run, returned, name);
  auto m = log.messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].rfind("Named Pipe 监听失败 " + name + ": ", 0), 0u) << m[0];
  EXPECT_GT(m[0].size(), ("Named Pipe 监听失败 " + name + ": ").size()) << "with the reason";
}

TEST(PipeListener, ConcurrentClosesEndAWaitingAccept) {
  std::string error;
  auto listener = PipeListener::listen(uniqueName(), error);
  ASSERT_TRUE(listener) << error;
  std::string acceptError;
  std::thread accepting([&] { EXPECT_EQ(listener->accept(acceptError), nullptr); });
  ::Sleep(50);  // let the accept reach its wait; the outcome is the same if not
  std::vector<std::thread> closers;
  for (int i = 0; i < 4; ++i) closers.emplace_back([&] { listener->close(); });
  for (auto& t : closers) t.join();
  accepting.join();
  EXPECT_EQ(acceptError, tarnik::win::kListenerClosed);
  std::string later;
  EXPECT_EQ(listener->accept(later), nullptr);
  EXPECT_EQ(later, tarnik::win::kListenerClosed);
  listener->close();
}

TEST(PipeListener, CloseLeavesAcceptedConnectionsOpen) {
  std::string error;
  std::string name = uniqueName();
  auto listener = PipeListener::listen(name, error);
  ASSERT_TRUE(listener) << error;
  std::unique_ptr<tarnik::Connection> conn;
  std::thread accepting([&] { conn = listener->accept(error); });
  PipeClient c(name);
  ASSERT_TRUE(c.connected()) << c.error();
  accepting.join();
  ASSERT_TRUE(conn) << error;
  listener->close();

  // Writes into a pipe may wait for the reader (wine's pipes with the
  // default buffer sizes do), so the server side runs on its own thread.
  std::string received;
  tarnik::ReadResult afterClientClosed;
  std::thread serverSide([&] {
    char buffer[16];
    auto r = conn->read(buffer, sizeof buffer);
    if (r.kind == tarnik::ReadResult::Kind::Data) received.assign(buffer, r.bytes);
    conn->write("back\n");
    afterClientClosed = conn->read(buffer, sizeof buffer);
    conn->close();
    conn->close();  // a second close does nothing
  });
  ASSERT_TRUE(c.write("hello\n"));
  EXPECT_EQ(c.readLines(1), "back\n");
  c.close();
  serverSide.join();
  EXPECT_EQ(received, "hello\n");
  EXPECT_EQ(afterClientClosed.kind, tarnik::ReadResult::Kind::End)
      << "a client that closed ends the stream: " << afterClientClosed.error;
}

TEST(PipeConnection, CloseCancelsABlockedRead) {
  std::string error;
  std::string name = uniqueName();
  auto listener = PipeListener::listen(name, error);
  ASSERT_TRUE(listener) << error;
  std::unique_ptr<tarnik::Connection> conn;
  std::thread accepting([&] { conn = listener->accept(error); });
  PipeClient c(name);
  accepting.join();
  ASSERT_TRUE(conn);
  tarnik::ReadResult r;
  std::thread reader([&] {
    char buffer[16];
    r = conn->read(buffer, sizeof buffer);
  });
  ::Sleep(50);
  conn->close();
  reader.join();
  EXPECT_NE(r.kind, tarnik::ReadResult::Kind::Data);
  listener->close();
}

}  // namespace
