#pragma once

#include <optional>
#include <string>

namespace tarnik {

// The whole content of a file, or none when it cannot be opened or read
// (a directory included).
std::optional<std::string> readWholeFile(const std::string& path);

}  // namespace tarnik
