#pragma once

#include <cstring>
#include <string>

#include "text.hpp"

namespace tarnik {

// A system error as the helper reports it: "no such file or directory".
inline std::string errnoText(int err) {
  return lowerFirst(std::strerror(err));
}

}  // namespace tarnik
