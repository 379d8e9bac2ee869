#include "spool/spool.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>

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

// Delivered lines are dropped from the file once they take this much and at least as much as the
// lines still waiting, so that rewriting costs no more than what was delivered since.
constexpr std::uint64_t compact_after = 64 * 1024;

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

// The cursor file beside a spool file: "COMMITTED GIVEN" in decimal and a line feed.
fs::path cursor_file_of(fs::path spool) {
  return spool.replace_extension(".cursor");
}

// What the in-memory state of a spool is keyed by: its file name without ".jsonl".
std::string key_of(const fs::path& spool) {
  return spool.stem().string();
}

std::string cursor_text(const Cursors& c) {
  return std::to_string(c.committed) + " " + std::to_string(c.given) + "\n";
}

[[nodiscard]] Result<Cursors> read_cursors(const fs::path& path) {
  auto text = files::read_file(path);
  if (!text) {
    if (text.error().kind == ErrorKind::not_found) return Cursors{};
    return fail(text.error());
  }
  Cursors c;
  const char* p = text->data();
  const char* end = p + text->size();
  auto first = std::from_chars(p, end, c.committed);
  const bool spaced = first.ec == std::errc() && first.ptr != end && *first.ptr == ' ';
  auto second = spaced ? std::from_chars(first.ptr + 1, end, c.given) : first;
  if (!spaced || second.ec != std::errc() || std::string_view(second.ptr, end) != "\n" ||
      c.committed > c.given)
    return fail(Error::invalid_data("the drain cursors in " + path.string() + " are damaged"));
  return c;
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
  auto cursors = read_cursors(cursor_file);
  if (!cursors) return fail(cursors.error());
  if (cursors->committed < cursors->given) {
    cursors->committed = cursors->given;
    if (auto saved = files::replace_file(cursor_file, cursor_text(*cursors)); !saved) return saved;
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

Result<void> SpoolStore::finish_unfinished(const std::string& key) const {
  const fs::path path = dir_ / (key + std::string(paths::log_suffix));
  Unfinished& wanted = unfinished_.at(key);
  auto head = read_head(path);
  if (!head) {
    if (head.error().kind != ErrorKind::not_found) return fail(head.error());
    unfinished_.erase(key);  // gone (unpaired): nothing is left to update
    return {};
  }
  if (!wanted.target) {
    // Where the head goes is settled first, from the head as it is (nothing has moved it).
    const auto peeked = peeked_.find(key);
    if (peeked != peeked_.end() && peeked->second.ino == head->ino &&
        peeked->second.head == head->at && peeked->second.line_count == wanted.lines) {
      wanted.target = peeked->second.end;
    } else {
      auto skipped = skip_lines(path, head->at, wanted.lines);
      if (!skipped) return fail(skipped.error());
      wanted.target = *skipped;
    }
    wanted.ino = head->ino;
    peeked_.erase(key);
  }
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
    done = files::write_at(path, slot_offset(older), slot_text(Slot{seq, target}));
  } else {
    // A queue written without a head record gets one, holding the lines still waiting.
    done = compact(path, target);
  }
  if (!done) return done;
  const bool moved_in_place = head->recorded && head->ino == wanted.ino;
  unfinished_.erase(key);
  // The head has moved; dropping the delivered lines can wait for a later commit if it fails.
  const std::uint64_t delivered = target - head_size;
  if (moved_in_place && delivered >= compact_after && delivered >= head->size - target)
    (void)compact(path, target);
  return {};
}

Result<void> SpoolStore::drop_head(const std::string& key, std::uint64_t line_count) const {
  // Remembered until it is done: a failure leaves it for the next peek to finish.
  unfinished_[key] = Unfinished{.lines = line_count, .target = std::nullopt, .ino = 0};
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
    auto cursors = read_cursors(cursor_file);
    if (!cursors) return fail(cursors.error());
    cursors->committed += line_count;
    cursors->given = std::max(cursors->given, cursors->committed);
    if (auto saved = files::replace_file(cursor_file, cursor_text(*cursors)); !saved) return saved;
  }
  return drop_head(key, line_count);
}

Result<void> SpoolStore::acknowledge(std::string_view device, std::uint64_t cursor) const {
  const fs::path path = spool_path(device);
  const std::string key = key_of(path);
  const fs::path cursor_file = cursor_file_of(path);
  const StoreLock lock(mu_, dir_);
  auto cursors = read_cursors(cursor_file);
  if (!cursors) return fail(cursors.error());
  if (cursor > cursors->given)
    return fail(Error::invalid_data("ack beyond what was delivered: cursor " +
                                    std::to_string(cursor) + ", delivered up to " +
                                    std::to_string(cursors->given)));
  if (cursor <= cursors->committed) return {};
  const std::uint64_t lines = cursor - cursors->committed;
  cursors->committed = cursor;
  if (auto saved = files::replace_file(cursor_file, cursor_text(*cursors)); !saved) return saved;
  return drop_head(key, lines);
}

Result<std::uint64_t> SpoolStore::hand_out(std::string_view device,
                                           std::uint64_t line_count) const {
  const fs::path cursor_file = cursor_path(device);
  const StoreLock lock(mu_, dir_);
  auto cursors = read_cursors(cursor_file);
  if (!cursors) return fail(cursors.error());
  Cursors next = *cursors;
  if (line_count == 0) {
    // Nothing at the head: whatever was handed out is gone (unpaired meanwhile), and new lines
    // are numbered after it.
    next.committed = next.given;
  } else {
    next.given = std::max(next.given, next.committed + line_count);
  }
  // A device that never had a cursor handed out gets no file until it has one.
  if (next != *cursors) {
    if (auto saved = files::replace_file(cursor_file, cursor_text(next)); !saved)
      return fail(saved.error());
  }
  return line_count == 0 ? next.given : next.committed + line_count;
}

Result<Cursors> SpoolStore::cursors(std::string_view device) const {
  const fs::path cursor_file = cursor_path(device);
  const StoreLock lock(mu_, dir_);
  return read_cursors(cursor_file);
}

Result<bool> SpoolStore::remove_device(std::string_view device) const {
  const fs::path path = spool_path(device);
  const std::string key = key_of(path);
  const StoreLock lock(mu_, dir_);
  if (lock.failure() != 0) return fail(files::os_error("lock", dir_, lock.failure()));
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
  if (unfinished_.contains(key)) {
    if (auto done = finish_unfinished(key); !done)
      return fail(Error::io("the queue could not be updated after the last drain: " +
                            done.error().message));
  }
  auto head = read_head(path);
  if (!head) {
    if (head.error().kind == ErrorKind::not_found) return SpoolBatch{};
    return fail(head.error());
  }
  SpoolBatch batch;
  std::uint64_t covered_to = head->at;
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
  auto read = files::for_each_file_line(path, take, {.from = head->at, .max_line = budget});
  if (!read) return fail(read.error());
  peeked_[key] = Peeked{head->ino, head->at, batch.line_count, covered_to};
  return batch;
}

Result<std::uint64_t> SpoolStore::pending(std::string_view device) const {
  const fs::path path = spool_path(device);
  const StoreLock lock(mu_, dir_);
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
