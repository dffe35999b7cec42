/*
 * Runs the microphone-user poll and the LinuxSystem audio calls under it against a PulseAudio
 * server started for each test, with capture clients that record from a source named "mic" or from
 * a speaker monitor. The PulseBackend fixture owns the server, the system and the name lookup;
 * each poll goes through users(), which hands in this process's pid. The tests use a process's pid
 * as its audio object id, and call process_list_size before per-process queries so that those
 * queries read a fresh snapshot. OwnStream drives a capture of this process directly through
 * libpulse, so the tests can pause and resume it.
 */
#include <gtest/gtest.h>
#include <pulse/context.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <unistd.h>

#include <filesystem>

#include "meeting_detect/microphone_users.hpp"
#include "platform/linux_system.hpp"
#include "pulse_server.hpp"

namespace fs = std::filesystem;
using meeting_detect::MicrophoneUser;
using testing_support::Capture;
using testing_support::wait_until;

namespace {

class PulseBackend : public testing::Test {
protected:
    // Passes this process's pid; the WebKit helper test relies on it to filter out the
    // application's own captures.
    framework::Result<std::vector<MicrophoneUser>> users() {
        return meeting_detect::external_microphone_users(system, lookup, static_cast<std::uint32_t>(::getpid()));
    }
    // The audio process object of `pid` in a fresh snapshot, if listed.
    bool listed(pid_t pid) {
        auto size = system.process_list_size();
        if (size.status != platform::status::ok) return false;
        // The size is divided by four to get the number of ids to read.
        std::vector<platform::AudioObjectId> ids(size.value / 4);
        if (system.read_process_list(ids) != platform::status::ok) return false;
        for (auto id : ids)
            if (system.process_pid(id).value == pid) return true;
        return false;
    }
    // Polls until the user shows up, since a capture client takes a moment to connect to the
    // server.
    bool user_appears(const MicrophoneUser& user) {
        return wait_until([&] {
            auto list = users();
            return list && std::find(list->begin(), list->end(), user) != list->end();
        });
    }

    // Members are built in declaration order, so the server exists before the system and outlives
    // it when the fixture is torn down.
    testing_support::PulseServer server;
    platform::LinuxSystem system;
    meeting_detect::Lookup lookup;
};

TEST_F(PulseBackend, NoCaptureMeansNoUsers) {
    auto list = users();
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_TRUE(list->empty());
}

TEST_F(PulseBackend, ACaptureFromTheMicrophoneIsListedUnderItsProcessName) {
    Capture capture("mic");
    ASSERT_TRUE(user_appears({"parecord", capture.pid()}));
    auto list = users();
    EXPECT_EQ(*list, (std::vector<MicrophoneUser>{{"parecord", capture.pid()}}));
}

TEST_F(PulseBackend, ACaptureFromAnOutputMonitorIsNoMicrophoneInput) {
    Capture capture("spk.monitor");
    // Waits until the capture is in the process list, so that an empty result below comes from the
    // monitor check and not from a client that has not connected yet.
    ASSERT_TRUE(wait_until([&] { return listed(capture.pid()); }));
    auto size = system.process_list_size();
    ASSERT_EQ(size.status, platform::status::ok);
    EXPECT_EQ(system.process_is_running_input(static_cast<platform::AudioObjectId>(capture.pid())).value, 0u);
    EXPECT_TRUE(users()->empty());
}

// A capture stream of this process, made directly through libpulse so that
// the test can pause (cork) and resume it.
class OwnStream {
    template <class F>
    auto locked(F f) -> decltype(f()) {
        pa_threaded_mainloop_lock(loop_);
        struct Unlock {
            pa_threaded_mainloop* loop;
            ~Unlock() { pa_threaded_mainloop_unlock(loop); }
        } unlock{loop_};
        return f();
    }

public:
    OwnStream() {
        loop_ = pa_threaded_mainloop_new();
        pa_threaded_mainloop_start(loop_);
        locked([&] {
            context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "corked stream test");
            // PA_CONTEXT_NOAUTOSPAWN keeps libpulse from starting a server of its own when the
            // test server cannot be reached.
            pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
        });
        // The state is read under the lock on each poll, because the loop thread updates it.
        wait_until([&] { return locked([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; }); });
        locked([&] {
            pa_sample_spec format{PA_SAMPLE_S16LE, 44100, 1};
            stream_ = pa_stream_new(context_, "capture", &format, nullptr);
            // PA_STREAM_START_CORKED makes the stream start paused, so the test can check that a
            // corked capture does not count as running input.
            pa_stream_connect_record(stream_, "mic", nullptr, PA_STREAM_START_CORKED);
        });
        wait_until([&] { return locked([&] { return pa_stream_get_state(stream_) == PA_STREAM_READY; }); });
    }
    ~OwnStream() {
        locked([&] {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        });
        // pa_threaded_mainloop_stop is called after the lock is released, as libpulse requires.
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
    void cork(bool paused) {
        locked([&] {
            // Nothing waits for the cork to take effect; the test polls for the change, and the
            // returned operation is unreferenced so it is not kept.
            if (auto* op = pa_stream_cork(stream_, paused ? 1 : 0, nullptr, nullptr)) pa_operation_unref(op);
        });
    }

private:
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
};

TEST_F(PulseBackend, APausedCaptureIsNoRunningInput) {
    OwnStream stream;
    auto self = static_cast<platform::AudioObjectId>(::getpid());
    auto running = [&] {
        (void)system.process_list_size();
        return system.process_is_running_input(self);
    };
    ASSERT_TRUE(wait_until([&] { return running().status == platform::status::ok; }));
    // The stream is still corked here, so its value is expected to be 0.
    EXPECT_EQ(running().value, 0u);
    stream.cork(false);
    EXPECT_TRUE(wait_until([&] { return running().value == 1u; }));
    stream.cork(true);
    EXPECT_TRUE(wait_until([&] { return running().value == 0u; }));
}

TEST_F(PulseBackend, TheApplicationIdIsTheBundleIdentifier) {
    // PULSE_PROP sets the client's application.id; the lookup maps this id to the name "Zoom".
    Capture zoom("mic", {{"PULSE_PROP", "application.id=us.zoom.xos"}});
    Capture other("mic", {{"PULSE_PROP", "application.id=org.example.Meeting"}});
    ASSERT_TRUE(user_appears({"Zoom", zoom.pid()}));
    ASSERT_TRUE(user_appears({"parecord", other.pid()}));  // not in the table: its short name
    (void)system.process_list_size();
    auto bundle = system.process_bundle_id(static_cast<platform::AudioObjectId>(other.pid()));
    EXPECT_EQ(bundle.value, "org.example.Meeting");
}

TEST_F(PulseBackend, OurOwnWebKitHelpersAreNeverListed) {
    // A capture whose executable is a WebKit helper and whose parent is this
    // process counts as this application's own.
    auto helper_dir = server.dir() / "lib" / "webkit2gtk-4.1";
    fs::create_directories(helper_dir);
    fs::copy_file("/usr/bin/pacat", helper_dir / "WebKitWebProcess");
    Capture own_helper("mic", {}, (helper_dir / "WebKitWebProcess").string());
    Capture other("mic");
    ASSERT_TRUE(user_appears({"parecord", other.pid()}));
    // Waits until the helper is in the process list, so its absence from the users comes from the
    // filter and not from a slow start.
    ASSERT_TRUE(wait_until([&] { return listed(own_helper.pid()); }));
    EXPECT_EQ(*users(), (std::vector<MicrophoneUser>{{"parecord", other.pid()}}));
}

TEST_F(PulseBackend, AnUnreachableServerFailsThePollAndIsFoundAgainWhenBack) {
    Capture capture("mic");
    ASSERT_TRUE(user_appears({"parecord", capture.pid()}));
    server.stop();
    auto failed = users();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("AudioObjectGetPropertyDataSize failed: ")) << failed.error().message;
    // The failure message must carry a non-zero status after the prefix.
    EXPECT_NE(failed.error().message, "AudioObjectGetPropertyDataSize failed: 0");

    testing_support::PulseServer again;  // a new server; PULSE_SERVER now names it
    Capture later("mic");
    EXPECT_TRUE(user_appears({"parecord", later.pid()}));
}

TEST_F(PulseBackend, AConnectionThatDroppedIsMadeAgainAtTheNextPoll) {
    ASSERT_TRUE(users());
    // The first poll opens one connection; after the server restarts, the next poll must open a
    // second one instead of failing.
    EXPECT_EQ(system.connections(), 1u);
    server.stop();
    testing_support::PulseServer again;
    auto list = users();
    EXPECT_TRUE(list) << list.error().message;
    EXPECT_EQ(system.connections(), 2u);
}

TEST_F(PulseBackend, APollCostsTwoRoundTripsOnOneConnection) {
    std::vector<std::unique_ptr<Capture>> captures;
    for (int i = 0; i < 5; ++i) captures.push_back(std::make_unique<Capture>("mic"));
    // Waits until all five captures are listed, so the counted poll below sees them all.
    ASSERT_TRUE(wait_until([&] { return users() && users()->size() == 5; }));
    auto connections = system.connections();
    auto before = system.round_trips();
    ASSERT_TRUE(users());
    // With five users listed, one poll still costs exactly two round trips and opens no new
    // connection.
    EXPECT_EQ(system.round_trips() - before, 2u);
    EXPECT_EQ(system.connections(), connections);
}

TEST(ResponsibleProcess, TheLoaderFindsTheExportedFunction) {
    platform::LinuxSystem system;
    auto function = system.find_responsible_function();
    ASSERT_NE(function, nullptr);
    // For ordinary processes the function answers the pid it is given.
    EXPECT_EQ(function(::getpid()), ::getpid());
    EXPECT_EQ(function(1), 1);
}

TEST(ResponsibleProcess, AnswersThisProcessForItsOwnWebKitHelpersOnly) {
    char pattern[] = "/tmp/md-helper-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    fs::path dir = pattern;
    fs::create_directories(dir / "webkit2gtk-4.1");
    fs::create_directories(dir / "other");
    fs::copy_file("/bin/sleep", dir / "webkit2gtk-4.1" / "WebKitNetworkProcess");
    fs::copy_file("/bin/sleep", dir / "other" / "WebKitNetworkProcess");
    auto start = [](std::vector<std::string> argv) {
        return testing_support::Process({std::move(argv), testing_support::inherited_environment()});
    };
    auto helper_process = start({(dir / "webkit2gtk-4.1" / "WebKitNetworkProcess").string(), "30"});
    auto elsewhere_process = start({(dir / "other" / "WebKitNetworkProcess").string(), "30"});
    auto plain_process = start({"sleep", "30"});
    const pid_t helper = helper_process.pid(), elsewhere = elsewhere_process.pid(), plain = plain_process.pid();
    // Waiting for the short name "sleep" makes sure the process has already exec'd before the
    // checks below read it.
    ASSERT_TRUE(wait_until([&] { return platform::read_short_name(plain) == "sleep"; }));
    ASSERT_TRUE(wait_until([&] { return platform::is_webkit_helper(helper); }));
    // Only a helper binary under a directory named webkit2gtk-4.1, started by this process, is
    // attributed to this process; the same file name elsewhere and a plain process answer their
    // own pids.
    EXPECT_EQ(responsibility_get_pid_responsible_for_pid(helper), ::getpid());
    EXPECT_EQ(responsibility_get_pid_responsible_for_pid(elsewhere), elsewhere);
    EXPECT_EQ(responsibility_get_pid_responsible_for_pid(plain), plain);
    EXPECT_EQ(platform::parent_pid(helper), ::getpid());
    EXPECT_EQ(platform::read_short_name(helper), "WebKitNetworkPr");  // 15 bytes on Linux
    for (auto* process : {&helper_process, &elsewhere_process, &plain_process}) process->stop();
    fs::remove_all(dir);
}

}  // namespace
