/*
 * Keeps connections without a credential in a list, oldest first, with a count per address and one
 * timer set to the front entry's deadline. admit makes room, appends and starts the timer if it is
 * idle; leave and close take out an entry and lower its count. Each connection holds its own list
 * iterator, which stays valid while other entries are erased, so leaving needs no search.
 */
#include "unauthenticated.hpp"

#include "connection.hpp"

namespace linkhost {

// At most one connection is closed per call. When both limits are reached, the address's own
// oldest goes, which also frees the place in the whole list.
void Unauthenticated::admit(const std::shared_ptr<Connection>& connection,
                            const std::string& address) {
  const auto same = per_address_.find(address);
  if (same != per_address_.end() && same->second >= limits.per_address) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->address == address) {
        close(it, "to make room for a new one from the same address");
        break;
      }
  } else if (entries_.size() >= limits.max) {
    close(entries_.begin(),
          "to make room for a new one (--max-unauthenticated " + std::to_string(limits.max) + ")");
  }
  entries_.push_back({connection, address, std::chrono::steady_clock::now() + limits.timeout});
  ++per_address_[address];
  connection->unauthenticated = std::prev(entries_.end());
  if (!armed_) arm();
}

void Unauthenticated::leave(Connection& connection) {
  if (!connection.unauthenticated) return;
  const Place place = *connection.unauthenticated;
  // Cleared before the entry is erased, so no iterator to a dead entry remains and a second call
  // returns at the top.
  connection.unauthenticated.reset();
  if (const auto count = per_address_.find(place->address);
      count != per_address_.end() && --count->second == 0)
    per_address_.erase(count);
  entries_.erase(place);
}

bool Unauthenticated::close_oldest(std::string_view why) {
  if (entries_.empty()) return false;
  close(entries_.begin(), why);
  return true;
}

void Unauthenticated::stop() {
  stopped_ = true;
  timer_.cancel();
}

void Unauthenticated::close(Place place, std::string_view why) {
  // Copied because leave erases the entry that holds it, and the message below still needs it.
  const std::string address = place->address;
  auto connection = place->connection.lock();
  if (!connection) {
    if (const auto count = per_address_.find(address);
        count != per_address_.end() && --count->second == 0)
      per_address_.erase(count);
    entries_.erase(place);
    return;
  }
  leave(*connection);
  said_.print("closed a connection from " + address + " that presented no credential, " +
              std::string(why));
  // Its slot is free at once, though its task ends a moment later.
  if (connection->counted) {
    connection->counted = false;
    --connection->host.phones_open;
    if (connection->browser) --connection->host.browsers_open;
  }
  close_now(*connection);
}

// Wakes at the oldest deadline, closes every connection past its own, and waits for the next.
void Unauthenticated::arm() {
  if (entries_.empty() || stopped_) {
    armed_ = false;
    return;
  }
  // A departure does not move the timer: it may wake for an entry already gone, close nothing and
  // be set again for the current front.
  armed_ = true;
  timer_.expires_at(entries_.front().deadline);
  timer_.async_wait([this](error_code ec) {
    if (ec) {
      armed_ = false;
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    while (!entries_.empty() && entries_.front().deadline <= now)
      close(entries_.begin(),
            "within --auth-timeout (" + std::to_string(limits.timeout.count()) + " ms)");
    arm();
  });
}

}  // namespace linkhost
