// The device spools: one JSON Lines queue of SpoolEntry rows per paired device, in "spool" under
// the state directory, drained from the head by peek and then commit by line count.
//
//   auto spools = SpoolStore::open(state_dir);  auto batch = (*spools)->peek("pixel-8");
//   /* deliver batch->rows */  (*spools)->commit("pixel-8", batch->line_count);
//
// A queue file may start with a head record, {"spool_head":[…]}, saying how far its head has
// been delivered: a commit moves that record in place, costing what was delivered rather than
// what is queued, and the delivered lines are dropped from the file only once they are as many
// bytes as the lines still waiting. Queue files without the record (as earlier versions wrote
// them) are read as before and get one at their first commit; readers that do not know the
// record skip it as a line that does not decode.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "proto/limits.hpp"
#include "proto/records.hpp"

namespace linkhost {

// How many bytes of rows one Drained frame carries.
inline constexpr std::size_t drain_budget = link_proto::entries_budget("drained");

// What peek found at the head of a spool.
struct SpoolBatch {
  // The compact encodings of the entries, oldest first, separated by commas: a stored line that
  // already is one is copied as it is, any other decodable line decoded and encoded again.
  std::string rows;
  std::size_t count = 0;
  // How many lines from the head the batch covers: its entries, the lines between them that do
  // not decode and entries too large for any frame. Committing it drops exactly those.
  std::uint64_t line_count = 0;
  // The message ids ("(none)" without one) of covered entries too large for any frame.
  std::vector<std::string> too_large;
};

// Where a device's acknowledged drains stand: line numbers counted from the device's first spool
// line, for ever (across compaction, restarts, and unpairing and pairing again). The head of the
// spool is line `committed`; `given` is the end of the last batch handed out.
struct Cursors {
  std::uint64_t committed = 0;
  std::uint64_t given = 0;
  friend bool operator==(const Cursors&, const Cursors&) = default;
};

// What appending to every device came to.
struct Fanout {
  std::size_t devices = 0;
  // Queue files that are not regular files (a symbolic link, say): skipped, never written.
  std::vector<std::string> skipped;
};

class SpoolStore {
 public:
  // Creates "spool" under `state_dir` (and missing parents, owner-only) and removes temporary
  // files left there by a commit that a crash interrupted.
  [[nodiscard]] static Result<std::shared_ptr<SpoolStore>> open(
      const std::filesystem::path& state_dir);

  // Finishes the head moves that wait for the sync of an acknowledged cursor.
  ~SpoolStore();
  SpoolStore(const SpoolStore&) = delete;
  SpoolStore& operator=(const SpoolStore&) = delete;

  // Creates the device's spool file when missing (the device is then registered); an existing
  // spool is left as it is. A device not yet registered while `max_devices` devices are is
  // refused with the error "this host pairs at most N device(s)" (kind too_large).
  [[nodiscard]] Result<void> register_device(
      std::string_view device,
      std::size_t max_devices = std::numeric_limits<std::size_t>::max()) const;

  // The registered devices: the names that the files ending in ".jsonl" stand for (see
  // paths::listed_name; a file whose name cannot be found is passed over), each once, in
  // ascending byte order. Never fails (an unlistable directory is no devices); takes no lock.
  std::vector<std::string> devices() const;

  // Appends `entries` as synced lines (one write) to the device's spool, creating (registering)
  // it.
  [[nodiscard]] Result<void> append(std::string_view device,
                                    std::span<const link_proto::SpoolEntry> entries) const;
  [[nodiscard]] Result<void> append(std::string_view device,
                                    const link_proto::SpoolEntry& entry) const {
    return append(device, std::span(&entry, 1));
  }

  // Appends `entries` to the spool of every registered device, with one write and one sync per
  // device, then calls `then` (when given) while still holding the store's lock, so that no
  // drain and no pairing happens in between. All or nothing: when an append or `then` fails,
  // every spool is cut back to what it held before and the error is returned.
  [[nodiscard]] Result<Fanout> append_all(std::span<const link_proto::SpoolEntry> entries,
                                          const std::function<Result<void>()>& then = {}) const;

  // The entries at the head of the device's spool whose rows take at most `budget` bytes, without
  // changing anything; an empty batch (and no file) when it does not exist. Reads only about
  // `budget` bytes. Fails with a message saying the queue could not be updated while the last
  // commit of the device has failed (it is tried again first).
  [[nodiscard]] Result<SpoolBatch> peek(std::string_view device,
                                        std::size_t budget = drain_budget) const;

  // Drops the first `line_count` lines at the head of the device's spool (all when it has fewer),
  // keeping lines appended since the peek. Costs about what the lines take, not the whole queue,
  // and crash-safe: the head moves in one write, synced with the file's next sync (a power cut
  // before it delivers the lines again, never loses one). Succeeds, creating nothing, when the
  // spool does not exist. A drain must hold its own per-device exclusion from peek to commit;
  // the store does not prevent overlapping drains. A failure is remembered: the next peek of the
  // device tries the commit again and fails while it still fails.
  [[nodiscard]] Result<void> commit(std::string_view device, std::uint64_t line_count) const;

  // Confirms the batches up to `cursor` (an end handed out by hand_out): drops their lines from
  // the head. A cursor already confirmed does nothing; one beyond the last handed out is the
  // error "ack beyond what was delivered: cursor N, delivered up to M" (kind invalid_data).
  // Costs one write of the cursor file, synced on another thread while the next peek reads
  // from where the head goes; the head moves after that sync, at the next operation on the
  // device (at once when that peek finds nothing more). A crash in between can make the device
  // see confirmed entries again, never miss one.
  [[nodiscard]] Result<void> acknowledge(std::string_view device, std::uint64_t cursor) const;

  // Records that the first `line_count` lines at the head (as peek covered them) were handed to
  // the device, and returns the cursor naming their end. It never goes below one handed out
  // before; it is written before it is returned (unsynced: a power cut can only take it back to
  // the last acknowledgement, from whose head the same lines are handed out again).
  [[nodiscard]] Result<std::uint64_t> hand_out(std::string_view device,
                                               std::uint64_t line_count) const;

  // The device's cursors; zeros for a device that never drained with acknowledgement.
  [[nodiscard]] Result<Cursors> cursors(std::string_view device) const;

  // Forgets the device: removes its spool and the messages waiting in it, and the file keeping
  // its name beside a bounded file name. False when it has none. Safe beside a host running on the
  // same state directory in another process: every operation that writes a spool holds a lock on
  // the spool directory that this takes too.
  [[nodiscard]] Result<bool> remove_device(std::string_view device) const;

  // How many decodable entries wait in the device's spool; 0 when it does not exist.
  [[nodiscard]] Result<std::uint64_t> pending(std::string_view device) const;

  // Calls `fn` for the entries waiting in the device's spool from the newest back to the oldest
  // (lines that do not decode are passed over), until it returns false. Nothing when the spool
  // does not exist.
  [[nodiscard]] Result<void> walk_back(
      std::string_view device, const std::function<bool(const link_proto::SpoolEntry&)>& fn) const;

  // The spool file of `device` (see paths::existing_log): the spool directory / sanitize(device) +
  // ".jsonl", or the file an earlier version named for it while that one exists and this one
  // does not.
  std::filesystem::path spool_path(std::string_view device) const;

  // The file of the device's cursors, beside its spool: it outlives the spool when the device
  // is unpaired, so that cursors never repeat.
  std::filesystem::path cursor_path(std::string_view device) const;

 private:
  // A commit not done yet: how many lines it drops, and once settled, the offset the head moves
  // to in the spool file `ino`.
  struct Unfinished {
    std::uint64_t lines = 0;
    std::optional<std::uint64_t> target;
    ino_t ino = 0;
    // An acknowledgement's sync of the cursor file, running meanwhile: the head moves after it.
    std::future<Result<void>> cursor_sync;
    bool cursor_unsynced = false;  // that sync failed or never ran: it is done first
  };
  // What the last peek of a device covered, so that its commit need not read the lines again.
  struct Peeked {
    ino_t ino = 0;
    std::uint64_t head = 0;
    std::uint64_t line_count = 0;
    std::uint64_t end = 0;
  };

  explicit SpoolStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Creates the spool `path` of `device` when missing (with the device's name beside it when the
  // file name is a bounded form); a new spool starts at the last cursor handed out. Needs mu_.
  [[nodiscard]] Result<void> create(const std::filesystem::path& path,
                                    std::string_view device) const;
  // Finishes the head move of an acknowledgement of `key` that waits for its cursor's sync, if
  // any, so that the head read next is where the device stands. Needs mu_.
  void finish_acknowledged(const std::string& key) const;
  // Settles where the unfinished commit of `key` moves the head of `path` (file `ino`, head at
  // `at`), when not yet. Needs mu_.
  [[nodiscard]] Result<void> settle(const std::string& key, const std::filesystem::path& path,
                                    ino_t ino, std::uint64_t at) const;
  // Drops `line_count` lines from the head of the spool of `key`, after any unfinished commit.
  // Needs mu_.
  [[nodiscard]] Result<void> drop_head(const std::string& key, std::uint64_t line_count) const;

  // Does the unfinished commit of `key`: for commit, and again for the next peek after it
  // failed. Needs mu_.
  [[nodiscard]] Result<void> finish_unfinished(const std::string& key) const;

  std::filesystem::path dir_;
  // Serialises every operation that reads or writes a spool file, across devices; held with a
  // lock on the directory, which keeps other processes out.
  mutable std::mutex mu_;
  // Keyed by the spool's file name without ".jsonl". Guarded by mu_.
  mutable std::unordered_map<std::string, Unfinished> unfinished_;
  mutable std::unordered_map<std::string, Peeked> peeked_;
};

namespace internal {

// The head record of a new spool whose pending lines start right after it.
std::string fresh_head_record();

}  // namespace internal
}  // namespace linkhost
