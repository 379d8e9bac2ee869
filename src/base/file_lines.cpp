// Walks over the lines of a file, forward and backward.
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
