// Where downloads land: the file name taken from what the server suggests,
// and a destination reserved in the downloads folder so that no download
// overwrites a file, follows a link or shares its file with another.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/base/result.hpp"

namespace framework {

// The file name for a download whose server suggests `suggested`: only its
// last path component counts, and a name that would name no file of its
// own ("", ".", "..") becomes "download".
std::string download_file_name(std::string_view suggested);

// The `n`th name to try for `name` in a folder whose names may be at most
// `max_bytes` bytes long: `name` itself for 0, otherwise " (n)" inserted
// before the extension ("archive.tar.gz" -> "archive (1).tar.gz"). A name
// that does not fit is shortened before its extension and never inside a
// UTF-8 sequence.
std::string numbered_file_name(std::string_view name, unsigned n, std::size_t max_bytes);

// An empty file created for a download that nobody else had: the engine is
// then told to write over it.
struct ReservedFile {
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;
};

// Creates `folder` when it is missing and, in it, the first free name of
// `name` by numbered_file_name, exclusively: a name that is taken in any way
// (a file, a folder, a link that points nowhere) moves on to the next
// number. An error when no file can be created.
Result<ReservedFile> reserve_download_file(const std::filesystem::path& folder, std::string_view name);

// Removes a reserved file that is still the empty file the reservation made
// (after a download failed or was refused); a file that has been replaced
// or written since is left alone.
void release_reserved_file(const ReservedFile& reserved);

}  // namespace framework
