// The fixture of the end-to-end tests. Each test gets, in private mount and
// network namespaces: a hosts file mapping the service's hosts to 127.0.0.1,
// its own loopback, a test CA
// that the system trusts, the test service (started by the test), its own X
// display, home folder, session bus, file manager and default handler. The
// test launches the real app with that environment; everything is stopped by
// PID when the test ends, and a failing test leaves a screenshot behind.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "desktop.hpp"
#include "process.hpp"
#include "service.hpp"
#include "session.hpp"

namespace e2e {

// Where the build put the programs under test, and where screenshots go.
struct BuildPaths {
    static std::filesystem::path app();             // the app built for https://kestrova.test
    static std::filesystem::path app_bad_origin();  // the app built with an origin that does not parse
    static std::filesystem::path harness_scripts();
    static std::filesystem::path screenshots();
};

// One run of an app binary.
struct AppRun {
    Process process;
    double started = 0;  // wall clock, seconds since the epoch
    std::filesystem::path stdout_path, stderr_path;

    pid_t pid() const { return process.pid(); }
    std::string stderr_text() const { return read_file(stderr_path); }
    // Seconds from the launch to a time stamp of the test service.
    double since_start(double wall_time) const { return wall_time - started; }
};

// What a window shows, told from its pixels.
// The service's test pages are one colour from edge to edge.
bool shows_service_page(const Image& window);
// The offline page's "Try again" button (a wide blue bar), in window
// coordinates, when the window shows it.
std::optional<Rect> offline_retry_button(const Image& window);

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    Display& display() { return *display_; }
    TestService& service() { return *service_; }
    TestHome& home() { return *home_; }
    FakeFileManager& file_manager() { return *file_manager_; }
    DefaultHandlerRecorder& default_handler() { return *default_handler_; }

    // The environment the app runs with: nothing of the caller's but what the
    // test session defines.
    Environment app_environment() const;
    // Launches `binary` (the e2e app unless told otherwise), with `extra`
    // added to or replacing variables of the app's environment.
    AppRun& launch(const std::filesystem::path& binary = BuildPaths::app(), const Environment& extra = {});
    AppRun& app() { return *app_; }
    // Lays out `binary` as a release installs it (its folder with its desktop
    // entry marked as a release) in the test's folder, and answers the
    // installed executable: the updater swaps only such a folder.
    std::filesystem::path install_release(const std::filesystem::path& binary = BuildPaths::app());

    // The app's main window, once it is shown (waits up to `timeout`).
    std::optional<WindowId> wait_for_main_window(std::chrono::milliseconds timeout = 30s);
    // Serves `html` as the service's root page, starts the service and the
    // app, and waits for the main window and for the page's load report
    // (service().events("load")). Nothing, and a failure recorded, when
    // either does not come.
    std::optional<WindowId> open_service_root(const std::string& html);

    // Clicks with the pointer, as a user does, the middle of the element that
    // `selector` finds in the page shown in `window` (the page says where it
    // is through run_in_page). False, and a failure recorded, when the page
    // does not say.
    bool click_in_page(WindowId window, const std::string& selector);

    // Saves the screen as <screenshots>/<name>.png and answers the path.
    std::filesystem::path save_screenshot(const std::string& name);

private:
    std::string test_id() const;
    void report_logs() const;

    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<HostOverlay> overlay_;
    std::unique_ptr<TestHome> home_;
    std::unique_ptr<DefaultHandlerRecorder> default_handler_;
    std::unique_ptr<SessionBus> bus_;
    std::unique_ptr<FakeFileManager> file_manager_;
    std::unique_ptr<Display> display_;
    std::unique_ptr<TestService> service_;
    std::unique_ptr<AppRun> app_;
};

}  // namespace e2e
