#include "follow/channel.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <mutex>
#include <vector>

#include "base/asio.hpp"
#include "base/wait_queue.hpp"
#include "proto/frame.hpp"

namespace linkhost::broadcast {

struct State {
  State(std::size_t capacity, std::size_t max_bytes)
      : capacity(std::max<std::size_t>(capacity, 1)), max_bytes(max_bytes) {}

  std::mutex mutex;
  const std::size_t capacity;
  const std::size_t max_bytes;
  std::deque<Line> lines;  // the lines held, oldest first: numbers next - lines.size() to next - 1
  std::size_t bytes = 0;   // of their frames
  std::uint64_t next = 0;  // number of the next line stored; only stored lines are numbered
  std::size_t senders = 0;
  std::size_t receivers = 0;
  // A wait ends with a value when something may be ready, with nothing when it was cancelled.
  WaitQueue<std::monostate> waiters{mutex};  // receives waiting for a line
  WaitQueue<std::monostate> unheard{mutex};  // waiting for the last receiver to go
};

namespace {

using Wake = WaitQueue<std::monostate>;

// Number of the oldest line still held. Call with the mutex held.
std::uint64_t oldest(const State& s) {
  return s.next - s.lines.size();
}

// Whether a receive at `position` returns without waiting. Call with the mutex held.
bool ready(const State& s, std::uint64_t position) {
  return position < s.next || s.senders == 0;
}

std::optional<std::monostate> woken_if(bool done) {
  if (done) return std::monostate{};
  return std::nullopt;
}

// Body size of a DigestDelta carrying an empty line: what the frame adds to a line at least.
std::size_t delta_overhead() {
  static const std::size_t size =
      link_proto::encode(link_proto::Response{link_proto::response::DigestDelta{}}).size();
  return size;
}

}  // namespace

std::size_t longest_line() {
  return link_proto::frame_limit - delta_overhead();
}

Line make_line(std::string_view text) {
  auto line = std::make_shared<FollowLine>();
  if (text.size() <= longest_line()) {
    const link_proto::Response delta = link_proto::response::DigestDelta{std::string(text)};
    if (!link_proto::append_frame(line->frame, delta)) line->frame.clear();
    line->frame.shrink_to_fit();  // held as long as the channel keeps it: no slack
  }
  return line;
}

std::string text_of(const Line& line) {
  if (line->frame.size() < link_proto::frame_prefix_size) return {};
  auto decoded = link_proto::decode<link_proto::Response>(
      std::string_view(line->frame).substr(link_proto::frame_prefix_size));
  const auto* delta = decoded ? std::get_if<link_proto::response::DigestDelta>(&*decoded) : nullptr;
  return delta ? delta->delta : std::string();
}

// --- Sender ---

Sender::Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

Sender::Sender(const Sender& other) : state_(other.state_) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

Sender::Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}

Sender& Sender::operator=(Sender other) noexcept {
  release();
  state_ = std::move(other.state_);
  return *this;
}

Sender::~Sender() {
  release();
}

void Sender::release() noexcept {
  if (!state_) return;
  std::vector<Wake::Waiter> woken;
  {
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) woken = state_->waiters.take_all();
  }
  state_.reset();
  Wake::grant_all(std::move(woken), {});
}

bool Sender::send(Line line) const {
  if (!state_) return false;
  std::vector<Line> dropped;  // released after the lock
  std::vector<Wake::Waiter> woken;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return false;
    State& s = *state_;
    s.bytes += line->frame.size();
    s.lines.push_back(std::move(line));
    ++s.next;
    while (s.lines.size() > 1 && (s.lines.size() > s.capacity || s.bytes > s.max_bytes)) {
      s.bytes -= s.lines.front()->frame.size();
      dropped.push_back(std::move(s.lines.front()));
      s.lines.pop_front();
    }
    woken = s.waiters.take_all();
  }
  Wake::grant_all(std::move(woken), {});
  return true;
}

Receiver Sender::subscribe() const {
  if (!state_) return Receiver();
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return Receiver(state_, state_->next);
}

std::size_t Sender::receivers() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->receivers;
}

asio::awaitable<void> Sender::receivers_gone() const {
  if (!has_receivers()) co_return;
  const State& state = *state_;
  co_await state_->unheard.wait([&state] { return woken_if(state.receivers == 0); });
}

// --- Receiver ---

Receiver::Receiver(std::shared_ptr<State> state, std::uint64_t position)
    : state_(std::move(state)), position_(position) {}

Receiver::Receiver(Receiver&& other) noexcept
    : state_(std::move(other.state_)), position_(other.position_) {}

Receiver& Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    position_ = other.position_;
  }
  return *this;
}

Receiver::~Receiver() {
  release();
}

void Receiver::release() noexcept {
  if (!state_) return;
  std::vector<Wake::Waiter> woken;
  {
    std::lock_guard lock(state_->mutex);
    if (--state_->receivers == 0) woken = state_->unheard.take_all();
  }
  state_.reset();
  Wake::grant_all(std::move(woken), {});
}

std::optional<Received> Receiver::try_receive() {
  if (!state_) return Closed{};
  std::lock_guard lock(state_->mutex);
  const auto first = oldest(*state_);
  if (position_ < first) {
    const auto missed = first - position_;
    position_ = first;
    return Lagged{missed};
  }
  if (position_ < state_->next) return state_->lines[position_++ - first];
  if (state_->senders == 0) return Closed{};
  return std::nullopt;
}

asio::awaitable<Received> Receiver::receive() {
  if (auto item = try_receive()) co_return std::move(*item);
  const State& state = *state_;
  const std::uint64_t position = position_;
  const auto woken = co_await state_->waiters.wait(
      [&state, position] { return woken_if(ready(state, position)); });
  if (!woken) co_return Closed{};
  // Cancelled after a send had already ended the wait: whoever cancelled will discard the
  // result, so take nothing.
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) co_return Closed{};
  // A wait that was not cancelled ends only once something is ready at this receiver's
  // position, and only this receiver takes from it.
  auto item = try_receive();
  co_return item ? std::move(*item) : Received{Closed{}};
}

std::pair<Sender, Receiver> channel(std::size_t capacity, std::size_t max_bytes) {
  auto state = std::make_shared<State>(capacity, max_bytes);
  state->senders = 1;
  state->receivers = 1;
  return {Sender(state), Receiver(state, 0)};
}

}  // namespace linkhost::broadcast
