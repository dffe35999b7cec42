#include "framework/updater/install.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "framework/base/files.hpp"
#include "framework/updater/archive.hpp"
#include "framework/updater/privileged.hpp"
#include "framework/updater/tree.hpp"

namespace framework::updater {
namespace {

namespace fs = std::filesystem;

bool permission_denied(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
           ec == std::errc::read_only_file_system;
}

std::error_code last_error() { return {errno, std::generic_category()}; }

Error move_error(const fs::path& from, const fs::path& to, const std::error_code& ec) {
    return Error{"cannot move " + from.string() + " to " + to.string() + ": " + ec.message()};
}

bool has_release_marker(std::string_view entry) {
    while (!entry.empty()) {
        auto end = entry.find('\n');
        auto line = entry.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line == release_marker) return true;
        if (end == std::string_view::npos) break;
        entry.remove_prefix(end + 1);
    }
    return false;
}

// A folder of this install, made beside the install and held (flock) while
// the install runs, so that another install does not take it for a leftover.
struct HeldFolder {
    std::string name;
    Fd fd;
};

Result<HeldFolder> make_held_folder(int dir, const fs::path& shown_dir, const std::string& prefix,
                                    std::error_code& error) {
    for (int tries = 0;; ++tries) {
        std::string name = prefix + files::random_suffix();
        if (::mkdirat(dir, name.c_str(), 0700) != 0) {
            if (errno == EEXIST && tries < 100) continue;
            error = last_error();
            return files::io_error("cannot create a folder in", shown_dir, errno);
        }
        Fd fd = open_folder_at(dir, name);
        if (!fd) {
            error = last_error();
            return files::io_error("cannot open a folder in", shown_dir, errno);
        }
        ::flock(fd.get(), LOCK_EX | LOCK_NB);
        return HeldFolder{std::move(name), std::move(fd)};
    }
}

// Folders ".<name>.new-*" and ".<name>.old-*" beside the install that a
// killed install left: real folders that no running install holds. A link
// or a file of such a name stays as it is; nothing is followed.
void remove_leftovers(int dir, const std::string& name) {
    auto names = names_in(dir);
    if (!names) return;
    const std::string fresh = "." + name + ".new-", old = "." + name + ".old-";
    for (const auto& entry : *names) {
        if (entry.rfind(fresh, 0) != 0 && entry.rfind(old, 0) != 0) continue;
        struct stat st{};
        if (::fstatat(dir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        Fd held = open_folder_at(dir, entry);
        if (!held || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;
        (void)remove_tree_at(dir, entry);
    }
}

// Whether this user may change the folder `dir` and the folder `name` in
// it (write and search both, as the system decides for this process,
// access lists included).
bool yours_to_change(int dir, const std::string& name) {
    return ::faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) == 0 &&
           ::faccessat(dir, name.c_str(), W_OK | X_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

// After a swap: the install's time is the time of the install, and the
// swap is on the disk.
void settle(int dir, const std::string& name) {
    ::utimensat(dir, name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    ::fsync(dir);
}

Replaced swap_folders(int dir, const fs::path& shown_dir, const std::string& fresh, const std::string& name,
                      const InstallSteps& steps) {
    auto exchanged = steps.rename(dir, fresh, name, RENAME_EXCHANGE);
    if (!exchanged) {
        // The old install now has the new folder's name.
        settle(dir, name);
        (void)remove_tree_at(dir, fresh);
        return {success()};
    }
    if (exchanged != std::errc::invalid_argument)
        return {move_error(shown_dir / fresh, shown_dir / name, exchanged), permission_denied(exchanged)};

    // A file system that cannot swap: the install is moved aside, then the
    // new folder moved in, and in between there is no install.
    std::error_code aside_error;
    auto aside_dir = make_held_folder(dir, shown_dir, "." + name + ".old-", aside_error);
    if (!aside_dir) return {aside_dir.error(), permission_denied(aside_error)};
    const std::string aside = aside_dir->name + "/" + name;
    if (auto moved = steps.rename(dir, name, aside, 0); moved) {
        (void)remove_tree_at(dir, aside_dir->name);
        return {move_error(shown_dir / name, shown_dir / aside, moved), permission_denied(moved)};
    }
    if (auto moved = steps.rename(dir, fresh, name, 0); moved) {
        // Never leave the user without the app: the old install goes back.
        if (auto back = steps.rename(dir, aside, name, 0); back) {
            return {Error{move_error(shown_dir / fresh, shown_dir / name, moved).message +
                          "; the previous version could not be put back (" + back.message() + ") and is kept at " +
                          (shown_dir / aside).string()}};
        }
        (void)remove_tree_at(dir, aside_dir->name);
        return {move_error(shown_dir / fresh, shown_dir / name, moved)};
    }
    settle(dir, name);
    (void)remove_tree_at(dir, aside_dir->name);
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
#ifdef __APPLE__
    if (folder.string().find("Contents/MacOS") != std::string::npos) return folder.parent_path().parent_path();
#endif
    return folder;
}

bool is_release_folder(const fs::path& folder, std::string_view program) {
    if (program.empty()) return false;
    std::error_code ec;
    if (!fs::is_regular_file(folder / program, ec)) return false;
    auto entry = files::read_whole_file(folder / (std::string(program) + ".desktop"));
    return entry && has_release_marker(*entry);
}

Result<void> check_release_folder_at(int folder, std::string_view program) {
    const std::string name(program);
    if (name.empty() || name.find('/') != std::string::npos) return Error{"no program named " + name};
    struct stat st{};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Error{"no program named " + name};
    if (!S_ISREG(st.st_mode)) return Error{name + " is not a program that can run (not a regular file)"};
    if ((st.st_mode & 0111) == 0) return Error{name + " is not a program that can run (not executable)"};
    const std::string entry_name = name + ".desktop";
    const Error no_entry{"no release entry " + entry_name + " with the line " + std::string(release_marker)};
    Fd entry(::openat(folder, entry_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!entry || ::fstat(entry.get(), &st) != 0 || !S_ISREG(st.st_mode)) return no_entry;
    std::string text;
    char buffer[4096];
    for (ssize_t n; text.size() < (1u << 20) && (n = ::read(entry.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return no_entry;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!has_release_marker(text)) return no_entry;
    return success();
}

bool is_release_folder_at(int folder, std::string_view program) {
    return static_cast<bool>(check_release_folder_at(folder, program));
}

InstallSteps InstallSteps::system() {
    InstallSteps steps;
    steps.rename = [](int dir, const std::string& from, const std::string& to, unsigned flags) {
        if (::renameat2(dir, from.c_str(), dir, to.c_str(), flags) == 0) return std::error_code();
        return last_error();
    };
    steps.as_administrator = [](const std::vector<std::string>& command, int input) {
        return platform::run_as_administrator(command, input);
    };
    return steps;
}

Replaced replace_folder_at(int dir, const fs::path& shown_dir, const std::string& name, std::string_view program,
                           std::string_view archive, const InstallSteps& steps, const PrepareFolder& prepare) {
    // Nothing moves while a file system is mounted in the install: the swap
    // would carry it along, and the removal of the old install stops there.
    const fs::path install = shown_dir / name;
    Stuck stuck;
    auto mounted = mount_point_in(dir, name, stuck);
    if (!mounted) {
        // The install itself, or the folder that holds it, may not be looked
        // at: not this user's to change. An entry inside that cannot be read
        // or looked at is the administrator's business only where the
        // install is not the user's own to change either; a user's own locked
        // folder stays theirs, and locked.
        const bool inside = stuck.inside;
        if (inside && permission_denied(stuck.error) && yours_to_change(dir, name))
            return {Error{"The install at " + install.string() + " holds a folder that cannot be read, " +
                          (install / stuck.path).string() + ": unlock it, then try again"}};
        const Error error = inside ? Error{"Cannot look through the install at " + install.string() + ": " +
                                           mounted.error().message}
                                   : mounted.error();
        return {error, permission_denied(stuck.error)};
    }
    if (*mounted) {
        if (mounted->value().empty())
            return {Error{"The install at " + install.string() + " is a mount point: an update cannot replace it"}};
        return {Error{"The install at " + install.string() + " holds a mount point, " + (install / **mounted).string() +
                      ": unmount it, then try again"}};
    }
    remove_leftovers(dir, name);
    // Unpacked beside the install, so that the swap is one rename on one
    // file system and a full disk fails before the install is touched.
    std::error_code made_error;
    auto fresh = make_held_folder(dir, shown_dir, "." + name + ".new-", made_error);
    if (!fresh) return {fresh.error(), permission_denied(made_error)};
    auto fail = [&](Replaced failed) {
        (void)remove_tree_at(dir, fresh->name);
        return failed;
    };
    const int folder = fresh->fd.get();
    if (auto done = unpack_tar_gz(archive, folder); !done) return fail({done.error()});
    if (::fchmod(folder, 0755) != 0) return fail({files::io_error("cannot open up", shown_dir / fresh->name, errno)});
    if (prepare)
        if (auto ready = prepare(folder); !ready) return fail({ready.error()});
    // Never an install that cannot start again, and so never update itself:
    // an archive of another platform or another program, one whose files
    // lie beside its folder, one whose program is not executable.
    if (auto release = check_release_folder_at(folder, program); !release)
        return fail({Error{std::string(not_a_release_text) + release.error().message}});
    // On the disk before it is the install: a power cut after the swap
    // finds whole files.
    if (auto synced = sync_tree(folder); !synced) return fail({synced.error()});
    auto swapped = swap_folders(dir, shown_dir, fresh->name, name, steps);
    if (swapped.result) return swapped;
    return fail(std::move(swapped));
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

    Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        if (permission_denied(last_error())) return install_through_administrator(archive, signature, executable, steps);
        return files::io_error("cannot open", parent, errno);
    }
    auto replaced = replace_folder_at(dir.get(), parent, install.filename().string(), program, archive, steps);
    if (replaced.refused) return install_through_administrator(archive, signature, executable, steps);
    return replaced.result;
}

}  // namespace framework::updater
