#include "link/drain_gate.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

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
  if (!gate_) return;
  gate_->pass_on(key_);
  gate_.reset();
}

void DrainGate::pass_on(const std::string& key) noexcept {
  std::unique_lock lock(mu_);
  const auto it = held_.find(key);
  if (it == held_.end()) return;
  if (it->second.empty()) {
    held_.erase(it);
    return;
  }
  // The exclusion passes straight to the oldest waiter.
  Handler next = std::move(it->second.front());
  it->second.pop_front();
  lock.unlock();
  const auto executor = asio::get_associated_executor(next);
  asio::post(executor, std::move(next));
}

std::size_t DrainGate::held() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

asio::awaitable<DrainGate::Guard> DrainGate::acquire(std::string_view device) {
  // Coarser than the file name: names that share a file written by an earlier version share a
  // key too, and others that merely share this one only wait for each other.
  std::string key = legacy_file_name(device);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](Handler handler, const std::string& key) {
        std::unique_lock lock(mu_);
        const auto [it, fresh] = held_.try_emplace(key);
        if (!fresh) {
          it->second.push_back(std::move(handler));
          return;
        }
        lock.unlock();
        const auto executor = asio::get_associated_executor(handler);
        asio::post(executor, std::move(handler));
      },
      asio::use_awaitable, key);
  co_return Guard(shared_from_this(), std::move(key));
}

}  // namespace linkhost
