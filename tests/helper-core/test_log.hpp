// The unit tests stand in for a program: they capture what the core logs.
#pragma once

#include <string>
#include <vector>

namespace tarnik::testing {

std::vector<std::string> takeLogLines();

}  // namespace tarnik::testing
