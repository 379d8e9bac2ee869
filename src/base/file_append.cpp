// Appends with their undoing, and in-place updates.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/file_io.hpp"
#include "base/file_overwrite.hpp"
#include "base/files.hpp"

namespace linkhost::files {

using namespace io;

namespace {

// Appends `lines` in one write (fencing off a torn last line), then syncs when `sync`; cuts the
// file back to its former size when the write or the sync fails.
[[nodiscard]] Result<std::uint64_t> append_to(const fs::path& path, std::string_view lines,
                                              bool create, bool sync) {
  // Read-write so that the last byte can be checked through the same descriptor.
  auto fd = open_file(path, O_RDWR | O_APPEND | (create ? O_CREAT : 0));
  if (!fd) return fail(fd.error());
  auto size = size_of(fd->get(), path);
  if (!size) return fail(size.error());
  auto torn = ends_torn(fd->get(), *size, path);
  if (!torn) return fail(torn.error());
  // One write, so that the fence and the lines land together.
  std::string fenced;
  if (*torn) {
    fenced.reserve(lines.size() + 1);
    fenced.push_back('\n');
    fenced.append(lines);
    lines = fenced;
  }
  auto written = write_all(fd->get(), lines, path);
  if (written && sync) written = sync_fd(fd->get(), path);
  if (!written) {
    // Whatever part of the lines reached the file goes again, as far as the disk lets it.
    if (sys_ftruncate(fd->get(), static_cast<off_t>(*size)) == 0) (void)sys_fsync(fd->get());
    return fail(written.error());
  }
  return *size;
}

[[nodiscard]] Result<void> sync_path(const fs::path& path) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return fail(fd.error());
  return sync_fd(fd->get(), path);
}

}  // namespace

[[nodiscard]] Result<std::uint64_t> append_lines(const fs::path& path, std::string_view lines,
                                                 bool create) {
  return append_to(path, lines, create, /*sync=*/true);
}

[[nodiscard]] Result<std::uint64_t> append_lines_unsynced(const fs::path& path,
                                                          std::string_view lines, bool create) {
  return append_to(path, lines, create, /*sync=*/false);
}

[[nodiscard]] Result<void> sync_files(std::span<const fs::path> paths) {
  // A few syncs at once let the file system commit them together; at most kSyncThreads threads,
  // and the calling thread alone when no thread can be started.
  constexpr std::size_t kSyncThreads = 8;
  std::vector<Result<void>> results(paths.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < paths.size();)
      results[i] = sync_path(paths[i]);
  };
  {
    std::vector<std::jthread> helpers;
    const std::size_t wanted = std::min(kSyncThreads, paths.size()) - (paths.empty() ? 0 : 1);
    try {
      for (std::size_t i = 0; i < wanted; ++i)
        helpers.emplace_back(work);
    } catch (const std::system_error&) {
      // Out of threads: the calling thread does the rest.
    }
    work();
  }
  for (auto& r : results)
    if (!r) return r;
  return {};
}

[[nodiscard]] Result<void> append_line(const fs::path& path, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  auto appended = append_lines(path, buf);
  if (!appended) return fail(appended.error());
  return {};
}

[[nodiscard]] Result<void> truncate_to(const fs::path& path, std::uint64_t size) {
  auto fd = open_file(path, O_WRONLY);
  if (!fd) return fail(fd.error());
  if (sys_ftruncate(fd->get(), static_cast<off_t>(size)) != 0)
    return fail(os_error("truncate", path, errno));
  return sync_fd(fd->get(), path);
}

[[nodiscard]] Result<void> write_at(const fs::path& path, std::uint64_t offset,
                                    std::string_view bytes) {
  auto fd = open_file(path, O_WRONLY);
  if (!fd) return fail(fd.error());
  if (auto r = write_all(fd->get(), bytes, path, static_cast<off_t>(offset)); !r) return r;
  return sync_fd(fd->get(), path, /*data_only=*/true);
}

[[nodiscard]] Result<void> write_at_unsynced(const fs::path& path, std::uint64_t offset,
                                             std::string_view bytes) {
  auto fd = open_file(path, O_WRONLY);
  if (!fd) return fail(fd.error());
  return write_all(fd->get(), bytes, path, static_cast<off_t>(offset));
}

[[nodiscard]] Result<void> sync_data(const fs::path& path) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return fail(fd.error());
  return sync_fd(fd->get(), path, /*data_only=*/true);
}

}  // namespace linkhost::files
