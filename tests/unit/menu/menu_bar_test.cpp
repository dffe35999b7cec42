// The program's menu bar on the recording backend: the tree install_menu
// builds, its errors, the menu event handler and the detection switch.
#include "lib/menu.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "framework/base/tasks.hpp"
#include "meeting_detect/state.hpp"
#include "platform/fixed_system.hpp"
#include "recording_backend.hpp"

namespace fs = std::filesystem;
using framework::MenuEntry;
using framework::MenuRole;
using Kind = framework::MenuEntry::Kind;

namespace {

// What the tests compare of an entry: kind, id, text or role, check state.
std::string describe(const MenuEntry& e) {
    // Gives one line of text per entry. For example, a checked and enabled check entry reads
    // "check meeting-detect-toggle Detect meetings automatically [x]", and " disabled" is added
    // only when the entry is disabled.
    switch (e.kind) {
        case Kind::separator: return "---";
        // Roles are compared by their numeric value, built the same way as role() below, so both
        // sides of each EXPECT_EQ match.
        case Kind::standard: return "role " + std::to_string(static_cast<int>(e.role));
        case Kind::item: return "item " + e.id + " " + e.text + (e.enabled ? "" : " disabled");
        case Kind::check:
            return "check " + e.id + " " + e.text + (e.checked ? " [x]" : " [ ]") + (e.enabled ? "" : " disabled");
        case Kind::submenu: return "submenu " + e.text;
    }
    // Reached only for a kind value outside the enumerators listed above.
    return "?";
}

std::string role(MenuRole r) { return "role " + std::to_string(static_cast<int>(r)); }

// A per-test folder under the gtest temp folder, named with the pid and the given name. It is
// emptied and recreated on construction and removed on destruction, so each test starts with no
// settings file.
struct Scratch {
    fs::path dir;
    explicit Scratch(const std::string& name) {
        dir = fs::path(testing::TempDir()) / ("menu-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Scratch() { fs::remove_all(dir); }
};

// Returns the whole file as text, or an empty string when the file cannot be opened.
std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Dependencies whose monitor thread waits until it is told to stop, so the
// test owns the state.
meeting_detect::MonitorDependencies idle_monitor() {
    // static because deps.lookup keeps a raw pointer to it, which must stay valid after this
    // returns and for the whole life of the monitor thread.
    static meeting_detect::Lookup lookup;
    meeting_detect::MonitorDependencies deps;
    deps.system = std::make_shared<platform::FixedSystem>();
    deps.lookup = &lookup;
    deps.now = [] { return std::chrono::steady_clock::now(); };
    deps.wall = [] { return meeting_detect::UnixSeconds{0}; };
    // A generic lambda that takes whatever duration pause is called with; it waits up to an hour
    // or until the thread is told to stop.
    deps.pause = [](auto) { return framework::pause_unless_stopped(std::chrono::hours(1)); };
    // Always false, so no meeting prompt is ever accepted.
    deps.ask = [](const framework::AppHandle&, const std::string&, auto) { return false; };
    return deps;
}

class MenuBarTest : public testing::Test {
protected:
    void SetUp() override {
        // Menu calls are refused off the thread marked as main, so the test thread is marked
        // before any menu call.
        framework::mark_main_thread();
        backend->config_dir = scratch.dir / "config";
    }

    fs::path settings_path() const { return backend->config_dir / "meeting-detect.json"; }

    // Starts meeting detection with this settings file (none: no file).
    void start_detection(std::optional<std::string> file) {
        // With nullopt nothing is written, so init finds no settings file and detection starts
        // enabled.
        if (file) {
            fs::create_directories(backend->config_dir);
            std::ofstream(settings_path()) << *file;
        }
        ASSERT_TRUE(meeting_detect::init(app, idle_monitor()));
    }

    // Returns nullopt when there is no bar, no entry with the toggle id, or an entry that is not a
    // check item (is_checked then has no value); otherwise the mark held in the menu model.
    std::optional<bool> detect_item_checked() {
        auto bar = framework::menu_bar(app);
        if (!bar) return std::nullopt;
        auto item = bar->find(kestrova::kDetectToggleId);
        if (!item) return std::nullopt;
        auto checked = item->is_checked();
        return checked ? std::optional<bool>(*checked) : std::nullopt;
    }

    Scratch scratch{testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::shared_ptr<testing_support::RecordingBackend> backend = std::make_shared<testing_support::RecordingBackend>();
    framework::AppHandle app{backend};
};

TEST_F(MenuBarTest, TheTreeInOrderWithTheDetectionItemFromTheSetting) {
    for (bool enabled : {false, true}) {
        SCOPED_TRACE(enabled);
        // Each round calls init and install_menu again, so bars.back() is the bar installed in
        // this round.
        start_detection(std::string(R"({"enabled": )") + (enabled ? "true" : "false") + "}");
        ASSERT_TRUE(kestrova::install_menu(app));
        const auto bars = backend->shown_menu_bars();
        ASSERT_FALSE(bars.empty());
        const auto& bar = bars.back();
        ASSERT_EQ(bar.submenus.size(), 3u);

        std::vector<std::vector<std::string>> shown;
        for (const auto& submenu : bar.submenus) {
            EXPECT_EQ(submenu.kind, Kind::submenu);
            EXPECT_TRUE(submenu.enabled);
            std::vector<std::string> entries{submenu.text};
            for (const auto& entry : submenu.entries) entries.push_back(describe(entry));
            shown.push_back(entries);
        }
        const std::string detect = std::string("check meeting-detect-toggle Detect meetings automatically ") +
                                   (enabled ? "[x]" : "[ ]");
        EXPECT_EQ(shown[0], (std::vector<std::string>{
                                "Kestrova", role(MenuRole::about), "---",
                                "item check-updates Check for Updates\xE2\x80\xA6", detect, "---",
                                role(MenuRole::services), "---", role(MenuRole::hide), role(MenuRole::hide_others),
                                role(MenuRole::show_all), "---", role(MenuRole::quit)}));
        EXPECT_EQ(shown[1], (std::vector<std::string>{"Edit", role(MenuRole::undo), role(MenuRole::redo), "---",
                                                      role(MenuRole::cut), role(MenuRole::copy),
                                                      role(MenuRole::paste), "---", role(MenuRole::select_all)}));
        EXPECT_EQ(shown[2], (std::vector<std::string>{"Window", role(MenuRole::minimize), role(MenuRole::maximize),
                                                      "---", role(MenuRole::fullscreen), "---",
                                                      role(MenuRole::close_window)}));
        // Also checks the framework's menu model, not only the tree the backend was shown.
        EXPECT_EQ(detect_item_checked(), enabled);
    }
}

TEST_F(MenuBarTest, WithoutASettingsFileTheItemIsChecked) {
    start_detection(std::nullopt);
    ASSERT_TRUE(kestrova::install_menu(app));
    EXPECT_EQ(detect_item_checked(), true);
}

TEST_F(MenuBarTest, EachFailingStepEndsInstallWithItsErrorAndNothingRegistered) {
    start_detection(std::nullopt);
    struct Case {
        const char* name;
        std::function<bool(const MenuEntry&)> refuse;  // which entry the toolkit refuses
        bool bar_fails;
    };
    const std::vector<Case> cases = {
        {"the detection item", [](const MenuEntry& e) { return e.kind == Kind::check; }, false},
        {"the submenu Kestrova", [](const MenuEntry& e) { return e.text == "Kestrova"; }, false},
        {"the submenu Edit", [](const MenuEntry& e) { return e.text == "Edit"; }, false},
        {"the submenu Window", [](const MenuEntry& e) { return e.text == "Window"; }, false},
        {"the menu bar", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh backend and handle per case, so no bar or handler from the fixture's app or from
        // an earlier case can make the checks pass.
        auto fresh = std::make_shared<testing_support::RecordingBackend>();
        framework::AppHandle handle(fresh);
        const std::string error = std::string("refused: ") + c.name;
        if (c.refuse)
            fresh->refuse_menu_entry = [&](const MenuEntry& e) -> std::optional<std::string> {
                if (c.refuse(e)) return error;
                return std::nullopt;
            };
        // In this case every entry is accepted and only the final set_menu_bar step fails.
        if (c.bar_fails) fresh->menu_bar_error = error;
        auto installed = kestrova::install_menu(handle);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message, error);
        EXPECT_TRUE(fresh->shown_menu_bars().empty());
        EXPECT_FALSE(framework::menu_bar(handle));
        // Because this also holds when only the bar fails, install_menu registers its handler only
        // after the bar is in place.
        EXPECT_FALSE(fresh->menu_handler) << "the handler was registered";
    }
}

TEST_F(MenuBarTest, ChoosingDetectionSwitchesTheSettingTheFileAndTheMark) {
    start_detection(R"({"enabled": false})");
    ASSERT_TRUE(kestrova::install_menu(app));
    ASSERT_EQ(detect_item_checked(), false);

    // choose_menu_item flips the mark before the handler runs; the handler then switches detection
    // and saves the file.
    backend->choose_menu_item(app, kestrova::kDetectToggleId);
    EXPECT_TRUE(meeting_detect::is_enabled());
    EXPECT_EQ(detect_item_checked(), true);
    // The key text is searched with a space after the colon, as in the saved file; the file is
    // printed if the search fails.
    EXPECT_NE(read(settings_path()).find("\"enabled\": true"), std::string::npos) << read(settings_path());

    backend->choose_menu_item(app, kestrova::kDetectToggleId);
    EXPECT_FALSE(meeting_detect::is_enabled());
    EXPECT_EQ(detect_item_checked(), false);
    EXPECT_NE(read(settings_path()).find("\"enabled\": false"), std::string::npos) << read(settings_path());

    // After each click the program set the mark to the state now in force.
    EXPECT_EQ(backend->shown_check_states(), (std::vector<std::pair<std::string, bool>>{
                                                 {kestrova::kDetectToggleId, true}, {kestrova::kDetectToggleId, false}}));
    // A successful switch shows no message box.
    EXPECT_TRUE(backend->message_boxes().empty());
}

TEST_F(MenuBarTest, OtherIdsDoNothing) {
    start_detection(R"({"enabled": false})");
    ASSERT_TRUE(kestrova::install_menu(app));
    const std::string before = read(settings_path());
    // Compared as whole texts: neither a prefix, a longer id, another case
    // nor the item's title is the id.
    for (const char* id : {"meeting-detect", "meeting-detect-toggle ", "Meeting-Detect-Toggle",
                           "Detect meetings automatically", "check-update", "", "about"})
        kestrova::handle_menu_event(app, {id});
    EXPECT_FALSE(meeting_detect::is_enabled());
    EXPECT_EQ(detect_item_checked(), false);
    EXPECT_EQ(read(settings_path()), before);
    // No shown check state and an unchanged file mean the handler touched neither the setting nor
    // the mark for any of these ids.
    EXPECT_TRUE(backend->shown_check_states().empty());
    EXPECT_TRUE(backend->message_boxes().empty());
}

TEST_F(MenuBarTest, SettingTheMarkIgnoresAMissingBarAMissingItemAndAnItemOfAnotherKind) {
    // No menu bar at all.
    kestrova::set_detect_menu_checked(app, true);
    // set_detect_menu_checked returns nothing, so its silence is checked through
    // shown_check_states staying empty.
    EXPECT_TRUE(backend->shown_check_states().empty());

    // A bar without the item.
    auto other = framework::submenu(app, "Other", {framework::menu_item("x", "X")});
    ASSERT_TRUE(other);
    // Replaces any bar with one that lacks the toggle id.
    ASSERT_TRUE(framework::set_menu_bar(app, {*other}));
    kestrova::set_detect_menu_checked(app, true);
    EXPECT_TRUE(backend->shown_check_states().empty());

    // The id on a plain item.
    auto plain = framework::submenu(app, "Other", {framework::menu_item(kestrova::kDetectToggleId, "Plain")});
    ASSERT_TRUE(plain);
    ASSERT_TRUE(framework::set_menu_bar(app, {*plain}));
    kestrova::set_detect_menu_checked(app, true);
    EXPECT_TRUE(backend->shown_check_states().empty());
}

TEST_F(MenuBarTest, AFailedMenuUpdateCheckShowsItsTextUnderCouldntCheckForUpdates) {
    std::vector<bool> user_initiated;
    std::vector<std::pair<std::string, std::string>> shown;
    kestrova::UpdateCheckSteps steps;
    steps.show_message = [&](const framework::AppHandle&, const std::string& title, const std::string& message) {
        shown.emplace_back(title, message);
    };
    steps.check_for_update = [&](const framework::AppHandle&, bool user) -> framework::Result<void> {
        user_initiated.push_back(user);
        return framework::Error{"Could not reach the update server. Deploy public/desktop/latest.json to "
                                "kestrova.example, then try again."};
    };
    // menu_update_check calls check_for_update with user set to true and, on an error, shows the
    // fixed title with the error's message unchanged.
    kestrova::menu_update_check(app, steps);
    steps.check_for_update = [&](const framework::AppHandle&, bool user) -> framework::Result<void> {
        user_initiated.push_back(user);
        return framework::success();  // the check has shown what there was to show
    };
    kestrova::menu_update_check(app, steps);
    EXPECT_EQ(user_initiated, (std::vector<bool>{true, true}));
    // Only the failed check produced a message; after a success menu_update_check adds nothing of
    // its own.
    EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{
                         {"Couldn't check for updates",
                          "Could not reach the update server. Deploy public/desktop/latest.json to kestrova.example, "
                          "then try again."}}));
}

// A failed save: the click's new state holds in detection and on the mark,
// nothing is shown and the file keeps its content. The settings folder is
// made read-only for real: as root through a read-only bind mount in a
// mount namespace of its own (root may write to a folder of mode 0555), so
// the case runs in a child process.
TEST(MenuBarSaveFailure, AFailedSaveKeepsTheNewStateWithNoMessageAndTheFileUnchanged) {
    // In the threadsafe style the child re-runs the test binary up to EXPECT_EXIT, so the mount
    // namespace and permission changes happen in a process of their own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Scratch scratch("save-failure");
    const fs::path config = scratch.dir / "config";
    const std::string stored = R"({"enabled": false})";
    fs::create_directories(config);
    std::ofstream(config / "meeting-detect.json") << stored;

    EXPECT_EXIT(
        {
            if (::geteuid() == 0) {
                // Making all mounts private first keeps the bind and the remount inside the
                // child's new namespace; binding the folder onto itself and then remounting it
                // read-only makes writes fail even for root.
                if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount(config.c_str(), config.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                    mount(nullptr, config.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
                    std::fprintf(stderr, "no read-only mount\n");
                    // Exit code 2 marks a failed setup, kept apart from code 1 for a wrong result.
                    std::_Exit(2);
                }
            } else {
                // Without root, taking away the owner's write permission is enough to make saves
                // fail.
                fs::permissions(config, fs::perms::owner_read | fs::perms::owner_exec);
            }
            framework::mark_main_thread();
            auto backend = std::make_shared<testing_support::RecordingBackend>();
            backend->config_dir = config;
            framework::AppHandle app(backend);
            if (!meeting_detect::init(app, idle_monitor()) || !kestrova::install_menu(app)) std::_Exit(3);
            if (meeting_detect::set_enabled(false)) {
                std::fprintf(stderr, "the folder is writable after all\n");
                std::_Exit(4);
            }
            backend->choose_menu_item(app, kestrova::kDetectToggleId);
            const bool enabled = meeting_detect::is_enabled();
            const bool marked = *framework::menu_bar(app)->find(kestrova::kDetectToggleId)->is_checked();
            const bool quiet = backend->message_boxes().empty();
            // The mark flipped with the click; the program did not set it again.
            const bool not_set_again = backend->shown_check_states().empty();
            std::fprintf(stderr, "enabled=%d marked=%d quiet=%d not_set_again=%d\n", enabled, marked, quiet,
                         not_set_again);
            std::_Exit(enabled && marked && quiet && not_set_again ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // Gives the owner full access again so the file can be read and Scratch can remove the folder.
    fs::permissions(config, fs::perms::owner_all);
    // Neither the failed set_enabled nor the click's save changed the stored text.
    EXPECT_EQ(read(config / "meeting-detect.json"), stored);
}

}  // namespace
