// Test doubles for the link service: a `vorn` runner that answers each command line with a
// configurable text and records what it was asked, and a LinkState built on it over real stores
// in a test directory.
#pragma once

#include <array>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "follow/follow_hub.hpp"
#include "history/history.hpp"
#include "link/drain_gate.hpp"
#include "link/link_state.hpp"
#include "spool/spool.hpp"
#include "testing/log.hpp"
#include "vorn/cli.hpp"

namespace linkhost::fake {

class Fakes {
 public:
  static constexpr const char* token = "tok-123";

  // What the commands return; set before use. A send returns `send_line` as its output.
  Result<std::string> endpoints = std::string(R"({"endpoints":[]})");
  Result<std::string> digest = std::string("{}");
  std::string send_line = "SENT:x";
  // Runs at the start of every command (for instance to throw).
  std::function<void()> before;
  // The state's log.
  TestLog log;

  int calls() const { return calls_; }
  std::pair<std::string, std::optional<std::uint64_t>> last_digest() const {
    std::lock_guard lock(mu_);
    return last_digest_;
  }
  std::array<std::string, 4> last_send() const {
    std::lock_guard lock(mu_);
    return last_send_;
  }

  // A state whose runner is this fake, stores opened on `dir`, a follow hub running `program`.
  LinkState state(const std::filesystem::path& dir, std::string program = "vorn-not-installed") {
    LinkState s;
    s.endpoint = "mobile-gw";
    s.token = token;
    s.runner = std::make_shared<Runner>(*this);
    s.history = *HistoryStore::open(dir);
    s.spools = *SpoolStore::open(dir);
    s.follow = FollowHub::create(std::move(program));
    s.drains = std::make_shared<DrainGate>();
    s.log = log.log();
    return s;
  }

 private:
  // Answers the three command lines the link service runs; anything else is an error.
  class Runner final : public CliRunner {
   public:
    explicit Runner(Fakes& fakes) : fakes_(fakes) {}
    [[nodiscard]] Result<ToolRun> run(std::span<const std::string_view> args,
                                      std::optional<std::string_view> input) const override {
      auto text = fakes_.answer(args, input);
      if (!text) return fail(std::move(text.error()));
      return ToolRun{.out = std::move(*text)};
    }

   private:
    Fakes& fakes_;
  };

  [[nodiscard]] Result<std::string> answer(std::span<const std::string_view> args,
                                           std::optional<std::string_view> input) {
    ++calls_;
    if (before) before();
    std::lock_guard lock(mu_);
    if (args.size() == 4 && args[0] == "endpoint" && args[1] == "list") return endpoints;
    if (args.size() >= 3 && args[0] == "endpoint" && args[1] == "digest") {
      std::optional<std::uint64_t> after;
      if (args.size() == 6) {
        std::uint64_t n = 0;
        std::from_chars(args[5].data(), args[5].data() + args[5].size(), n);
        after = n;
      }
      last_digest_ = {std::string(args[2]), after};
      return digest;
    }
    if (args.size() == 7 && args[0] == "send") {
      last_send_ = {std::string(args[1]), std::string(args[3]), std::string(args[6]),
                    std::string(input.value_or(""))};
      return send_line;
    }
    return fail(Error::other("unexpected command line"));
  }

  mutable std::mutex mu_;
  std::atomic<int> calls_{0};
  std::pair<std::string, std::optional<std::uint64_t>> last_digest_;
  std::array<std::string, 4> last_send_;
};

}  // namespace linkhost::fake
