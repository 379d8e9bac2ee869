#include "history/history.hpp"
#include "link/identity.hpp"
#include "link/link_state.hpp"
#include "spool/spool.hpp"
#include "vorn/cli.hpp"

namespace linkhost {
namespace {

using namespace link_proto;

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
  auto text = (*state.list_endpoints)();
  if (!text) return response::Error{std::move(text.error().message)};
  return response::Endpoints{std::move(*text)};
}

Response answer(const LinkState& state, const request::Send& r) {
  const SendOutcome outcome = (*state.send_message)(r.target, r.from, r.json_payload, r.body);
  const bool success = outcome.is_success();
  if (success) {
    const HistoryEntry row{
        msg_id_of(r.json_payload), now_ms(), Direction::Out, r.from, r.body, r.json_payload};
    if (auto appended = state.history->append(r.target, row); !appended)
      print_line("history append failed for " + r.target + ": " + appended.error().message);
  }
  return response::SendResult{outcome.label(), success};
}

Response answer(const LinkState& state, const request::DigestSnapshot& r) {
  auto text = (*state.digest_snapshot)(r.endpoint, r.after);
  if (!text) return response::Error{std::move(text.error().message)};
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

void bind_operations(LinkState& state, std::shared_ptr<const CliRunner> runner) {
  state.list_endpoints = std::make_shared<const LinkState::ListEndpoints>(
      [runner] { return list_endpoints(*runner); });
  state.send_message = std::make_shared<const LinkState::SendMessage>(
      [runner](std::string_view target, std::string_view from, std::string_view json_payload,
               std::string_view body) {
        return send_message(*runner, target, from, json_payload, body);
      });
  state.digest_snapshot = std::make_shared<const LinkState::DigestSnapshot>(
      [runner](std::string_view endpoint, std::optional<std::uint64_t> after) {
        return digest_snapshot(*runner, endpoint, true, after);
      });
}

}  // namespace linkhost
