// Installing a verified update in place of the running install: unpack it
// beside the install, swap the two folders with renames on that one file
// system, roll back when the new one cannot be put in place. When the
// install's folder is not the user's to change, the installed executable
// does the whole install itself with administrator rights (privileged.hpp).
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

// The folder that is the running install: the executable's folder, or the
// bundle two levels above it when that folder's path contains "Contents/MacOS".
std::filesystem::path install_root(const std::filesystem::path& executable);

// A release folder holds, beside the executable `program`, the desktop entry
// "<program>.desktop" that the release script writes, with the line
// "X-Kestrova-Release=true". Only such a folder is ever swapped: a build tree
// or a folder of other programs (~/.local/bin, /usr/bin) never is.
inline constexpr std::string_view release_marker = "X-Kestrova-Release=true";
bool is_release_folder(const std::filesystem::path& folder, std::string_view program);

// The effects the installer uses; tests replace them.
struct InstallSteps {
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    // Runs `command` with administrator rights after the system's prompt,
    // its standard input read from the descriptor `input`.
    std::function<platform::CommandResult(const std::vector<std::string>& command, int input)> as_administrator;

    static InstallSteps system();
};

// Puts the folder `unpacked` (beside `install`, in the same parent) in the
// place of `install`: the install is moved aside, the new folder moved in
// and its time refreshed, and the old one removed. When the new one cannot
// be moved in, the old one goes back; if even that fails, the error says
// where the old version now is.
Result<void> swap_in(const std::filesystem::path& unpacked, const std::filesystem::path& install,
                     const InstallSteps& steps);

// Installs the verified release `archive` (a gzip-compressed tar, signed by
// `signature`, the Base64 of its minisign file) in place of the install of
// `executable`. When the install's parent folder may not be changed, the
// installed executable is run as the administrator to do it (it verifies
// the release again). On any failure the old install stays where it was.
Result<void> install_update(std::string_view archive, std::string_view signature,
                            const std::filesystem::path& executable, const InstallSteps& steps = InstallSteps::system());

}  // namespace framework::updater
