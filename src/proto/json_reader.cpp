#include "proto/json_reader.hpp"

#include <algorithm>
#include <cstring>

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "proto/scan.hpp"

namespace link_proto {
namespace {

bool is_ws(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Writes the UTF-8 form of `cp` at `p`; returns its length (at most 4, never more than the
// escape it comes from).
std::size_t write_utf8(char* p, std::uint32_t cp) {
  if (cp < 0x80) {
    p[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    p[0] = static_cast<char>(0xC0 | (cp >> 6));
    p[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    p[0] = static_cast<char>(0xE0 | (cp >> 12));
    p[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    p[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  p[0] = static_cast<char>(0xF0 | (cp >> 18));
  p[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  p[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  p[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace

void JsonReader::fail(std::string_view what) {
  if (!error_.empty()) return;
  error_.assign(what);
  error_ += where();
}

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
  for (std::size_t i = line_start; i < end; ++i)
    if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

bool JsonReader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_]))
    ++pos_;
  return pos_ < text_.size();
}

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
  if (text_[pos_] != bracket) return false;
  if (depth_ == max_depth) {
    fail("recursion limit exceeded");
    return false;
  }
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
  if (text_[pos_] == closer) {
    ++pos_;
    --depth_;
    return false;
  }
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
  if (text_[pos_] == closer) {
    fail("trailing comma");
    return false;
  }
  return true;
}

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

bool JsonReader::read_string(std::string& out) {
  if (pos_ < text_.size() && text_[pos_] == '"' && ok()) return scan_string(&out);  // no spaces
  return peek() == Token::string && scan_string(&out);
}

bool JsonReader::read_number(Number& out) {
  if (peek() != Token::number) return false;
  return scan_number(&out);
}

bool JsonReader::read_bool(bool& out) {
  Token t = peek();
  if (t == Token::true_) {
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

bool JsonReader::scan_number(Number* out) {
  const char* const text = text_.data();
  const std::size_t size = text_.size();
  // The byte at `k`, or 0 past the end: 0 is none of the bytes a number is made of.
  const auto at = [&](std::size_t k) { return k < size ? text[k] : '\0'; };
  const auto digits = [&](std::size_t k) {
    while (is_digit(at(k)))
      ++k;
    return k;
  };
  // A byte at `k` that cannot come next, or the end of the text there.
  const auto refuse = [&](std::size_t k, std::string_view what) {
    pos_ = k;
    fail(k >= size ? "EOF while parsing a value" : what);
    return false;
  };
  const std::size_t start = pos_;
  std::size_t i = start;
  Number n;
  if (at(i) == '-') {
    n.negative = true;
    ++i;
  }
  if (at(i) == '0') {
    if (is_digit(at(++i))) return refuse(i, "invalid number: leading zero");
  } else if (is_digit(at(i))) {
    const std::size_t first = i;
    std::uint64_t whole = 0;
    for (; is_digit(at(i)); ++i)
      whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (i - first <= 19) n.whole = whole;
  } else {
    return refuse(i, "invalid number");
  }
  if (at(i) == '.') {
    n.integral = false;
    if (!is_digit(at(++i))) return refuse(i, "invalid number");
    i = digits(i);
  }
  if (at(i) == 'e' || at(i) == 'E') {
    n.integral = false;
    if (at(++i) == '+' || at(i) == '-') ++i;
    if (!is_digit(at(i))) return refuse(i, "invalid number");
    i = digits(i);
  }
  pos_ = i;
  n.text = text_.substr(start, i - start);
  if (out) *out = n;
  return true;
}

// Invariant: pos_ is at the opening quote. On success pos_ is just past the closing quote and
// `out` (when given) holds the decoded text, allocated once: a string without escapes is copied
// in one piece.
bool JsonReader::scan_string(std::string* out) {
  const char* const base = text_.data();
  const std::size_t size = text_.size();
  const std::size_t start = pos_ + 1;
  std::size_t i = start;
  for (;;) {
    i = scan::skip_plain(base, i, size);
    if (i >= size) {
      pos_ = size;
      fail("EOF while parsing a string");
      return false;
    }
    const unsigned char c = static_cast<unsigned char>(base[i]);
    if (c == '"') {
      if (out) out->assign(base + start, i - start);
      pos_ = i + 1;
      return true;
    }
    if (c == '\\') return scan_escaped(start, i, out);
    const std::size_t len = special_length(i);
    if (len == 0) return false;
    i += len;
  }
}

// The byte at `i` stopped a plain scan and is neither a quote nor a backslash: a control
// character (refused) or the start of a UTF-8 sequence. Returns the sequence's length, or 0 with
// the fault recorded.
std::size_t JsonReader::special_length(std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(text_[i]);
  const std::size_t len =
      c < 0x20 ? 0 : linkhost::utf8::sequence_length(text_.data() + i, text_.size() - i);
  if (len == 0) {
    pos_ = i;
    fail(c < 0x20 ? "control character (\\u0000-\\u001F) found while parsing a string"
                  : "invalid UTF-8 in string");
  }
  return len;
}

// Reads four hex digits at `at` into `v`.
bool JsonReader::hex4(std::size_t at, std::uint32_t& v) {
  v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    if (at + k >= text_.size()) {
      pos_ = text_.size();
      fail("EOF while parsing a string");
      return false;
    }
    const int h = linkhost::hex::value(text_[at + k]);
    if (h < 0) {
      pos_ = at + k;
      fail("invalid escape");
      return false;
    }
    v = v * 16 + static_cast<std::uint32_t>(h);
  }
  return true;
}

// Decodes the escape at `i` (a backslash) into `code`, setting `i` past it. Returns false with
// the fault recorded.
bool JsonReader::read_escape(std::size_t& i, std::uint32_t& code) {
  const std::size_t size = text_.size();
  if (i + 1 >= size) {
    pos_ = size;
    fail("EOF while parsing a string");
    return false;
  }
  switch (text_[i + 1]) {
    case '"':
      code = '"';
      break;
    case '\\':
      code = '\\';
      break;
    case '/':
      code = '/';
      break;
    case 'b':
      code = '\b';
      break;
    case 'f':
      code = '\f';
      break;
    case 'n':
      code = '\n';
      break;
    case 'r':
      code = '\r';
      break;
    case 't':
      code = '\t';
      break;
    case 'u':
      return read_unicode_escape(i, code);
    default:
      pos_ = i + 1;
      fail("invalid escape");
      return false;
  }
  i += 2;
  return true;
}

// `\uXXXX`, or a surrogate pair of two such escapes, at `i`.
bool JsonReader::read_unicode_escape(std::size_t& i, std::uint32_t& code) {
  if (!hex4(i + 2, code)) return false;
  i += 6;
  if (code >= 0xDC00 && code <= 0xDFFF) {
    pos_ = i;
    fail("lone trailing surrogate in hex escape");
    return false;
  }
  if (code < 0xD800 || code > 0xDBFF) return true;
  std::uint32_t low;
  if (i + 1 >= text_.size() || text_[i] != '\\' || text_[i + 1] != 'u') {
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
  code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
  i += 6;
  return true;
}

// The rest of a string from its first backslash at `i`; the bytes from `start` are plain. The
// text is decoded into buf_ (kept from string to string), then copied to `out` in one piece.
// Invariant: the decoded bytes never outnumber the raw bytes they come from, so buf_ holding the
// raw bytes read so far plus 16 has room for the next escape, UTF-8 sequence or plain block.
bool JsonReader::scan_escaped(std::size_t start, std::size_t i, std::string* out) {
  const char* const base = text_.data();
  const std::size_t size = text_.size();
  std::size_t n = 0;  // decoded bytes in buf_
  const auto room = [&] {
    const std::size_t need = i - start + 16;
    if (buf_.size() < need) buf_.resize(std::max({need, 2 * buf_.size(), std::size_t{128}}));
  };
  // Copies `len` raw bytes from `i` to buf_; `i` is left for the caller to advance.
  const auto copy = [&](std::size_t len) {
    room();
    std::memcpy(buf_.data() + n, base + i, len);
    n += len;
  };
  // Advances `i` to the next byte that is not plain (or the end), copying what it passes. Blocks
  // of 16 are copied whole; the output advances by their plain part.
  const auto plain = [&] {
    if (!out) {
      i = scan::skip_plain(base, i, size);
      return;
    }
    for (; i + 16 <= size; i += 16, n += 16) {
      room();
      const unsigned mask = scan::special_mask<true>(base + i);
      std::memcpy(buf_.data() + n, base + i, 16);
      if (mask != 0) {
        const auto len = static_cast<std::size_t>(__builtin_ctz(mask));
        i += len;
        n += len;
        return;
      }
    }
    const std::size_t stop = scan::skip_plain(base, i, size);
    copy(stop - i);
    i = stop;
  };
  if (out) {
    room();
    std::memcpy(buf_.data(), base + start, i - start);
    n = i - start;
  }
  for (;;) {
    // base[i] is a backslash. Quotes and backslashes, the escapes of text that holds JSON, are
    // copied straight away.
    if (i + 1 < size && (base[i + 1] == '"' || base[i + 1] == '\\')) {
      if (out) {
        room();
        buf_[n++] = base[i + 1];
      }
      i += 2;
    } else {
      std::uint32_t code;
      if (!read_escape(i, code)) return false;
      if (out) {
        room();
        n += write_utf8(buf_.data() + n, code);
      }
    }
    for (;;) {
      plain();
      if (i >= size) {
        pos_ = size;
        fail("EOF while parsing a string");
        return false;
      }
      const unsigned char c = static_cast<unsigned char>(base[i]);
      if (c == '"') {
        if (out) out->assign(buf_.data(), n);
        pos_ = i + 1;
        return true;
      }
      if (c == '\\') break;
      const std::size_t len = special_length(i);
      if (len == 0) return false;
      if (out) copy(len);
      i += len;
    }
  }
}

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
      if (depth_ == base) return ok();
      const bool more = closer_[depth_] == '}' ? next_member(key) : next_element();
      if (!ok()) return false;
      if (more) break;
    }
  }
}

bool JsonReader::finish() {
  if (!ok()) return false;
  if (skip_ws()) {
    fail("trailing characters");
    return false;
  }
  return true;
}

}  // namespace link_proto
