#include "framework/windows/download_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace framework {

namespace {

// How many numbered names are tried before giving up.
constexpr unsigned max_attempts = 10000;

// The longest ending counted as an extension; anything longer is part of
// the name.
constexpr std::size_t max_extension_bytes = 32;

// Compression suffixes that follow a second extension worth keeping with
// them, as in "archive.tar.gz".
constexpr std::string_view compression_suffixes[] = {".gz", ".bz2", ".xz", ".zst", ".lz", ".lzma", ".z", ".bz", ".br"};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Where the extension of `name` starts ("report.txt" -> 6, "a.tar.gz" -> 1),
// or name.size() when it has none. A leading dot starts a hidden name, not
// an extension, and a dot at the end starts nothing.
std::size_t extension_start(std::string_view name) {
    auto last_extension = [&](std::size_t end) -> std::size_t {
        auto dot = name.substr(0, end).rfind('.');
        if (dot == std::string_view::npos || dot == 0 || dot + 1 == end) return end;
        return dot;
    };
    std::size_t start = last_extension(name.size());
    if (start == name.size()) return start;
    for (auto suffix : compression_suffixes) {
        if (!equals_ignoring_case(name.substr(start), suffix)) continue;
        // "archive.tar.gz": the inner extension of up to four letters or
        // digits goes with the suffix.
        std::size_t inner = last_extension(start);
        if (inner == start || start - inner - 1 > 4) break;
        bool plain = true;
        for (char c : name.substr(inner + 1, start - inner - 1))
            plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
        if (plain) start = inner;
        break;
    }
    if (name.size() - start > max_extension_bytes) return name.size();
    return start;
}

// The longest prefix of `text` of at most `bytes` bytes that does not end
// inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
    if (bytes >= text.size()) return text;
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
    return text.substr(0, bytes);
}

std::size_t name_max(const std::filesystem::path& folder) {
    long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

}  // namespace

std::string download_file_name(std::string_view suggested) {
    auto slash = suggested.rfind('/');
    std::string_view name = slash == std::string_view::npos ? suggested : suggested.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return "download";
    return std::string(name);
}

std::string numbered_file_name(std::string_view name, unsigned n, std::size_t max_bytes) {
    std::size_t split = extension_start(name);
    std::string_view stem = name.substr(0, split);
    std::string_view extension = name.substr(split);
    std::string number = n == 0 ? std::string() : " (" + std::to_string(n) + ")";
    std::size_t fixed = number.size() + extension.size();
    if (fixed >= max_bytes) {
        // Not even the extension fits beside a character of the name: the
        // name is cut as a whole, the number kept.
        return std::string(utf8_prefix(name, max_bytes > number.size() ? max_bytes - number.size() : 0)) + number;
    }
    return std::string(utf8_prefix(stem, max_bytes - fixed)) + number + std::string(extension);
}

Result<ReservedFile> reserve_download_file(const std::filesystem::path& folder, std::string_view name) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Error{"cannot create " + folder.string() + ": " + ec.message()};
    const std::size_t max_bytes = name_max(folder);
    std::string last;
    for (unsigned n = 0; n < max_attempts; ++n) {
        std::string candidate = numbered_file_name(name, n, max_bytes);
        if (candidate == last) break;  // a name cut so short that numbers no longer change it
        last = candidate;
        std::filesystem::path path = folder / candidate;
        // O_EXCL fails on any existing entry, a dangling symbolic link included.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return Error{"cannot create " + path.string() + ": " + std::strerror(errno)};
        }
        struct stat made{};
        int stat_rc = ::fstat(fd, &made);
        ::close(fd);
        if (stat_rc != 0) return Error{"cannot read back " + path.string() + ": " + std::strerror(errno)};
        return ReservedFile{std::move(path), made.st_dev, made.st_ino};
    }
    return Error{"no free name for " + std::string(name) + " in " + folder.string()};
}

void release_reserved_file(const ReservedFile& reserved) {
    struct stat now{};
    if (::lstat(reserved.path.c_str(), &now) != 0) return;
    if (!S_ISREG(now.st_mode) || now.st_dev != reserved.device || now.st_ino != reserved.inode || now.st_size != 0) return;
    ::unlink(reserved.path.c_str());
}

}  // namespace framework
