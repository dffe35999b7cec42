#include "framework/updater/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace framework::updater {
namespace {

// Where an entry is, as the system says without following a link or
// starting an automount: its mount and its device. A bind mount of the same
// file system has the same st_dev as the folder it is mounted in, so only
// the mount tells it apart; a btrfs subvolume has only a device of its own.
struct Mount {
    std::uint64_t id = 0;
    dev_t device = 0;
    bool root = false;    // a file system is mounted right there
    bool folder = false;  // the entry is a folder
};

// The mount of `name` in `dir` ("": of `dir` itself); errno is left as the
// system set it when it answers nothing.
std::optional<Mount> mount_at(int dir, const std::string& name) {
    struct statx sx{};
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name.empty() ? AT_EMPTY_PATH : 0);
    if (::statx(dir, name.c_str(), flags, STATX_TYPE | STATX_MNT_ID, &sx) != 0) return std::nullopt;
    // A kernel that does not name the mount (before 5.8): no walk can tell
    // where another file system starts, so none goes on.
    if ((sx.stx_mask & STATX_MNT_ID) == 0) {
        errno = ENOTSUP;
        return std::nullopt;
    }
    const bool root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    return Mount{sx.stx_mnt_id, makedev(sx.stx_dev_major, sx.stx_dev_minor), root, S_ISDIR(sx.stx_mode)};
}

// Whether `entry` is where another file system starts, seen from a walk
// that started on the folder `walked`. The mount says so: another mount,
// or the root of one (a file system mounted on a folder of the same mount).
// A folder's device is looked at too: a folder on the same mount with a
// device of its own is a btrfs subvolume, which may be mounted elsewhere as
// well, so it is a boundary like a mount. A file's device never is: on an
// overlay whose layers lie on different file systems, folders show the
// overlay's device and files their layer's.
bool is_mount_point(const Mount& entry, const Mount& walked) {
    return entry.root || entry.id != walked.id || (entry.folder && entry.device != walked.device);
}

Error mount_point_error(const std::string& shown) {
    return Error{shown + " is a mount point: it is left as it is, with what is mounted there"};
}

// Opens the folder `name` in `dir` as open_folder_at does, but only on the
// mount `walked`: a folder where another file system (or a bind mount of
// the same one) is mounted is never opened, errno EXDEV.
Fd open_folder_on(int dir, const std::string& name, const Mount& walked) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    Fd fd(static_cast<int>(::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how)));
    // Without openat2 (an older kernel, or a sandbox that refuses it) the
    // open itself may cross; the look at what was opened below does not.
    if (!fd && (errno == ENOSYS || errno == EPERM)) fd = open_folder_at(dir, name);
    if (!fd) return fd;
    auto held = mount_at(fd.get(), "");
    if (!held) return Fd();
    if (is_mount_point(*held, walked)) {
        errno = EXDEV;
        return Fd();
    }
    return fd;
}

// What a walk does at a mount point below its folder, shown as its path
// from there; the mount point is neither visited nor entered.
using AtMountPoint = std::function<Result<void>(const std::string& shown)>;

// The names in the folder `dir`, or none with `error` set to the system's
// error from the call that failed.
std::optional<std::vector<std::string>> list_names(int dir, int& error) {
    int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) {
        error = errno;
        return std::nullopt;
    }
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        error = errno;
        ::close(copy);
        return std::nullopt;
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
        errno = 0;
    }
    error = errno;
    ::closedir(listing);
    if (error != 0) return std::nullopt;
    return names;
}

// A walk below the folder `dir` (shown as `shown`, its path from the
// walked folder: "" for that folder itself) that started on the folder
// `walked`. Where the walk itself fails, `stuck` (when given) says where
// and why.
Result<void> walk(int dir, const Mount& walked, const std::string& shown, const Visit& visit,
                  const AtMountPoint& at_mount_point, Stuck* stuck) {
    // The error of the call that failed, taken from it at once.
    auto stop = [&](bool inside, const std::string& at, const std::string& what, int error) -> Result<void> {
        if (stuck) *stuck = Stuck{inside, at, {error, std::generic_category()}};
        return system_error_text(what, error);
    };
    const std::string here = shown.empty() ? "the folder" : shown;
    int error = 0;
    auto names = list_names(dir, error);
    if (!names) return stop(!shown.empty(), shown, "cannot read " + here, error);
    for (const auto& name : *names) {
        const std::string path = shown.empty() ? name : shown + "/" + name;
        struct stat st{};
        std::optional<Mount> mount;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !(mount = mount_at(dir, name))) {
            error = errno;
            if (error == ENOENT) continue;
            // The entry itself refused the look (another account's FUSE
            // mount, a security module's denial): its folder could be read.
            return stop(true, path, "cannot look at " + path, error);
        }
        if (is_mount_point(*mount, walked)) {
            if (auto done = at_mount_point(path); !done) return done;
            continue;
        }
        if (auto done = visit(dir, name, st); !done) return done;
        if (!S_ISDIR(st.st_mode)) continue;
        Fd below = open_folder_on(dir, name, walked);
        if (!below && errno == EXDEV) {
            // Mounted since it was looked at: as any other mount point.
            if (auto done = at_mount_point(path); !done) return done;
            continue;
        }
        if (!below) {
            error = errno;
            return stop(true, path, "cannot open " + path, error);
        }
        if (auto done = walk(below.get(), walked, path, visit, at_mount_point, stuck); !done) return done;
    }
    return success();
}

Result<void> remove_tree_on(int dir, const std::string& name, const Mount& walked, const std::string& shown) {
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? success() : system_error_text("cannot remove " + shown, errno);
    auto mount = mount_at(dir, name);
    if (!mount) return errno == ENOENT ? success() : system_error_text("cannot remove " + shown, errno);
    if (is_mount_point(*mount, walked)) return mount_point_error(shown);
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
            return system_error_text("cannot remove " + shown, errno);
        return success();
    }
    Fd below = open_folder_on(dir, name, walked);
    if (!below && errno == EXDEV) return mount_point_error(shown);
    if (!below) return system_error_text("cannot remove " + shown, errno);
    auto names = names_in(below.get());
    if (!names) return names.error();
    // All that may go goes; what may not (a mount point) stays, with the
    // folders on the way to it, and the first such is the error.
    Result<void> first = success();
    for (const auto& entry : *names) {
        auto removed = remove_tree_on(below.get(), entry, walked, shown + "/" + entry);
        if (!removed && first) first = removed;
    }
    if (!first) return first;
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return system_error_text("cannot remove " + shown, errno);
    return success();
}

}  // namespace

Error system_error_text(const std::string& what, int error) { return Error{what + ": " + std::strerror(error)}; }

Fd open_folder_at(int dir, const std::string& name) {
    return Fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Result<std::vector<std::string>> names_in(int dir) {
    int error = 0;
    auto names = list_names(dir, error);
    if (!names) return system_error_text("cannot read a folder", error);
    return std::move(*names);
}

Result<void> for_each_below(int dir, const Visit& visit) {
    auto mount = mount_at(dir, "");
    if (!mount) return system_error_text("cannot look at a folder", errno);
    return walk(
        dir, *mount, "", visit, [](const std::string& shown) -> Result<void> { return mount_point_error(shown); },
        nullptr);
}

Result<void> remove_tree_at(int dir, const std::string& name) {
    auto mount = mount_at(dir, "");
    if (!mount) return system_error_text("cannot remove " + name, errno);
    return remove_tree_on(dir, name, *mount, name);
}

Result<std::optional<std::string>> mount_point_in(int dir, const std::string& name, Stuck& stuck) {
    // Called right after the call that failed, before anything else may
    // change errno.
    auto fail = [&](const char* what) -> Result<std::optional<std::string>> {
        const int error = errno;
        stuck = Stuck{false, "", {error, std::generic_category()}};
        return system_error_text(what + name, error);
    };
    auto outer = mount_at(dir, "");
    if (!outer) return fail("cannot look at the folder of ");
    auto mount = mount_at(dir, name);
    if (!mount) return fail("cannot look at ");
    if (is_mount_point(*mount, *outer)) return std::optional<std::string>("");
    Fd folder = open_folder_on(dir, name, *outer);
    if (!folder && errno == EXDEV) return std::optional<std::string>("");
    if (!folder) return fail("cannot open ");
    std::optional<std::string> found;
    auto walked = walk(
        folder.get(), *outer, "", [](int, const std::string&, const struct stat&) { return success(); },
        [&](const std::string& shown) -> Result<void> {
            found = shown;
            return Error{};  // the first is enough
        },
        &stuck);
    if (found) return found;
    if (!walked) return walked.error();
    return std::optional<std::string>();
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
