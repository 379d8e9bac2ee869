#include "history/history.hpp"

#include <algorithm>
#include <chrono>

#include "link_proto/json.hpp"

namespace linkhost {
namespace {

using link_proto::HistoryEntry;

bool kept_in_file_name(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Length of the UTF-8 sequence that starts `rest` (a byte >= 0x80): its length when well-formed,
// otherwise 1, so that each stray byte counts as one character.
std::size_t char_length(std::string_view rest) {
  return std::max<std::size_t>(link_proto::utf8_sequence_length(rest), 1);
}

}  // namespace

std::string sanitize(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const char c = name[0];
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(kept_in_file_name(c) ? c : '_');
      name.remove_prefix(1);
    } else {
      out.push_back('_');
      name.remove_prefix(char_length(name));
    }
  }
  if (out.empty()) out.push_back('_');
  return out;
}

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
  auto dir = state_dir / "history";
  if (auto made = files::make_dirs(dir); !made) return fail(made.error());
  return std::shared_ptr<HistoryStore>(new HistoryStore(std::move(dir)));
}

std::filesystem::path HistoryStore::log_path(std::string_view endpoint) const {
  std::string name = sanitize(endpoint);
  name += ".jsonl";  // appended, not operator+: GCC 12 warns falsely (-Wrestrict) on that form
  return dir_ / name;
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
