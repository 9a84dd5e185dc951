// Throughput of the per-line path the helper runs for every request: decode,
// dispatch, encode; and of the line reader on a stream of requests.
#include <benchmark/benchmark.h>

#include <cstring>

#include "connection.hpp"
#include "dispatch.hpp"
#include "log.hpp"
#include "routes.hpp"

namespace tarnik {
// An empty body, so that any logging on the measured path writes nothing during these runs.
void logMessage(std::string_view) {}
}  // namespace tarnik

namespace {

const std::string kPing = R"({"id":"42","command":"PING"})";
// Every field is filled and none begins with "-", so prepareStartTun passes its required-field and
// dash checks and returns none.
const std::string kStart =
    R"({"id":"s","command":"START_TUN","params":{"tun2socksPath":"/opt/tarnik/tun2socks",)"
    R"("socksPort":1080,"tunDevice":"utun9","tunIP":"10.255.0.2","proxyServerIP":"203.0.113.7",)"
    R"("originalGateway":"192.168.1.1","directRouteIPs":["198.51.100.10","198.51.100.20",)"
    R"("192.0.2.44"],"networkServiceName":"Wi-Fi","dnsServers":["1.1.1.1","9.9.9.9"]}})";

void BM_PingLine(benchmark::State& state) {
  for (auto _ : state) {
    auto req = tarnik::decodeRequest(kPing);
    // Empty Handlers suffice because PING is answered before any handler is looked up. The
    // dereference relies on the constant line always decoding.
    auto resp = tarnik::handleCommand(*req.value, tarnik::Platform::MacOS, {});
    benchmark::DoNotOptimize(tarnik::encodeResponse(resp, tarnik::Platform::MacOS));
  }
  // Only request bytes are counted, not the encoded response.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPing.size()));
}
BENCHMARK(BM_PingLine);

// Decode plus the handler's first steps (re-encode and typed decode).
void BM_StartTunFirstSteps(benchmark::State& state) {
  for (auto _ : state) {
    auto req = tarnik::decodeRequest(kStart);
    tarnik::macos::StartTunParams p;
    // The same record is reused on every iteration; decodeParams resets it before decoding.
    benchmark::DoNotOptimize(tarnik::prepareStartTun(*req.value, p));
    benchmark::DoNotOptimize(tarnik::expandDirectRoutes(p.DirectRouteIPs));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStart.size()));
}
BENCHMARK(BM_StartTunFirstSteps);

// A large request near the line limit: one long text member.
void BM_DecodeLargeLine(benchmark::State& state) {
  std::string line = R"({"id":")" + std::string(static_cast<std::size_t>(state.range(0)), 'x') +
                     R"(","command":"PING"})";
  for (auto _ : state) benchmark::DoNotOptimize(tarnik::decodeRequest(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
// The second argument gives a 1048538-byte line (1048512 'x' plus 26 bytes of framing), just under
// kMaxLineBytes. decodeRequest is called directly here, so the line limit is not applied.
BENCHMARK(BM_DecodeLargeLine)->Arg(1 << 10)->Arg((1 << 20) - 64);

// Replays one string as a stream and reports End once it is used up. Written bytes are only
// counted.
class StreamConnection : public tarnik::Connection {
 public:
  explicit StreamConnection(const std::string& data) : data_(data) {}
  tarnik::ReadResult read(char* buffer, std::size_t capacity) override {
    if (pos_ == data_.size()) return {tarnik::ReadResult::Kind::End, 0, {}};
    // Reads are capped at 64 KiB, so the reader sees several refills. The 10,000 PING lines of 29
    // bytes each (290000 bytes) arrive in five reads.
    std::size_t n = std::min({capacity, std::size_t{65536}, data_.size() - pos_});
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return {tarnik::ReadResult::Kind::Data, n, {}};
  }
  void write(std::string_view bytes) override { written_ += bytes.size(); }
  void close() override {}
  std::size_t written_ = 0;

 private:
  // A reference, so the string must outlive the connection; in BM_ConnectionLoop, stream does.
  const std::string& data_;
  std::size_t pos_ = 0;
};

// The whole connection loop on 10,000 PING lines in one stream.
void BM_ConnectionLoop(benchmark::State& state) {
  std::string stream;
  for (int i = 0; i < 10000; ++i) stream += kPing + "\n";
  // Windows selects the loop with no admission check and no peer address lookup.
  tarnik::Server server{tarnik::Platform::Windows, {}, nullptr};
  for (auto _ : state) {
    // Each iteration uses a fresh connection starting at position 0, which handleConnection closes
    // and destroys.
    tarnik::handleConnection(std::make_unique<StreamConnection>(stream), server);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 10000));
}
BENCHMARK(BM_ConnectionLoop);

}  // namespace

BENCHMARK_MAIN();
