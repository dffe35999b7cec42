// Unpacking an update archive (a gzip-compressed tar, libarchive).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace framework::updater {

// Where an entry of the archive lands below the new folder: its path with
// the first component dropped; nothing for the top folder itself. An entry
// that would land outside (an absolute path, a ".." component) is an error.
Result<std::optional<std::string>> entry_destination(std::string_view archive_path);

// True when a symbolic link at `link_path` (relative to the new folder)
// with target `target` stays inside the new folder.
bool link_stays_inside(std::string_view link_path, std::string_view target);

// Unpacks the gzip-compressed tar `archive` into the existing, empty folder
// `destination`, dropping each entry's first path component. Entries that
// would land or point outside the folder fail the whole unpacking.
Result<void> unpack_tar_gz(std::string_view archive, const std::filesystem::path& destination);

}  // namespace framework::updater
