#include "base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/file_faults.hpp"
#include "base/files.hpp"

namespace linkhost::files {

namespace faults {
namespace {

std::atomic<bool> g_armed{false};
std::atomic<bool> g_dead{false};
std::atomic<int> g_step{0};
std::atomic<int> g_failure{0};
std::atomic<std::uint64_t> g_nth{0};
std::atomic<std::uint64_t> g_counts[std::size(all_steps)];

void reset_counts() {
  for (auto& c : g_counts)
    c.store(0);
}

}  // namespace

void inject(const Plan& plan) {
  g_armed.store(false);
  g_dead.store(false);
  reset_counts();
  g_step.store(static_cast<int>(plan.step));
  g_failure.store(static_cast<int>(plan.failure));
  g_nth.store(plan.nth);
  g_armed.store(true);
}

void clear() {
  g_armed.store(false);
  g_dead.store(false);
  reset_counts();
}

std::uint64_t count(Step step) {
  return g_counts[static_cast<int>(step)].load();
}

}  // namespace faults

namespace {

using faults::Failure;
using faults::Step;

// What the seam makes of one step: 0 to run it, else the errno to fail it with. A short write
// is told apart by `short_write`.
struct Verdict {
  int err = 0;
  bool short_write = false;
};

Verdict decide(Step step) {
  const std::uint64_t n = faults::g_counts[static_cast<int>(step)].fetch_add(1) + 1;
  if (!faults::g_armed.load()) return {};
  if (faults::g_dead.load()) return {EIO};
  if (faults::g_step.load() != static_cast<int>(step) || faults::g_nth.load() != n) return {};
  switch (static_cast<Failure>(faults::g_failure.load())) {
    case Failure::enospc:
      return {ENOSPC};
    case Failure::eio:
      return {EIO};
    case Failure::short_write:
      return {ENOSPC, step == Step::write};
    case Failure::crash:
      faults::g_dead.store(true);
      return {EIO};
  }
  return {};
}

}  // namespace

namespace io {

int sys_open(const fs::path& path, int flags, mode_t mode) {
  if (auto v = decide(Step::open); v.err) return errno = v.err, -1;
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int sys_mkostemp(std::string& tmpl) {
  if (auto v = decide(Step::open); v.err) return errno = v.err, -1;
  int fd;
  do {
    fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// write, or pwrite at `offset` when it is not negative.
ssize_t sys_write(int fd, const char* data, std::size_t n, off_t offset) {
  auto raw = [&](std::size_t k) {
    return offset < 0 ? ::write(fd, data, k) : ::pwrite(fd, data, k, offset);
  };
  if (auto v = decide(Step::write); v.err) {
    // Half the bytes reach the file, then the disk is full.
    if (v.short_write && n > 1) (void)raw(n / 2);
    return errno = v.err, -1;
  }
  return raw(n);
}

int sys_ftruncate(int fd, off_t size) {
  if (auto v = decide(Step::write); v.err) return errno = v.err, -1;
  return ::ftruncate(fd, size);
}

int sys_fsync(int fd, bool data_only) {
  if (auto v = decide(Step::sync); v.err) return errno = v.err, -1;
  return data_only ? ::fdatasync(fd) : ::fsync(fd);
}

int sys_rename(const fs::path& from, const fs::path& to) {
  if (auto v = decide(Step::rename); v.err) return errno = v.err, -1;
  return ::rename(from.c_str(), to.c_str());
}

int sys_link(const fs::path& from, const fs::path& to) {
  if (auto v = decide(Step::rename); v.err) return errno = v.err, -1;
  return ::link(from.c_str(), to.c_str());
}

[[nodiscard]] Result<Fd> open_file(const fs::path& path, int flags) {
  Fd fd(sys_open(path, flags));
  if (!fd) return fail(os_error("open", path, errno));
  return fd;
}

// Writes all of `data`, at `offset` when it is not negative.
[[nodiscard]] Result<void> write_all(int fd, std::string_view data, const fs::path& path,
                                     off_t offset) {
  while (!data.empty()) {
    ssize_t n = sys_write(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    if (offset >= 0) offset += n;
  }
  return {};
}

[[nodiscard]] Result<void> sync_fd(int fd, const fs::path& path, bool data_only) {
  if (sys_fsync(fd, data_only) != 0) return fail(os_error("fsync", path, errno));
  return {};
}

[[nodiscard]] Result<std::uint64_t> size_of(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error("stat", path, errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// Reads up to `n` bytes at `offset` into `out`; fewer only at the end of the file.
[[nodiscard]] Result<std::size_t> read_at(int fd, char* out, std::size_t n, std::uint64_t offset,
                                          const fs::path& path) {
  std::size_t have = 0;
  while (have < n) {
    ssize_t r = ::pread(fd, out + have, n - have, static_cast<off_t>(offset + have));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("read", path, errno));
    }
    if (r == 0) break;
    have += static_cast<std::size_t>(r);
  }
  return have;
}

// Whether the file of `fd`, `size` bytes long, ends in the middle of a line.
[[nodiscard]] Result<bool> ends_torn(int fd, std::uint64_t size, const fs::path& path) {
  if (size == 0) return false;
  char last = '\n';
  auto got = read_at(fd, &last, 1, size - 1, path);
  if (!got) return fail(got.error());
  return *got == 1 && last != '\n';
}

[[nodiscard]] Result<Temp> make_temp_beside(const fs::path& path) {
  // Built by appends: GCC 12 warns falsely (-Wrestrict) about the chained operator+ form.
  std::string tmpl = path.parent_path().string();
  if (!tmpl.empty() && !tmpl.ends_with('/')) tmpl += '/';
  tmpl += '.';
  tmpl += path.filename().string();
  tmpl += ".tmp-XXXXXX";
  Fd fd(sys_mkostemp(tmpl));
  if (!fd) return fail(os_error("create", tmpl, errno));
  return Temp{std::move(fd), fs::path(tmpl)};
}

// Syncs the temporary file when `written` succeeded; removes it on any failure.
[[nodiscard]] Result<fs::path> finish_temp(Temp temp, Result<void> written) {
  if (written) written = sync_fd(temp.fd.get(), temp.path);
  if (!written) {
    ::unlink(temp.path.c_str());
    return fail(written.error());
  }
  return std::move(temp.path);
}

}  // namespace io

Error os_error(std::string_view op, const fs::path& path, int err) {
  ErrorKind kind = ErrorKind::io;
  if (err == ENOENT)
    kind = ErrorKind::not_found;
  else if (err == EEXIST)
    kind = ErrorKind::already_exists;
  else if (err == EACCES || err == EPERM)
    kind = ErrorKind::permission_denied;
  std::string msg;
  msg.append(op).append(" ").append(path.string()).append(": ");
  // O_NOFOLLOW reports a symbolic link as a loop; say what it is.
  msg.append(err == ELOOP ? "is a symbolic link, which is not followed" : std::strerror(err));
  return Error{kind, std::move(msg)};
}

}  // namespace linkhost::files
