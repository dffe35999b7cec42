// New-window requests from the main window's page: which ones stay in the
// app as `kestrova:open`, which ones go to the default handler and which ones
// are dropped, observed through a recording framework backend.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "framework/base/log.hpp"
#include "main_window/internal.hpp"
#include "recording_backend.hpp"

namespace {

using framework::Url;
using framework::WindowRequest;
using testing_support::RecordedRequest;
using testing_support::RecordingBackend;

// The app URL in every test except one; in-app routing in the cases below is judged as same-origin
// with it.
constexpr const char* service_root = "https://kestrova.example/";

// Throws instead of returning an empty URL, so a mistyped test URL fails at once with the parser's
// message.
Url parse(const std::string& text) {
    auto url = Url::parse(text);
    if (!url) throw std::runtime_error("the test URL " + text + " does not parse: " + url.error().message);
    return url.value();
}

// The fixed text in front of the quoted URL in every in-app script. The page script dispatches a
// cancelable `kestrova:open` event and navigates itself only when no listener cancels it, because
// dispatchEvent returns false once preventDefault is called.
const std::string open_script_head =
    "(function(u){if(window.dispatchEvent(new CustomEvent('kestrova:open',{cancelable:true,detail:{url:u}})))"
    "window.location.assign(u);})(";

// The URL literal that a `kestrova:open` script hands to the page, or the
// whole script when it is not one.
std::string opened_in_page(const std::string& script) {
    if (!script.starts_with(open_script_head) || !script.ends_with(");")) return "not an open script: " + script;
    return script.substr(open_script_head.size(), script.size() - open_script_head.size() - 2);
}

// Keeps only evaluation requests, in the order recorded.
std::vector<std::string> evaluated_scripts(const std::vector<RecordedRequest>& requests) {
    std::vector<std::string> scripts;
    for (const auto& r : requests) {
        if (r.kind == WindowRequest::Kind::eval) scripts.push_back(r.text);
    }
    return scripts;
}

// Each test gets a fresh recording backend holding one window labelled main; app_url is optional
// so that a test can reset it before requesting.
struct Routing : ::testing::Test {
    std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
    framework::AppHandle app{backend};
    std::optional<Url> app_url = parse(service_root);

    void SetUp() override { backend->add_window("main"); }

    // Passes default window features every time; the returned response is the handler's answer
    // about the new window itself.
    framework::NewWindowResponse request_new_window(const std::string& text) {
        return main_window::handle_new_window(app, app_url, parse(text), framework::NewWindowFeatures{});
    }

    // The scripts evaluated so far, once `count` of them have arrived (the
    // evaluation comes from a background task).
    std::vector<std::string> wait_for_scripts(std::size_t count) {
        // Waits until the predicate holds on the recorded requests and then reads them again, so
        // the list returned may hold more than `count` scripts.
        backend->wait_for([&](const auto& requests) { return evaluated_scripts(requests).size() >= count; });
        return evaluated_scripts(backend->requests());
    }

    // True when no evaluation request arrives within a short grace period.
    bool no_script_arrives() {
        // wait_for reports whether the predicate became true before the timeout; the negation is
        // true when nothing was evaluated within 200 ms.
        return !backend->wait_for([](const auto& requests) { return !evaluated_scripts(requests).empty(); },
                                  std::chrono::milliseconds(200));
    }
};

// The expected outcome of a case: evaluated in the page, opened through the default handler, or
// neither.
enum class Route { in_app, default_handler, dropped };

struct RouteCase {
    const char* requested;
    Route route;
    // The URL's serialisation as it reaches the page or the default handler.
    const char* href;
};

// Every request is denied whichever route it takes. The check runs on the normalised URL: the
// default port and the host's case are folded, and dot segments are resolved before the "/native/"
// prefix test. That test is case-sensitive and ignores percent-encoded bytes and the query, and a
// different scheme, port or subdomain leaves the app.
TEST_F(Routing, RoutesEachRequestedUrlAndAlwaysDeniesTheWindow) {
    const std::vector<RouteCase> cases = {
        // Same origin: the page gets `kestrova:open`.
        {"https://kestrova.example/", Route::in_app, "https://kestrova.example/"},
        {"https://kestrova.example/notes?id=7&tab=share", Route::in_app,
         "https://kestrova.example/notes?id=7&tab=share"},
        {"https://kestrova.example:443/meetings", Route::in_app, "https://kestrova.example/meetings"},
        {"https://KESTROVA.Example/Team", Route::in_app, "https://kestrova.example/Team"},
        {"https://kestrova.example/native", Route::in_app, "https://kestrova.example/native"},
        {"https://kestrova.example/nativex/y", Route::in_app, "https://kestrova.example/nativex/y"},
        {"https://kestrova.example/Native/x", Route::in_app, "https://kestrova.example/Native/x"},
        {"https://kestrova.example/%6Eative/x", Route::in_app, "https://kestrova.example/%6Eative/x"},
        {"https://kestrova.example/native/../docs", Route::in_app, "https://kestrova.example/docs"},
        {"https://kestrova.example/?next=/native/x", Route::in_app, "https://kestrova.example/?next=/native/x"},
        // Under "/native/", or another origin: the default handler.
        {"https://kestrova.example/native/x", Route::default_handler, "https://kestrova.example/native/x"},
        {"https://kestrova.example/native/", Route::default_handler, "https://kestrova.example/native/"},
        {"https://kestrova.example/docs/../native/sign-in", Route::default_handler,
         "https://kestrova.example/native/sign-in"},
        {"http://kestrova.example/", Route::default_handler, "http://kestrova.example/"},
        {"https://kestrova.example:8443/", Route::default_handler, "https://kestrova.example:8443/"},
        {"https://accounts.example/login?x=1", Route::default_handler, "https://accounts.example/login?x=1"},
        {"https://sub.kestrova.example/", Route::default_handler, "https://sub.kestrova.example/"},
        {"mailto:team@kestrova.example", Route::default_handler, "mailto:team@kestrova.example"},
        {"tel:+15555550100", Route::default_handler, "tel:+15555550100"},
        // Other schemes: no window, no handler, no trace.
        {"about:blank", Route::dropped, ""},
        {"data:text/html,<b>hi</b>", Route::dropped, ""},
        {"file:///etc/passwd", Route::dropped, ""},
        {"ftp://kestrova.example/notes.txt", Route::dropped, ""},
        {"javascript:alert(1)", Route::dropped, ""},
        {"kestrova-custom://open/x", Route::dropped, ""},
    };

    // Collects every record logged while routing; the mutex guards the vector against writes from
    // more than one thread.
    std::vector<std::string> log_records;
    std::mutex log_mutex;
    framework::log::set_sink([&](auto, std::string_view, std::string_view text) {
        std::lock_guard lock(log_mutex);
        log_records.emplace_back(text);
    });

    // A multiset, because scripts come from a background task: only the collection is compared,
    // not the order, and repeats still count.
    std::multiset<std::string> expected_in_page;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        // Only the opens caused by this case are checked, so those from earlier cases are sliced
        // off using the count taken here.
        auto opened_before = backend->opened_urls().size();
        EXPECT_EQ(request_new_window(c.requested), framework::NewWindowResponse::deny);

        auto opened = backend->opened_urls();
        std::vector<std::string> newly_opened(opened.begin() + static_cast<std::ptrdiff_t>(opened_before),
                                              opened.end());
        if (c.route == Route::default_handler) {
            EXPECT_EQ(newly_opened, std::vector<std::string>{c.href});
        } else {
            EXPECT_TRUE(newly_opened.empty());
        }
        // Stored in the form opened_in_page returns: the href inside double quotes.
        if (c.route == Route::in_app) expected_in_page.insert(std::string("\"") + c.href + "\"");
    }

    std::multiset<std::string> in_page;
    for (const auto& script : wait_for_scripts(expected_in_page.size())) in_page.insert(opened_in_page(script));
    EXPECT_EQ(in_page, expected_in_page);
    // After the expected scripts arrive, waits 200 ms more to catch any extra evaluation from a
    // request that should not reach the page.
    EXPECT_FALSE(backend->wait_for(
        [&](const auto& requests) { return evaluated_scripts(requests).size() > expected_in_page.size(); },
        std::chrono::milliseconds(200)))
        << "a request that leaves the app or is dropped reached the page";
    // Opens through the default handler are tracked by opened_urls, so every recorded window
    // request must be an evaluation aimed at main.
    for (const auto& r : backend->requests()) {
        EXPECT_EQ(r.label, "main");
        EXPECT_EQ(r.kind, WindowRequest::Kind::eval) << "only evaluations are asked for";
    }
    // The sink is reset before checking, so the lambda, which refers to locals, is not called
    // after the test returns; no case may log anything.
    framework::log::set_sink({});
    EXPECT_TRUE(log_records.empty());
}

// The backslashes in the query and fragment survive URL parsing and are written as two characters
// inside the script's string literal, so the page receives single backslashes.
TEST_F(Routing, BackslashInQueryStandsDoubledInTheOpenScript) {
    request_new_window(R"(https://kestrova.example/search?q=a\b#c\d)");

    auto scripts = wait_for_scripts(1);
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0],
              "(function(u){if(window.dispatchEvent(new CustomEvent('kestrova:open',{cancelable:true,"
              "detail:{url:u}})))window.location.assign(u);})(\"https://kestrova.example/search?q=a\\\\b#c\\\\d\");");
}

// With no app URL nothing is same-origin: the web URL and tel go to the default handler, while
// about:blank is still dropped and nothing is evaluated.
TEST_F(Routing, WithoutAppUrlEveryRequestLeavesTheApp) {
    app_url.reset();

    EXPECT_EQ(request_new_window("https://kestrova.example/notes"), framework::NewWindowResponse::deny);
    EXPECT_EQ(request_new_window("tel:+15555550100"), framework::NewWindowResponse::deny);
    EXPECT_EQ(request_new_window("about:blank"), framework::NewWindowResponse::deny);

    // Opens are recorded in the order the requests were made.
    EXPECT_EQ(backend->opened_urls(), (std::vector<std::string>{"https://kestrova.example/notes", "tel:+15555550100"}));
    EXPECT_TRUE(no_script_arrives());
}

// A same-origin request whose target window is missing is still denied, with no open, no script
// and no request of any kind.
TEST_F(Routing, SameOriginRequestWithoutMainWindowDoesNothing) {
    backend->remove_window("main");

    EXPECT_EQ(request_new_window("https://kestrova.example/notes"), framework::NewWindowResponse::deny);

    EXPECT_TRUE(backend->opened_urls().empty());
    EXPECT_TRUE(no_script_arrives());
    EXPECT_TRUE(backend->requests().empty());
}

// open_url_error makes every default-handler open fail with this text; each failure must yield one
// warning while the answer stays deny.
TEST_F(Routing, FailingDefaultHandlerLogsAWarningAndStillDenies) {
    backend->open_url_error = "no application handles this";
    struct Record {
        framework::log::Level level;
        std::string target, text;
    };
    std::vector<Record> records;
    framework::log::set_sink([&](framework::log::Level level, std::string_view target, std::string_view text) {
        records.push_back({level, std::string(target), std::string(text)});
    });

    EXPECT_EQ(request_new_window("mailto:team@kestrova.example"), framework::NewWindowResponse::deny);
    EXPECT_EQ(request_new_window("https://accounts.example/"), framework::NewWindowResponse::deny);
    // Reset before the asserts, so an early return from a failed ASSERT cannot leave the sink
    // pointing at this test's local vector.
    framework::log::set_sink({});

    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, framework::log::Level::warn);
    EXPECT_EQ(records[0].target, "app_lib::main_window");
    // The message joins the requested URL and the backend's error text.
    EXPECT_EQ(records[0].text,
              "couldn't open mailto:team@kestrova.example in the default browser: no application handles this");
    EXPECT_EQ(records[1].text,
              "couldn't open https://accounts.example/ in the default browser: no application handles this");
}

}  // namespace
