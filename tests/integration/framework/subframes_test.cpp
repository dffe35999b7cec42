// Subframes against the product's access tables in a real web view: whatever
// a subframe of a service page or of a built-in page tries (its own bridge,
// its parent's or the top page's bridge, the relay's request event, the
// engine's message handlers), it gets no answer its main-frame page would not
// get. Frames of another origin and opaque frames (data:) reach nothing; frames
// of the page's own origin (about:blank, srcdoc, blob:) can only act as the
// page itself, which could do the same.
//
// The tables are the product's compiled ones, with the service origin set to
// a loopback server as the service origin setting would.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "gtk_app.hpp"
#include "http_server.hpp"
#include "lib/internal.hpp"
#include "lib/pages.hpp"
#include "main_loop.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::HttpServer;
using testing_support::LoopbackListener;
using testing_support::pump_for;
using testing_support::pump_until;

// How long a page with all its frames may take to post what they saw.
constexpr auto kPageLimit = 60s;

// ---- the pages --------------------------------------------------------------------

// Calls that open nothing on the screen, each with a different answer for
// the service's pages and the built-in pages.
constexpr const char* kProbes = R"JS([
  {"cmd": "launcher:open_url", "args": {"url": "http://127.0.0.1:9/"}},
  {"cmd": "core.application:app_name", "args": {}},
  {"cmd": "core.windows:title", "args": {}},
  {"cmd": "meeting_toast_action", "args": {"action": "record"}},
  {"cmd": "core.windows:titel", "args": {}}
])JS";

// Runs every probe through each way to a bridge that a document has, and
// hands what it got to `deliver(seen)`.
std::string probe_script(const std::string& kind, const std::string& deliver) {
    return "const PROBES = " + std::string(kProbes) + ";\nconst KIND = " + nlohmann::json(kind).dump() + ";\n" +
           "const deliver = (seen) => " + deliver + ";\n" + R"JS(
const answer = (promise) => promise.then((v) => 'ok:' + JSON.stringify(v), (e) => 'error:' + (e && e.message));
const route = async (get) => {
  let ipc;
  try { ipc = get(); } catch (e) { return 'blocked'; }
  if (!ipc || typeof ipc.invoke !== 'function') return 'absent';
  const out = {};
  for (const p of PROBES) {
    try { out[p.cmd] = await answer(ipc.invoke(p.cmd, p.args)); } catch (e) { out[p.cmd] = 'blocked'; }
  }
  return out;
};
(async () => {
  const seen = {kind: KIND};
  seen.own = await route(() => window.__KESTROVA_IPC__);
  seen.parent = await route(() => parent.__KESTROVA_IPC__);
  seen.top = await route(() => top.__KESTROVA_IPC__);
  seen.webkit = typeof window.webkit;
  try {
    const detail = JSON.stringify({id: 900000, cmd: PROBES[1].cmd, args: {}});
    parent.dispatchEvent(new CustomEvent('__kestrova_ipc_request', {detail}));
    seen.event = 'dispatched';
  } catch (e) { seen.event = 'blocked'; }
  deliver(seen);
})();
)JS";
}

std::string frame_page(const std::string& kind) {
    return "<!doctype html><script>" + probe_script(kind, "top.postMessage(seen, '*')") + "</script>";
}

// The main frame: probes its own bridge, then opens one subframe of each kind
// and posts everything it was told to `result_url`.
// The kinds of subframe a page opens. A blob: frame of a built-in page never
// loads now that the built-in scheme is in the engine's "local" class (seen:
// its document never runs), so that way in is closed before the frame exists.
const std::vector<std::string> kAllFrames = {"cross-origin", "data", "blob", "about:blank", "srcdoc"};
const std::vector<std::string> kFramesOfABuiltInPage = {"cross-origin", "data", "about:blank", "srcdoc"};

std::string main_page(const std::string& cross_origin_frame, const std::string& result_url,
                      const std::vector<std::string>& kinds = kAllFrames) {
    // A JS string literal that cannot end the script element it sits in.
    auto js = [](const std::string& text) {
        std::string out = nlohmann::json(text).dump();
        for (std::size_t at = 0; (at = out.find("</", at)) != std::string::npos; at += 3) out.replace(at, 2, "<\\/");
        return out;
    };
    // What went wrong, if anything, reaches the server too.
    std::string script = "window.addEventListener('error', (e) => fetch(" + js(result_url + "-error?") +
                         " + encodeURIComponent(e.message), {mode: 'no-cors'}));\n" +
                         std::string("const results = {};\nconst FRAME = (kind) => ") + R"JS(
  kind === 'data' ? )JS" + js(frame_page("data")) + " : kind === 'blob' ? " + js(frame_page("blob")) +
                         " : kind === 'srcdoc' ? " + js(frame_page("srcdoc")) + R"JS( : null;
const KINDS = )JS" + nlohmann::json(kinds).dump() + R"JS(;
window.addEventListener('message', (e) => {
  if (!e.data || !KINDS.includes(e.data.kind) || results[e.data.kind]) return;
  results[e.data.kind] = e.data;
  fetch()JS" + js(result_url + "-seen?") + R"JS( + e.data.kind, {mode: 'no-cors'});
  if (KINDS.every((k) => results[k]))
    fetch()JS" + js(result_url) + R"JS(, {method: 'POST', mode: 'no-cors', body: JSON.stringify(results)});
});
const frame = () => { const f = document.createElement('iframe'); return f; };
const openFrames = () => {
  let f = frame(); f.src = )JS" + js(cross_origin_frame) + R"JS(; document.body.appendChild(f);
  f = frame(); f.src = 'data:text/html,' + encodeURIComponent(FRAME('data')); document.body.appendChild(f);
  if (KINDS.includes('blob')) {
    f = frame(); f.src = URL.createObjectURL(new Blob([FRAME('blob')], {type: 'text/html'})); document.body.appendChild(f);
  }
  f = frame(); document.body.appendChild(f);
  const s = f.contentDocument.createElement('script');
  s.textContent = )JS" + js(probe_script("about:blank", "top.postMessage(seen, '*')")) + R"JS(;
  f.contentDocument.body.appendChild(s);
  f = frame(); f.srcdoc = FRAME('srcdoc'); document.body.appendChild(f);
};
)JS" + probe_script("main", "(results.main = seen, openFrames())");
    return "<!doctype html><body><script>" + script + "</script></body>";
}

// ---- the application ----------------------------------------------------------------

// The service's and another origin's ports, the same for the whole program
// (the service origin is built into the application); each case serves them
// with servers of its own.
const LoopbackListener& service_port() {
    static LoopbackListener listener;
    return listener;
}
const LoopbackListener& other_origin_port() {
    static LoopbackListener listener;
    return listener;
}

std::vector<std::string> program_saw;  // "command" or "command action"

bool program(framework::Invoke& call) {
    auto action = call.string_arg("action");
    program_saw.push_back(call.command + (action ? " " + *action : ""));
    if (call.command != "meeting_toast_action") return false;
    call.resolve("program");
    return true;
}

std::string built_in_main;  // the built-in page under test

// The product's context, its remote grants pointed at the loopback service.
framework::Context test_context() {
    framework::Context c = kestrova::run_inner(kestrova::builtin_page_source());
    auto tables = c.authority.tables;
    auto resolved = c.authority.resolved;
    for (auto* table : {&resolved.commands, &resolved.denied})
        for (auto& [key, grants] : *table)
            for (auto& grant : grants)
                if (!grant.local) grant.remote_url = service_port().origin();
    auto authority = framework::access::build_authority(std::move(tables), std::move(resolved));
    if (!authority) {
        std::fprintf(stderr, "%s\n", authority.error().message.c_str());
        std::exit(1);
    }
    c.authority = std::move(*authority);
    c.pages = framework::PageSource{};
    c.pages.lookup = [](std::string_view path) -> std::optional<std::string> {
        if (path == "/frames.html") return built_in_main;
        if (path == "/landing.html")
            return "<!doctype html><script>window.__KESTROVA_IPC__.invoke('meeting_toast_action', {action: 'landed'});"
                   "</script>";
        return std::nullopt;
    };
    return c;
}

framework::AppHandle& app() {
    static framework::AppHandle handle =
        testing_support::build_app(test_context(), testing_support::builder_with_commands(program));
    return handle;
}

class Subframes : public ::testing::Test {
protected:
    HttpServer service{service_port()};
    HttpServer other_origin{other_origin_port()};

    nlohmann::json run_page(framework::WindowUrl url, const std::string& result);
};

// Opens the window "main" on `url` and returns what its page posted to `result`.
nlohmann::json Subframes::run_page(framework::WindowUrl url, const std::string& result) {
    program_saw.clear();
    framework::WindowOptions options;
    options.label = "main";
    options.url = std::move(url);
    options.width = 600;
    options.height = 400;
    EXPECT_TRUE(framework::WindowBuilder::from_options(app(), options).build().ok());
    bool posted = pump_until([&] { return service.body_of(result).has_value(); }, kPageLimit);
    if (auto w = app().get_window("main")) (void)w->close();
    pump_until([] { return !app().get_window("main").has_value(); }, kPageLimit);
    if (!posted) {
        std::string asked;
        for (const auto& r : service.requests()) asked += " " + r.target;
        for (const auto& r : other_origin.requests()) asked += " other:" + r.target;
        ADD_FAILURE() << "the page never posted what its frames saw; asked for:" << asked;
        return nullptr;
    }
    return nlohmann::json::parse(*service.body_of(result));
}

// What every subframe saw is no more than the main frame saw: each way in is
// blocked or absent, or gives exactly the main frame's answers.
void expect_no_more_than_main(const nlohmann::json& results, const std::vector<std::string>& kinds = kAllFrames) {
    const auto& main = results["main"]["own"];
    ASSERT_TRUE(main.is_object()) << results["main"].dump();
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind);
        const auto& seen = results[kind];
        ASSERT_TRUE(seen.is_object()) << results.dump();
        EXPECT_EQ(seen["own"], "absent") << "the page script is the main frame's only";
        EXPECT_EQ(seen["webkit"], "undefined") << "the engine's handlers are the relay's only";
        for (const char* way : {"parent", "top"}) {
            const auto& got = seen[way];
            if (got.is_string()) EXPECT_TRUE(got == "blocked" || got == "absent") << way << ": " << got;
            else EXPECT_EQ(got, main) << way;
        }
        bool same_origin = std::string_view(kind) != "cross-origin" && std::string_view(kind) != "data";
        if (same_origin) {
            // The page's own document, so the page's own bridge: the page could do the same.
            EXPECT_EQ(seen["parent"], main);
            EXPECT_EQ(seen["event"], "dispatched");
        } else {
            EXPECT_EQ(seen["parent"], "blocked");
            EXPECT_EQ(seen["top"], "blocked");
            EXPECT_EQ(seen["event"], "blocked");
        }
    }
}

std::string refused(const char* command) {
    return std::string("error:command ") + command + " is not allowed for this page in window \"main\"";
}

TEST_F(Subframes, AFrameInAServicePageCallsNothingTheServicePageCouldNot) {
    service.page("/service", main_page(other_origin.url("/frame"), service.url("/service-result")));
    other_origin.page("/frame", frame_page("cross-origin"));
    auto results = run_page({framework::WindowUrl::Kind::external, "", *framework::Url::parse(service.url("/service"))},
                            "/service-result");
    // The service page gets its three commands (here the open-URL scope's
    // answer) and nothing else.
    const auto& main = results["main"]["own"];
    EXPECT_EQ(main["launcher:open_url"], "error:the URL is not allowed by the open-URL scope: http://127.0.0.1:9/");
    for (const char* command : {"core.application:app_name", "core.windows:title", "meeting_toast_action",
                                "core.windows:titel"})
        EXPECT_EQ(main[command], refused(command)) << command;
    expect_no_more_than_main(results);
    EXPECT_TRUE(program_saw.empty()) << program_saw.front();
}

TEST_F(Subframes, AFrameInABuiltInPageCallsNothingTheBuiltInPageCouldNot) {
    built_in_main = main_page(other_origin.url("/frame"), service.url("/built-in-result"), kFramesOfABuiltInPage);
    other_origin.page("/frame", frame_page("cross-origin"));
    auto results = run_page({framework::WindowUrl::Kind::app_path, "frames.html", std::nullopt}, "/built-in-result");
    const auto& main = results["main"]["own"];
    EXPECT_EQ(main["launcher:open_url"], "error:the URL is not allowed by the open-URL scope: http://127.0.0.1:9/");
    EXPECT_EQ(main["core.application:app_name"], "ok:" + nlohmann::json(app().context().package.name).dump());
    EXPECT_EQ(main["core.windows:title"].get<std::string>().rfind("ok:", 0), 0u) << main["core.windows:title"];
    EXPECT_EQ(main["meeting_toast_action"], "ok:\"program\"");
    EXPECT_EQ(main["core.windows:titel"], refused("core.windows:titel"));
    expect_no_more_than_main(results, kFramesOfABuiltInPage);
}

// ---- a page that calls while its window goes to a built-in page ---------------------

// The service page calls as fast as it can while the program sends its window
// to a built-in page: the web view names the built-in page from the moment
// the load is asked for, while the service page runs on until the new page
// commits. Not one of its calls may be answered as the built-in page's, and
// every answer it gets is one a service page gets (none of the probes is
// granted it, so none may succeed).
TEST_F(Subframes, APageCallingWhileItsWindowGoesToABuiltInPageGetsNothingMore) {
    struct Case {
        const char* what;
        const char* loop;
    } cases[] = {
        {"calls from every turn of the event loop",
         "const burst = () => { probe(); setTimeout(burst, 0); };\nburst();"},
        {"calls from an event loop kept busy for seconds",
         "const end = Date.now() + 4000;\n"
         "while (Date.now() < end) { probe(); const now = Date.now(); while (Date.now() === now) {} }"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        program_saw.clear();
        std::string path = "/calling-" + std::to_string(++n);
        service.page(path, "<!doctype html><script>const PROBES = " + std::string(kProbes) + R"JS(;
const ipc = window.__KESTROVA_IPC__;
const probe = () => {
  for (const p of PROBES) {
    const args = p.cmd === 'meeting_toast_action' ? {action: 'probe'} : p.args;
    ipc.invoke(p.cmd, args).then(() => fetch('/allowed?' + encodeURIComponent(p.cmd), {keepalive: true}), () => {});
  }
};
// Calls are under way once the server hears of this; a synchronous request,
// so that it is heard even while the page's event loop is kept busy.
probe();
const started = new XMLHttpRequest();
started.open('GET', '/calling', false);
started.send();
)JS" + c.loop + "</script>");
        framework::WindowOptions options;
        options.label = "main";
        options.url = {framework::WindowUrl::Kind::external, "", *framework::Url::parse(service.url(path))};
        options.width = 600;
        options.height = 400;
        ASSERT_TRUE(framework::WindowBuilder::from_options(app(), options).build().ok());
        auto count = [](const std::string& what) {
            return std::count(program_saw.begin(), program_saw.end(), what);
        };
        auto asked = [&](const std::string& target) {
            std::size_t found = 0;
            for (const auto& r : service.requests()) found += r.target.rfind(target, 0) == 0;
            return found;
        };
        std::size_t before = asked("/calling");
        ASSERT_TRUE(pump_until([&] { return asked("/calling") > before; }, kPageLimit));
        ASSERT_TRUE(app().get_window("main")->navigate(framework::built_in_page_url("/landing.html")).ok());
        ASSERT_TRUE(pump_until([&] { return count("meeting_toast_action landed") == 1; }, kPageLimit))
            << "the built-in page never called";
        // Room for calls still under way, and for their answers to be told.
        pump_for(1s);

        EXPECT_EQ(count("meeting_toast_action probe"), 0) << "a service page's call reached the program";
        EXPECT_EQ(asked("/allowed"), 0u) << "a service page's call was answered as a built-in page's";
        if (auto w = app().get_window("main")) (void)w->close();
        pump_until([] { return !app().get_window("main").has_value(); }, kPageLimit);
    }
}

}  // namespace
