/*
 * Keeps one map entry per held device key. acquire either creates the entry and returns a guard or
 * queues on the existing one; releasing a guard grants the oldest waiter or, with none left,
 * erases the entry.
 */
#include "link/drain_gate.hpp"

#include "base/paths.hpp"

namespace linkhost {

DrainGate::Guard& DrainGate::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::move(other.gate_);
    key_ = std::move(other.key_);
  }
  return *this;
}

void DrainGate::Guard::release() noexcept {
  // Default-built and moved-from guards have no gate, so releasing them does nothing.
  if (!gate_) return;
  gate_->pass_on(key_);
  gate_.reset();
}

void DrainGate::pass_on(const std::string& key) noexcept {
  std::unique_lock lock(mu_);
  const auto it = held_.find(key);
  if (it == held_.end()) return;
  auto next = it->second.take_oldest();
  if (!next) {
    held_.erase(it);
    return;
  }
  // Unlocking comes first because a Guard destroyed during the grant would call pass_on, which
  // locks the non-recursive mu_ again.
  lock.unlock();
  // The exclusion passes straight to the oldest waiter.
  Line::grant(std::move(*next), Guard(shared_from_this(), key));
}

std::size_t DrainGate::held() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

asio::awaitable<DrainGate::Guard> DrainGate::acquire(std::string_view device) {
  std::string key = sanitize(device);
  auto self = shared_from_this();  // the gate outlives the wait
  auto admitted = co_await Line::wait_in(mu_, [this, &key]() -> Line::Choice {
    const auto [it, fresh] = held_.try_emplace(key, mu_);
    if (fresh) return Line::Choice(std::in_place_index<0>, Guard(shared_from_this(), key));
    return &it->second;
  });
  co_return admitted ? std::move(*admitted) : Guard();
}

}  // namespace linkhost
