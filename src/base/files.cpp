// Directories, whole reads and creation in place.
#include "base/files.hpp"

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

namespace linkhost::files {

using namespace io;

// Makes each prefix in turn: for "a/b/c" that is a, a/b and a/b/c. Those that exist keep their
// permissions.
[[nodiscard]] Result<void> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // A trailing slash gives an empty last part, and the root needs no mkdir.
    if (part.empty() || part == "/") continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(os_error("create directory", partial, errno));
  }
  // mkdir also reports EEXIST for a plain file, so only this check tells a file at dir from a
  // directory.
  if (!fs::is_directory(dir, ec))
    return fail(Error::io("create directory " + dir.string() + ": not a directory"));
  return {};
}

[[nodiscard]] Result<std::optional<unsigned>> make_private(const fs::path& dir) {
  // Opened without following a symbolic link, then looked at and changed through the one
  // descriptor, so that a link put in its place cannot redirect the change.
  int fd = -1;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error("open", dir, errno));
  const Fd opened(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error("stat", dir, errno));
  const unsigned mode = st.st_mode & 07777;
  if ((mode & 077) == 0) return std::optional<unsigned>{};
  // For mode 0755 the group and other bits are 055, so the directory becomes 0700 and 0755 is
  // returned. Bits above 0777, such as set-group-ID, are kept.
  if (::fchmod(fd, mode & ~077u) != 0) return fail(os_error("chmod", dir, errno));
  return std::optional<unsigned>(mode);
}

[[nodiscard]] Result<std::string> read_file(const fs::path& path) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return fail(fd.error());
  auto size = size_of(fd->get(), path);
  if (!size) return fail(size.error());
  std::string out;
  out.resize(static_cast<std::size_t>(*size));
  std::size_t have = 0;
  for (;;) {
    // A full buffer must grow before the read: asking for 0 bytes returns 0, which would pass for
    // the end of the file. The measured size is only a first guess, so a file that grew is still
    // read to its end.
    if (have == out.size()) out.resize(out.size() + 4096);
    ssize_t n = ::read(fd->get(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("read", path, errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

[[nodiscard]] Result<void> touch(const fs::path& path) {
  // Without O_TRUNC, opening an existing file keeps its content.
  auto fd = open_file(path, O_WRONLY | O_APPEND | O_CREAT);
  if (!fd) return fail(fd.error());
  return {};
}

}  // namespace linkhost::files
