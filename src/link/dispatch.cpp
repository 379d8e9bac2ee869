#include "link/dispatch.hpp"

#include "base/log.hpp"
#include "history/history.hpp"
#include "link/identity.hpp"
#include "spool/spool.hpp"
#include "vorn/cli.hpp"

namespace linkhost {
namespace {

using namespace link_proto;

// A failed run of the network tool, logged at most once per interval for each operation so that
// a phone repeating a failing request cannot flood the log.
void log_tool_failure(Throttled& kind, std::string_view what, std::string_view message) {
  kind.print("vorn " + std::string(what) + " failed: " + std::string(message));
}

Throttled list_failures(std::chrono::seconds(10));
Throttled digest_failures(std::chrono::seconds(10));
Throttled send_failures(std::chrono::seconds(10));

Response answer(const LinkState& state, const request::Pair& r) {
  if (auto registered = state.spools->register_device(r.device); !registered)
    return response::Error{"register device: " + registered.error().message};
  print_line("paired device " + r.device);
  return response::Paired{state.endpoint, std::string(host_version)};
}

Response answer(const LinkState&, const request::Ping&) {
  return response::Pong{};
}

Response answer(const LinkState& state, const request::ListEndpoints&) {
  auto text = list_endpoints(*state.runner);
  if (!text) {
    log_tool_failure(list_failures, "endpoint list", text.error().message);
    return response::Error{std::move(text.error().message)};
  }
  return response::Endpoints{std::move(*text)};
}

Response answer(const LinkState& state, const request::Send& r) {
  const SendOutcome outcome = send_message(*state.runner, r.target, r.from, r.json_payload, r.body);
  const bool success = outcome.is_success();
  if (outcome.kind == SendOutcome::Kind::Other)
    log_tool_failure(send_failures, "send to " + r.target, outcome.text);
  if (success) {
    const HistoryEntry row{
        msg_id_of(r.json_payload), now_ms(), Direction::Out, r.from, r.body, r.json_payload};
    if (auto appended = state.history->append(r.target, row); !appended)
      print_line("history append failed for " + r.target + ": " + appended.error().message);
  }
  return response::SendResult{outcome.label(), success};
}

Response answer(const LinkState& state, const request::DigestSnapshot& r) {
  auto text = digest_snapshot(*state.runner, r.endpoint, /*want_json=*/true, r.after);
  if (!text) {
    log_tool_failure(digest_failures, "endpoint digest " + r.endpoint, text.error().message);
    return response::Error{std::move(text.error().message)};
  }
  return response::Digest{std::move(*text)};
}

Response answer(const LinkState& state, const request::HistoryFetch& r) {
  auto rows = state.history->fetch(r.endpoint, r.limit);
  if (!rows) return response::Error{std::move(rows.error().message)};
  return response::History{std::move(*rows)};
}

Response answer(const LinkState&, const request::DigestFollow&) {
  return response::Error{"stream rpc: handled at transport layer"};
}

Response answer(const LinkState&, const request::SpoolDrain&) {
  return response::Error{"stream rpc: handled at transport layer"};
}

}  // namespace

Response dispatch(const LinkState& state, const Request& request) {
  if (!token_ok(state.token, token_of(request))) return response::Error{"unauthorized"};
  return std::visit([&](const auto& r) { return answer(state, r); }, request);
}

}  // namespace linkhost
