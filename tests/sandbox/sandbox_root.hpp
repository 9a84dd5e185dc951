#pragma once

#include <stdexcept>
#include <string>

#include "sandbox_options.hpp"

namespace tarnik::sandbox {

class SetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Must run in fresh mount and network namespaces, as PID 1 of a fresh PID namespace.
// On return "/" is a copy-on-write overlay of the host's root with the caller's
// directories and files in place and the host's root is no longer reachable.
// Throws SetupError on any failure.
void assembleRoot(const Options& options);

// Brings up "lo" in the calling process's network namespace.
void bringUpLoopback();

}  // namespace tarnik::sandbox
