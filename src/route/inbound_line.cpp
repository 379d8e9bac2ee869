// The inbound line format: parsing a message from its line, and the acknowledgement lines.
#include <string>
#include <utility>

#include "proto/json.hpp"
#include "proto/json_reader.hpp"
#include "route/route.hpp"

namespace linkhost {
namespace {

using link_proto::JsonReader;

// Gives each parsing fault the same kind, invalid_data, so that only the message tells them apart.
Error bad_line(std::string why) {
  return Error::invalid_data(std::move(why));
}

// Reads [[name,value],...] into `headers`.
[[nodiscard]] Result<void> read_headers(JsonReader& r,
                                        std::vector<std::pair<std::string, std::string>>& headers) {
  // A false result has two causes: if ok() is false the JSON is broken and the reader's message is
  // used, otherwise the value is valid but of another type.
  if (!r.enter_array()) {
    if (!r.ok()) return fail(bad_line(r.error()));
    return fail(bad_line("`headers` is not a list"));
  }
  while (r.next_element()) {
    std::pair<std::string, std::string> header;
    // The last next_element must find nothing, so a header has exactly two strings: ["a"] and
    // ["a","b","c"] are both refused.
    if (!r.enter_array() || !r.next_element() || !r.read_string(header.first) ||
        !r.next_element() || !r.read_string(header.second) || r.next_element()) {
      if (!r.ok()) return fail(bad_line(r.error()));
      return fail(bad_line("a header is not a pair of strings"));
    }
    headers.push_back(std::move(header));
  }
  // The loop also ends on a syntax error, so the end of the list counts only once ok() confirms
  // it.
  if (!r.ok()) return fail(bad_line(r.error()));
  return {};
}

}  // namespace

[[nodiscard]] Result<InboundMessage> parse_inbound_line(std::string_view line) {
  JsonReader r(line);
  InboundMessage message;
  // Presence is tracked apart from the values, because an empty list and an empty body are valid:
  // {"headers":[],"body":""} parses.
  bool has_headers = false;
  bool has_body = false;
  if (!r.enter_object()) {
    if (!r.ok()) return fail(bad_line(r.error()));
    return fail(bad_line("not a JSON object"));
  }
  std::string_view key;
  while (r.next_member(key)) {
    if (key == "headers") {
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
      // The reader keeps the error, and finish() below reports it. Unknown fields that can be
      // skipped are ignored.
      break;
    }
  }
  // Comes before the missing-field checks, so a line cut short is reported as broken JSON and not
  // as lacking a field.
  if (!r.finish()) return fail(bad_line(r.error()));
  if (!has_headers) return fail(bad_line("missing field `headers`"));
  if (!has_body) return fail(bad_line("missing field `body`"));
  return message;
}

// Names are compared exactly, case included, and the first of several equal names wins.
std::optional<std::string> header(const InboundMessage& message, std::string_view name) {
  for (const auto& [key, value] : message.headers)
    if (key == name) return value;
  return std::nullopt;
}

// A refusal takes precedence, and msg_id is then left out of the line.
std::string acknowledgement(const InboundOutcome& outcome) {
  if (outcome.refusal) return refused_acknowledgement(outcome.refusal->message);
  std::string line = R"({"stored":)";
  link_proto::append_json_string(line, outcome.msg_id);
  line.push_back('}');
  return line;
}

// append_json_string adds the quotes too, giving {"refused":"reason"}. No newline is added here.
std::string refused_acknowledgement(std::string_view reason) {
  std::string line = R"({"refused":)";
  link_proto::append_json_string(line, reason);
  line.push_back('}');
  return line;
}

}  // namespace linkhost
