#include "base/text.hpp"

#include <array>
#include <cstdio>

#include "base/utf8.hpp"

namespace linkhost {
namespace {

// The UTF-8 encodings of the White_Space characters outside ASCII.
constexpr std::array<std::string_view, 19> wide_spaces = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

bool ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The length of the white-space character that `text` ends with, or 0. In well-formed UTF-8 a
// suffix match is a whole character, since continuation bytes never start one.
std::size_t white_space_suffix(std::string_view text) {
  if (text.empty()) return 0;
  if (ascii_space(text.back())) return 1;
  for (std::string_view s : wide_spaces)
    if (text.ends_with(s)) return s.size();
  return 0;
}

// Calls `bad(offset)` for each ill-formed byte and `good(piece)` for each run of well-formed
// text, in order.
template <class Good, class Bad>
void scan_utf8(std::string_view text, Good&& good, Bad&& bad) {
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8::sequence_length(text.substr(i));
    if (len != 0) {
      i += len;
      continue;
    }
    if (i > start) good(text.substr(start, i - start));
    if (!bad(i)) return;
    start = ++i;
  }
  if (i > start) good(text.substr(start, i - start));
}

}  // namespace

std::size_t white_space_prefix(std::string_view text) {
  if (text.empty()) return 0;
  if (ascii_space(text.front())) return 1;
  for (std::string_view s : wide_spaces)
    if (text.starts_with(s)) return s.size();
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_prefix(text))
    text.remove_prefix(n);
  while (std::size_t n = white_space_suffix(text))
    text.remove_suffix(n);
  return text;
}

std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::optional<std::string> utf8_fault(std::string_view text) {
  std::optional<std::string> fault;
  scan_utf8(
      text, [](std::string_view) {},
      [&](std::size_t at) {
        char buf[80];
        std::snprintf(buf, sizeof buf, "invalid UTF-8 byte 0x%02x at offset %zu",
                      static_cast<unsigned char>(text[at]), at);
        fault = buf;
        return false;
      });
  return fault;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  scan_utf8(
      text, [&](std::string_view piece) { out.append(piece); },
      [&](std::size_t) {
        out.append("\uFFFD");
        return true;
      });
  return out;
}

}  // namespace linkhost
