// In-place overwrites left for a later sync, for the stores that order their own syncs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace linkhost::files {

// Overwrites the bytes of the existing file `path` at `offset` with `bytes`, as write_at does,
// without the sync: the bytes outlive the process, not a power cut, until something syncs the
// file.
[[nodiscard]] Result<void> write_at_unsynced(const std::filesystem::path& path,
                                             std::uint64_t offset, std::string_view bytes);

// Syncs the data of the existing file `path` (and what reading it back needs, not its times):
// what write_at_unsynced wrote there is then on the disk.
[[nodiscard]] Result<void> sync_data(const std::filesystem::path& path);

}  // namespace linkhost::files
