// Download file names, and destinations reserved in a real folder.
#include "framework/windows/download_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "framework/base/utf8.hpp"

namespace fs = std::filesystem;

namespace {

// Returns piece concatenated times times. Counting bytes then stays simple: repeat("a", 300) is
// 300 bytes and repeat(e_acute, 150) is 300 bytes.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// One row for numbered_file_name. name becomes the test's name, file is the suggested name, n is
// the number to insert (0 leaves the name unnumbered), max_bytes is the byte limit and expected is
// the exact result.
struct NameCase {
    const char* name;
    std::string file;
    unsigned n;
    std::size_t max_bytes;
    std::string expected;
};

// gtest prints a failing parameter with this. Printing only the case name keeps 300-byte names out
// of the output.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

std::vector<NameCase> name_cases() {
    const std::string a300 = repeat("a", 300);
    const std::string e_acute = "\xC3\xA9";        // 2 bytes
    const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
    // Worked limits for 255 bytes: " (12).txt" is 9 bytes, leaving 246 for the stem. " (1).tar.gz"
    // is 11 bytes, leaving 244. For 125 two-byte characters, 251 free bytes hold 250, and a 126th
    // would need 252. Below the byte size of number plus extension the extension is dropped: with
    // a limit of 8, " (1).txt" leaves no stem byte, so the result is "repo (1)".
    return {
        {"unchanged_first", "report.txt", 0, 255, "report.txt"},
        {"number_before_extension", "report.txt", 1, 255, "report (1).txt"},
        {"two_digit_number", "report.txt", 12, 255, "report (12).txt"},
        {"no_extension", "notes", 3, 255, "notes (3)"},
        {"tar_gz_together", "archive.tar.gz", 1, 255, "archive (1).tar.gz"},
        {"tar_bz2_upper_case", "ARCHIVE.TAR.BZ2", 2, 255, "ARCHIVE (2).TAR.BZ2"},
        {"tgz_alone", "archive.tgz", 1, 255, "archive (1).tgz"},
        {"four_letter_inner_extension", "x.tiff.gz", 1, 255, "x (1).tiff.gz"},
        {"gz_alone", "dump.gz", 1, 255, "dump (1).gz"},
        {"long_inner_extension_is_the_name", "data.backup.gz", 1, 255, "data.backup (1).gz"},
        {"last_extension_only", "photo.final.jpeg", 1, 255, "photo.final (1).jpeg"},
        {"hidden_file", ".bashrc", 1, 255, ".bashrc (1)"},
        {"trailing_dot", "file.", 1, 255, "file. (1)"},
        {"long_name_cut_to_fit", a300 + ".txt", 0, 255, repeat("a", 251) + ".txt"},
        {"long_name_cut_for_the_number", a300 + ".txt", 12, 255, repeat("a", 246) + " (12).txt"},
        {"long_name_keeps_tar_gz", a300 + ".tar.gz", 1, 255, repeat("a", 244) + " (1).tar.gz"},
        {"cut_before_a_two_byte_character", repeat(e_acute, 150) + ".pdf", 0, 255, repeat(e_acute, 125) + ".pdf"},
        {"cut_before_a_four_byte_character", "x" + repeat(emoji, 80) + ".pdf", 0, 255,
         "x" + repeat(emoji, 62) + ".pdf"},
        {"over_long_extension_is_the_name", "a." + a300, 1, 255, "a." + repeat("a", 249) + " (1)"},
        {"limit_below_extension", "report.txt", 1, 6, "re (1)"},
        {"limit_at_number_and_extension", "report.txt", 1, 8, "repo (1)"},
        {"limit_leaves_one_byte_of_the_stem", "report.txt", 1, 9, "r (1).txt"},
        {"fits_exactly", repeat("b", 251) + ".txt", 0, 255, repeat("b", 251) + ".txt"},
    };
}

class NumberedFileName : public testing::TestWithParam<NameCase> {};

// Besides the exact result, every output must fit max_bytes and come back from decode_utf8
// unchanged, so a multi-byte character split at the cut shows up as a difference.
TEST_P(NumberedFileName, InsertsTheNumberBeforeTheExtensionAndFitsTheLimit) {
    const auto& c = GetParam();
    const std::string got = framework::numbered_file_name(c.file, c.n, c.max_bytes);
    EXPECT_EQ(got, c.expected);
    EXPECT_LE(got.size(), c.max_bytes);
    EXPECT_EQ(framework::decode_utf8(got), got) << "a UTF-8 sequence was cut";
}

// The test name is taken from the case's name field, so each name must be unique and use only
// letters, digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Cases, NumberedFileName, testing::ValuesIn(name_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NumberedFileNameOfAView, ANameThatFitsExactlyIsKeptWhateverFollowsIt) {
    // The name is a view into a longer buffer whose next byte looks like the
    // middle of a UTF-8 sequence: only the name's own bytes may count.
    for (std::string name : {repeat("n", 255), repeat("\xC3\xA9", 100)}) {
        // Two continuation bytes follow the name in memory. The view ends before them, and the
        // limit equals the name's length, so nothing may be cut.
        const std::string buffer = name + "\x80\x80";
        const std::string_view view = std::string_view(buffer).substr(0, name.size());
        EXPECT_EQ(framework::numbered_file_name(view, 0, name.size()), name) << name;
    }
}

TEST(DownloadFileName, KeepsOnlyTheLastComponentOfWhatTheServerSuggests) {
    // Only the last path component survives. Empty, ".", ".." and a trailing slash leave no usable
    // name and fall back to "download", while "..hidden" is an ordinary name and is kept.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"report.txt", "report.txt"},
        {"../../etc/passwd", "passwd"},
        {"/absolute/name.bin", "name.bin"},
        {"", "download"},
        {".", "download"},
        {"..", "download"},
        {"a/..", "download"},
        {"folder/", "download"},
        {"..hidden", "..hidden"},
    };
    for (const auto& [suggested, expected] : cases) EXPECT_EQ(framework::download_file_name(suggested), expected) << suggested;
}

class ReserveDownloadFile : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so pattern then holds the new folder's real name.
        char pattern[] = "/tmp/download-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
    // On failure this records a test failure and returns an empty path, so the caller's later
    // comparisons fail instead of crashing.
    fs::path reserve(std::string_view name) {
        auto reserved = framework::reserve_download_file(dir, name);
        EXPECT_TRUE(reserved) << reserved.error().message;
        return reserved ? reserved->path : fs::path();
    }
    fs::path dir;
};

TEST_F(ReserveDownloadFile, CreatesAnEmptyFileUnderTheFreeName) {
    auto path = reserve("report.txt");
    EXPECT_EQ(path, dir / "report.txt");
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(fs::file_size(path), 0u);
}

// A regular file, a directory and a dangling symlink all count as taken, so the next free number
// is 3. The user's 15-byte file must be unchanged, and the link's target must not be created.
TEST_F(ReserveDownloadFile, MovesOnPastEveryKindOfTakenName) {
    std::ofstream(dir / "report.txt") << "the user's file";
    fs::create_directory(dir / "report (1).txt");
    fs::create_symlink(dir / "nowhere", dir / "report (2).txt");  // dangling
    auto path = reserve("report.txt");
    EXPECT_EQ(path, dir / "report (3).txt");
    EXPECT_EQ(fs::file_size(dir / "report.txt"), 15u);
    EXPECT_TRUE(fs::is_symlink(dir / "report (2).txt"));
    EXPECT_FALSE(fs::exists(dir / "nowhere")) << "the link was followed";
}

TEST_F(ReserveDownloadFile, CreatesAMissingFolder) {
    auto reserved = framework::reserve_download_file(dir / "Downloads", "a.txt");
    ASSERT_TRUE(reserved) << reserved.error().message;
    EXPECT_EQ(reserved->path, dir / "Downloads" / "a.txt");
}

// The real limit comes from pathconf. A second reservation of the same long name must still keep
// ".tar.gz" after the number.
TEST_F(ReserveDownloadFile, FitsAnOverLongNameToTheFileSystem) {
    auto path = reserve(repeat("n", 300) + ".tar.gz");
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(path.filename().string().ends_with(".tar.gz"));
    EXPECT_LE(path.filename().string().size(), static_cast<std::size_t>(::pathconf(dir.c_str(), _PC_NAME_MAX)));
    auto second = reserve(repeat("n", 300) + ".tar.gz");
    EXPECT_TRUE(second.filename().string().ends_with(" (1).tar.gz")) << second;
}

TEST_F(ReserveDownloadFile, KeepsANameThatFitsTheFileSystemExactly) {
    const auto name_max = static_cast<std::size_t>(::pathconf(dir.c_str(), _PC_NAME_MAX));
    ASSERT_GT(name_max, 4u);
    // name_max - 4 'f's plus ".txt" is exactly name_max bytes. The second reservation needs 8
    // bytes for " (1).txt", so it keeps name_max - 8 'f's.
    const std::string name = repeat("f", name_max - 4) + ".txt";
    EXPECT_EQ(reserve(name), dir / name);
    // The next one is cut to make room for the number, to the same length.
    auto second = reserve(name).filename().string();
    EXPECT_EQ(second, repeat("f", name_max - 8) + " (1).txt");
}

TEST_F(ReserveDownloadFile, SimultaneousReservationsOfOneNameGetFilesOfTheirOwn) {
    constexpr int count = 16;
    std::vector<fs::path> paths(count);
    std::vector<std::thread> threads;
    // Each thread reserves the same name at once. Sixteen distinct paths and exactly sixteen
    // entries in the folder show that no two threads were handed the same file.
    for (int i = 0; i < count; ++i) threads.emplace_back([&, i] { paths[i] = framework::reserve_download_file(dir, "same.zip")->path; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<fs::path>(paths.begin(), paths.end()).size(), static_cast<std::size_t>(count));
    EXPECT_EQ(static_cast<int>(std::distance(fs::directory_iterator(dir), fs::directory_iterator())), count);
}

TEST_F(ReserveDownloadFile, FailsWhenTheFolderCannotBeMade) {
    // A regular file stands where a folder is needed, so the folder cannot be created and
    // reservation must fail.
    std::ofstream(dir / "file") << "x";
    EXPECT_FALSE(framework::reserve_download_file(dir / "file" / "Downloads", "a.txt"));
}

// Release removes a file only while it is still the empty file that was reserved. The written file
// has data. The replaced one is empty, but the rename put a different file in its place, so both
// stay.
TEST_F(ReserveDownloadFile, ReleaseRemovesOnlyTheUntouchedEmptyFile) {
    auto untouched = framework::reserve_download_file(dir, "a.txt");
    auto written = framework::reserve_download_file(dir, "b.txt");
    auto replaced = framework::reserve_download_file(dir, "c.txt");
    ASSERT_TRUE(untouched && written && replaced);
    std::ofstream(written->path) << "data";
    std::ofstream(dir / "c.txt.new") << "";
    fs::rename(dir / "c.txt.new", replaced->path);  // an empty file, but another one, as an engine moves it in
    for (const auto* r : {&*untouched, &*written, &*replaced}) framework::release_reserved_file(*r);
    EXPECT_FALSE(fs::exists(untouched->path));
    EXPECT_TRUE(fs::exists(written->path));
    EXPECT_TRUE(fs::exists(replaced->path));
}

}  // namespace
