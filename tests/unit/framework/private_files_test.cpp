// The private file of the engine's cookie store, made in a real folder:
// modes whatever the umask, older modes tightened, links never followed,
// another account's folder or file refused.
#include "framework/base/private_files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "framework/base/files.hpp"

namespace fs = std::filesystem;
using framework::files::private_file;

namespace {

mode_t mode_of(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::string content_of(const fs::path& path) {
    return framework::files::read_whole_file(path).value_or("<unreadable>");
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// A folder for one case, and the process's umask for its length.
class PrivateFile : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = framework::files::make_temp_dir(fs::temp_directory_path(), "kestrova-private-");
        ASSERT_TRUE(made) << made.error().message;
        root = *made;
    }
    void TearDown() override {
        ::umask(saved_umask);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void set_umask(mode_t mask) { ::umask(mask); }

    fs::path root;
    mode_t saved_umask = ::umask(022);
};

class NewFolders : public PrivateFile, public ::testing::WithParamInterface<mode_t> {};

TEST_P(NewFolders, AreMade0700WithAnEmpty0600FileWhateverTheUmask) {
    set_umask(GetParam());
    const auto folder = root / "share" / "kestrova";
    auto made = private_file(folder, "cookies.sqlite");
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(*made, folder / "cookies.sqlite");
    EXPECT_EQ(mode_of(root / "share"), 0700u);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(*made), 0600u);
    EXPECT_TRUE(fs::is_regular_file(*made));
    EXPECT_EQ(content_of(*made), "");
}

INSTANTIATE_TEST_SUITE_P(Umasks, NewFolders, ::testing::Values(mode_t{0}, mode_t{022}, mode_t{077}),
                         [](const auto& info) {
                             char octal[8];
                             std::snprintf(octal, sizeof octal, "%03o", static_cast<unsigned>(info.param));
                             return std::string("umask_") + octal;
                         });

TEST_F(PrivateFile, AnOlderWideFolderAndFileAreTightenedAndKeepTheirContent) {
    set_umask(0);
    ::chmod(root.c_str(), 0755);
    const auto folder = root / "kestrova";
    fs::create_directories(folder / "localstorage");
    ::chmod(folder.c_str(), 0777);
    ::chmod((folder / "localstorage").c_str(), 0755);
    write(folder / "cookies.sqlite", "stored cookies");
    ::chmod((folder / "cookies.sqlite").c_str(), 0666);

    auto made = private_file(folder, "cookies.sqlite");
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(*made), 0600u);
    EXPECT_EQ(content_of(*made), "stored cookies");
    // Only the folder and the file are the store's: the parent is not
    // touched, nor is anything else the engine keeps in the folder.
    EXPECT_EQ(mode_of(root), 0755u);
    EXPECT_EQ(mode_of(folder / "localstorage"), 0755u);
}

TEST_F(PrivateFile, ALinkAtTheFilesPlaceIsRefusedAndItsTargetLeftAlone) {
    const auto folder = root / "kestrova";
    fs::create_directories(folder);
    const auto target = root / "elsewhere";
    write(target, "not the store");
    ::chmod(target.c_str(), 0644);
    fs::create_symlink(target, folder / "cookies.sqlite");

    auto made = private_file(folder, "cookies.sqlite");
    EXPECT_FALSE(made);
    EXPECT_TRUE(fs::is_symlink(folder / "cookies.sqlite"));
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_EQ(content_of(target), "not the store");

    // A link that points nowhere makes no file where it points.
    fs::remove(folder / "cookies.sqlite");
    fs::create_symlink(root / "missing", folder / "cookies.sqlite");
    EXPECT_FALSE(private_file(folder, "cookies.sqlite"));
    EXPECT_FALSE(fs::exists(root / "missing"));
}

TEST_F(PrivateFile, ALinkAtTheFoldersPlaceIsRefusedAndItsTargetLeftAlone) {
    const auto target = root / "other";
    fs::create_directories(target);
    ::chmod(target.c_str(), 0755);
    fs::create_symlink(target, root / "kestrova");

    auto made = private_file(root / "kestrova", "cookies.sqlite");
    EXPECT_FALSE(made);
    EXPECT_EQ(mode_of(target), 0755u);
    EXPECT_FALSE(fs::exists(target / "cookies.sqlite"));
}

TEST_F(PrivateFile, AnythingButARegularFileAtTheFilesPlaceIsRefused) {
    const auto folder = root / "kestrova";
    fs::create_directories(folder / "cookies.sqlite");
    auto made = private_file(folder, "cookies.sqlite");
    ASSERT_FALSE(made);

    // A FIFO is refused at once rather than waited on.
    fs::remove(folder / "cookies.sqlite");
    ASSERT_EQ(::mkfifo((folder / "cookies.sqlite").c_str(), 0666), 0);
    made = private_file(folder, "cookies.sqlite");
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().message.find("not a regular file"), std::string::npos) << made.error().message;
}

// The store's folder or its file, owned by another account. Only root may
// give a file away, and root may also chmod what is not its own: nothing of
// the other account's is taken over.
struct OtherOwnerCase {
    const char* name;
    bool folder_theirs;  // else the file in a folder of ours
};

void PrintTo(const OtherOwnerCase& c, std::ostream* os) { *os << c.name; }

class OwnedByAnotherAccount : public PrivateFile, public ::testing::WithParamInterface<OtherOwnerCase> {};

TEST_P(OwnedByAnotherAccount, IsRefusedAndKeepsItsOwnerAndMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make a file owned by another account";
    constexpr uid_t other = 65534;
    const auto& c = GetParam();
    const auto folder = root / "kestrova";
    const auto file = folder / "cookies.sqlite";
    fs::create_directories(folder);
    if (!c.folder_theirs) write(file, "their cookies");
    const auto theirs = c.folder_theirs ? folder : file;
    const mode_t their_mode = c.folder_theirs ? 0755 : 0644;
    ASSERT_EQ(::chmod(theirs.c_str(), their_mode), 0);
    ASSERT_EQ(::chown(theirs.c_str(), other, other), 0);

    auto made = private_file(folder, "cookies.sqlite");
    EXPECT_FALSE(made);
    if (!made) {
        EXPECT_NE(made.error().message.find(theirs.string()), std::string::npos) << made.error().message;
    }
    struct stat st{};
    ASSERT_EQ(::lstat(theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, other);
    EXPECT_EQ(st.st_gid, other);
    EXPECT_EQ(st.st_mode & 07777, their_mode);
    if (c.folder_theirs) EXPECT_FALSE(fs::exists(file));  // nothing of the store's made in their folder
    else EXPECT_EQ(content_of(file), "their cookies");
}

INSTANTIATE_TEST_SUITE_P(Cases, OwnedByAnotherAccount,
                         ::testing::Values(OtherOwnerCase{"folder", true}, OtherOwnerCase{"file", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrivateFile, ARelativeFolderOrANameThatIsAPathIsRefused) {
    EXPECT_FALSE(private_file("relative/kestrova", "cookies.sqlite"));
    EXPECT_FALSE(private_file(root, "../cookies.sqlite"));
    EXPECT_FALSE(private_file(root, ""));
    EXPECT_FALSE(fs::exists(root.parent_path() / "cookies.sqlite"));
}

}  // namespace
