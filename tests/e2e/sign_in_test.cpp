// The sign-in hand-back: the return address every page of the main window
// gets, and what a browser's request to it does to the app.
#include <regex>

#include "fixture.hpp"

namespace e2e {
namespace {

// Reports, from a page's first script, what it finds in
// window.__KESTROVA_RETURN__ before any other script of the page has run.
// It posts to the page's own origin, so it works in a frame of another origin.
const std::string report_return_url_first =
    "<script>navigator.sendBeacon('/__observe', JSON.stringify({event: 'first-script', href: location.href,"
    " type: typeof window.__KESTROVA_RETURN__,"
    " value: typeof window.__KESTROVA_RETURN__ === 'string' ? window.__KESTROVA_RETURN__ : null}));</script>";

// A service page with that report at the top of its head.
std::string page_reporting_return_url_first(const std::string& title, const std::string& body_html = {}) {
    auto page = service_page(title, body_html);
    page.insert(page.find("<head>") + 6, report_return_url_first);
    return page;
}

const std::string frame_page =
    "<!doctype html><html><head>" + report_return_url_first + "</head><body>a frame</body></html>";

// The port of a return URL as the app writes it; nothing when it has another form.
std::optional<int> return_url_port(const std::string& url) {
    static const std::regex form(R"(http://127\.0\.0\.1:([1-9][0-9]{0,4})/signed-in)");
    std::smatch match;
    if (!std::regex_match(url, match, form)) return std::nullopt;
    int port = std::stoi(match[1]);
    if (port > 65535) return std::nullopt;
    return port;
}

class SignIn : public ShellTest {};

TEST_F(SignIn, EveryPageOfTheMainWindowFindsTheReturnAddressBeforeItsOwnScriptsButNoFrameDoes) {
    const std::string other_origin = "https://" + other_host;
    service().set_route(Route::page("/frame", frame_page, service_host));
    service().set_route(Route::page("/frame", frame_page, other_host));
    service().set_route(Route::page("/second", page_reporting_return_url_first("Second page")));
    const std::string frames = "<iframe src=\"" + other_origin + "/frame\"></iframe><iframe src=\"/frame\"></iframe>";
    service().set_route(Route::page("/", page_reporting_return_url_first("Kestrova e2e sign-in", frames)));
    service().start();
    launch();
    ASSERT_TRUE(wait_for_main_window()) << "no window titled \"Kestrova\" appeared";

    auto root = service().wait_for_event_where("first-script", "href", service_root, 15s);
    ASSERT_TRUE(root) << "the root page's first script did not report";
    ASSERT_EQ((*root)["data"]["type"].get<std::string>(), "string") << root->dump();
    const std::string return_url = (*root)["data"]["value"];
    EXPECT_TRUE(return_url_port(return_url)) << "not the form of a return address: " << return_url;
    auto load = service().wait_for_event("load", 15s);
    ASSERT_TRUE(load);
    EXPECT_EQ((*load)["data"]["returnUrl"], return_url) << "the global changed while the page loaded";

    // A frame of another origin and one of the service's own: neither gets it.
    auto other_frame =
        service().wait_for_event_where("first-script", "href", other_origin + "/frame", 15s);
    ASSERT_TRUE(other_frame) << "the frame of the other origin did not report";
    EXPECT_EQ((*other_frame)["data"]["type"].get<std::string>(), "undefined") << other_frame->dump();
    auto own_frame = service().wait_for_event_where("first-script", "href", service_root + "frame", 15s);
    ASSERT_TRUE(own_frame) << "the frame of the service's origin did not report";
    EXPECT_EQ((*own_frame)["data"]["type"].get<std::string>(), "undefined") << own_frame->dump();

    // The next page the window goes to finds it again, the same.
    service().run_in_page("location.assign('/second');");
    auto second = service().wait_for_event_where("first-script", "href", service_root + "second", 15s);
    ASSERT_TRUE(second) << "the second page's first script did not report";
    EXPECT_EQ((*second)["data"]["type"].get<std::string>(), "string") << second->dump();
    EXPECT_EQ((*second)["data"]["value"], return_url);
}

// What a browser gets back from a request.
struct HttpAnswer {
    int status = 0;
    std::string head, body;
};

// Asks as a browser does (curl, with a browser's headers); extra curl
// arguments after the URL. Loopback only, and no proxy.
HttpAnswer browser_request(const std::string& url, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {
        "curl", "-sS", "--noproxy", "*", "--max-time", "10", "--dump-header", "-",
        "--user-agent",
        "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15",
        "--header", "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
        "--header", "Accept-Language: en-GB,en;q=0.9", url};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto result = run_command(argv, {{"PATH", "/usr/bin:/bin"}}, 15s);
    HttpAnswer answer;
    if (result.status != 0) {
        ADD_FAILURE() << "curl " << url << " failed (" << result.status << "): " << result.err;
        return answer;
    }
    auto end_of_head = result.out.find("\r\n\r\n");
    answer.head = result.out.substr(0, end_of_head);
    answer.body = end_of_head == std::string::npos ? "" : result.out.substr(end_of_head + 4);
    std::smatch status;
    if (std::regex_search(answer.head, status, std::regex(R"(^HTTP/1\.[01] ([0-9]{3}))")))
        answer.status = std::stoi(status[1]);
    return answer;
}

// The root page of the return test: it posts every kestrova:app-link it gets.
const std::string listens_for_app_links =
    "<script>addEventListener('kestrova:app-link', (e) => kestrovaTest.observe({event: 'app-link',"
    " url: e.detail && e.detail.url, cancelable: e.cancelable}));</script>";

TEST_F(SignIn, TheBrowsersReturnBringsTheMinimisedWindowBackAndHandsTheQueryToThePage) {
    auto window = open_service_root(service_page("Kestrova e2e sign-in", listens_for_app_links));
    ASSERT_TRUE(window);
    const auto return_url = service().events("load").at(0)["data"]["returnUrl"];
    ASSERT_TRUE(return_url.is_string() && return_url_port(return_url)) << "no return address: " << return_url;
    const std::string listener = return_url;
    auto app_links = [&] { return service().events("app-link"); };

    ASSERT_TRUE(display().minimise(*window)) << "the window could not be minimised";
    ASSERT_NE(display().focused_window(), window) << "the minimised window still has the focus";

    // Not a return: refused, and the window is left alone.
    auto bare = browser_request(listener);
    EXPECT_EQ(bare.status, 404) << bare.head;
    EXPECT_EQ(bare.body, "");
    auto posted = browser_request(listener + "?code=posted", {"--data", "code=posted"});
    EXPECT_EQ(posted.status, 404) << posted.head;
    // Time for a window request, had there been one, to be carried out.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(display().viewable(*window)) << "a refused request brought the window back";
    EXPECT_TRUE(app_links().empty()) << app_links().at(0).dump();

    const std::string query = "code=4%2Fe2e-Kest_rova.7&state=s%20t&scope=openid+email";
    auto signed_in = browser_request(listener + "?" + query);
    EXPECT_EQ(signed_in.status, 200) << signed_in.head;
    EXPECT_NE(signed_in.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << signed_in.head;
    EXPECT_NE(signed_in.body.find("<h1>You're signed in to the Kestrova app</h1>"), std::string::npos)
        << signed_in.body;
    EXPECT_NE(signed_in.body.find("You can close this tab."), std::string::npos) << signed_in.body;

    // The listener answers one request after another and the page gets the
    // events in that order: a refused request's event would be there first.
    auto link = service().wait_for_event_where("app-link", "url", "http://127.0.0.1/signed-in?" + query, 10s);
    ASSERT_TRUE(link) << "the page never received kestrova:app-link with the query; it got: "
                      << nlohmann::json(app_links()).dump();
    EXPECT_EQ((*link)["data"]["cancelable"], false);
    EXPECT_EQ((*link)["data"]["href"], service_root) << "the event reached another page";
    EXPECT_EQ(app_links().size(), 1u) << nlohmann::json(app_links()).dump();
    EXPECT_TRUE(wait_until([&] { return display().viewable(*window); }, 5s)) << "the window did not come back";
    EXPECT_TRUE(wait_until([&] { return display().focused_window() == window; }, 5s))
        << "the window did not get the focus";
    EXPECT_EQ(display().find_windows(app().pid()).size(), 1u) << "the app shows more than its main window";

    // The listener goes on serving: a second return, with an empty query.
    ASSERT_TRUE(display().minimise(*window)) << "the window could not be minimised again";
    auto again = browser_request(listener + "?");
    EXPECT_EQ(again.status, 200) << again.head;
    EXPECT_TRUE(service().wait_for_event_where("app-link", "url", "http://127.0.0.1/signed-in?", 10s))
        << "the second return did not reach the page";
    EXPECT_TRUE(wait_until([&] { return display().viewable(*window); }, 5s)) << "the window did not come back again";
    EXPECT_TRUE(service().events("pagehide").empty()) << "the page was left";
}

}  // namespace
}  // namespace e2e
