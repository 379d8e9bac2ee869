// Small POSIX file helpers shared by the stores and the identity: whole reads, synced line
// appends, crash-safe replacement and creation, owner-only permissions. Every descriptor is
// opened close-on-exec and closed before the call returns; EINTR is retried; errors name the
// operation, the path and the system's reason.
//
//   auto text = files::read_file(dir / "a.jsonl");          // kind not_found when absent
//   auto ok = files::append_line(dir / "a.jsonl", R"({"x":1})");
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace linkhost::files {

namespace fs = std::filesystem;

// An error for the failed system call `op` on `path` with errno value `err`.
Error os_error(std::string_view op, const fs::path& path, int err);

// Creates `dir` and its missing parents with owner-only permissions (0700).
[[nodiscard]] Result<void> make_dirs(const fs::path& dir);

// The whole content of `path`; kind not_found when it does not exist.
[[nodiscard]] Result<std::string> read_file(const fs::path& path);

// Appends `line` and a line feed to `path` (created 0600 when missing) in one write, then syncs.
// When the file is not empty and its last byte is not a line feed (a write torn by a crash), a
// line feed is written first so that `line` stays a whole line.
[[nodiscard]] Result<void> append_line(const fs::path& path, std::string_view line);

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

// Receives one line, valid only during the call; returns false to end the walk early.
using LineFn = std::function<bool(std::string_view line)>;

inline constexpr std::size_t default_block = 64 * 1024;

// Calls `fn` for each line of the file at `path`, first to last, exactly as for_each_line would
// on its whole content, reading `block` bytes at a time. Only the bytes present when the call
// began are read. Kind not_found when the file does not exist.
[[nodiscard]] Result<void> for_each_file_line(const fs::path& path, const LineFn& fn,
                                              std::size_t block = default_block);

// Calls `fn` for the same lines as for_each_file_line but from the last to the first, reading
// blocks backwards from the end of the file, so that the cost follows the lines visited rather
// than the size of the file. A block grows as needed to hold a long line.
[[nodiscard]] Result<void> for_each_file_line_backward(const fs::path& path, const LineFn& fn,
                                                       std::size_t block = default_block);

}  // namespace linkhost::files
