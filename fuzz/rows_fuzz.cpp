// The history and spool row readers over whole files of any content: whatever they hand out is
// exactly the compact encoding of the decodable lines, in order, within the budget asked for; a
// queue drained in small frames, commit after commit, gives every decodable entry once; and a
// line taken as already compact is just what encoding its decoded record writes.
//
// Input: one byte choosing a budget, then the file's bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "history/history.hpp"
#include "proto/compact.hpp"
#include "proto/json.hpp"
#include "spool/spool.hpp"

namespace {

namespace fs = std::filesystem;
using link_proto::HistoryEntry;
using link_proto::SpoolEntry;

// A state directory for the whole run, on a memory file system when there is one (syncs there
// cost nothing).
const fs::path& state_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::exists("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/rows-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

void check(bool ok) {
  if (!ok) std::abort();
}

// The compact encodings of the decodable lines, the reference every reader must agree with.
template <class Record>
std::vector<std::string> reference(std::string_view text, std::size_t budget) {
  std::vector<std::string> rows;
  linkhost::files::for_each_line(text, [&](std::string_view line) {
    std::string row;
    if (line.size() > budget || !link_proto::append_compact<Record>(row, line)) return;
    if (row.size() > budget) return;
    rows.push_back(std::move(row));
    auto decoded = link_proto::decode<Record>(line);
    if (link_proto::is_compact<Record>(line))
      check(decoded && link_proto::encode(*decoded) == line);
  });
  return rows;
}

std::string joined(const std::vector<std::string>& rows, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.push_back(',');
    out += rows[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t budget = 64 + std::size_t{data[0]} * 16;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto history = linkhost::HistoryStore::open(state_dir());
  auto spools = linkhost::SpoolStore::open(state_dir());
  check(history && spools);
  check(linkhost::files::replace_file((*history)->log_path("ep"), text).has_value());
  check(linkhost::files::replace_file((*spools)->spool_path("dev"), text).has_value());

  // History: every row there is, then the newest two, within a budget large enough for all.
  const auto rows = reference<HistoryEntry>(text, SIZE_MAX);
  auto all = (*history)->tail("ep", 0, SIZE_MAX);
  check(all && all->rows == joined(rows, 0, rows.size()) && all->count == rows.size());
  auto newest = (*history)->tail("ep", 2, SIZE_MAX);
  const std::size_t k = std::min<std::size_t>(2, rows.size());
  check(newest && newest->rows == joined(rows, rows.size() - k, rows.size()));
  auto bounded = (*history)->tail("ep", 0, budget);
  check(bounded ? bounded->rows.size() <= budget
                : bounded.error().kind == linkhost::ErrorKind::too_large);

  // Spool: drained in frames of `budget` bytes, commit after commit, every entry comes once. (A
  // file that starts with a head record starts where the record says: not compared here.)
  if (text.starts_with(R"({"spool_head":)")) return 0;
  const auto entries = reference<SpoolEntry>(text, budget);
  std::size_t delivered = 0;
  for (std::size_t round = 0; round <= entries.size() + 1; ++round) {
    auto batch = (*spools)->peek("dev", budget);
    check(batch.has_value());
    check(batch->rows.size() <= budget);
    check(batch->rows == joined(entries, delivered, delivered + batch->count));
    delivered += batch->count;
    if (batch->line_count == 0) break;
    check((*spools)->commit("dev", batch->line_count).has_value());
  }
  check(delivered == entries.size());
  auto left = (*spools)->pending("dev");
  check(left && *left == 0);
  return 0;
}
