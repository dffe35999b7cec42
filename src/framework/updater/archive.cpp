// Unpacking with libarchive, refusing entries that leave the new folder.
#include "framework/updater/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "framework/updater/tree.hpp"

namespace framework::updater {
namespace {

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto part = path.substr(0, slash);
        if (!part.empty()) out.push_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

std::string join(const std::vector<std::string_view>& parts, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (!out.empty()) out += '/';
        out += parts[i];
    }
    return out;
}

Error escape(std::string_view path, std::string_view why) {
    return Error{"The update archive holds an entry that would be written outside the new app's folder (" +
                 std::string(path) + ": " + std::string(why) + ")"};
}

Error archive_error(archive* a, std::string_view what) {
    const char* text = archive_error_string(a);
    std::string message = std::string(what) + ": " + (text ? text : "unknown error");
    if (int error = archive_errno(a); error > 0) {
        std::string system = std::strerror(error);
        if (message.find(system) == std::string::npos) message += " (" + system + ")";
    }
    return Error{message};
}

// What an app folder holds: files, folders and symbolic links.
bool app_folder_kind(unsigned type) { return type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK; }

std::string_view kind_text(unsigned type) {
    switch (type) {
        case AE_IFCHR: return "a character device";
        case AE_IFBLK: return "a block device";
        case AE_IFIFO: return "a named pipe";
        case AE_IFSOCK: return "a socket";
        default: return "an entry of an unknown kind";
    }
}


Error unpack_error(const std::string& name, int error) {
    return Error{"cannot unpack " + name + ": " + std::strerror(error)};
}

// The folder that holds `path` (checked by entry_destination) below the
// folder `root`, reached one name at a time and never through a link.
// Missing folders on the way are made (0755) when `make` is set; `last` is
// the path's last name.
Result<Fd> open_parent(int root, std::string_view path, const std::string& name, bool make, std::string& last) {
    Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current) return unpack_error(name, errno);
    auto parts = components(path);
    last = std::string(parts.back());
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string part(parts[i]);
        Fd next = open_folder_at(current.get(), part);
        if (!next && errno == ENOENT && make) {
            if (::mkdirat(current.get(), part.c_str(), 0700) != 0 && errno != EEXIST) return unpack_error(name, errno);
            next = open_folder_at(current.get(), part);
            if (next && ::fchmod(next.get(), 0755) != 0) return unpack_error(name, errno);
        }
        if (!next) {
            int error = errno;
            struct stat st{};
            if (error == ELOOP ||
                (::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)))
                return escape(name, "a path through a link");
            return unpack_error(name, error);
        }
        current = std::move(next);
    }
    return current;
}

// Makes room for a new entry `last` in `folder`: an earlier file or link of
// that name goes (the later entry wins, as with tar); a folder stays and
// is an error.
Result<void> clear_place(int folder, const std::string& last, const std::string& name) {
    struct stat st{};
    if (::fstatat(folder, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? success() : unpack_error(name, errno);
    if (S_ISDIR(st.st_mode)) return unpack_error(name, EISDIR);
    if (::unlinkat(folder, last.c_str(), 0) != 0) return unpack_error(name, errno);
    return success();
}

struct timespec entry_time(archive_entry* entry) {
    if (!archive_entry_mtime_is_set(entry)) return {0, UTIME_NOW};
    return {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
}

Result<void> make_folder(int folder, const std::string& last, const std::string& name) {
    struct stat st{};
    if (::fstatat(folder, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        if (auto cleared = clear_place(folder, last, name); !cleared) return cleared;
    if (::mkdirat(folder, last.c_str(), 0700) != 0 && errno != EEXIST) return unpack_error(name, errno);
    Fd made = open_folder_at(folder, last);
    if (!made || ::fchmod(made.get(), 0755) != 0) return unpack_error(name, errno);
    return success();
}

Result<void> write_file(archive* in, int folder, const std::string& last, archive_entry* entry, unsigned mode,
                        const std::string& name) {
    if (auto cleared = clear_place(folder, last, name); !cleared) return cleared;
    Fd file(::openat(folder, last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return unpack_error(name, errno);
    const void* block;
    std::size_t size;
    la_int64_t offset;
    int rc;
    while ((rc = archive_read_data_block(in, &block, &size, &offset)) == ARCHIVE_OK) {
        const char* data = static_cast<const char*>(block);
        while (size > 0) {
            ssize_t n = ::pwrite(file.get(), data, size, offset);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return unpack_error(name, n < 0 ? errno : EIO);
            data += n;
            size -= static_cast<std::size_t>(n);
            offset += n;
        }
    }
    if (rc != ARCHIVE_EOF) return archive_error(in, "cannot read the update archive");
    // A hole at the end of a sparse file.
    if (archive_entry_size_is_set(entry) && ::ftruncate(file.get(), archive_entry_size(entry)) != 0)
        return unpack_error(name, errno);
    const struct timespec times[2] = {{0, UTIME_NOW}, entry_time(entry)};
    if (::fchmod(file.get(), mode) != 0 || ::futimens(file.get(), times) != 0) return unpack_error(name, errno);
    return success();
}

// Links that each stay inside on their own can still lead out together ("d"
// to ".", then "e" to "d/.."): each link, resolved as unpacked, must stay
// below the new folder. One that leads nowhere stays as it is.
Result<void> links_stay_inside(int root, const std::vector<std::string>& links) {
    for (const auto& link : links) {
        struct open_how how{};
        how.flags = O_PATH | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        long fd = ::syscall(SYS_openat2, root, link.c_str(), &how, sizeof how);
        if (fd >= 0) {
            ::close(static_cast<int>(fd));
            continue;
        }
        if (errno == ENOENT || errno == ENOTDIR) continue;
        return escape(link, "a link pointing outside");
    }
    return success();
}

// The target of `name` in `folder` when it is a symbolic link; nothing
// for any other kind of entry.
Result<std::optional<std::string>> symbolic_link_target(int folder, const std::string& name,
                                                        const std::string& shown) {
    struct stat st{};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return unpack_error(shown, errno);
    if (!S_ISLNK(st.st_mode)) return std::optional<std::string>{};
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (n < 0) return unpack_error(shown, errno);
    if (static_cast<std::size_t>(n) >= target.size()) return unpack_error(shown, ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(n));
    return std::optional<std::string>{std::move(target)};
}

std::string top_of(std::string_view path) { return std::string(path.substr(0, path.find('/'))); }

}  // namespace

unsigned masked_mode(unsigned type, unsigned mode) {
    if (type == AE_IFDIR || type == AE_IFLNK) return 0755;
    return (mode & 0111) != 0 ? 0755 : 0644;
}

Result<std::optional<std::string>> entry_destination(std::string_view archive_path) {
    if (!archive_path.empty() && archive_path.front() == '/') return escape(archive_path, "an absolute path");
    // Slashes at the end only mark a folder.
    std::string_view path = archive_path;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::vector<std::string_view> parts;
    for (std::string_view rest = path;;) {
        auto slash = rest.find('/');
        parts.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    for (auto part : parts)
        if (part == "..") return escape(archive_path, "a \"..\" component");
    if (parts.size() <= 1) return std::optional<std::string>{};
    // Below the top folder every name is a new entry of its own: an empty
    // or "." name would stand for a folder that is already there (with
    // "<top>/.", the new folder itself).
    for (std::size_t i = 1; i < parts.size(); ++i)
        if (parts[i].empty() || parts[i] == ".")
            return Error{"The update archive holds an entry with an empty or \".\" name below its top folder (" +
                         std::string(archive_path) + ")"};
    if (parts.size() > max_entry_depth)
        return Error{"The update archive holds an entry nested deeper than an app's folder ever is (" +
                     std::string(archive_path) + ")"};
    return std::optional<std::string>{join(parts, 1)};
}

bool link_stays_inside(std::string_view link_path, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    auto where = components(link_path);
    if (!where.empty()) where.pop_back();  // the link's own folder
    std::size_t depth = 0;
    for (auto part : where)
        if (part != ".") ++depth;
    for (auto part : components(target)) {
        if (part == ".") continue;
        if (part == "..") {
            if (depth == 0) return false;
            --depth;
        } else {
            ++depth;
        }
    }
    return true;
}

Result<void> unpack_tar_gz(std::string_view bytes, int destination) {
    std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), archive_read_free);
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return archive_error(in.get(), "cannot read the update archive");

    std::vector<std::string> links;  // where links were made, to resolve at the end
    // A release is one folder: what lies under a second top name would be
    // merged into it. That folder's own entry must be a folder: a file or
    // link of its name is refused, in whatever order.
    std::optional<std::string> the_top;  // the top of the entries that land
    std::set<std::string> tops_not_folders;
    auto not_a_folder = [](const std::string& name) {
        return Error{"The update archive's top folder is not a folder (" + name + ")"};
    };
    auto one_top = [&](const std::string& top) -> Result<void> {
        if (!the_top) the_top = top;
        if (top == *the_top) return success();
        return Error{std::string(not_a_release_text) + "its files lie under more than one top folder (" + *the_top +
                     ", " + top + ")"};
    };
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return archive_error(in.get(), "cannot read the update archive");
        const char* entry_name = archive_entry_pathname(entry);
        if (!entry_name) return Error{"cannot read the update archive: an entry without a name"};
        const std::string name = entry_name;
        auto dest = entry_destination(name);
        if (!dest) return dest.error();
        const auto type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        const std::string top = top_of(name);
        if (!*dest) {
            // The top folder itself (made already), or a file beside it: never written.
            if (type != AE_IFDIR || hardlink) {
                tops_not_folders.insert(top);
                if (the_top == top) return not_a_folder(name);
            }
            continue;
        }
        if (auto one = one_top(top); !one) return one;
        if (tops_not_folders.count(top)) return not_a_folder(top);
        if (type == AE_IFLNK && !hardlink) {
            // A link without a target would be written as a plain file.
            const char* target = archive_entry_symlink(entry);
            if (!target || !*target) return Error{"The update archive holds a link without a target (" + name + ")"};
            if (!link_stays_inside(**dest, target)) return escape(name, "a link pointing outside");
        }
        if (!hardlink && !app_folder_kind(type))
            return Error{"The update archive holds an entry that an app folder never holds (" + name + ": " +
                         std::string(kind_text(type)) + ")"};

        std::string last;
        auto folder = open_parent(destination, **dest, name, true, last);
        if (!folder) return folder.error();
        const int at = folder->get();
        if (hardlink) {
            auto linked = entry_destination(hardlink);
            if (!linked) return escape(name, "a hard link to a file outside");
            if (!*linked) return escape(name, "a hard link to the top folder");
            if (auto one = one_top(top_of(hardlink)); !one) return one;
            std::string target_last;
            auto target_folder = open_parent(destination, **linked, name, false, target_last);
            if (!target_folder) return target_folder.error();
            // A hard link to a symbolic link is that link again, at a new
            // place that its target must also stay inside from.
            auto link_target = symbolic_link_target(target_folder->get(), target_last, name);
            if (!link_target) return link_target.error();
            if (*link_target && !link_stays_inside(**dest, **link_target)) return escape(name, "a link pointing outside");
            if (auto cleared = clear_place(at, last, name); !cleared) return cleared;
            if (::linkat(target_folder->get(), target_last.c_str(), at, last.c_str(), 0) != 0)
                return unpack_error(name, errno);
            if (*link_target) links.push_back(**dest);
        } else if (type == AE_IFDIR) {
            if (auto made = make_folder(at, last, name); !made) return made;
        } else if (type == AE_IFLNK) {
            if (auto cleared = clear_place(at, last, name); !cleared) return cleared;
            if (::symlinkat(archive_entry_symlink(entry), at, last.c_str()) != 0) return unpack_error(name, errno);
            const struct timespec times[2] = {{0, UTIME_NOW}, entry_time(entry)};
            ::utimensat(at, last.c_str(), times, AT_SYMLINK_NOFOLLOW);
            links.push_back(**dest);
        } else {
            auto written = write_file(in.get(), at, last, entry, masked_mode(type, archive_entry_perm(entry)), name);
            if (!written) return written;
        }
    }
    return links_stay_inside(destination, links);
}

Result<void> unpack_tar_gz(std::string_view archive, const std::filesystem::path& destination) {
    Fd folder(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return Error{"cannot open " + destination.string() + ": " + std::strerror(errno)};
    return unpack_tar_gz(archive, folder.get());
}

}  // namespace framework::updater
