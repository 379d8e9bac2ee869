// The per-endpoint registry of digest follows. However many phones follow an endpoint, one
// long-running `vorn endpoint digest ENDPOINT --follow --json` child runs for it, and each line
// it prints is fanned out to every follower through a broadcast channel of capacity 256.
//
//   auto hub = FollowHub::create("vorn");
//   auto rx = co_await hub->subscribe("alice");  // then co_await rx.receive() per line
#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/asio.hpp"
#include "base/task_counter.hpp"
#include "follow/channel.hpp"

namespace linkhost {

class FollowHub : public std::enable_shared_from_this<FollowHub> {
 public:
  // Lines held per follow channel.
  static constexpr std::size_t capacity = 256;
  // How long a follow child has to end after SIGTERM before its process group is killed.
  static constexpr std::chrono::milliseconds stop_grace{2000};

  // An empty hub that runs `program` (a name looked up in PATH, or a path) for each follow.
  static std::shared_ptr<FollowHub> create(std::string program);

  FollowHub(const FollowHub&) = delete;
  FollowHub& operator=(const FollowHub&) = delete;
  ~FollowHub();

  const std::string& program() const { return program_; }

  // A receiver for the endpoint's follow channel. The first subscriber of an endpoint starts its
  // follow task on the caller's executor; later ones join the running channel and get the lines
  // printed from then on. The receiver exists before the task sends anything, so the first
  // subscriber sees even a spawn-failure line. An endpoint name beginning with "-" starts no
  // child: unless `attach` installed a channel for it, the subscriber gets one line
  // {"error":"invalid endpoint name: NAME"}, then the end. After shutdown() the receiver is
  // closed at once.
  asio::awaitable<broadcast::Receiver> subscribe(std::string endpoint);

  // Installs a fresh channel for the endpoint, fed by the caller instead of a child, replacing
  // any entry (a follow task feeding the replaced channel keeps running for its receivers).
  // Lines sent before anyone subscribes reach nobody.
  asio::awaitable<broadcast::Sender> attach(std::string endpoint);

  // Removes the endpoint's entry, if any. Its receivers see the end once the remaining senders
  // are released too.
  asio::awaitable<void> detach(std::string endpoint);

  // Stops accepting follows, ends every follow task's reading, terminates and waits for every
  // follow child, and completes once every follow task has finished. Entries are dropped, so
  // receivers see the end once they have taken what is held for them.
  asio::awaitable<void> shutdown();

  // Reads lines from `reader` and sends each on `sender` until the input ends, reading fails, a
  // line is not UTF-8, or a send finds no receiver. A line ends at a line feed, which is removed
  // with one carriage return before it; bytes after the last line feed form a last line. Blank
  // and white-space-only lines are skipped and do not count as sends. `reader` and `sender` are
  // borrowed and must outlive the call.
  static asio::awaitable<void> pump(asio::posix::stream_descriptor& reader,
                                    const broadcast::Sender& sender);

 private:
  struct Registry;
  explicit FollowHub(std::string program);
  static asio::awaitable<void> follow(std::shared_ptr<FollowHub> hub, std::string endpoint,
                                      std::uint64_t task, broadcast::Sender sender,
                                      TaskCounter::Ticket ticket);

  const std::string program_;
  std::unique_ptr<Registry> registry_;
};

}  // namespace linkhost
