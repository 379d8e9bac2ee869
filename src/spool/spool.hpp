// The device spools: one JSON Lines queue of SpoolEntry rows per paired device, in "spool" under
// the state directory, drained by peek and then commit by line count.
//
//   auto spools = SpoolStore::open(state_dir);  auto batch = (*spools)->peek("pixel-8");
//   /* deliver batch->entries */  (*spools)->commit("pixel-8", batch->line_count);
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "link_proto/records.hpp"

namespace linkhost {

// What peek found in a spool.
struct SpoolBatch {
  // The lines that decode as SpoolEntry, oldest first.
  std::vector<link_proto::SpoolEntry> entries;
  // The number of lines in the file when it was read, decodable or not.
  std::uint64_t line_count = 0;
  // For entry i, the number of lines from the head of the file up to and including entry i's
  // line (undecodable lines before it counted). A drain that delivers only the first k entries
  // commits lines_through[k - 1]; one that delivers them all commits line_count, which also
  // drops undecodable lines after the last entry.
  std::vector<std::uint64_t> lines_through;
};

class SpoolStore {
 public:
  // Creates "spool" under `state_dir` (and missing parents, owner-only) and removes temporary
  // files left there by a commit that a crash interrupted.
  [[nodiscard]] static Result<std::shared_ptr<SpoolStore>> open(
      const std::filesystem::path& state_dir);

  // Creates the device's spool file when missing (the device is then registered); an existing
  // spool is left as it is. A device not yet registered while `max_devices` devices are is
  // refused with the error "this host pairs at most N device(s)" (kind too_large).
  [[nodiscard]] Result<void> register_device(
      std::string_view device,
      std::size_t max_devices = std::numeric_limits<std::size_t>::max()) const;

  // The registered devices: names of the files ending in ".jsonl" without that suffix, in
  // ascending byte order. Never fails (an unlistable directory is no devices); takes no lock.
  std::vector<std::string> devices() const;

  // Appends `entry` as one synced line to the device's spool, creating (registering) it.
  [[nodiscard]] Result<void> append(std::string_view device,
                                    const link_proto::SpoolEntry& entry) const;

  // Appends `entry` to every device listed by devices() (taken before locking). Returns how many
  // devices that is; when some appends fail, the others are still made and the first failure
  // is returned.
  [[nodiscard]] Result<std::size_t> append_all(const link_proto::SpoolEntry& entry) const;

  // The device's spool without changing it; an empty batch (and no file) when it does not exist.
  [[nodiscard]] Result<SpoolBatch> peek(std::string_view device) const;

  // Drops the first `line_count` lines of the device's spool (all when it has fewer), keeping
  // lines appended since the peek. Crash-safe: the spool holds either the old or the new lines.
  // Succeeds, creating nothing, when the spool does not exist. A drain must hold its own
  // per-device exclusion from peek to commit; the store does not prevent overlapping drains.
  [[nodiscard]] Result<void> commit(std::string_view device, std::uint64_t line_count) const;

  // The spool file of `device`: the spool directory / sanitize(device) + ".jsonl".
  std::filesystem::path spool_path(std::string_view device) const;

 private:
  explicit SpoolStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::filesystem::path dir_;
  // Serialises every operation that reads or writes a spool file, across devices.
  mutable std::mutex mu_;
};

namespace internal {

// The steps of SpoolStore::commit, exposed so that tests can stop between them as a crash
// would. The caller holds the store's lock. stage_commit writes the lines that stay to a synced
// temporary file beside `spool` and returns its path (nothing when `spool` does not exist);
// finish_commit renames it over `spool` and syncs the directory.
[[nodiscard]] Result<std::optional<std::filesystem::path>> stage_commit(
    const std::filesystem::path& spool, std::uint64_t line_count);
[[nodiscard]] Result<void> finish_commit(const std::filesystem::path& staged,
                                         const std::filesystem::path& spool);

}  // namespace internal
}  // namespace linkhost
