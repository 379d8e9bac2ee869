// The conversation logs: one append-only JSON Lines file of HistoryEntry rows per endpoint, in
// "history" under the state directory, with repeated message ids dropped (also across restarts).
// A repeat is recognised while its first copy is among the endpoint's newest recent_ids rows that
// carry an id; memory holds 8 bytes per such row for at most `endpoints` endpoints at a time.
//
//   auto store = HistoryStore::open(state_dir);                 // Result<shared_ptr<HistoryStore>>
//   (*store)->append("alice", entry);
//   auto tail = (*store)->tail("alice", 50, budget);            // the rows, ready for an answer
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/paths.hpp"  // sanitize, the file-name form of a name
#include "proto/limits.hpp"
#include "proto/records.hpp"

namespace linkhost {

// How many bytes of rows one History frame carries.
inline constexpr std::size_t history_budget = link_proto::entries_budget("history");

// How much of each log the duplicate check remembers.
struct HistoryWindow {
  // Per endpoint, the newest rows with a message id whose ids are recognised when repeated: far
  // more than the inbound writers keep unacknowledged and resend.
  std::size_t recent_ids = 1024;
  // Endpoints whose recent ids are held at once; the least recently used beyond that are
  // dropped and read back from their log's end when used again.
  std::size_t endpoints = 4096;
};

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
      const std::filesystem::path& state_dir, HistoryWindow window = {});

  // Writes `entry` as one synced line at the end of the endpoint's log. False, writing nothing,
  // when an entry of the same direction with its msg_id is among the log's newest
  // window.recent_ids rows with an id; entries without msg_id are always written. Holds the store's
  // mutex throughout, so the duplicate check and the write are atomic across appends.
  [[nodiscard]] Result<bool> append(std::string_view endpoint,
                                    const link_proto::HistoryEntry& entry) const;

  // Logs `rows` as one unit, each as append would: rows that are duplicates (of the log or of an
  // earlier row) are left out, the others written with one write and one sync per file. All or
  // nothing: when anything fails, every file written to is cut back to what it held before and
  // the error is returned. Element i of the result says whether row i was written.
  [[nodiscard]] Result<std::vector<bool>> append_rows(std::span<const Row> rows) const;

  // Creates the logs of the rows' endpoints that do not exist yet, empty and synced (a bounded
  // file name's name file first). Routing calls it before it queues rows that it logs after, so
  // that a crash in between leaves their logs there to be completed: recovery completes only
  // logs that exist.
  [[nodiscard]] Result<void> create_logs(std::span<const Row> rows) const;

  // Whether the endpoint's log exists (or could not be read: it is there).
  bool has_log(std::string_view endpoint) const;

  // Whether the endpoint's newest window.recent_ids rows with an id hold an entry of direction
  // `dir` with message id `id`.
  bool logged(std::string_view endpoint, link_proto::Direction dir, std::string_view id) const;

  // The last `limit` decodable rows of the endpoint's log (all of them when `limit` is 0), read
  // backwards from its end. Holds at most `budget` bytes of rows: when the rows asked for would
  // take more, stops reading and fails with kind too_large. A row longer than `budget` on its own
  // is skipped and named in `too_large`. Lines that do not decode are skipped. Empty when the
  // log does not exist. Takes no lock.
  [[nodiscard]] Result<Tail> tail(std::string_view endpoint, std::uint64_t limit,
                                  std::size_t budget) const;

  // The log file of `endpoint`: the history directory / sanitize(endpoint) + ".jsonl" (see
  // paths::own_log).
  std::filesystem::path log_path(std::string_view endpoint) const;

 private:
  // The recent ids of one endpoint name as hashes of (direction, id), oldest first in a ring of
  // at most window.recent_ids. A hash is only a hint: a match is confirmed against the log.
  struct RecentIds {
    std::vector<std::uint64_t> ring;
    std::size_t next = 0;                   // where the next hash goes once the ring is full
    std::list<std::string>::iterator used;  // this name's place in used_
    bool complete = false;                  // read from the log; until then each use tries again
    bool on_disk = false;                   // the log exists, or could not be read
    void add(std::uint64_t hash, std::size_t cap);
    bool contains(std::uint64_t hash) const;
  };

  HistoryStore(std::filesystem::path dir, HistoryWindow window)
      : dir_(std::move(dir)), window_(window) {}

  // The recent ids of `endpoint`, read from its log's end when not held; marks it most recently
  // used and drops the least recently used beyond window_.endpoints. Needs mu_.
  RecentIds& recent(std::string_view endpoint) const;
  // Unless the endpoint's log exists: what must come before it, the name file of a bounded file
  // name. Needs mu_.
  [[nodiscard]] Result<void> name_log(std::string_view endpoint) const;
  // Whether the endpoint's recent ids hold (`dir`, `id`), confirmed in its log. Needs mu_.
  bool seen(std::string_view endpoint, link_proto::Direction dir, std::string_view id) const;

  std::filesystem::path dir_;
  HistoryWindow window_;
  mutable std::mutex mu_;
  // Keyed by the endpoint name as given (not sanitised). Guarded by mu_.
  mutable std::unordered_map<std::string, RecentIds> recent_;
  // The names in recent_, most recently used first. Guarded by mu_.
  mutable std::list<std::string> used_;
};

}  // namespace linkhost
