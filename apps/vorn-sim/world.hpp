// The state of the simulated network: a directory of plain files shared by every invocation of
// vorn-sim, guarded by one lock file, so that many invocations may run at once.
//
//   auto world = open_world();                      // the directory named by VORN_SIM_WORLD
//   auto lock = WorldLock::take(*world, true);      // exclusive while changing anything
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"

namespace vorn_sim {

namespace fs = std::filesystem;
using linkhost::Error;
using linkhost::fail;
using linkhost::Result;

// The states an endpoint can be in; each selects the result line of a send to it.
inline constexpr std::array<std::string_view, 5> endpoint_states = {"active", "remote", "busy",
                                                                    "idle-only", "suspended"};

struct Endpoint {
  std::string name;
  std::string state;  // one of endpoint_states
  std::string node;   // the node of a remote endpoint; empty otherwise
};

// One stored digest entry: its sequence number and its compact JSON line.
struct DigestEntry {
  std::uint64_t seq = 0;
  std::string line;
};

// A message waiting in a name's inbox, as listen prints it.
struct Message {
  std::string from;
  std::string type;
  std::optional<std::string> json;
  std::string body;
};

// flock on the world's lock file, released on destruction.
class WorldLock {
 public:
  [[nodiscard]] static Result<WorldLock> take(const fs::path& world, bool exclusive);
  WorldLock(WorldLock&& other) noexcept;
  WorldLock& operator=(WorldLock&&) = delete;
  ~WorldLock();

 private:
  explicit WorldLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The directory named by VORN_SIM_WORLD, created when missing.
[[nodiscard]] Result<fs::path> open_world();

// Endpoints, in the order they were first set. Callers hold the lock.
[[nodiscard]] Result<std::vector<Endpoint>> read_endpoints(const fs::path& world);
[[nodiscard]] Result<void> write_endpoints(const fs::path& world,
                                           const std::vector<Endpoint>& endpoints);
const Endpoint* find_endpoint(const std::vector<Endpoint>& endpoints, std::string_view name);

// The JSON object of one endpoint: {"name":…,"state":…[,"node":…]}.
std::string endpoint_json(const Endpoint& endpoint);

// The digest of `name`, oldest first; lines that do not decode are skipped. Callers hold the lock.
[[nodiscard]] Result<std::vector<DigestEntry>> read_digest(const fs::path& world,
                                                           std::string_view name);
// Decodes the digest lines of `text`.
std::vector<DigestEntry> parse_digest(std::string_view text);
// Appends an entry with the next sequence number and the current time; returns it. Callers hold
// the exclusive lock.
[[nodiscard]] Result<DigestEntry> post_digest(const fs::path& world, std::string_view name,
                                              std::string_view from, std::string_view text,
                                              const std::optional<std::string>& json);
fs::path digest_path(const fs::path& world, std::string_view name);
// The readable form of a digest line: "#3 alice: hello".
std::string digest_text(std::string_view line);

// The inbox of `name`: every message delivered, and how many of them listeners have taken.
fs::path inbox_path(const fs::path& world, std::string_view name);
[[nodiscard]] Result<void> deliver(const fs::path& world, std::string_view name,
                                   const Message& message);
// {"headers":[["from",…],["type",…][,["json",…]]],"body":…}
std::string message_json(const Message& message);
[[nodiscard]] Result<std::uint64_t> taken_count(const fs::path& world, std::string_view name);
[[nodiscard]] Result<void> set_taken_count(const fs::path& world, std::string_view name,
                                           std::uint64_t taken);

// Marker files of running followers: one per process, removed when it ends.
fs::path follower_marker(const fs::path& world, std::string_view endpoint, long pid);
// How many followers of `endpoint` are alive.
std::size_t live_followers(const fs::path& world, std::string_view endpoint);

// The world under its lock, with its endpoints read.
struct LockedWorld {
  fs::path world;
  WorldLock lock;
  std::vector<Endpoint> endpoints;
};

// Opens the world, takes its lock (shared or exclusive) and reads its endpoints.
[[nodiscard]] Result<LockedWorld> lock_world(bool exclusive);

}  // namespace vorn_sim
