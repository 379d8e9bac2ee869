// The conversation logs: one append-only JSON Lines file of HistoryEntry rows per endpoint, in
// "history" under the state directory, with repeated message ids dropped (also across restarts).
//
//   auto store = HistoryStore::open(state_dir);                 // Result<shared_ptr<HistoryStore>>
//   (*store)->append("alice", entry);
//   auto tail = (*store)->tail("alice", 50, budget);            // the rows, ready for an answer
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/paths.hpp"  // sanitize, the file-name form of a name
#include "proto/limits.hpp"
#include "proto/records.hpp"

namespace linkhost {

// How many bytes of rows one History frame carries.
inline constexpr std::size_t history_budget = link_proto::entries_budget("history");

class HistoryStore {
 public:
  // One row to log under an endpoint name.
  struct Row {
    std::string endpoint;
    link_proto::HistoryEntry entry;
  };

  // The newest rows of a log, as a History answer carries them.
  struct Tail {
    // The compact encodings of the rows, oldest first, separated by commas: a stored line that
    // already is one is copied as it is, any other decodable line decoded and encoded again.
    std::string rows;
    std::size_t count = 0;
    // The message ids ("(none)" without one) of rows skipped for being too large for any answer.
    std::vector<std::string> too_large;
  };

  // Creates "history" under `state_dir` (and missing parents, owner-only). Reads no log yet.
  [[nodiscard]] static Result<std::shared_ptr<HistoryStore>> open(
      const std::filesystem::path& state_dir);

  // Writes `entry` as one synced line at the end of the endpoint's log. False, writing nothing,
  // when an entry of the same direction with its msg_id is already in that log; entries without
  // msg_id are always written. Holds the store's mutex throughout, so the duplicate check and
  // the write are atomic across appends.
  [[nodiscard]] Result<bool> append(std::string_view endpoint,
                                    const link_proto::HistoryEntry& entry) const;

  // Logs `rows` as one unit, each as append would: rows that are duplicates (of the log or of an
  // earlier row) are left out, the others written with one write and one sync per file. All or
  // nothing: when anything fails, every file written to is cut back to what it held before and
  // the error is returned. Element i of the result says whether row i was written.
  [[nodiscard]] Result<std::vector<bool>> append_rows(std::span<const Row> rows) const;

  // Whether the endpoint's log holds an entry of direction `dir` with message id `id`.
  bool logged(std::string_view endpoint, link_proto::Direction dir, std::string_view id) const;

  // The last `limit` decodable rows of the endpoint's log (all of them when `limit` is 0), read
  // backwards from its end. Holds at most `budget` bytes of rows: when the rows asked for would
  // take more, stops reading and fails with kind too_large. A row longer than `budget` on its own
  // is skipped and named in `too_large`. Lines that do not decode are skipped. Empty when the
  // log does not exist. Takes no lock.
  [[nodiscard]] Result<Tail> tail(std::string_view endpoint, std::uint64_t limit,
                                  std::size_t budget) const;

  // The log file of `endpoint`: the history directory / sanitize(endpoint) + ".jsonl".
  std::filesystem::path log_path(std::string_view endpoint) const;

 private:
  // The ids known for one endpoint name, by direction. `complete` once the log has been read in
  // full; until then each use tries again, so a failed read does not disable the check for good.
  struct KnownIds {
    std::unordered_set<std::string> in, out;
    bool complete = false;
    std::unordered_set<std::string>& of(link_proto::Direction dir) {
      return dir == link_proto::Direction::In ? in : out;
    }
  };

  explicit HistoryStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // The known ids of `endpoint`, read from its log when not complete yet. Needs mu_.
  KnownIds& known(std::string_view endpoint) const;

  std::filesystem::path dir_;
  mutable std::mutex mu_;
  // Keyed by the endpoint name as given (not sanitised). Guarded by mu_.
  mutable std::unordered_map<std::string, KnownIds> known_;
};

}  // namespace linkhost
