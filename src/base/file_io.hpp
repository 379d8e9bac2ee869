// The system calls under the file helpers, each through the fault seam of base/file_faults.hpp,
// and the descriptor and temporary-file handles they share. Internal to base's file helpers.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace linkhost::files::io {

namespace fs = std::filesystem;

// The system calls the helpers make, each through the seam. They return what the call returns
// and leave the reason in errno; EINTR is retried where the call may be repeated.
int sys_open(const fs::path& path, int flags, mode_t mode = 0600);
int sys_mkostemp(std::string& tmpl);
// write, or pwrite at `offset` when it is not negative.
ssize_t sys_write(int fd, const char* data, std::size_t n, off_t offset = -1);
int sys_ftruncate(int fd, off_t size);
int sys_fsync(int fd, bool data_only = false);
int sys_rename(const fs::path& from, const fs::path& to);
int sys_link(const fs::path& from, const fs::path& to);

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// `path` opened with `flags` (close-on-exec, not following a symbolic link).
[[nodiscard]] Result<Fd> open_file(const fs::path& path, int flags);
// Writes all of `data`, at `offset` when it is not negative.
[[nodiscard]] Result<void> write_all(int fd, std::string_view data, const fs::path& path,
                                     off_t offset = -1);
[[nodiscard]] Result<void> sync_fd(int fd, const fs::path& path, bool data_only = false);
[[nodiscard]] Result<std::uint64_t> size_of(int fd, const fs::path& path);
// Reads up to `n` bytes at `offset` into `out`; fewer only at the end of the file.
[[nodiscard]] Result<std::size_t> read_at(int fd, char* out, std::size_t n, std::uint64_t offset,
                                          const fs::path& path);
// Whether the file of `fd`, `size` bytes long, ends in the middle of a line.
[[nodiscard]] Result<bool> ends_torn(int fd, std::uint64_t size, const fs::path& path);

// A temporary file beside `path`, open for writing; removed unless finish_temp keeps it.
struct Temp {
  Fd fd;
  fs::path path;
};

[[nodiscard]] Result<Temp> make_temp_beside(const fs::path& path);
// Syncs the temporary file when `written` succeeded; removes it on any failure.
[[nodiscard]] Result<fs::path> finish_temp(Temp temp, Result<void> written);

}  // namespace linkhost::files::io
