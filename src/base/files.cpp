#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace linkhost::files {
namespace {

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

int open_retry(const fs::path& path, int flags, mode_t mode = 0600) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

[[nodiscard]] Result<void> write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

[[nodiscard]] Result<void> sync_fd(int fd, const fs::path& path) {
  if (::fsync(fd) != 0) return fail(os_error("fsync", path, errno));
  return {};
}

[[nodiscard]] Result<void> sync_dir(const fs::path& dir) {
  Fd fd(open_retry(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY));
  if (!fd) return fail(os_error("open", dir, errno));
  return sync_fd(fd.get(), dir);
}

// Opens `path` for appending (created 0600) and writes `line` plus a line feed, preceded by a
// line feed when the file does not already end in one.
[[nodiscard]] Result<void> append_one(const fs::path& path, std::string_view line,
                                      std::string& buf) {
  // Read-write so that the last byte can be checked through the same descriptor.
  Fd fd(open_retry(path, O_RDWR | O_APPEND | O_CREAT));
  if (!fd) return fail(os_error("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error("stat", path, errno));
  buf.clear();
  if (st.st_size > 0) {
    char last = '\n';
    ssize_t n;
    do {
      n = ::pread(fd.get(), &last, 1, st.st_size - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(os_error("read", path, errno));
    if (n == 1 && last != '\n') buf.push_back('\n');
  }
  buf.append(line);
  buf.push_back('\n');
  if (auto r = write_all(fd.get(), buf, path); !r) return r;
  return sync_fd(fd.get(), path);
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
  msg.append(op).append(" ").append(path.string()).append(": ").append(std::strerror(err));
  return Error{kind, std::move(msg)};
}

[[nodiscard]] Result<fs::path> write_temp_beside(const fs::path& path, std::string_view content) {
  // Built by appends: GCC 12 warns falsely (-Wrestrict) about the chained operator+ form.
  std::string tmpl = path.parent_path().string();
  if (!tmpl.empty() && !tmpl.ends_with('/')) tmpl += '/';
  tmpl += '.';
  tmpl += path.filename().string();
  tmpl += ".tmp-XXXXXX";
  int raw;
  do {
    raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(os_error("create", tmpl, errno));
  Fd fd(raw);
  fs::path tmp(tmpl);
  auto written = write_all(fd.get(), content, tmp);
  if (written) written = sync_fd(fd.get(), tmp);
  if (!written) {
    ::unlink(tmp.c_str());
    return fail(written.error());
  }
  return tmp;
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

[[nodiscard]] Result<std::string> read_file(const fs::path& path) {
  Fd fd(open_retry(path, O_RDONLY));
  if (!fd) return fail(os_error("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error("stat", path, errno));
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(out.size() + 4096);
    ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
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

[[nodiscard]] Result<void> append_line(const fs::path& path, std::string_view line) {
  std::string buf;
  return append_one(path, line, buf);
}

[[nodiscard]] Result<void> touch(const fs::path& path) {
  Fd fd(open_retry(path, O_WRONLY | O_APPEND | O_CREAT));
  if (!fd) return fail(os_error("open", path, errno));
  return {};
}

[[nodiscard]] Result<void> rename_into_place(const fs::path& tmp, const fs::path& path) {
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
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
  int rc = ::link(tmp->c_str(), path.c_str());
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

[[nodiscard]] Result<void> for_each_file_line(const fs::path& path, const LineFn& fn,
                                              std::size_t block) {
  Fd fd(open_retry(path, O_RDONLY));
  if (!fd) return fail(os_error("open", path, errno));
  auto size = size_of(fd.get(), path);
  if (!size) return fail(size.error());
  block = std::max<std::size_t>(block, 1);
  // Invariant: buf holds the start of a line whose line feed has not been read yet.
  std::string buf;
  std::uint64_t offset = 0;
  while (offset < *size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(block, *size - offset));
    const std::size_t carried = buf.size();
    buf.resize_and_overwrite(carried + want, [](char*, std::size_t n) { return n; });
    auto got = read_at(fd.get(), buf.data() + carried, want, offset, path);
    if (!got) return fail(got.error());
    buf.resize(carried + *got);
    offset += *got;
    if (*got < want) *size = offset;  // the file shrank: what was read is all there is
    std::size_t start = 0;
    std::size_t from = carried;  // the carried bytes hold no line feed
    while (const void* lf = std::memchr(buf.data() + from, '\n', buf.size() - from)) {
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - buf.data());
      std::string_view line(buf.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!fn(line)) return {};
      start = from = end + 1;
    }
    buf.erase(0, start);
  }
  if (!buf.empty()) fn(buf);
  return {};
}

[[nodiscard]] Result<void> for_each_file_line_backward(const fs::path& path, const LineFn& fn,
                                                       std::size_t block) {
  Fd fd(open_retry(path, O_RDONLY));
  if (!fd) return fail(os_error("open", path, errno));
  auto size = size_of(fd.get(), path);
  if (!size) return fail(size.error());
  if (*size == 0) return {};
  block = std::max<std::size_t>(block, 1);
  // Invariant: buf[0, end) holds the bytes [pos, pos + end) of the file that have not been
  // passed to fn yet, without the line feed that ended the line at the end of that range.
  std::string buf, spare;
  std::uint64_t pos = *size;
  std::size_t end = 0;
  // Puts the block before `pos` in front of the pending bytes; grows with a long line.
  auto read_before = [&]() -> Result<void> {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(block, end), pos));
    // Sized without zero-filling: every byte is written below before it is read.
    spare.resize_and_overwrite(want + end, [](char*, std::size_t n) { return n; });
    auto got = read_at(fd.get(), spare.data(), want, pos - want, path);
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
  if (ends_in_lf) --end;
  bool last_line = true;
  // Each pass either reads a block (pos shrinks) or passes on a line (end shrinks).
  for (;;) {
    const auto* lf = static_cast<const char*>(end > 0 ? ::memrchr(buf.data(), '\n', end) : nullptr);
    if (lf == nullptr && pos > 0) {
      if (auto r = read_before(); !r) return r;
      continue;
    }
    const std::size_t start = lf != nullptr ? static_cast<std::size_t>(lf - buf.data()) + 1 : 0;
    std::string_view line(buf.data() + start, end - start);
    // Only a last line without a line feed keeps a trailing carriage return.
    if ((ends_in_lf || !last_line) && line.ends_with('\r')) line.remove_suffix(1);
    last_line = false;
    if (!fn(line) || lf == nullptr) return {};
    end = start - 1;
  }
}

}  // namespace linkhost::files
