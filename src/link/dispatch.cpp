/*
 * Turns one decoded request into one response, or into the encoded body of a frame. A pairing goes
 * straight to pair, which checks its own token; the other requests are authorized first and then
 * visited into the answer overload for their type, which uses the network tool, the history log or
 * the push subscriptions held by the state. dispatch_body encodes the result and replaces a body
 * too large for a frame by an Error, except that a granted history fetch is assembled as text by
 * history_body without building a Response. Failures of the tool or the stores come back as Error
 * values, so callers have a single path for every outcome.
 */
#include "link/dispatch.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "history/history.hpp"
#include "link/identity.hpp"
#include "proto/frame.hpp"
#include "proto/json.hpp"
#include "push/subscription.hpp"
#include "push/subscription_store.hpp"
#include "spool/spool.hpp"
#include "vorn/cli.hpp"

namespace linkhost {
namespace {

using namespace link_proto;

// A failed run of the network tool, logged at most once per interval for each operation so that
// a phone repeating a failing request cannot flood the log.
void log_tool_failure(const LinkState& state, std::string_view kind, std::string_view what,
                      std::string_view message) {
  // The interval is kept for `kind` and not for the message, so a changing target does not get
  // round it: a failed send to bob and one to ann within ten seconds give one line, the one about
  // bob.
  state.log->every(kind, std::chrono::seconds(10),
                   "vorn " + std::string(what) + " failed: " + std::string(message));
}

constexpr std::string_view history_head = R"({"result":"history","entries":[)";
constexpr std::string_view history_tail = "]}";
// The head is 31 characters and the tail 2, so with a frame limit of 1048576 the rows may take
// 1048543. Rows that fill the budget give a body of exactly the limit. Changing the head or tail
// without the budget stops the build here.
static_assert(history_budget == frame_limit - history_head.size() - history_tail.size(),
              "a History frame's rows take what the frame's own text leaves");

// "response too large: [N bytes, ]more than the frame limit of L bytes"
std::string too_large_text(std::optional<std::size_t> size) {
  // `size` is absent when reading stopped early and the full size was never known. With a size the
  // text runs like "response too large: 1200000 bytes, more than the frame limit of 1048576
  // bytes".
  std::string text = "response too large: ";
  if (size) text += std::to_string(*size) + " bytes, ";
  return text + "more than the frame limit of " + std::to_string(frame_limit) + " bytes";
}

// The History answer, its rows read from the log newest first and never more than a frame holds.
std::string history_body(const LinkState& state, const request::HistoryFetch& r) {
  auto tail = state.history->tail(r.endpoint, r.limit, history_budget);
  if (!tail) {
    // too_large means that the rows together outgrew the budget, which the caller can cure with a
    // smaller limit; any other error is passed on in its own words.
    if (tail.error().kind != ErrorKind::too_large)
      return encode(Response{response::Error{std::move(tail.error().message)}});
    return encode(Response{
        response::Error{too_large_text(std::nullopt) + "; ask again with a smaller limit"}});
  }
  // A row that could not fit even alone is left out and logged by id, so that one such row does
  // not block the whole history.
  for (const auto& id : tail->too_large)
    state.log->line("history row too large for a frame skipped for " + r.endpoint + ": msg_id " +
                    id);
  std::string body;
  // Reserving the exact final size avoids regrowing a string that may be close to a megabyte.
  body.reserve(history_head.size() + tail->rows.size() + history_tail.size());
  body.append(history_head).append(tail->rows).append(history_tail);
  return body;
}

Response pair(const LinkState& state, const request::Pair& r, std::string_view client) {
  if (state.credentials) {
    // Credentials::pair gets the spools and the device limit too, so this branch does no
    // registration of its own. Its error text is already meant for the phone and goes out
    // unchanged.
    auto credential =
        state.credentials->pair(r.token, r.device, client, *state.spools, state.max_devices);
    if (!credential) return response::Error{std::move(credential.error().message)};
    state.log->line("paired device " + r.device);
    // The credential is empty when the shared token paired; the device then goes on using that
    // token.
    return response::Paired{state.endpoint, std::string(defaults::host_version),
                            std::move(*credential)};
  }
  // Without a credentials object the state's token is the only key, and it must match before the
  // device is registered.
  if (!token_ok(state.token, r.token)) return response::Error{std::string(unauthorized_text)};
  if (auto registered = state.spools->register_device(r.device, state.max_devices); !registered) {
    std::string message = "register device: " + registered.error().message;
    // Here too_large means that the device limit is reached, the one failure the host's owner can
    // cure by unpairing.
    if (registered.error().kind == ErrorKind::too_large)
      message += "; unpair one first with: linkhost unpair DEVICE";
    return response::Error{std::move(message)};
  }
  state.log->line("paired device " + r.device);
  return response::Paired{state.endpoint, std::string(defaults::host_version), std::nullopt};
}

Response answer(const LinkState&, const request::Ping&) {
  return response::Pong{};
}

Response answer(const LinkState& state, const request::ListEndpoints&) {
  auto text = list_endpoints(*state.runner);
  if (!text) {
    log_tool_failure(state, "vorn list", "endpoint list", text.error().message);
    return response::Error{std::move(text.error().message)};
  }
  return response::Endpoints{std::move(*text)};
}

Response answer(const LinkState& state, const request::Send& r) {
  const SendOutcome outcome = send_message(*state.runner, r.target, r.from, r.json_payload, r.body);
  const bool success = outcome.is_success();
  // Only Other, an outcome not recognized, counts as a failure of the tool. An outcome such as
  // no-perch is an ordinary answer: it is reported as unsuccessful but not logged.
  if (outcome.kind == SendOutcome::Kind::Other)
    log_tool_failure(state, "vorn send", "send to " + r.target, outcome.text);
  if (success) {
    // Written only after a successful send. The message is already out by then, so a failed append
    // is logged and the caller still hears of success; an Error could make it send the message
    // twice.
    const HistoryEntry row{
        msg_id_of(r.json_payload), now_ms(), Direction::Out, r.from, r.body, r.json_payload};
    if (auto appended = state.history->append(r.target, row); !appended)
      state.log->line("history append failed for " + r.target + ": " + appended.error().message);
  }
  return response::SendResult{outcome.label(), success};
}

Response answer(const LinkState& state, const request::DigestSnapshot& r) {
  auto text = digest_snapshot(*state.runner, r.endpoint, /*want_json=*/true, r.after);
  if (!text) {
    log_tool_failure(state, "vorn digest", "endpoint digest " + r.endpoint, text.error().message);
    return response::Error{std::move(text.error().message)};
  }
  return response::Digest{std::move(*text)};
}

// Decodes the text that dispatch_body would send, so both ways of asking share one reader and give
// the same entries or the same Error.
Response answer(const LinkState& state, const request::HistoryFetch& r) {
  // Our own encoding: it decodes.
  return decode<Response>(history_body(state, r)).value_or(response::Error{"history unreadable"});
}

// dispatch authorizes before it gets here, so a wrong token is answered as unauthorized and not
// with this text.
Response answer(const LinkState&, const request::DigestFollow&) {
  return response::Error{"stream rpc: handled at transport layer"};
}

Response answer(const LinkState&, const request::SpoolDrain&) {
  return response::Error{"stream rpc: handled at transport layer"};
}

constexpr std::string_view push_off_text = "push notifications are not available on this host";

// A subscription belongs to a device, which only a device credential names.
constexpr std::string_view push_needs_device_text =
    "push notifications need this device's own credential: pair it with a pairing code";

// Access is not needed for the key, but the visit in dispatch calls the three push requests with
// the same arguments. Any granted caller may read the key, the shared token included.
Response answer(const LinkState& state, const Access&, const request::PushKey&) {
  if (!state.subscriptions) return response::Error{std::string(push_off_text)};
  return response::PushKey{state.push_key};
}

Response answer(const LinkState& state, const Access& access, const request::PushSubscribe& r) {
  if (!state.subscriptions) return response::Error{std::string(push_off_text)};
  if (access.kind != Access::Kind::device)
    return response::Error{std::string(push_needs_device_text)};
  auto subscription = push::parse_subscription(r.subscription);
  if (!subscription) return response::Error{std::move(subscription.error().message)};
  // Checked before anything is stored, so a refused address never reaches the store.
  if (auto allowed = push::check_allowed(subscription->endpoint, state.push_allowed); !allowed)
    return response::Error{"subscription refused: " + allowed.error().message};
  // The pairing is looked up after this add and not before it: an unpairing that fell between the
  // two steps would otherwise leave a subscription behind for a device that is gone.
  if (auto added = state.subscriptions->add(access.device, *subscription); !added)
    return response::Error{"cannot keep the subscription: " + added.error().message};
  // Unpaired meanwhile: its subscriptions went with it, and so does this one.
  if (state.credentials && !state.credentials->paired(access.device)) {
    (void)state.subscriptions->remove_device(access.device);
    return response::Error{std::string(unauthorized_text)};
  }
  // Only the origin of the push address is logged, not its path.
  state.log->line("push subscription of " + access.device + " at " + subscription->endpoint.origin +
                  " kept");
  return response::PushSubscribed{};
}

// Removing a subscription the host no longer has (a service said it was gone) succeeds too.
Response answer(const LinkState& state, const Access& access, const request::PushUnsubscribe& r) {
  if (!state.subscriptions) return response::Error{std::string(push_off_text)};
  if (access.kind != Access::Kind::device)
    return response::Error{std::string(push_needs_device_text)};
  if (auto removed = state.subscriptions->remove(access.device, r.endpoint); !removed)
    return response::Error{"cannot remove the subscription: " + removed.error().message};
  return response::PushUnsubscribed{};
}

// The encoded body of `response`, or of an Error saying it was too large for a frame.
std::string unary_body(const Response& response) {
  std::string body = encode(response);
  // A body of exactly frame_limit bytes still passes; one byte more is replaced by the short
  // Error, which names the size.
  if (body.size() <= frame_limit) return body;
  return encode(Response{response::Error{too_large_text(body.size())}});
}

}  // namespace

Access authorize(const LinkState& state, std::string_view token) {
  // When there is a credentials object it decides alone, and state.token is not consulted.
  if (state.credentials) return state.credentials->check(token);
  if (token_ok(state.token, token)) return Access::shared_token();
  return Access::refused(unauthorized_text);
}

std::string dispatch_body(const LinkState& state, const Request& request, std::string_view client) {
  // A fetch that is not granted falls through to dispatch, which authorizes again and supplies the
  // refusal text.
  if (const auto* fetch = std::get_if<request::HistoryFetch>(&request);
      fetch && authorize(state, fetch->token).granted())
    return history_body(state, *fetch);
  return unary_body(dispatch(state, request, client));
}

Response dispatch(const LinkState& state, const Request& request, std::string_view client) {
  // A pairing checks its own token: a pairing code, or the shared token.
  if (const auto* p = std::get_if<request::Pair>(&request)) return pair(state, *p, client);
  Access access = authorize(state, token_of(request));
  if (!access.granted()) return response::Error{std::move(access.refusal)};
  return std::visit(
      [&](const auto& r) -> Response {
        using R = std::decay_t<decltype(r)>;
        // Pair has returned above and does not get here at run time. The branch is still needed,
        // because std::visit compiles the lambda for each request type and there is no answer
        // overload for Pair.
        if constexpr (std::is_same_v<R, request::Pair>)
          return pair(state, r, client);
        else if constexpr (std::is_same_v<R, request::PushKey> ||
                           std::is_same_v<R, request::PushSubscribe> ||
                           std::is_same_v<R, request::PushUnsubscribe>)
          return answer(state, access, r);
        else
          return answer(state, r);
      },
      request);
}

}  // namespace linkhost
