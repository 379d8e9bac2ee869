// Crash-safe replacement and creation: temporary files, renames, directory syncs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/file_io.hpp"
#include "base/files.hpp"

namespace linkhost::files {

using namespace io;

// rename_into_place and create_file pass path.parent_path(), which is empty for a bare name such
// as "a.jsonl". The sync then goes to ".", since opening an empty path fails.
[[nodiscard]] Result<void> sync_dir(const fs::path& dir) {
  // The directory itself may be a link (a state directory kept elsewhere): followed.
  const fs::path where = dir.empty() ? fs::path(".") : dir;
  int raw;
  do {
    raw = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  Fd fd(raw);
  if (!fd) return fail(os_error("open", dir, errno));
  return sync_fd(fd.get(), dir);
}

[[nodiscard]] Result<fs::path> write_temp_beside(const fs::path& path, std::string_view content) {
  auto temp = make_temp_beside(path);
  if (!temp) return fail(temp.error());
  // A failed write does not return here: its result goes to finish_temp together with the
  // temporary file it concerns.
  auto written = write_all(temp->fd.get(), content, temp->path);
  return finish_temp(*std::move(temp), std::move(written));
}

[[nodiscard]] Result<fs::path> copy_tail_beside(const fs::path& path, std::string_view prefix,
                                                std::uint64_t from) {
  // The source is opened and measured first, so a missing path fails before any temporary file
  // exists.
  auto source = open_file(path, O_RDONLY);
  if (!source) return fail(source.error());
  auto size = size_of(source->get(), path);
  if (!size) return fail(size.error());
  auto temp = make_temp_beside(path);
  if (!temp) return fail(temp.error());
  // A lambda, so that each early return inside it still reaches finish_temp.
  auto copy = [&]() -> Result<void> {
    if (auto r = write_all(temp->fd.get(), prefix, temp->path); !r) return r;
    std::string block;
    // With a size of 150000 and from 10000 the blocks are 65536, 65536 and 8928 bytes. When from
    // is at or past the size, only the prefix is written.
    for (std::uint64_t at = from; at < *size;) {
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(default_block, *size - at));
      // Skips zero-filling bytes that read_at is about to overwrite; only the first *got of them
      // are used.
      block.resize_and_overwrite(want, [](char*, std::size_t n) { return n; });
      auto got = read_at(source->get(), block.data(), want, at, path);
      if (!got) return fail(got.error());
      if (*got == 0) break;  // the file shrank meanwhile: what was read is all there is
      if (auto r = write_all(temp->fd.get(), std::string_view(block.data(), *got), temp->path); !r)
        return r;
      // Moves on by what was read, not by want, so a short read leaves no gap.
      at += *got;
    }
    return {};
  };
  auto written = copy();
  return finish_temp(*std::move(temp), std::move(written));
}

[[nodiscard]] Result<void> rename_into_place(const fs::path& tmp, const fs::path& path) {
  if (sys_rename(tmp, path) != 0) {
    // Saved before unlink can change errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error("rename", path, err));
  }
  // An error from here comes after the rename: path already names the new content and tmp is gone.
  return sync_dir(path.parent_path());
}

[[nodiscard]] Result<void> replace_file(const fs::path& path, std::string_view content) {
  auto tmp = write_temp_beside(path, content);
  if (!tmp) return fail(tmp.error());
  return rename_into_place(*tmp, path);
}

// A directory that cannot be opened gives 0; an error while stepping ends the loop with the count
// so far.
std::size_t remove_temp_files(const fs::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // Each step moves to the next entry of a directory that holds finitely many.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (!is_temp_name(p.filename().string())) continue;
    struct stat st {};
    // lstat does not follow links, so a symbolic link with a temporary name is left alone.
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(p.c_str()) == 0) ++removed;
  }
  return removed;
}

[[nodiscard]] Result<bool> create_file(const fs::path& path, std::string_view content) {
  auto tmp = write_temp_beside(path, content);
  if (!tmp) return fail(tmp.error());
  // Unlike rename, link fails with EEXIST when path is taken, so checking and creating are one
  // step. The temporary name is then dropped whether or not the link was made.
  int rc = sys_link(*tmp, path);
  int err = errno;
  ::unlink(tmp->c_str());
  if (rc != 0) {
    if (err == EEXIST) return false;
    return fail(os_error("link", path, err));
  }
  // On failure here path already exists, so a second call would return false.
  if (auto r = sync_dir(path.parent_path()); !r) return fail(r.error());
  return true;
}

bool is_temp_name(std::string_view name) {
  constexpr std::string_view marker = ".tmp-";
  constexpr std::size_t suffix = 6;  // the XXXXXX that mkostemp fills with letters and digits
  // The least size is 1 + 5 + 6 = 12, so the leading dot cannot double as the marker's:
  // ".tmp-000000" has 11 characters and is refused.
  if (!name.starts_with('.') || name.size() < 1 + marker.size() + suffix) return false;
  if (name.substr(name.size() - suffix - marker.size(), marker.size()) != marker) return false;
  for (char c : name.substr(name.size() - suffix))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

}  // namespace linkhost::files
