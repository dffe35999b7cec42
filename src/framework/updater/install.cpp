#include "framework/updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "framework/files.hpp"
#include "framework/updater/archive.hpp"
#include "platform/administrator.hpp"

namespace framework::updater {
namespace {

namespace fs = std::filesystem;

// Moves the install aside, puts the new folder in its place (putting the
// old one back when that fails), refreshes its time and removes the old one.
constexpr const char* swap_script =
    "install=$1; new=$2; aside=$3\n"
    "/bin/mv -T -- \"$install\" \"$aside\" || exit 1\n"
    "if ! /bin/mv -T -- \"$new\" \"$install\"; then /bin/mv -T -- \"$aside\" \"$install\"; exit 1; fi\n"
    "/usr/bin/touch -c -- \"$install\"\n"
    "/bin/rm -rf -- \"$aside\"\n"
    "exit 0\n";

bool permission_denied(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
           ec == std::errc::read_only_file_system;
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

Error move_error(const fs::path& from, const fs::path& to, const std::error_code& ec) {
    return Error{"cannot move " + from.string() + " to " + to.string() + ": " + ec.message()};
}

Result<void> swap_as_administrator(const fs::path& install, const fs::path& unpacked, const InstallSteps& steps) {
    auto aside = install.parent_path() / ("." + install.filename().string() + ".old-" + files::random_suffix());
    if (!steps.as_administrator(privileged_swap_command(install, unpacked, aside))) {
        remove_quietly(unpacked);
        return Error{std::string(move_failed_text)};
    }
    return success();
}

}  // namespace

fs::path install_root(const fs::path& executable) {
    fs::path folder = executable.parent_path();
    if (folder.string().find("Contents/MacOS") != std::string::npos) return folder.parent_path().parent_path();
    return folder;
}

InstallSteps InstallSteps::system() {
    InstallSteps steps;
    steps.rename = [](const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec;
    };
    steps.as_administrator = [](const std::vector<std::string>& command) {
        return platform::run_as_administrator(command);
    };
    std::error_code ec;
    steps.fallback_temp = fs::temp_directory_path(ec);
    if (ec) steps.fallback_temp = "/tmp";
    return steps;
}

std::vector<std::string> privileged_swap_command(const fs::path& install, const fs::path& unpacked,
                                                 const fs::path& aside) {
    return {"/bin/sh", "-c", swap_script, "kestrova-update", install.string(), unpacked.string(), aside.string()};
}

Result<void> install_update(std::string_view archive, const fs::path& install_path, const InstallSteps& steps) {
    std::error_code ec;
    fs::path install = fs::absolute(install_path, ec).lexically_normal();
    if (!install.has_filename()) install = install.parent_path();
    const fs::path parent = install.parent_path();
    const std::string name = install.filename().string();

    // Unpack next to the install, so the swap is two renames on one file
    // system; where that is not allowed, in the temporary folder.
    std::error_code temp_error;
    auto unpacked = files::make_temp_dir(parent, "." + name + ".new-", &temp_error);
    if (!unpacked && permission_denied(temp_error)) unpacked = files::make_temp_dir(steps.fallback_temp, name + ".new-");
    if (!unpacked) return unpacked.error();
    if (auto done = unpack_tar_gz(archive, *unpacked); !done) {
        remove_quietly(*unpacked);
        return done.error();
    }

    std::error_code aside_error;
    auto aside_dir = files::make_temp_dir(parent, "." + name + ".old-", &aside_error);
    if (!aside_dir) {
        if (permission_denied(aside_error)) return swap_as_administrator(install, *unpacked, steps);
        remove_quietly(*unpacked);
        return aside_dir.error();
    }
    const fs::path aside = *aside_dir / name;
    if (auto moved = steps.rename(install, aside); moved) {
        remove_quietly(*aside_dir);
        if (permission_denied(moved)) return swap_as_administrator(install, *unpacked, steps);
        remove_quietly(*unpacked);
        return move_error(install, aside, moved);
    }
    if (auto moved = steps.rename(*unpacked, install); moved) {
        // Never leave the user without the app: the old install goes back.
        if (auto back = steps.rename(aside, install); back) {
            remove_quietly(*unpacked);
            return Error{move_error(*unpacked, install, moved).message + "; the previous version could not be put back (" +
                         back.message() + ") and is kept at " + aside.string()};
        }
        remove_quietly(*unpacked);
        remove_quietly(*aside_dir);
        return move_error(*unpacked, install, moved);
    }
    ::utimensat(AT_FDCWD, install.c_str(), nullptr, 0);
    remove_quietly(*aside_dir);
    return success();
}

}  // namespace framework::updater
