// The state every phone connection shares, and the answering of one unary request.
//
//   LinkState state{.endpoint = "mobile-gw", .token = id.token, ...};
//   Response r = dispatch(state, request);   // blocking: run it on a worker thread
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "files/files.hpp"
#include "link_proto/records.hpp"
#include "vorn/send_outcome.hpp"

namespace linkhost {

class CliRunner;
class DrainGate;
class FollowHub;
class HistoryStore;
class SpoolStore;

// The version reported to a phone on pairing.
inline constexpr std::string_view host_version = "0.1.0";

struct LinkState {
  using ListEndpoints = std::function<Result<std::string>()>;
  using SendMessage =
      std::function<SendOutcome(std::string_view target, std::string_view from,
                                std::string_view json_payload, std::string_view body)>;
  using DigestSnapshot = std::function<Result<std::string>(std::string_view endpoint,
                                                           std::optional<std::uint64_t> after)>;

  std::string endpoint;  // the host's own endpoint name in the network
  std::string token;     // the pairing token every request must present
  // Shared operations; each may be called from several threads at once.
  std::shared_ptr<const ListEndpoints> list_endpoints;
  std::shared_ptr<const SendMessage> send_message;
  std::shared_ptr<const DigestSnapshot> digest_snapshot;
  std::shared_ptr<const HistoryStore> history;
  std::shared_ptr<const SpoolStore> spools;
  std::shared_ptr<FollowHub> follow;
  // Keeps two drains of one device apart from peek to commit.
  std::shared_ptr<DrainGate> drains;
};

// Sets the three operations of `state` to the command lines run through `runner`, the digest
// asking for JSON output.
void bind_operations(LinkState& state, std::shared_ptr<const CliRunner> runner);

// Answers one request. Never fails: every failure is an Error response. Blocks while `vorn` runs
// or a log is written.
link_proto::Response dispatch(const LinkState& state, const link_proto::Request& request);

}  // namespace linkhost
