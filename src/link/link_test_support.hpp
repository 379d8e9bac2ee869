// Test doubles for the link service: the three network operations, configurable and recording,
// and a LinkState built on them over real stores in a test directory.
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>

#include "follow/follow_hub.hpp"
#include "history/history.hpp"
#include "link/link_state.hpp"
#include "link/serve.hpp"
#include "spool/spool.hpp"

namespace linkhost::fake {

class Fakes {
 public:
  static constexpr const char* token = "tok-123";

  // What the operations return; set before use.
  Result<std::string> endpoints = std::string(R"({"endpoints":[]})");
  Result<std::string> digest = std::string("{}");
  std::string send_line = "SENT:x";
  // Runs at the start of every operation (for instance to throw).
  std::function<void()> before;

  int calls() const { return calls_; }
  std::pair<std::string, std::optional<std::uint64_t>> last_digest() const {
    std::lock_guard lock(mu_);
    return last_digest_;
  }
  std::array<std::string, 4> last_send() const {
    std::lock_guard lock(mu_);
    return last_send_;
  }

  // A state with these operations, stores opened on `dir`, a follow hub running `program`.
  LinkState state(const std::filesystem::path& dir, std::string program = "vorn-not-installed") {
    LinkState s;
    s.endpoint = "mobile-gw";
    s.token = token;
    s.list_endpoints = std::make_shared<const LinkState::ListEndpoints>([this] {
      enter();
      std::lock_guard lock(mu_);
      return endpoints;
    });
    s.digest_snapshot = std::make_shared<const LinkState::DigestSnapshot>(
        [this](std::string_view endpoint, std::optional<std::uint64_t> after) {
          enter();
          std::lock_guard lock(mu_);
          last_digest_ = {std::string(endpoint), after};
          return digest;
        });
    s.send_message = std::make_shared<const LinkState::SendMessage>(
        [this](std::string_view target, std::string_view from, std::string_view payload,
               std::string_view body) {
          enter();
          std::lock_guard lock(mu_);
          last_send_ = {std::string(target), std::string(from), std::string(payload),
                        std::string(body)};
          return SendOutcome::classify(send_line);
        });
    s.history = *HistoryStore::open(dir);
    s.spools = *SpoolStore::open(dir);
    s.follow = FollowHub::create(std::move(program));
    s.drains = std::make_shared<DrainGate>();
    return s;
  }

 private:
  void enter() {
    ++calls_;
    if (before) before();
  }

  mutable std::mutex mu_;
  std::atomic<int> calls_{0};
  std::pair<std::string, std::optional<std::uint64_t>> last_digest_;
  std::array<std::string, 4> last_send_;
};

}  // namespace linkhost::fake
