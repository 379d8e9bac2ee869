#include "proto/compact.hpp"

#include <cstdint>

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "proto/scan.hpp"

namespace link_proto {
namespace {

// Reads a line from left to right, each step consuming exactly the bytes the encoder would
// write and failing at the first difference.
class Scanner {
 public:
  explicit Scanner(std::string_view line) : s_(line) {}

  bool literal(std::string_view text) {
    if (s_.substr(i_, text.size()) != text) return false;
    i_ += text.size();
    return true;
  }
  bool peek_literal(std::string_view text) const { return s_.substr(i_, text.size()) == text; }

  // A string as append_json_string writes it: raw bytes except the ones it must escape, each in
  // the one form it uses.
  bool string() {
    if (!literal("\"")) return false;
    const char* base = s_.data();
    for (;;) {
      i_ = scan::skip_plain(base, i_, s_.size());
      if (i_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(base[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c >= 0x80) {
        const std::size_t len = linkhost::utf8::sequence_length(base + i_, s_.size() - i_);
        if (len == 0) return false;
        i_ += len;
        continue;
      }
      if (c != '\\' || !escape()) return false;
    }
  }

  // A u64 as std::to_chars writes it.
  bool number() {
    const std::size_t start = i_;
    std::uint64_t value = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      const auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
      ++i_;
    }
    const std::size_t len = i_ - start;
    return len > 0 && (len == 1 || s_[start] != '0');
  }

  bool at_end() const { return i_ == s_.size(); }

 private:
  // The escape after a backslash: \" \\ \n \r \t \b \f, or \u00XX with lowercase hex digits
  // for the other control characters.
  bool escape() {
    if (i_ + 1 >= s_.size()) return false;
    switch (s_[i_ + 1]) {
      case '"':
      case '\\':
      case 'n':
      case 'r':
      case 't':
      case 'b':
      case 'f':
        i_ += 2;
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    if (i_ + 6 > s_.size() || s_[i_ + 2] != '0' || s_[i_ + 3] != '0') return false;
    const int hi = linkhost::hex::lower_value(s_[i_ + 4]);
    const int lo = linkhost::hex::lower_value(s_[i_ + 5]);
    if (hi < 0 || lo < 0) return false;
    const int c = hi * 16 + lo;
    // Only control characters take this form, and not those with a short escape.
    if (c >= 0x20 || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f') return false;
    i_ += 6;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// `,"key":` then a string, or nothing when `key` is not next.
bool optional_string(Scanner& s, std::string_view key_with_comma) {
  if (!s.peek_literal(key_with_comma)) return true;
  return s.literal(key_with_comma) && s.string();
}

}  // namespace

template <>
bool is_compact<HistoryEntry>(std::string_view line) {
  Scanner s(line);
  if (!s.literal("{")) return false;
  if (s.peek_literal(R"("msg_id":)")) {
    if (!s.literal(R"("msg_id":)") || !s.string() || !s.literal(",")) return false;
  }
  if (!s.literal(R"("ts_ms":)") || !s.number() || !s.literal(R"(,"dir":)")) return false;
  if (!s.literal(R"("in")") && !s.literal(R"("out")")) return false;
  return s.literal(R"(,"from":)") && s.string() && s.literal(R"(,"body":)") && s.string() &&
         optional_string(s, R"(,"json":)") && s.literal("}") && s.at_end();
}

template <>
bool is_compact<SpoolEntry>(std::string_view line) {
  Scanner s(line);
  if (!s.literal("{")) return false;
  if (s.peek_literal(R"("msg_id":)")) {
    if (!s.literal(R"("msg_id":)") || !s.string() || !s.literal(",")) return false;
  }
  return s.literal(R"("ts_ms":)") && s.number() && s.literal(R"(,"from":)") && s.string() &&
         s.literal(R"(,"kind":)") && s.string() && s.literal(R"(,"body":)") && s.string() &&
         optional_string(s, R"(,"json":)") && s.literal("}") && s.at_end();
}

std::string leading_msg_id(std::string_view line) {
  constexpr std::string_view start = R"({"msg_id":")";
  if (!line.starts_with(start)) return "(none)";
  line.remove_prefix(start.size());
  const auto end = line.find_first_of("\"\\");
  if (end == std::string_view::npos || line[end] != '"') return "(none)";
  return std::string(line.substr(0, end));
}

}  // namespace link_proto
