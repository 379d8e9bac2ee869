// The conversation logs: one append-only JSON Lines file of HistoryEntry rows per endpoint, in
// "history" under the state directory, with duplicate message ids dropped (also across restarts).
//
//   auto store = HistoryStore::open(state_dir);                 // Result<shared_ptr<HistoryStore>>
//   (*store)->append("alice", entry);  auto tail = (*store)->fetch("alice", 50);
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/paths.hpp"  // sanitize, the file-name form of a name
#include "link_proto/records.hpp"

namespace linkhost {

class HistoryStore {
 public:
  // Creates "history" under `state_dir` (and missing parents, owner-only). Reads no log yet.
  [[nodiscard]] static Result<std::shared_ptr<HistoryStore>> open(
      const std::filesystem::path& state_dir);

  // Writes `entry` as one synced line at the end of the endpoint's log. False, writing nothing,
  // when its msg_id is already in that log; entries without msg_id are always written. Holds the
  // store's mutex throughout, so the duplicate check and the write are atomic across appends.
  [[nodiscard]] Result<bool> append(std::string_view endpoint,
                                    const link_proto::HistoryEntry& entry) const;

  // The last `limit` decodable entries of the endpoint's log (all of them when `limit` is 0), in
  // file order; lines that do not decode are skipped. Empty when the log does not exist. Takes no
  // lock. With a limit the file is read backwards from its end, so the cost follows `limit`.
  [[nodiscard]] Result<std::vector<link_proto::HistoryEntry>> fetch(std::string_view endpoint,
                                                                    std::uint64_t limit) const;

  // The log file of `endpoint`: the history directory / sanitize(endpoint) + ".jsonl".
  std::filesystem::path log_path(std::string_view endpoint) const;

 private:
  // The ids known for one endpoint name. `complete` once the log has been read in full; until
  // then each append tries again, so a failed read does not disable the check for good.
  struct KnownIds {
    std::unordered_set<std::string> ids;
    bool complete = false;
  };

  explicit HistoryStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::filesystem::path dir_;
  mutable std::mutex mu_;
  // Keyed by the endpoint name as given (not sanitised). Guarded by mu_.
  mutable std::unordered_map<std::string, KnownIds> known_;
};

// The "msg-id" member of a JSON payload text when the whole text is one object holding it as a
// string (possibly empty); otherwise nothing.
std::optional<std::string> msg_id_of(std::string_view payload);

// Wall-clock milliseconds since the Unix epoch; 0 when the clock reads earlier than the epoch.
std::uint64_t now_ms();

}  // namespace linkhost
