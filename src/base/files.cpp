#include "base/files.hpp"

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

// The system calls the helpers make, each through the seam. They return what the call returns
// and leave the reason in errno.

int sys_open(const fs::path& path, int flags, mode_t mode = 0600) {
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
ssize_t sys_write(int fd, const char* data, std::size_t n, off_t offset = -1) {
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

int sys_fsync(int fd, bool data_only = false) {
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

[[nodiscard]] Result<Fd> open_file(const fs::path& path, int flags) {
  Fd fd(sys_open(path, flags));
  if (!fd) return fail(os_error("open", path, errno));
  return fd;
}

// Writes all of `data`, at `offset` when it is not negative.
[[nodiscard]] Result<void> write_all(int fd, std::string_view data, const fs::path& path,
                                     off_t offset = -1) {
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

[[nodiscard]] Result<void> sync_fd(int fd, const fs::path& path, bool data_only = false) {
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

// A temporary file beside `path`, open for writing; removed unless finish_temp keeps it.
struct Temp {
  Fd fd;
  fs::path path;
};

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

}  // namespace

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
  auto written = write_all(temp->fd.get(), content, temp->path);
  return finish_temp(*std::move(temp), std::move(written));
}

[[nodiscard]] Result<fs::path> copy_tail_beside(const fs::path& path, std::string_view prefix,
                                                std::uint64_t from) {
  auto source = open_file(path, O_RDONLY);
  if (!source) return fail(source.error());
  auto size = size_of(source->get(), path);
  if (!size) return fail(size.error());
  auto temp = make_temp_beside(path);
  if (!temp) return fail(temp.error());
  auto copy = [&]() -> Result<void> {
    if (auto r = write_all(temp->fd.get(), prefix, temp->path); !r) return r;
    std::string block;
    for (std::uint64_t at = from; at < *size;) {
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(default_block, *size - at));
      block.resize_and_overwrite(want, [](char*, std::size_t n) { return n; });
      auto got = read_at(source->get(), block.data(), want, at, path);
      if (!got) return fail(got.error());
      if (*got == 0) break;  // the file shrank meanwhile: what was read is all there is
      if (auto r = write_all(temp->fd.get(), std::string_view(block.data(), *got), temp->path); !r)
        return r;
      at += *got;
    }
    return {};
  };
  auto written = copy();
  return finish_temp(*std::move(temp), std::move(written));
}

[[nodiscard]] Result<void> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(os_error("create directory", partial, errno));
  }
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

[[nodiscard]] Result<void> touch(const fs::path& path) {
  auto fd = open_file(path, O_WRONLY | O_APPEND | O_CREAT);
  if (!fd) return fail(fd.error());
  return {};
}

[[nodiscard]] Result<void> rename_into_place(const fs::path& tmp, const fs::path& path) {
  if (sys_rename(tmp, path) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error("rename", path, err));
  }
  return sync_dir(path.parent_path());
}

[[nodiscard]] Result<void> replace_file(const fs::path& path, std::string_view content) {
  auto tmp = write_temp_beside(path, content);
  if (!tmp) return fail(tmp.error());
  return rename_into_place(*tmp, path);
}

std::size_t remove_temp_files(const fs::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // Each step moves to the next entry of a directory that holds finitely many.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (!is_temp_name(p.filename().string())) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(p.c_str()) == 0) ++removed;
  }
  return removed;
}

[[nodiscard]] Result<bool> create_file(const fs::path& path, std::string_view content) {
  auto tmp = write_temp_beside(path, content);
  if (!tmp) return fail(tmp.error());
  int rc = sys_link(*tmp, path);
  int err = errno;
  ::unlink(tmp->c_str());
  if (rc != 0) {
    if (err == EEXIST) return false;
    return fail(os_error("link", path, err));
  }
  if (auto r = sync_dir(path.parent_path()); !r) return fail(r.error());
  return true;
}

bool is_temp_name(std::string_view name) {
  constexpr std::string_view marker = ".tmp-";
  constexpr std::size_t suffix = 6;  // the XXXXXX that mkostemp fills with letters and digits
  if (!name.starts_with('.') || name.size() < 1 + marker.size() + suffix) return false;
  if (name.substr(name.size() - suffix - marker.size(), marker.size()) != marker) return false;
  for (char c : name.substr(name.size() - suffix))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

namespace {

// Hands one line to `fn`: its bytes are `text`, `cut` when bytes past the ones held were dropped.
// A carriage return before the line feed is no part of the line, also for its length.
bool pass_line(const LineFn& fn, std::string_view text, bool cut, bool ended_by_lf,
               std::uint64_t start, std::uint64_t end, std::size_t max_line) {
  if (!cut && ended_by_lf && text.ends_with('\r')) text.remove_suffix(1);
  FileLine line{.text = text, .start = start, .end = end, .whole = !cut};
  if (line.text.size() > max_line) {
    line.text = line.text.substr(0, max_line);
    line.whole = false;
  }
  return fn(line);
}

// How many bytes of a line a walk holds: max_line, and one more for a carriage return.
std::size_t held_at_most(const Walk& walk) {
  return walk.max_line == std::numeric_limits<std::size_t>::max() ? walk.max_line
                                                                  : walk.max_line + 1;
}

}  // namespace

[[nodiscard]] Result<void> for_each_file_line(const fs::path& path, const LineFn& fn,
                                              const Walk& walk) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return fail(fd.error());
  auto size = size_of(fd->get(), path);
  if (!size) return fail(size.error());
  const std::size_t block = std::max<std::size_t>(walk.block, 1);
  std::string chunk;
  // Invariant: `held` holds the first bytes (at most held_at_most, then `cut` if there were more)
  // of the line starting at `start` whose line feed has not been read yet.
  std::string held;
  bool cut = false;
  std::uint64_t start = walk.from;
  auto hold = [&](std::string_view piece) {
    const std::size_t room = held_at_most(walk) - std::min(held_at_most(walk), held.size());
    if (piece.size() > room) cut = true;
    held.append(piece.substr(0, room));
  };
  for (std::uint64_t offset = walk.from; offset < *size;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block, *size - offset));
    chunk.resize_and_overwrite(want, [](char*, std::size_t n) { return n; });
    auto got = read_at(fd->get(), chunk.data(), want, offset, path);
    if (!got) return fail(got.error());
    if (*got < want) *size = offset + *got;  // the file shrank: what was read is all there is
    std::size_t at = 0;
    while (const void* lf = std::memchr(chunk.data() + at, '\n', *got - at)) {
      const auto stop = static_cast<std::size_t>(static_cast<const char*>(lf) - chunk.data());
      const std::string_view piece(chunk.data() + at, stop - at);
      const std::uint64_t line_end = offset + stop + 1;
      bool go_on;
      if (held.empty() && !cut) {
        go_on = pass_line(fn, piece, false, true, start, line_end, walk.max_line);
      } else {
        hold(piece);
        go_on = pass_line(fn, held, cut, true, start, line_end, walk.max_line);
      }
      if (!go_on) return {};
      held.clear();
      cut = false;
      start = line_end;
      at = stop + 1;
    }
    hold(std::string_view(chunk.data() + at, *got - at));
    offset += *got;
    if (*got == 0) break;
  }
  if (!held.empty() || cut) pass_line(fn, held, cut, false, start, *size, walk.max_line);
  return {};
}

[[nodiscard]] Result<void> for_each_file_line_backward(const fs::path& path, const LineFn& fn,
                                                       const Walk& walk) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return fail(fd.error());
  auto size = size_of(fd->get(), path);
  if (!size) return fail(size.error());
  const std::uint64_t lower = walk.from;
  if (*size <= lower) return {};
  const std::size_t block = std::max<std::size_t>(walk.block, 1);
  // Invariant: buf[0, end) holds the bytes [pos, pos + end) of the file that have not been
  // passed to fn yet, up to the end of the current line (its line feed excluded) or, when `cut`,
  // only its first held_at_most bytes after pos; line_end is the offset where that line's bytes
  // end.
  std::string buf, spare;
  std::uint64_t pos = *size;
  std::size_t end = 0;
  bool cut = false;
  // Puts the block before `pos` in front of the pending bytes.
  auto read_before = [&]() -> Result<void> {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block, pos - lower));
    // Sized without zero-filling: every byte is written below before it is read.
    spare.resize_and_overwrite(want + end, [](char*, std::size_t n) { return n; });
    auto got = read_at(fd->get(), spare.data(), want, pos - want, path);
    if (!got) return fail(got.error());
    if (*got < want)
      return fail(Error::unexpected_eof("read " + path.string() + ": file shrank while read"));
    std::memcpy(spare.data() + want, buf.data(), end);
    buf.swap(spare);
    pos -= want;
    end += want;
    return {};
  };
  if (auto r = read_before(); !r) return r;
  const bool ends_in_lf = buf[end - 1] == '\n';
  std::uint64_t line_end = *size;
  if (ends_in_lf) {
    --end;
    --line_end;
  }
  bool last_line = true;
  // Each pass either reads a block (pos shrinks) or passes on a line (end shrinks).
  for (;;) {
    const auto* lf = static_cast<const char*>(end > 0 ? ::memrchr(buf.data(), '\n', end) : nullptr);
    if (lf == nullptr && pos > lower) {
      // A long line keeps only what may become its first bytes.
      if (end > held_at_most(walk)) {
        end = held_at_most(walk);
        cut = true;
      }
      if (auto r = read_before(); !r) return r;
      continue;
    }
    const std::size_t start = lf != nullptr ? static_cast<std::size_t>(lf - buf.data()) + 1 : 0;
    const std::uint64_t line_start = pos + start;
    const bool lf_after = ends_in_lf || !last_line;
    const std::uint64_t passed_end = lf_after ? line_end + 1 : line_end;
    last_line = false;
    if (!pass_line(fn, std::string_view(buf.data() + start, end - start), cut, lf_after, line_start,
                   passed_end, walk.max_line) ||
        lf == nullptr)
      return {};
    end = start - 1;
    line_end = pos + end;
    cut = false;
  }
}

}  // namespace linkhost::files
