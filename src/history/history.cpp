#include "history/history.hpp"

#include <algorithm>
#include <chrono>

#include "base/files.hpp"
#include "link_proto/json.hpp"

namespace linkhost {
namespace {

using link_proto::HistoryEntry;

}  // namespace

std::optional<std::string> msg_id_of(std::string_view payload) {
  return link_proto::string_member(payload, "msg-id");
}

std::uint64_t now_ms() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count());
}

Result<std::shared_ptr<HistoryStore>> HistoryStore::open(const std::filesystem::path& state_dir) {
  auto dir = state_dir / paths::history_dir;
  if (auto made = files::make_dirs(dir); !made) return fail(made.error());
  return std::shared_ptr<HistoryStore>(new HistoryStore(std::move(dir)));
}

std::filesystem::path HistoryStore::log_path(std::string_view endpoint) const {
  return paths::named_log(dir_, endpoint);
}

Result<bool> HistoryStore::append(std::string_view endpoint, const HistoryEntry& entry) const {
  std::lock_guard lock(mu_);
  const auto path = log_path(endpoint);
  auto& known = known_[std::string(endpoint)];
  if (!known.complete) {
    // Every id on a decodable line counts; a line that is torn, foreign or not valid UTF-8 costs
    // only itself. A missing log is a complete read of nothing.
    auto read = files::for_each_file_line(path, [&](std::string_view line) {
      if (auto row = link_proto::decode<HistoryEntry>(line); row && row->msg_id)
        known.ids.insert(*std::move(row->msg_id));
      return true;
    });
    known.complete = read.has_value() || read.error().kind == ErrorKind::not_found;
  }
  if (entry.msg_id && known.ids.contains(*entry.msg_id)) return false;
  if (auto written = files::append_line(path, link_proto::encode(entry)); !written)
    return fail(written.error());
  if (entry.msg_id) known.ids.insert(*entry.msg_id);
  return true;
}

Result<std::vector<HistoryEntry>> HistoryStore::fetch(std::string_view endpoint,
                                                      std::uint64_t limit) const {
  std::vector<HistoryEntry> rows;
  if (limit != 0) rows.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, 1024)));
  auto keep = [&](std::string_view line) {
    if (auto row = link_proto::decode<HistoryEntry>(line)) rows.push_back(*std::move(row));
    return limit == 0 || rows.size() < limit;
  };
  const auto path = log_path(endpoint);
  auto read = limit == 0 ? files::for_each_file_line(path, keep)
                         : files::for_each_file_line_backward(path, keep);
  if (!read) {
    if (read.error().kind == ErrorKind::not_found) return std::vector<HistoryEntry>{};
    return fail(read.error());
  }
  if (limit != 0) std::reverse(rows.begin(), rows.end());
  return rows;
}

}  // namespace linkhost
