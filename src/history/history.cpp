#include "history/history.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "proto/compact.hpp"
#include "proto/json.hpp"

namespace linkhost {
namespace {

using link_proto::Direction;
using link_proto::HistoryEntry;
namespace fs = std::filesystem;

// The hash by which a recent id is remembered; equal ids of the two directions differ.
std::uint64_t id_hash(Direction dir, std::string_view id) {
  const std::uint64_t h = std::hash<std::string_view>{}(id);
  return dir == Direction::In ? h : (h ^ 0x9e3779b97f4a7c15ULL) * 0xff51afd7ed558ccdULL;
}

// Walks the newest `count` rows of the log at `path` that carry an id, newest first, while `fn`
// returns true. Lines that do not decode are skipped.
Result<void> for_recent_ids(const fs::path& path, std::size_t count,
                            const std::function<bool(Direction, std::string_view)>& fn) {
  // No row the host writes comes near this; a longer line is foreign and skipped.
  constexpr std::size_t longest_row = 2 * history_budget;
  std::size_t visited = 0;
  auto visit = [&](const files::FileLine& line) {
    if (!line.whole) return true;
    auto row = link_proto::decode<HistoryEntry>(line.text);
    if (!row || !row->msg_id) return true;
    return fn(row->dir, *row->msg_id) && ++visited < count;
  };
  return files::for_each_file_line_backward(path, visit, {.max_line = longest_row});
}

}  // namespace

Result<std::shared_ptr<HistoryStore>> HistoryStore::open(const fs::path& state_dir,
                                                         HistoryWindow window) {
  auto dir = state_dir / paths::history_dir;
  if (auto made = files::make_dirs(dir); !made) return fail(made.error());
  window.recent_ids = std::max<std::size_t>(window.recent_ids, 1);
  window.endpoints = std::max<std::size_t>(window.endpoints, 1);
  return std::shared_ptr<HistoryStore>(new HistoryStore(std::move(dir), window));
}

fs::path HistoryStore::log_path(std::string_view endpoint) const {
  return paths::own_log(dir_, endpoint);
}

void HistoryStore::RecentIds::add(std::uint64_t hash, std::size_t cap) {
  if (ring.size() < cap) {
    // Grown by hand so that a full ring holds exactly `cap` hashes.
    if (ring.size() == ring.capacity())
      ring.reserve(std::min(cap, std::max<std::size_t>(16, 2 * ring.size())));
    ring.push_back(hash);
    return;
  }
  ring[next] = hash;
  next = (next + 1) % cap;
}

bool HistoryStore::RecentIds::contains(std::uint64_t hash) const {
  return std::find(ring.begin(), ring.end(), hash) != ring.end();
}

HistoryStore::RecentIds& HistoryStore::recent(std::string_view endpoint) const {
  auto [at, fresh] = recent_.try_emplace(std::string(endpoint));
  RecentIds& ids = at->second;
  if (fresh) {
    used_.push_front(at->first);
  } else {
    used_.splice(used_.begin(), used_, ids.used);
  }
  ids.used = used_.begin();
  while (recent_.size() > window_.endpoints) {
    recent_.erase(used_.back());
    used_.pop_back();
  }
  if (ids.complete) return ids;
  // Only the end of the log is read: the cost follows recent_ids, not the log's length. A line
  // that is torn, foreign or not valid UTF-8 costs only itself; a missing log is a complete read
  // of nothing, and a failed read is tried again at the next use.
  std::vector<std::uint64_t> newest_first;
  auto read = for_recent_ids(log_path(endpoint), window_.recent_ids,
                             [&](Direction dir, std::string_view id) {
                               newest_first.push_back(id_hash(dir, id));
                               return true;
                             });
  ids.ring.assign(newest_first.rbegin(), newest_first.rend());
  ids.next = 0;
  ids.complete = read.has_value() || read.error().kind == ErrorKind::not_found;
  ids.on_disk = read.has_value() || read.error().kind != ErrorKind::not_found;
  return ids;
}

Result<void> HistoryStore::name_log(std::string_view endpoint) const {
  if (recent(endpoint).on_disk) return {};
  return paths::keep_name(log_path(endpoint), endpoint);
}

Result<void> HistoryStore::create_logs(std::span<const Row> rows) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> made;
  for (const Row& row : rows) {
    if (recent(row.endpoint).on_disk) continue;
    if (auto named = name_log(row.endpoint); !named) return named;
    if (auto touched = files::touch(log_path(row.endpoint)); !touched) return touched;
    made.push_back(row.endpoint);
  }
  if (made.empty()) return {};
  // Empty files need no sync of their own; their names last once the directory is synced.
  if (auto synced = files::sync_dir(dir_); !synced) return synced;
  for (const auto& endpoint : made)
    if (auto held = recent_.find(endpoint); held != recent_.end()) held->second.on_disk = true;
  return {};
}

bool HistoryStore::has_log(std::string_view endpoint) const {
  std::lock_guard lock(mu_);
  return recent(endpoint).on_disk;
}

bool HistoryStore::seen(std::string_view endpoint, Direction dir, std::string_view id) const {
  if (!recent(endpoint).contains(id_hash(dir, id))) return false;
  // The hash matched: confirm in the log, so that a collision never drops a message.
  bool found = false;
  (void)for_recent_ids(log_path(endpoint), window_.recent_ids,
                       [&](Direction row_dir, std::string_view row_id) {
                         found = row_dir == dir && row_id == id;
                         return !found;
                       });
  return found;
}

bool HistoryStore::logged(std::string_view endpoint, Direction dir, std::string_view id) const {
  std::lock_guard lock(mu_);
  return seen(endpoint, dir, id);
}

Result<bool> HistoryStore::append(std::string_view endpoint, const HistoryEntry& entry) const {
  const Row row{std::string(endpoint), entry};
  auto written = append_rows(std::span(&row, 1));
  if (!written) return fail(written.error());
  return written->front();
}

Result<std::vector<bool>> HistoryStore::append_rows(std::span<const Row> rows) const {
  std::lock_guard lock(mu_);
  std::vector<bool> written(rows.size(), false);
  // The lines for each file, in row order; ordered by path so that files are written in a fixed
  // order.
  std::map<fs::path, std::string> lines;
  // Ids taken by earlier rows of this call, per endpoint name and direction.
  std::map<std::pair<std::string_view, Direction>, std::set<std::string_view>> taken;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [endpoint, entry] = rows[i];
    if (entry.msg_id) {
      if (seen(endpoint, entry.dir, *entry.msg_id)) continue;
      if (!taken[{endpoint, entry.dir}].insert(*entry.msg_id).second) continue;
    }
    // The log may be made by the write below: a bounded file name's name goes first.
    if (auto named = name_log(endpoint); !named) return fail(named.error());
    std::string& text = lines[log_path(endpoint)];
    link_proto::encode_to(text, entry);
    text.push_back('\n');
    written[i] = true;
  }
  // Sizes before this call's writes, to cut back to when anything fails (a failed append cuts
  // itself back).
  std::vector<std::pair<fs::path, std::uint64_t>> undo;
  auto cut_back = [&] {
    for (const auto& [done, size] : undo)
      (void)files::truncate_to(done, size);
  };
  std::vector<fs::path> written_to;
  for (const auto& [path, text] : lines) {
    auto before = files::append_lines_unsynced(path, text, /*create=*/true);
    if (!before) {
      cut_back();
      return fail(before.error());
    }
    undo.emplace_back(path, *before);
    written_to.push_back(path);
  }
  if (auto synced = files::sync_files(written_to); !synced) {
    cut_back();
    return fail(synced.error());
  }
  // An endpoint dropped meanwhile reads these rows back at its next use.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!written[i]) continue;
    const auto held = recent_.find(rows[i].endpoint);
    if (held == recent_.end()) continue;
    held->second.on_disk = true;
    if (rows[i].entry.msg_id)
      held->second.add(id_hash(rows[i].entry.dir, *rows[i].entry.msg_id), window_.recent_ids);
  }
  return written;
}

Result<HistoryStore::Tail> HistoryStore::tail(std::string_view endpoint, std::uint64_t limit,
                                              std::size_t budget) const {
  Tail tail;
  // Rows are found newest first; `spans` keeps where each sits in `newest_first` so that they
  // can be put in file order at the end.
  std::string newest_first;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t bytes = 0;
  bool over = false;
  auto keep = [&](const files::FileLine& line) {
    if (!line.whole) {
      tail.too_large.push_back(link_proto::leading_msg_id(line.text));
      return true;
    }
    const std::size_t at = newest_first.size();
    if (!link_proto::append_compact<HistoryEntry>(newest_first, line.text)) return true;
    const std::size_t size = newest_first.size() - at;
    if (size > budget) {
      tail.too_large.push_back(
          link_proto::leading_msg_id(std::string_view(newest_first).substr(at)));
      newest_first.resize(at);
      return true;
    }
    bytes += size + (spans.empty() ? 0 : 1);
    if (bytes > budget) {
      over = true;
      return false;
    }
    spans.emplace_back(at, size);
    return limit == 0 || spans.size() < limit;
  };
  auto read = files::for_each_file_line_backward(log_path(endpoint), keep, {.max_line = budget});
  if (!read) {
    if (read.error().kind == ErrorKind::not_found) return Tail{};
    return fail(read.error());
  }
  if (over)
    return fail(
        Error::too_large("the rows asked for take more than " + std::to_string(budget) + " bytes"));
  tail.rows.reserve(bytes);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    if (!tail.rows.empty()) tail.rows.push_back(',');
    tail.rows.append(newest_first, it->first, it->second);
  }
  tail.count = spans.size();
  return tail;
}

}  // namespace linkhost
