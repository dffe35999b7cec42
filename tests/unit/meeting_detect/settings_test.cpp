/*
 * Checks how the meeting_detect settings are parsed from strict JSON, turned into a fixed
 * five-line text, loaded with a fall-back to the defaults, and saved by replacing the file. Parse
 * cases run as a table through a parameterised suite. Load and save tests share TempDir, which
 * gives each test a fresh folder under /tmp and clears it even where a test made parts read-only.
 * Save tests that need another user, a file-size limit or another PID namespace run that part in a
 * forked child and read its exit code. Symbolic-link cases build a tree of Node entries, save
 * through config/meeting-detect.json, and then compare the whole tree. The temporary-file tests
 * call framework::files::replace_file with a clock moved past leftover_age, which decides which
 * leftover files count as old.
 */
#include "meeting_detect/settings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "framework/base/files.hpp"

namespace fs = std::filesystem;
using meeting_detect::Settings;

namespace {

// One row of the parse table: the name labels the generated test, and expected is compared with
// parse_settings' result as a whole.
struct ParseCase {
    const char* name;
    std::string text;
    std::optional<Settings> expected;  // nothing: not accepted
};

// Lets gtest print a failing case by its name instead of dumping its bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Settings turned off with no earlier prompt. These differ from Settings{}, whose enabled is true,
// as the array_nulls case shows, so a result of off() cannot come from a fall-back to the
// defaults.
Settings off() { return Settings{false, std::nullopt, std::nullopt}; }

std::vector<ParseCase> parse_cases() {
    // Objects are accepted with their members in any order and unknown members skipped, whatever
    // they hold. Arrays are accepted as one to three positional values. A known key given twice is
    // refused, while an unknown one may repeat. Numbers must be plain unsigned integers that fit
    // in 64 bits: 18446744073709551615 passes and one more is refused. Each name must be a valid
    // gtest test name, since the instantiation below uses it as one.
    return {
        {"object_enabled_only", R"({"enabled": false})", off()},
        {"object_all_null", R"({"enabled": false, "last_prompt_unix": null, "last_prompt_app": null})", off()},
        {"object_any_order", R"({"last_prompt_app":"Zoom","last_prompt_unix":7,"enabled":true})", Settings{true, 7, "Zoom"}},
        {"unknown_member_skipped", R"({"enabled": false, "extra": [1, {"x": null}]})", off()},
        {"unknown_key_twice", R"({"x": 1, "enabled": false, "x": {"y": [true, "s", -1.5e3]}})", off()},
        {"escaped_known_key", R"({"en\u0061bled": false})", off()},
        {"app_name_escapes", R"({"enabled": true, "last_prompt_app": "a\"b\\c\nd\u00e9\ud83d\ude00/"})",
         Settings{true, std::nullopt, std::string("a\"b\\c\nd\xc3\xa9\xf0\x9f\x98\x80/")}},
        {"trailing_white_space", "{\"enabled\": false}\n\n  \t\r\n", off()},
        {"zero", R"({"enabled": true, "last_prompt_unix": 0})", Settings{true, 0, std::nullopt}},
        {"u64_max", R"({"enabled": true, "last_prompt_unix": 18446744073709551615})",
         Settings{true, 18446744073709551615ull, std::nullopt}},
        // A \u escape that leaves a lone surrogate is valid JSON: skipped
        // where the key is unknown, refused in the application's name.
        {"lone_surrogate_in_unknown_value", R"({"extra": "\ud800", "enabled": false})", off()},
        {"lone_surrogates_nested_in_unknown_value",
         R"({"enabled": false, "x": [{"\udfff": "a\ud83d\u0041\udc00"}, "\ud83d\ud83d"]})", off()},
        {"lone_surrogate_in_unknown_key", R"({"\ud800": 1, "enabled": false})", off()},
        {"lone_surrogate_then_escape_in_app", R"({"enabled": false, "last_prompt_app": "\ud83d\u0041"})", std::nullopt},
        {"array_one", "[false]", off()},
        {"array_three", R"([false, 5, "Zoom"])", Settings{false, 5, "Zoom"}},
        {"array_nulls", "[true, null, null]", Settings{}},
        // Everything below gives the defaults as a whole.
        {"number_in_quotes", R"({"enabled": false, "last_prompt_unix": "5"})", std::nullopt},
        {"key_case", R"({"Enabled": false})", std::nullopt},
        {"duplicate_known_key", R"({"enabled": false, "enabled": false})", std::nullopt},
        {"duplicate_app", R"({"enabled": false, "last_prompt_app": null, "last_prompt_app": null})", std::nullopt},
        {"enabled_missing", R"({"last_prompt_unix": 5})", std::nullopt},
        {"empty_object", "{}", std::nullopt},
        {"enabled_wrong_type", R"({"enabled": 0})", std::nullopt},
        {"app_wrong_type", R"({"enabled": false, "last_prompt_app": 5})", std::nullopt},
        {"empty_array", "[]", std::nullopt},
        {"array_four", "[false, null, null, 1]", std::nullopt},
        {"top_null", "null", std::nullopt},
        {"top_false", "false", std::nullopt},
        {"top_string", R"("x")", std::nullopt},
        {"negative", R"({"enabled": false, "last_prompt_unix": -1})", std::nullopt},
        {"minus_zero", R"({"enabled": false, "last_prompt_unix": -0})", std::nullopt},
        {"fraction", R"({"enabled": false, "last_prompt_unix": 1.0})", std::nullopt},
        {"exponent", R"({"enabled": false, "last_prompt_unix": 1e9})", std::nullopt},
        {"leading_zero", R"({"enabled": false, "last_prompt_unix": 01})", std::nullopt},
        {"too_large", R"({"enabled": false, "last_prompt_unix": 18446744073709551616})", std::nullopt},
        {"lone_high_surrogate", R"({"enabled": false, "last_prompt_app": "\ud83d"})", std::nullopt},
        {"lone_low_surrogate", R"({"enabled": false, "last_prompt_app": "\ude00x"})", std::nullopt},
        {"raw_control_character", "{\"enabled\": false, \"last_prompt_app\": \"a\tb\"}", std::nullopt},
        {"bad_escape", R"({"enabled": false, "last_prompt_app": "\x41"})", std::nullopt},
        {"byte_order_mark", "\xEF\xBB\xBF{\"enabled\": false}", std::nullopt},
        {"comment", "{\"enabled\": false /* off */}", std::nullopt},
        {"trailing_comma", R"({"enabled": false,})", std::nullopt},
        {"trailing_comma_in_skipped", R"({"enabled": false, "x": [1,]})", std::nullopt},
        {"single_quotes", "{'enabled': false}", std::nullopt},
        {"text_after_value", R"({"enabled": false} x)", std::nullopt},
        {"second_value", R"({"enabled": false}{})", std::nullopt},
        {"empty", "", std::nullopt},
        {"white_space_only", " \n", std::nullopt},
        {"form_feed_is_not_white_space", "\f{\"enabled\": false}", std::nullopt},
        {"not_utf8", "{\"enabled\": false, \"last_prompt_app\": \"\xff\"}", std::nullopt},
        {"unclosed", R"({"enabled": false)", std::nullopt},
        {"invalid_number_in_skipped", R"({"enabled": false, "x": 01})", std::nullopt},
    };
}

// The fixture is empty: every case comes from parse_cases through GetParam.
class ParseSettings : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseSettings, AcceptsExactlyStrictJsonOfTheKnownShape) {
    const auto& c = GetParam();
    // A refused text yields std::nullopt here; turning that into the defaults is left to
    // load_settings.
    EXPECT_EQ(meeting_detect::parse_settings(c.text), c.expected);
}

// The lambda names each generated test after ParseCase::name, so two rows with the same name would
// clash.
INSTANTIATE_TEST_SUITE_P(Cases, ParseSettings, testing::ValuesIn(parse_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseSettings, SkipsUnknownValuesNestedArbitrarilyDeep) {
    // A million levels of nesting inside an unknown member must still be skipped as a whole.
    const std::size_t depth = 1'000'000;
    std::string text = "{\"enabled\": false, \"deep\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
    EXPECT_EQ(meeting_detect::parse_settings(text), off());
    // The same brackets left unclosed must be refused, so the deep skip has to track every level,
    // not just stop at the first closing brace.
    std::string unbalanced = "{\"enabled\": false, \"deep\": " + std::string(depth, '[') + "}";
    EXPECT_EQ(meeting_detect::parse_settings(unbalanced), std::nullopt);
}

// A fixture that gives each test its own folder under /tmp and removes it afterwards.
class TempDir : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/md-settings-XXXXXX";
        // mkdtemp swaps the X's in place for a unique name and creates the folder, so pattern then
        // holds the real path.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        // mkdtemp leaves the folder open to its owner only. Opening it to reading and traversal
        // lets children that drop to another user reach the files inside.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    }
    void TearDown() override {
        std::error_code ec;
        // Errors are collected in ec rather than thrown, so a test that broke the folder still
        // lets clean-up go on.
        fs::permissions(dir, fs::perms::owner_all, ec);
        // Folders that a test made read-only, so that an ordinary user may
        // remove what is in them.
        for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (fs::is_directory(it->symlink_status(ec))) fs::permissions(it->path(), fs::perms::owner_all, ec);
        // Removal runs after every folder has been made writable again. Links are never followed:
        // symlink_status skips linked folders, so nothing outside dir is touched.
        fs::remove_all(dir, ec);
    }
    static void write(const fs::path& path, const std::string& text) {
        // Binary mode keeps the bytes exactly as given. If the file cannot be opened, nothing is
        // written and no error is raised.
        std::ofstream(path, std::ios::binary) << text;
    }
    // Reads the whole file byte for byte. A file that cannot be opened gives an empty string.
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Names directly in dir, sorted so they can be compared with a sorted vector whatever order
    // the directory lists them in.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path dir;
};

using LoadSettings = TempDir;

// A missing file, a directory and a file that parse_settings refuses all load as Settings{}.
TEST_F(LoadSettings, GivesTheDefaultsForAFileThatCannotBeUsed) {
    EXPECT_EQ(meeting_detect::load_settings(dir / "missing.json"), Settings{});
    EXPECT_EQ(meeting_detect::load_settings(dir), Settings{});  // a directory
    write(dir / "broken.json", R"({"enabled": false, "last_prompt_unix": 1.0})");
    EXPECT_EQ(meeting_detect::load_settings(dir / "broken.json"), Settings{});
    // Loading falls back without rewriting the file it could not use.
    EXPECT_EQ(read(dir / "broken.json"), R"({"enabled": false, "last_prompt_unix": 1.0})");  // left untouched
}

TEST_F(LoadSettings, ReadsWhatASaveWrote) {
    // The name holds a quote, a backslash, a newline, a raw control byte and multi-byte UTF-8, so
    // each escape must survive settings_text and then parse_settings.
    Settings saved{false, 1700000000, std::string("Bob's \"Meet\" \\ \n\x01 caf\xc3\xa9")};
    ASSERT_TRUE(meeting_detect::save_settings(dir / "s.json", saved));
    EXPECT_EQ(meeting_detect::load_settings(dir / "s.json"), saved);
}

TEST(SettingsText, IsTheFiveLineForm) {
    std::string off_text = meeting_detect::settings_text(off());
    EXPECT_EQ(off_text, "{\n  \"enabled\": false,\n  \"last_prompt_unix\": null,\n  \"last_prompt_app\": null\n}");
    // The size is 2 for the opening line, 20 for the enabled line, 28 for last_prompt_unix, 26 for
    // last_prompt_app and 1 for the closing brace: 77 bytes in all, with no newline at the end.
    EXPECT_EQ(off_text.size(), 77u);
    EXPECT_EQ(meeting_detect::settings_text(Settings{true, 1700000123, "Zoom"}),
              "{\n  \"enabled\": true,\n  \"last_prompt_unix\": 1700000123,\n  \"last_prompt_app\": \"Zoom\"\n}");
    EXPECT_EQ(meeting_detect::settings_text(Settings{true, std::nullopt, std::string("a\"\\\n\x1f\xc3\xa9/")}),
              "{\n  \"enabled\": true,\n  \"last_prompt_unix\": null,\n  \"last_prompt_app\": \"a\\\"\\\\\\n\\u001f\xc3\xa9/\"\n}");
}

using SaveSettings = TempDir;

// Both folders a and b are made by the first save. The first text is longer than the second, so
// any leftover tail would show up if the file were rewritten in place rather than replaced.
TEST_F(SaveSettings, CreatesMissingDirectoriesAndReplacesTheWholeFile) {
    auto path = dir / "a" / "b" / "meeting-detect.json";
    // A file at the top of dir, outside the folder listed below, so the check that only one name
    // remains covers path's own folder alone.
    write(dir / "placeholder", "");
    ASSERT_TRUE(meeting_detect::save_settings(path, Settings{true, 5, "A much longer application name"}));
    ASSERT_TRUE(meeting_detect::save_settings(path, off()));
    EXPECT_EQ(read(path), meeting_detect::settings_text(off()));
    // No temporary file is left behind.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path.parent_path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"meeting-detect.json"});
}

// dir/file is a regular file, so no folder can be made at dir/file/sub.
TEST_F(SaveSettings, FailsWhenTheDirectoryCannotBeCreated) {
    write(dir / "file", "x");
    auto saved = meeting_detect::save_settings(dir / "file" / "sub" / "meeting-detect.json", off());
    EXPECT_FALSE(saved);
}

// Runs `body` in a child process and returns its exit status.
int in_child(const std::function<int()>& body) {
    // The child runs body and leaves through _exit, so the parent's exit handlers, gtest state and
    // buffered streams are not run or flushed a second time.
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A normal exit gives its code. A death by signal gives 100 plus the signal number, so SIGKILL
    // gives 109 and can never be mistaken for the small codes the bodies return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// The limit is set in a child so that the parent, which reads and checks afterwards, keeps its
// usual file-size limit.
TEST_F(SaveSettings, KeepsTheEarlierContentWhenTheDiskIsFull) {
    auto path = dir / "meeting-detect.json";
    ASSERT_TRUE(meeting_detect::save_settings(path, Settings{true, 1, "Zoom"}));
    auto before = read(path);
    // A file-size limit below the new text makes the write fail part-way,
    // as a full disk would.
    int code = in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // Twenty bytes is far below the new text, which is at least the 77 bytes of the off form,
        // so the write must fail part-way.
        rlimit limit{20, 20};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        // Returns 0 when the save fails as expected, 1 when it wrongly worked, and 2 (above) when
        // the limit could not be set.
        return meeting_detect::save_settings(path, Settings{false, 2, "Microsoft Teams"}) ? 1 : 0;
    });
    EXPECT_EQ(code, 0) << "the save should have failed";
    // The earlier content survives, and no partly written temporary file is left beside it.
    EXPECT_EQ(read(path), before);
    EXPECT_EQ(entries(), std::vector<std::string>{"meeting-detect.json"});
}

TEST_F(SaveSettings, KeepsTheModeOfTheFileItReplaces) {
    auto path = dir / "meeting-detect.json";
    ASSERT_TRUE(meeting_detect::save_settings(path, Settings{true, 1, "Zoom"}));
    // The owner-only mode set between saves must be carried over to the file that replaces it.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(meeting_detect::save_settings(path, off()));
    EXPECT_EQ(read(path), meeting_detect::settings_text(off()));
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// A file with every write bit cleared must not be replaced even though its folder is writable. The
// error message must name the path.
TEST_F(SaveSettings, FailsOnAReadOnlyFileAndKeepsItsContentAndMode) {
    const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    auto path = dir / "meeting-detect.json";
    ASSERT_TRUE(meeting_detect::save_settings(path, Settings{true, 1, "Zoom"}));
    fs::permissions(path, read_only);
    auto saved = meeting_detect::save_settings(path, off());
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().message.find(path.string()), std::string::npos) << saved.error().message;
    EXPECT_EQ(read(path), meeting_detect::settings_text(Settings{true, 1, "Zoom"}));
    EXPECT_EQ(fs::status(path).permissions(), read_only);
    EXPECT_EQ(entries(), std::vector<std::string>{"meeting-detect.json"});
}

TEST_F(SaveSettings, FailsOnAFileTheUserMayNotWriteInADirectoryTheyMay) {
    // Needs root both to own the file and to switch to another user in the child.
    if (::geteuid() != 0) GTEST_SKIP() << "acts as another user, which needs the superuser";
    // Everyone may create and rename files in the directory; the file is
    // writable by its owner only, and the save runs as someone else.
    auto path = dir / "meeting-detect.json";
    ASSERT_TRUE(meeting_detect::save_settings(path, Settings{true, 1, "Zoom"}));
    // With the folder open to all, the other user could create and rename files in it, so only the
    // file's own mode can stop the save.
    fs::permissions(dir, fs::perms::all);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    int code = in_child([&] {
        passwd* nobody = ::getpwnam("nobody");
        // setgid comes before setuid because, once the user id is dropped, the process may no
        // longer change its group. A return of 2 means the switch failed, which fails the test
        // because 0 is expected.
        if (::setgid(nobody ? nobody->pw_gid : 65534) != 0 || ::setuid(nobody ? nobody->pw_uid : 65534) != 0) return 2;
        return meeting_detect::save_settings(path, off()) ? 1 : 0;
    });
    EXPECT_EQ(code, 0) << "the save should have failed";
    EXPECT_EQ(read(path), meeting_detect::settings_text(Settings{true, 1, "Zoom"}));
    EXPECT_EQ(entries(), std::vector<std::string>{"meeting-detect.json"});
}

TEST_F(SaveSettings, FailsInAReadOnlyDirectoryAndKeepsTheFile) {
    auto path = dir / "meeting-detect.json";
    ASSERT_TRUE(meeting_detect::save_settings(path, Settings{true, 1, "Zoom"}));
    // The folder keeps read and traverse bits but loses every write bit, so no temporary file can
    // be made beside the settings file.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    int code = in_child([&] {
        // The superuser writes anywhere: drop to an ordinary user first.
        if (::geteuid() == 0) {
            passwd* nobody = ::getpwnam("nobody");
            uid_t uid = nobody ? nobody->pw_uid : 65534;
            gid_t gid = nobody ? nobody->pw_gid : 65534;
            if (::setgid(gid) != 0 || ::setuid(uid) != 0) return 2;
        }
        return meeting_detect::save_settings(path, off()) ? 1 : 0;
    });
    EXPECT_EQ(code, 0) << "the save should have failed";
    EXPECT_EQ(read(path), meeting_detect::settings_text(Settings{true, 1, "Zoom"}));
}

// Saving through symbolic links, as dotfile managers keep them: one thing
// the test folder holds before the save.
struct Node {
    // What make creates for this entry: a file, a folder, a symbolic link or a named pipe.
    enum Kind { file, folder, link, fifo } kind;
    std::string path;  // relative to the test folder
    // A link's target, in which "@/" stands for the test folder.
    std::string target = {};
    // Applied only to files. The default is owner read and write, with read for everyone else.
    fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
};

struct LinkCase {
    const char* name;
    std::vector<Node> nodes;  // the save goes to "config/meeting-detect.json"
    // A path relative to the test folder, compared with each file Node's path to pick the one
    // whose content must change.
    std::string written = {};  // the file that gets the new text; empty: the save fails
};

// Prints a link case by its name in gtest failure messages.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

// A chain of `count` links "config/meeting-detect.json" -> "l1" -> … that
// ends at the file "config/settings.json".
std::vector<Node> chain_of(int count) {
    std::vector<Node> nodes{{Node::folder, "config"}, {Node::file, "config/settings.json"}};
    for (int i = 0; i < count; ++i) {
        std::string from = i == 0 ? "config/meeting-detect.json" : "config/l" + std::to_string(i);
        // Only the last link points at the real file; each earlier one points at the next link's
        // name.
        std::string to = i + 1 == count ? "settings.json" : "l" + std::to_string(i + 1);
        nodes.push_back({Node::link, from, to});
    }
    return nodes;
}

std::vector<LinkCase> link_cases() {
    const Node config{Node::folder, "config"}, repo{Node::folder, "repo"};
    const Node repo_file{Node::file, "repo/settings.json"};
    // The passing cases resolve links by their targets: absolute, relative to the link's own
    // folder, chained, or through a linked folder. The chain limit sits between 40 links, which
    // succeed, and 41, which fail. Every failing case must leave every Node exactly as it was.
    return {
        {"absolute_link", {config, repo, repo_file, {Node::link, "config/meeting-detect.json", "@/repo/settings.json"}},
         "repo/settings.json"},
        {"relative_link", {config, repo, repo_file, {Node::link, "config/meeting-detect.json", "../repo/settings.json"}},
         "repo/settings.json"},
        {"link_beside_its_file",
         {config, {Node::file, "config/settings.json"}, {Node::link, "config/meeting-detect.json", "settings.json"}},
         "config/settings.json"},
        {"private_file_keeps_its_mode",
         {config, repo, {Node::file, "repo/settings.json", "", fs::perms::owner_read | fs::perms::owner_write},
          {Node::link, "config/meeting-detect.json", "../repo/settings.json"}},
         "repo/settings.json"},
        // The second link's target is relative to its own folder.
        {"chain_of_two",
         {config, repo, repo_file, {Node::folder, "links"},
          {Node::link, "config/meeting-detect.json", "@/links/md.json"},
          {Node::link, "links/md.json", "../repo/settings.json"}},
         "repo/settings.json"},
        // "config" leads to "real/config", so ".." from there is "real".
        {"relative_link_in_a_linked_folder",
         {repo, repo_file, {Node::folder, "real"}, {Node::folder, "real/config"}, {Node::folder, "real/repo"},
          {Node::file, "real/repo/settings.json"}, {Node::link, "config", "real/config"},
          {Node::link, "real/config/meeting-detect.json", "../repo/settings.json"}},
         "real/repo/settings.json"},
        {"forty_links", chain_of(40), "config/settings.json"},
        // Everything below fails the save and changes nothing.
        {"forty_one_links", chain_of(41)},
        {"link_to_a_missing_file", {config, repo, {Node::link, "config/meeting-detect.json", "../repo/settings.json"}}},
        {"link_into_a_missing_folder", {config, {Node::link, "config/meeting-detect.json", "@/nowhere/settings.json"}}},
        {"chain_that_ends_nowhere",
         {config, {Node::link, "config/meeting-detect.json", "md.json"}, {Node::link, "config/md.json", "gone.json"}}},
        {"loop", {config, {Node::link, "config/meeting-detect.json", "a"}, {Node::link, "config/a", "meeting-detect.json"}}},
        {"link_to_a_folder", {config, repo, repo_file, {Node::link, "config/meeting-detect.json", "../repo"}}},
        {"link_to_a_named_pipe", {config, repo, {Node::fifo, "repo/pipe"}, {Node::link, "config/meeting-detect.json", "../repo/pipe"}}},
    };
}

// Adds to TempDir the building of a LinkCase's nodes and a listing of the whole tree.
class SaveThroughLinks : public TempDir, public testing::WithParamInterface<LinkCase> {
protected:
    // Only a target that starts with "@/" is made absolute under dir. Any other target is stored
    // as written, so relative targets stay relative to the link's folder.
    std::string target_of(const Node& node) const {
        auto target = node.target;
        if (target.starts_with("@/")) target = (dir / target.substr(2)).string();
        return target;
    }
    // Nodes are made in list order, so a folder must come before anything placed inside it.
    void make(const std::vector<Node>& nodes) {
        for (const auto& node : nodes) {
            auto path = dir / node.path;
            switch (node.kind) {
                case Node::file:
                    // Each file holds "old " plus its own path, so a later read shows exactly
                    // which file was overwritten.
                    write(path, "old " + node.path);
                    fs::permissions(path, node.mode);
                    break;
                case Node::folder: fs::create_directory(path); break;
                case Node::link: fs::create_symlink(target_of(node), path); break;
                // ASSERT inside this void helper returns only from make, not from the test.
                case Node::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); break;
            }
        }
    }
    // Everything under the test folder, links not followed.
    std::set<std::string> tree() const {
        std::set<std::string> paths;
        // The recursive iterator does not descend into linked folders by default, so the linked
        // "config" shows up once and nothing below it is listed twice.
        for (const auto& e : fs::recursive_directory_iterator(dir)) paths.insert(e.path().lexically_relative(dir).string());
        return paths;
    }
};

// Saves through config/meeting-detect.json, then checks every node: links keep their targets, only
// the file named in written holds the new text, every file keeps its mode, and no other path
// appears.
TEST_P(SaveThroughLinks, WritesTheFileTheLinksLeadToAndKeepsTheLinks) {
    const auto& c = GetParam();
    make(c.nodes);
    const auto text = meeting_detect::settings_text(off());
    const auto settings = dir / "config" / "meeting-detect.json";
    auto saved = meeting_detect::save_settings(settings, off());
    if (c.written.empty()) {
        ASSERT_FALSE(saved);
        // The error must name the path the caller gave, the link itself, not wherever it leads.
        EXPECT_NE(saved.error().message.find(settings.string()), std::string::npos) << saved.error().message;
    } else {
        // On an unexpected failure the message is printed; saved.error() is read only when saved
        // holds no value.
        ASSERT_TRUE(saved) << saved.error().message;
    }
    std::set<std::string> expected;
    for (const auto& node : c.nodes) {
        expected.insert(node.path);
        auto path = dir / node.path;
        SCOPED_TRACE(node.path);
        if (node.kind == Node::link) {
            ASSERT_TRUE(fs::is_symlink(fs::symlink_status(path)));
            EXPECT_EQ(fs::read_symlink(path).string(), target_of(node));
        } else if (node.kind == Node::file) {
            ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
            // Only the file named in written may hold the new text. Every other file keeps its
            // "old" content.
            EXPECT_EQ(read(path), node.path == c.written ? text : "old " + node.path);
            // symlink_status reads the file's own mode. This is where private_file_keeps_its_mode
            // is checked.
            EXPECT_EQ(fs::symlink_status(path).permissions(), node.mode);
        } else if (node.kind == Node::fifo) {
            EXPECT_TRUE(fs::is_fifo(fs::symlink_status(path)));
        }
    }
    // Nothing else: no temporary file, nothing made where a link points nowhere.
    EXPECT_EQ(tree(), expected);
    if (!c.written.empty()) {
        // Loading through the same link reads back what was written through it.
        EXPECT_EQ(meeting_detect::load_settings(settings), off());
    }
}

// As with the parse table, each generated test is named after its LinkCase.
INSTANTIATE_TEST_SUITE_P(Cases, SaveThroughLinks, testing::ValuesIn(link_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Drops to the user "nobody" when running as the superuser, who may write
// anywhere; answers false when that fails.
bool as_ordinary_user() {
    // A user who is not root needs no switch, and the process is left as it is.
    if (::geteuid() != 0) return true;
    passwd* nobody = ::getpwnam("nobody");
    // The group is changed before the user, for the same reason as in the tests above.
    return ::setgid(nobody ? nobody->pw_gid : 65534) == 0 && ::setuid(nobody ? nobody->pw_uid : 65534) == 0;
}

// The link's own folder being read-only must not matter, while the target's folder being read-only
// must, even though the target file itself is writable by everyone.
TEST_F(SaveSettings, FailsThroughALinkIntoAFolderTheUserMayNotWrite) {
    // The link's own folder is never written: only the target's counts.
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "repo");
    write(dir / "repo" / "settings.json", "old");
    fs::permissions(dir / "repo" / "settings.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                        fs::perms::group_write | fs::perms::others_read |
                                                        fs::perms::others_write);
    fs::create_symlink("../repo/settings.json", dir / "config" / "meeting-detect.json");
    const auto path = dir / "config" / "meeting-detect.json";
    const auto read_only = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(dir / "config", read_only);
    fs::permissions(dir / "repo", fs::perms::all);
    // This child inverts the usual codes: 0 means the save worked, which is what this first step
    // expects.
    EXPECT_EQ(in_child([&] {
                  if (!as_ordinary_user()) return 2;
                  return meeting_detect::save_settings(path, Settings{true, 1, "Zoom"}) ? 0 : 1;
              }),
              0)
        << "the save into a folder the user may write should have worked";
    const auto before = meeting_detect::settings_text(Settings{true, 1, "Zoom"});
    EXPECT_EQ(read(dir / "repo" / "settings.json"), before);

    // The target's folder now loses its write bits while the file stays writable by all, so the
    // save must fail without rewriting the file in place.
    fs::permissions(dir / "repo", read_only);
    EXPECT_EQ(in_child([&] {
                  if (!as_ordinary_user()) return 2;
                  return meeting_detect::save_settings(path, off()) ? 1 : 0;
              }),
              0)
        << "the save into a folder the user may not write should have failed";
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path)));
    EXPECT_EQ(read(dir / "repo" / "settings.json"), before);
    EXPECT_EQ(fs::read_symlink(path), "../repo/settings.json");
    std::vector<std::string> in_repo;
    for (const auto& e : fs::directory_iterator(dir / "repo")) in_repo.push_back(e.path().filename().string());
    // No temporary file is left in the target's folder after the failed save.
    EXPECT_EQ(in_repo, std::vector<std::string>{"settings.json"});
}

// A child process that runs until the end of the test.
class RunningChild {
public:
    // The child stays in pause until a signal comes, so its pid names a running process for as
    // long as this object lives. Only the parent returns from the constructor.
    RunningChild() : pid_(::fork()) {
        if (pid_ == 0) {
            for (;;) ::pause();
        }
    }
    // Kills and then reaps the child, so no zombie stays behind with that pid.
    ~RunningChild() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

// The pid of a process that has ended and been reaped.
pid_t ended_pid() {
    // The child exits at once and is reaped, so the pid belongs to no running process. The tests
    // recheck this with kill before relying on it.
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// For example, temp_name("meeting-detect.json", 42) is "meeting-detect.json.tmp-42-0-1".
std::string temp_name(const std::string& file, pid_t pid, const std::string& rest = "0-1") {
    return file + ".tmp-" + std::to_string(pid) + "-" + rest;
}

// A pid above any pid_max (at most 2^22), so no process here has it: that
// of a writer in another PID namespace or on another machine.
constexpr pid_t unseen_pid = 2147483647;

using SystemTime = std::chrono::system_clock::time_point;

// A clock reading at least `leftover_age` after every change made to the
// files so far: those of them that nothing changes again count as old.
SystemTime after_the_leftover_age() {
    // The extra second keeps a file made just before this call at least leftover_age old by the
    // returned reading.
    return std::chrono::system_clock::now() + framework::files::leftover_age + std::chrono::seconds(1);
}

// Sets the modification time of `path` (not through a link) to `offset`
// from `now`, in whole seconds, so that dates centuries ahead stay exact.
void set_mtime(const fs::path& path, SystemTime now, std::chrono::seconds offset) {
    // now is floored to whole seconds before the offset is added, so an offset of minus age lands
    // exactly age before the floored reading.
    const auto at = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()) + offset;
    // UTIME_OMIT leaves the access time as it is. AT_SYMLINK_NOFOLLOW sets the time of a link
    // itself, not of what it points to.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(at.count()), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Calls replace_file with a clock moved past leftover_age and checks which of the listed leftovers
// it removes.
TEST_F(SaveSettings, RemovesTheOldTemporaryFilesOfProcessesThatAreNotSeen) {
    using std::chrono::minutes;
    using std::chrono::seconds;
    RunningChild running;
    ASSERT_GT(running.pid(), 0);
    const pid_t ended = ended_pid();
    const std::string md = "meeting-detect.json";
    write(dir / "victim", "kept");
    // One leftover to create: its name, whether it must survive, its kind, and an optional change
    // to its modification time.
    struct Entry {
        std::string name;
        bool kept;
        // A link kind points at "victim", whose content must stay "kept".
        Node::Kind kind = Node::file;
        // The file's modification time from the save's clock; none: as
        // made, which the save's clock sees as old.
        std::optional<seconds> mtime = std::nullopt;
    };
    // leftover_age in whole seconds, used as an offset for set_mtime.
    const auto age = std::chrono::duration_cast<seconds>(framework::files::leftover_age);
    // Files whose pid belongs to no process and that are old are removed: the exact age counts as
    // old. Entries are kept for a running pid, this process, pid 1, another base name, an extra
    // suffix, a link, a folder, a time one second short of the age, and any future time.
    const std::vector<Entry> before{
        {temp_name(md, ended), false},
        {temp_name(md, ended, "12-4294967295"), false},
        {temp_name(md, unseen_pid), false},
        {temp_name(md, ended, "1-1"), false, Node::file, -age},
        {temp_name(md, running.pid()), true},  // a save under way in another process, however old
        {temp_name(md, ::getpid()), true},     // one under way in this process
        {temp_name(md, 1), true},              // a process that runs (or is not ours to ask about)
        {temp_name("other.json", ended), true},
        {temp_name(md, ended) + ".swp", true},
        {temp_name(md, ended, "0-2"), true, Node::link},    // never removed through, nor itself
        {temp_name(md, ended, "0-3"), true, Node::folder},  // not a file
        // A process not seen may be a writer in another PID namespace or on
        // another machine: its file stays while it is fresh.
        {temp_name(md, unseen_pid, "2-1"), true, Node::file, -minutes(1)},
        {temp_name(md, ended, "2-2"), true, Node::file, -age + seconds(1)},
        // A time in the future (another machine's clock ahead) is fresh,
        // however far ahead.
        {temp_name(md, unseen_pid, "3-1"), true, Node::file, minutes(60)},
        {temp_name(md, ended, "3-2"), true, Node::file, seconds(400LL * 365 * 24 * 3600)},
    };
    // Files are written with "left". Every link points to the real file "victim".
    for (const auto& e : before) {
        if (e.kind == Node::file) write(dir / e.name, "left");
        else if (e.kind == Node::folder) fs::create_directory(dir / e.name);
        else fs::create_symlink("victim", dir / e.name);
    }
    // Times are set only after all entries exist, and they are measured against this one clock
    // reading, which replace_file also gets.
    const auto now = after_the_leftover_age();
    for (const auto& e : before)
        if (e.mtime) set_mtime(dir / e.name, now, *e.mtime);
    // Confirms that the ended and unseen pids really have no process here before the test relies
    // on it.
    ASSERT_EQ(::kill(ended, 0), -1);
    ASSERT_EQ(::kill(unseen_pid, 0), -1);
    // replace_file is called directly so the test can hand it the moved clock; save_settings takes
    // no clock.
    ASSERT_TRUE(framework::files::replace_file(dir / md, meeting_detect::settings_text(off()), now));
    std::vector<std::string> expected{md, "victim"};
    for (const auto& e : before)
        if (e.kept) expected.push_back(e.name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(), expected);
    // The file behind the kept link is neither removed nor written through.
    EXPECT_EQ(read(dir / "victim"), "kept");
    EXPECT_EQ(read(dir / md), meeting_detect::settings_text(off()));
}

// Setting a file's modification time is itself a change of the file (its
// ctime): a file set back a day that way is fresh until that change is old
// too, as is one that its writer just chmodded.
TEST_F(SaveSettings, KeepsAnotherWritersFreshTemporaryFileBesideIt) {
    // The first save uses the real clock. The day-old modification time does not make the file old
    // because set_mtime has just changed it, as the comment above says.
    const std::string md = "meeting-detect.json";
    const auto theirs = dir / temp_name(md, unseen_pid);
    write(theirs, "their save");
    set_mtime(theirs, std::chrono::system_clock::now(), -std::chrono::hours(24));
    ASSERT_TRUE(meeting_detect::save_settings(dir / md, Settings{true, 1, "Zoom"}));
    EXPECT_EQ(entries(), (std::vector<std::string>{md, theirs.filename().string()}));
    EXPECT_EQ(read(theirs), "their save");
    EXPECT_EQ(read(dir / md), meeting_detect::settings_text(Settings{true, 1, "Zoom"}));

    const auto later = after_the_leftover_age();
    ASSERT_TRUE(framework::files::replace_file(dir / md, meeting_detect::settings_text(off()), later));
    // With the clock moved past leftover_age, the same file counts as old, and its pid has no
    // process here, so it is removed.
    EXPECT_EQ(entries(), std::vector<std::string>{md});
}

// A pid below pid_max that no process here has, for a writer in another
// PID namespace; 0 when none is found.
pid_t free_pid() {
    // Stays 0 if the file cannot be read, so the loop is skipped and 0 comes back.
    long pid_max = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
    // Tries at most 99 pids, from the top downwards, and none at or below 300. For pid_max 4194304
    // that is 4194303 down to 4194205. ESRCH from kill with signal 0 means no process has that
    // pid.
    for (long pid = pid_max - 1; pid > pid_max - 100 && pid > 300; --pid)
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return static_cast<pid_t>(pid);
    return 0;
}

// Saves `count` times beside this process from another PID namespace, as
// the process `pid` there, which this process does not see (nor does it
// see this one). Answers a child that exits 0 when every save worked, 1
// when one failed, 2 when the namespace or the pid could not be had, 3 when
// a process in it was killed.
pid_t writer_in_another_pid_namespace(const fs::path& path, pid_t pid, int count) {
    // Only the child goes on from here. The parent gets the outer pid and waits for it.
    pid_t outer = ::fork();
    if (outer != 0) return outer;
    // Returns the exit code of child, 2 when it cannot be waited for, and 3 when a signal killed
    // it.
    auto wait_for = [](pid_t child) {
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child) return 2;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
    };
    // unshare does not move the caller into the new namespace, only its later children, so another
    // fork follows.
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(2);
    pid_t init = ::fork();
    // The outer process passes on init's exit code.
    if (init != 0) ::_exit(wait_for(init));
    // The namespace's first process: the next pid it gives is `pid`.
    std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1;
    // The writer is the second process in the namespace, and init waits for it.
    pid_t writer = ::fork();
    if (writer != 0) ::_exit(wait_for(writer));
    // If the chosen pid could not be had, code 2 lets the test skip rather than fail.
    if (::getpid() != pid) ::_exit(2);
    for (int i = 0; i < count; ++i)
        if (!meeting_detect::save_settings(path, Settings{true, static_cast<std::uint64_t>(i), "Writer"})) ::_exit(1);
    ::_exit(0);
}

TEST_F(SaveSettings, AWriterInAnotherPidNamespaceAndThisOneNeverTakeEachOthersFiles) {
    // Making a PID namespace and writing ns_last_pid need root.
    if (::geteuid() != 0) GTEST_SKIP() << "only root may make a PID namespace";
    const pid_t pid = free_pid();
    if (pid == 0) GTEST_SKIP() << "no free pid below pid_max";
    const auto path = dir / "meeting-detect.json";
    // 200 saves by the writer give this process time to save many times alongside it.
    const pid_t writer = writer_in_another_pid_namespace(path, pid, 200);
    ASSERT_GT(writer, 0);
    int saves = 0, failed = 0, status = 0;
    // This process keeps saving to the same path until the writer has exited, so the two run their
    // saves and clean-ups against each other. The writer's pid is free here, so its temporary
    // files come from a pid this process cannot see.
    while (::waitpid(writer, &status, WNOHANG) == 0) {
        ++saves;
        if (!meeting_detect::save_settings(path, off())) ++failed;
    }
    ASSERT_TRUE(WIFEXITED(status));
    // Code 2 means the namespace or the chosen pid was not available, which is an environment
    // limit and not a failure of the save.
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no PID namespace with a chosen pid here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a save of the writer in the other namespace failed";
    EXPECT_EQ(failed, 0) << "of " << saves << " saves here";
    EXPECT_EQ(entries(), std::vector<std::string>{"meeting-detect.json"});
    // Whichever save landed last, the file holds one whole, parsable text.
    EXPECT_TRUE(meeting_detect::parse_settings(read(path)));
}

// Clean-up looks beside the link for files named after the link, and beside the target for files
// named after the target.
TEST_F(SaveSettings, RemovesTheTemporaryFilesBesideTheLinkAndBesideItsTarget) {
    RunningChild running;
    ASSERT_GT(running.pid(), 0);
    const pid_t ended = ended_pid();
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "repo");
    fs::create_symlink("../repo/settings.json", dir / "config" / "meeting-detect.json");
    write(dir / "repo" / "settings.json", "old");
    // The first two belong to the ended pid, each beside the name it was made for. The third
    // belongs to a running process. The fourth is named after the link but lies in the target's
    // folder.
    for (const auto& path : {dir / "config" / temp_name("meeting-detect.json", ended),
                             dir / "repo" / temp_name("settings.json", ended),
                             dir / "repo" / temp_name("settings.json", running.pid()),
                             dir / "repo" / temp_name("meeting-detect.json", ended)})
        write(path, "left");
    ASSERT_EQ(::kill(ended, 0), -1);
    ASSERT_TRUE(framework::files::replace_file(dir / "config" / "meeting-detect.json",
                                               meeting_detect::settings_text(off()), after_the_leftover_age()));
    auto names = [](const fs::path& folder) {
        std::set<std::string> found;
        for (const auto& e : fs::directory_iterator(folder)) found.insert(e.path().filename().string());
        return found;
    };
    EXPECT_EQ(names(dir / "config"), std::set<std::string>{"meeting-detect.json"});
    // In repo only the running process's file and the one named after the link stay; clean-up
    // there matches the target's name alone.
    EXPECT_EQ(names(dir / "repo"), (std::set<std::string>{"settings.json", temp_name("settings.json", running.pid()),
                                                          temp_name("meeting-detect.json", ended)}));
}

}  // namespace
