// The application on the GTK backend, for the tests of how it ends. Its setup
// hook starts meeting detection with a microphone user that is prompted for
// and accepted at once; the save of that prompt waits at the FIFO
// <folder>/go until the test writes to it, so that the test can end the
// application while the save is under way. The program leaves markers in
// <folder>: a line in "started" at each start of the program (a restart
// runs it again in the same process), a line in "setup" each time its setup
// hook runs, "saving" once the save has begun, "stopping" once the stop is
// asked of the thread that saves.
//
// Usage: shutdown_app <folder> [ignore-sighup] [signal-before-run] [restart]
//   ignore-sighup      starts ignoring SIGHUP, as a launcher such as nohup
//                      leaves it
//   signal-before-run  sends itself SIGTERM before the application is built,
//                      and starts no meeting detection
//   restart            once the save waits, asks for a restart from a task,
//                      as an installed update does; the restarted run starts
//                      no meeting detection
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stop_token>
#include <string_view>

#include "framework/app.hpp"
#include "framework/base/tasks.hpp"
#include "meeting_detect/state.hpp"
#include "platform/fixed_system.hpp"

namespace {

namespace fs = std::filesystem;

void mark(const fs::path& file) { std::ofstream(file, std::ios::app) << "\n"; }

// The lines in a marker file.
long count_marks(const fs::path& file) {
    std::ifstream in(file);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
}

// Waits until the test writes to the FIFO and closes it: a save that takes
// as long as the test wants, deaf to the stop as a write to the disk is.
void wait_at(const fs::path& fifo) {
    int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
}

meeting_detect::MonitorDependencies held_save(const fs::path& folder, std::function<void()> once_held) {
    auto system = std::make_shared<platform::FixedSystem>();
    system->add(1, platform::FixedProcess{.pid = 500, .bundle_id = "us.zoom.xos"});
    meeting_detect::MonitorDependencies deps;
    deps.system = system;
    deps.lookup = new meeting_detect::Lookup;
    deps.own_pid = static_cast<std::uint32_t>(::getpid());
    deps.now = [] { return std::chrono::steady_clock::now(); };
    deps.wall = [] { return meeting_detect::UnixSeconds{1'700'000'000}; };
    deps.pause_length = std::chrono::milliseconds(1);
    deps.pause = [](std::chrono::steady_clock::duration length) { return framework::pause_unless_stopped(length); };
    deps.ask = [](const framework::AppHandle&, const std::string&, std::chrono::steady_clock::duration) { return true; };
    deps.save = [folder, once_held](const fs::path& path, const meeting_detect::Settings& settings) {
        std::stop_callback stopping(framework::stop_token(), [folder] { mark(folder / "stopping"); });
        mark(folder / "saving");
        if (once_held) once_held();
        wait_at(folder / "go");
        return meeting_detect::save_settings(path, settings);
    };
    return deps;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const fs::path folder = argv[1];
    mark(folder / "started");
    const bool first_start = count_marks(folder / "started") == 1;
    bool detect = true;
    bool restart = false;
    for (int i = 2; i < argc; ++i) {
        std::string_view option = argv[i];
        if (option == "ignore-sighup") {
            ::signal(SIGHUP, SIG_IGN);
        } else if (option == "signal-before-run") {
            framework::end_on_session_signals();
            ::raise(SIGTERM);
            detect = false;
        } else if (option == "restart") {
            restart = true;
            detect = first_start;
        } else {
            return 2;
        }
    }
    framework::mark_main_thread();
    framework::AppBuilder builder;
    builder.setup([folder, detect, restart](framework::AppHandle app) -> framework::Result<void> {
        mark(folder / "setup");
        if (!detect) return framework::success();
        std::function<void()> once_held;
        // The restart ends the main loop while the save waits, so that the
        // stop of the threads holds the restart.
        if (restart) once_held = [app] { framework::spawn_task([app] { app.restart(); }); };
        return meeting_detect::init(app, held_save(folder, std::move(once_held)));
    });
    framework::Context context;
    context.config.identifier = "test.kestrova.shutdown";
    auto app = builder.build(std::move(context));
    if (!app) {
        std::fprintf(stderr, "cannot build the application: %s\n", app.error().message.c_str());
        return 1;
    }
    app->run();
}
