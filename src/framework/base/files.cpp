#include "framework/base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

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

Result<void> replace_file(const std::filesystem::path& path, const std::string& text) {
    // A rename would replace a file that may not be written (only the
    // folder's permission counts for it), so an existing file that this
    // process may not write, or that no one may write, is refused and kept
    // as it is; a file that may be written keeps its permission bits.
    std::optional<mode_t> kept_mode;
    struct stat existing{};
    if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        const bool nobody_writes = (existing.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
        if (nobody_writes) return io_error("cannot write", path, EACCES);
        if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return io_error("cannot write", path, errno);
        kept_mode = existing.st_mode & 0777;
    }
    auto temp = path;
    temp += ".tmp-" + random_suffix();
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return io_error("cannot create", temp, errno);
    auto fail = [&](const char* what) {
        int error = errno;
        ::close(fd);
        ::unlink(temp.c_str());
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
        ::unlink(temp.c_str());
        return io_error("cannot write", temp, error);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return io_error("cannot replace", path, error);
    }
    return success();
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
