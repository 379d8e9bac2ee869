// Per-device exclusion for drains, held from peek to commit: a commit removes lines by count, so
// two overlapping drains of one device could delete entries that neither delivered.
//
//   auto gate = std::make_shared<DrainGate>();
//   DrainGate::Guard held = co_await gate->acquire("pixel-8");   // waits for an earlier drain
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/asio.hpp"
#include "base/wait_queue.hpp"

namespace linkhost {

// Create it with std::make_shared: guards keep their gate alive.
class DrainGate : public std::enable_shared_from_this<DrainGate> {
 public:
  // Holds one device's exclusion until destroyed or assigned over; the next waiting drain of
  // that device then gets it. Move-only.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    // Hands on the exclusion this guard held, then takes over the other's.
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { release(); }

    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class DrainGate;
    Guard(std::shared_ptr<DrainGate> gate, std::string key)
        : gate_(std::move(gate)), key_(std::move(key)) {}
    void release() noexcept;

    std::shared_ptr<DrainGate> gate_;
    std::string key_;
  };

  // Waits until no other drain holds `device` (compared by file-name form), then holds it until
  // the guard is released. Waiters are served in arrival order, each on its own executor. A
  // cancelled wait (a deadline, the peer gone) leaves the line and yields an empty guard; one
  // cancelled just after the exclusion came yields the guard, which passes it on when dropped.
  asio::awaitable<Guard> acquire(std::string_view device);

  // How many devices are held now; an idle gate holds nothing, whatever names it has seen.
  std::size_t held() const;

 private:
  using Line = WaitQueue<Guard>;

  void pass_on(const std::string& key) noexcept;

  mutable std::mutex mu_;
  // One entry per held device, with the drains waiting for it.
  std::unordered_map<std::string, Line> held_;
};

}  // namespace linkhost
