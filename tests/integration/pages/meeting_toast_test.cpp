// The meeting toast's script in the real WebKit engine: the answer it sends
// through the script bridge, when, and how the card moves.
#include <string>

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include "page_harness.hpp"

namespace {

using nlohmann::json;
using page_test::PageHarness;

// A script bridge that records each call with the virtual time it came at.
const std::string recording_bridge = R"JS(
window.__invokes = [];
window.__KESTROVA_IPC__ = {
  invoke(command, args) {
    window.__invokes.push({ command, args, at: window.__clock.now });
    return Promise.resolve(null);
  },
};
)JS";

// Document-start script that names the application. The default Toast scripts place it before the
// recording bridge.
const std::string zoom = R"JS(window.__KESTROVA_TOAST__ = {"appName":"Zoom"};)JS";

// Element expressions such as this one are pasted into eval strings, as in card + ".click();
// true".
const std::string card = "document.getElementById('card')";
const std::string close_button = "document.getElementById('close')";

// What the recording bridge holds after one call with `action` at `at`.
json sent(const char* action, double at) {
    // Comparing against a whole one-element array asserts that exactly one call happened. For
    // example, sent("dismiss", 20220) is
    // [{"command":"meeting_toast_action","args":{"action":"dismiss"},"at":20220}].
    return json::array({{{"command", "meeting_toast_action"}, {"args", {{"action", action}}}, {"at", at}}});
}

// The built-in toast page in a 404 by 112 window.
struct Toast : PageHarness {
    // These scripts run after the harness clock script, so the bridge can read window.__clock.now
    // when it records a call. A test that passes its own list replaces both the name and the
    // bridge.
    explicit Toast(std::vector<std::string> scripts = {zoom, recording_bridge})
        : PageHarness(page_test::builtin_page("/meeting-toast.html"), scripts, 404, 112) {}

    json invokes() { return eval("__invokes"); }
    // The class list is sorted so that comparisons do not depend on the order in which the page
    // added classes.
    json classes() { return eval("[...document.getElementById('card').classList].sort()"); }
    void dispatch(const std::string& target, const std::string& event) {
        // The trailing "true" makes the evaluated value a plain boolean that converts to JSON.
        eval(target + ".dispatchEvent(" + event + "); true");
    }
    // Just after a dismiss at `at`: the card slides out at once, and the
    // answer follows exactly 220 ms later, once.
    void expect_dismiss_after_slide_out(double at) {
        EXPECT_EQ(classes(), json::array({"card", "is-out"}));
        // 219 ms after the dismiss there is still no call, and at 220 ms there is one, stamped at
        // + 220. Another 60 s must add nothing more.
        advance(219);
        EXPECT_EQ(invokes(), json::array());
        advance(1);
        EXPECT_EQ(invokes(), sent("dismiss", at + 220));
        advance(60000);
        EXPECT_EQ(invokes(), sent("dismiss", at + 220));
    }
};

// The first frame leaves the card as it is. Only a second frame adds "is-in".
TEST(MeetingToast, SlidesInOnTheSecondAnimationFrame) {
    Toast toast;
    EXPECT_EQ(toast.classes(), json::array({"card"}));
    toast.frame();
    EXPECT_EQ(toast.classes(), json::array({"card"}));
    toast.frame();
    EXPECT_EQ(toast.classes(), json::array({"card", "is-in"}));
}

struct TooltipCase {
    const char* name;
    // An empty string still adds a user script, but that script defines nothing.
    const char* global;  // the document-start script, or "" for none
    json title;          // the card's title attribute, or null
};

// Makes gtest print the case name instead of the raw bytes of the struct.
void PrintTo(const TooltipCase& c, std::ostream* os) { *os << c.name; }

class MeetingToastTooltip : public testing::TestWithParam<TooltipCase> {};

TEST_P(MeetingToastTooltip, NamesTheApplication) {
    // The parameter's script takes the place of zoom, and the recording bridge stays.
    Toast toast({GetParam().global, recording_bridge});
    EXPECT_EQ(toast.eval(card + ".getAttribute('title')"), GetParam().title);
}

// Markup and quotes come back verbatim in the attribute. An empty name, a non-string name, no
// name, or no global all leave the card without a title, so getAttribute returns null.
INSTANTIATE_TEST_SUITE_P(
    Globals, MeetingToastTooltip,
    testing::Values(
        TooltipCase{"AppName", R"JS(window.__KESTROVA_TOAST__ = {"appName":"Zoom"};)JS",
                    "Zoom is using your microphone"},
        TooltipCase{"QuotesAndMarkup",
                    R"JS(window.__KESTROVA_TOAST__ = {"appName":"<b>\"Tea\" & 'Talk'</b>"};)JS",
                    "<b>\"Tea\" & 'Talk'</b> is using your microphone"},
        TooltipCase{"NoGlobal", "", nullptr},
        TooltipCase{"EmptyName", R"JS(window.__KESTROVA_TOAST__ = {"appName":""};)JS", nullptr},
        TooltipCase{"NameNotText", R"JS(window.__KESTROVA_TOAST__ = {"appName":42};)JS", nullptr},
        TooltipCase{"NoName", R"JS(window.__KESTROVA_TOAST__ = {};)JS", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The card is still in at 19999 ms. At 20000 ms it starts sliding out, and the dismiss follows at
// 20220 ms.
TEST(MeetingToast, DismissesItselfAfterTwentySecondsAndTheSlideOut) {
    Toast toast;
    toast.frame();
    toast.frame();
    toast.advance(19999);
    EXPECT_EQ(toast.classes(), json::array({"card", "is-in"}));
    toast.advance(1);
    toast.expect_dismiss_after_slide_out(20000);
}

// No frames are run here, so the card never gets "is-in". Hovering from 15000 to 135000 holds the
// toast. Leaving then restarts the full 20000 ms plus the 220 ms slide-out, giving 155220.
TEST(MeetingToast, HoverHoldsTheToastAndLeavingRestartsTheFullTime) {
    Toast toast;
    toast.advance(15000);
    toast.dispatch(card, "new MouseEvent('mouseenter')");
    toast.advance(120000);
    EXPECT_EQ(toast.invokes(), json::array());
    toast.dispatch(card, "new MouseEvent('mouseleave')");
    toast.advance(20219);
    EXPECT_EQ(toast.invokes(), json::array());
    toast.advance(1);
    EXPECT_EQ(toast.invokes(), sent("dismiss", 135000 + 20220));
}

// A record is sent at the click time (3000) and the card stays in.
TEST(MeetingToast, ClickOnTheCardRecordsAtOnceWithoutSlidingOut) {
    Toast toast;
    toast.frame();
    toast.frame();
    toast.advance(3000);
    toast.eval(card + ".click(); true");
    EXPECT_EQ(toast.invokes(), sent("record", 3000));
    EXPECT_EQ(toast.classes(), json::array({"card", "is-in"}));

    // The first action alone counts.
    toast.eval(close_button + ".click(); " + card + ".click(); true");
    // Escape bubbles from the card, and a mouseleave would restart the timer. Neither may add a
    // call once an action has been sent.
    toast.dispatch(card, "new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})");
    toast.dispatch(card, "new MouseEvent('mouseleave')");
    toast.advance(60000);
    EXPECT_EQ(toast.invokes(), sent("record", 3000));
    EXPECT_EQ(toast.classes(), json::array({"card", "is-in"}));
}

// Clicking close before the card means the later card click cannot record.
TEST(MeetingToast, DismissButtonSlidesOutAndNeverRecords) {
    Toast toast;
    toast.frame();
    toast.frame();
    toast.advance(1000);
    toast.eval(close_button + ".click(); " + card + ".click(); true");
    toast.expect_dismiss_after_slide_out(1000);
}

// By 20220 (the timer's 20000 plus the 220 ms slide-out) the dismiss is already sent, so this
// click adds nothing.
TEST(MeetingToast, ClickAfterTheTimerSendsNothingMore) {
    Toast toast;
    toast.advance(20220);
    toast.eval(card + ".click(); true");
    toast.advance(1000);
    EXPECT_EQ(toast.invokes(), sent("dismiss", 20220));
}

// Keys pressed on the real keyboard while the card or the dismiss button
// has the focus.
struct KeyCase {
    const char* name;
    // The case picks card or close_button from this value.
    const char* focus;  // "card" or "close"
    // A GDK keyval; press_key sends it as a real key press and release.
    unsigned keyval;
    json action;  // the action sent, or null for none
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class MeetingToastKeys : public testing::TestWithParam<KeyCase> {};

TEST_P(MeetingToastKeys, AnswerFromTheFocusedElement) {
    const KeyCase& key = GetParam();
    Toast toast;
    toast.advance(500);
    // 500 ms into the toast, so a sent action is stamped 500.
    toast.press_key(std::string(key.focus) == "card" ? card : close_button, key.keyval);
    // Lets the page's key handlers and the bridge call finish before the checks.
    toast.settle();
    if (key.action.is_null()) {
        toast.advance(1000);
        EXPECT_EQ(toast.invokes(), json::array());
        return;
    }
    if (key.action == "record") {
        EXPECT_EQ(toast.invokes(), sent("record", 500));
        return;
    }
    toast.expect_dismiss_after_slide_out(500);
}

// Escape dismisses from either element. Enter and space dismiss only on the dismiss button and
// record on the card. Any other key sends nothing.
INSTANTIATE_TEST_SUITE_P(
    Keys, MeetingToastKeys,
    testing::Values(KeyCase{"EnterOnCard", "card", GDK_KEY_Return, "record"},
                    KeyCase{"SpaceOnCard", "card", GDK_KEY_space, "record"},
                    KeyCase{"EscapeOnCard", "card", GDK_KEY_Escape, "dismiss"},
                    KeyCase{"EnterOnDismissButton", "close", GDK_KEY_Return, "dismiss"},
                    KeyCase{"SpaceOnDismissButton", "close", GDK_KEY_space, "dismiss"},
                    KeyCase{"EscapeOnDismissButton", "close", GDK_KEY_Escape, "dismiss"},
                    KeyCase{"OtherKeyOnCard", "card", GDK_KEY_a, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Enter and space count only when the card itself is the target.
TEST(MeetingToast, EnterFromInsideTheCardDoesNotRecord) {
    Toast toast;
    // Each keydown bubbles up to the card but does not target it, so none may record.
    toast.dispatch("document.querySelector('.title')", "new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})");
    toast.dispatch("document.querySelector('.body')", "new KeyboardEvent('keydown', {key: ' ', bubbles: true})");
    toast.advance(1000);
    EXPECT_EQ(toast.invokes(), json::array());
}

struct BridgeCase {
    const char* name;
    const char* bridge;
    // The page's call must reach invoke exactly this many times, counted by window.__calls in the
    // bridge script.
    int calls;  // calls that reach the bridge's invoke
};

void PrintTo(const BridgeCase& c, std::ostream* os) { *os << c.name; }

class MeetingToastBridge : public testing::TestWithParam<BridgeCase> {};

// The answer may not arrive; the page goes on without an error.
TEST_P(MeetingToastBridge, MissingOrFailingBridgeIsHarmless) {
    // The bridge script takes the place of the recording bridge. An empty one leaves
    // __KESTROVA_IPC__ undefined.
    Toast toast({zoom, GetParam().bridge});
    toast.eval(card + ".click(); true");
    toast.advance(60000);
    toast.settle();
    // The clock script collects uncaught errors and unhandled rejections in __errors, so an empty
    // list means the page absorbed the throw or the rejection.
    EXPECT_EQ(toast.eval("__errors"), json::array());
    // Cases that never define __calls read 0.
    EXPECT_EQ(toast.eval("window.__calls || 0"), GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(
    Bridges, MeetingToastBridge,
    testing::Values(
        BridgeCase{"Absent", "", 0},
        BridgeCase{"InvokeNotAFunction", "window.__KESTROVA_IPC__ = {invoke: 'no'};", 0},
        BridgeCase{"Throws", "window.__calls = 0; window.__KESTROVA_IPC__ = {invoke() { __calls++; "
                             "throw new Error('refused'); }};",
                   1},
        BridgeCase{"Rejects", "window.__calls = 0; window.__KESTROVA_IPC__ = {invoke() { __calls++; "
                              "return Promise.reject(new Error('refused')); }};",
                   1},
        BridgeCase{"ReturnsPlainValue", "window.__calls = 0; window.__KESTROVA_IPC__ = {invoke() { __calls++; "
                                        "return 7; }};",
                   1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
