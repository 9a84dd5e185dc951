/*
 * widen and narrow pass text through wide_text, reinterpreting wchar_t as char16_t; the
 * static_assert keeps this valid by requiring both to be the same size. systemErrorText asks
 * FormatMessageW for the system's text for a code, frees the buffer the system allocated, trims
 * the trailing line break, and falls back to a generic text.
 */
#include "win32.hpp"

#include "wide_text.hpp"

namespace tarnik::win {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::wstring widen(std::string_view utf8) {
  std::u16string u = utf8ToUtf16(utf8);
  // Copies one unit at a time; the assertion above makes each char16_t fit a wchar_t exactly.
  return std::wstring(u.begin(), u.end());
}

std::string narrow(std::wstring_view utf16) {
  return utf16ToUtf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(utf16.data()), utf16.size()));
}

std::string systemErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) {
    text = narrow(std::wstring_view(buffer, n));
  }
  // FORMAT_MESSAGE_ALLOCATE_BUFFER has the system allocate the buffer, so LocalFree releases it,
  // even when no text was produced.
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  // A code with no system text still yields something readable; for example, code 12345 gives
  // Windows error 12345.
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

}  // namespace tarnik::win
