// File helpers shared by the settings of meeting detection and the
// updater's installer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "framework/base/result.hpp"

namespace framework::files {

// The whole content of a regular file, or nothing when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// How long a temporary file of a process that this one does not see stays
// unchanged before a write takes it for one left behind. Not seeing the
// process does not mean that it ended: a writer in another PID namespace (a
// container, a sandbox) or on another machine that shares the folder over
// NFS is invisible here, and its file is gone from under its rename if it is
// taken. A write renames its file within moments of making it; minutes more
// cover the clocks of two machines that differ a little.
inline constexpr std::chrono::minutes leftover_age{10};

// Writes all of `text` to a new file next to `path` and renames it over
// `path`. The new file is flushed to the disk before the rename and the
// folder after it, so the file at `path` holds either the old or the new
// content. An existing file that may not be written is refused and kept;
// one that may keeps its mode.
//
// When `path` is a symbolic link (or a chain of them, up to 40), the file
// it leads to is replaced in its own folder and the links stay as they
// are; a link that leads to no file, to something other than a file, or
// into a folder that may not be written fails the write.
//
// Temporary files of earlier writes whose process no longer runs (the
// process ended between creating and renaming one) are removed from the
// folder of `path` and from that of the file it leads to, once nothing has
// changed them for `leftover_after` up to `now`.
Result<void> replace_file(const std::filesystem::path& path, const std::string& text,
                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                          std::chrono::system_clock::duration leftover_after = leftover_age);

// The process that made `entry` when it is the name of one of
// replace_file's temporary files for the file named `file_name`.
std::optional<pid_t> temp_file_pid(std::string_view entry, std::string_view file_name);

// Creates a new, empty folder in `parent` whose name starts with `prefix`
// and ends with random characters.
Result<std::filesystem::path> make_temp_dir(const std::filesystem::path& parent, const std::string& prefix,
                                            std::error_code* error = nullptr);

// A random suffix for names of temporary files and folders.
std::string random_suffix();

// "<what> <path>: <system's text>".
Error io_error(const std::string& what, const std::filesystem::path& path, int error);

}  // namespace framework::files
