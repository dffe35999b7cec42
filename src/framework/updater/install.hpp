// Installing a verified update in place of the running install: unpack it
// beside the install, write it to the disk, swap the two folders in one
// step, remove the old one. When the install's folder is not the user's to
// change, the installed executable does the whole install itself with
// administrator rights (privileged.hpp).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "framework/base/result.hpp"
#include "platform/administrator.hpp"

namespace framework::updater {

inline constexpr std::string_view move_failed_text = "Failed to move the new app into place";
inline constexpr std::string_view no_install_text = "Failed to determine updater package extract path.";

// The folder that is the running install: the executable's folder (on
// macOS, the bundle two levels above it when that folder's path contains
// "Contents/MacOS").
std::filesystem::path install_root(const std::filesystem::path& executable);

// A release folder holds, beside the executable `program`, the desktop entry
// "<program>.desktop" that the release script writes, with the line
// "X-Kestrova-Release=true". Only such a folder is ever swapped: a build tree
// or a folder of other programs (~/.local/bin, /usr/bin) never is.
inline constexpr std::string_view release_marker = "X-Kestrova-Release=true";
bool is_release_folder(const std::filesystem::path& folder, std::string_view program);
// The same for the open folder `folder`, whose two files are looked at
// without following a link, the program a regular file that may be run (an
// execute bit). The error says what the folder lacks ("no program named
// kestrova").
Result<void> check_release_folder_at(int folder, std::string_view program);
bool is_release_folder_at(int folder, std::string_view program);

// The effects the installer uses; tests replace them.
struct InstallSteps {
    // renameat2 in the folder `dir`: `from` and `to` are relative to it (a
    // name, or a path through a folder that the install made there); with
    // RENAME_EXCHANGE in `flags` the two swap places. Answers the system's error.
    std::function<std::error_code(int dir, const std::string& from, const std::string& to, unsigned flags)> rename;
    // Runs `command` with administrator rights after the system's prompt,
    // its standard input read from the descriptor `input`.
    std::function<platform::CommandResult(const std::vector<std::string>& command, int input)> as_administrator;

    static InstallSteps system();
};

// What is done to the unpacked folder (its descriptor) before it is
// written to the disk and swapped in.
using PrepareFolder = std::function<Result<void>(int folder)>;

struct Replaced {
    Result<void> result;
    bool refused = false;  // refused for lack of permission before the install was touched
};

// Puts the release `archive` in place of the folder `name` in the open
// folder `dir` (shown as `shown_dir` in texts), everything relative to
// `dir`: folders that a killed install left beside it are removed; the
// archive is unpacked into a new folder beside it, prepared, checked to be
// a release folder of `program` (the running executable's file name),
// written to the disk, swapped with the install in one step and the old
// one removed.
// Where the file system cannot swap, the install is moved aside and the
// new folder moved in; when that fails the old one goes back, and if even
// that fails, the error says where the old version now is. On a failure
// the install stays as it was.
Replaced replace_folder_at(int dir, const std::filesystem::path& shown_dir, const std::string& name,
                           std::string_view program, std::string_view archive, const InstallSteps& steps,
                           const PrepareFolder& prepare = nullptr);

// Installs the verified release `archive` (a gzip-compressed tar, signed by
// `signature`, the Base64 of its minisign file) in place of the install of
// `executable`. When the install's parent folder may not be changed, the
// installed executable is run as the administrator to do it (it verifies
// the release again). On any failure the old install stays where it was.
Result<void> install_update(std::string_view archive, std::string_view signature,
                            const std::filesystem::path& executable, const InstallSteps& steps = InstallSteps::system());

}  // namespace framework::updater
