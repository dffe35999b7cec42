#include "framework/updater/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace framework::updater {

Error system_error_text(const std::string& what, int error) { return Error{what + ": " + std::strerror(error)}; }

Fd open_folder_at(int dir, const std::string& name) {
    return Fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Result<std::vector<std::string>> names_in(int dir) {
    int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return system_error_text("cannot read a folder", errno);
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        int error = errno;
        ::close(copy);
        return system_error_text("cannot read a folder", error);
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
        errno = 0;
    }
    int error = errno;
    ::closedir(listing);
    if (error != 0) return system_error_text("cannot read a folder", error);
    return names;
}

Result<void> for_each_below(int dir, const Visit& visit) {
    auto names = names_in(dir);
    if (!names) return names.error();
    for (const auto& name : *names) {
        struct stat st{};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return system_error_text("cannot look at " + name, errno);
        }
        if (auto done = visit(dir, name, st); !done) return done;
        if (!S_ISDIR(st.st_mode)) continue;
        Fd below = open_folder_at(dir, name);
        if (!below) return system_error_text("cannot open " + name, errno);
        if (auto done = for_each_below(below.get(), visit); !done) return done;
    }
    return success();
}

Result<void> remove_tree_at(int dir, const std::string& name) {
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? success() : system_error_text("cannot remove " + name, errno);
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
            return system_error_text("cannot remove " + name, errno);
        return success();
    }
    Fd below = open_folder_at(dir, name);
    if (!below) return system_error_text("cannot remove " + name, errno);
    auto names = names_in(below.get());
    if (!names) return names.error();
    for (const auto& entry : *names)
        if (auto removed = remove_tree_at(below.get(), entry); !removed) return removed;
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return system_error_text("cannot remove " + name, errno);
    return success();
}

Result<void> sync_tree(int dir) {
    auto synced = for_each_below(dir, [](int folder, const std::string& name, const struct stat& st) -> Result<void> {
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return success();
        Fd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd || ::fsync(fd.get()) != 0) return system_error_text("cannot write " + name + " to the disk", errno);
        return success();
    });
    if (!synced) return synced;
    if (::fsync(dir) != 0) return system_error_text("cannot write the new folder to the disk", errno);
    return success();
}

}  // namespace framework::updater
