/*
 * Turns the ids of newly queued messages into pushes for devices that have not taken them after a
 * delay. `queued` posts to the network executor, where a task waits, has the queues and
 * subscriptions read on the store executor, and back on the network starts one send per
 * subscription and message. The stop flag, the task table and the in-flight count are used on the
 * network executor only and so need no lock. Posted handlers and tasks hold a shared pointer to
 * the relay, so it must be owned by one.
 */
#include "link/push_relay.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <set>

#include "spool/spool.hpp"

namespace linkhost {
namespace {

using namespace std::chrono_literals;

// How far back a device's queue is read for the messages of one check: a message that more than
// this many later ones have followed within the delay sends no push of its own.
constexpr std::size_t walk_limit = 10'000;

// Which of `msg_ids` still wait, for each device that has subscriptions. Blocking file reads: a
// job for the store executor.
asio::awaitable<std::vector<PushRelay::Due>> still_queued(
    std::shared_ptr<const SpoolStore> spools,
    std::shared_ptr<push::SubscriptionStore> subscriptions, std::vector<std::string> msg_ids,
    std::shared_ptr<Log> log) {
  // A device whose subscriptions or queue cannot be read is logged and skipped, so the others
  // still get their pushes.
  std::vector<PushRelay::Due> out;
  for (const std::string& device : spools->devices()) {
    auto to = subscriptions->list(device);
    if (!to) {
      log->every("push subscriptions", 60s,
                 "cannot read the push subscriptions of " + device + ": " + to.error().message);
      continue;
    }
    if (to->empty()) continue;
    // A fresh copy for each device, because the walk erases the ids it finds.
    std::set<std::string, std::less<>> wanted(msg_ids.begin(), msg_ids.end());
    std::set<std::string, std::less<>> senders;
    std::vector<push::PushMessage> messages;
    std::size_t walked = 0;
    auto walk = spools->walk_back(device, [&](const link_proto::SpoolEntry& entry) {
      // A newer message of the same sender still waits: its own push replaces this one's.
      const bool newest_of_sender = senders.insert(entry.from).second;
      // The erase comes before the sender test so that a superseded message also counts as found
      // and the walk can end early. With a2, b1, a1 queued, newest first, and a1 and b1 wanted, a2
      // claims its sender, b1 is collected, and a1 is erased without a push. An entry without an
      // id still claims its sender.
      if (entry.msg_id && wanted.erase(*entry.msg_id) && newest_of_sender)
        messages.push_back({.from = entry.from, .body = entry.body, .msg_id = *entry.msg_id});
      // Ends once all the ids are found, or after the 10,000th entry. An id the device has already
      // taken is never found, so without the limit the walk would cover the whole queue.
      return !wanted.empty() && ++walked < walk_limit;
    });
    if (!walk) {
      log->every("push queue", 60s,
                 "cannot read the queue of " + device + " for pushes: " + walk.error().message);
      continue;
    }
    if (!messages.empty())
      out.push_back({.device = device, .to = std::move(*to), .messages = std::move(messages)});
  }
  co_return out;
}

// Takes its arguments by value, because the coroutine runs later on another executor and needs
// copies in its own frame.
asio::awaitable<void> remove_gone(std::shared_ptr<push::SubscriptionStore> subscriptions,
                                  std::string device, std::string endpoint_url,
                                  std::shared_ptr<Log> log) {
  if (auto removed = subscriptions->remove(device, endpoint_url); !removed)
    log->line("cannot remove a push subscription of " + device + ": " + removed.error().message);
  co_return;
}

}  // namespace

PushRelay::PushRelay(asio::any_io_executor network, asio::any_io_executor stores,
                     std::shared_ptr<push::PushSender> sender,
                     std::shared_ptr<push::SubscriptionStore> subscriptions,
                     std::shared_ptr<const SpoolStore> spools, std::shared_ptr<Log> log,
                     Options options)
    : network_(std::move(network)),
      stores_(std::move(stores)),
      sender_(std::move(sender)),
      subscriptions_(std::move(subscriptions)),
      spools_(std::move(spools)),
      log_(std::move(log)),
      options_(options) {}

void PushRelay::queued(std::vector<std::string> msg_ids) {
  if (msg_ids.empty()) return;
  // The flag is tested inside the handler, on the network executor: ids whose handler runs after
  // the stop are discarded without a task.
  asio::post(network_, [self = shared_from_this(), msg_ids = std::move(msg_ids)]() mutable {
    if (!self->stopped_) self->spawn(check_later(self, std::move(msg_ids)));
  });
}

// Returns before anything is cancelled; the work happens when the posted handler runs.
void PushRelay::stop() {
  asio::post(network_, [self = shared_from_this()] {
    self->stopped_ = true;
    // Each signal lives until its task has ended: a cancelled operation still refers to it.
    for (auto& [key, signal] : self->tasks_)
      signal->emit(asio::cancellation_type::terminal);
  });
}

// The numbers are read one after another, so together they need not describe a single moment.
PushRelay::Counts PushRelay::counts() const {
  return {.sends = sender_->counts(), .removed = removed_.load(), .dropped = dropped_.load()};
}

void PushRelay::spawn(asio::awaitable<void> task) {
  const std::uint64_t key = next_task_++;
  // The signal must exist before the task starts, since its slot is bound at the spawn. Holding it
  // by pointer in the table keeps its address fixed until the completion handler erases the entry.
  auto& signal = *tasks_.emplace(key, std::make_unique<asio::cancellation_signal>()).first->second;
  asio::co_spawn(network_, std::move(task),
                 asio::bind_cancellation_slot(signal.slot(), [self = shared_from_this(),
                                                              key](std::exception_ptr failure) {
                   // A task ended by the stop may end by an exception, as cancelled.
                   if (failure && !self->stopped_)
                     self->log_->line("push relay: a task failed: " + describe_failure(failure));
                   self->tasks_.erase(key);
                 }));
}

// Static, with the relay as a parameter: the coroutine frame then owns a share of it across every
// suspension, which a plain member coroutine would not.
asio::awaitable<void> PushRelay::check_later(std::shared_ptr<PushRelay> self,
                                             std::vector<std::string> msg_ids) {
  asio::steady_timer delay(self->network_, self->options_.delay);
  auto [waited] = co_await delay.async_wait(use_tuple);
  // Both tests are needed: a cancelled wait reports an error, but a timer that had already expired
  // when the stop ran reports success.
  if (waited || self->stopped_) co_return;
  auto looking = still_queued(self->spools_, self->subscriptions_, std::move(msg_ids), self->log_);
  // The file reads run on the store executor and this coroutine resumes on its own. With the tuple
  // token an exception from the reads arrives as `failure` instead of being thrown here.
  auto [failure, due] = co_await asio::co_spawn(self->stores_, std::move(looking), use_tuple);
  if (failure) {
    self->log_->line("push relay: cannot read the queues: " + describe_failure(failure));
    co_return;
  }
  // The stop may have come while the files were being read.
  if (!self->stopped_) self->send_all(due);
}

void PushRelay::send_all(const std::vector<Due>& due) {
  // Warns only when a push is actually due, so a host without subscriptions stays quiet.
  if (!due.empty() && sender_->options().contact.empty())
    log_->every("push contact", 24h,
                "warning: no --push-contact: push services may refuse pushes that name no "
                "contact; pass --push-contact mailto:you@example.net (or an https: address)");
  for (const Due& one : due)
    for (const push::Subscription& to : one.to)
      for (const push::PushMessage& message : one.messages) {
        // A push over the limit is dropped for good, not kept for later. With a limit of 4, one
        // send under way and 2 subscriptions times 3 messages due, three start and three are
        // dropped, if none ends meanwhile.
        if (in_flight_ >= options_.max_in_flight) {
          ++dropped_;
          log_->every("push dropped", 60s,
                      "push to " + one.device + " dropped: " +
                          std::to_string(options_.max_in_flight) + " pushes are under way");
          continue;
        }
        // Counted here rather than in the task, so the next turn of the loop already sees it even
        // if the task has not begun.
        ++in_flight_;
        spawn(send_one(shared_from_this(), one.device, to, message));
      }
}

asio::awaitable<void> PushRelay::send_one(std::shared_ptr<PushRelay> self, std::string device,
                                          push::Subscription to, push::PushMessage message) {
  // Counted out however the send ends, a stop included.
  struct InFlight {
    PushRelay& relay;
    // Runs on each early return and on an exception too. `self` is a coroutine parameter and
    // outlives this local, so the reference is still valid.
    ~InFlight() { --relay.in_flight_; }
  } const in_flight{*self};
  auto sending = self->sender_->send(to, std::move(message));
  const push::PushResult result = co_await std::move(sending);
  if (result.outcome == push::Outcome::sent) co_return;
  if (result.outcome != push::Outcome::gone) {
    // The key names the outcome but not the device, so different kinds of failure do not silence
    // each other, while devices failing in the same way share one limit.
    self->log_->every("push " + std::string(push::outcome_name(result.outcome)), 60s,
                      "push to " + device + " not delivered (" +
                          std::string(push::outcome_name(result.outcome)) + "): " + result.detail);
    co_return;
  }
  // Counts the answer that the subscription is gone, before the removal from the store is tried.
  ++self->removed_;
  self->log_->line("push subscription of " + device + " at " + to.endpoint.origin + " is gone (" +
                   std::to_string(result.status) + "): removed");
  auto removing = remove_gone(self->subscriptions_, device, to.endpoint.url, self->log_);
  // The removal goes to the store executor like the other subscription file work. Its result is
  // not examined here, because `remove_gone` logs a failed removal itself.
  co_await asio::co_spawn(self->stores_, std::move(removing), use_tuple);
}

}  // namespace linkhost
