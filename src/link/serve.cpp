#include "link/serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "follow/follow_hub.hpp"
#include "link/arrivals.hpp"
#include "link/dispatch.hpp"
#include "link/drain.hpp"
#include "link/drain_gate.hpp"
#include "link/identity.hpp"
#include "link/streams.hpp"
#include "proto/frame.hpp"
#include "spool/spool.hpp"

namespace linkhost {
namespace {

namespace beast = boost::beast;
using namespace link_proto;

// The next read or write on `stream` must be done within `timeout`, else the stream is closed.
template <class Stream>
void due_within(Stream& stream, std::chrono::milliseconds timeout) {
  beast::get_lowest_layer(stream).expires_after(timeout);
}

// Requests with a wrong token are logged, at most one line per interval, by their kind only:
// never the token they carried.
void log_refusal(const LinkState& state, const Request& request) {
  state.log->every(
      "unauthorized", std::chrono::seconds(10),
      "unauthorized: refused a " + std::string(tag_of(request)) + " request with a wrong token");
}

// Writes `body` as one frame within the frame timeout; true when it was written whole, or
// refused before any byte (the stream is still in step).
template <class WriteStream>
asio::awaitable<bool> send_body(WriteStream& writer, std::string_view body,
                                const Serving& serving) {
  due_within(writer, serving.frame_timeout);
  const Result<void> written = co_await write_body(writer, body);
  co_return written || written.error().kind == ErrorKind::too_large;
}

template <class WriteStream>
asio::awaitable<bool> send(WriteStream& writer, const Response& response, const Serving& serving) {
  const std::string body = encode(response);
  const bool in_step = co_await send_body(writer, body, serving);
  co_return in_step;
}

// A job for another executor: the encoded answer to `request`. It owns its copy of the state
// and the request, and the run queue turn when it has one, so that it runs to its end (and keeps
// its slot) even if the connection's task is abandoned meanwhile.
asio::awaitable<std::string> answer_job(LinkState state, Request request, RunQueue::Turn,
                                        std::string client = {}) {
  co_return dispatch_body(state, request, client);
}

// Runs `job` on `executor` and awaits its answer; a job that failed is "handler died: ".
// The executor is taken by value: a coroutine keeps reference parameters as references, and the
// caller passes a temporary.
asio::awaitable<std::string> answer_on(asio::any_io_executor executor,
                                       asio::awaitable<std::string> job) {
  auto [failure, body] = co_await asio::co_spawn(executor, std::move(job), use_tuple);
  if (failure)
    body = encode(Response{response::Error{"handler died: " + describe_failure(failure)}});
  co_return body;
}

std::string refusal_text(RunQueue::Refusal refusal, const RunQueue& runs) {
  if (refusal == RunQueue::Refusal::stopping) return "host stopping: the request was not run";
  if (refusal == RunQueue::Refusal::cancelled) return "the request was cancelled before it ran";
  return "host busy: the limit of " + std::to_string(runs.max_runs()) +
         " concurrent vorn runs is reached and " + std::to_string(runs.max_waiting()) +
         " more requests are already waiting; try again later";
}

// Answers a request that runs `vorn` once the run queue gives it a turn.
asio::awaitable<std::string> answer_with_vorn(const LinkState& state, Request request,
                                              const Serving& serving) {
  RunQueue& runs = *serving.vorn_runs;
  auto turn = co_await runs.admit();
  if (!turn) co_return encode(Response{response::Error{refusal_text(turn.error(), runs)}});
  auto job = answer_job(state, std::move(request), std::move(*turn));
  auto answering = answer_on(runs.executor(), std::move(job));
  co_return co_await std::move(answering);
}

// A ping is answered where it is read; pairing, history reads and push subscriptions touch only
// the stores; every other unary request runs `vorn`. Answers are encoded where they are made.
template <class WriteStream>
asio::awaitable<bool> serve_unary(const LinkState& state, WriteStream& writer, Request request,
                                  const Serving& serving, const Caller* caller) {
  std::string body;
  const bool pairing = std::holds_alternative<request::Pair>(request);
  if (std::holds_alternative<request::Ping>(request)) {
    body = dispatch_body(state, request);
  } else if (pairing || std::holds_alternative<request::HistoryFetch>(request) ||
             std::holds_alternative<request::PushKey>(request) ||
             std::holds_alternative<request::PushSubscribe>(request) ||
             std::holds_alternative<request::PushUnsubscribe>(request)) {
    std::string address = caller ? caller->address : std::string();
    auto job = answer_job(state, std::move(request), RunQueue::Turn(), std::move(address));
    auto answering = answer_on(serving.stores, std::move(job));
    body = co_await std::move(answering);
    // The encoding begins with its tag: a pairing that succeeded answers "paired".
    if (pairing && body.starts_with(R"({"result":"paired")") && caller && caller->on_authenticated)
      caller->on_authenticated();
  } else {
    auto answering = answer_with_vorn(state, std::move(request), serving);
    body = co_await std::move(answering);
  }
  const bool in_step = co_await send_body(writer, body, serving);
  co_return in_step;
}

// Forwards each line of the endpoint's follow stream as its DigestDelta frame, encoded once for
// every follower and shared, not copied. Lines that are already waiting when a write starts go
// out in the same gathered write, so a busy follow costs one write per batch rather than per
// line. Returns once the follow has ended:
// no frame marks its end, so the phone learns of it only when the connection closes.
template <class WriteStream>
asio::awaitable<void> follow_lines(broadcast::Receiver& receiver, WriteStream& writer,
                                   const Serving& serving) {
  constexpr std::size_t batch_limit = 64;                // frames per gathered write: one writev
  constexpr std::size_t batch_bytes_limit = 256 * 1024;  // and their bytes, past the first frame
  std::vector<broadcast::Line> batch;  // keeps the frames alive while they are written
  std::vector<asio::const_buffer> frames;
  for (bool open = true; open;) {
    std::optional<broadcast::Received> item = co_await receiver.receive();
    batch.clear();
    frames.clear();
    std::size_t batch_bytes = 0;
    while (item && open) {
      if (auto* lagged = std::get_if<broadcast::Lagged>(&*item)) {
        // The phone is told once what it missed, then goes on with the oldest line still held.
        item = broadcast::make_line(R"({"error":"follow lagged: )" +
                                    std::to_string(lagged->missed) + R"( lines skipped"})");
      }
      if (auto* line = std::get_if<broadcast::Line>(&*item)) {
        // A line too long for a frame has none and cannot be delivered: the follow ends with it.
        open = !(*line)->frame.empty();
        if (open) {
          batch_bytes += (*line)->frame.size();
          frames.push_back(asio::buffer((*line)->frame));
          batch.push_back(std::move(*line));
        }
      } else if (std::holds_alternative<broadcast::Closed>(*item)) {
        open = false;
      }
      item = batch.size() < batch_limit && batch_bytes < batch_bytes_limit && open
                 ? receiver.try_receive()
                 : std::nullopt;
    }
    if (frames.empty()) continue;
    due_within(writer, serving.frame_timeout);
    const Result<void> written = co_await write_frames(writer, frames);
    if (!written) co_return;
  }
}

// Completes when the phone closes its connection, or sends anything, while it follows: the
// protocol gives a follower nothing to say.
template <class ReadStream>
asio::awaitable<void> watch_peer(ReadStream& reader) {
  char byte;
  co_await reader.async_read_some(asio::buffer(&byte, 1), use_tuple);
}

// Follows the endpoint until the follow ends, a write misses its deadline, or the phone leaves;
// then the subscription is dropped at once. Returns false: the connection is done.
template <class WriteStream, class ReadStream>
asio::awaitable<bool> serve_follow(const LinkState& state, WriteStream& writer, ReadStream& reader,
                                   std::string endpoint, const Serving& serving) {
  auto subscription = state.follow->subscribe(std::move(endpoint));
  broadcast::Receiver receiver = co_await std::move(subscription);
  // The watch may wait as long as the follow goes on; only writes have deadlines.
  beast::get_lowest_layer(reader).expires_never();
  auto race = follow_lines(receiver, writer, serving) || watch_peer(reader);
  co_await std::move(race);
  co_return false;
}

// Confirms what an acknowledged drain confirms, peeks and plans the answer, on the store
// executor. A plan with no body when the queue is empty and the drain may wait for an arrival
// (an answer always has one).
asio::awaitable<Result<DrainPlan>> plan_job(std::shared_ptr<const SpoolStore> spools,
                                            std::string device, std::optional<std::uint64_t> ack,
                                            bool may_wait) {
  if (ack) {
    if (auto confirmed = spools->acknowledge(device, *ack); !confirmed)
      co_return fail(std::move(confirmed.error()));
  }
  auto batch = spools->peek(device, ack ? drain_budget - cursor_room : drain_budget);
  if (!batch) co_return fail(std::move(batch.error()));
  if (batch->line_count == 0 && may_wait) co_return DrainPlan{};
  if (!ack) co_return plan_drain(*batch);
  auto cursor = spools->hand_out(device, batch->line_count);
  if (!cursor) co_return fail(std::move(cursor.error()));
  co_return plan_drain(*batch, *cursor);
}

asio::awaitable<Result<DrainPlan>> plan_on(const LinkState& state, const Serving& serving,
                                           const request::SpoolDrain& drain, bool may_wait) {
  auto planning = plan_job(state.spools, drain.device, drain.ack, may_wait);
  auto [failure, plan] = co_await asio::co_spawn(serving.stores, std::move(planning), use_tuple);
  if (failure) plan = fail(Error::other("handler died: " + describe_failure(failure)));
  co_return plan;
}

// Commits a written drain on the store executor, holding the device's exclusion until done. A
// device unpaired while its drain was written commits nothing: its queue is gone.
asio::awaitable<void> commit_job(LinkState state, std::string device, DrainPlan plan,
                                 DrainGate::Guard, bool own_credential) {
  if (own_credential && !state.credentials->paired(device)) co_return;
  commit_drain(state, device, plan);
  co_return;
}

// Peeks, writes one Drained frame, and commits exactly what it covered; a frame that is not
// taken within the frame timeout closes the connection and commits nothing. With `ack`, confirms
// up to it first and commits nothing on write: the phone confirms the batch's cursor with its
// next drain. With `wait`, an empty queue holds the answer until an entry arrives, the wait
// (capped by the host) runs out or the host stops; the device's exclusion is not held meanwhile.
template <class WriteStream>
asio::awaitable<bool> serve_drain(const LinkState& state, WriteStream& writer,
                                  request::SpoolDrain drain, const Serving& serving,
                                  bool own_credential) {
  const auto wait = std::min<std::chrono::milliseconds>(
      std::chrono::seconds(drain.wait.value_or(0)), serving.max_drain_wait);
  const bool may_wait = wait.count() > 0 && state.arrivals;
  DrainGate::Guard held = co_await state.drains->acquire(drain.device);
  if (!held) co_return false;  // cancelled while waiting: the connection is being closed
  const std::uint64_t seen = state.arrivals ? state.arrivals->seen() : 0;
  auto plan = co_await plan_on(state, serving, drain, may_wait);
  if (plan && plan->body.empty()) {
    held = DrainGate::Guard();
    co_await state.arrivals->wait(seen, wait);
    held = co_await state.drains->acquire(drain.device);
    if (!held) co_return false;
    plan = co_await plan_on(state, serving, drain, false);
  }
  if (!plan) {
    const Response error = response::Error{plan.error().message};
    const bool in_step = co_await send(writer, error, serving);
    co_return in_step;
  }
  const bool in_step = co_await send_body(writer, plan->body, serving);
  if (!in_step) co_return false;  // nothing committed: the entries stay pending
  if (drain.ack) co_return true;  // committed when the phone confirms the cursor
  auto committing =
      commit_job(state, drain.device, std::move(*plan), std::move(held), own_credential);
  auto [died] = co_await asio::co_spawn(serving.stores, std::move(committing), use_tuple);
  // The entries stay pending and the store refuses the device's next drain until a commit
  // goes through; the phone has its frame, so the connection goes on.
  if (died) {
    const std::string line =
        "spool commit failed for " + drain.device + ": " + describe_failure(died);
    state.log->note("drain commit", line);
    state.log->line(line);
  }
  co_return true;
}

}  // namespace

// The refusal sent for a request its token does not allow.
template <class WriteStream>
asio::awaitable<bool> refuse(const LinkState& state, const Request& request, std::string text,
                             WriteStream& writer, const Serving& serving) {
  log_refusal(state, request);
  const Response refusal = response::Error{std::move(text)};
  const bool in_step = co_await send(writer, refusal, serving);
  co_return in_step;
}

template <class WriteStream, class ReadStream>
asio::awaitable<bool> serve_request(const LinkState& state, WriteStream& writer, ReadStream& reader,
                                    const Serving& serving, const Caller* caller) {
  // Coroutines taking arguments by value are called in a statement of their own and then
  // awaited: GCC 12 can destroy the temporaries of a co_await expression twice.
  due_within(reader, serving.frame_timeout);
  const FrameBudget budget{serving.pending.get(),
                           std::chrono::steady_clock::now() + serving.frame_timeout};
  Result<Request> request = co_await read_frame<Request>(reader, budget);
  if (!request) {
    const Response refusal = response::Error{"bad frame: " + request.error().message};
    co_await send(writer, refusal, serving);
    co_return false;
  }
  // A pairing is checked where it is answered: its token is a single-use code.
  Access access = Access::shared_token();
  if (!std::holds_alternative<request::Pair>(*request))
    access = authorize(state, token_of(*request));
  auto* drain = std::get_if<request::SpoolDrain>(&*request);
  if (access.granted() && drain && !access.may_drain(drain->device))
    access = Access::refused(unauthorized_text);
  if (!access.granted()) {
    auto refusing = refuse(state, *request, std::move(access.refusal), writer, serving);
    const bool in_step = co_await std::move(refusing);
    co_return in_step;
  }
  const bool pairing = std::holds_alternative<request::Pair>(*request);
  if (!pairing && caller && caller->on_authenticated) caller->on_authenticated();
  if (access.kind == Access::Kind::device && caller && caller->on_device)
    caller->on_device(access.device);
  asio::awaitable<bool> answer;
  if (auto* follow = std::get_if<request::DigestFollow>(&*request))
    answer = serve_follow(state, writer, reader, std::move(follow->endpoint), serving);
  else if (drain)
    answer =
        serve_drain(state, writer, std::move(*drain), serving, access.kind == Access::Kind::device);
  else
    answer = serve_unary(state, writer, std::move(*request), serving, caller);
  const bool in_step = co_await std::move(answer);
  co_return in_step;
}

template asio::awaitable<bool> serve_request(const LinkState&, PhoneStream&, PhoneStream&,
                                             const Serving&, const Caller*);
template asio::awaitable<bool> serve_request(const LinkState&, TlsPhoneStream&, TlsPhoneStream&,
                                             const Serving&, const Caller*);
template asio::awaitable<bool> serve_request(const LinkState&, LocalStream&, LocalStream&,
                                             const Serving&, const Caller*);
template asio::awaitable<bool> serve_request(const LinkState&, WebPhoneStream&, WebPhoneStream&,
                                             const Serving&, const Caller*);
template asio::awaitable<bool> serve_request(const LinkState&, TlsWebPhoneStream&,
                                             TlsWebPhoneStream&, const Serving&, const Caller*);

}  // namespace linkhost
