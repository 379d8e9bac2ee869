// What the running daemon owns, shared by its listeners and the stop.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/asio.hpp"
#include "link/link_state.hpp"
#include "route/route.hpp"

namespace linkhost {

// Open connections and pipes, so that a stop can close them. Each entry closes its stream on the
// stream's own strand.
class Sessions {
 public:
  // Registers `close`; returns its key, or nothing when the host is already stopping (the
  // caller then closes the stream itself).
  std::optional<std::uint64_t> add(std::function<void()> close) {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    closers_.emplace(next_, std::move(close));
    return next_++;
  }
  void remove(std::uint64_t key) {
    std::lock_guard lock(mu_);
    closers_.erase(key);
  }
  void close_all() {
    std::unordered_map<std::uint64_t, std::function<void()>> closers;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      closers.swap(closers_);
    }
    for (auto& [key, close] : closers)
      close();
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::uint64_t next_ = 0;
  std::unordered_map<std::uint64_t, std::function<void()>> closers_;
};

// A closer for Sessions: closes `stream` on its own executor, where its operations run.
template <class Stream>
std::function<void()> closer(const std::shared_ptr<Stream>& stream) {
  return [stream] {
    asio::post(stream->get_executor(), [stream] {
      error_code ignored;
      stream->close(ignored);
    });
  };
}

struct Host {
  asio::io_context io;
  asio::thread_pool workers{4};
  LinkState state;
  // Routes inbound messages on a thread of its own, in order per source, with shared syncs.
  std::unique_ptr<InboundRouter> router;
  Sessions sessions;
  std::atomic<bool> stopping{false};
};

// A completion handler for a spawned task that reports an exception it ended by; none is
// expected.
std::function<void(std::exception_ptr)> report(std::string what);

}  // namespace linkhost
