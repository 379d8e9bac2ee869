// What the running daemon owns, shared by its listeners and the stop.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/asio.hpp"
#include "base/defaults.hpp"
#include "base/log.hpp"
#include "device_links.hpp"
#include "unauthenticated.hpp"
#include "link/link_state.hpp"
#include "link/serve.hpp"
#include "route/route.hpp"
#include "vorn/process_runner.hpp"

namespace linkhost {

struct WebNames;
class PushRelay;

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

// Failed TLS handshakes on one listener, reported on standard error at most once a minute with
// their count, the listener's kind of connection ("phone", "browser") and the last reason, so that
// a scanner or a wrong client cannot flood the log. A report held back is printed when the minute
// is up.
class HandshakeFailures {
 public:
  HandshakeFailures(asio::io_context& io, std::string_view kind) : timer_(io), kind_(kind) {}
  void add(std::string_view reason);
  // Prints what is held back and drops the pending report, so that a stop need not wait for it.
  void stop();

 private:
  void report();

  asio::steady_timer timer_;
  std::string kind_;
  std::uint64_t count_ = 0;
  std::string last_reason_;
  std::optional<std::chrono::steady_clock::time_point> last_report_;
  bool report_due_ = false;
};

struct Host {
  // Run by one thread, the network thread: nothing that blocks runs on it, and the phone
  // connections need no strand.
  asio::io_context io{1};
  asio::thread_pool stores{2};  // pairing, history reads, drains
  LinkState state;
  // Routes inbound messages on a thread of its own, in order per source, with shared syncs.
  std::unique_ptr<InboundRouter> router;
  Serving serving;                        // the executors and frame timeout of serve_request
  std::shared_ptr<ProcessRunner> runner;  // the runner in `state`, so that a stop can end its runs
  std::size_t max_connections = defaults::max_connections;  // phone connections open at once
  std::chrono::milliseconds idle_timeout = defaults::idle_timeout;
  std::atomic<std::size_t> phones_open{0};    // connections of phones and browsers
  std::atomic<std::size_t> browsers_open{0};  // of those, the browsers'
  std::atomic<std::size_t> inbound_open{0};   // inbound socket connections
  // Inbound messages taken (stored, or known already) and lines refused, since the start.
  std::atomic<std::uint64_t> inbound_acknowledged{0};
  std::atomic<std::uint64_t> inbound_refused{0};
  // Phone and browser connections that have not presented a valid credential yet.
  Unauthenticated unauthenticated{io};
  Sessions sessions;
  std::atomic<bool> stopping{false};
  // The phone listener's TLS; nothing when it serves plaintext (loopback only).
  std::optional<asio::ssl::context> tls;
  // The web listener's HTTPS; nothing when it serves plain HTTP (loopback only).
  std::optional<asio::ssl::context> web_tls;
  HandshakeFailures handshake_failures{io, "phone"};
  HandshakeFailures web_handshake_failures{io, "browser"};
  // The names and origins the web listener answers to (set with it).
  std::shared_ptr<WebNames> web_names;
  // Sends the pushes for messages their devices did not take in time (set at start).
  std::shared_ptr<PushRelay> pushes;
  // The live connections of each paired device, closed when it is unpaired.
  DeviceLinks device_links;
  // What the control socket tells and does.
  std::filesystem::path state_dir;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::function<std::string()> pairing_payload;  // a fresh payload: a new code, or the shared token
  std::function<std::string(const std::string&)> web_pairing;  // the page's address for a payload
  std::vector<std::string> listeners;      // "phone 127.0.0.1:7878 TLS 1.3", ...
  // The web page as `linkhost doctor` is told of it: where it listens ("http://127.0.0.1:7879"),
  // the address phones open (--web-url, else the listener's shown address) and --web-url.
  struct WebFacts {
    std::string listening, address;
    std::optional<std::string> url;
  };
  std::optional<WebFacts> web_facts;
  std::optional<std::filesystem::path> push_ca;  // --push-ca
  asio::steady_timer last_seen_timer{io};  // the next write of the last-seen times
};

// Listens on the Unix socket `path` (the `what` of the messages), owner-only, replacing a socket
// that nothing serves any more; refused while another process serves it.
[[nodiscard]] Result<std::unique_ptr<asio::local::stream_protocol::acceptor>> listen_private_socket(
    Host& host, const std::filesystem::path& path, std::string_view what);

// How long an accept loop waits after accepting failed before it tries again.
inline constexpr std::chrono::milliseconds accept_pause{100};

// What an accept loop does when accepting failed (out of descriptors, mostly): says so on
// `said`, at most once a second however often it fails, and pauses a moment before the loop
// tries again, so that a peer waiting in the listen queue cannot make it spin.
asio::awaitable<void> pause_after_accept_failure(const error_code& ec, std::string_view what,
                                                 Throttled& said);

// Logs `line` and notes it as the last failure of `kind`, for `linkhost status`.
void log_failure(Host& host, std::string_view kind, std::string_view line);

// A completion handler for a spawned task that reports an exception it ended by; none is
// expected.
std::function<void(std::exception_ptr)> report(std::string what);

}  // namespace linkhost
