// The inbound router: gives each message that reaches the host from the network its message id,
// logs it in the sender's history, queues it for every registered device, and says what happened
// so that the caller can report it.
//
//   auto message = parse_inbound_line(R"({"headers":[["from","bob"]],"body":"hi"})");
//   InboundOutcome o = inbound(*history, *spools, *message);
//   for (const auto& line : report_lines(o)) print_line(line);
//   std::string id = mint();  // "3f2b8c1e-9d4a-4b7e-a1c2-5e6f7a8b9c0d"
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "history/history.hpp"
#include "spool/spool.hpp"

namespace linkhost {

// One message from the network, as the embedding program hands it over.
struct InboundMessage {
  std::vector<std::pair<std::string, std::string>> headers;  // in order; names may repeat
  std::string body;
};

// What routing one message came to.
struct InboundOutcome {
  std::string msg_id;
  std::string from;
  // The history step: true when the row was written, false when its id was already logged or
  // the append failed (then `history_failure` says why).
  bool logged = false;
  std::optional<Error> history_failure;
  // The spool step: the devices the entry was queued for, or why that failed.
  Result<std::size_t> spooled = 0;
};

// Decodes one inbound line: a JSON object {"headers":[[name,value],...],"body":text}, headers as
// name/value pairs of strings in order; other members are skipped. The error says why a line is
// not such an object.
[[nodiscard]] Result<InboundMessage> parse_inbound_line(std::string_view line);

// The value of the first header named exactly `name` (case-sensitive); nothing when none is.
std::optional<std::string> header(const InboundMessage& message, std::string_view name);

// A new message id: a random UUID version 4 as 36 lowercase characters (8-4-4-4-12 hexadecimal
// digits), from the operating system's secure random source. Safe from any thread.
std::string mint();

// Routes one message: its id is the "msg-id" of its "json" header's payload, else mint(); a
// direction-In row goes to the history of its "from" header ("?" when absent) and a SpoolEntry
// (kind from "type", "msg" when absent) to every registered device. A history failure or
// duplicate does not keep the message from the devices. Safe from any thread; relies on the
// stores' own locks.
InboundOutcome inbound(const HistoryStore& history, const SpoolStore& spools,
                       const InboundMessage& message);

// The standard-error lines that report an outcome: "history append failed for <from>: <error>"
// when logging failed, then "spool append failed: <error>" or
// "inbound from=<from> spooled to <n> device(s)".
std::vector<std::string> report_lines(const InboundOutcome& outcome);

}  // namespace linkhost
