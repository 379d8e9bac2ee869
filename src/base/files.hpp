// Small POSIX file helpers shared by the stores and the identity: whole reads, synced appends and
// their undoing, in-place updates, crash-safe replacement and creation, line walks, owner-only
// permissions. Every descriptor is opened close-on-exec and without following a symbolic link
// (a link where a file is expected is an error), and closed before the call returns; EINTR is
// retried; errors name the operation, the path and the system's reason. Every open, write, sync
// and rename goes through the fault seam of base/file_faults.hpp.
//
//   auto text = files::read_file(dir / "a.jsonl");          // kind not_found when absent
//   auto ok = files::append_line(dir / "a.jsonl", R"({"x":1})");
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace linkhost::files {

namespace fs = std::filesystem;

// An error for the failed system call `op` on `path` with errno value `err`.
Error os_error(std::string_view op, const fs::path& path, int err);

// Creates `dir` and its missing parents with owner-only permissions (0700).
[[nodiscard]] Result<void> make_dirs(const fs::path& dir);

// Removes group and other permissions from the existing directory `dir` (not following a
// symbolic link). Returns its former mode when it had any, nothing when it was already private.
[[nodiscard]] Result<std::optional<unsigned>> make_private(const fs::path& dir);

// The whole content of `path`; kind not_found when it does not exist.
[[nodiscard]] Result<std::string> read_file(const fs::path& path);

// Appends `line` and a line feed to `path` (created 0600 when missing) in one write, then syncs.
// When the file is not empty and its last byte is not a line feed (a write torn by a crash), a
// line feed is written first so that `line` stays a whole line. A failed append is undone as
// append_lines undoes it.
[[nodiscard]] Result<void> append_line(const fs::path& path, std::string_view line);

// Appends `lines` (whole lines, each ending in a line feed) to `path` in one write and syncs,
// fencing off a torn last line as append_line does. Without `create` a missing file is an error
// of kind not_found. When the write or the sync fails, the file is cut back to its former size
// as far as the disk lets it. Returns the file's size before the append: truncate_to that size
// undoes it.
[[nodiscard]] Result<std::uint64_t> append_lines(const fs::path& path, std::string_view lines,
                                                 bool create = true);

// append_lines without the sync, for a caller that syncs several files at once with sync_files.
[[nodiscard]] Result<std::uint64_t> append_lines_unsynced(const fs::path& path,
                                                          std::string_view lines, bool create);

// Syncs every file of `paths`, all at once (a file system can then commit them together), and
// returns the first failure.
[[nodiscard]] Result<void> sync_files(std::span<const fs::path> paths);

// Cuts `path` back to `size` bytes and syncs it: undoes appends made since it had that size.
[[nodiscard]] Result<void> truncate_to(const fs::path& path, std::uint64_t size);

// Overwrites the bytes of the existing file `path` at `offset` with `bytes`, then syncs its data.
[[nodiscard]] Result<void> write_at(const fs::path& path, std::uint64_t offset,
                                    std::string_view bytes);

// Creates `path` empty (0600) when missing; an existing file is left as it is.
[[nodiscard]] Result<void> touch(const fs::path& path);

// Replaces the content of `path` so that a crash at any moment leaves either the old or the new
// content: writes a temporary file beside it (named ".<name>.tmp-XXXXXX", see is_temp_name),
// syncs it, renames it over `path` and syncs the directory.
[[nodiscard]] Result<void> replace_file(const fs::path& path, std::string_view content);

// The two steps of replace_file, for a caller that must be able to stop between them: the synced
// temporary file beside `path` holding `content`, then its rename over `path` and the sync of the
// directory (the temporary file is removed when the rename fails).
[[nodiscard]] Result<fs::path> write_temp_beside(const fs::path& path, std::string_view content);
[[nodiscard]] Result<void> rename_into_place(const fs::path& tmp, const fs::path& path);

// Like write_temp_beside, with `prefix` followed by the bytes of `path` from `from` to its end,
// copied a block at a time.
[[nodiscard]] Result<fs::path> copy_tail_beside(const fs::path& path, std::string_view prefix,
                                                std::uint64_t from);

// Syncs the directory `dir`, so that names created, renamed or removed in it last.
[[nodiscard]] Result<void> sync_dir(const fs::path& dir);

// Removes the regular files in `dir` whose names are temporary names (see is_temp_name), left by
// a crash between the two steps above. Returns how many were removed; failures are skipped.
std::size_t remove_temp_files(const fs::path& dir);

// Creates `path` holding `content` (0600) unless it already exists, in a way that never leaves a
// partly written file: temporary file, sync, then link into place. Returns false, writing
// nothing, when `path` already existed or appeared meanwhile.
[[nodiscard]] Result<bool> create_file(const fs::path& path, std::string_view content);

// Calls `fn` for each line of `text`: a line feed ends a line, a carriage return right before it
// is dropped, and bytes after the last line feed form a last line of their own.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    fn(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Whether `name` is the name of a temporary file made by replace_file or create_file (a leftover
// of a crash when found later): "." then any name, ".tmp-" and six letters or digits. No name
// ending in an extension such as ".jsonl" is one.
bool is_temp_name(std::string_view name);

inline constexpr std::size_t default_block = 64 * 1024;

// One line of a file as the walks below hand it over; valid only during the call.
struct FileLine {
  // The line without its line feed (and a carriage return before that, as for_each_line drops
  // it); only its first max_line bytes when it is longer (then `whole` is false).
  std::string_view text;
  std::uint64_t start = 0;  // the offset of its first byte
  std::uint64_t end = 0;    // the offset just past its line feed, or the end of the file
  bool whole = true;
};

// Where a walk starts and what it holds.
struct Walk {
  // Forward: the offset of the first line. Backward: the walk ends at the line starting here.
  // Either way a line start.
  std::uint64_t from = 0;
  // A longer line is passed with `whole` false and only its first max_line bytes: no walk holds
  // more than one block and max_line bytes.
  std::size_t max_line = std::numeric_limits<std::size_t>::max();
  std::size_t block = default_block;
};

// Receives one line; returns false to end the walk early.
using LineFn = std::function<bool(const FileLine& line)>;

// Calls `fn` for each line of the file at `path` from `walk.from` on, first to last, exactly as
// for_each_line would split that part of it. Only the bytes present when the call began are read.
// Kind not_found when the file does not exist.
[[nodiscard]] Result<void> for_each_file_line(const fs::path& path, const LineFn& fn,
                                              const Walk& walk = {});

// Calls `fn` for the same lines from the last back to the one at `walk.from`, reading blocks
// backwards from the end of the file, so that the cost follows the lines visited rather than the
// size of the file.
[[nodiscard]] Result<void> for_each_file_line_backward(const fs::path& path, const LineFn& fn,
                                                       const Walk& walk = {});

}  // namespace linkhost::files
