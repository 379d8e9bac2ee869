#include "history/history.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/files.hpp"
#include "proto/compact.hpp"
#include "proto/json.hpp"

namespace linkhost {
namespace {

using link_proto::HistoryEntry;
namespace fs = std::filesystem;

}  // namespace

Result<std::shared_ptr<HistoryStore>> HistoryStore::open(const fs::path& state_dir) {
  auto dir = state_dir / paths::history_dir;
  if (auto made = files::make_dirs(dir); !made) return fail(made.error());
  return std::shared_ptr<HistoryStore>(new HistoryStore(std::move(dir)));
}

fs::path HistoryStore::log_path(std::string_view endpoint) const {
  return paths::named_log(dir_, endpoint);
}

HistoryStore::KnownIds& HistoryStore::known(std::string_view endpoint) const {
  auto& known = known_[std::string(endpoint)];
  if (known.complete) return known;
  // Every id on a decodable line counts; a line that is torn, foreign or not valid UTF-8 costs
  // only itself. A missing log is a complete read of nothing.
  auto read = files::for_each_file_line(log_path(endpoint), [&](const files::FileLine& line) {
    if (auto row = link_proto::decode<HistoryEntry>(line.text); row && row->msg_id)
      known.of(row->dir).insert(*std::move(row->msg_id));
    return true;
  });
  known.complete = read.has_value() || read.error().kind == ErrorKind::not_found;
  return known;
}

bool HistoryStore::logged(std::string_view endpoint, link_proto::Direction dir,
                          std::string_view id) const {
  std::lock_guard lock(mu_);
  return known(endpoint).of(dir).contains(std::string(id));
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
  std::map<std::pair<std::string_view, link_proto::Direction>, std::unordered_set<std::string_view>>
      taken;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [endpoint, entry] = rows[i];
    if (entry.msg_id) {
      if (known(endpoint).of(entry.dir).contains(*entry.msg_id)) continue;
      if (!taken[{endpoint, entry.dir}].insert(*entry.msg_id).second) continue;
    }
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
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (written[i] && rows[i].entry.msg_id)
      known_[rows[i].endpoint].of(rows[i].entry.dir).insert(*rows[i].entry.msg_id);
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
