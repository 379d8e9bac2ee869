// Hexadecimal digits: the one table they are written from and the one reading of a digit.
#pragma once

#include <span>
#include <string>

namespace linkhost::hex {

inline constexpr char lower[] = "0123456789abcdef";
inline constexpr char upper[] = "0123456789ABCDEF";

// Appends `byte` as two digits taken from `digits` (`lower` or `upper`).
inline void append_byte(std::string& out, unsigned char byte, const char* digits = lower) {
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0x0F]);
}

// The bytes as lower-case hexadecimal, two digits a byte.
inline std::string of(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes)
    append_byte(out, b);
  return out;
}

// The value of a hexadecimal digit of either case; -1 for any other character.
constexpr int value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of a digit written in lower case; -1 for an upper-case letter or any other character.
constexpr int lower_value(char c) {
  return c >= 'A' && c <= 'F' ? -1 : value(c);
}

}  // namespace linkhost::hex
