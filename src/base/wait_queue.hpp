// A line of parked waits, each completed once: with a value handed to it, or with nothing when it
// is cancelled first (the losing side of `||` against a timer, or a connection's task cancelled as
// its peer goes away). A cancelled wait leaves the line at once, so it is never handed a value;
// a value handed before the cancellation arrived still reaches the waiting coroutine, so a grant
// carried in it (a slot, an exclusion) is released by its owner, never lost.
//
// The owner guards the line with its own mutex, so that checking its state and parking a wait are
// one step, and hands out values under that mutex; waits resume on their own executors, never
// inline.
//
//   std::mutex mu;  WaitQueue<Slot> line(mu);
//   std::optional<Slot> slot = co_await line.wait([&]() -> std::optional<Slot> { ... });
//   // with mu held: if (auto w = line.take_oldest()) { unlock; WaitQueue<Slot>::grant(...); }
//
// Cancellation must be emitted from the waiting coroutine's executor (its strand or thread), as
// for every Asio operation.
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/asio.hpp"

namespace linkhost {

template <class T>
class WaitQueue {
 public:
  using Signature = void(std::optional<T>);
  using Handler = typename asio::async_result<asio::use_awaitable_t<>, Signature>::handler_type;

  // One parked wait, taken out of its line to be completed. Move-only.
  class Waiter {
   public:
    Waiter(Waiter&&) = default;
    // The handler can be moved but not assigned; erasing from a vector needs assignment.
    Waiter& operator=(Waiter&& other) noexcept {
      id_ = other.id_;
      executor_ = std::move(other.executor_);
      slot_ = other.slot_;
      resume_.reset();
      if (other.resume_) resume_.emplace(std::move(*other.resume_));
      return *this;
    }

    const asio::any_io_executor& executor() const { return executor_; }

   private:
    friend class WaitQueue;
    Waiter(asio::any_io_executor executor, asio::cancellation_slot slot, Handler resume)
        : executor_(std::move(executor)), slot_(slot), resume_(std::move(resume)) {}

    // On the waiter's executor: the cancellation handler goes first, so that a cancellation
    // arriving later finds nothing to withdraw.
    void complete(std::optional<T> value) {
      slot_.clear();
      std::move (*resume_)(std::move(value));
    }

    std::uint64_t id_ = 0;
    asio::any_io_executor executor_;
    asio::cancellation_slot slot_;
    std::optional<Handler> resume_;  // always set, except in a moved-from waiter
  };

  // What a choice made under the mutex gives: a value to complete the wait at once, or the line
  // to park it in.
  using Choice = std::variant<T, WaitQueue*>;

  // `mutex` guards the line; it must outlive every wait parked in it.
  explicit WaitQueue(std::mutex& mutex) : core_(std::make_shared<Core>(mutex)) {}

  // Runs `decide` with the mutex held: a value it returns completes the wait at once, nothing
  // parks it here until a value is granted or the wait is cancelled (then nothing). `decide` is
  // kept until the wait is awaited: what it refers to must live that long.
  template <class Decide>
  asio::awaitable<std::optional<T>> wait(Decide decide) {
    return wait_in(core_->mutex, [this, decide = std::move(decide)]() mutable -> Choice {
      std::optional<T> now = decide();
      if (now) return Choice(std::in_place_index<0>, std::move(*now));
      return Choice(this);
    });
  }

  // Like wait(), for owners of several lines under one mutex: `choose` returns the value or the
  // line (guarded by `mutex`) to park in.
  template <class Choose>
  static asio::awaitable<std::optional<T>> wait_in(std::mutex& mutex, Choose choose) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
        [&mutex, choose = std::move(choose)](Handler handler) mutable {
          park(mutex, choose, std::move(handler));
        },
        asio::use_awaitable);
  }

  // With the mutex held: the oldest parked wait, out of the line.
  std::optional<Waiter> take_oldest() {
    auto& ws = core_->waiters;
    if (ws.empty()) return std::nullopt;
    std::optional<Waiter> first(std::move(ws.front()));
    ws.erase(ws.begin());
    return first;
  }

  // With the mutex held: every parked wait, in arrival order, out of the line.
  std::vector<Waiter> take_all() {
    std::vector<Waiter> all;
    all.swap(core_->waiters);
    core_->waiters.reserve(all.size());  // they will mostly wait again
    return all;
  }

  // With the mutex held.
  std::size_t size() const { return core_->waiters.size(); }
  bool empty() const { return core_->waiters.empty(); }

  // Completes `waiter` with `value` on its executor. A value its coroutine never receives (its
  // context is gone) is destroyed with the posted function, so a grant in it is still released.
  static void grant(Waiter waiter, T value) {
    const auto executor = waiter.executor();
    asio::post(executor, [waiter = std::move(waiter), value = std::move(value)]() mutable {
      waiter.complete(std::move(value));
    });
  }

  // Completes every waiter with a copy of `value`. Consecutive waiters on equal executors share
  // one posted function (at most `batch` of them), so a large fan-out costs few posts and a
  // context run by several threads still shares the work between them.
  static void grant_all(std::vector<Waiter> waiters, const T& value) {
    constexpr std::size_t batch = 32;
    if (waiters.empty()) return;
    auto all = std::make_shared<std::vector<Waiter>>(std::move(waiters));
    for (std::size_t begin = 0; begin < all->size();) {
      std::size_t end = begin + 1;
      while (end < all->size() && end - begin < batch &&
             (*all)[end].executor() == (*all)[begin].executor())
        ++end;
      asio::post((*all)[begin].executor(), [all, begin, end, value] {
        for (std::size_t i = begin; i < end; ++i)
          (*all)[i].complete(value);
      });
      begin = end;
    }
  }

 private:
  struct Core {
    explicit Core(std::mutex& mutex) : mutex(mutex) {}
    std::mutex& mutex;
    std::uint64_t last_id = 0;
    std::vector<Waiter> waiters;
  };

  // Installed in a parked wait's cancellation slot: withdraws the wait, if nothing has taken it
  // yet, and completes it with nothing. It keeps the line's core, which its owner may drop.
  struct Withdraw {
    std::shared_ptr<Core> core;
    std::uint64_t id;

    void operator()(asio::cancellation_type type) const {
      if (type == asio::cancellation_type::none) return;
      std::optional<Waiter> withdrawn;
      {
        std::lock_guard lock(core->mutex);
        auto& ws = core->waiters;
        const auto it =
            std::find_if(ws.begin(), ws.end(), [&](const Waiter& w) { return w.id_ == id; });
        if (it == ws.end()) return;  // already granted: the value is on its way
        withdrawn.emplace(std::move(*it));
        ws.erase(it);
      }
      const auto executor = withdrawn->executor();
      asio::post(executor,
                 [waiter = std::move(*withdrawn)]() mutable { waiter.complete(std::nullopt); });
    }
  };

  template <class Choose>
  static void park(std::mutex& mutex, Choose& choose, Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // No work is tracked here: the coroutine's spawn keeps its context running while it waits.
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    Waiter waiter(std::move(executor), slot, std::move(handler));
    std::unique_lock lock(mutex);
    Choice choice = choose();
    if (auto* line = std::get_if<WaitQueue*>(&choice)) {
      Core& core = *(*line)->core_;
      waiter.id_ = ++core.last_id;
      // Installed under the mutex: nothing can take the wait before its slot is set.
      if (slot.is_connected()) slot.template emplace<Withdraw>((*line)->core_, waiter.id_);
      core.waiters.push_back(std::move(waiter));
      return;
    }
    lock.unlock();
    grant(std::move(waiter), std::move(std::get<0>(choice)));
  }

  std::shared_ptr<Core> core_;
};

}  // namespace linkhost
