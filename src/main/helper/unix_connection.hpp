// A connection accepted on the Unix-domain listener.
#pragma once

#include <string>

#include "connection.hpp"
#include "fd.hpp"

namespace tarnik {

class UnixConnection : public Connection {
 public:
  UnixConnection(UniqueFd fd, std::string localPath);

  ReadResult read(char* buffer, std::size_t capacity) override;
  void write(std::string_view bytes) override;
  std::string peerAddress() override;
  void close() override;

  // The descriptor stays owned by fd_, and callers such as checkPeerCredentials only read the
  // peer's credentials from it, so they must not close it.
  int descriptor() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::string localPath_;
};

}  // namespace tarnik
