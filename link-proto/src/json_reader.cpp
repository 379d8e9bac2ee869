/*
 * Reads JSON text in one forward pass, without building a tree. The caller enters a container,
 * calls next_member or next_element until it returns false, reads or skips one value after each
 * true, and calls finish last. The position, the depth and the per-level flags are shared by these
 * calls, so a value left unread makes the next call fail. The first error sticks: peek then
 * reports end and later reads return false. A false result can mean the wrong kind of value, the
 * end of a container or an error; ok() singles out the error.
 */
#include "link_proto/json_reader.hpp"

#include <cstring>

#include "base/utf8.hpp"
#include "scan.hpp"

namespace link_proto {
namespace {

bool is_ws(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Gives -1 for anything but a hex digit, which hex4 turns into an error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Keeps the first error only, so callers up the chain may call it again without hiding the cause.
// The location comes from pos_, so pos_ must point at the offending byte before the call.
void JsonReader::fail(std::string_view what) {
  if (!error_.empty()) return;
  error_.assign(what);
  error_ += where();
}

// Rescans the text from its start, a cost paid only when an error is recorded. Line and column
// both count from 1.
std::string JsonReader::where() const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  const std::size_t end = pos_ < text_.size() ? pos_ : text_.size();
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = 1;
  // UTF-8 continuation bytes (10xxxxxx) are not counted, so a two-byte character advances the
  // column by one.
  for (std::size_t i = line_start; i < end; ++i)
    if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

bool JsonReader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_]))
    ++pos_;
  return pos_ < text_.size();
}

// Skips whitespace and judges the value by its first byte alone: `nul` still gives null here, and
// literal finds the error later. After an error the answer is end, as it is when the text runs
// out, so callers that care must check ok().
JsonReader::Token JsonReader::peek() {
  if (!ok() || !skip_ws()) return Token::end;
  switch (text_[pos_]) {
    case '{':
      return Token::object;
    case '[':
      return Token::array;
    case '"':
      return Token::string;
    case 't':
      return Token::true_;
    case 'f':
      return Token::false_;
    case 'n':
      return Token::null;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return Token::number;
      return Token::invalid;
  }
}

bool JsonReader::open(char bracket) {
  if (peek() == Token::end) {
    if (ok()) fail("EOF while parsing a value");
    return false;
  }
  // Another kind of value is no error: nothing but whitespace is consumed, and the caller may try
  // a different read.
  if (text_[pos_] != bracket) return false;
  if (depth_ == max_depth) {
    fail("recursion limit exceeded");
    return false;
  }
  // Level 0 is outside all containers, so the per-level arrays are used from index 1 to max_depth.
  // The check above keeps the index in that range.
  ++pos_;
  ++depth_;
  first_[depth_] = true;
  closer_[depth_] = bracket == '{' ? '}' : ']';
  return true;
}

bool JsonReader::enter_object() {
  return open('{');
}
bool JsonReader::enter_array() {
  return open('[');
}

// Consumes the separator before the next item of the innermost container, or its closer.
// Returns true when an item follows.
bool JsonReader::after_item(char closer) {
  if (!ok()) return false;
  const bool is_object = closer == '}';
  if (!skip_ws()) {
    fail(is_object ? "EOF while parsing an object" : "EOF while parsing a list");
    return false;
  }
  // Testing for the closer before the first-item flag is what lets empty containers through.
  if (text_[pos_] == closer) {
    ++pos_;
    --depth_;
    return false;
  }
  // No comma is due before the first item. Clearing the flag makes every later call on this level
  // demand one.
  if (first_[depth_]) {
    first_[depth_] = false;
    return true;
  }
  if (text_[pos_] != ',') {
    fail(is_object ? "expected `,` or `}`" : "expected `,` or `]`");
    return false;
  }
  ++pos_;
  if (!skip_ws()) {
    fail(is_object ? "EOF while parsing an object" : "EOF while parsing a list");
    return false;
  }
  // After a comma an item must follow, so `[1,]` fails here instead of closing normally.
  if (text_[pos_] == closer) {
    fail("trailing comma");
    return false;
  }
  return true;
}

// On success the reader stands just past the colon, ready for the value. The key may point into
// key_buf_, which a later escaped or non-ASCII key overwrites, so use or copy it before asking for
// the next member.
bool JsonReader::next_member(std::string_view& key) {
  if (!after_item('}')) return false;
  if (text_[pos_] != '"') {
    fail("key must be a string");
    return false;
  }
  // Keys without escapes or non-ASCII bytes are viewed in place; the rest are decoded.
  const std::size_t start = pos_ + 1;
  const std::size_t stop = scan::skip_plain(text_.data(), start, text_.size());
  if (stop < text_.size() && text_[stop] == '"') {
    key = text_.substr(start, stop - start);
    pos_ = stop + 1;
  } else {
    // pos_ is still at the opening quote, as scan_string requires; the quick scan above moved only
    // local indexes.
    key_buf_.clear();
    if (!scan_string(&key_buf_)) return false;
    key = key_buf_;
  }
  if (!skip_ws()) {
    fail("EOF while parsing an object");
    return false;
  }
  if (text_[pos_] != ':') {
    fail("expected `:`");
    return false;
  }
  ++pos_;
  return true;
}

bool JsonReader::next_element() {
  return after_item(']');
}

// A value of another kind leaves `out` untouched, but an error inside the string can leave it
// partly filled.
bool JsonReader::read_string(std::string& out) {
  if (peek() != Token::string) return false;
  out.clear();
  return scan_string(&out);
}

bool JsonReader::read_number(Number& out) {
  if (peek() != Token::number) return false;
  return scan_number(&out);
}

bool JsonReader::read_bool(bool& out) {
  Token t = peek();
  if (t == Token::true_) {
    // Set before the whole word is checked, so `out` is meaningful only when the call returns
    // true.
    out = true;
    return literal("true");
  }
  if (t == Token::false_) {
    out = false;
    return literal("false");
  }
  return false;
}

bool JsonReader::read_null() {
  return peek() == Token::null && literal("null");
}

// Checks just the word itself. In `[truex]` the `x` is left for the next call, which reports a
// missing comma or bracket.
bool JsonReader::literal(std::string_view word) {
  for (char c : word) {
    if (pos_ >= text_.size()) {
      fail("EOF while parsing a value");
      return false;
    }
    if (text_[pos_] != c) {
      fail("expected value");
      return false;
    }
    ++pos_;
  }
  return true;
}

// Checks the grammar and keeps the number as a view of the input, without converting it, so no
// range or precision is lost here. For `-12.5e3` the text is the whole token, negative is true and
// integral is false. Any fraction or exponent clears integral, even in `1e2`. `out` is written
// only on success.
bool JsonReader::scan_number(Number* out) {
  const std::size_t start = pos_;
  Number n;
  if (text_[pos_] == '-') {
    n.negative = true;
    ++pos_;
  }
  if (pos_ >= text_.size()) {
    fail("EOF while parsing a value");
    return false;
  }
  // A leading zero must stand alone: `0` and `0.5` pass, `01` does not.
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_digit(text_[pos_])) {
      fail("invalid number: leading zero");
      return false;
    }
  } else if (is_digit(text_[pos_])) {
    while (pos_ < text_.size() && is_digit(text_[pos_]))
      ++pos_;
  } else {
    fail("invalid number");
    return false;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    n.integral = false;
    ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) {
      fail(pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number");
      return false;
    }
    while (pos_ < text_.size() && is_digit(text_[pos_]))
      ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    n.integral = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) {
      fail(pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number");
      return false;
    }
    while (pos_ < text_.size() && is_digit(text_[pos_]))
      ++pos_;
  }
  n.text = text_.substr(start, pos_ - start);
  if (out) *out = n;
  return true;
}

// Invariant: pos_ is at the opening quote. On success pos_ is just past the closing quote and
// `out` (when given) holds the decoded text.
bool JsonReader::scan_string(std::string* out) {
  const char* const base = text_.data();
  const std::size_t size = text_.size();
  std::size_t i = pos_ + 1;
  // Plain bytes are appended in whole runs, at an escape or at the closing quote, instead of one
  // by one.
  std::size_t run = i;  // start of the bytes not yet copied to `out`
  for (;;) {
    i = scan::skip_plain(base, i, size);
    if (i >= size) {
      pos_ = size;
      fail("EOF while parsing a string");
      return false;
    }
    const unsigned char c = static_cast<unsigned char>(base[i]);
    if (c == '"') {
      if (out) out->append(base + run, i - run);
      pos_ = i + 1;
      return true;
    }
    if (c >= 0x80) {
      // A valid sequence stays in the current run and is copied with it later; the scan only has
      // to step over it.
      const std::size_t len = linkhost::utf8::sequence_length(base + i, size - i);
      if (len == 0) {
        pos_ = i;
        fail("invalid UTF-8 in string");
        return false;
      }
      i += len;
      continue;
    }
    if (c < 0x20) {
      pos_ = i;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
      return false;
    }
    // A backslash: flush the plain run, then decode the escape.
    if (out) out->append(base + run, i - run);
    if (i + 1 >= size) {
      pos_ = size;
      fail("EOF while parsing a string");
      return false;
    }
    const char e = base[i + 1];
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        pos_ = i + 1;
        fail("invalid escape");
        return false;
    }
    if (plain) {
      if (out) out->push_back(plain);
      i += 2;
      run = i;
      continue;
    }
    // Reads four hex digits at `at` into `v`. On failure it has already set pos_ and the error, so
    // callers just return false.
    auto hex4 = [&](std::size_t at, std::uint32_t& v) {
      v = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        if (at + k >= size) {
          pos_ = size;
          fail("EOF while parsing a string");
          return false;
        }
        int h = hex_value(base[at + k]);
        if (h < 0) {
          pos_ = at + k;
          fail("invalid escape");
          return false;
        }
        v = v * 16 + static_cast<std::uint32_t>(h);
      }
      return true;
    };
    std::uint32_t cp;
    if (!hex4(i + 2, cp)) return false;
    i += 6;
    // A low surrogate is valid only as the second half of a pair, and that case is consumed below.
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      pos_ = i;
      fail("lone trailing surrogate in hex escape");
      return false;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low;
      if (i + 1 >= size || base[i] != '\\' || base[i + 1] != 'u') {
        pos_ = i;
        fail("lone leading surrogate in hex escape");
        return false;
      }
      if (!hex4(i + 2, low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) {
        pos_ = i + 6;
        fail("lone leading surrogate in hex escape");
        return false;
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 6;
    }
    if (out) linkhost::utf8::append(*out, cp);
    run = i;
  }
}

// Skips one value of any kind while checking its syntax as strictly as the reads do. It loops
// instead of recursing, so nesting uses the reader's own level arrays, not the call stack.
bool JsonReader::skip_value() {
  const int base = depth_;
  std::string_view key;
  for (;;) {
    switch (peek()) {
      case Token::object:
        if (!enter_object()) return false;
        break;
      case Token::array:
        if (!enter_array()) return false;
        break;
      case Token::string:
        if (!scan_string(nullptr)) return false;
        break;
      case Token::number:
        if (!scan_number(nullptr)) return false;
        break;
      case Token::true_:
        if (!literal("true")) return false;
        break;
      case Token::false_:
        if (!literal("false")) return false;
        break;
      case Token::null:
        if (!literal("null")) return false;
        break;
      case Token::end:
        fail("EOF while parsing a value");
        return false;
      case Token::invalid:
        fail("expected value");
        return false;
    }
    // Advance to the next value to read, closing the containers that end here.
    for (;;) {
      // Back at the starting depth the value is complete. A scalar gets here at once, a container
      // only after its closer has lowered depth_. In `[1,[]]` the depth goes 1, 2, 1, 0 above the
      // start.
      if (depth_ == base) return ok();
      // The stored closer tells which kind of container is innermost. Keys are checked and then
      // dropped.
      const bool more = closer_[depth_] == '}' ? next_member(key) : next_element();
      if (!ok()) return false;
      if (more) break;
    }
  }
}

// Only whitespace may follow the value; an earlier error also makes this false.
bool JsonReader::finish() {
  if (!ok()) return false;
  if (skip_ws()) {
    fail("trailing characters");
    return false;
  }
  return true;
}

}  // namespace link_proto
