// libFuzzer target for unpacking an update archive: whatever the bytes, the
// unpacking ends (taken or refused) without a crash, writes nothing outside
// the folder it was given, and leaves there only files, folders and links
// that stay inside, with no set-ID, sticky or world-writable bit.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/updater/archive.hpp"

namespace {

namespace fs = std::filesystem;

// Says which property failed, for the crash report.
#define CHECK(holds)                                                               \
    do {                                                                           \
        if (!(holds)) {                                                            \
            std::fprintf(stderr, "failed: %s (line %d)\n", #holds, __LINE__);      \
            std::abort();                                                          \
        }                                                                          \
    } while (false)

bool inside(const fs::path& root, const fs::path& path) {
    auto r = root.begin(), p = path.begin();
    for (; r != root.end(); ++r, ++p)
        if (p == path.end() || *r != *p) return false;
    return true;
}

// A sandbox of this process: the folder to unpack into sits alone in it, so
// that anything written beside it came from an escape.
const fs::path& sandbox() {
    static const fs::path dir = [] {
        auto d = fs::temp_directory_path() / ("kestrova-archive-fuzz-" + std::to_string(::getpid()));
        fs::remove_all(d);
        fs::create_directories(d);
        return fs::canonical(d);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path destination = sandbox() / "new";
    fs::create_directory(destination);
    auto done = framework::updater::unpack_tar_gz(
        std::string_view(reinterpret_cast<const char*>(data), size), destination);

    for (const auto& entry : fs::directory_iterator(sandbox())) CHECK(entry.path() == destination);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(destination, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st{};
        CHECK(::lstat(it->path().c_str(), &st) == 0);
        CHECK(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode));
        if (!S_ISLNK(st.st_mode)) CHECK((st.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWOTH)) == 0);
        // Taken archives hold no link that leads out.
        if (done.ok() && S_ISLNK(st.st_mode)) {
            auto resolved = fs::weakly_canonical(it->path(), ec);
            CHECK(!ec && inside(destination, resolved));
        }
    }
    fs::remove_all(destination);
    return 0;
}
