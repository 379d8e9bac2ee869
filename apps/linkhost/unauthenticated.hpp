// The connections, from phones and browsers, that have not presented a valid credential yet: at
// most a few of them, fewer still from one address, and none for longer than the auth timeout, so
// that peers without a credential cannot hold the slots of those who have one. When they are
// full, a new connection takes the place of the oldest of them: a phone that sends its request at
// once always gets in.
//
//   host.unauthenticated.admit(connection, "192.0.2.7");   // as it is accepted
//   host.unauthenticated.leave(*connection);               // its credential was valid
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/asio.hpp"
#include "base/defaults.hpp"
#include "base/log.hpp"

namespace linkhost {

struct Connection;

// Touched only on the network thread.
class Unauthenticated {
 public:
  struct Limits {
    std::chrono::milliseconds timeout = defaults::auth_timeout;  // to present a credential
    std::size_t max = defaults::max_unauthenticated;             // at once
    std::size_t per_address = defaults::max_unauthenticated_per_address;
  };
  struct Entry {
    std::weak_ptr<Connection> connection;
    std::string address;
    std::chrono::steady_clock::time_point deadline;
  };
  using Place = std::list<Entry>::iterator;

  explicit Unauthenticated(asio::io_context& io) : timer_(io) {}

  Limits limits;

  // Enters a connection just accepted from `address`; first, when its address or all of them
  // are at their limit, closes the oldest such connection to make room. It is closed once the
  // timeout has passed unless it leaves before.
  void admit(const std::shared_ptr<Connection>& connection, const std::string& address);

  // The connection presented a valid credential, or ends: it is no longer counted or timed.
  void leave(Connection& connection);

  // Closes the oldest of them, for a new connection beyond the host's cap (`why` says so); false
  // when there is none.
  bool close_oldest(std::string_view why);

  std::size_t size() const { return entries_.size(); }

  // Stops the timeout's timer, for a stop.
  void stop();

 private:
  void close(Place place, std::string_view why);
  void arm();

  std::list<Entry> entries_;  // oldest first
  std::unordered_map<std::string, std::size_t> per_address_;
  asio::steady_timer timer_;
  bool armed_ = false;
  bool stopped_ = false;
  Throttled said_{std::chrono::seconds(1)};
};

}  // namespace linkhost
