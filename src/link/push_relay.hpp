// Tells a phone whose page is closed that a message waits for it: a message queued for a device
// and not taken within the delay (taken: confirmed by an acknowledged drain or written by a plain
// one, so it has left the device's queue) sends a push to each of the device's subscriptions.
// A message behind which a newer one of the same sender waits sends no push of its own: a push's
// topic is its sender, so the newer one's push would replace it on the phone anyway. A device whose
// page is open takes its messages at once with a waiting drain and gets no push.
//
//   auto relay = std::make_shared<PushRelay>(network, stores, sender, subscriptions, spools, log,
//                                            PushRelay::Options{.delay = 10s});
//   relay->queued({msg_id, ...});   // after routing: checked once the delay is up
//   relay->stop();                  // at the host's stop
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/defaults.hpp"
#include "base/log.hpp"
#include "push/sender.hpp"
#include "push/subscription_store.hpp"

namespace linkhost {

class SpoolStore;

class PushRelay : public std::enable_shared_from_this<PushRelay> {
 public:
  struct Options {
    std::chrono::milliseconds delay = defaults::push_delay;
    std::size_t max_in_flight = defaults::max_pushes;  // sends under way at once
  };

  struct Counts {
    push::PushCounts sends;     // by outcome, and the retries
    std::uint64_t removed = 0;  // subscriptions removed as gone
    std::uint64_t dropped = 0;  // pushes not sent: max_in_flight were under way
  };

  // The messages of one check still queued for one device, newest first, each the newest of its
  // sender in the queue.
  struct Due {
    std::string device;
    std::vector<push::Subscription> to;
    std::vector<push::PushMessage> messages;
  };

  // `network` must run on one thread: the relay's own state is used there only. The queue and
  // subscription files are read on `stores`.
  PushRelay(asio::any_io_executor network, asio::any_io_executor stores,
            std::shared_ptr<push::PushSender> sender,
            std::shared_ptr<push::SubscriptionStore> subscriptions,
            std::shared_ptr<const SpoolStore> spools, std::shared_ptr<Log> log, Options options);

  // Messages with these ids were queued for every paired device. Any thread.
  void queued(std::vector<std::string> msg_ids);

  // Ends the delays and the sends under way (with their retries); later arrivals send nothing.
  // Any thread.
  void stop();

  Counts counts() const;

 private:
  // Waits the delay, then sends what is still queued.
  static asio::awaitable<void> check_later(std::shared_ptr<PushRelay> self,
                                           std::vector<std::string> msg_ids);
  // Sends one push and deals with the answer.
  static asio::awaitable<void> send_one(std::shared_ptr<PushRelay> self, std::string device,
                                        push::Subscription to, push::PushMessage message);

  // Runs `task` on the network executor until it ends or the relay stops. Network thread.
  void spawn(asio::awaitable<void> task);
  void send_all(const std::vector<Due>& due);

  asio::any_io_executor network_, stores_;
  std::shared_ptr<push::PushSender> sender_;
  std::shared_ptr<push::SubscriptionStore> subscriptions_;
  std::shared_ptr<const SpoolStore> spools_;
  std::shared_ptr<Log> log_;
  Options options_;
  // Network thread only.
  bool stopped_ = false;
  std::size_t in_flight_ = 0;
  std::uint64_t next_task_ = 0;
  std::map<std::uint64_t, std::unique_ptr<asio::cancellation_signal>> tasks_;
  std::atomic<std::uint64_t> removed_{0}, dropped_{0};
};

}  // namespace linkhost
