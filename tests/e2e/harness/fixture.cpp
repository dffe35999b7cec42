/*
 * Implements the end-to-end fixture. SetUp checks how main() fared entering the private
 * namespaces, then builds each test's temporary folder, certificates, host overlay, home, default
 * handler, session bus, file manager, X display and test service, each owned by a unique_ptr.
 * Tests then start the app with launch or open_service_root, and drive it through the display and
 * through scripts run in the service's page. On failure, TearDown saves a screenshot and the log
 * tails. It destroys the app before everything the app talks to, reaps leftover children, and
 * keeps the folder of a failed test.
 */
#include "fixture.hpp"

#include <iostream>

namespace e2e {

// Each path is a macro fixed when the harness is compiled, so the build decides where the apps,
// scripts and screenshots are.
std::filesystem::path BuildPaths::app() { return KESTROVA_E2E_APP; }
std::filesystem::path BuildPaths::app_bad_origin() { return KESTROVA_E2E_APP_BAD_ORIGIN; }
std::filesystem::path BuildPaths::harness_scripts() { return KESTROVA_E2E_HARNESS_DIR; }
std::filesystem::path BuildPaths::screenshots() { return KESTROVA_E2E_SCREENSHOT_DIR; }

// True when more than half of the window's pixels are within the default tolerance of the
// service's colour. An 800×600 window needs over 240000 such pixels.
bool shows_service_page(const Image& window) {
    const auto& c = TestService::service_colour;
    auto region = window.find({c[0], c[1], c[2]});
    return region.count * 2 > static_cast<std::size_t>(window.width) * window.height;
}

std::optional<Rect> offline_retry_button(const Image& window) {
    // #1d4ed8, the button's background.
    auto region = window.find({0x1d, 0x4e, 0xd8}, 3);
    // Stray blue pixels fail these thresholds: the match needs at least 3000 pixels whose bounding
    // box is at least 200 wide and 30 tall. A solid 220×40 bar has 8800.
    if (region.count < 3000 || region.bounds.width < 200 || region.bounds.height < 30) return std::nullopt;
    return region.bounds;
}

// Builds a file-name-safe id from the running test: suite and test name joined by a dot, with
// every character other than letters, digits, '.', '-' and '_' turned into '_'. So
// Suite/Case.Name/0 becomes Suite_Case.Name_0.
std::string ShellTest::test_id() const {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string id = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
    return id;
}

void ShellTest::SetUp() {
    // GTEST_SKIP and FAIL both return from SetUp, so a test without its namespaces builds nothing
    // and TearDown finds dir_ empty.
    switch (const auto& namespaces = private_namespaces(); namespaces.state) {
    case PrivateNamespaces::State::entered:
        break;
    case PrivateNamespaces::State::refused:
        GTEST_SKIP() << namespaces.reason;
    case PrivateNamespaces::State::failed:
        FAIL() << "the private namespaces of the end-to-end tests: " << namespaces.reason;
    case PrivateNamespaces::State::not_entered:
        FAIL() << "the test program did not enter its private namespaces (its main() calls "
                  "enter_private_namespaces())";
    }
    // Everything below lives in this one folder. The order follows what each part takes: the
    // certificates before the overlay that gets their CA, the home before the default-handler
    // recorder, the bus before the file manager.
    dir_ = std::make_unique<TempDir>("kestrova-e2e-");
    const auto& root = dir_->path();
    auto certificates = make_certificates(root, {service_host, other_host});
    overlay_ = std::make_unique<HostOverlay>(root, std::vector<std::string>{service_host, other_host},
                                             certificates.ca);
    home_ = std::make_unique<TestHome>(root);
    default_handler_ = std::make_unique<DefaultHandlerRecorder>(root, *home_);
    bus_ = std::make_unique<SessionBus>(root);
    file_manager_ = std::make_unique<FakeFileManager>(root, *bus_, BuildPaths::harness_scripts());
    display_ = std::make_unique<Display>(root);
    service_ = std::make_unique<TestService>(root / "service", certificates, BuildPaths::harness_scripts());
}

// Starts from a fixed list rather than the caller's environment, then adds the variables that the
// home, the session bus and the display give.
Environment ShellTest::app_environment() const {
    Environment env = {
        {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
        {"LANG", "C.UTF-8"},
        {"GDK_BACKEND", "x11"},
        // No accessibility bus and no dconf in the test session.
        {"NO_AT_BRIDGE", "1"},
        {"GSETTINGS_BACKEND", "memory"},
    };
    for (const auto& part : {home_->env(), bus_->env(), display_->env()}) env.insert(part.begin(), part.end());
    return env;
}

AppRun& ShellTest::launch(const std::filesystem::path& binary, const Environment& extra) {
    // Destroys any earlier run before making the new one, which uses the same app.out and app.err
    // paths in the test folder.
    app_.reset();
    app_ = std::make_unique<AppRun>();
    const auto& root = dir_->path();
    app_->stdout_path = root / "app.out";
    app_->stderr_path = root / "app.err";
    ProcessOptions options;
    options.argv = {binary.string()};
    options.env = app_environment();
    // Applied after the base environment, so `extra` replaces a variable of the same name.
    for (const auto& [name, value] : extra) options.env[name] = value;
    options.stdout_path = app_->stdout_path;
    options.stderr_path = app_->stderr_path;
    // Taken before the process is created, so since_start measures from just before the launch.
    app_->started = wall_seconds();
    app_->process = Process(std::move(options));
    return *app_;
}

std::filesystem::path ShellTest::install_release(const std::filesystem::path& binary) {
    const std::string program = binary.filename().string();
    const auto folder = dir_->path() / "opt" / program;
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(binary, folder / program, std::filesystem::copy_options::overwrite_existing);
    write_file(folder / (program + ".desktop"),
               "[Desktop Entry]\nType=Application\nName=Kestrova\nExec=" + program + "\nX-Kestrova-Release=true\n");
    return folder / program;
}

std::optional<WindowId> ShellTest::wait_for_main_window(std::chrono::milliseconds timeout) {
    return display_->wait_for_window(app_->pid(), "^Kestrova$", timeout);
}

std::optional<WindowId> ShellTest::open_service_root(const std::string& html) {
    // The route is set before the service starts, so the app's first request already finds the
    // page.
    service_->set_route(Route::page("/", html));
    service_->start();
    launch();
    auto window = wait_for_main_window();
    if (!window) {
        ADD_FAILURE() << "no window titled \"Kestrova\" appeared";
        return std::nullopt;
    }
    // The window can appear before the page has loaded, so the load event is awaited on its own,
    // for up to 30 seconds.
    if (!service_->wait_for_event("load", 30s)) {
        ADD_FAILURE() << "the service's root page did not report that it loaded";
        return std::nullopt;
    }
    return window;
}

bool ShellTest::click_in_page(WindowId window, const std::string& selector) {
    // The script scrolls the element to the middle of the viewport before measuring it, so its
    // centre is on screen. It reports that centre in viewport coordinates, together with the
    // viewport's height. The selector goes in as a JSON string, which is also a valid JavaScript
    // string literal.
    auto where = service_->run_in_page(
        "const e = document.querySelector(" + nlohmann::json(selector).dump() + ");"
        "e.scrollIntoView({block: 'center'});"
        "const r = e.getBoundingClientRect();"
        "return {x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2),"
        " viewport: window.innerHeight};");
    if (!where || (*where)["ok"] != true) {
        ADD_FAILURE() << "the page did not say where " << selector << " is: " << (where ? where->dump() : "no answer");
        return false;
    }
    const auto geometry = display_->geometry(window);
    // The page fills the bottom of the window: a menu bar may sit above it.
    const int page_top = geometry.height - (*where)["value"]["viewport"].get<int>();
    display_->click(geometry.x + (*where)["value"]["x"].get<int>(),
                    geometry.y + page_top + (*where)["value"]["y"].get<int>());
    return true;
}

std::filesystem::path ShellTest::save_screenshot(const std::string& name) {
    auto path = BuildPaths::screenshots() / (name + ".png");
    display_->save_screenshot(path);
    return path;
}

void ShellTest::report_logs() const {
    auto tail = [](const std::filesystem::path& path) {
        std::string text = read_file(path);
        // Keeps only the last 4000 bytes of a long log, marked with a leading ellipsis.
        return text.size() > 4000 ? "…" + text.substr(text.size() - 4000) : text;
    };
    std::cerr << "---- test folder " << dir_->path() << "\n";
    if (app_) std::cerr << "---- app stderr\n" << tail(app_->stderr_path) << "\n";
    if (service_) std::cerr << "---- service log\n" << tail(service_->log_path()) << "\n";
}

void ShellTest::TearDown() {
    // dir_ is empty when SetUp skipped or failed before making anything, and then there is nothing
    // to tear down.
    if (!dir_) return;
    // The screenshot is taken before anything is stopped, while the failing state is still on
    // screen. An error while saving it is printed rather than thrown out of TearDown.
    if (HasFailure() && display_) {
        try {
            std::cerr << "screenshot of the failure: " << save_screenshot(test_id()).string() << "\n";
        } catch (const std::exception& e) {
            std::cerr << "no screenshot: " << e.what() << "\n";
        }
        report_logs();
    }
    // The app before its bus, display and service; then whatever it left
    // behind (the web view's helper processes come to this process when the
    // app is gone).
    app_.reset();
    file_manager_.reset();
    bus_.reset();
    service_.reset();
    display_.reset();
    stop_stray_children();
    default_handler_.reset();
    home_.reset();
    overlay_.reset();
    if (HasFailure()) {
        // release() gives up the TempDir without destroying it, so the folder is kept and the
        // reset below has nothing to do.
        std::cerr << "kept the test folder " << dir_->path() << "\n";
        (void)dir_.release();
    }
    dir_.reset();
}

}  // namespace e2e
