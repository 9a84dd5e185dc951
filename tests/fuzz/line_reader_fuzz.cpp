// Feeds arbitrary bytes, in arbitrary read sizes and with an arbitrary
// buffer, through the line reader and the whole per-line path (decode,
// dispatch, encode), and checks what the reader hands out.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connection.hpp"
#include "dispatch.hpp"
#include "log.hpp"

namespace tarnik {
void logMessage(std::string_view) {}
}  // namespace tarnik

namespace {

class FuzzConnection : public tarnik::Connection {
 public:
  FuzzConnection(const uint8_t* data, size_t size, uint8_t step, bool failAtEnd)
      : data_(data), size_(size), step_(step == 0 ? 1 : step), failAtEnd_(failAtEnd) {}
  tarnik::ReadResult read(char* buffer, size_t capacity) override {
    if (pos_ == size_) {
      if (failAtEnd_) return {tarnik::ReadResult::Kind::Error, 0, "injected"};
      return {tarnik::ReadResult::Kind::End, 0, {}};
    }
    size_t n = std::min({capacity, static_cast<size_t>(step_), size_ - pos_});
    std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    return {tarnik::ReadResult::Kind::Data, n, {}};
  }
  void write(std::string_view) override {}
  void close() override {}

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  uint8_t step_;
  bool failAtEnd_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  size_t capacity = 1 + data[0] % 64;
  uint8_t step = data[1];
  bool failAtEnd = data[2] & 1;
  data += 3;
  size -= 3;
  FuzzConnection conn(data, size, step, failAtEnd);
  tarnik::LineReader reader(conn, capacity);
  size_t consumed = 0;
  while (auto line = reader.next()) {
    if (line->size() >= capacity) std::abort();
    if (line->find('\n') != std::string_view::npos) std::abort();
    consumed += line->size();
    auto request = tarnik::decodeRequest(*line);
    if (request) {
      tarnik::Response r = tarnik::handleCommand(*request.value, tarnik::Platform::MacOS, {});
      if (tarnik::encodeResponse(r, tarnik::Platform::Windows).empty()) std::abort();
    }
  }
  if (consumed > size) std::abort();
  // A read error always surfaces, unless a long line stopped the reader first.
  if (failAtEnd && reader.error().empty()) std::abort();
  return 0;
}
