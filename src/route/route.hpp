// The inbound router: gives each message that reaches the host from the network its message id,
// logs it in the sender's history, queues it for every registered device and reports the outcome
// as one line on standard error.
//
//   inbound(*history, *spools, InboundMessage{.headers = {{"from", "alice"}}, .body = "hi"});
//   std::string id = mint();  // "3f2b8c1e-9d4a-4b7e-a1c2-5e6f7a8b9c0d"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "history/history.hpp"
#include "spool/spool.hpp"

namespace linkhost {

// One message from the network, as the embedding program hands it over.
struct InboundMessage {
  std::vector<std::pair<std::string, std::string>> headers;  // in order; names may repeat
  std::string body;
};

// The value of the first header named exactly `name` (case-sensitive); nothing when none is.
std::optional<std::string> header(const InboundMessage& message, std::string_view name);

// A new message id: a random UUID version 4 as 36 lowercase characters (8-4-4-4-12 hexadecimal
// digits), from the operating system's secure random source. Safe from any thread.
std::string mint();

// Routes one message: its id is the "msg-id" of its "json" header's payload, else mint(); a
// direction-In row goes to the history of its "from" header ("?" when absent) and a SpoolEntry
// (kind from "type", "msg" when absent) to every registered device. Reports on standard error,
// each line with a single write: "history append failed for <from>: <error>" when logging
// fails, then either "spool append failed: <error>" or
// "inbound from=<from> spooled to <n> device(s)". Safe from any thread; relies on the stores'
// own locks.
void inbound(const HistoryStore& history, const SpoolStore& spools, const InboundMessage& message);

}  // namespace linkhost
