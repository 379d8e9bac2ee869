// A strict pull reader over one JSON text (RFC 8259): it walks the text once, decoding strings
// into caller buffers, and stops at the first syntax fault with a message that ends in
// " at line L column C". Nesting deeper than JsonReader::max_depth is refused, never recursed.
//
//   JsonReader r(text);
//   std::string key, value;
//   if (r.enter_object())
//     while (r.next_member(key)) r.read_string(value) || r.skip_value();
//   if (!r.finish()) report(r.error());
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace link_proto {

class JsonReader {
 public:
  static constexpr int max_depth = 128;

  enum class Token { object, array, string, number, true_, false_, null, end, invalid };

  // The literal text of a number as written, with what its grammar shows.
  struct Number {
    std::string_view text;
    bool negative = false;
    bool integral = true;  // no fraction and no exponent
    // The value of the digits before any fraction or exponent, when there are at most 19 of them
    // (so that it fits); otherwise 0.
    std::uint64_t whole = 0;
  };

  explicit JsonReader(std::string_view text) : text_(text) {}

  // What the next value starts with, after whitespace; consumes nothing. `invalid` for a
  // character that starts no value (the error is recorded once a read is attempted).
  Token peek();

  // Containers. enter_* consumes the opening bracket. next_member reads `"key":` and returns
  // true, or consumes the closing brace and returns false (also on an error: check ok()).
  // next_element works alike for arrays. The key stays valid until the next call.
  bool enter_object();
  bool next_member(std::string_view& key);
  bool enter_array();
  bool next_element();
  // The fast path for text as a compact encoder writes it: when the next member's key is written
  // exactly as `"key":` (after the comma, if not the first), consumes that and returns true.
  // Otherwise consumes nothing, and next_member reads the member. `key` needs no escaping.
  bool next_member_named(std::string_view key);

  // Scalars. Each returns false, consuming nothing, when the next value is of another kind.
  // read_string replaces `out` with the decoded text.
  bool read_string(std::string& out);
  bool read_number(Number& out);
  bool read_bool(bool& out);
  bool read_null();

  // Consumes the next value whatever it is, checking its syntax.
  bool skip_value();

  // Checks that only whitespace remains.
  bool finish();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Records a syntax fault at the current position (the first one wins).
  void fail(std::string_view what);
  // " at line L column C" for the current position.
  std::string where() const;
  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return text_.size() - pos_; }
  int depth() const { return depth_; }

 private:
  bool skip_ws();
  bool open(char bracket);
  bool after_item(char closer);
  bool scan_string(std::string* out);
  bool scan_escaped(std::size_t start, std::size_t i, std::string* out);
  std::size_t special_length(std::size_t i);
  bool read_escape(std::size_t& i, std::uint32_t& code);
  bool read_unicode_escape(std::size_t& i, std::uint32_t& code);
  bool hex4(std::size_t at, std::uint32_t& v);
  bool scan_number(Number* out);
  bool literal(std::string_view word);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  // Per nesting level up to depth_ (set on entering it): whether the container still expects
  // its first item, and the character that closes it. Left uninitialised: most texts are shallow.
  bool first_[max_depth + 1];
  char closer_[max_depth + 1];
  std::string error_;
  std::string key_buf_;
  std::string buf_;  // strings with escapes are decoded here first
};

namespace detail {
// Whether the `n` bytes at `a` and at `b` are the same, compared a word at a time.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  const auto same = [&]<class Word>(Word, std::size_t at) {
    Word x, y;
    std::memcpy(&x, a + at, sizeof x);
    std::memcpy(&y, b + at, sizeof y);
    return x == y;
  };
  if (n >= 8) {
    for (std::size_t k = 0; k + 8 < n; k += 8)
      if (!same(std::uint64_t{}, k)) return false;
    return same(std::uint64_t{}, n - 8);
  }
  if (n >= 4) return same(std::uint32_t{}, 0) && same(std::uint32_t{}, n - 4);
  for (std::size_t k = 0; k < n; ++k)
    if (a[k] != b[k]) return false;
  return true;
}
}  // namespace detail

// Inline: it runs once per member of every record in a list.
[[gnu::always_inline]] inline bool JsonReader::next_member_named(std::string_view key) {
  if (!ok() || depth_ == 0) return false;
  const char* const text = text_.data();
  std::size_t p = pos_;
  if (!first_[depth_]) {
    if (p >= text_.size() || text[p] != ',') return false;
    ++p;
  }
  const std::size_t end = p + key.size() + 3;
  if (end > text_.size() || text[p] != '"' || text[end - 2] != '"' || text[end - 1] != ':')
    return false;
  if (!detail::same_bytes(text + p + 1, key.data(), key.size())) return false;
  pos_ = end;
  first_[depth_] = false;
  return true;
}

}  // namespace link_proto
