// One app per user: a second start hands over to the running app, which
// brings its main window forward, and ends with status 0 having started
// nothing of its own. Without a session bus every start runs, as before.
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "fixture.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

class SingleInstance : public ShellTest {
protected:
    // Starts another copy of the app beside the one under test, with the
    // same session but for `extra`.
    Process start_another(const fs::path& err, const Environment& extra = {},
                          const fs::path& binary = BuildPaths::app()) {
        ProcessOptions options;
        options.argv = {binary.string()};
        options.env = app_environment();
        for (const auto& [name, value] : extra) options.env[name] = value;
        options.stderr_path = err;
        return Process(std::move(options));
    }

    // The ports listened on at 127.0.0.1 in the test's network, but the
    // service's 443.
    static std::set<int> loopback_listeners() {
        std::set<int> ports;
        std::ifstream tcp("/proc/net/tcp");
        std::string line;
        std::getline(tcp, line);
        while (std::getline(tcp, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state != "0A" || local.rfind("0100007F:", 0) != 0) continue;
            const int port = std::stoi(local.substr(9), nullptr, 16);
            if (port != 443) ports.insert(port);
        }
        return ports;
    }

    // This process's children that are web view helpers: an app that ended
    // leaves them to this process.
    static std::vector<std::string> orphaned_web_processes() {
        std::vector<std::string> found;
        for (pid_t child : testing_support::children_of(::getpid())) {
            auto comm = read_file("/proc/" + std::to_string(child) + "/comm");
            if (comm.rfind("WebKit", 0) == 0) found.push_back(comm);
        }
        return found;
    }

    std::size_t requests_for(const std::string& path) {
        std::size_t n = 0;
        for (const auto& r : service().requests())
            if (r.value("path", "") == path && !r.contains("event")) ++n;
        return n;
    }
};

TEST_F(SingleInstance, ASecondStartBringsTheFirstForwardAndEndsWithStatusZero) {
    // Installed as a release, so that each start checks for an update.
    const auto installed = install_release();
    service().set_route(Route::page("/", service_page("Kestrova e2e single")));
    service().start();
    launch(installed);
    auto window = wait_for_main_window();
    ASSERT_TRUE(window) << "no window titled \"Kestrova\" appeared";
    ASSERT_TRUE(service().wait_for_event("load", 30s)) << "the root page did not load";
    auto return_url = service().run_in_page("return window.__KESTROVA_RETURN__;");
    ASSERT_TRUE(return_url && (*return_url)["ok"] == true) << (return_url ? return_url->dump() : "no answer");
    ASSERT_TRUE(wait_until([&] { return requests_for("/desktop/latest.json") == 1; }, 30s))
        << "the first start's update check";
    ASSERT_TRUE(display().minimise(*window)) << "the window could not be minimised";
    ASSERT_NE(display().focused_window(), window);

    const auto err = home().home() / "second.err";
    const double asked = wall_seconds();
    auto second = start_another(err, {}, installed);
    bool second_window = false;
    ASSERT_TRUE(wait_until([&] {
        if (!display().find_windows(second.pid()).empty()) second_window = true;
        return !second.running();
    }, 20s, 50ms)) << "the second start still runs";
    EXPECT_EQ(second.exit_status(), 0) << read_file(err);
    EXPECT_EQ(read_file(err), "");
    EXPECT_FALSE(second_window) << "the second start showed a window";
    std::cout << "the second start ended " << wall_seconds() - asked << " s after it began\n";

    EXPECT_TRUE(wait_until([&] { return display().viewable(*window); }, 10s)) << "the window did not come back";
    EXPECT_TRUE(wait_until([&] { return display().focused_window() == window; }, 10s))
        << "the window did not get the focus";
    EXPECT_EQ(display().find_windows(app().pid()).size(), 1u);
    EXPECT_TRUE(app().process.running());

    // Nothing of the second start's own: no web view helper left behind, no
    // page, no update check, and one hand-back listener, the first's.
    EXPECT_EQ(orphaned_web_processes(), std::vector<std::string>{});
    EXPECT_EQ(requests_for("/"), 1u);
    EXPECT_EQ(requests_for("/desktop/latest.json"), 1u);
    const std::string url = (*return_url)["value"];
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    EXPECT_EQ(loopback_listeners(), std::set<int>{port}) << url;
}

// No session bus at all, or one that cannot be reached: each start runs as
// an app of its own.
TEST_F(SingleInstance, WithoutASessionBusEachStartRuns) {
    for (const std::string& address : {std::string(), "unix:path=" + (home().home() / "no-bus").string()}) {
        SCOPED_TRACE("DBUS_SESSION_BUS_ADDRESS=" + address);
        const Environment no_bus = {{"DBUS_SESSION_BUS_ADDRESS", address}};
        auto first = start_another(home().home() / "first.err", no_bus);
        auto second = start_another(home().home() / "second.err", no_bus);
        EXPECT_TRUE(display().wait_for_window(first.pid(), "^Kestrova$", 30s));
        EXPECT_TRUE(display().wait_for_window(second.pid(), "^Kestrova$", 30s));
        EXPECT_TRUE(first.running());
        EXPECT_TRUE(second.running());
    }
}

}  // namespace
}  // namespace e2e
