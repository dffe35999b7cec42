#include "framework/updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "framework/base/files.hpp"
#include "framework/updater/archive.hpp"
#include "framework/updater/privileged.hpp"

namespace framework::updater {
namespace {

namespace fs = std::filesystem;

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

struct Swap {
    Result<void> result;
    bool aside_refused = false;  // the install may not be moved: nothing was changed
};

Swap swap_folders(const fs::path& unpacked, const fs::path& install, const InstallSteps& steps) {
    const fs::path parent = install.parent_path().empty() ? fs::path(".") : install.parent_path();
    const std::string name = install.filename().string();
    std::error_code aside_error;
    auto aside_dir = files::make_temp_dir(parent, "." + name + ".old-", &aside_error);
    if (!aside_dir) return {aside_dir.error(), permission_denied(aside_error)};
    const fs::path aside = *aside_dir / name;
    if (auto moved = steps.rename(install, aside); moved) {
        remove_quietly(*aside_dir);
        return {move_error(install, aside, moved), permission_denied(moved)};
    }
    if (auto moved = steps.rename(unpacked, install); moved) {
        // Never leave the user without the app: the old install goes back.
        if (auto back = steps.rename(aside, install); back) {
            return {Error{move_error(unpacked, install, moved).message + "; the previous version could not be put back (" +
                          back.message() + ") and is kept at " + aside.string()}};
        }
        remove_quietly(*aside_dir);
        return {move_error(unpacked, install, moved)};
    }
    ::utimensat(AT_FDCWD, install.c_str(), nullptr, 0);
    remove_quietly(*aside_dir);
    return {success()};
}

// The installed executable, run as the administrator, does the install.
Result<void> install_through_administrator(std::string_view archive, std::string_view signature,
                                           const fs::path& executable, const InstallSteps& steps) {
    auto input = sealed_helper_input(signature, archive);
    if (!input) return input.error();
    auto ran = steps.as_administrator({executable.string(), std::string(install_helper_argument)}, *input);
    ::close(*input);
    if (ran.status == 0) return success();
    std::string text = ran.error_output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The helper ran and says why it failed; anything else is a prompt that
    // was refused or cancelled, or a helper that could not run.
    if (ran.status == helper_failed_status && !text.empty()) return Error{text};
    return Error{std::string(move_failed_text)};
}

}  // namespace

fs::path install_root(const fs::path& executable) {
    fs::path folder = executable.parent_path();
    if (folder.string().find("Contents/MacOS") != std::string::npos) return folder.parent_path().parent_path();
    return folder;
}

bool is_release_folder(const fs::path& folder, std::string_view program) {
    if (program.empty()) return false;
    std::error_code ec;
    if (!fs::is_regular_file(folder / program, ec)) return false;
    auto entry = files::read_whole_file(folder / (std::string(program) + ".desktop"));
    if (!entry) return false;
    std::string_view rest = *entry;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line == release_marker) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

InstallSteps InstallSteps::system() {
    InstallSteps steps;
    steps.rename = [](const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec;
    };
    steps.as_administrator = [](const std::vector<std::string>& command, int input) {
        return platform::run_as_administrator(command, input);
    };
    return steps;
}

Result<void> swap_in(const fs::path& unpacked, const fs::path& install, const InstallSteps& steps) {
    return swap_folders(unpacked, install, steps).result;
}

Result<void> install_update(std::string_view archive, std::string_view signature, const fs::path& executable_path,
                            const InstallSteps& steps) {
    std::error_code ec;
    const fs::path executable = fs::absolute(executable_path, ec).lexically_normal();
    const fs::path install = install_root(executable);
    const fs::path parent = install.parent_path();
    const std::string program = executable.filename().string();
    if (install.empty() || !install.has_filename() || !is_release_folder(install, program))
        return Error{std::string(no_install_text)};

    // Unpack beside the install, so that the swap is two renames on one file
    // system and a full disk fails before the install is touched.
    std::error_code temp_error;
    auto unpacked = files::make_temp_dir(parent, "." + install.filename().string() + ".new-", &temp_error);
    if (!unpacked) {
        if (permission_denied(temp_error)) return install_through_administrator(archive, signature, executable, steps);
        return unpacked.error();
    }
    if (auto done = unpack_tar_gz(archive, *unpacked); !done) {
        remove_quietly(*unpacked);
        return done.error();
    }
    ::chmod(unpacked->c_str(), 0755);
    auto swapped = swap_folders(*unpacked, install, steps);
    if (swapped.result) return success();
    remove_quietly(*unpacked);
    if (swapped.aside_refused) return install_through_administrator(archive, signature, executable, steps);
    return swapped.result;
}

}  // namespace framework::updater
