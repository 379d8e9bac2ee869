#include "link/serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <optional>
#include <string>
#include <vector>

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

asio::awaitable<std::string> run_dispatch(LinkState state, Request request) {
  co_return dispatch_body(state, request);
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
  auto [failure, body] = co_await asio::co_spawn(workers, std::move(job), use_tuple);
  if (failure)
    body = encode(Response{response::Error{"handler died: " + describe_failure(failure)}});
  const bool in_step = co_await send_body(writer, body);
  co_return in_step;
}

// Forwards each line of the endpoint's follow stream as its DigestDelta frame, encoded once for
// every follower and shared, not copied. Lines that are already waiting when a write starts go
// out in the same gathered write, so a busy follow costs one write per batch rather than per
// line. Returns false once the follow has ended: no frame marks its end, so the phone learns of
// it only when the connection closes.
template <class WriteStream>
asio::awaitable<bool> serve_follow(const LinkState& state, WriteStream& writer,
                                   std::string endpoint) {
  constexpr std::size_t batch_limit = 64;  // frames per gathered write: one writev
  auto subscription = state.follow->subscribe(std::move(endpoint));
  broadcast::Receiver receiver = co_await std::move(subscription);
  std::vector<broadcast::Line> batch;  // keeps the frames alive while they are written
  std::vector<asio::const_buffer> frames;
  for (bool open = true; open;) {
    std::optional<broadcast::Received> item = co_await receiver.receive();
    batch.clear();
    frames.clear();
    while (item && open) {
      if (auto* line = std::get_if<broadcast::Line>(&*item)) {
        // A line too long for a frame has none and cannot be delivered: the follow ends with it.
        open = !(*line)->frame.empty();
        if (open) {
          frames.push_back(asio::buffer((*line)->frame));
          batch.push_back(std::move(*line));
        }
      } else if (std::holds_alternative<broadcast::Closed>(*item)) {
        open = false;
      }
      // Lagged: the phone is not told; go on with the oldest line still held.
      item = batch.size() < batch_limit && open ? receiver.try_receive() : std::nullopt;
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
