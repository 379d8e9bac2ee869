/*
 * Turns a decoded response into text for a terminal. pretty() dispatches on the response's
 * alternative to a show() overload, which builds its lines from the small formatters above it.
 * Where a response carries JSON as text, parse() yields an optional, and a failed parse or an
 * unexpected shape falls back to as_data(), so malformed input is still shown instead of raising
 * an error. Outside strings go through escape_controls(), directly or by way of shown() and
 * escaped_lines(), before they join the layout's own spaces and line feeds. Nothing is kept
 * between calls.
 */
#include "pretty.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace linkphone {
namespace {

// Objects keep their members in the order the text gives them.
using json = nlohmann::ordered_json;
namespace response = link_proto::response;

// The outcome labels of a send, with what each means for the message.
struct Meaning {
  std::string_view outcome;
  std::string_view meaning;
};
// outcome_meaning() compares labels whole, so "sent" does not also catch "sent-wan" and the order
// of the rows is free. A label without a row gets the fallback sentence there.
constexpr Meaning meanings[] = {
    {"sent", "delivered to the endpoint"},
    {"sent-wan", "sent across the network to the endpoint's node"},
    {"queued", "accepted; the endpoint is busy and gets it when it is free"},
    {"queued-idle-only", "accepted; the endpoint takes messages only while idle and gets it then"},
    {"deferred", "accepted; the endpoint is suspended and the network holds it until it resumes"},
    {"no-perch", "not sent: the network has no endpoint of that name"},
};
constexpr std::string_view error_prefix = "error: ";

// With exceptions off, the parser reports bad input as a discarded value, which becomes nullopt
// here. A valid JSON null is still a value, so callers can tell it from text that is not JSON.
std::optional<json> parse(std::string_view text) {
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The replace handler matters: by default dump() throws on a string that is not valid UTF-8, while
// this puts a replacement character in its place.
std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Each line of `text` with its control characters escaped; continuation lines start with
// `indent` spaces so that they stand under the first.
std::string escaped_lines(std::string_view text, std::size_t indent = 0) {
  std::string out;
  for (std::size_t start = 0;;) {
    // On the last line `end` is npos; the length computed below is then huge and substr() cuts it
    // to what is left. Empty text therefore gives one empty line, not none.
    const std::size_t end = text.find('\n', start);
    if (start > 0) out.append("\n").append(indent, ' ');
    out += linkhost::escape_controls(text.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// A value as a table cell or a field: a string as its text, anything else as compact JSON.
std::string shown(const json& value) {
  return linkhost::escape_controls(value.is_string() ? value.get_ref<const std::string&>()
                                                     : compact(value));
}

// Takes milliseconds since the Unix epoch. The cast gives the signed count that chrono durations
// are built on.
std::string local_time(std::uint64_t ms) {
  return linkhost::local_time(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(static_cast<long long>(ms))));
}

// A JSON payload carried as text, shown as data after two spaces: nothing for an absent or
// empty object, the compact JSON when it parses, else the text itself.
std::string payload_suffix(const std::optional<std::string>& text) {
  if (!text || text->empty()) return "";
  // The text "{}" adds nothing to the line, while "[]" or "null" is still shown, since only an
  // empty object counts as no payload.
  const auto value = parse(*text);
  if (value && value->is_object() && value->empty()) return "";
  return "  " + linkhost::escape_controls(value ? compact(*value) : *text);
}

// JSON text shown as indented data; the text itself when it is not JSON.
std::string as_data(std::string_view text) {
  const auto value = parse(text);
  if (!value) return escaped_lines(text) + "\n";
  // Escaping runs after the dump and line by line, so the line feeds that dump(2) puts between
  // members survive as layout.
  return escaped_lines(value->dump(2, ' ', false, json::error_handler_t::replace)) + "\n";
}

// One digest entry, {"seq":N,"ts_ms":MS,"from":F,"text":T,...}, as
// "#N  2025-01-31 14:05:09  F: T  key=value...".
std::string entry_line(const json& entry) {
  if (!entry.is_object()) return shown(entry) + "\n";
  std::string line;
  // The parser stores a non-negative integer as unsigned, so the check also keeps get() from
  // converting a string, a fraction or a negative number.
  if (auto seq = entry.find("seq"); seq != entry.end() && seq->is_number_unsigned())
    line.append("#").append(std::to_string(seq->get<std::uint64_t>())).append("  ");
  if (auto ts = entry.find("ts_ms"); ts != entry.end() && ts->is_number_unsigned())
    line += local_time(ts->get<std::uint64_t>()) + "  ";
  if (auto from = entry.find("from"); from != entry.end()) line += shown(*from) + ": ";
  if (auto text = entry.find("text"); text != entry.end())
    line +=
        text->is_string() ? escaped_lines(text->get_ref<const std::string&>(), 4) : shown(*text);
  // The remaining members follow in the order of the text, which is why `json` is the ordered
  // type.
  for (const auto& [key, value] : entry.items()) {
    if (key == "seq" || key == "ts_ms" || key == "from" || key == "text") continue;
    // A payload carried as JSON text is shown as the data it holds; an empty one not at all.
    if (value.is_string()) {
      // Parsing decides, not the member's name: the string "{\"level\":3}" prints as {"level":3},
      // and a string that is not JSON, such as hello, falls through to the plain form below.
      if (auto inner = parse(value.get_ref<const std::string&>())) {
        if (!(inner->is_object() && inner->empty()))
          line += "  " + linkhost::escape_controls(key) + "=" + shown(*inner);
        continue;
      }
    }
    line += "  " + linkhost::escape_controls(key) + "=" + shown(value);
  }
  return line + "\n";
}

// Counts UTF-8 sequences, not bytes, so that an accented letter pads as one column. The minimum
// step of 1 keeps the loop moving if sequence_length() returns 0.
std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();
       i += std::max<std::size_t>(1, linkhost::utf8::sequence_length(text.substr(i))))
    ++width;
  return width;
}

// Rows of objects as a table under upper-case column names, the columns in order of first
// appearance with "name" first; nothing when `rows` is not an array of objects.
std::optional<std::string> table(const json& rows) {
  if (!rows.is_array() ||
      !std::all_of(rows.begin(), rows.end(), [](const json& row) { return row.is_object(); }))
    return std::nullopt;
  // Seeding "name" fixes it as the first column even when the rows list it later or lack it.
  std::vector<std::string> columns = {"name"};
  for (const auto& row : rows)
    for (const auto& [key, value] : row.items())
      if (std::find(columns.begin(), columns.end(), key) == columns.end()) columns.push_back(key);
  // Row 0 is the heading, so widths and padding treat titles like any other cell.
  std::vector<std::vector<std::string>> cells(1);
  for (const auto& column : columns) {
    std::string title = linkhost::escape_controls(column);
    // The lambda takes unsigned char because toupper() is undefined for negative values, which
    // bytes above 127 are where char is signed.
    std::transform(title.begin(), title.end(), title.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    cells[0].push_back(title);
  }
  for (const auto& row : rows) {
    cells.emplace_back();
    for (const auto& column : columns) {
      const auto value = row.find(column);
      cells.back().push_back(value == row.end() ? "" : shown(*value));
    }
  }
  std::vector<std::size_t> widths(columns.size(), 0);
  for (const auto& line : cells)
    for (std::size_t i = 0; i < line.size(); ++i)
      widths[i] = std::max(widths[i], display_width(line[i]));
  std::string out;
  for (const auto& line : cells) {
    std::string text;
    for (std::size_t i = 0; i < line.size(); ++i) {
      text += line[i];
      // Two spaces part a column's widest cell from the next column. With "nightly-batch" (13) as
      // the widest name, "planner" (7) gets 13 - 7 + 2 = 8 spaces.
      if (i + 1 < line.size()) text += std::string(widths[i] - display_width(line[i]) + 2, ' ');
    }
    // Empty cells at the end of a row leave padding behind. For an all-blank row
    // find_last_not_of() gives npos, npos + 1 wraps to 0, and the whole text is erased.
    text.erase(text.find_last_not_of(' ') + 1);
    out += text + "\n";
  }
  return out;
}

std::string show(const response::Paired& r) {
  return "paired with the host's endpoint " + linkhost::escape_controls(r.endpoint) +
         " (host version " + linkhost::escape_controls(r.host_version) + ")\n";
}

std::string show(const response::Pong&) {
  return "pong: the host answers\n";
}

std::string show(const response::Endpoints& r) {
  const auto value = parse(r.json);
  if (value) {
    const json* rows = &*value;
    // `rows` points into `value`, so it must not outlive this block. The contains() check has to
    // come first, because operator[] on a const object requires the key to exist. A bare array is
    // accepted as well.
    if (value->is_object() && value->contains("endpoints")) rows = &(*value)["endpoints"];
    // Tested before table(), which would accept an empty array and print a lone NAME heading.
    if (rows->is_array() && rows->empty()) return "no endpoints\n";
    if (auto shown_table = table(*rows)) return *shown_table;
  }
  return as_data(r.json);
}

std::string show(const response::SendResult& r) {
  // Error outcomes carry free text that may span lines; the indent of 10 is the length of "not
  // sent: ". Other outcomes are looked up by label.
  if (r.outcome.starts_with(error_prefix))
    return "not sent: " + escaped_lines(r.outcome.substr(error_prefix.size()), 10) + "\n";
  return linkhost::escape_controls(r.outcome) + ": " + outcome_meaning(r.outcome) + "\n";
}

std::string show(const response::Digest& r) {
  const auto value = parse(r.json);
  // The order of the tests matters: each one makes the next valid, and the const lookup of
  // "entries" needs the key to be present.
  if (!value || !value->is_object() || !value->contains("entries") ||
      !(*value)["entries"].is_array())
    return as_data(r.json);
  const json& entries = (*value)["entries"];
  if (entries.empty()) return "no entries\n";
  std::string out;
  for (const auto& entry : entries)
    out += entry_line(entry);
  return out;
}

std::string show(const response::DigestDelta& r) {
  // A delta is a single entry without the surrounding "entries" array, so it shares the digest's
  // line format.
  const auto value = parse(r.delta);
  return value ? entry_line(*value) : as_data(r.delta);
}

std::string show(const response::History& r) {
  if (r.entries.empty()) return "no history\n";
  std::string out;
  for (const auto& row : r.entries) {
    std::string line = local_time(row.ts_ms) +
                       (row.dir == link_proto::Direction::In ? "  in   " : "  out  ") +
                       linkhost::escape_controls(row.from) + ": ";
    out += line + escaped_lines(row.body, 4) + payload_suffix(row.json) + "\n";
  }
  return out;
}

std::string show(const response::Drained& r) {
  if (r.entries.empty()) return "no messages waiting\n";
  std::string out;
  for (const auto& entry : r.entries) {
    std::string line = local_time(entry.ts_ms) + "  " + linkhost::escape_controls(entry.from);
    // An empty kind and "msg" are the ordinary case and stay unmarked; another kind, such as
    // "alert", appears in brackets after the sender.
    if (!entry.kind.empty() && entry.kind != "msg")
      line += " [" + linkhost::escape_controls(entry.kind) + "]";
    out += line + ": " + escaped_lines(entry.body, 4) + payload_suffix(entry.json) + "\n";
  }
  return out;
}

std::string show(const response::Error& r) {
  // The indent of 7 is the length of "error: ", which puts continuation lines under the message.
  return "error: " + escaped_lines(r.message, 7) + "\n";
}

std::string show(const response::PushKey& r) {
  return "the host's push key: " + linkhost::escape_controls(r.key) + "\n";
}

std::string show(const response::PushSubscribed&) {
  return "push subscription kept\n";
}

std::string show(const response::PushUnsubscribed&) {
  return "push subscription removed\n";
}

}  // namespace

std::string pretty(const link_proto::Response& response) {
  // The overload is chosen at compile time, so a new response alternative needs a show() declared
  // above this point or the visit does not compile.
  return std::visit([](const auto& r) { return show(r); }, response);
}

std::string outcome_meaning(std::string_view outcome) {
  for (const auto& [label, meaning] : meanings)
    if (label == outcome) return std::string(meaning);
  // Reached for direct callers; show() for a send result handles this prefix itself before asking
  // for a meaning.
  if (outcome.starts_with(error_prefix))
    return "not sent: the network tool answered \"" +
           linkhost::escape_controls(outcome.substr(error_prefix.size())) + "\"";
  return "an outcome this linkphone does not know";
}

}  // namespace linkphone
