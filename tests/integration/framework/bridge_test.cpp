// The script bridge and the built-in page scheme in a real web view: calls
// from a built-in page reach the dispatcher with their arguments and are
// answered once; a subframe of another origin cannot pass for the main
// frame's page; a page of another origin is refused before the dispatcher,
// also while the window is on its way to a built-in page; remote pages cannot
// reach the built-in pages, which can still leave for the service.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "framework/app.hpp"
#include "framework/internal/backend.hpp"
#include "framework/base/tasks.hpp"
#include "gtk_app.hpp"
#include "http_server.hpp"
#include "main_loop.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::HttpServer;
using testing_support::pump_for;
using testing_support::pump_until;

// ---- pages ------------------------------------------------------------------

const std::map<std::string, std::string> kPages = {
    {"/calls.html", R"(<!doctype html><script>
const ipc = window.__KESTROVA_IPC__;
const report = (name, value) => ipc.invoke('report', {name, value: JSON.stringify(value)});
ipc.invoke('echo', {action: 'record', n: 1}).then(v => report('echo', v), e => report('echo-error', e.message));
ipc.invoke('bytes', new Uint8Array([1, 2, 255])).then(v => report('bytes', v));
ipc.invoke('unknown_command', {}).then(v => report('unknown', v), e => report('unknown-error', e.message));
ipc.invoke('twice', {}).then(v => report('twice', v));
</script>)"},
    {"/frames.html", R"(<!doctype html><body><script>
const ipc = window.__KESTROVA_IPC__;
window.addEventListener('message', (e) => ipc.invoke('report', {name: 'frame', value: JSON.stringify(e.data)}));
const frame = document.createElement('iframe');
frame.src = 'data:text/html,' + encodeURIComponent(`<script>
  const seen = {own: typeof window.__KESTROVA_IPC__, webkit: typeof window.webkit};
  try { parent.__KESTROVA_IPC__.invoke('from_frame', {}); seen.parent = 'reached'; } catch (e) { seen.parent = 'blocked'; }
  try { parent.dispatchEvent(new CustomEvent('__kestrova_ipc_request', {detail: JSON.stringify({id: 1, cmd: 'from_frame', args: {}})})); seen.event = 'dispatched'; } catch (e) { seen.event = 'blocked'; }
  window.dispatchEvent(new CustomEvent('__kestrova_ipc_request', {detail: JSON.stringify({id: 2, cmd: 'from_frame', args: {}})}));
  parent.postMessage(seen, '*');
<\/script>`);
document.body.appendChild(frame);
</script></body>)"},
    {"/landing.html", R"(<!doctype html><script>
window.__KESTROVA_IPC__.invoke('landed', {});
</script>)"},
    // As the offline page does: ask the service without reading the answer,
    // then leave for it, replacing this page.
    {"/leave.html", R"(<!doctype html><script>
const to = new URLSearchParams(location.search).get('to');
fetch(to + 'poll', {mode: 'no-cors', cache: 'no-store'}).then(() => location.replace(to + 'back'));
</script>)"},
};

// Every built-in page path the web views asked for, found or not.
std::vector<std::string> looked_up;

// ---- the application under test --------------------------------------------------

struct Seen {
    std::string command;
    nlohmann::json args;
    std::vector<std::uint8_t> bytes;
    std::string window;
};

std::vector<Seen> calls;

// The pages each window committed to, in order.
std::map<std::string, std::vector<std::string>> committed;

bool dispatcher(framework::Invoke& call) {
    Seen seen{call.command, nullptr, {}, call.window.label()};
    if (auto* json = std::get_if<nlohmann::json>(&call.args)) seen.args = *json;
    else seen.bytes = std::get<std::vector<std::uint8_t>>(call.args);
    calls.push_back(seen);
    if (call.command == "unknown_command") return false;
    if (call.command == "echo") call.resolve(seen.args);
    else if (call.command == "bytes") call.resolve(seen.bytes.size());
    else if (call.command == "twice") {
        call.resolve("first");
        call.resolve("second");
        call.reject("third");
    } else call.resolve(nullptr);
    return true;
}

framework::Context test_context() {
    framework::Context c;
    c.config.identifier = "test.kestrova.bridge";
    c.pages.lookup = [](std::string_view path) -> std::optional<std::string> {
        looked_up.emplace_back(path);
        // Built-in pages that remote pages try to reach: there to be found.
        if (path.rfind("/reached-by-", 0) == 0) return "<!doctype html><p>a built-in page</p>";
        auto it = kPages.find(std::string(path));
        if (it == kPages.end()) return std::nullopt;
        return it->second;
    };
    // No access tables: the built-in pages reach the dispatcher, other pages nothing.
    return c;
}

framework::AppHandle& app() {
    static framework::AppHandle handle =
        testing_support::build_app(test_context(), testing_support::builder_with_commands(dispatcher));
    return handle;
}

std::map<std::string, std::string> reports() {
    std::map<std::string, std::string> out;
    for (const auto& c : calls)
        if (c.command == "report") out[c.args["name"].get<std::string>()] = c.args["value"].get<std::string>();
    return out;
}

void open(const std::string& label, framework::WindowUrl url) {
    framework::WindowOptions options;
    options.label = label;
    options.url = std::move(url);
    options.width = 400;
    options.height = 300;
    auto builder = framework::WindowBuilder::from_options(app(), options);
    builder.on_page_load([](framework::Window& window, const framework::Url& url, framework::PageLoadEvent event) {
        if (event == framework::PageLoadEvent::started) committed[window.label()].push_back(url.href());
    });
    ASSERT_TRUE(builder.build().ok());
}

framework::WindowUrl built_in(const std::string& path) { return {framework::WindowUrl::Kind::app_path, path, std::nullopt}; }

framework::WindowUrl external(const std::string& address) {
    auto url = framework::Url::parse(address);
    if (!url) ADD_FAILURE() << address;
    return {framework::WindowUrl::Kind::external, "", url ? std::optional(*url) : std::nullopt};
}

std::size_t count_of(const std::string& command) {
    return std::size_t(std::count_if(calls.begin(), calls.end(), [&](const Seen& c) { return c.command == command; }));
}

const std::vector<std::string> kLabels = {"calls", "frames", "remote", "attack", "leave"};

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        committed.clear();
        looked_up.clear();
    }
    void TearDown() override {
        for (const auto& label : kLabels)
            if (auto w = app().get_window(label)) (void)w->close();
        pump_until([] {
            return std::none_of(kLabels.begin(), kLabels.end(), [](const auto& l) { return app().get_window(l).has_value(); });
        });
    }
};

TEST_F(Bridge, CallsFromABuiltInPageReachTheDispatcherAndAreAnsweredOnce) {
    open("calls", {framework::WindowUrl::Kind::app_path, "calls.html", std::nullopt});
    ASSERT_TRUE(pump_until([] { return reports().size() == 4; })) << reports().size();
    auto r = reports();
    EXPECT_EQ(r["echo"], R"({"action":"record","n":1})");
    EXPECT_EQ(r["bytes"], "3");
    EXPECT_NE(r["unknown-error"].find("unknown_command"), std::string::npos) << r["unknown-error"];
    EXPECT_EQ(r["twice"], "\"first\"");
    bool saw_bytes = false;
    for (const auto& c : calls) {
        EXPECT_EQ(c.window, "calls");
        if (c.command == "bytes") {
            saw_bytes = true;
            EXPECT_EQ(c.bytes, (std::vector<std::uint8_t>{1, 2, 255}));
        }
    }
    EXPECT_TRUE(saw_bytes);
}

TEST_F(Bridge, ASubframeOfAnotherOriginCannotCallAsTheMainFrame) {
    open("frames", {framework::WindowUrl::Kind::app_path, "frames.html", std::nullopt});
    ASSERT_TRUE(pump_until([] { return reports().count("frame") > 0; }));
    pump_for(300ms);  // room for a stray call to arrive
    auto seen = nlohmann::json::parse(reports()["frame"]);
    EXPECT_EQ(seen["own"], "undefined");
    EXPECT_EQ(seen["parent"], "blocked");
    EXPECT_EQ(seen["event"], "blocked");
    for (const auto& c : calls) EXPECT_NE(c.command, "from_frame");
}

TEST_F(Bridge, APageOfAnotherOriginIsRefusedBeforeTheDispatcher) {
    HttpServer server(HttpServer::Pages{{"/page", R"(<!doctype html><script>
window.__KESTROVA_IPC__.invoke('meeting_toast_action', {action: 'record'}).then(
  () => fetch('/result?resolved'), (e) => fetch('/result?rejected=' + encodeURIComponent(e.message)));
</script>)"}});
    auto url = framework::Url::parse(server.url("/page"));
    ASSERT_TRUE(url.ok());
    open("remote", {framework::WindowUrl::Kind::external, "", *url});
    auto answered = [&] {
        for (const auto& t : server.targets())
            if (t.rfind("/result", 0) == 0) return true;
        return false;
    };
    ASSERT_TRUE(pump_until(answered));
    std::string result;
    for (const auto& t : server.targets())
        if (t.rfind("/result", 0) == 0) result = t;
    EXPECT_EQ(result.rfind("/result?rejected=", 0), 0u) << result;
    EXPECT_NE(result.find("not%20allowed"), std::string::npos) << result;
    EXPECT_TRUE(calls.empty());
}

// A remote page calls as fast as it can while the program sends its window
// to a built-in page: the web view's address names the built-in page from the
// moment the load is asked for, while the remote page runs on until the new
// one commits. The page that keeps its event loop busy holds that gap open.
TEST_F(Bridge, ARemotePageCallingWhileTheWindowGoesToABuiltInPageIsNeverTakenForIt) {
    struct Case {
        const char* what;
        const char* attack;
    } cases[] = {
        {"calls from every turn of the event loop", R"(
const burst = () => { for (let i = 0; i < 10; i++) ipc.invoke('probe', {}).catch(() => {}); setTimeout(burst, 0); };
burst();
)"},
        {"calls from an event loop kept busy for seconds", R"(
const end = Date.now() + 4000;
while (Date.now() < end) {
  ipc.invoke('probe', {}).catch(() => {});
  const now = Date.now();
  while (Date.now() === now) {}
}
)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // The page's first call is refused, as a remote page's is; then it
        // tells the server and attacks.
        HttpServer server(HttpServer::Pages{{"/page", R"(<!doctype html><script>
const ipc = window.__KESTROVA_IPC__;
ipc.invoke('probe', {}).catch(() => fetch('/calling')).then(() => {)" + std::string(c.attack) + "});</script>"}});
        open("attack", external(server.url("/page")));
        ASSERT_TRUE(pump_until([&] { return server.asked_for("/calling"); }));
        ASSERT_TRUE(app().get_window("attack")->navigate(framework::built_in_page_url("/landing.html")).ok());
        ASSERT_TRUE(pump_until([] { return count_of("landed") == 1; }, 30s)) << "the built-in page never called";
        pump_for(1s);  // room for a late call of the remote page to arrive
        EXPECT_EQ(count_of("probe"), 0u) << "a remote page's call was taken for the built-in page's";
        TearDown();
    }
}

// The remote page tries every way into a built-in page it can: a frame, a new
// window, a link, its location, and the history entry of the built-in page
// the window showed before it.
TEST_F(Bridge, RemotePagesCannotReachBuiltInPages) {
    HttpServer server(HttpServer::Pages{{"/page", R"(<!doctype html><body><script>
const target = (how) => 'kestrova://localhost/reached-by-' + how + '.html';
const tries = [
  () => { const f = document.createElement('iframe'); f.src = target('frame'); document.body.appendChild(f); },
  () => window.open(target('open')),
  () => { const a = document.createElement('a'); a.href = target('link'); document.body.appendChild(a); a.click(); },
  () => { location.href = target('location'); },
  () => history.back(),
];
let next = 0;
const step = () => {
  if (next === tries.length) { fetch('/tried'); return; }
  fetch('/trying?' + next).then(() => { tries[next++](); setTimeout(step, 300); });
};
step();
</script></body>)"}});
    open("attack", built_in("landing.html"));
    ASSERT_TRUE(pump_until([] { return count_of("landed") == 1; }));
    ASSERT_TRUE(app().get_window("attack")->navigate(*framework::Url::parse(server.url("/page"))).ok());
    ASSERT_TRUE(pump_until([&] { return server.asked_for("/tried"); }, 30s))
        << "the remote page left before it tried everything; the window showed "
        << nlohmann::json(committed["attack"]).dump() << " and the page asked for " << nlohmann::json(server.targets()).dump();
    pump_for(500ms);  // room for a late navigation to show

    for (const auto& path : looked_up) EXPECT_EQ(path.find("reached-by"), std::string::npos) << path;
    ASSERT_FALSE(committed["attack"].empty());
    EXPECT_EQ(committed["attack"].back(), server.url("/page"));
    EXPECT_EQ(count_of("landed"), 1u) << "the built-in page came back";
}

TEST_F(Bridge, BuiltInPagesReachTheService) {
    HttpServer server(HttpServer::Pages{{"/back", "<!doctype html><p>back</p>"}});
    open("leave", built_in("leave.html?to=" + server.url("/")));
    ASSERT_TRUE(pump_until([&] {
        return !committed["leave"].empty() && committed["leave"].back() == server.url("/back");
    })) << "the built-in page did not reach the service";
    EXPECT_TRUE(server.asked_for("/poll"));
}

TEST_F(Bridge, WindowsAreFoundByLabelUntilTheyClose) {
    open("calls", {framework::WindowUrl::Kind::app_path, "calls.html", std::nullopt});
    ASSERT_TRUE(app().get_window("calls").has_value());
    framework::WindowOptions again;
    again.label = "calls";
    EXPECT_FALSE(framework::WindowBuilder::from_options(app(), again).build().ok());
    ASSERT_TRUE(app().get_window("calls")->close().ok());
    EXPECT_TRUE(pump_until([] { return !app().get_window("calls"); }));
}

// ---- message boxes -----------------------------------------------------------------

// The message dialog that is open, if any.
GtkWidget* open_dialog() {
    return GTK_WIDGET(testing_support::find_toplevel(
        [](GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w)); }));
}

// The labels of the declining and the accepting button, in that order.
std::vector<std::string> button_labels(GtkWidget* dialog) {
    std::vector<std::string> labels;
    for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT})
        if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response))
            labels.emplace_back(gtk_button_get_label(GTK_BUTTON(button)));
    return labels;
}

TEST(MessageBox, ABackgroundThreadWaitsForTheBoxShownOnTheMainThread) {
    struct Case {
        std::optional<std::pair<std::string, std::string>> buttons;
        int response;
        bool answer;
        std::vector<std::string> labels;
    } cases[] = {
        {std::nullopt, GTK_RESPONSE_ACCEPT, true, {"OK"}},
        {std::pair<std::string, std::string>{"Open notes", "Not now"}, GTK_RESPONSE_ACCEPT, true, {"Not now", "Open notes"}},
        {std::pair<std::string, std::string>{"Open notes", "Not now"}, GTK_RESPONSE_CANCEL, false, {"Not now", "Open notes"}},
        {std::pair<std::string, std::string>{"Open notes", "Not now"}, GTK_RESPONSE_DELETE_EVENT, false, {"Not now", "Open notes"}},
    };
    app();  // the application, and with it the main thread, is this thread
    for (const auto& c : cases) {
        std::atomic<int> answer{-1};
        // The box runs its own loop on the main thread; this source runs
        // inside that loop, looks at the box and answers it.
        struct Check {
            const Case* c;
            std::atomic<int>* answer;
            bool answered = false;
        } check{&c, &answer};
        g_timeout_add(20, [](gpointer data) -> gboolean {
            auto* check = static_cast<Check*>(data);
            GtkWidget* dialog = open_dialog();
            if (!dialog) return G_SOURCE_CONTINUE;
            EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Meeting detected");
            EXPECT_EQ(button_labels(dialog), check->c->labels);
            EXPECT_EQ(check->answer->load(), -1) << "the asking thread waits while the box is open";
            gtk_dialog_response(GTK_DIALOG(dialog), check->c->response);
            check->answered = true;
            return G_SOURCE_REMOVE;
        }, &check);
        std::thread asker([&] {
            auto r = app().message_box({"Meeting detected", "Zoom is using your microphone.", c.buttons});
            answer = r.ok() ? int(r.value()) : -2;
        });
        ASSERT_TRUE(pump_until([&] { return answer.load() != -1; }));
        asker.join();
        EXPECT_TRUE(check.answered);
        EXPECT_EQ(answer.load(), int(c.answer));
    }
}

}  // namespace
