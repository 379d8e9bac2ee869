// Text helpers for reading what programs and files hold: Unicode white-space trimming, first
// lines and UTF-8 checks. Shared by the send-outcome reader, the identity files, the follow pump
// and anything that reads `vorn` output.
//
//   std::string_view line = trim_white_space("\u00a0 SENT:bob\t");   // "SENT:bob"
//   if (auto fault = utf8_fault(bytes)) report(*fault);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace linkhost {

// The length in bytes of the white-space character that `text` begins with, or 0. White space
// is the Unicode White_Space property (tab to carriage return, space, U+0085, no-break space,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), UTF-8 encoded.
std::size_t white_space_prefix(std::string_view text);

// `text` without the white-space characters at its start and end.
std::string_view trim_white_space(std::string_view text);

// The text up to the first line feed, without one carriage return right before it; the whole
// text when it has no line feed.
std::string_view first_line(std::string_view text);

// A description of the first fault when `text` is not well-formed UTF-8 ("invalid UTF-8 byte
// 0xff at offset 3"); nothing when it is well-formed.
std::optional<std::string> utf8_fault(std::string_view text);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace linkhost
