#include "framework/base/files.hpp"

#include "framework/base/fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <utility>

namespace framework::files {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

Error io_error(const std::string& what, const std::filesystem::path& path, int error) {
    return Error{what + " " + path.string() + ": " + std::strerror(error)};
}

std::string random_suffix() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    return std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(random());
}

namespace {

namespace fs = std::filesystem;

// Links followed before a write gives up, as many as the kernel follows
// in one path.
constexpr int max_link_hops = 40;

// "<name>.tmp-" starts the name of every temporary file of `name`.
std::string temp_prefix(std::string_view name) { return std::string(name) + ".tmp-"; }

// A file named by the folder it is in, held open, and its name there. Every
// step below goes through the folder's descriptor, so a relative link is
// read from the folder the link is in, whatever links led to that folder.
// `shown` names the file in messages.
struct Place {
    Fd folder;
    std::string name;
    fs::path shown;
};

// The place of `path`, a path relative to the folder `from`; nothing, with
// errno set, when its folder cannot be opened or its name is no file's.
std::optional<Place> open_place(int from, const fs::path& path, fs::path shown) {
    auto name = path.filename().string();
    if (name.empty() || name == "." || name == "..") {
        errno = EISDIR;
        return std::nullopt;
    }
    auto folder = path.parent_path();
    if (folder.empty()) folder = ".";
    int fd = ::openat(from, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return Place{Fd(fd), std::move(name), std::move(shown)};
}

// The text of the symbolic link at `place`; nothing, with errno set, when
// it cannot be read.
std::optional<std::string> read_link(const Place& place) {
    std::string target(256, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(place.folder.get(), place.name.c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// The regular file that the symbolic link at `link` leads to, through any
// further links. A link that leads to no file, to something else than a
// regular file (a folder, a device), or in a loop fails.
Result<Place> follow_links(const Place& link) {
    auto fail = [&](const fs::path& what, const std::string& why) {
        return Error{"cannot write " + what.string() + ", which " + link.shown.string() + " links to: " + why};
    };
    std::optional<Place> reached;
    const Place* current = &link;
    for (int hop = 1;; ++hop) {
        if (hop > max_link_hops) return io_error("cannot write", link.shown, ELOOP);
        auto text = read_link(*current);
        if (!text) return fail(current->shown, std::strerror(errno));
        fs::path target(*text);
        auto shown = target.is_absolute() ? target : current->shown.parent_path() / target;
        auto next = open_place(current->folder.get(), target, shown);
        if (!next) return fail(shown, std::strerror(errno));
        struct stat st{};
        if (::fstatat(next->folder.get(), next->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(shown, std::strerror(errno));
        reached = std::move(*next);
        current = &*reached;
        if (S_ISLNK(st.st_mode)) continue;
        if (!S_ISREG(st.st_mode)) return fail(shown, "not a regular file");
        return std::move(*reached);
    }
}

// Whether the file of `st` has not changed (neither its content nor its
// inode: a writer's chmod counts) since `limit`. A time after `limit`, even
// one in the future, is a change. Compared as seconds and nanoseconds, as
// the file system keeps them: a date centuries ahead does not fit the
// clock's nanoseconds.
bool unchanged_since(const struct stat& st, std::chrono::system_clock::time_point limit) {
    using namespace std::chrono;
    const auto since = limit.time_since_epoch();
    const auto seconds = floor<std::chrono::seconds>(since);
    const auto limit_ns = duration_cast<nanoseconds>(since - seconds).count();
    auto before = [&](const timespec& t) {
        return t.tv_sec < seconds.count() || (t.tv_sec == seconds.count() && t.tv_nsec <= limit_ns);
    };
    return before(st.st_mtim) && before(st.st_ctim);
}

// Removes from the folder of `place` the temporary files of its name that
// processes which no longer run left behind: those whose process this one
// does not see and that nothing has changed for `leftover_after` up to
// `now`. Only regular files go, never what a link leads to; those of this
// process and of every process that still runs (or whose pid runs again)
// stay, however old. A folder that cannot be read or written is left as it
// is.
void remove_leftovers(const Place& place, std::chrono::system_clock::time_point now,
                      std::chrono::system_clock::duration leftover_after) {
    int fd = ::openat(place.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        auto pid = temp_file_pid(entry->d_name, place.name);
        // This process runs, so its own stay too.
        if (!pid || ::kill(*pid, 0) == 0 || errno != ESRCH) continue;
        struct stat st{};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // A pid not seen may be a writer this process cannot see, whose
        // file is fresh.
        if (!unchanged_since(st, now - leftover_after)) continue;
        ::unlinkat(fd, entry->d_name, 0);
    }
    ::closedir(dir);
}

// Replaces the file at `place` by one that holds `text`.
Result<void> write_and_rename(const Place& place, const std::string& text) {
    const int folder = place.folder.get();
    const auto& path = place.shown;
    // A rename would replace a file that may not be written (only the
    // folder's permission counts for it), so an existing file that this
    // process may not write, or that no one may write, is refused and kept
    // as it is; a file that may be written keeps its permission bits.
    std::optional<mode_t> kept_mode;
    struct stat existing{};
    if (::fstatat(folder, place.name.c_str(), &existing, 0) == 0 && S_ISREG(existing.st_mode)) {
        const bool nobody_writes = (existing.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
        if (nobody_writes) return io_error("cannot write", path, EACCES);
        if (::faccessat(folder, place.name.c_str(), W_OK, AT_EACCESS) != 0) return io_error("cannot write", path, errno);
        kept_mode = existing.st_mode & 0777;
    }
    const auto temp_name = temp_prefix(place.name) + random_suffix();
    auto temp = path.parent_path() / temp_name;
    int fd = ::openat(folder, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return io_error("cannot create", temp, errno);
    auto fail = [&](const char* what) {
        int error = errno;
        ::close(fd);
        ::unlinkat(folder, temp_name.c_str(), 0);
        return io_error(what, temp, error);
    };
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("cannot write");
        }
        written += static_cast<std::size_t>(n);
    }
    if (kept_mode && ::fchmod(fd, *kept_mode) != 0) return fail("cannot set the mode of");
    if (::fsync(fd) != 0) return fail("cannot flush");
    if (::close(fd) != 0) {
        int error = errno;
        ::unlinkat(folder, temp_name.c_str(), 0);
        return io_error("cannot write", temp, error);
    }
    if (::renameat(folder, temp_name.c_str(), folder, place.name.c_str()) != 0) {
        int error = errno;
        ::unlinkat(folder, temp_name.c_str(), 0);
        return io_error("cannot replace", path, error);
    }
    // The rename is on the disk once the folder is. A folder that this
    // process may not read cannot be opened for that, and one whose file
    // system has nothing to flush says EINVAL: the rename stands as it is.
    Fd readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.get() >= 0 && ::fsync(readable.get()) != 0 && errno != EINVAL)
        return io_error("cannot flush the folder of", path, errno);
    return success();
}

}  // namespace

std::optional<pid_t> temp_file_pid(std::string_view entry, std::string_view file_name) {
    const auto prefix = temp_prefix(file_name);
    if (!entry.starts_with(prefix)) return std::nullopt;
    // What random_suffix makes: <pid>-<count>-<random>, decimal numbers.
    auto rest = entry.substr(prefix.size());
    std::string_view parts[3];
    for (int i = 0; i < 3; ++i) {
        auto dash = i < 2 ? rest.find('-') : std::string_view::npos;
        if (i < 2 && dash == std::string_view::npos) return std::nullopt;
        parts[i] = rest.substr(0, dash);
        rest = i < 2 ? rest.substr(dash + 1) : std::string_view{};
        if (parts[i].empty() || parts[i].find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
    }
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), pid);
    if (ec != std::errc{} || end != parts[0].data() + parts[0].size() || pid <= 0 || parts[0][0] == '0')
        return std::nullopt;
    return pid;
}

Result<void> replace_file(const std::filesystem::path& path, const std::string& text,
                          std::chrono::system_clock::time_point now,
                          std::chrono::system_clock::duration leftover_after) {
    auto given = open_place(AT_FDCWD, path, path);
    if (!given) return io_error("cannot write", path, errno);
    remove_leftovers(*given, now, leftover_after);
    struct stat st{};
    if (::fstatat(given->folder.get(), given->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
        return write_and_rename(*given, text);
    auto target = follow_links(*given);
    if (!target) return target.error();
    remove_leftovers(*target, now, leftover_after);
    return write_and_rename(*target, text);
}

Result<std::filesystem::path> make_temp_dir(const std::filesystem::path& parent, const std::string& prefix,
                                            std::error_code* error) {
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        int e = errno;
        if (error) *error = std::error_code(e, std::generic_category());
        return io_error("cannot create a folder in", parent, e);
    }
    return std::filesystem::path(pattern);
}

}  // namespace framework::files
