// The offline page's script in the real WebKit engine: retrying by hand, on
// the "online" event and by the 15-second poll of the service.
#include <string>

#include <gtest/gtest.h>

#include "page_harness.hpp"

namespace {

using page_test::PageHarness;

// The variant's origin followed by "/".
const std::string app = "https://service.test/";

// fetch() as a recorder: each request waits until the test answers it
// (__requests[i].answer(kind)) or fails it (__requests[i].fail()).
const std::string fake_fetch = R"JS(
window.__requests = [];
window.fetch = (input, init = {}) => new Promise((resolve, reject) => {
  window.__requests.push({
    url: String(input), mode: init.mode, cache: init.cache, at: window.__clock.now,
    answer: (kind) => resolve(kind === 'error' ? Response.error() : new Response(null, { status: kind })),
    fail: () => reject(new TypeError('Load failed')),
  });
});
)JS";

// The "Try again" button. (The global `retry` is the page's function.)
const std::string button_script = "document.getElementById('retry')";

struct OfflinePage : PageHarness {
    OfflinePage() : PageHarness(page_test::builtin_page("/index.html"), {fake_fetch}, 1280, 800) {}

    nlohmann::json button() { return eval("[" + button_script + ".disabled, " + button_script + ".textContent]"); }
    bool is_waiting() { return button() == nlohmann::json::array({false, "Try again"}); }
    bool is_retrying() { return button() == nlohmann::json::array({true, "Connecting\u2026"}); }
};

enum class Trigger { click, online };

void PrintTo(Trigger t, std::ostream* os) { *os << (t == Trigger::click ? "click" : "online event"); }

class OfflineRetry : public testing::TestWithParam<Trigger> {};

TEST_P(OfflineRetry, LeavesForTheServiceOnceAndOnlyOnce) {
    OfflinePage page;
    ASSERT_TRUE(page.is_waiting());
    const std::string trigger = GetParam() == Trigger::click ? button_script + ".click()"
                                                             : "window.dispatchEvent(new Event('online'))";
    page.eval(trigger + "; true");
    EXPECT_TRUE(page.is_retrying());
    EXPECT_TRUE(page.wait_for_navigation());
    page.settle();
    EXPECT_EQ(page.navigations(), std::vector<std::string>{app});

    // Whatever comes after the first retry does nothing more.
    page.eval(button_script + ".disabled = false; " + button_script +
              ".click(); window.dispatchEvent(new Event('online')); true");
    page.advance(15000);
    page.eval("__requests.forEach((r) => r.answer(200)); true");
    page.settle();
    EXPECT_EQ(page.navigations(), std::vector<std::string>{app});
    EXPECT_EQ(page.eval("__errors"), nlohmann::json::array());
}

INSTANTIATE_TEST_SUITE_P(Triggers, OfflineRetry, testing::Values(Trigger::click, Trigger::online),
                         [](const auto& info) { return info.param == Trigger::click ? "Click" : "OnlineEvent"; });

TEST(OfflinePoll, AsksTheServiceEveryFifteenSecondsFromLoadOn) {
    OfflinePage page;
    page.settle();
    EXPECT_EQ(page.eval("__requests.length"), 0);
    page.advance(14999);
    EXPECT_EQ(page.eval("__requests.length"), 0);
    page.advance(1);
    EXPECT_EQ(page.eval("__requests.map((r) => [r.url, r.mode, r.cache, r.at])"),
              nlohmann::json::parse(R"([["https://service.test/", "no-cors", "no-store", 15000]])"));
    page.advance(30000);
    EXPECT_EQ(page.eval("__requests.map((r) => r.at)"), nlohmann::json::parse("[15000, 30000, 45000]"));
}

TEST(OfflinePoll, FailedRequestLeavesThePageWaiting) {
    OfflinePage page;
    page.advance(30000);
    page.eval("__requests.forEach((r) => r.fail()); true");
    page.settle();
    EXPECT_TRUE(page.is_waiting());
    EXPECT_TRUE(page.navigations().empty());
    EXPECT_EQ(page.eval("__errors"), nlohmann::json::array());

    // The poll goes on, and a later answer still brings the user back.
    page.advance(15000);
    page.eval("__requests[2].answer(200); true");
    EXPECT_TRUE(page.wait_until(button_script + ".disabled"));
    page.settle();
    EXPECT_EQ(page.navigations(), std::vector<std::string>{app});
}

// No-cors answers are opaque (status 0), but any answer means the service
// is reachable.
class OfflinePollAnswer : public testing::TestWithParam<const char*> {};

TEST_P(OfflinePollAnswer, AnyResponseRetries) {
    OfflinePage page;
    page.advance(15000);
    page.eval(std::string("__requests[0].answer(") + GetParam() + "); true");
    EXPECT_TRUE(page.wait_until(button_script + ".disabled"));
    EXPECT_TRUE(page.is_retrying());
    page.settle();
    EXPECT_EQ(page.navigations(), std::vector<std::string>{app});
}

INSTANTIATE_TEST_SUITE_P(Answers, OfflinePollAnswer, testing::Values("'error'", "200", "503"),
                         [](const auto& info) {
                             return std::string(info.param) == "'error'" ? std::string("Opaque")
                                                                          : "Status" + std::string(info.param);
                         });

}  // namespace
