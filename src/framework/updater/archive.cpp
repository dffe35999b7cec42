// Unpacking with libarchive, refusing entries that leave the new folder.
#include "framework/updater/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <memory>
#include <vector>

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

bool inside(const std::filesystem::path& root, const std::filesystem::path& path) {
    auto r = root.begin(), p = path.begin();
    for (; r != root.end(); ++r, ++p)
        if (p == path.end() || *r != *p) return false;
    return true;
}

// Links that each stay inside on their own can still lead out together ("d"
// to ".", then "e" to "d/.."): resolve every link as unpacked.
Result<void> links_stay_inside(const std::filesystem::path& folder) {
    std::error_code ec;
    auto root = std::filesystem::canonical(folder, ec);
    if (ec) return Error{"cannot read " + folder.string() + ": " + ec.message()};
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        auto resolved = std::filesystem::weakly_canonical(it->path(), ec);
        if (ec || !inside(root, resolved))
            return escape(std::filesystem::relative(it->path(), root).string(), "a link pointing outside");
    }
    if (ec) return Error{"cannot read " + root.string() + ": " + ec.message()};
    return success();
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

}  // namespace

unsigned masked_mode(unsigned type, unsigned mode) {
    if (type == AE_IFDIR || type == AE_IFLNK) return 0755;
    return (mode & 0111) != 0 ? 0755 : 0644;
}

Result<std::optional<std::string>> entry_destination(std::string_view archive_path) {
    if (!archive_path.empty() && archive_path.front() == '/') return escape(archive_path, "an absolute path");
    auto parts = components(archive_path);
    for (auto part : parts)
        if (part == "..") return escape(archive_path, "a \"..\" component");
    if (parts.size() <= 1) return std::optional<std::string>{};
    std::string rest = join(parts, 1);
    return std::optional<std::string>{rest};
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

Result<void> unpack_tar_gz(std::string_view bytes, const std::filesystem::path& destination) {
    // A relative destination stays relative: the administrator's step works
    // below a folder it has pinned as its working folder.
    std::error_code ec;
    auto root = destination.is_absolute() ? std::filesystem::canonical(destination, ec) : destination.lexically_normal();
    if (!ec && !std::filesystem::is_directory(root, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return Error{"cannot open " + destination.string() + ": " + ec.message()};

    std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), archive_read_free);
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return archive_error(in.get(), "cannot read the update archive");

    std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(), archive_write_free);
    // Besides our own checks, libarchive refuses ".." and writing through
    // symbolic links.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    archive_write_disk_set_standard_lookup(out.get());

    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return archive_error(in.get(), "cannot read the update archive");
        // The entry's own copy of its name goes when the name is replaced below.
        const char* entry_name = archive_entry_pathname(entry);
        if (!entry_name) return Error{"cannot read the update archive: an entry without a name"};
        const std::string name = entry_name;
        auto dest = entry_destination(name);
        if (!dest) return dest.error();
        if (!*dest) continue;
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            // A link without a target would be written as a plain file.
            const char* target = archive_entry_symlink(entry);
            if (!target || !*target) return Error{"The update archive holds a link without a target (" + name + ")"};
            if (!link_stays_inside(**dest, target)) return escape(name, "a link pointing outside");
        }

        if (const char* target = archive_entry_hardlink(entry)) {
            auto linked = entry_destination(target);
            if (!linked) return escape(name, "a hard link to a file outside");
            if (!*linked) return escape(name, "a hard link to the top folder");
            archive_entry_copy_hardlink(entry, (root / **linked).c_str());
        } else if (!app_folder_kind(type)) {
            return Error{"The update archive holds an entry that an app folder never holds (" + name + ": " +
                         std::string(kind_text(type)) + ")"};
        }
        archive_entry_set_perm(entry, masked_mode(type, archive_entry_perm(entry)));
        archive_entry_copy_pathname(entry, (root / **dest).c_str());
        rc = archive_write_header(out.get(), entry);
        if (rc < ARCHIVE_WARN) return archive_error(out.get(), "cannot unpack " + name);
        if (archive_entry_size(entry) > 0) {
            const void* block;
            std::size_t size;
            la_int64_t offset;
            while ((rc = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
                // A failed write (a full disk) is only a warning to libarchive,
                // which would then leave a file with a hole for its end.
                if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
                    return archive_error(out.get(), "cannot unpack " + name);
            }
            if (rc != ARCHIVE_EOF) return archive_error(in.get(), "cannot read the update archive");
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            return archive_error(out.get(), "cannot unpack " + name);
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK) return archive_error(out.get(), "cannot unpack the update");
    return links_stay_inside(root);
}

}  // namespace framework::updater
