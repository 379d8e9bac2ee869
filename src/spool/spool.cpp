#include "spool/spool.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/file_overwrite.hpp"
#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "proto/compact.hpp"
#include "proto/json.hpp"

namespace linkhost {
namespace {

using link_proto::SpoolEntry;
namespace fs = std::filesystem;

// The head record: {"spool_head":["SLOT","SLOT"]} and a line feed, always the same length, at
// the very start of the file. A slot is "SEQ:AT:CHECK": 16 hexadecimal digits each of a sequence
// number and of the offset where the pending lines start, and 8 of a checksum over the two.
// Moving the head rewrites only the older slot, so a write torn by a crash spoils that slot
// alone and the other still holds the previous head.
constexpr std::string_view head_open = R"({"spool_head":[")";
constexpr std::string_view head_between = R"(",")";
constexpr std::string_view head_close = R"("]})";
constexpr std::size_t slot_size = 16 + 1 + 16 + 1 + 8;
constexpr std::size_t head_line =
    head_open.size() + slot_size + head_between.size() + slot_size + head_close.size();
// The first pending byte of a queue whose head has not moved.
constexpr std::uint64_t head_size = head_line + 1;

// Delivered lines are dropped from the file (by writing the waiting ones to a new file) once
// they take at least compact_after and the waiting lines are few: at most an eighth of them and
// at most copy_at_most, so that rewriting costs little beside what was delivered since; or,
// whatever waits, once they take compact_large and outweigh what waits, so that a queue drained
// as fast as it fills does not grow for ever.
constexpr std::uint64_t compact_after = 64 * 1024;
constexpr std::uint64_t copy_at_most = 1024 * 1024;
constexpr std::uint64_t compact_large = 128 * 1024 * 1024;

bool worth_compacting(std::uint64_t delivered, std::uint64_t waiting) {
  if (delivered < compact_after) return false;
  return (waiting <= delivered / 8 && waiting <= copy_at_most) ||
         (delivered >= compact_large && delivered >= waiting);
}

// Reads at peek: about a frame at a time, within these bounds.
constexpr std::size_t peek_block_at_most = 4 * 1024 * 1024;

struct Slot {
  std::uint64_t seq = 0;
  std::uint64_t at = head_size;
};

std::uint64_t slot_offset(int index) {
  return head_open.size() + static_cast<std::uint64_t>(index) * (slot_size + head_between.size());
}

std::uint32_t checksum(std::string_view text) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : text)
    h = (h ^ c) * 16777619u;
  return h;
}

void append_hex(std::string& out, std::uint64_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(hex::lower[(value >> shift) & 0xF]);
}

std::string slot_text(const Slot& slot) {
  std::string out;
  out.reserve(slot_size);
  append_hex(out, slot.seq, 16);
  out.push_back(':');
  append_hex(out, slot.at, 16);
  const std::uint32_t check = checksum(out);
  out.push_back(':');
  append_hex(out, check, 8);
  return out;
}

std::optional<Slot> parse_slot(std::string_view text) {
  auto hex = [](std::string_view digits) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return v;
  };
  if (text.size() != slot_size || text[16] != ':' || text[33] != ':') return std::nullopt;
  const auto seq = hex(text.substr(0, 16));
  const auto at = hex(text.substr(17, 16));
  const auto check = hex(text.substr(34, 8));
  if (!seq || !at || !check || *check != checksum(text.substr(0, 33))) return std::nullopt;
  return Slot{*seq, *at};
}

std::string head_record(const Slot& first, const Slot& second) {
  std::string out;
  out.reserve(head_size);
  out.append(head_open).append(slot_text(first)).append(head_between);
  out.append(slot_text(second)).append(head_close).push_back('\n');
  return out;
}

// What the start of a spool file says about its head.
struct Head {
  bool recorded = false;  // the file starts with a head record
  std::array<std::optional<Slot>, 2> slots;
  int newest = -1;       // the valid slot with the higher sequence number
  std::uint64_t at = 0;  // where the pending lines start
  std::uint64_t size = 0;
  ino_t ino = 0;
};

// The file at `path` must be a regular file; a symbolic link is an error, never followed.
[[nodiscard]] Result<struct stat> regular_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(files::os_error("open", path, errno));
  if (S_ISLNK(st.st_mode)) return fail(files::os_error("open", path, ELOOP));
  if (!S_ISREG(st.st_mode))
    return fail(Error::io("open " + path.string() + ": not a regular file"));
  return st;
}

[[nodiscard]] Result<Head> read_head(const fs::path& path) {
  auto st = regular_file(path);
  if (!st) return fail(st.error());
  Head head;
  head.size = static_cast<std::uint64_t>(st->st_size);
  head.ino = st->st_ino;
  std::string first;
  bool whole = false;
  auto read = files::for_each_file_line(path,
                                        [&](const files::FileLine& line) {
                                          first.assign(line.text);
                                          whole = line.whole && line.end == head_size;
                                          return false;
                                        },
                                        {.max_line = head_line, .block = head_size});
  if (!read) return fail(read.error());
  if (!whole || !first.starts_with(head_open) || !first.ends_with(head_close)) return head;
  head.recorded = true;
  head.at = head_size;
  for (int i = 0; i < 2; ++i) {
    auto slot = parse_slot(std::string_view(first).substr(slot_offset(i), slot_size));
    // A head past the end of the file (cut short from outside) is no head.
    if (!slot || slot->at < head_size || slot->at > head.size) continue;
    head.slots[i] = slot;
    if (head.newest < 0 || slot->seq > head.slots[head.newest]->seq) head.newest = i;
  }
  if (head.newest >= 0) head.at = head.slots[head.newest]->at;
  return head;
}

// The offset just past the first `lines` lines from `from` (the end of the file when it has
// fewer).
[[nodiscard]] Result<std::uint64_t> skip_lines(const fs::path& path, std::uint64_t from,
                                               std::uint64_t lines) {
  std::uint64_t end = from;
  std::uint64_t seen = 0;
  if (lines == 0) return end;
  auto read = files::for_each_file_line(path,
                                        [&](const files::FileLine& line) {
                                          end = line.end;
                                          return ++seen < lines;
                                        },
                                        {.from = from, .max_line = 0});
  if (!read) return fail(read.error());
  return end;
}

// Rewrites the spool without its delivered lines: a fresh head record, then the lines from `at`.
[[nodiscard]] Result<void> compact(const fs::path& path, std::uint64_t at) {
  auto staged = files::copy_tail_beside(path, internal::fresh_head_record(), at);
  if (!staged) return fail(staged.error());
  return files::rename_into_place(*staged, path);
}

std::string lines_of(std::span<const SpoolEntry> entries) {
  std::string text;
  for (const auto& e : entries) {
    link_proto::encode_to(text, e);
    text.push_back('\n');
  }
  return text;
}

// Creates the spool at `path` holding just a head record, unless it exists; an existing entry
// that is not a regular file is an error.
[[nodiscard]] Result<void> create_spool(const fs::path& path) {
  // Most calls find it there: a look costs far less than making a file to put in place.
  if (auto st = regular_file(path); st || st.error().kind != ErrorKind::not_found)
    return st ? Result<void>{} : fail(st.error());
  auto created = files::create_file(path, internal::fresh_head_record());
  if (!created) return fail(created.error());
  if (*created) return {};
  auto st = regular_file(path);
  if (!st) return fail(st.error());
  return {};
}

// The cursor file beside a spool file: two slots, each a line "SEQ:COMMITTED:GIVEN:CHECK" of 16
// hexadecimal digits for each number and 8 for a checksum over them. A move rewrites only the
// older slot, in place, so that a write torn by a power cut spoils that slot alone. Files that
// earlier versions wrote hold "COMMITTED GIVEN" in decimal and a line feed; they are read as
// before and get slots at their first move.
fs::path cursor_file_of(fs::path spool) {
  return spool.replace_extension(".cursor");
}

// What the in-memory state of a spool is keyed by: its file name without ".jsonl".
std::string key_of(const fs::path& spool) {
  return spool.stem().string();
}

constexpr std::size_t cursor_slot_size = 16 + 1 + 16 + 1 + 16 + 1 + 8;
constexpr std::size_t cursor_slot_line = cursor_slot_size + 1;

// The cursors as read, and where the next move writes.
struct CursorFile {
  Cursors cursors;
  bool slotted = false;  // false: missing, or written by an earlier version
  int newest = 0;
  std::uint64_t seq = 0;
};

std::string cursor_slot_text(std::uint64_t seq, const Cursors& c) {
  std::string out;
  out.reserve(cursor_slot_line);
  append_hex(out, seq, 16);
  out.push_back(':');
  append_hex(out, c.committed, 16);
  out.push_back(':');
  append_hex(out, c.given, 16);
  const std::uint32_t check = checksum(out);
  out.push_back(':');
  append_hex(out, check, 8);
  out.push_back('\n');
  return out;
}

std::optional<std::pair<std::uint64_t, Cursors>> parse_cursor_slot(std::string_view text) {
  auto hex = [&](std::size_t at, std::size_t digits) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    const char* first = text.data() + at;
    auto [end, ec] = std::from_chars(first, first + digits, v, 16);
    if (ec != std::errc() || end != first + digits) return std::nullopt;
    return v;
  };
  if (text.size() != cursor_slot_line || text[16] != ':' || text[33] != ':' || text[50] != ':' ||
      text.back() != '\n')
    return std::nullopt;
  const auto seq = hex(0, 16), committed = hex(17, 16), given = hex(34, 16), check = hex(51, 8);
  if (!seq || !committed || !given || !check || *check != checksum(text.substr(0, 50)) ||
      *committed > *given)
    return std::nullopt;
  return std::pair{*seq, Cursors{*committed, *given}};
}

[[nodiscard]] Result<CursorFile> read_cursors(const fs::path& path) {
  auto text = files::read_file(path);
  if (!text) {
    if (text.error().kind == ErrorKind::not_found) return CursorFile{};
    return fail(text.error());
  }
  auto damaged = [&] {
    return fail(Error::invalid_data("the drain cursors in " + path.string() + " are damaged"));
  };
  if (text->find(':') != std::string::npos) {
    if (text->size() != 2 * cursor_slot_line) return damaged();
    CursorFile file{.cursors = {}, .slotted = true, .newest = -1, .seq = 0};
    for (int i = 0; i < 2; ++i) {
      auto slot =
          parse_cursor_slot(std::string_view(*text).substr(i * cursor_slot_line, cursor_slot_line));
      if (slot && (file.newest < 0 || slot->first > file.seq)) {
        file.newest = i;
        file.seq = slot->first;
        file.cursors = slot->second;
      }
    }
    if (file.newest < 0) return damaged();
    return file;
  }
  Cursors c;
  const char* p = text->data();
  const char* end = p + text->size();
  auto first = std::from_chars(p, end, c.committed);
  const bool spaced = first.ec == std::errc() && first.ptr != end && *first.ptr == ' ';
  auto second = spaced ? std::from_chars(first.ptr + 1, end, c.given) : first;
  if (!spaced || second.ec != std::errc() || std::string_view(second.ptr, end) != "\n" ||
      c.committed > c.given)
    return damaged();
  return CursorFile{.cursors = c, .slotted = false, .newest = 0, .seq = 0};
}

// How a cursor move must reach the disk.
enum class Durability {
  // Before the call returns: what an acknowledgement confirms.
  synced,
  // With the file's next sync: it outlives the process, and a power cut before that sync falls
  // back to the previous slot.
  written,
};

// Moves the cursors of `file` (as read from `path`) to `next` in one write of one slot; a file
// without slots is replaced by one holding `next` in both.
[[nodiscard]] Result<void> write_cursors(const fs::path& path, const CursorFile& file,
                                         const Cursors& next, Durability durability) {
  if (!file.slotted)
    return files::replace_file(path, cursor_slot_text(1, next) + cursor_slot_text(0, next));
  const int older = file.newest == 0 ? 1 : 0;
  const std::string slot = cursor_slot_text(file.seq + 1, next);
  const std::uint64_t at = static_cast<std::uint64_t>(older) * cursor_slot_line;
  return durability == Durability::synced ? files::write_at(path, at, slot)
                                          : files::write_at_unsynced(path, at, slot);
}

// One thread that syncs the cursor files of acknowledgements for every store, in order, so that
// an acknowledgement starts no thread of its own. It finishes what was asked before it ends.
class CursorSyncer {
 public:
  CursorSyncer() : thread_([this] { run(); }) {}
  CursorSyncer(const CursorSyncer&) = delete;
  CursorSyncer& operator=(const CursorSyncer&) = delete;
  ~CursorSyncer() {
    {
      const std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
  }

  std::future<Result<void>> sync(fs::path path) {
    std::packaged_task<Result<void>()> task(
        [path = std::move(path)] { return files::sync_data(path); });
    auto done = task.get_future();
    {
      const std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return done;
  }

 private:
  void run() {
    for (;;) {
      std::packaged_task<Result<void>()> task;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<Result<void>()>> tasks_;
  bool stopping_ = false;
  std::jthread thread_;  // last: started once the rest is ready, joined first
};

// Throws std::system_error when no thread can be started.
CursorSyncer& cursor_syncer() {
  static CursorSyncer syncer;
  return syncer;
}

// The store's lock: its mutex, then an exclusive lock on the spool directory, so that another
// process (`linkhost unpair`) cannot remove a spool while this one appends to it or rewrites it.
// Without the directory (it is gone) only the mutex is held; the file operations then fail.
class StoreLock {
 public:
  StoreLock(std::mutex& mu, const fs::path& dir) : lock_(mu) {
    do {
      fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      ::close(std::exchange(fd_, -1));
      return;
    }
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
  }
  // The errno value of a failed directory lock; 0 when it is held.
  int failure() const { return error_; }

 private:
  std::lock_guard<std::mutex> lock_;
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace

namespace internal {

std::string fresh_head_record() {
  return head_record(Slot{1, head_size}, Slot{0, head_size});
}

}  // namespace internal

Result<std::shared_ptr<SpoolStore>> SpoolStore::open(const fs::path& state_dir) {
  auto dir = state_dir / paths::spool_dir;
  if (auto made = files::make_dirs(dir); !made) return fail(made.error());
  files::remove_temp_files(dir);
  return std::shared_ptr<SpoolStore>(new SpoolStore(std::move(dir)));
}

SpoolStore::~SpoolStore() {
  const StoreLock lock(mu_, dir_);
  std::vector<std::string> waiting;
  for (const auto& [key, move] : unfinished_)
    if (move.cursor_sync.valid()) waiting.push_back(key);
  for (const auto& key : waiting)
    (void)finish_unfinished(key);  // a failure leaves the lines to be delivered again
}

fs::path SpoolStore::spool_path(std::string_view device) const {
  return paths::existing_log(dir_, device);
}

fs::path SpoolStore::cursor_path(std::string_view device) const {
  return cursor_file_of(spool_path(device));
}

Result<void> SpoolStore::create(const fs::path& path, std::string_view device) const {
  if (auto st = regular_file(path); st || st.error().kind != ErrorKind::not_found)
    return st ? Result<void>{} : fail(st.error());
  // A bounded file name cannot be listed back to its device without the name beside it.
  if (auto kept = paths::keep_name(path, device); !kept) return kept;
  // What was handed out before the device was unpaired is gone with its spool: the new spool's
  // head comes after it, so no cursor is handed out twice.
  const fs::path cursor_file = cursor_file_of(path);
  auto file = read_cursors(cursor_file);
  if (!file) return fail(file.error());
  if (file->cursors.committed < file->cursors.given) {
    const Cursors next{file->cursors.given, file->cursors.given};
    if (auto saved = write_cursors(cursor_file, *file, next, Durability::synced); !saved)
      return saved;
  }
  return create_spool(path);
}

Result<void> SpoolStore::register_device(std::string_view device, std::size_t max_devices) const {
  const StoreLock lock(mu_, dir_);
  if (const auto listed = devices();
      listed.size() >= max_devices && !std::binary_search(listed.begin(), listed.end(), device))
    return fail(
        Error::too_large("this host pairs at most " + std::to_string(max_devices) + " device(s)"));
  // A new device gets a file of its own, never one an earlier version named for several names.
  return create(paths::own_log(dir_, device), device);
}

std::vector<std::string> SpoolStore::devices() const {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  // Each step moves to the next entry of a directory that holds finitely many.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto name = paths::listed_name(dir_, it->path().filename().string());
    if (!name || !utf8::valid(*name)) continue;
    names.push_back(*std::move(name));
  }
  std::sort(names.begin(), names.end());
  // A long name's file from before forms were bounded and a bounded one made by hand beside it.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Result<void> SpoolStore::append(std::string_view device,
                                std::span<const SpoolEntry> entries) const {
  const std::string text = lines_of(entries);
  const fs::path path = spool_path(device);
  const StoreLock lock(mu_, dir_);
  if (auto created = create(path, device); !created) return created;
  auto appended = files::append_lines(path, text, /*create=*/false);
  if (!appended) return fail(appended.error());
  return {};
}

Result<Fanout> SpoolStore::append_all(std::span<const SpoolEntry> entries,
                                      const std::function<Result<void>()>& then) const {
  const std::string text = lines_of(entries);
  const StoreLock lock(mu_, dir_);
  // Listed under the lock: a device registered meanwhile either gets the entries or pairs after.
  const std::vector<std::string> listed = devices();
  Fanout fanout;
  std::vector<std::pair<fs::path, std::uint64_t>> undo;
  auto cut_back = [&] {
    for (const auto& [path, size] : undo)
      (void)files::truncate_to(path, size);
  };
  for (const auto& device : listed) {
    const fs::path path = spool_path(device);
    if (auto st = regular_file(path); !st) {
      // Removed meanwhile (unpaired): not a device any more.
      if (st.error().kind != ErrorKind::not_found) fanout.skipped.push_back(device);
      continue;
    }
    auto before = files::append_lines_unsynced(path, text, /*create=*/false);
    if (!before) {
      if (before.error().kind == ErrorKind::not_found) continue;
      cut_back();
      return fail(before.error());
    }
    undo.emplace_back(path, *before);
    ++fanout.devices;
  }
  // Synced together, and before anything `then` writes.
  std::vector<fs::path> written;
  for (const auto& [path, size] : undo)
    written.push_back(path);
  if (auto synced = files::sync_files(written); !synced) {
    cut_back();
    return fail(synced.error());
  }
  if (then) {
    if (auto done = then(); !done) {
      cut_back();
      return fail(done.error());
    }
  }
  return fanout;
}

Result<void> SpoolStore::settle(const std::string& key, const fs::path& path, ino_t ino,
                                std::uint64_t at) const {
  Unfinished& wanted = unfinished_.at(key);
  if (wanted.target) return {};
  // Settled from the head as it is (nothing has moved it).
  const auto peeked = peeked_.find(key);
  if (peeked != peeked_.end() && peeked->second.ino == ino && peeked->second.head == at &&
      peeked->second.line_count == wanted.lines) {
    wanted.target = peeked->second.end;
  } else {
    auto skipped = skip_lines(path, at, wanted.lines);
    if (!skipped) return fail(skipped.error());
    wanted.target = *skipped;
  }
  wanted.ino = ino;
  peeked_.erase(key);
  return {};
}

Result<void> SpoolStore::finish_unfinished(const std::string& key) const {
  const fs::path path = dir_ / (key + std::string(paths::log_suffix));
  Unfinished& wanted = unfinished_.at(key);
  // The cursor that an acknowledgement moved is on the disk before the head moves.
  if (wanted.cursor_sync.valid()) wanted.cursor_unsynced = !wanted.cursor_sync.get();
  if (wanted.cursor_unsynced) {
    const fs::path cursor_file = cursor_file_of(path);
    if (auto synced = files::sync_data(cursor_file); !synced) return synced;
    wanted.cursor_unsynced = false;
  }
  auto head = read_head(path);
  if (!head) {
    if (head.error().kind != ErrorKind::not_found) return fail(head.error());
    unfinished_.erase(key);  // gone (unpaired): nothing is left to update
    return {};
  }
  if (auto settled = settle(key, path, head->ino, head->at); !settled) return settled;
  const std::uint64_t target = *wanted.target;
  Result<void> done;
  if (head->ino != wanted.ino) {
    // The file was replaced by the rewrite below, whose directory sync is what failed.
    done = files::sync_dir(dir_);
  } else if (target == head->at) {
    done = {};
  } else if (head->recorded) {
    // The older slot takes the new head; the newer one keeps the old head meanwhile.
    const int older = head->newest == 0 ? 1 : 0;
    const std::uint64_t seq = head->newest >= 0 ? head->slots[head->newest]->seq + 1 : 1;
    // Unsynced: a power cut before the file's next sync can only bring the delivered lines back
    // (delivered again, never lost); what an acknowledgement confirms was synced before this.
    done = files::write_at_unsynced(path, slot_offset(older), slot_text(Slot{seq, target}));
  } else {
    // A queue written without a head record gets one, holding the lines still waiting.
    done = compact(path, target);
  }
  if (!done) return done;
  const bool moved_in_place = head->recorded && head->ino == wanted.ino;
  unfinished_.erase(key);
  // The head has moved; dropping the delivered lines can wait for a later commit if it fails.
  const std::uint64_t delivered = target - head_size;
  if (moved_in_place && worth_compacting(delivered, head->size - target))
    (void)compact(path, target);
  return {};
}

void SpoolStore::finish_acknowledged(const std::string& key) const {
  const auto move = unfinished_.find(key);
  // A failure leaves the head where it was: the lines read are then those of the old head.
  if (move != unfinished_.end() && move->second.cursor_sync.valid()) (void)finish_unfinished(key);
}

Result<void> SpoolStore::drop_head(const std::string& key, std::uint64_t line_count) const {
  if (unfinished_.contains(key)) {
    if (auto done = finish_unfinished(key); !done) return done;
  }
  // Remembered until it is done: a failure leaves it for the next peek to finish.
  unfinished_[key] = Unfinished{};
  unfinished_[key].lines = line_count;
  return finish_unfinished(key);
}

Result<void> SpoolStore::commit(std::string_view device, std::uint64_t line_count) const {
  const fs::path path = spool_path(device);
  const std::string key = key_of(path);
  const fs::path cursor_file = cursor_file_of(path);
  const StoreLock lock(mu_, dir_);
  // A plain drain of a device that also drains with acknowledgement moves its cursors along
  // first; when that fails nothing is dropped, and the lines are delivered again.
  std::error_code ec;
  if (fs::exists(cursor_file, ec)) {
    auto file = read_cursors(cursor_file);
    if (!file) return fail(file.error());
    Cursors next = file->cursors;
    next.committed += line_count;
    next.given = std::max(next.given, next.committed);
    if (auto saved = write_cursors(cursor_file, *file, next, Durability::synced); !saved)
      return saved;
  }
  return drop_head(key, line_count);
}

Result<void> SpoolStore::acknowledge(std::string_view device, std::uint64_t cursor) const {
  const fs::path path = spool_path(device);
  const std::string key = key_of(path);
  const fs::path cursor_file = cursor_file_of(path);
  const StoreLock lock(mu_, dir_);
  if (unfinished_.contains(key)) {
    if (auto done = finish_unfinished(key); !done) return done;
  }
  auto file = read_cursors(cursor_file);
  if (!file) return fail(file.error());
  const Cursors& cursors = file->cursors;
  if (cursor > cursors.given)
    return fail(Error::invalid_data("ack beyond what was delivered: cursor " +
                                    std::to_string(cursor) + ", delivered up to " +
                                    std::to_string(cursors.given)));
  if (cursor <= cursors.committed) return {};
  // One write, synced on another thread while the next batch is read and sent: peek reads from
  // where the head goes, and the head moves (unsynced) only once the sync is done, so that the
  // disk never holds a moved head beside a cursor that has not moved.
  const Cursors next{cursor, cursors.given};
  if (auto saved = write_cursors(cursor_file, *file, next, Durability::written); !saved)
    return saved;
  auto head = read_head(path);
  if (!head) {
    // Gone (unpaired): nothing is left to move.
    return head.error().kind == ErrorKind::not_found ? Result<void>{} : fail(head.error());
  }
  Unfinished& move = unfinished_[key] = Unfinished{};
  move.lines = cursor - cursors.committed;
  try {
    move.cursor_sync = cursor_syncer().sync(cursor_file);
  } catch (const std::system_error&) {
    move.cursor_unsynced = true;  // no thread to be had: synced when the head moves
  }
  // Settled now, in the file as it is: a spool made anew meanwhile (paired again) is not moved.
  return settle(key, path, head->ino, head->at);
}

Result<std::uint64_t> SpoolStore::hand_out(std::string_view device,
                                           std::uint64_t line_count) const {
  const fs::path cursor_file = cursor_path(device);
  const StoreLock lock(mu_, dir_);
  auto file = read_cursors(cursor_file);
  if (!file) return fail(file.error());
  Cursors next = file->cursors;
  if (line_count == 0) {
    // Nothing at the head: whatever was handed out is gone (unpaired meanwhile), and new lines
    // are numbered after it.
    next.committed = next.given;
  } else {
    next.given = std::max(next.given, next.committed + line_count);
  }
  // A device that never had a cursor handed out gets no file until it has one.
  // Not synced: it outlives the process, and a power cut takes it back at most to the last
  // acknowledgement, whose head the batch was taken from: it is handed out again from there.
  if (next != file->cursors) {
    if (auto saved = write_cursors(cursor_file, *file, next, Durability::written); !saved)
      return fail(saved.error());
  }
  return line_count == 0 ? next.given : next.committed + line_count;
}

Result<Cursors> SpoolStore::cursors(std::string_view device) const {
  const fs::path cursor_file = cursor_path(device);
  const StoreLock lock(mu_, dir_);
  auto file = read_cursors(cursor_file);
  if (!file) return fail(file.error());
  return file->cursors;
}

Result<bool> SpoolStore::remove_device(std::string_view device) const {
  const fs::path path = spool_path(device);
  const std::string key = key_of(path);
  const StoreLock lock(mu_, dir_);
  if (lock.failure() != 0) return fail(files::os_error("lock", dir_, lock.failure()));
  // The last cursor handed out is on the disk before the spool goes, so that a new pairing's
  // cursors start after it.
  std::error_code ec;
  if (const fs::path cursor_file = cursor_file_of(path); fs::exists(cursor_file, ec)) {
    if (auto synced = files::sync_files(std::span(&cursor_file, 1)); !synced)
      return fail(synced.error());
  }
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return fail(files::os_error("unlink", path, errno));
  }
  (void)paths::forget_name(path);
  (void)files::sync_dir(dir_);  // best effort: the removal is done either way
  unfinished_.erase(key);
  peeked_.erase(key);
  return true;
}

Result<SpoolBatch> SpoolStore::peek(std::string_view device, std::size_t budget) const {
  const fs::path path = spool_path(device);
  const std::string key = key_of(path);
  const StoreLock lock(mu_, dir_);
  auto finish = [&]() -> Result<void> {
    if (auto done = finish_unfinished(key); !done)
      return fail(Error::io("the queue could not be updated after the last drain: " +
                            done.error().message));
    return {};
  };
  // A head move still waiting for the sync of its cursor: the batch is read from where it goes.
  bool move_waits = false;
  if (const auto u = unfinished_.find(key); u != unfinished_.end()) {
    const auto& sync = u->second.cursor_sync;
    move_waits = u->second.target && sync.valid() &&
                 sync.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    if (!move_waits) {
      if (auto done = finish(); !done) return fail(done.error());
    }
  }
  auto head = read_head(path);
  if (!head) {
    if (head.error().kind != ErrorKind::not_found) return fail(head.error());
    unfinished_.erase(key);  // gone (unpaired): nothing is left to move
    return SpoolBatch{};
  }
  std::uint64_t from = head->at;
  if (move_waits) {
    if (unfinished_.at(key).ino == head->ino) {
      from = *unfinished_.at(key).target;
    } else {
      // Another file (paired again): the move is dropped, and the batch read from its head.
      move_waits = false;
      if (auto done = finish(); !done) return fail(done.error());
      head = read_head(path);
      if (!head) return fail(head.error());
      from = head->at;
    }
  }
  SpoolBatch batch;
  std::uint64_t covered_to = from;
  auto take = [&](const files::FileLine& line) {
    if (!line.whole) {
      batch.too_large.push_back(link_proto::leading_msg_id(line.text));
    } else {
      const std::size_t at = batch.rows.size();
      if (batch.count > 0) batch.rows.push_back(',');
      if (!link_proto::append_compact<SpoolEntry>(batch.rows, line.text)) {
        batch.rows.resize(at);  // does not decode: covered, not delivered
      } else if (batch.rows.size() - at - (batch.count > 0 ? 1 : 0) > budget) {
        batch.too_large.push_back(
            link_proto::leading_msg_id(std::string_view(batch.rows).substr(at)));
        batch.rows.resize(at);
      } else if (batch.rows.size() > budget) {
        batch.rows.resize(at);  // the frame is full: this entry waits for the next drain
        return false;
      } else {
        ++batch.count;
      }
    }
    ++batch.line_count;
    covered_to = line.end;
    return true;
  };
  // A little more than the budget, so that the line that ends the batch is mostly in the block.
  const std::size_t wanted = std::min(budget, peek_block_at_most);
  const std::size_t block =
      std::clamp(wanted + wanted / 8, files::default_block, peek_block_at_most);
  auto read =
      files::for_each_file_line(path, take, {.from = from, .max_line = budget, .block = block});
  if (!read) return fail(read.error());
  // With nothing more to hand out, the move is done now rather than at the next drain.
  if (move_waits && batch.line_count == 0) {
    if (auto done = finish(); !done) return fail(done.error());
  }
  peeked_[key] = Peeked{head->ino, from, batch.line_count, covered_to};
  return batch;
}

Result<std::uint64_t> SpoolStore::pending(std::string_view device) const {
  const fs::path path = spool_path(device);
  const StoreLock lock(mu_, dir_);
  finish_acknowledged(key_of(path));
  auto head = read_head(path);
  if (!head) {
    if (head.error().kind == ErrorKind::not_found) return 0;
    return fail(head.error());
  }
  std::uint64_t count = 0;
  auto read = files::for_each_file_line(
      path,
      [&](const files::FileLine& line) {
        if (line.whole && (link_proto::is_compact<SpoolEntry>(line.text) ||
                           link_proto::decode<SpoolEntry>(line.text)))
          ++count;
        return true;
      },
      {.from = head->at, .max_line = drain_budget});
  if (!read) return fail(read.error());
  return count;
}

Result<void> SpoolStore::walk_back(std::string_view device,
                                   const std::function<bool(const SpoolEntry&)>& fn) const {
  const fs::path path = spool_path(device);
  const StoreLock lock(mu_, dir_);
  finish_acknowledged(key_of(path));
  auto head = read_head(path);
  if (!head) {
    if (head.error().kind == ErrorKind::not_found) return {};
    return fail(head.error());
  }
  return files::for_each_file_line_backward(
      path,
      [&](const files::FileLine& line) {
        auto entry = line.whole ? link_proto::decode<SpoolEntry>(line.text)
                                : Result<SpoolEntry>(fail(Error::too_large("")));
        return !entry || fn(*entry);
      },
      {.from = head->at, .max_line = drain_budget});
}

}  // namespace linkhost
