#include "meeting_detect/settings.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using meeting_detect::Settings;

namespace {

struct ParseCase {
    const char* name;
    std::string text;
    std::optional<Settings> expected;  // nothing: not accepted
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

Settings off() { return Settings{false, std::nullopt, std::nullopt}; }

std::vector<ParseCase> parse_cases() {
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

class ParseSettings : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseSettings, AcceptsExactlyStrictJsonOfTheKnownShape) {
    const auto& c = GetParam();
    EXPECT_EQ(meeting_detect::parse_settings(c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseSettings, testing::ValuesIn(parse_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseSettings, SkipsUnknownValuesNestedArbitrarilyDeep) {
    const std::size_t depth = 1'000'000;
    std::string text = "{\"enabled\": false, \"deep\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
    EXPECT_EQ(meeting_detect::parse_settings(text), off());
    std::string unbalanced = "{\"enabled\": false, \"deep\": " + std::string(depth, '[') + "}";
    EXPECT_EQ(meeting_detect::parse_settings(unbalanced), std::nullopt);
}

class TempDir : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/md-settings-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, ec);
        fs::remove_all(dir, ec);
    }
    static void write(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path dir;
};

using LoadSettings = TempDir;

TEST_F(LoadSettings, GivesTheDefaultsForAFileThatCannotBeUsed) {
    EXPECT_EQ(meeting_detect::load_settings(dir / "missing.json"), Settings{});
    EXPECT_EQ(meeting_detect::load_settings(dir), Settings{});  // a directory
    write(dir / "broken.json", R"({"enabled": false, "last_prompt_unix": 1.0})");
    EXPECT_EQ(meeting_detect::load_settings(dir / "broken.json"), Settings{});
    EXPECT_EQ(read(dir / "broken.json"), R"({"enabled": false, "last_prompt_unix": 1.0})");  // left untouched
}

TEST_F(LoadSettings, ReadsWhatASaveWrote) {
    Settings saved{false, 1700000000, std::string("Bob's \"Meet\" \\ \n\x01 caf\xc3\xa9")};
    ASSERT_TRUE(meeting_detect::save_settings(dir / "s.json", saved));
    EXPECT_EQ(meeting_detect::load_settings(dir / "s.json"), saved);
}

TEST(SettingsText, IsTheFiveLineForm) {
    std::string off_text = meeting_detect::settings_text(off());
    EXPECT_EQ(off_text, "{\n  \"enabled\": false,\n  \"last_prompt_unix\": null,\n  \"last_prompt_app\": null\n}");
    EXPECT_EQ(off_text.size(), 77u);
    EXPECT_EQ(meeting_detect::settings_text(Settings{true, 1700000123, "Zoom"}),
              "{\n  \"enabled\": true,\n  \"last_prompt_unix\": 1700000123,\n  \"last_prompt_app\": \"Zoom\"\n}");
    EXPECT_EQ(meeting_detect::settings_text(Settings{true, std::nullopt, std::string("a\"\\\n\x1f\xc3\xa9/")}),
              "{\n  \"enabled\": true,\n  \"last_prompt_unix\": null,\n  \"last_prompt_app\": \"a\\\"\\\\\\n\\u001f\xc3\xa9/\"\n}");
}

using SaveSettings = TempDir;

TEST_F(SaveSettings, CreatesMissingDirectoriesAndReplacesTheWholeFile) {
    auto path = dir / "a" / "b" / "meeting-detect.json";
    write(dir / "placeholder", "");
    ASSERT_TRUE(meeting_detect::save_settings(path, Settings{true, 5, "A much longer application name"}));
    ASSERT_TRUE(meeting_detect::save_settings(path, off()));
    EXPECT_EQ(read(path), meeting_detect::settings_text(off()));
    // No temporary file is left behind.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path.parent_path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"meeting-detect.json"});
}

TEST_F(SaveSettings, FailsWhenTheDirectoryCannotBeCreated) {
    write(dir / "file", "x");
    auto saved = meeting_detect::save_settings(dir / "file" / "sub" / "meeting-detect.json", off());
    EXPECT_FALSE(saved);
}

// Runs `body` in a child process and returns its exit status.
int in_child(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(SaveSettings, KeepsTheEarlierContentWhenTheDiskIsFull) {
    auto path = dir / "meeting-detect.json";
    ASSERT_TRUE(meeting_detect::save_settings(path, Settings{true, 1, "Zoom"}));
    auto before = read(path);
    // A file-size limit below the new text makes the write fail part-way,
    // as a full disk would.
    int code = in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{20, 20};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        return meeting_detect::save_settings(path, Settings{false, 2, "Microsoft Teams"}) ? 1 : 0;
    });
    EXPECT_EQ(code, 0) << "the save should have failed";
    EXPECT_EQ(read(path), before);
    EXPECT_EQ(entries(), std::vector<std::string>{"meeting-detect.json"});
}

TEST_F(SaveSettings, KeepsTheModeOfTheFileItReplaces) {
    auto path = dir / "meeting-detect.json";
    ASSERT_TRUE(meeting_detect::save_settings(path, Settings{true, 1, "Zoom"}));
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(meeting_detect::save_settings(path, off()));
    EXPECT_EQ(read(path), meeting_detect::settings_text(off()));
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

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
    if (::geteuid() != 0) GTEST_SKIP() << "acts as another user, which needs the superuser";
    // Everyone may create and rename files in the directory; the file is
    // writable by its owner only, and the save runs as someone else.
    auto path = dir / "meeting-detect.json";
    ASSERT_TRUE(meeting_detect::save_settings(path, Settings{true, 1, "Zoom"}));
    fs::permissions(dir, fs::perms::all);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    int code = in_child([&] {
        passwd* nobody = ::getpwnam("nobody");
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

}  // namespace
