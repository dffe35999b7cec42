// Which names in a folder are temporary files that a write of a given file
// left there, and which process made each.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "framework/base/files.hpp"

namespace {

// One row of the parameterised table. The label names the generated test, `entry` is the folder
// entry under test, and `pid` is what `temp_file_pid` must return for that entry when the file is
// "meeting-detect.json".
struct NameCase {
    const char* name;
    std::string entry;
    std::optional<pid_t> pid;  // nothing: not a temporary file of "meeting-detect.json"
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

// The rows fix the accepted shape. It is the exact file name, then ".tmp-", then exactly three
// dash-separated decimal numbers, with nothing after them. The first number is the pid: from 1 to
// 2147483647, with no sign and no leading zero. Every other shape gives nullopt, and the later
// numbers may exceed the pid range, as in "typical".
std::vector<NameCase> name_cases() {
    return {
        {"typical", "meeting-detect.json.tmp-4242-0-3735928559", 4242},
        {"pid_one", "meeting-detect.json.tmp-1-12-0", 1},
        {"largest_pid", "meeting-detect.json.tmp-2147483647-0-0", 2147483647},
        {"the_file_itself", "meeting-detect.json", std::nullopt},
        {"another_files_temporary", "other.json.tmp-4242-0-1", std::nullopt},
        {"longer_name_with_the_same_start", "meeting-detect.json.bak.tmp-4242-0-1", std::nullopt},
        {"name_in_other_case", "Meeting-detect.json.tmp-4242-0-1", std::nullopt},
        {"two_numbers", "meeting-detect.json.tmp-4242-0", std::nullopt},
        {"four_numbers", "meeting-detect.json.tmp-4242-0-1-2", std::nullopt},
        {"trailing_text", "meeting-detect.json.tmp-4242-0-1.swp", std::nullopt},
        {"empty_number", "meeting-detect.json.tmp-4242--1", std::nullopt},
        {"no_numbers", "meeting-detect.json.tmp-", std::nullopt},
        {"letters", "meeting-detect.json.tmp-42a-0-1", std::nullopt},
        {"sign", "meeting-detect.json.tmp-+42-0-1", std::nullopt},
        {"negative_pid", "meeting-detect.json.tmp--42-0-1", std::nullopt},
        {"pid_zero", "meeting-detect.json.tmp-0-0-1", std::nullopt},
        {"pid_with_leading_zero", "meeting-detect.json.tmp-042-0-1", std::nullopt},
        {"pid_too_large", "meeting-detect.json.tmp-2147483648-0-1", std::nullopt},
    };
}

class TempFileName : public testing::TestWithParam<NameCase> {};

TEST_P(TempFileName, NamesTheProcessOfATemporaryFileOfThatFileOnly) {
    const auto& c = GetParam();
    // The optionals are compared whole, so a wrong pid and a nullopt where a pid was expected both
    // fail.
    EXPECT_EQ(framework::files::temp_file_pid(c.entry, "meeting-detect.json"), c.pid);
}

// The name generator uses each row's label as the test name, for example
// Cases/TempFileName.NamesTheProcessOfATemporaryFileOfThatFileOnly/typical. gtest accepts only
// letters, digits and underscores there, which is why the labels use underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TempFileName, testing::ValuesIn(name_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Ties the writer to the parser. Whatever `random_suffix` puts after ".tmp-" must parse back to
// the pid of the calling process, so a change to either side's format fails here.
TEST(TempFileName, MatchesTheNamesThatWritesMake) {
    auto entry = "settings.json.tmp-" + framework::files::random_suffix();
    EXPECT_EQ(framework::files::temp_file_pid(entry, "settings.json"), ::getpid());
}

}  // namespace
