/*
 * Drives a page in a WebKitGTK view for tests. The constructor injects a virtual clock script and
 * then the test's scripts at document start, loads the HTML under a fixed base URI, and pumps the
 * main loop until loading finishes. Each later call is either a JavaScript evaluation or a
 * synthetic GTK key event, and the harness pumps the main loop until the answer comes back. Once
 * the first load is done, every navigation request is recorded and refused, so the page stays
 * loaded and the test can read where it tried to go. Timers and animation frames run only when the
 * test advances the clock or asks for a frame.
 */
#include "page_harness.hpp"

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "lib/pages.hpp"
#include "main_loop.hpp"

namespace page_test {

namespace {

// Timers run in order of their due time (ties in order of creation); the
// callbacks of animation frames run when the test asks for a frame.
constexpr const char* clock_script = R"JS(
(() => {
  const clock = { now: 0, nextId: 1, timers: new Map(), frames: new Map() };
  const errors = [];
  const run = (fn, args) => {
    try { fn(...args); } catch (e) { errors.push(String(e)); }
  };
  const delay = (ms) => Math.max(0, Number(ms) || 0);
  window.setTimeout = (fn, ms, ...args) => {
    const id = clock.nextId++;
    clock.timers.set(id, { at: clock.now + delay(ms), every: null, fn, args });
    return id;
  };
  window.setInterval = (fn, ms, ...args) => {
    const id = clock.nextId++;
    clock.timers.set(id, { at: clock.now + delay(ms), every: delay(ms), fn, args });
    return id;
  };
  window.clearTimeout = window.clearInterval = (id) => { clock.timers.delete(id); };
  window.requestAnimationFrame = (fn) => {
    const id = clock.nextId++;
    clock.frames.set(id, fn);
    return id;
  };
  window.cancelAnimationFrame = (id) => { clock.frames.delete(id); };
  const RealDate = Date;
  const epoch = RealDate.UTC(2024, 0, 1);
  window.Date = class extends RealDate {
    constructor(...args) { if (args.length) super(...args); else super(epoch + clock.now); }
    static now() { return epoch + clock.now; }
  };
  Object.defineProperty(performance, 'now', { value: () => clock.now, configurable: true });

  clock.advance = (ms) => {
    const end = clock.now + ms;
    for (;;) {
      let id = null, next = null;
      for (const [key, timer] of clock.timers) {
        if (timer.at <= end && (next === null || timer.at < next.at)) { id = key; next = timer; }
      }
      if (next === null) break;
      clock.now = next.at;
      if (next.every === null) clock.timers.delete(id);
      else next.at += Math.max(1, next.every);
      run(next.fn, next.args);
    }
    clock.now = end;
  };
  clock.frame = () => {
    const due = [...clock.frames.values()];
    clock.frames.clear();
    for (const fn of due) run(fn, [clock.now]);
  };
  window.__clock = clock;
  window.__errors = errors;
  window.__keys = [];
  window.addEventListener('error', (e) => errors.push(String(e.message)));
  window.addEventListener('unhandledrejection', (e) => errors.push('unhandled rejection: ' + String(e.reason)));
  window.addEventListener('keyup', (e) => window.__keys.push(e.key), true);
})();
)JS";

// The loaded HTML gets this address, so relative URLs and the page's origin resolve against it.
constexpr const char* base_uri = "https://pages.test/page.html";

void ensure_gtk() {
    // GTK is initialised once per process. Without a display no test can run, so the process
    // aborts instead of failing test by test.
    static const bool ready = gtk_init_check(nullptr, nullptr);
    if (!ready) {
        std::fprintf(stderr, "these tests need a display: set DISPLAY (for example to an Xvfb server)\n");
        std::abort();
    }
}

using testing_support::pump_until;

}  // namespace

// The signal handlers receive this object as a raw pointer. The destructor destroys the window,
// and with it the view, before deleting it.
struct PageHarness::Impl {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool loaded = false;
    std::vector<std::string> navigations;

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Until the first load finishes, returning FALSE lets the default policy take the
        // load_html request. After that, only navigation actions are intercepted; other decision
        // types pass through.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !self->loaded) return FALSE;
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        self->navigations.emplace_back(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
        // The navigation is refused, so the page under test stays loaded and only its URI is
        // recorded.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_FINISHED) static_cast<Impl*>(data)->loaded = true;
    }
};

// A missing page fails the current test without stopping it, and the constructor then loads an
// empty document.
std::string builtin_page(std::string_view key) {
    auto page = kestrova::builtin_page_source().lookup(key);
    if (!page) {
        ADD_FAILURE() << "no built-in page " << key;
        return {};
    }
    return *page;
}

PageHarness::PageHarness(const std::string& html, const std::vector<std::string>& scripts, int width, int height)
    : impl_(new Impl) {
    ensure_gtk();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto add = [&](const std::string& source) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    };
    // The clock script goes first so that every later script, and the page itself, sees the
    // virtual timers and __clock.
    add(clock_script);
    for (const auto& script : scripts) add(script);

    // An ephemeral context keeps nothing on disk, so each harness starts with fresh storage.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    impl_->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                               content, nullptr));
    // The view holds its own references to the context and the content manager, so these can be
    // dropped here.
    g_object_unref(context);
    g_object_unref(content);
    impl_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(impl_->window), width, height);
    gtk_container_add(GTK_CONTAINER(impl_->window), GTK_WIDGET(impl_->view));
    g_signal_connect(impl_->view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), impl_);
    g_signal_connect(impl_->view, "load-changed", G_CALLBACK(Impl::on_load_changed), impl_);
    gtk_widget_show_all(impl_->window);

    webkit_web_view_load_html(impl_->view, html.c_str(), base_uri);
    // A load that takes longer than 20 s only adds a failure, and construction goes on.
    pump_until([&] { return impl_->loaded; }, std::chrono::seconds(20));
    if (!impl_->loaded) ADD_FAILURE() << "the page did not load";
}

PageHarness::~PageHarness() {
    gtk_widget_destroy(impl_->window);
    delete impl_;
}

const std::vector<std::string>& PageHarness::navigations() const { return impl_->navigations; }

// The result arrives asynchronously. The callback fills Outcome, and the main loop is pumped until
// it is set. A timeout or a script error adds a failure and yields JSON null.
nlohmann::json PageHarness::eval(const std::string& script) {
    struct Outcome {
        bool done = false;
        std::string json, error;
    } outcome;
    webkit_web_view_evaluate_javascript(
        impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Outcome*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (error) {
                out->error = error->message;
                g_error_free(error);
            } else {
                char* json = jsc_value_to_json(value, 0);
                // A value with no JSON form yields no string, so it is treated as null.
                out->json = json ? json : "null";
                g_free(json);
                g_object_unref(value);
            }
            out->done = true;
        },
        &outcome);
    pump_until([&] { return outcome.done; }, std::chrono::seconds(10));
    if (!outcome.done) {
        ADD_FAILURE() << "no answer from the page to: " << script;
        return nullptr;
    }
    if (!outcome.error.empty()) {
        ADD_FAILURE() << script << " failed: " << outcome.error;
        return nullptr;
    }
    return nlohmann::json::parse(outcome.json);
}

// std::to_string(219.0) gives "219.000000", which JavaScript reads as 219.
void PageHarness::advance(double ms) { eval("__clock.advance(" + std::to_string(ms) + "); true"); }

void PageHarness::frame() { eval("__clock.frame(); true"); }

// Pumps the main loop, checking the script's truthiness, for up to 5 s. It returns false if the
// script never becomes true.
bool PageHarness::wait_until(const std::string& script) {
    return pump_until([&] { return truthy(script); }, std::chrono::seconds(5));
}

bool PageHarness::wait_for_navigation() {
    return pump_until([&] { return !impl_->navigations.empty(); }, std::chrono::seconds(5));
}

// Gives the page 150 ms of real time for promises and events, then does a round-trip evaluation so
// that the work queued before it has run.
void PageHarness::settle() {
    testing_support::pump_for(std::chrono::milliseconds(150));
    eval("true");
}

void PageHarness::press_key(const std::string& element_script, unsigned keyval) {
    // The page's element gets focus first. The window is then presented and the view takes GTK
    // focus, so the synthetic key goes to that element.
    eval("(" + element_script + ").focus(); true");
    gtk_window_present(GTK_WINDOW(impl_->window));
    gtk_widget_grab_focus(GTK_WIDGET(impl_->view));
    // The keyup listener in the clock script appends to __keys in the capture phase, so a growing
    // length shows that the key arrived.
    std::size_t before = eval("__keys.length").get<std::size_t>();

    GdkDisplay* display = gdk_display_get_default();
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    // The event needs a hardware keycode for the keyval. If the keymap has none, the assertion
    // returns from this function.
    ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count));
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        // gdk_event_free drops a reference to the event's window, so a reference is taken here to
        // balance it.
        event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(impl_->window)));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.keyval = keyval;
        // The first keymap entry found for the keyval is used.
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        event->key.group = static_cast<guint8>(keys[0].group);
        gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    g_free(keys);
    EXPECT_TRUE(wait_until("__keys.length > " + std::to_string(before))) << "the key did not reach the page";
}

}  // namespace page_test
