// UTF-8 inside, UTF-16 at the Win32 boundary. Written without Win32 calls so
// the conversion rules are tested natively as well.
#pragma once

#include <string>
#include <string_view>

namespace tarnik::win {

// Each byte that is not part of valid UTF-8 becomes U+FFFD, so any text the
// helper holds (a tool's raw output, say) converts without failing.
std::u16string utf8ToUtf16(std::string_view text);

// Lone surrogates become U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);

// The insertion string of an event: the event log takes NUL-terminated text,
// so a NUL inside the message (a client can put one into a logged id) is
// written as U+FFFD instead of cutting the text short.
std::u16string eventText(std::string_view message);

}  // namespace tarnik::win
