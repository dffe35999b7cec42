// The main window: what it opens, and the offline page that takes over when
// no page of the service has finished loading 20 s after the window was built.
#include <iostream>

#include "fixture.hpp"

namespace e2e {
namespace {

class MainWindow : public ShellTest {};

TEST_F(MainWindow, ShowsTheServiceRootAt1280By800AndKeepsItPastTheOfflineDeadline) {
    auto window = open_service_root(service_page("Kestrova e2e root"));
    ASSERT_TRUE(window);
    auto& run = app();
    EXPECT_EQ(display().find_windows(run.pid()).size(), 1u) << "the app shows more than its main window";
    EXPECT_EQ(display().window_name(*window), "Kestrova");
    const auto geometry = display().geometry(*window);
    EXPECT_EQ(geometry.width, 1280);
    EXPECT_EQ(geometry.height, 800);

    const auto load = service().events("load").at(0)["data"];
    EXPECT_EQ(load["href"], service_root);
    EXPECT_EQ(load["innerWidth"], 1280);
    // The menu bar takes the top of the window; the page has the rest.
    EXPECT_LT(load["innerHeight"], 800);
    EXPECT_GE(load["innerHeight"], 760);

    // Past the 20 s after which the offline page would take over, the page
    // is still there: it goes on beating and has not been left.
    auto late_beat = service().wait_for_event("heartbeat", 40s, service_host, run.started + 22);
    ASSERT_TRUE(late_beat) << "the service page stopped reporting before 22 s";
    EXPECT_TRUE(service().events("pagehide").empty()) << "the service page was left";
    EXPECT_EQ(service().events("load").size(), 1u) << "the window loaded the service page again";
    EXPECT_TRUE(shows_service_page(display().grab(*window))) << "the window does not show the service page";
    EXPECT_FALSE(offline_retry_button(display().grab(*window)));

    std::cout << "screenshot: " << save_screenshot("main-window-shows-service-page").string() << "\n";
}

class OfflinePage : public ShellTest {
protected:
    struct Shown {
        WindowId window;
        Rect button;  // "Try again", in window coordinates
        double seen;  // wall clock
    };

    // Waits for the main window, then watches it until it shows the offline
    // page.
    std::optional<Shown> wait_for_offline_page(std::chrono::milliseconds timeout = 45s) {
        auto window = wait_for_main_window();
        if (!window) return std::nullopt;
        std::optional<Shown> shown;
        wait_until([&] {
            if (auto button = offline_retry_button(display().grab(*window)))
                shown = Shown{*window, *button, wall_seconds()};
            return shown.has_value();
        }, timeout, 250ms);
        return shown;
    }

    // Clicks "Try again"; answers the load report of the service page that
    // follows within 10 s, well before the offline page's own 15 s poll could
    // bring it back.
    std::optional<nlohmann::json> try_again(const Shown& shown) {
        const auto geometry = display().geometry(shown.window);
        const double clicked = wall_seconds();
        display().click(geometry.x + shown.button.x + shown.button.width / 2,
                        geometry.y + shown.button.y + shown.button.height / 2);
        return service().wait_for_event("load", 10s, service_host, clicked);
    }
};

TEST_F(OfflinePage, ReplacesAServiceRootStillLoadingAt20SecondsAndTryAgainReturnsToTheService) {
    auto slow_root = Route::page("/", service_page("Kestrova e2e root"));
    slow_root.delay = 60;
    service().set_route(slow_root);
    service().start();
    auto& run = launch();

    auto shown = wait_for_offline_page();
    ASSERT_TRUE(shown) << "the offline page never appeared";
    // The window gave up the root's load when it went to the offline page.
    auto given_up = service().wait_for_service_event("aborted", "/", 5s);
    ASSERT_TRUE(given_up) << "the window never gave up loading the service root";
    const double left = run.since_start((*given_up)["t"].get<double>());
    std::cout << "the window left the service root " << left << " s after the launch; offline page seen at "
              << run.since_start(shown->seen) << " s\n";
    EXPECT_GE(left, 20.0) << "the offline page came too early";
    EXPECT_LT(run.since_start(shown->seen), 40.0);
    EXPECT_TRUE(service().events("load").empty());

    // The root answers at once from now on.
    service().set_route(Route::page("/", service_page("Kestrova e2e root")));
    auto back = try_again(*shown);
    ASSERT_TRUE(back) << "\"Try again\" did not bring the service page back";
    EXPECT_EQ((*back)["data"]["href"], service_root);
}

TEST_F(OfflinePage, ReplacesTheFailedLoadWhenTheServiceIsUnreachable) {
    // Nothing listens on the service's port: the first load fails at once.
    service().set_route(Route::page("/", service_page("Kestrova e2e root")));
    auto& run = launch();

    auto shown = wait_for_offline_page();
    ASSERT_TRUE(shown) << "the offline page never appeared";
    std::cout << "offline page seen " << run.since_start(shown->seen) << " s after the launch\n";
    EXPECT_GE(run.since_start(shown->seen), 20.0) << "the offline page came too early";
    EXPECT_LT(run.since_start(shown->seen), 40.0);

    service().start();
    auto back = try_again(*shown);
    ASSERT_TRUE(back) << "\"Try again\" did not bring the service page back";
    EXPECT_EQ((*back)["data"]["href"], service_root);
}

TEST_F(OfflinePage, ReplacesAPageOfAnotherOriginThatHasFinishedLoading) {
    service().set_route(Route::redirect("/", "https://" + other_host + "/", service_host));
    service().set_route(Route::page("/", service_page("Elsewhere"), other_host));
    service().start();
    auto& run = launch();
    ASSERT_TRUE(wait_for_main_window()) << "no window titled \"Kestrova\" appeared";

    auto other_loaded = service().wait_for_event("load", 15s, other_host);
    ASSERT_TRUE(other_loaded) << "the page of the other origin did not load";
    ASSERT_LT(run.since_start((*other_loaded)["t"].get<double>()), 18.0)
        << "the other origin's page must have finished well before the deadline for this test to tell anything";

    auto left = service().wait_for_event("pagehide", 45s, other_host);
    ASSERT_TRUE(left) << "the page of the other origin was never replaced";
    std::cout << "the other origin's page loaded " << run.since_start((*other_loaded)["t"].get<double>())
              << " s and was left " << run.since_start((*left)["t"].get<double>()) << " s after the launch\n";
    EXPECT_GE(run.since_start((*left)["t"].get<double>()), 20.0) << "it was replaced too early";
    EXPECT_TRUE(wait_for_offline_page(10s)) << "the offline page did not appear";
    EXPECT_TRUE(service().events("load", service_host).empty());
}

}  // namespace
}  // namespace e2e
