// The push subscriptions of each paired device: state_dir/push/DEVICE.jsonl, one browser
// subscription per line in the browser's own JSON form, rewritten whole (crash-safe) on every
// change, readable by the owner only. A device keeps at most max_per_device subscriptions; a new
// one beyond that replaces the oldest.
//
//   auto store = SubscriptionStore::open(state_dir);
//   store->add("pixel-8", subscription);   // the same endpoint again replaces its keys
//   for (const Subscription& s : *store->list("pixel-8")) send(s);
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "push/subscription.hpp"

namespace linkhost::push {

class SubscriptionStore {
 public:
  static constexpr std::size_t max_per_device = 8;

  // A store under state_dir/push (made 0700 when missing).
  [[nodiscard]] static Result<std::shared_ptr<SubscriptionStore>> open(
      const std::filesystem::path& state_dir);

  // Adds `subscription` for `device`, or replaces the one with the same endpoint URL.
  [[nodiscard]] Result<void> add(std::string_view device, const Subscription& subscription);
  // Removes the subscription with this endpoint URL; false when the device had none.
  [[nodiscard]] Result<bool> remove(std::string_view device, std::string_view endpoint_url);
  // The device's subscriptions, oldest first; lines that do not decode are skipped.
  [[nodiscard]] Result<std::vector<Subscription>> list(std::string_view device) const;
  // Forgets every subscription of `device` (when it is revoked).
  [[nodiscard]] Result<void> remove_device(std::string_view device);

  explicit SubscriptionStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

 private:
  Result<std::vector<Subscription>> read(std::string_view device) const;
  Result<void> write(std::string_view device, const std::vector<Subscription>& subscriptions);

  std::filesystem::path dir_;
  mutable std::mutex mu_;  // serialises every read-modify-write of a device's file
};

// The browser's JSON form of a subscription: {"endpoint":URL,"keys":{"p256dh":…,"auth":…}}.
std::string subscription_json(const Subscription& subscription);

}  // namespace linkhost::push
