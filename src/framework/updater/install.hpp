// Installing an unpacked update in place of the running install: swap the
// folders, roll back when the new one cannot be put in place, and ask for
// administrator rights when the install's folder is not ours to change.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "framework/result.hpp"

namespace framework::updater {

inline constexpr std::string_view move_failed_text = "Failed to move the new app into place";

// The folder that is the running install: the executable's folder, or the
// bundle two levels above it when that folder's path contains "Contents/MacOS".
std::filesystem::path install_root(const std::filesystem::path& executable);

// The effects the installer uses; tests replace them.
struct InstallSteps {
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    // Runs an argv list with administrator rights; true when it ran and succeeded.
    std::function<bool(const std::vector<std::string>& command)> as_administrator;
    // Where the update is unpacked when the install's parent is not writable.
    std::filesystem::path fallback_temp;

    static InstallSteps system();
};

// The command that swaps the folders with administrator rights: a fixed
// script, with the paths as its arguments (never part of the script).
std::vector<std::string> privileged_swap_command(const std::filesystem::path& install,
                                                 const std::filesystem::path& unpacked,
                                                 const std::filesystem::path& aside);

// Unpacks `archive` (a verified gzip-compressed tar) next to `install` and
// swaps it in. On any failure the old install stays where it was.
Result<void> install_update(std::string_view archive, const std::filesystem::path& install,
                            const InstallSteps& steps = InstallSteps::system());

}  // namespace framework::updater
