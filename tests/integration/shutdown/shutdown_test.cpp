// How the application ends on the signals a session sends as it ends
// (SIGTERM, SIGINT, SIGHUP): as Quit does, through the main loop, with its
// threads stopped and a save under way completed, and with status 0, also
// when an update's restart was waiting for those threads. The application
// runs as a process of its own (shutdown_app.cpp): its meeting
// monitor records a prompt at once, and the save of it waits at a FIFO until
// the test lets it go on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "meeting_detect/settings.hpp"
#include "processes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Process;
using testing_support::ProcessOptions;
using testing_support::TempDir;
using testing_support::wait_until;

// Long enough for a loaded machine; the application's own limit is 5 s.
constexpr auto bound = 30s;

class EndOfTheApplication : public testing::Test {
protected:
    TempDir dir{"kestrova-shutdown-"};
    fs::path config = dir.path() / "config";
    fs::path markers = dir.path() / "markers";
    fs::path settings_path = config / "test.kestrova.shutdown" / meeting_detect::settings_file_name;
    Process app;

    void SetUp() override {
        fs::create_directories(markers);
        ASSERT_EQ(::mkfifo((markers / "go").c_str(), 0600), 0);
    }

    void start(std::vector<std::string> options = {}) {
        ProcessOptions o;
        o.argv = {SHUTDOWN_APP, markers.string()};
        o.argv.insert(o.argv.end(), options.begin(), options.end());
        o.env = testing_support::inherited_environment();
        o.env["XDG_CONFIG_HOME"] = config.string();
        o.env["NO_AT_BRIDGE"] = "1";
        o.env["GSETTINGS_BACKEND"] = "memory";
        o.stderr_path = dir.path() / "app.err";
        app = Process(std::move(o));
    }

    bool marked(const char* name) { return fs::exists(markers / name); }
    // How often the mark was left: the lines in its file.
    long marks(const char* name) {
        auto text = testing_support::read_file(markers / name);
        return std::count(text.begin(), text.end(), '\n');
    }
    // Waits for the mark, while the app runs.
    bool wait_for_mark(const char* name) {
        wait_until([&] { return marked(name) || !app.running(); }, bound, 10ms);
        return marked(name);
    }

    // Lets the held save go on: opens the FIFO for writing once the save has
    // it open for reading, and closes it.
    void release_save() {
        int fd = -1;
        auto opened = [&] { return (fd = ::open((markers / "go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; };
        wait_until([&] { return opened() || !app.running(); }, bound, 10ms);
        ASSERT_GE(fd, 0) << "the save never waited at its FIFO";
        ::close(fd);
    }

    std::string app_stderr() { return testing_support::read_file(dir.path() / "app.err"); }

    // The prompt is in the file, whole, and no temporary file is beside it.
    void expect_prompt_saved() {
        EXPECT_EQ(meeting_detect::parse_settings(testing_support::read_file(settings_path)),
                  (meeting_detect::Settings{true, 1'700'000'000, "Zoom"}));
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(settings_path.parent_path()))
            files.push_back(entry.path().filename());
        EXPECT_EQ(files, std::vector<fs::path>{meeting_detect::settings_file_name});
    }
};

struct SignalCase {
    const char* name;
    int signal;
    int count;  // sent once, or again while the application stops
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class SignalDuringASave : public EndOfTheApplication, public testing::WithParamInterface<SignalCase> {};

TEST_P(SignalDuringASave, EndsTheAppAsQuitDoesOnceTheSaveIsDone) {
    start();
    ASSERT_TRUE(wait_for_mark("saving")) << "the monitor never saved a prompt\n" << app_stderr();

    ASSERT_EQ(::kill(app.pid(), GetParam().signal), 0);
    ASSERT_TRUE(wait_for_mark("stopping")) << "the signal did not end the main loop: " << app.wait(1s).value_or(-1)
                                           << "\n" << app_stderr();
    for (int i = 1; i < GetParam().count; ++i) {
        ASSERT_EQ(::kill(app.pid(), GetParam().signal), 0);
        EXPECT_FALSE(app.wait(300ms)) << "a second signal cut the stop";
    }
    EXPECT_TRUE(app.running()) << "the process ended with the save under way";

    release_save();
    auto status = app.wait(bound);
    ASSERT_TRUE(status) << "the app still runs after its save was done";
    EXPECT_EQ(*status, 0) << app_stderr();
    expect_prompt_saved();
    EXPECT_EQ(app_stderr().find("still running"), std::string::npos) << app_stderr();
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringASave,
                         testing::Values(SignalCase{"Term", SIGTERM, 1}, SignalCase{"Int", SIGINT, 1},
                                         SignalCase{"Hup", SIGHUP, 1}, SignalCase{"TermTwice", SIGTERM, 2},
                                         SignalCase{"IntThrice", SIGINT, 3}),
                         [](const testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// An installed update restarts the application: the main loop ends, and the
// program runs again once the threads have stopped (here, once the held save
// is done). A signal that the session sends in that time ends the
// application instead, with the save done and status 0: the update is
// installed, and the next start runs it.
class SignalDuringARestart : public EndOfTheApplication, public testing::WithParamInterface<SignalCase> {};

TEST_P(SignalDuringARestart, EndsTheAppWithStatusZeroAndDoesNotRunItAgain) {
    start({"restart"});
    ASSERT_TRUE(wait_for_mark("stopping")) << "the restart did not end the main loop\n" << app_stderr();
    for (int i = 0; i < GetParam().count; ++i) ASSERT_EQ(::kill(app.pid(), GetParam().signal), 0);
    EXPECT_TRUE(app.running()) << "the process ended with the save under way";

    release_save();
    // A new run keeps the process (and its pid): it shows in its mark.
    ASSERT_TRUE(wait_until([&] { return !app.running() || marks("started") > 1; }, bound, 10ms))
        << "the app neither ended nor ran again";
    ASSERT_EQ(marks("started"), 1) << "the program ran again after the signal\n" << app_stderr();
    auto status = app.wait(bound);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << app_stderr();
    expect_prompt_saved();
    EXPECT_EQ(app_stderr().find("still running"), std::string::npos) << app_stderr();
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringARestart,
                         testing::Values(SignalCase{"Term", SIGTERM, 1}, SignalCase{"Int", SIGINT, 1},
                                         SignalCase{"Hup", SIGHUP, 1}, SignalCase{"TermTwice", SIGTERM, 2}),
                         [](const testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// Without a signal, the held restart runs the program again once the save
// is done; the new run sets up its own handling of the signals, and SIGTERM
// ends it with status 0.
TEST_F(EndOfTheApplication, AHeldRestartRunsTheProgramAgainOnceTheSaveIsDone) {
    start({"restart"});
    ASSERT_TRUE(wait_for_mark("stopping")) << "the restart did not end the main loop\n" << app_stderr();
    release_save();
    ASSERT_TRUE(wait_until([&] { return !app.running() || marks("setup") > 1; }, bound, 10ms))
        << "the new run never set up";
    ASSERT_EQ(marks("started"), 2) << app_stderr();
    ASSERT_EQ(marks("setup"), 2) << app_stderr();
    expect_prompt_saved();

    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    auto status = app.wait(bound);
    ASSERT_TRUE(status) << "the new run still runs after SIGTERM";
    EXPECT_EQ(*status, 0) << app_stderr();
}

// A signal that comes before the main loop runs (while the application is
// still being built) ends it as soon as the loop starts.
TEST_F(EndOfTheApplication, ASignalBeforeTheMainLoopRunsEndsItWithStatusZero) {
    start({"signal-before-run"});
    auto status = app.wait(bound);
    ASSERT_TRUE(status) << "the app still runs";
    EXPECT_EQ(*status, 0) << app_stderr();
}

// Started ignoring SIGHUP (as under nohup), the application keeps ignoring
// it; SIGTERM still ends it.
TEST_F(EndOfTheApplication, AHangUpThatTheLauncherIgnoresStaysIgnored) {
    start({"ignore-sighup"});
    ASSERT_TRUE(wait_for_mark("saving")) << app_stderr();
    ASSERT_EQ(::kill(app.pid(), SIGHUP), 0);
    EXPECT_FALSE(app.wait(300ms)) << "SIGHUP ended the app";
    EXPECT_FALSE(marked("stopping")) << "SIGHUP stopped the app";

    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    ASSERT_TRUE(wait_for_mark("stopping")) << app_stderr();
    release_save();
    auto status = app.wait(bound);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << app_stderr();
    expect_prompt_saved();
}

}  // namespace
