#include "route/route.hpp"

#include <sodium.h>

#include "link_proto/json_reader.hpp"

namespace linkhost {
namespace {

using link_proto::Direction;
using link_proto::HistoryEntry;
using link_proto::JsonReader;
using link_proto::SpoolEntry;

Error bad_line(std::string why) {
  return Error::invalid_data(std::move(why));
}

// Reads [[name,value],...] into `headers`.
[[nodiscard]] Result<void> read_headers(JsonReader& r,
                                        std::vector<std::pair<std::string, std::string>>& headers) {
  if (!r.enter_array()) {
    if (!r.ok()) return fail(bad_line(r.error()));
    return fail(bad_line("`headers` is not a list"));
  }
  while (r.next_element()) {
    std::pair<std::string, std::string> header;
    if (!r.enter_array() || !r.next_element() || !r.read_string(header.first) ||
        !r.next_element() || !r.read_string(header.second) || r.next_element()) {
      if (!r.ok()) return fail(bad_line(r.error()));
      return fail(bad_line("a header is not a pair of strings"));
    }
    headers.push_back(std::move(header));
  }
  if (!r.ok()) return fail(bad_line(r.error()));
  return {};
}

}  // namespace

[[nodiscard]] Result<InboundMessage> parse_inbound_line(std::string_view line) {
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
      break;
    }
  }
  if (!r.finish()) return fail(bad_line(r.error()));
  if (!has_headers) return fail(bad_line("missing field `headers`"));
  if (!has_body) return fail(bad_line("missing field `body`"));
  return message;
}

std::optional<std::string> header(const InboundMessage& message, std::string_view name) {
  for (const auto& [key, value] : message.headers)
    if (key == name) return value;
  return std::nullopt;
}

std::string mint() {
  [[maybe_unused]] static const int sodium_ready = sodium_init();
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 9562 variant
  constexpr char digits[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(digits[bytes[i] >> 4]);
    id.push_back(digits[bytes[i] & 0x0F]);
  }
  return id;
}

InboundOutcome inbound(const HistoryStore& history, const SpoolStore& spools,
                       const InboundMessage& message) {
  InboundOutcome outcome;
  outcome.from = header(message, "from").value_or("?");
  const std::string kind = header(message, "type").value_or("msg");
  const std::optional<std::string> json = header(message, "json");
  std::optional<std::string> own_id = json ? msg_id_of(*json) : std::nullopt;
  outcome.msg_id = own_id ? *std::move(own_id) : mint();
  const std::uint64_t ts = now_ms();

  const HistoryEntry row{.msg_id = outcome.msg_id,
                         .ts_ms = ts,
                         .dir = Direction::In,
                         .from = outcome.from,
                         .body = message.body,
                         .json = json};
  // A duplicate or a failure is no reason to keep the message from the devices.
  if (auto logged = history.append(outcome.from, row))
    outcome.logged = *logged;
  else
    outcome.history_failure = logged.error();

  const SpoolEntry queued{.msg_id = outcome.msg_id,
                          .ts_ms = ts,
                          .from = outcome.from,
                          .kind = kind,
                          .body = message.body,
                          .json = json};
  outcome.spooled = spools.append_all(queued);
  return outcome;
}

std::vector<std::string> report_lines(const InboundOutcome& outcome) {
  std::vector<std::string> lines;
  if (outcome.history_failure)
    lines.push_back("history append failed for " + outcome.from + ": " +
                    outcome.history_failure->message);
  if (!outcome.spooled)
    lines.push_back("spool append failed: " + outcome.spooled.error().message);
  else
    lines.push_back("inbound from=" + outcome.from + " spooled to " +
                    std::to_string(*outcome.spooled) + " device(s)");
  return lines;
}

}  // namespace linkhost
