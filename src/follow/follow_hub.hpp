// The per-endpoint registry of digest follows. However many phones follow an endpoint, one
// long-running `vorn endpoint digest ENDPOINT --follow --json` child runs for it, and each line
// it prints is fanned out to every follower through a broadcast channel that keeps the newest
// lines' frames, up to the hub's follow buffer in bytes.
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
#include <vector>

#include "base/asio.hpp"
#include "base/defaults.hpp"
#include "base/task_counter.hpp"
#include "follow/channel.hpp"

namespace linkhost {

class FollowHub : public std::enable_shared_from_this<FollowHub> {
 public:
  // Lines held per follow channel at most; the follow buffer's bytes bound it first.
  static constexpr std::size_t capacity = 65536;
  // How long a follow child has to end after SIGTERM before its process group is killed.
  static constexpr std::chrono::milliseconds stop_grace{2000};
  // How long a child whose output ended before its first line may take to exit by itself, so
  // that a failure can be reported.
  static constexpr std::chrono::milliseconds exit_patience{2000};
  // Bytes of a child's standard error kept for that report; the rest is read and dropped.
  static constexpr std::size_t error_head_limit = 4096;
  // Follow children running at once, unless the host says otherwise.

  // An empty hub that runs `program` (a name looked up in PATH, or a path) for each follow, with
  // at most `max_follows` follow children at once, each channel keeping at most `follow_buffer`
  // bytes of frames.
  static std::shared_ptr<FollowHub> create(std::string program,
                                           std::size_t max_follows = defaults::max_follows,
                                           std::size_t follow_buffer = defaults::follow_buffer);

  FollowHub(const FollowHub&) = delete;
  FollowHub& operator=(const FollowHub&) = delete;
  ~FollowHub();

  const std::string& program() const { return program_; }

  // A receiver for the endpoint's follow channel. The first subscriber of an endpoint starts its
  // follow task on the caller's executor; later ones join the running channel and get the lines
  // printed from then on. The receiver exists before the task sends anything, so the first
  // subscriber sees even an error line. The follow ends, and its child is stopped, as soon as
  // its last subscriber has released its receiver. Each of these gets one {"error":"..."} line,
  // then the end, and starts no child:
  //   - an endpoint name beginning with "-" (the tool would read it as an option) or holding a
  //     NUL byte, unless `attach` installed a channel for it: "invalid endpoint name: NAME";
  //   - a new endpoint while `max_follows` follow children are running (starting and stopping
  //     ones included): "follow refused: this host follows at most N endpoint(s) at once".
  // A child that cannot be started gives "spawn digest --follow: REASON"; one whose output ends
  // before its first line and that then fails gives "digest --follow exited with status N: "
  // and the first line of its standard error. After shutdown() the receiver is closed at once.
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

  // One followed endpoint as the host shows it: its receivers (the phones following it) and the
  // process id of its child (0 while none runs, or for a channel installed by attach).
  struct Followed {
    std::string endpoint;
    std::size_t followers = 0;
    int child = 0;
  };
  // Every followed endpoint now, by name.
  std::vector<Followed> followed() const;

  // Reads lines from `reader` and sends each on `sender` until the input ends, reading fails, a
  // line is not UTF-8, or a send finds no receiver. A line ends at a line feed, which is removed
  // with one carriage return before it; bytes after the last line feed form a last line. Blank
  // and white-space-only lines are skipped and do not count as sends. A line too long for a
  // frame ends the reading with the line {"error":"digest --follow: a line too long for a frame
  // of N bytes"}, and a line that is not UTF-8 with {"error":"digest --follow: a line that is not
  // UTF-8"}; no more than a frame's worth of a line is ever held. Returns the number of
  // lines sent, that error line included. `reader` and `sender` are borrowed and must outlive
  // the call.
  static asio::awaitable<std::uint64_t> pump(asio::posix::stream_descriptor& reader,
                                             const broadcast::Sender& sender);

 private:
  struct Registry;
  FollowHub(std::string program, std::size_t max_follows, std::size_t follow_buffer);
  static asio::awaitable<void> follow(std::shared_ptr<FollowHub> hub, std::string endpoint,
                                      std::uint64_t task, broadcast::Sender sender,
                                      TaskCounter::Ticket ticket);

  const std::string program_;
  const std::size_t max_follows_;
  const std::size_t follow_buffer_;
  std::unique_ptr<Registry> registry_;
};

}  // namespace linkhost
