// The live connections of each paired device, so that unpairing a device closes them at once.
// A connection joins under the device whose credential its request presented, and leaves when it
// ends.
//
//   Caller caller = caller_of(host.device_links, phone);   // hand it to serve_request
//   host.device_links.close("pixel-8");                     // on unpair
#pragma once

#include <boost/asio/post.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "link/serve.hpp"

namespace linkhost {

class DeviceLinks {
 public:
  struct Link {
    std::string device;
    std::string address;
    std::function<void()> close;
  };

  std::uint64_t add(Link link) {
    std::lock_guard lock(mu_);
    links_.emplace(next_, std::move(link));
    return next_++;
  }
  void remove(std::uint64_t key) {
    std::lock_guard lock(mu_);
    links_.erase(key);
  }
  // Closes every connection of `device`; how many there were.
  std::size_t close(const std::string& device) {
    std::vector<std::function<void()>> closers;
    {
      std::lock_guard lock(mu_);
      for (auto it = links_.begin(); it != links_.end();) {
        if (it->second.device != device) {
          ++it;
          continue;
        }
        closers.push_back(std::move(it->second.close));
        it = links_.erase(it);
      }
    }
    for (auto& close : closers)
      close();
    return closers.size();
  }
  // The addresses `device` is connected from now.
  std::vector<std::string> addresses(const std::string& device) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> found;
    for (const auto& [key, link] : links_)
      if (link.device == device) found.push_back(link.address);
    return found;
  }

 private:
  mutable std::mutex mu_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Link> links_;
};

// The Caller of one connection (a Connection: its `stream`'s socket, `device_link`, and
// close_now, which also ends the waits of its task, such as a drain waiting for an arrival): its
// peer's address, and its place among the connections of the device its requests present a
// credential of.
template <class Connection>
Caller caller_of(DeviceLinks& links, const std::shared_ptr<Connection>& connection) {
  error_code ec;
  const auto peer = connection->stream.socket().remote_endpoint(ec);
  Caller caller;
  caller.address = ec ? std::string() : peer.address().to_string();
  std::weak_ptr<Connection> weak = connection;
  caller.on_authenticated = [weak] {
    if (auto c = weak.lock()) c->host.unauthenticated.leave(*c);
  };
  caller.on_device = [&links, weak, address = caller.address](const std::string& device) {
    auto c = weak.lock();
    if (!c || c->device_link) return;  // a connection speaks for one device: its first
    c->device_link =
        links.add({device, address, [weak] {
                     if (auto open = weak.lock())
                       asio::post(open->stream.get_executor(), [open] { close_now(*open); });
                   }});
  };
  return caller;
}

}  // namespace linkhost
