/*
 * Reads, appends to, creates and replaces files through POSIX calls, turning a failed call's errno
 * into an Error that names the operation and the path. Appends write and fsync in place.
 * Replacement and creation write a synced temporary file beside the target, give it the final name
 * with rename or link, then sync the directory, so the name does not show half-written content.
 */
#include "files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace linkhost::files {
namespace {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // The source is left at -1, so just one object closes the descriptor.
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

// Retries when a signal interrupts the open. O_CLOEXEC keeps the descriptor out of programs the
// process executes; `mode` matters only with O_CREAT.
int open_retry(const fs::path& path, int flags, mode_t mode = 0600) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

Result<void> write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("write", path, errno));
    }
    // A write may take fewer bytes than asked: if 4 of 10 are taken, the loop goes on with the
    // other 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> sync_fd(int fd, const fs::path& path) {
  if (::fsync(fd) != 0) return fail(os_error("fsync", path, errno));
  return {};
}

Result<void> sync_dir(const fs::path& dir) {
  // A bare file name has an empty parent path, which stands for the current directory.
  Fd fd(open_retry(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY));
  if (!fd) return fail(os_error("open", dir, errno));
  return sync_fd(fd.get(), dir);
}

// Opens `path` for appending (created 0600) and writes `line` plus a line feed, preceded by a
// line feed when the file does not already end in one.
Result<void> append_one(const fs::path& path, std::string_view line, std::string& buf) {
  Fd fd(open_retry(path, O_WRONLY | O_APPEND | O_CREAT));
  if (!fd) return fail(os_error("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error("stat", path, errno));
  buf.clear();
  if (st.st_size > 0) {
    char last = '\n';
    if (::pread(fd.get(), &last, 1, st.st_size - 1) != 1) {
      // Opened write-only: read the last byte through a second descriptor.
      Fd rd(open_retry(path, O_RDONLY));
      if (!rd || ::pread(rd.get(), &last, 1, st.st_size - 1) != 1)
        return fail(os_error("read", path, errno));
    }
    // Keeps an unfinished last line apart from the new one: a file holding "ab" that is given "cd"
    // becomes "ab\ncd\n".
    if (last != '\n') buf.push_back('\n');
  }
  buf.append(line);
  buf.push_back('\n');
  if (auto r = write_all(fd.get(), buf, path); !r) return r;
  return sync_fd(fd.get(), path);
}

// Writes `content` to a new temporary file beside `path`, synced. Returns its path.
Result<fs::path> write_temp(const fs::path& path, std::string_view content) {
  // The same directory means the same file system, which rename and link both need. For "d/a" the
  // template is "d/.a.tmp-XXXXXX", whose X's mkostemp fills in.
  std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".tmp-XXXXXX"));
  int raw;
  do raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
  while (raw < 0 && errno == EINTR);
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

}  // namespace

Error os_error(std::string_view op, const fs::path& path, int err) {
  ErrorKind kind = ErrorKind::io;
  if (err == ENOENT) kind = ErrorKind::not_found;
  else if (err == EEXIST) kind = ErrorKind::already_exists;
  else if (err == EACCES || err == EPERM) kind = ErrorKind::permission_denied;
  std::string msg;
  msg.append(op).append(" ").append(path.string()).append(": ").append(std::strerror(err));
  return Error{kind, std::move(msg)};
}

Result<void> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part.empty() || part == "/") continue;
    // EEXIST also comes back when a plain file has the name, so the check after the loop decides
    // whether `dir` is a directory.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(os_error("create directory", partial, errno));
  }
  if (!fs::is_directory(dir, ec))
    return fail(Error::io("create directory " + dir.string() + ": not a directory"));
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  Fd fd(open_retry(path, O_RDONLY));
  if (!fd) return fail(os_error("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error("stat", path, errno));
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  for (;;) {
    // The size from fstat is only a first guess; end of file is what ends the loop. A 10-byte file
    // fills the buffer, which grows to 4106, and the next read returns 0.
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

Result<void> append_line(const fs::path& path, std::string_view line) {
  std::string buf;
  return append_one(path, line, buf);
}

Result<std::size_t> append_line_each(const std::vector<fs::path>& paths, std::string_view line) {
  std::string buf;
  std::size_t done = 0;
  for (const auto& p : paths) {
    // Stops at the first failure; the files before it keep their new line.
    if (auto r = append_one(p, line, buf); !r) return fail(r.error());
    ++done;
  }
  return done;
}

Result<void> touch(const fs::path& path) {
  Fd fd(open_retry(path, O_WRONLY | O_APPEND | O_CREAT));
  if (!fd) return fail(os_error("open", path, errno));
  return {};
}

Result<void> replace_file(const fs::path& path, std::string_view content) {
  auto tmp = write_temp(path, content);
  if (!tmp) return fail(tmp.error());
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    int err = errno;
    ::unlink(tmp->c_str());
    return fail(os_error("rename", path, err));
  }
  // The rename itself lasts through a crash only once the directory is synced. An error here comes
  // after the new content is already in place.
  return sync_dir(path.parent_path());
}

Result<bool> create_file(const fs::path& path, std::string_view content) {
  auto tmp = write_temp(path, content);
  if (!tmp) return fail(tmp.error());
  // Unlike rename, link fails when the name exists, so of several creators one wins and the others
  // get false with the file untouched. The temporary name goes either way; the content lives on
  // under `path`.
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
  auto at = name.rfind(".tmp-");
  // Five characters of ".tmp-" plus the six that mkostemp filled in: ".a.tmp-Ab12Cd" has 13
  // characters with the mark at 2, leaving 11.
  return name.starts_with('.') && at != std::string_view::npos &&
         name.size() - at == 5 + 6;
}

std::uint64_t count_lines(std::string_view text) {
  std::uint64_t n = 0;
  for_each_line(text, [&](std::string_view) { ++n; });
  return n;
}

}  // namespace linkhost::files
