/*
 * Turns outside text into checked values, and text into a terminal QR code; the functions keep no
 * state between calls. The parsers return either a complete value or an error with a reason, not a
 * partial result. parse_inbound_line moves one JsonReader forward through the line and lends it to
 * read_headers, so both must consume values in the order they occur. Where a read fails, r.ok()
 * separates broken JSON, reported in the reader's words, from valid JSON of the wrong shape,
 * reported in words chosen here.
 */
#include "host_input.hpp"

#include <qrencode.h>

#include <charconv>
#include <memory>

#include "link_proto/json_reader.hpp"

namespace linkhost {
namespace {

using link_proto::JsonReader;

Error bad_line(std::string why) { return Error::invalid_data(std::move(why)); }

// Reads [[name,value],...] into `headers`.
Result<void> read_headers(JsonReader& r, std::vector<std::pair<std::string, std::string>>& headers) {
  if (!r.enter_array()) {
    if (!r.ok()) return fail(bad_line(r.error()));
    return fail(bad_line("`headers` is not a list"));
  }
  while (r.next_element()) {
    std::pair<std::string, std::string> header;
    // The last r.next_element() must return false: it steps past the end of the pair, and a true
    // result means a third element, as in ["from","a","b"].
    if (!r.enter_array() || !r.next_element() || !r.read_string(header.first) ||
        !r.next_element() || !r.read_string(header.second) || r.next_element()) {
      if (!r.ok()) return fail(bad_line(r.error()));
      return fail(bad_line("a header is not a pair of strings"));
    }
    headers.push_back(std::move(header));
  }
  // The loop also stops when the reader fails, so an ended list has to be told from an error here.
  if (!r.ok()) return fail(bad_line(r.error()));
  return {};
}

}  // namespace

Result<InboundMessage> parse_inbound_line(std::string_view line) {
  JsonReader r(line);
  InboundMessage message;
  bool has_headers = false;
  bool has_body = false;
  if (!r.enter_object()) {
    if (!r.ok()) return fail(bad_line(r.error()));
    return fail(bad_line("not a JSON object"));
  }
  std::string_view key;
  while (r.next_member(key)) {
    if (key == "headers") {
      // Checked before the value is read, so a repeat is refused whatever its type. Repeats of
      // skipped members are not noticed.
      if (has_headers) return fail(bad_line("duplicate field `headers`"));
      has_headers = true;
      if (auto h = read_headers(r, message.headers); !h) return fail(h.error());
    } else if (key == "body") {
      if (has_body) return fail(bad_line("duplicate field `body`"));
      has_body = true;
      if (!r.read_string(message.body)) {
        if (!r.ok()) return fail(bad_line(r.error()));
        return fail(bad_line("`body` is not a string"));
      }
    } else if (!r.skip_value()) {
      // No error is returned here because r.finish() below reports what stopped the reader.
      break;
    }
  }
  // Comes before the missing-field checks, so that a line broken halfway is reported as broken and
  // not as lacking a field.
  if (!r.finish()) return fail(bad_line(r.error()));
  if (!has_headers) return fail(bad_line("missing field `headers`"));
  if (!has_body) return fail(bad_line("missing field `body`"));
  return message;
}

Result<std::vector<std::string>> split_command(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
      continue;
    }
    // Set before quotes are handled, so '' counts as a word though it adds no characters: x '' y
    // gives three words.
    in_word = true;
    // A backslash that ends the command has nothing to escape and falls through to be kept as
    // itself.
    if (c == '\\' && i + 1 < command.size()) {
      word.push_back(command[++i]);
    } else if (c == '\'' || c == '"') {
      const std::size_t open = i;
      for (++i; i < command.size() && command[i] != c; ++i) {
        // Before any other character the backslash stays, so "a\n" typed with a backslash and an n
        // keeps both.
        if (c == '"' && command[i] == '\\' && i + 1 < command.size() &&
            (command[i + 1] == '"' || command[i + 1] == '\\'))
          ++i;
        word.push_back(command[i]);
      }
      if (i >= command.size())
        return fail(Error::invalid_data("unterminated quote at position " + std::to_string(open + 1)));
    } else {
      word.push_back(c);
    }
  }
  if (in_word) words.push_back(std::move(word));
  if (words.empty()) return fail(Error::invalid_data("empty command"));
  return words;
}

Result<ListenAddress> parse_listen(std::string_view text) {
  // The last colon separates the port, since an IPv6 host has colons of its own: [::1]:0 splits
  // into [::1] and 0.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return fail(Error::invalid_data("expected HOST:PORT, got \"" + std::string(text) + "\""));
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty()) return fail(Error::invalid_data("missing host in \"" + std::string(text) + "\""));
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Comparing `end` refuses trailing text such as 8x, and `ec` covers numbers too large for
  // unsigned; 65536 parses and needs the range check, without which the cast would wrap it to 0.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535)
    return fail(Error::invalid_data("invalid port \"" + std::string(port_text) + "\""));
  return ListenAddress{std::string(host), static_cast<std::uint16_t>(port)};
}

std::string render_qr(std::string_view text) {
  const std::string owned(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(owned.c_str(), 0, QR_ECLEVEL_L), &QRcode_free);
  if (!code) return {};
  const int size = code->width;
  constexpr int quiet = 2;
  // Light modules are drawn (as blocks), so the code reads dark on light on a dark terminal.
  auto light = [&](int x, int y) {
    // Coordinates outside the code count as light, which yields the quiet zone and the spare half
    // row at the bottom.
    if (x < 0 || y < 0 || x >= size || y >= size) return true;
    return (code->data[y * size + x] & 1) == 0;
  };
  std::string out;
  // Each pass draws two module rows. A 21-module code spans 25 rows with its margins, so y runs
  // from -2 to 22 and gives 13 lines.
  for (int y = -quiet; y < size + quiet; y += 2) {
    for (int x = -quiet; x < size + quiet; ++x) {
      const bool top = light(x, y);
      const bool bottom = light(x, y + 1);
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    out += '\n';
  }
  return out;
}

}  // namespace linkhost
