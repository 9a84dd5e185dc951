// printf-style message building. Messages are specified as format texts with
// %s, %d, %v and %w; here every one of them takes the next argument in its
// natural text form, which is all the helper ever needs of them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace tarnik {

std::string fillFormat(std::string_view format, std::initializer_list<std::string_view> args);

inline std::string_view asText(std::string_view s) {
  return s;
}
inline std::string_view asText(const std::string& s) {
  return s;
}
inline std::string_view asText(const char* s) {
  return s;
}

template <typename T>
requires std::is_integral_v<T> std::string asText(T n) {
  return std::to_string(n);
}

template <typename... A>
std::string format(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) return fillFormat(fmt, {});
  // asText may return a temporary std::string; keep them alive for the call.
  [[maybe_unused]] auto hold = [](const auto& a) -> decltype(auto) { return asText(a); };
  return [&](const auto&... texts) {
    return fillFormat(fmt, {std::string_view(texts)...});
  }(hold(args)...);
}

// Leading and trailing white space removed, by the full Unicode set (ASCII
// blanks and controls plus the Unicode space separators) on UTF-8 text.
std::string_view trimSpace(std::string_view s);

// Lowercases the first letter of a system error text so that it reads like
// the rest of the helper's messages ("no such file or directory").
std::string lowerFirst(std::string s);

}  // namespace tarnik
