// The state every phone connection shares: the host's endpoint name and pairing token, the runner
// of the network tool, the stores, the follow hub, the drain exclusion, the push key and the log.
// Built once at start and never changed; copied per unary request (texts copied, handles shared).
//
//   LinkState state{.endpoint = "mobile-gw", .token = id.token, .runner = runner, ...};
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/defaults.hpp"
#include "base/host_port.hpp"
#include "base/log.hpp"

namespace linkhost {

class Arrivals;
class CliRunner;
class Credentials;
class DrainGate;
class FollowHub;
class HistoryStore;
class SpoolStore;
namespace push {
class SubscriptionStore;
}

struct LinkState {
  std::string endpoint;  // the host's own endpoint name in the network
  std::string token;     // the shared token, when no credentials are kept
  // Device credentials and pairing codes; without them every request must present `token`.
  std::shared_ptr<Credentials> credentials;
  // Paired devices at most: pairing a further one is refused.
  std::size_t max_devices = defaults::max_devices;
  // Runs `vorn` for the endpoint list, the digest snapshot (with JSON output) and the send; may
  // be called from several threads at once.
  std::shared_ptr<const CliRunner> runner;
  std::shared_ptr<const HistoryStore> history;
  std::shared_ptr<const SpoolStore> spools;
  std::shared_ptr<FollowHub> follow;
  // Keeps two drains of one device apart from peek to commit.
  std::shared_ptr<DrainGate> drains;
  // Wakes drains waiting for an arrival; without it, drains do not wait.
  std::shared_ptr<Arrivals> arrivals;
  // Web Push: the public key browsers subscribe with (unpadded base64url), the devices'
  // subscriptions, and the push hosts allowed besides the known push services. Without the
  // store, the push requests are answered with an error.
  std::string push_key;
  std::shared_ptr<push::SubscriptionStore> subscriptions;
  std::vector<HostPort> push_allowed;
  // Where the service's lines go; written by a thread of its own.
  std::shared_ptr<Log> log = Log::standard_error();
};

}  // namespace linkhost
