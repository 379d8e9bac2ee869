// Serving one phone request from its frame to its answer: the unary requests on a worker pool,
// the digest follow and the spool drain on the connection's own task.
//
//   for (bool in_step = true; in_step;)
//     in_step = co_await serve_request(state, socket, socket, workers.get_executor());
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "follow/follow_hub.hpp"
#include "link/identity.hpp"
#include "link/link_state.hpp"
#include "link_proto/frame.hpp"
#include "spool/spool.hpp"

namespace linkhost {

// Per-device exclusion for drains, held from peek to commit: a commit removes lines by count, so
// two overlapping drains of one device could delete entries that neither delivered.
class DrainGate {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    ~Guard();

   private:
    friend class DrainGate;
    struct Slot;
    explicit Guard(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    std::shared_ptr<Slot> slot_;
  };

  // Waits until no other drain holds `device` (compared by file-name form), then holds it until
  // the guard is released. Waiters are served in arrival order.
  asio::awaitable<Guard> acquire(std::string_view device);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Guard::Slot>> slots_;
};

namespace internal {

// The Drained frame a drain writes: the longest run of entries from the head whose frame fits
// in the limit. Entries too large for any frame are skipped and listed in `dropped` (their
// lines are committed with the rest, so they never block the queue).
struct DrainPlan {
  std::string body;                  // the encoded Drained response
  std::uint64_t commit_lines = 0;    // spool lines the frame covers, dropped entries included
  std::vector<std::string> dropped;  // message ids (or "(none)") of the skipped entries
};
DrainPlan plan_drain(const SpoolBatch& batch, std::size_t limit = link_proto::frame_limit);

// The encoded body of a unary response, or of an Error saying it was too large for a frame.
std::string unary_body(const link_proto::Response& response,
                       std::size_t limit = link_proto::frame_limit);

// "handler died: " and the text of the exception that ended a unary job.
link_proto::Response handler_died(std::exception_ptr failure);

asio::awaitable<link_proto::Response> run_dispatch(LinkState state, link_proto::Request request);

// Writes `body` as one frame; true when it was written whole, or refused before any byte (the
// stream is still in step).
template <class WriteStream>
asio::awaitable<bool> send_body(WriteStream& writer, std::string_view body) {
  const Result<void> written = co_await link_proto::write_body(writer, body);
  co_return written || written.error().message == "frame too large";
}

template <class WriteStream>
asio::awaitable<bool> send(WriteStream& writer, const link_proto::Response& response) {
  const std::string body = link_proto::encode(response);
  const bool in_step = co_await send_body(writer, body);
  co_return in_step;
}

template <class WriteStream>
asio::awaitable<bool> serve_unary(const LinkState& state, WriteStream& writer,
                                  link_proto::Request request,
                                  const asio::any_io_executor& workers) {
  // The job owns its copy of the state and the request; it runs to the end even if this task
  // is abandoned meanwhile.
  auto job = run_dispatch(state, std::move(request));
  auto [failure, response] = co_await asio::co_spawn(
      workers, std::move(job), asio::experimental::as_tuple(asio::use_awaitable));
  if (failure) response = handler_died(failure);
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
        const link_proto::Response delta = link_proto::response::DigestDelta{**line};
        open = link_proto::append_frame(frames, delta);
      } else if (std::holds_alternative<broadcast::Closed>(*item)) {
        open = false;
      }
      // Lagged: the phone is not told; go on with the oldest line still held.
      item = frames.size() < batch_limit && open ? receiver.try_receive() : std::nullopt;
    }
    if (frames.empty()) continue;
    const Result<void> written = co_await link_proto::write_frames(writer, frames);
    if (!written) co_return false;
  }
  co_return false;
}

// Peeks, writes one Drained frame, and commits exactly what it covered.
void commit_drain(const LinkState& state, const std::string& device, const DrainPlan& plan);

template <class WriteStream>
asio::awaitable<bool> serve_drain(const LinkState& state, WriteStream& writer, std::string device) {
  DrainGate::Guard held = co_await state.drains->acquire(device);
  auto batch = state.spools->peek(device);
  if (!batch) {
    const link_proto::Response error = link_proto::response::Error{batch.error().message};
    const bool in_step = co_await send(writer, error);
    co_return in_step;
  }
  const DrainPlan plan = plan_drain(*batch);
  auto written = co_await link_proto::write_body(writer, plan.body);
  if (!written) co_return false;  // nothing committed: the entries stay pending
  commit_drain(state, device, plan);
  co_return true;
}

}  // namespace internal

// Serves one request read from `reader` and answers on `writer` (the two sides of one
// connection). Never fails: faults become Error frames or lines on standard error. Returns true
// when the connection may carry another request; false after a request frame could not be read,
// after an answer could not be written, and after a digest follow ended (the phone can tell that
// only by the connection closing). The caller should then close it. `workers` runs the blocking
// work of unary requests.
template <class WriteStream, class ReadStream>
asio::awaitable<bool> serve_request(const LinkState& state, WriteStream& writer, ReadStream& reader,
                                    asio::any_io_executor workers) {
  using namespace link_proto;
  // Coroutines taking arguments by value are called in a statement of their own and then
  // awaited: GCC 12 can destroy the temporaries of a co_await expression twice.
  Result<Request> request = co_await read_frame<Request>(reader);
  if (!request) {
    const Response refusal = response::Error{"bad frame: " + request.error().message};
    co_await internal::send(writer, refusal);
    co_return false;
  }
  if (!token_ok(state.token, token_of(*request))) {
    const Response refusal = response::Error{"unauthorized"};
    const bool in_step = co_await internal::send(writer, refusal);
    co_return in_step;
  }
  asio::awaitable<bool> answer;
  if (auto* follow = std::get_if<request::DigestFollow>(&*request))
    answer = internal::serve_follow(state, writer, std::move(follow->endpoint));
  else if (auto* drain = std::get_if<request::SpoolDrain>(&*request))
    answer = internal::serve_drain(state, writer, std::move(drain->device));
  else
    answer = internal::serve_unary(state, writer, std::move(*request), workers);
  const bool in_step = co_await std::move(answer);
  co_return in_step;
}

}  // namespace linkhost
