/*
 * Tests for the shared meeting-detection state. Each test points the recording backend's config
 * folder at a folder of its own and writes an optional settings file. It then calls
 * meeting_detect::init with dependencies whose monitor thread signals its start and then sleeps
 * until stopped. The tests read or change the global STATE through its lock, call set_enabled and
 * is_enabled, and compare the file on disk with settings_text. Together they fix the rules for a
 * missing file, a save that fails (the new value still holds in memory) and a poisoned state lock.
 */
#include "meeting_detect/state.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "framework/base/tasks.hpp"
#include "platform/fixed_system.hpp"
#include "recording_backend.hpp"

namespace fs = std::filesystem;
using meeting_detect::Settings;

namespace {

class SharedStateTest : public testing::Test {
protected:
    void SetUp() override {
        // The folder name joins the process id and the test name, so tests and processes running
        // at once do not share a folder; remove_all clears anything left by an earlier run.
        dir = fs::path(testing::TempDir()) / ("md-state-" + std::to_string(::getpid()) + "-" +
                                              testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        // Set before any init, since init takes the settings path from config_dir (checked below
        // as config_dir / "meeting-detect.json").
        backend->config_dir = dir / "config";
    }
    void TearDown() override { fs::remove_all(dir); }

    // Dependencies whose monitor thread reports its start and then waits
    // until it is told to stop, so that the tests own the state.
    meeting_detect::MonitorDependencies idle() {
        meeting_detect::MonitorDependencies deps;
        deps.system = std::make_shared<platform::FixedSystem>();
        deps.lookup = &lookup;
        deps.now = [] { return std::chrono::steady_clock::now(); };
        deps.wall = [] { return meeting_detect::UnixSeconds{0}; };
        // The promise is held by the pause lambda stored in deps; thread_started is replaced on
        // each call, so a test that calls idle() twice waits on the latest one only.
        auto started = std::make_shared<std::promise<void>>();
        thread_started = started->get_future();
        deps.pause = [started](std::chrono::steady_clock::duration) mutable {
            // exchange empties the captured pointer, so set_value runs at most once even if pause
            // is called again.
            if (started) std::exchange(started, nullptr)->set_value();
            return framework::pause_unless_stopped(std::chrono::hours(1));
        };
        // Always answers false, so no prompt shown by the monitor counts as accepted in these
        // tests.
        deps.ask = [](const framework::AppHandle&, const std::string&, std::chrono::steady_clock::duration) {
            return false;
        };
        return deps;
    }
    void init_with_file(const std::string& text) {
        fs::create_directories(backend->config_dir);
        std::ofstream(backend->config_dir / "meeting-detect.json") << text;
        // An ASSERT in a void helper returns only from the helper; the calling test goes on after
        // a failed init.
        ASSERT_TRUE(meeting_detect::init(app, idle()));
    }
    // Copies the SharedState out of STATE under STATE's lock and drops that lock on return; tests
    // lock the copy again with ->lock() to reach its fields, and compare copies with EXPECT_EQ.
    meeting_detect::SharedState shared() { return **meeting_detect::STATE.lock(); }
    // Reads the whole settings file as text; a file that cannot be opened yields an empty string.
    std::string file() {
        std::ifstream in(backend->config_dir / "meeting-detect.json");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir;
    std::shared_ptr<testing_support::RecordingBackend> backend = std::make_shared<testing_support::RecordingBackend>();
    framework::AppHandle app{backend};
    meeting_detect::Lookup lookup;
    std::future<void> thread_started;
};

TEST_F(SharedStateTest, InitLoadsTheSettingsAndStartsTheMonitorThread) {
    init_with_file(R"({"enabled": false, "last_prompt_unix": 77, "last_prompt_app": "Zoom"})");
    // Becoming ready within 5 seconds shows that init started the monitor thread and that the
    // thread reached its first pause.
    EXPECT_EQ(thread_started.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(meeting_detect::is_enabled());
    auto guard = shared()->lock();
    EXPECT_EQ(guard->settings, (Settings{false, 77, "Zoom"}));
    EXPECT_EQ(guard->settings_path, backend->config_dir / "meeting-detect.json");
    // A fresh init holds no candidate, no prompted app and no active meeting, whatever the file
    // stores about the last prompt.
    EXPECT_FALSE(guard->candidate || guard->prompted_app || guard->active_meeting);
}

TEST_F(SharedStateTest, InitWithoutAConfigurationDirectoryChangesNothing) {
    init_with_file(R"({"enabled": false})");
    // Taken after a successful first init, so the comparison below shows that the failing init
    // left the state exactly as it was.
    auto before = shared();
    backend->config_dir_error = "no home directory";
    auto deps = idle();
    auto kept = deps;  // keeps the start signal alive: it must stay unsent
    auto result = meeting_detect::init(app, std::move(deps));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "no home directory");
    EXPECT_EQ(shared(), before);
    // No start signal within 200 ms shows the failing init started no monitor thread.
    EXPECT_EQ(thread_started.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
}

TEST_F(SharedStateTest, NoFileMeansDetectionOnAndNoFileIsCreated) {
    ASSERT_TRUE(meeting_detect::init(app, idle()));
    EXPECT_TRUE(meeting_detect::is_enabled());
    // The defaults hold in memory only: not even the config folder is created.
    EXPECT_FALSE(fs::exists(backend->config_dir));
}

TEST_F(SharedStateTest, SwitchingOffDropsTheMeetingAndSavesTheFile) {
    // The unknown key "x" is not kept: after the save the file equals settings_text of the three
    // known fields.
    init_with_file(R"({"enabled": true, "last_prompt_unix": 5, "last_prompt_app": "Zoom", "x": 1})");
    {
        auto guard = shared()->lock();
        guard->candidate = meeting_detect::Candidate{{"Zoom", 500}, 1};
        guard->prompted_app = "Zoom";
        guard->active_meeting = meeting_detect::ActiveMeeting{"Zoom", {}};
    }
    // Switching off clears candidate and active_meeting but keeps prompted_app.
    ASSERT_TRUE(meeting_detect::set_enabled(false));
    EXPECT_FALSE(meeting_detect::is_enabled());
    EXPECT_EQ(file(), meeting_detect::settings_text({false, 5, "Zoom"}));
    auto guard = shared()->lock();
    EXPECT_FALSE(guard->candidate);
    EXPECT_FALSE(guard->active_meeting);
    EXPECT_EQ(guard->prompted_app, "Zoom");
}

TEST_F(SharedStateTest, SwitchingOnKeepsTheStateAndRewritesTheFile) {
    init_with_file("{\"enabled\":true}");
    shared()->lock()->active_meeting = meeting_detect::ActiveMeeting{"Zoom", {}};
    ASSERT_TRUE(meeting_detect::set_enabled(true));
    // settings_text({}) is the text of the default Settings; the file is rewritten in that form
    // even though the value did not change.
    EXPECT_EQ(file(), meeting_detect::settings_text({}));
    EXPECT_TRUE(shared()->lock()->active_meeting);
}

TEST_F(SharedStateTest, AFailedSaveIsReturnedButTheNewValueHolds) {
    fs::create_directories(dir);
    std::ofstream(dir / "file") << "x";
    backend->config_dir = dir / "file" / "config";  // below a regular file: cannot be created
    ASSERT_TRUE(meeting_detect::init(app, idle()));
    // The save fails, yet is_enabled already reports false: the value in memory changes whether or
    // not the file can be written.
    EXPECT_FALSE(meeting_detect::set_enabled(false));
    EXPECT_FALSE(meeting_detect::is_enabled());
}

TEST_F(SharedStateTest, AReadOnlySettingsFileIsReportedAndKeptWithItsMode) {
    const std::string text = R"({"enabled": true, "last_prompt_unix": 5})";
    init_with_file(text);
    const auto path = backend->config_dir / "meeting-detect.json";
    // The file is read-only for everyone, so the save cannot write it.
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_FALSE(meeting_detect::set_enabled(false));
    EXPECT_FALSE(meeting_detect::is_enabled());  // in force for the rest of the run
    // The content and the mode are both unchanged, so the failed save neither replaced the file
    // nor changed its permissions.
    EXPECT_EQ(file(), text);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(meeting_detect::load_settings(path), (Settings{true, 5, std::nullopt}));  // what the next start reads
}

TEST_F(SharedStateTest, ASettingsFileThatLinksNowhereIsReportedAndTheNewValueHolds) {
    fs::create_directories(backend->config_dir);
    const auto path = backend->config_dir / "meeting-detect.json";
    // A relative link to a target whose folder does not exist yet.
    fs::create_symlink("../dotfiles/meeting-detect.json", path);
    ASSERT_TRUE(meeting_detect::init(app, idle()));
    EXPECT_FALSE(meeting_detect::set_enabled(false));
    EXPECT_FALSE(meeting_detect::is_enabled());  // in force for the rest of the run
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path)));
    // The failed save neither replaced the link with a regular file nor created the folder the
    // link points into.
    EXPECT_FALSE(fs::exists(dir / "dotfiles"));
    // Once the link leads to a file, the next save writes it.
    fs::create_directories(dir / "dotfiles");
    std::ofstream(dir / "dotfiles" / "meeting-detect.json") << R"({"enabled": true})";
    // With the target in place the save goes through the link, and the link stays a link; file()
    // follows it to read the target.
    ASSERT_TRUE(meeting_detect::set_enabled(false));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path)));
    EXPECT_EQ(file(), meeting_detect::settings_text({false, std::nullopt, std::nullopt}));
}

TEST_F(SharedStateTest, APoisonedMonitorStateReadsAsEnabled) {
    init_with_file(R"({"enabled": false})");
    try {
        // The guard is destroyed while the exception unwinds, which poisons the state.
        auto guard = shared()->lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    // On a poisoned state is_enabled reports true, although the file said false.
    EXPECT_TRUE(meeting_detect::is_enabled());
}

TEST_F(SharedStateTest, APoisonedMonitorStateEndsTheProcessOnSetEnabled) {
    // In the threadsafe style the child re-runs the test binary, so the child runs SetUp,
    // mark_main_thread and init itself before reaching set_enabled.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            framework::mark_main_thread();
            init_with_file(R"({"enabled": false})");
            try {
                auto guard = shared()->lock();
                throw std::runtime_error("holder failed");
            } catch (const std::runtime_error&) {
            }
            (void)meeting_detect::set_enabled(true);
        },
        testing::ExitedWithCode(101), "poisoned");
}

}  // namespace
