// Unpacking an update archive (a gzip-compressed tar, libarchive).
#pragma once

#include <filesystem>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "framework/base/result.hpp"

namespace framework::updater {

// The most names an entry's path may have: far more than an app's folder
// ever nests.
inline constexpr std::size_t max_entry_depth = 256;

// Where an entry of the archive lands below the new folder: its path with
// the first component dropped; nothing for the top folder itself (or a
// file beside it). An entry that would land outside (an absolute path, a
// ".." component), one with an empty or "." name below the top folder, and
// one nested deeper than max_entry_depth are errors.
Result<std::optional<std::string>> entry_destination(std::string_view archive_path);

// True when a symbolic link at `link_path` (relative to the new folder)
// with target `target` stays inside the new folder.
bool link_stays_inside(std::string_view link_path, std::string_view target);

// The mode an entry of libarchive's file type `type` is unpacked with: 0755
// for folders, links and files that anyone may run, 0644 for other files; no
// set-user-ID, set-group-ID, sticky or world-writable bit ever.
unsigned masked_mode(unsigned type, unsigned mode);

// How an update that is no release of this app is refused: what it lacks
// follows.
inline constexpr std::string_view not_a_release_text = "The update is not a release of this app that can run: ";

// Unpacks the gzip-compressed tar `archive` into the existing, empty folder
// `destination` (a descriptor), dropping each entry's first path component:
// every entry that lands there lies under one top folder, or the archive
// is no release and is refused.
// Every entry is made below that folder one name at a time, never through
// a link. Only regular files, folders and symbolic links are unpacked, with
// masked modes (folders 0755, whatever the umask). Entries that would land
// or point outside the folder, a top folder that is not a folder, and
// entries of any other kind (devices, pipes, sockets), fail the whole
// unpacking; what was made stays for the caller to remove.
Result<void> unpack_tar_gz(std::string_view archive, int destination);
// The same, into the folder at the path `destination`.
Result<void> unpack_tar_gz(std::string_view archive, const std::filesystem::path& destination);

}  // namespace framework::updater
