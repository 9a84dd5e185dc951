// Small owning wrappers and conversions at the Win32 boundary.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace tarnik::win {

// Owns one kernel handle; null and INVALID_HANDLE_VALUE both mean none.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(isValid(h) ? h : nullptr) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (h_) ::CloseHandle(h_);
    h_ = isValid(h) ? h : nullptr;
  }

  static bool isValid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_ = nullptr;
};

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's text for an error code, without the trailing line break.
std::string systemErrorText(DWORD code);
inline std::string lastErrorText() {
  return systemErrorText(::GetLastError());
}

// SECURITY_ATTRIBUTES for handles a child is meant to inherit; everything
// else the helper opens passes none and so stays non-inheritable.
inline SECURITY_ATTRIBUTES inheritableAttributes() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return sa;
}

}  // namespace tarnik::win
