// Wakes the drains that wait for something to arrive. Every inbound message is queued for every
// paired device, so one arrival wakes every waiting drain; each checks its own queue again.
//
//   auto seen = arrivals->seen();            // before looking at the queue
//   /* the queue is empty */
//   co_await arrivals->wait(seen, 30s);     // returns early on notify() or stop()
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/asio.hpp"

namespace linkhost {

class Arrivals {
 public:
  // How many arrivals there have been: a wait given this count returns at once if one more has
  // come meanwhile.
  std::uint64_t seen() const;

  // Waits until an arrival after `seen`, the stop, or `timeout`, whichever comes first. Holds a
  // timer and one registry entry while it waits, nothing else.
  asio::awaitable<void> wait(std::uint64_t seen, std::chrono::milliseconds timeout);

  // Something arrived: wakes every waiter. Any thread.
  void notify();

  // Wakes every waiter, and every later wait returns at once. Any thread.
  void stop();

  // How many drains wait now.
  std::size_t waiting() const;

 private:
  using Timer = asio::steady_timer;
  void wake_all(std::unique_lock<std::mutex> lock);

  mutable std::mutex mu_;
  std::uint64_t count_ = 0;
  bool stopped_ = false;
  std::uint64_t next_key_ = 0;
  // The timers of the waiting drains; each is cancelled on its own executor.
  std::unordered_map<std::uint64_t, std::shared_ptr<Timer>> waiting_;
};

}  // namespace linkhost
