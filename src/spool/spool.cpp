#include "spool/spool.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "link_proto/json.hpp"

namespace linkhost {
namespace {

using link_proto::SpoolEntry;
namespace fs = std::filesystem;

}  // namespace

namespace internal {

[[nodiscard]] Result<std::optional<fs::path>> stage_commit(const fs::path& spool,
                                                           std::uint64_t line_count) {
  auto text = files::read_file(spool);
  if (!text) {
    if (text.error().kind == ErrorKind::not_found) return std::optional<fs::path>{};
    return fail(text.error());
  }
  std::string kept;
  std::uint64_t seen = 0;
  files::for_each_line(*text, [&](std::string_view line) {
    if (++seen <= line_count) return;
    kept.append(line);
    kept.push_back('\n');
  });
  auto staged = files::write_temp_beside(spool, kept);
  if (!staged) return fail(staged.error());
  return std::optional<fs::path>(*std::move(staged));
}

[[nodiscard]] Result<void> finish_commit(const fs::path& staged, const fs::path& spool) {
  return files::rename_into_place(staged, spool);
}

}  // namespace internal

Result<std::shared_ptr<SpoolStore>> SpoolStore::open(const fs::path& state_dir) {
  auto dir = state_dir / paths::spool_dir;
  if (auto made = files::make_dirs(dir); !made) return fail(made.error());
  files::remove_temp_files(dir);
  return std::shared_ptr<SpoolStore>(new SpoolStore(std::move(dir)));
}

fs::path SpoolStore::spool_path(std::string_view device) const {
  return paths::named_log(dir_, device);
}

Result<void> SpoolStore::register_device(std::string_view device, std::size_t max_devices) const {
  std::lock_guard lock(mu_);
  if (const auto listed = devices();
      listed.size() >= max_devices &&
      !std::binary_search(listed.begin(), listed.end(), sanitize(device)))
    return fail(
        Error::too_large("this host pairs at most " + std::to_string(max_devices) + " device(s)"));
  return files::touch(spool_path(device));
}

std::vector<std::string> SpoolStore::devices() const {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  // Each step moves to the next entry of a directory that holds finitely many.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string file_name = it->path().filename().string();
    const auto name = paths::log_name(file_name);
    if (!name || !utf8::valid(*name)) continue;
    names.emplace_back(*name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<void> SpoolStore::append(std::string_view device, const SpoolEntry& entry) const {
  const std::string line = link_proto::encode(entry);
  std::lock_guard lock(mu_);
  return files::append_line(spool_path(device), line);
}

Result<std::size_t> SpoolStore::append_all(const SpoolEntry& entry) const {
  const std::vector<std::string> listed = devices();
  const std::string line = link_proto::encode(entry);
  std::optional<Error> first_failure;
  std::lock_guard lock(mu_);
  // One device's broken spool must not keep the entry from the devices listed after it.
  for (const auto& device : listed)
    if (auto r = files::append_line(spool_path(device), line); !r && !first_failure)
      first_failure = r.error();
  if (first_failure) return fail(*std::move(first_failure));
  return listed.size();
}

Result<SpoolBatch> SpoolStore::peek(std::string_view device) const {
  SpoolBatch batch;
  std::lock_guard lock(mu_);
  auto read = files::for_each_file_line(spool_path(device), [&](std::string_view line) {
    ++batch.line_count;
    if (auto entry = link_proto::decode<SpoolEntry>(line)) {
      batch.entries.push_back(*std::move(entry));
      batch.lines_through.push_back(batch.line_count);
    }
    return true;
  });
  if (!read) {
    if (read.error().kind == ErrorKind::not_found) return SpoolBatch{};
    return fail(read.error());
  }
  return batch;
}

Result<void> SpoolStore::commit(std::string_view device, std::uint64_t line_count) const {
  const fs::path spool = spool_path(device);
  std::lock_guard lock(mu_);
  auto staged = internal::stage_commit(spool, line_count);
  if (!staged) return fail(staged.error());
  if (!*staged) return {};
  return internal::finish_commit(**staged, spool);
}

}  // namespace linkhost
