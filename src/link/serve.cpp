#include "link/serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "follow/follow_hub.hpp"
#include "link/dispatch.hpp"
#include "link/drain.hpp"
#include "link/drain_gate.hpp"
#include "link/identity.hpp"
#include "link_proto/frame.hpp"
#include "spool/spool.hpp"

namespace linkhost {
namespace {

using namespace link_proto;

// The encoded body of a unary response, or of an Error saying it was too large for a frame.
std::string unary_body(const Response& response, std::size_t limit = frame_limit) {
  std::string body = encode(response);
  if (body.size() <= limit) return body;
  std::string message = "response too large: " + std::to_string(body.size()) +
                        " bytes, more than the frame limit of " + std::to_string(limit) + " bytes";
  if (std::holds_alternative<response::History>(response))
    message += "; ask again with a smaller limit";
  return encode(Response{response::Error{std::move(message)}});
}

// Requests with a wrong token are logged, at most one line per interval, by their kind only:
// never the token they carried.
Throttled refusals(std::chrono::seconds(10));

void log_refusal(const Request& request) {
  refusals.print("unauthorized: refused a " + std::string(tag_of(request)) +
                 " request with a wrong token");
}

asio::awaitable<Response> run_dispatch(LinkState state, Request request) {
  co_return dispatch(state, request);
}

// Writes `body` as one frame; true when it was written whole, or refused before any byte (the
// stream is still in step).
template <class WriteStream>
asio::awaitable<bool> send_body(WriteStream& writer, std::string_view body) {
  const Result<void> written = co_await write_body(writer, body);
  co_return written || written.error().kind == ErrorKind::too_large;
}

template <class WriteStream>
asio::awaitable<bool> send(WriteStream& writer, const Response& response) {
  const std::string body = encode(response);
  const bool in_step = co_await send_body(writer, body);
  co_return in_step;
}

template <class WriteStream>
asio::awaitable<bool> serve_unary(const LinkState& state, WriteStream& writer, Request request,
                                  const asio::any_io_executor& workers) {
  // The job owns its copy of the state and the request; it runs to the end even if this task
  // is abandoned meanwhile.
  auto job = run_dispatch(state, std::move(request));
  auto [failure, response] = co_await asio::co_spawn(workers, std::move(job), use_tuple);
  if (failure) response = response::Error{"handler died: " + describe_failure(failure)};
  const std::string body = unary_body(response);
  const bool in_step = co_await send_body(writer, body);
  co_return in_step;
}

// Forwards each line of the endpoint's follow stream as one DigestDelta frame. Lines that are
// already waiting when a write starts go out in the same write, each still its own frame, so a
// busy follow costs one write per batch rather than per line. Returns false once the follow has
// ended: no frame marks its end, so the phone learns of it only when the connection closes.
template <class WriteStream>
asio::awaitable<bool> serve_follow(const LinkState& state, WriteStream& writer,
                                   std::string endpoint) {
  constexpr std::size_t batch_limit = 64 * 1024;
  auto subscription = state.follow->subscribe(std::move(endpoint));
  broadcast::Receiver receiver = co_await std::move(subscription);
  std::string frames;
  for (bool open = true; open;) {
    std::optional<broadcast::Received> item = co_await receiver.receive();
    frames.clear();
    while (item && open) {
      if (auto* line = std::get_if<broadcast::Line>(&*item)) {
        // A line too long for a frame cannot be delivered: the follow ends with it.
        const Response delta = response::DigestDelta{**line};
        open = append_frame(frames, delta);
      } else if (std::holds_alternative<broadcast::Closed>(*item)) {
        open = false;
      }
      // Lagged: the phone is not told; go on with the oldest line still held.
      item = frames.size() < batch_limit && open ? receiver.try_receive() : std::nullopt;
    }
    if (frames.empty()) continue;
    const Result<void> written = co_await write_frames(writer, frames);
    if (!written) co_return false;
  }
  co_return false;
}

// Peeks, writes one Drained frame, and commits exactly what it covered.
template <class WriteStream>
asio::awaitable<bool> serve_drain(const LinkState& state, WriteStream& writer, std::string device) {
  DrainGate::Guard held = co_await state.drains->acquire(device);
  auto batch = state.spools->peek(device);
  if (!batch) {
    const Response error = response::Error{batch.error().message};
    const bool in_step = co_await send(writer, error);
    co_return in_step;
  }
  const DrainPlan plan = plan_drain(*batch);
  auto written = co_await write_body(writer, plan.body);
  if (!written) co_return false;  // nothing committed: the entries stay pending
  commit_drain(state, device, plan);
  co_return true;
}

}  // namespace

template <class WriteStream, class ReadStream>
asio::awaitable<bool> serve_request(const LinkState& state, WriteStream& writer, ReadStream& reader,
                                    asio::any_io_executor workers) {
  // Coroutines taking arguments by value are called in a statement of their own and then
  // awaited: GCC 12 can destroy the temporaries of a co_await expression twice.
  Result<Request> request = co_await read_frame<Request>(reader);
  if (!request) {
    const Response refusal = response::Error{"bad frame: " + request.error().message};
    co_await send(writer, refusal);
    co_return false;
  }
  if (!token_ok(state.token, token_of(*request))) {
    log_refusal(*request);
    const Response refusal = response::Error{"unauthorized"};
    const bool in_step = co_await send(writer, refusal);
    co_return in_step;
  }
  asio::awaitable<bool> answer;
  if (auto* follow = std::get_if<request::DigestFollow>(&*request))
    answer = serve_follow(state, writer, std::move(follow->endpoint));
  else if (auto* drain = std::get_if<request::SpoolDrain>(&*request))
    answer = serve_drain(state, writer, std::move(drain->device));
  else
    answer = serve_unary(state, writer, std::move(*request), workers);
  const bool in_step = co_await std::move(answer);
  co_return in_step;
}

template asio::awaitable<bool> serve_request(const LinkState&, asio::ip::tcp::socket&,
                                             asio::ip::tcp::socket&, asio::any_io_executor);
template asio::awaitable<bool> serve_request(const LinkState&,
                                             asio::local::stream_protocol::socket&,
                                             asio::local::stream_protocol::socket&,
                                             asio::any_io_executor);

}  // namespace linkhost
