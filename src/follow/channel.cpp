#include "follow/channel.hpp"

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <vector>

#include "base/asio.hpp"
#include "proto/frame.hpp"

namespace linkhost::broadcast {

struct State {
  // Completion of a wait: true when the wait was cancelled.
  using Signature = void(bool);
  using Handler = asio::async_result<asio::use_awaitable_t<>, Signature>::handler_type;

  // A receive waiting for the next line.
  struct Waiter {
    Waiter(std::uint64_t id, asio::any_io_executor executor, asio::cancellation_slot slot,
           Handler resume)
        : id(id), executor(std::move(executor)), slot(slot), resume(std::move(resume)) {}
    Waiter(Waiter&&) = default;
    // The handler can be moved but not assigned; erasing from the waiter list needs assignment.
    Waiter& operator=(Waiter&& other) noexcept {
      id = other.id;
      executor = std::move(other.executor);
      slot = other.slot;
      resume.reset();
      if (other.resume) resume.emplace(std::move(*other.resume));
      return *this;
    }

    std::uint64_t id;
    asio::any_io_executor executor;  // the waiting coroutine's
    asio::cancellation_slot slot;
    std::optional<Handler> resume;  // always set, except in a moved-from waiter
  };

  explicit State(std::size_t capacity) : ring(std::max<std::size_t>(capacity, 1)) {}

  std::mutex mutex;
  std::vector<Line> ring;  // line number n sits at ring[n % ring.size()]
  std::uint64_t next = 0;  // number of the next line stored; only stored lines are numbered
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::uint64_t last_waiter = 0;
  std::vector<Waiter> waiters;  // receives waiting for a line
  std::vector<Waiter> unheard;  // waiting for the last receiver to go
};

namespace {

using Waiter = State::Waiter;

// At most this many waiters are resumed by one posted function, so that a context run by several
// threads shares a large fan-out between them.
constexpr std::size_t resume_batch = 32;

// Number of the oldest line still held. Call with the mutex held.
std::uint64_t oldest(const State& s) {
  return s.next - std::min<std::uint64_t>(s.next, s.ring.size());
}

// Whether a receive at `position` returns without waiting. Call with the mutex held.
bool ready(const State& s, std::uint64_t position) {
  return position < s.next || s.senders == 0;
}

// Resumes `waiters`, each on its own executor and never inline; `cancelled` tells them whether
// their wait was cancelled. Consecutive waiters on equal executors share one posted function,
// which resumes them directly since it already runs on their executor.
void resume_all(std::vector<Waiter> waiters, bool cancelled) {
  auto all = std::make_shared<std::vector<Waiter>>(std::move(waiters));
  std::size_t begin = 0;
  while (begin < all->size()) {
    std::size_t end = begin + 1;
    while (end < all->size() && end - begin < resume_batch &&
           (*all)[end].executor == (*all)[begin].executor)
      ++end;
    asio::post((*all)[begin].executor, [all, begin, end, cancelled] {
      for (std::size_t i = begin; i < end; ++i) {
        auto& w = (*all)[i];
        w.slot.clear();
        std::move (*w.resume)(cancelled);
      }
    });
    begin = end;
  }
}

void resume_one(Waiter waiter, bool cancelled) {
  std::vector<Waiter> one;
  one.push_back(std::move(waiter));
  resume_all(std::move(one), cancelled);
}

using WaiterList = std::vector<Waiter> State::*;

// Installed in the waiting operation's cancellation slot: withdraws the waiter from its list, if
// nothing has taken it yet, and completes it as cancelled.
struct CancelWait {
  State* state;  // alive while the wait is pending: the waiting side holds it
  WaiterList list;
  std::uint64_t id;

  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    std::optional<Waiter> withdrawn;
    {
      std::lock_guard lock(state->mutex);
      auto& ws = state->*list;
      auto it = std::find_if(ws.begin(), ws.end(), [&](const Waiter& w) { return w.id == id; });
      if (it == ws.end()) return;
      withdrawn.emplace(std::move(*it));
      ws.erase(it);
    }
    resume_one(std::move(*withdrawn), true);
  }
};

// Completes `handler` at once when `done` holds, else puts it on `list` until it is taken from
// there or cancelled. `done` is called with the mutex held.
template <class Done>
void add_waiter(State& state, WaiterList list, Done done, State::Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  // No work is tracked here: the coroutine's spawn keeps its context running while it waits.
  asio::any_io_executor executor = asio::get_associated_executor(handler);
  Waiter waiter(0, std::move(executor), slot, std::move(handler));
  {
    std::lock_guard lock(state.mutex);
    if (!done(state)) {
      waiter.id = ++state.last_waiter;
      // Installed under the mutex: nothing can take the waiter before its slot is set.
      if (slot.is_connected()) slot.template emplace<CancelWait>(&state, list, waiter.id);
      (state.*list).push_back(std::move(waiter));
      return;
    }
  }
  resume_one(std::move(waiter), false);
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

Line make_line(std::string text) {
  auto line = std::make_shared<FollowLine>();
  if (text.size() <= longest_line()) {
    link_proto::Response delta = link_proto::response::DigestDelta{std::move(text)};
    if (!link_proto::append_frame(line->frame, delta)) line->frame.clear();
    text = std::move(std::get<link_proto::response::DigestDelta>(delta).delta);
  }
  line->text = std::move(text);
  return line;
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
  std::vector<Waiter> woken;
  {
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) woken.swap(state_->waiters);
  }
  state_.reset();
  if (!woken.empty()) resume_all(std::move(woken), false);
}

bool Sender::send(Line line) const {
  if (!state_) return false;
  Line overwritten;
  std::vector<Waiter> woken;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return false;
    auto& slot = state_->ring[state_->next % state_->ring.size()];
    overwritten = std::exchange(slot, std::move(line));
    ++state_->next;
    woken.swap(state_->waiters);
    state_->waiters.reserve(woken.size());  // they will mostly wait again
  }
  if (!woken.empty()) resume_all(std::move(woken), false);
  return true;
}

Receiver Sender::subscribe() const {
  if (!state_) return Receiver();
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return Receiver(state_, state_->next);
}

bool Sender::has_receivers() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->receivers > 0;
}

asio::awaitable<void> Sender::receivers_gone() const {
  if (!has_receivers()) co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, State::Signature>(
      [](State::Handler handler, State* state) {
        add_waiter(
            *state, &State::unheard, [](const State& s) { return s.receivers == 0; },
            std::move(handler));
      },
      asio::use_awaitable, state_.get());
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
  std::vector<Waiter> woken;
  {
    std::lock_guard lock(state_->mutex);
    if (--state_->receivers == 0) woken.swap(state_->unheard);
  }
  state_.reset();
  if (!woken.empty()) resume_all(std::move(woken), false);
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
  if (position_ < state_->next) return state_->ring[position_++ % state_->ring.size()];
  if (state_->senders == 0) return Closed{};
  return std::nullopt;
}

asio::awaitable<Received> Receiver::receive() {
  if (auto item = try_receive()) co_return std::move(*item);
  const bool cancelled =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, State::Signature>(
          [](State::Handler handler, State* state, std::uint64_t position) {
            add_waiter(
                *state, &State::waiters, [position](const State& s) { return ready(s, position); },
                std::move(handler));
          },
          asio::use_awaitable, state_.get(), position_);
  if (cancelled) co_return Closed{};
  // Cancelled after a send had already ended the wait: whoever cancelled will discard the
  // result, so take nothing.
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) co_return Closed{};
  // A wait that was not cancelled ends only once something is ready at this receiver's
  // position, and only this receiver takes from it.
  auto item = try_receive();
  co_return item ? std::move(*item) : Received{Closed{}};
}

std::pair<Sender, Receiver> channel(std::size_t capacity) {
  auto state = std::make_shared<State>(capacity);
  state->senders = 1;
  state->receivers = 1;
  return {Sender(state), Receiver(state, 0)};
}

}  // namespace linkhost::broadcast
