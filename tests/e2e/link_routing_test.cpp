// Where a service page's requests for a new window go: into the main window
// by way of kestrova:open, out to the default handler, or nowhere. No second
// window ever opens.
#include <algorithm>

#include "fixture.hpp"

namespace e2e {
namespace {

// Every element the tests click, one a line; the page posts each kestrova:open
// it gets and cancels those for /keep-here.
const std::string routing_page_body = R"html(
<style>a,button{display:block;margin:6px 0;font-size:18px}</style>
<button id="open-next" onclick="window.open('/next?via=window.open')">window.open of a service page</button>
<a id="keep-here" target="_blank" href="/keep-here?x=1">a service page the page keeps to itself</a>
<a id="native" target="_blank" href="/native/meeting?id=7">a native link</a>
<a id="other-origin" target="_blank" href="https://other.kestrova.test/welcome?from=app">another origin</a>
<a id="mail" target="_blank" href="mailto:support@kestrova.test?subject=Hello%20there">mail</a>
<a id="phone" target="_blank" href="tel:+15551234567">phone</a>
<a id="blank" target="_blank" href="about:blank">about:blank</a>
<button id="open-empty" onclick="window.open()">window.open of nothing</button>
<a id="data" target="_blank" href="data:text/html,%3Ch1%3Edata%3C%2Fh1%3E">data</a>
<a id="ftp" target="_blank" href="ftp://other.kestrova.test/file.txt">ftp</a>
<script>
addEventListener('kestrova:open', (e) => {
  const keep = e.detail.url.includes('/keep-here');
  if (keep) e.preventDefault();
  kestrovaTest.observe({event: 'open', url: e.detail.url, cancelable: e.cancelable, cancelled: keep});
});
</script>
)html";

class LinkRouting : public ShellTest {
protected:
    std::optional<WindowId> open_routing_page() {
        service().set_route(Route::page("/next", service_page("Next page")));
        service().set_route(Route::page("/keep-here", service_page("Kept here")));
        service().set_route(Route::page("/welcome", service_page("Another origin"), other_host));
        return open_service_root(service_page("Kestrova e2e link routing", routing_page_body));
    }

    // The paths of the service's pages the window asked for (not the
    // update check's request, which names the updater).
    std::vector<std::string> requested_paths() {
        std::vector<std::string> paths;
        for (const auto& r : service().requests()) {
            if (r.contains("event")) continue;
            auto agent = r.contains("headers") ? r["headers"].value("user-agent", "") : std::string();
            if (agent.rfind("kestrova-updater/", 0) == 0) continue;
            paths.push_back(r.value("host", "") + r.value("path", ""));
        }
        return paths;
    }

    void expect_only_the_main_window() {
        EXPECT_EQ(display().find_windows(app().pid()).size(), 1u) << "the app shows more than its main window";
    }
};

TEST_F(LinkRouting, AServicePageOpenedInANewWindowComesToThePageAndTheMainWindowGoesThereUnlessCancelled) {
    auto window = open_routing_page();
    ASSERT_TRUE(window);

    // Cancelled by the page: the window stays where it is.
    ASSERT_TRUE(click_in_page(*window, "#keep-here"));
    auto kept = service().wait_for_event_where("open", "url", service_root + "keep-here?x=1", 10s);
    ASSERT_TRUE(kept) << "the page never received kestrova:open for the link it cancels";
    EXPECT_EQ((*kept)["data"]["cancelable"], true);
    EXPECT_EQ((*kept)["data"]["href"], service_root);

    // Not cancelled: the window goes there.
    ASSERT_TRUE(click_in_page(*window, "#open-next"))
        << "the page is gone; pages loaded: " << nlohmann::json(service().events("load")).dump();
    const std::string next = service_root + "next?via=window.open";
    auto opened = service().wait_for_event_where("open", "url", next, 10s);
    ASSERT_TRUE(opened) << "the page never received kestrova:open for window.open";
    EXPECT_EQ((*opened)["data"]["cancelled"], false);
    auto arrived = service().wait_for_event_where("load", "href", next, 15s);
    ASSERT_TRUE(arrived) << "the main window did not go to " << next;

    // The cancelled one, which came first, was never loaded anywhere.
    const auto paths = requested_paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), service_host + "/keep-here?x=1"), 0);
    const auto loads = service().events("load");
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0]["data"]["href"], service_root);
    EXPECT_EQ(service().events("pagehide").size(), 1u);
    EXPECT_TRUE(default_handler().opened().empty());
    expect_only_the_main_window();
}

TEST_F(LinkRouting, NativeOtherOriginMailAndPhoneLinksGoToTheDefaultHandlerAndOtherSchemesOpenNothing) {
    // Were a URL of these schemes handed to the default handler, it would be
    // recorded, not refused for want of a handler.
    default_handler().also_handle({"about", "data", "ftp"});
    auto window = open_routing_page();
    ASSERT_TRUE(window);

    // Nothing for these. The links after them reach the default handler one
    // by one, each well after these clicks: a stray one would have come first.
    for (const char* dropped : {"#blank", "#open-empty", "#data", "#ftp"})
        ASSERT_TRUE(click_in_page(*window, dropped));
    const std::vector<std::pair<std::string, std::string>> outside = {
        {"#native", service_root + "native/meeting?id=7"},
        {"#other-origin", "https://" + other_host + "/welcome?from=app"},
        {"#mail", "mailto:support@kestrova.test?subject=Hello%20there"},
        {"#phone", "tel:+15551234567"},
    };
    std::vector<std::string> expected;
    for (const auto& [selector, url] : outside) {
        ASSERT_TRUE(click_in_page(*window, selector))
            << "pages loaded: " << nlohmann::json(service().events("load")).dump();
        ASSERT_TRUE(default_handler().wait_for(url, 10s))
            << url << " never reached the default handler; kestrova:open events: "
            << nlohmann::json(service().events("open")).dump();
        expected.push_back(url);
    }
    EXPECT_EQ(default_handler().opened(), expected);

    EXPECT_TRUE(service().events("open").empty()) << service().events("open").at(0).dump();
    EXPECT_EQ(service().events("load").size(), 1u) << "the main window loaded another page";
    EXPECT_TRUE(service().events("pagehide").empty()) << "the main window left the page";
    EXPECT_TRUE(service().events("load", other_host).empty()) << "the other origin's page was loaded in the app";
    EXPECT_EQ(requested_paths(), std::vector<std::string>{service_host + "/"}) << "the app asked for another page";
    expect_only_the_main_window();
}

// A page script that opens a window when no user gesture is under way (after
// an awaited request, the usual hand-off to the browser for a sign-in, or from
// a timer) reaches the router all the same.
TEST_F(LinkRouting, WindowsThatScriptsOpenWithoutAClickReachTheRouter) {
    service().set_route(Route::page("/token", service_page("Token")));
    auto window = open_routing_page();
    ASSERT_TRUE(window);

    struct Case {
        const char* what;
        std::string script;  // opens URL
        std::string url;
        bool in_app;
    };
    const std::string after_fetch = "await fetch('/token', {cache: 'no-store'}); window.open(URL);";
    const std::string from_timer = "await new Promise((done) => setTimeout(() => { window.open(URL); done(); }, 0));";
    const Case cases[] = {
        {"a service page after an awaited fetch", after_fetch, service_root + "keep-here?via=fetch", true},
        {"a service page from a timer", from_timer, service_root + "keep-here?via=timer", true},
        {"another origin after an awaited fetch", after_fetch, "https://" + other_host + "/welcome?via=fetch", false},
        {"another origin from a timer", from_timer, "https://" + other_host + "/welcome?via=timer", false},
    };
    std::vector<std::string> outside;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string script = "const URL = " + nlohmann::json(c.url).dump() + ";\n" + c.script;
        auto ran = service().run_in_page(script);
        ASSERT_TRUE(ran && (*ran)["ok"] == true) << (ran ? ran->dump() : "the page never ran the script");
        if (c.in_app) {
            auto opened = service().wait_for_event_where("open", "url", c.url, 10s);
            ASSERT_TRUE(opened) << "the page never received kestrova:open; default handler: "
                                << nlohmann::json(default_handler().opened()).dump();
        } else {
            ASSERT_TRUE(default_handler().wait_for(c.url, 10s))
                << "never reached the default handler; kestrova:open events: "
                << nlohmann::json(service().events("open")).dump();
            outside.push_back(c.url);
        }
    }
    EXPECT_EQ(default_handler().opened(), outside);
    EXPECT_EQ(service().events("open").size(), 2u);
    EXPECT_TRUE(service().events("load", other_host).empty()) << "the other origin's page was loaded in the app";
    expect_only_the_main_window();
}

}  // namespace
}  // namespace e2e
