#include "framework/base/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "framework/base/fd.hpp"
#include "framework/base/files.hpp"

namespace framework::files {
namespace {

constexpr mode_t folder_mode = 0700;
constexpr mode_t file_mode = 0600;

// `fd` was just opened without following a link (negative: the open's
// errno says why not). Checks that it is of `type` and ours, and sets its mode to exactly `mode` (the umask only takes
// bits away when it is made, and an older one may be wider).
Result<void> settle(const Fd& fd, const std::filesystem::path& path, mode_t type, mode_t mode) {
    if (fd.get() < 0) {
        // ELOOP: the last part of the path is a link; ENOTDIR: not a folder.
        return io_error("cannot open", path, errno);
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return io_error("cannot read the mode of", path, errno);
    if ((st.st_mode & S_IFMT) != type)
        return Error{path.string() + " is not a " + (type == S_IFDIR ? "folder" : "regular file")};
    if (st.st_uid != ::geteuid()) return io_error("cannot make private", path, EPERM);
    if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) return io_error("cannot make private", path, errno);
    return success();
}

}  // namespace

Result<std::filesystem::path> private_file(const std::filesystem::path& folder, std::string_view name) {
    if (!folder.is_absolute() || name.empty() || name.find('/') != std::string_view::npos || name == "." ||
        name == "..")
        return Error{"a private file needs an absolute folder and a plain name"};

    // Missing folders are made 0700 from the top down; existing ones are
    // left as they are, but for the last.
    std::filesystem::path made;
    for (const auto& part : folder.lexically_normal()) {
        made /= part;
        if (made == made.root_path()) continue;
        if (::mkdir(made.c_str(), folder_mode) != 0 && errno != EEXIST) return io_error("cannot create", made, errno);
    }

    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (auto settled = settle(dir, folder, S_IFDIR, folder_mode); !settled) return settled.error();

    const std::string file_name(name);
    const auto path = folder / file_name;
    // O_NONBLOCK: a FIFO planted there opens at once, and is then refused.
    Fd file(::openat(dir.get(), file_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, file_mode));
    if (auto settled = settle(file, path, S_IFREG, file_mode); !settled) return settled.error();
    return path;
}

}  // namespace framework::files
