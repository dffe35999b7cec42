// Prints what one page-command round trip costs in a real web view, from the
// page's `invoke` to its resolved promise, beside a bare round trip through
// the engine's script message handler (`postMessage` to a handler that
// answers at once) in the same run. The page-command calls go through the
// whole path: the page script, the relay in its isolated world, the engine's
// handler, the message parsing, the access decision over the product's
// compiled tables, the command, and the answer queued back to the page.
//
// Each page makes sequential calls (one in flight at a time) and times them
// with performance.now() over whole rounds; the program loads the pages one
// after the other, a few passes each, so the figures see the same machine.
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "lib/internal.hpp"
#include "lib/pages.hpp"
#include "main_loop.hpp"
#include "processes.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::pump_until;

struct Settings {
    int calls = 500;   // per round
    int rounds = 10;   // per page load
    int passes = 3;    // page loads of each kind
};

// The measuring loop, shared by both pages: `call()` makes one round trip,
// `report(json)` hands the figures over.
std::string measuring_script(const Settings& s, const std::string& call, const std::string& report) {
    return "const call = () => " + call + ";\nconst report = (text) => " + report + ";\n" +
           "const calls = " + std::to_string(s.calls) + ", rounds = " + std::to_string(s.rounds) + ";\n" + R"JS(
(async () => {
  for (let i = 0; i < 100; i++) await call();
  const perCall = [];
  for (let r = 0; r < rounds; r++) {
    const start = performance.now();
    for (let i = 0; i < calls; i++) await call();
    perCall.push((performance.now() - start) * 1000 / calls);
  }
  report(JSON.stringify({perCall}));
})().catch((e) => report(JSON.stringify({error: String(e && e.message || e)})));
)JS";
}

// ---- the page-command path ----------------------------------------------------------

std::optional<std::string> framework_report;

bool program(framework::Invoke& call) {
    if (call.command == "ping") {
        call.resolve(nullptr);
        return true;
    }
    if (call.command == "report") {
        auto text = call.string_arg("figures");
        framework_report = text ? *text : "{\"error\":\"no figures\"}";
        call.resolve(nullptr);
        return true;
    }
    return false;
}

std::string invoke_page(const Settings& s, const std::string& command) {
    return "<!doctype html><script>\nconst ipc = window.__KESTROVA_IPC__;\n" +
           measuring_script(s, "ipc.invoke('" + command + "', {})",
                            "ipc.invoke('report', {figures: text})") +
           "</script>";
}

// ---- the bare path --------------------------------------------------------------------

std::optional<std::string> bare_report;

gboolean on_bare_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
    gchar* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
    std::string_view view = text ? text : "";
    if (view.rfind("{\"perCall\"", 0) == 0 || view.rfind("{\"error\"", 0) == 0) bare_report = std::string(view);
    JSCValue* answer = jsc_value_new_null(jsc_value_get_context(message));
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    g_free(text);
    return TRUE;
}

std::string bare_page(const Settings& s) {
    // The same message as the bridge's relay sends, as text.
    return "<!doctype html><script>\nconst handler = window.webkit.messageHandlers.bare;\nlet id = 0;\n" +
           measuring_script(s, "handler.postMessage(JSON.stringify({id: ++id, cmd: 'ping', args: {}}))",
                            "handler.postMessage(text)") +
           "</script>";
}

// ---- running ------------------------------------------------------------------------

std::optional<std::vector<double>> per_call(const std::string& report, const char* what) {
    auto json = nlohmann::json::parse(report, nullptr, false);
    if (!json.is_object() || !json.contains("perCall")) {
        std::fprintf(stderr, "%s: the page failed: %s\n", what, report.c_str());
        return std::nullopt;
    }
    return json["perCall"].get<std::vector<double>>();
}

std::optional<std::vector<double>> run_bare(const Settings& s) {
    bare_report.reset();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_bare_message), nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    g_object_unref(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), bare_page(s).c_str(), "http://127.0.0.1/");
    bool done = pump_until([] { return bare_report.has_value(); }, 300s);
    gtk_widget_destroy(window);
    if (!done) {
        std::fprintf(stderr, "the bare page did not report in time\n");
        return std::nullopt;
    }
    return per_call(*bare_report, "bare postMessage");
}

std::optional<std::vector<double>> run_invoke(framework::AppHandle& app, const std::string& page) {
    framework_report.reset();
    framework::WindowOptions options;
    options.label = "main";  // the window the access rules grant the built-in pages' commands in
    options.url = {framework::WindowUrl::Kind::app_path, page, std::nullopt};
    options.width = 400;
    options.height = 300;
    auto built = framework::WindowBuilder::from_options(app, options).build();
    if (!built) {
        std::fprintf(stderr, "could not open the window: %s\n", built.error().message.c_str());
        return std::nullopt;
    }
    bool done = pump_until([] { return framework_report.has_value(); }, 300s);
    if (auto w = app.get_window("main")) (void)w->close();
    pump_until([&] { return !app.get_window("main").has_value(); }, 30s);
    if (!done) {
        std::fprintf(stderr, "%s did not report in time\n", page.c_str());
        return std::nullopt;
    }
    return per_call(*framework_report, page.c_str());
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    if (argc == 2 && std::string(argv[1]) == "--smoke") {
        // One pass of one short round, only to see that every page runs
        // (scripts/test).
        s = {20, 1, 1};
    } else {
        if (argc > 1) s.calls = std::atoi(argv[1]);
        if (argc > 2) s.rounds = std::atoi(argv[2]);
        if (argc > 3) s.passes = std::atoi(argv[3]);
    }
    if (s.calls <= 0 || s.rounds <= 0 || s.passes <= 0) {
        std::fprintf(stderr, "usage: %s [calls-per-round=500] [rounds=10] [passes=3]\n       %s --smoke\n", argv[0],
                     argv[0]);
        return 2;
    }

    // A private X server unless a display is given; stopped by its pid at the end.
    std::unique_ptr<testing_support::Xvfb> xvfb;
    if (const char* display = std::getenv("DISPLAY"); !display || !*display) {
        try {
            xvfb = std::make_unique<testing_support::Xvfb>("/tmp/bridge_roundtrip_bench.xvfb.log");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "no display: %s\n", e.what());
            return 1;
        }
        setenv("DISPLAY", xvfb->display().c_str(), 1);
    }

    // The product's context (its compiled access tables), with the benchmark's
    // pages as the built-in pages.
    framework::Context context = kestrova::run_inner(kestrova::builtin_page_source());
    const std::map<std::string, std::string> pages = {
        {"/ping.html", invoke_page(s, "ping")},
        {"/app-name.html", invoke_page(s, "core.application:app_name")},
    };
    context.pages = framework::PageSource{};
    context.pages.lookup = [pages](std::string_view path) -> std::optional<std::string> {
        auto it = pages.find(std::string(path));
        if (it == pages.end()) return std::nullopt;
        return it->second;
    };
    framework::AppBuilder builder;
    builder.command_handler(program);
    auto built = builder.build(std::move(context));
    if (!built) {
        std::fprintf(stderr, "%s\n", built.error().message.c_str());
        return 1;
    }
    framework::AppHandle app = built->handle();

    struct Row {
        const char* what;
        std::function<std::optional<std::vector<double>>()> run;
        std::vector<double> passes;  // median per call of each pass, µs
    };
    std::vector<Row> rows = {
        {"bare postMessage (engine's handler)", [&] { return run_bare(s); }, {}},
        {"invoke: program command", [&] { return run_invoke(app, "ping.html"); }, {}},
        {"invoke: framework command", [&] { return run_invoke(app, "app-name.html"); }, {}},
    };
    std::printf("%d passes; each: one page load, %d rounds of %d sequential calls; "
                "microseconds per call, median of the rounds\n\n",
                s.passes, s.rounds, s.calls);
    for (int p = 0; p < s.passes; ++p)
        for (auto& row : rows) {
            auto figures = row.run();
            if (!figures) return 1;
            row.passes.push_back(median(*figures));
        }

    std::printf("%-38s", "round trip");
    for (int p = 0; p < s.passes; ++p) std::printf("  pass %-3d", p + 1);
    std::printf("    median   x bare\n");
    double bare = median(rows.front().passes);
    for (const auto& row : rows) {
        std::printf("%-38s", row.what);
        for (double v : row.passes) std::printf("  %8.1f", v);
        double m = median(row.passes);
        std::printf("  %8.1f  %7.2f\n", m, bare > 0 ? m / bare : 0.0);
    }
    return 0;
}
