// File helpers shared by the settings of meeting detection and the
// updater's installer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "framework/base/result.hpp"

namespace framework::files {

// The whole content of a regular file, or nothing when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Writes all of `text` to a new file next to `path` and renames it over
// `path`. The new file is flushed to the disk before the rename, so the
// file at `path` holds either the old or the new content. An existing file
// that may not be written is refused and kept; one that may keeps its mode.
Result<void> replace_file(const std::filesystem::path& path, const std::string& text);

// Creates a new, empty folder in `parent` whose name starts with `prefix`
// and ends with random characters.
Result<std::filesystem::path> make_temp_dir(const std::filesystem::path& parent, const std::string& prefix,
                                            std::error_code* error = nullptr);

// A random suffix for names of temporary files and folders.
std::string random_suffix();

// "<what> <path>: <system's text>".
Error io_error(const std::string& what, const std::filesystem::path& path, int error);

}  // namespace framework::files
