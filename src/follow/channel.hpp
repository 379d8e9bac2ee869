// A broadcast channel of follow lines. Every receiver gets every line sent after it subscribed,
// in order; a send never waits; the channel holds the last lines, as many as fit in its bounds
// (a count of lines and a count of bytes), and a receiver that falls further behind is told how
// many it missed. Each line is kept only as the DigestDelta frame that carries it to a phone,
// encoded once as it is sent, and every receiver shares those bytes. The follow hub fans one
// child's output out to every follower with it.
//
//   auto [tx, rx] = broadcast::channel(256, 8 << 20);
//   tx.send("{\"n\":1}");  auto item = co_await rx.receive();  // the line; Closed once tx is gone
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/asio.hpp"

namespace linkhost::broadcast {

// One line as sent: the whole DigestDelta frame (length prefix and body) that carries it.
struct FollowLine {
  std::string frame;  // empty when the frame would exceed the frame limit
};

// A line stored once and shared by every receiver that takes it.
using Line = std::shared_ptr<const FollowLine>;

// `text` in its frame, encoded once for every receiver.
Line make_line(std::string_view text);

// The text a line's frame carries (decoded again: for tests and the rare reader of the text).
std::string text_of(const Line& line);

// The longest line a frame can carry; escaping can make a shorter one too long as well.
std::size_t longest_line();

// The receiver fell behind: `missed` lines were overwritten before it took them. Its next receive
// goes on with the oldest line still held.
struct Lagged {
  std::uint64_t missed = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};

// Every sending side is gone and the receiver has taken every line held for it.
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};

using Received = std::variant<Line, Lagged, Closed>;

struct State;
class Receiver;

// A sending side. Copies share the channel; the channel closes when the last copy is released.
// Any thread may send.
class Sender {
 public:
  Sender() = default;  // sends to nobody; subscribe() yields a closed receiver
  Sender(const Sender& other);
  Sender(Sender&& other) noexcept;
  Sender& operator=(Sender other) noexcept;
  ~Sender();

  // Stores `line` for every current receiver and wakes those waiting, each on its own executor.
  // Returns false, storing nothing, when the channel has no receiver at this moment.
  [[nodiscard]] bool send(Line line) const;
  [[nodiscard]] bool send(std::string text) const { return send(make_line(std::move(text))); }

  // A new receiver that gets the lines sent from now on.
  Receiver subscribe() const;

  // Whether the channel has a receiver now, and how many it has.
  bool has_receivers() const { return receivers() > 0; }
  std::size_t receivers() const;

  // Completes once the channel has no receiver: at once when it has none now, else when the last
  // one is released. Resumes on the awaiting coroutine's executor; cancellable.
  asio::awaitable<void> receivers_gone() const;

 private:
  friend std::pair<Sender, Receiver> channel(std::size_t capacity, std::size_t max_bytes);
  explicit Sender(std::shared_ptr<State> state);
  void release() noexcept;
  std::shared_ptr<State> state_;
};

// A receiving side. One receiver is used by one task at a time; distinct receivers of a channel
// may live on different threads and executors.
class Receiver {
 public:
  Receiver() = default;  // a closed receiver
  Receiver(Receiver&& other) noexcept;
  Receiver& operator=(Receiver&& other) noexcept;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  // The next item: a line, a Lagged notice, or Closed. Waits while nothing is held for this
  // receiver and a sender remains; the wait resumes on the awaiting coroutine's executor. A
  // cancelled receive (for instance the losing side of `||`) yields Closed and takes nothing, so
  // the receiver can be used again; cancel from the receiving coroutine's strand or thread.
  asio::awaitable<Received> receive();

  // The next item if one is ready now; nothing when receive() would wait.
  std::optional<Received> try_receive();

 private:
  friend class Sender;
  friend std::pair<Sender, Receiver> channel(std::size_t capacity, std::size_t max_bytes);
  Receiver(std::shared_ptr<State> state, std::uint64_t position);
  void release() noexcept;
  std::shared_ptr<State> state_;
  std::uint64_t position_ = 0;  // sequence number of the next line this receiver takes
};

// A channel holding the most recent lines, at most `capacity` of them and at most `max_bytes`
// bytes of frames, but always the newest one; with its first sender and first receiver.
std::pair<Sender, Receiver> channel(std::size_t capacity,
                                    std::size_t max_bytes = static_cast<std::size_t>(-1));

}  // namespace linkhost::broadcast
