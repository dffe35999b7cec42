// Start-up benchmark: the application against surf, a bare WebKitGTK
// browser, on the same test page served here over HTTPS.
//
// The page is the service's root, https://kestrova.test/, served on
// 127.0.0.1:443 in mount and network namespaces of this process's own (as
// the end-to-end tests do it, with their harness's code): a hosts file that
// puts the host on 127.0.0.1 and a CA bundle that adds a test CA are
// bind-mounted over the machine's, so both programs resolve and trust it
// alike and nothing outside sees either. An ordinary user gets the
// namespaces through a user namespace in which it is root.
//
// For each run it prints the time from exec to the page's load event (the
// page reports it to the server here) and the total PSS of the program and
// all the processes it started, measured a few seconds after the load. The
// runs alternate between the two programs; the summary gives the medians
// and the ratios application/surf.
//
//   startup_bench [RUNS=5] [--warmup N] [--settle SECONDS] [--timeout SECONDS]
//                 [--app PATH] [--surf PATH] [--surf-own-size] [--keep-logs] [--smoke]
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "display.hpp"
#include "namespaces.hpp"
#include "process_memory.hpp"
#include "service.hpp"
#include "test_server.hpp"

extern char** environ;

namespace {

using namespace startup_bench;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The application's service origin (see CMakeLists.txt), served here.
const std::string kHost = KESTROVA_BENCH_HOST;
const std::string kUrl = "https://" + kHost + "/";
constexpr std::uint16_t kPort = 443;

std::atomic<bool> g_interrupted{false};

void on_signal(int) { g_interrupted = true; }

struct Options {
    int runs = 5;
    int warmup = 1;
    double settle_s = 3;
    double timeout_s = 30;
    std::string app = KESTROVA_BENCH_APP;
    std::string surf = "surf";
    bool equal_size = true;
    bool keep_logs = false;
    bool smoke = false;
};

struct Program {
    std::string name;
    std::vector<std::string> argv;
};

struct Run {
    bool ok = false;
    std::string error;
    double exec_to_load_ms = 0;  // exec to the /loaded request's arrival here
    double exec_to_nav_ms = 0;   // exec to the page's time origin (wall clocks)
    double in_page_ms = 0;       // the page's time origin to its load event
    long pss_kib = 0;
    long anon_kib = 0;
    std::vector<ProcessMemory> processes;
    std::optional<WindowSize> window;
    std::vector<std::string> requests;
};

// Sleeps `d` unless interrupted.
void pause_for(milliseconds d) {
    auto until = Clock::now() + d;
    while (!g_interrupted && Clock::now() < until) std::this_thread::sleep_for(std::min(milliseconds(50), d));
}

double mib(long kib) { return double(kib) / 1024.0; }

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// PSS by process name (several web processes add up under one name).
std::map<std::string, long> by_name(const std::vector<ProcessMemory>& processes) {
    std::map<std::string, long> out;
    for (const auto& p : processes) out[p.name] += p.pss_kib;
    return out;
}

testing_support::Environment child_environment(const std::filesystem::path& dir, const std::string& display,
                                               const std::string& bus) {
    auto env = testing_support::inherited_environment();
    env.erase("WAYLAND_DISPLAY");
    env["HOME"] = (dir / "home").string();
    env["XDG_CONFIG_HOME"] = (dir / "config").string();
    env["XDG_CACHE_HOME"] = (dir / "cache").string();
    env["XDG_DATA_HOME"] = (dir / "data").string();
    env["XDG_STATE_HOME"] = (dir / "state").string();
    env["XDG_RUNTIME_DIR"] = (dir / "runtime").string();
    env["DISPLAY"] = display;
    env["GDK_BACKEND"] = "x11";
    env["DBUS_SESSION_BUS_ADDRESS"] = bus;
    return env;
}

std::string log_tail(const std::filesystem::path& log) {
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line) && lines.size() < 100000;) lines.push_back(line);
    std::string out;
    for (std::size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i) out += "    " + lines[i] + "\n";
    return out;
}

class Bench {
public:
    Bench(Options options, TestServer& server, Screen& screen, std::string display, std::string bus,
          std::vector<pid_t> helpers)
        : options_(std::move(options)), server_(server), screen_(screen), display_(std::move(display)),
          bus_(std::move(bus)), helpers_(std::move(helpers)) {}

    // One start of `program`: to its page's load event, then `settle`, then
    // its memory; everything it started is ended before this returns.
    Run run(const Program& program, std::optional<WindowSize> size_to) {
        Run result;
        char pattern[] = "/tmp/kestrova-startup-XXXXXX";
        if (!::mkdtemp(pattern)) {
            result.error = "mkdtemp failed";
            return result;
        }
        const std::filesystem::path dir(pattern);
        for (const char* sub : {"home", "config", "cache", "data", "state", "runtime"})
            std::filesystem::create_directories(dir / sub);
        ::chmod((dir / "runtime").c_str(), 0700);
        const auto log = dir / "output.log";

        server_.reset();
        const auto wall0 = std::chrono::system_clock::now();
        const auto t0 = Clock::now();
        pid_t pid = spawn(program.argv, child_environment(dir, display_, bus_), log);
        if (pid <= 0) {
            result.error = "cannot start " + program.argv[0];
        } else {
            result = measure(pid, t0, wall0, size_to);
            auto tree = process_tree(pid);
            auto left = end_processes(pid, tree, milliseconds(3000));
            if (!left.empty()) std::fprintf(stderr, "warning: %zu processes of %s did not end\n", left.size(), program.name.c_str());
            end_strays();
        }
        result.requests = server_.requests();
        if (!result.ok) {
            for (const auto& failure : server_.tls_failures()) result.error += "\n  TLS handshake failed: " + failure;
            result.error += "\n  last lines of its output:\n" + log_tail(log);
        }
        if (options_.keep_logs) std::fprintf(stderr, "  output of %s: %s\n", program.name.c_str(), log.c_str());
        else std::filesystem::remove_all(dir);
        return result;
    }

private:
    // Processes of this run that left its tree (their parent ended first)
    // were handed to this process: everything below it but the helpers.
    void end_strays() {
        std::vector<pid_t> keep;
        for (pid_t helper : helpers_)
            for (pid_t pid : process_tree(helper)) keep.push_back(pid);
        std::vector<pid_t> strays;
        auto all = process_tree(::getpid());
        for (std::size_t i = 1; i < all.size(); ++i)
            if (std::find(keep.begin(), keep.end(), all[i]) == keep.end()) strays.push_back(all[i]);
        if (!strays.empty()) end_processes(-1, strays, milliseconds(2000));
    }

    Run measure(pid_t pid, Clock::time_point t0, std::chrono::system_clock::time_point wall0,
                std::optional<WindowSize> size_to) {
        Run result;
        std::optional<LoadReport> report;
        const auto deadline = t0 + milliseconds(long(options_.timeout_s * 1000));
        // Until its window shows, it is looked for every 10 ms (for both
        // programs alike), and given the size asked for as soon as it shows,
        // so that the page is laid out and painted at that size from the
        // start.
        bool window_seen = false;
        while (!report && !g_interrupted && Clock::now() < deadline) {
            if (!window_seen) {
                window_seen = size_to ? screen_.request_size(pid, *size_to) : screen_.window_size(pid).has_value();
            }
            report = server_.wait_loaded(milliseconds(window_seen ? 50 : 10));
            if (!report && !alive(pid)) {
                result.error = "it ended before the page loaded";
                return result;
            }
        }
        if (!report) {
            result.error = g_interrupted ? "interrupted" : "no load event within the time-out";
            return result;
        }
        result.exec_to_load_ms = std::chrono::duration<double, std::milli>(report->arrival - t0).count();
        double wall0_ms = std::chrono::duration<double, std::milli>(wall0.time_since_epoch()).count();
        result.exec_to_nav_ms = report->time_origin_ms - wall0_ms;
        result.in_page_ms = report->load_ms;

        // The window is normally mapped by now; check that it has the size.
        for (int i = 0; i < 100 && !screen_.window_size(pid); ++i) pause_for(milliseconds(20));
        if (size_to && !screen_.resize_window(pid, *size_to, milliseconds(2000)))
            std::fprintf(stderr, "warning: could not resize the window to %dx%d\n", size_to->width, size_to->height);
        result.window = screen_.window_size(pid);

        pause_for(milliseconds(long(options_.settle_s * 1000)));
        if (g_interrupted) {
            result.error = "interrupted";
            return result;
        }
        result.processes = memory_of(process_tree(pid));
        for (const auto& p : result.processes) {
            result.pss_kib += p.pss_kib;
            result.anon_kib += p.anon_kib;
        }
        result.ok = true;
        return result;
    }

    Options options_;
    TestServer& server_;
    Screen& screen_;
    std::string display_;
    std::string bus_;
    std::vector<pid_t> helpers_;
};

void print_run(int index, const std::string& name, const Run& r) {
    if (!r.ok) {
        std::printf("%4d  %-9s failed: %s\n", index, name.c_str(), r.error.c_str());
        return;
    }
    std::string size = r.window ? std::to_string(r.window->width) + "x" + std::to_string(r.window->height) : "-";
    std::printf("%4d  %-9s %8.1f %8.1f %8.1f %8.1f %8.1f  %-9s", index, name.c_str(), r.exec_to_load_ms,
                r.exec_to_nav_ms, r.in_page_ms, mib(r.pss_kib), mib(r.anon_kib), size.c_str());
    for (const auto& [process, kib] : by_name(r.processes)) std::printf("  %s %.1f", process.c_str(), mib(kib));
    std::printf("\n");
    std::fflush(stdout);
}

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        std::optional<std::string> v;
        if (a == "--warmup" && (v = value())) o.warmup = std::atoi(v->c_str());
        else if (a == "--settle" && (v = value())) o.settle_s = std::atof(v->c_str());
        else if (a == "--timeout" && (v = value())) o.timeout_s = std::atof(v->c_str());
        else if (a == "--app" && (v = value())) o.app = *v;
        else if (a == "--surf" && (v = value())) o.surf = *v;
        else if (a == "--surf-own-size") o.equal_size = false;
        else if (a == "--keep-logs") o.keep_logs = true;
        else if (a == "--smoke") o.smoke = true;
        else if (!a.empty() && a[0] != '-') o.runs = std::atoi(a.c_str());
        else return std::nullopt;
    }
    // One run of each, no warm-up and a short settle: only whether both
    // programs start and load the page (scripts/test runs this).
    if (o.smoke) {
        o.runs = 1;
        o.warmup = 0;
        o.settle_s = std::min(o.settle_s, 0.5);
    }
    if (o.runs < 1 || o.runs > 100 || o.warmup < 0 || o.warmup > 10 || o.settle_s < 0 || o.settle_s > 60 ||
        o.timeout_s <= 0 || o.timeout_s > 300)
        return std::nullopt;
    return o;
}

// A private session bus for both programs, so that neither starts one of
// its own (which would outlive it) nor talks to the caller's desktop.
struct Bus {
    std::string address;
    pid_t pid = -1;
};

Bus start_bus(const std::filesystem::path& dir) {
    Bus bus;
    const auto socket = dir / "bus";
    bus.address = "unix:path=" + socket.string();
    bus.pid = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus.address},
                    {{"PATH", "/usr/bin:/bin"}}, dir / "bus.log");
    for (int i = 0; i < 200 && bus.pid > 0 && !std::filesystem::exists(socket); ++i)
        std::this_thread::sleep_for(milliseconds(10));
    if (bus.pid <= 0 || !std::filesystem::exists(socket)) {
        if (bus.pid > 0) end_processes(bus.pid, {bus.pid}, milliseconds(1000));
        bus.pid = -1;
        // No bus at all: an address where nothing listens.
        bus.address = "unix:path=" + (dir / "no-bus").string();
    }
    return bus;
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = parse(argc, argv);
    if (!parsed) {
        std::fprintf(stderr,
                     "usage: %s [RUNS=5] [--warmup N=1] [--settle SECONDS=3] [--timeout SECONDS=30]\n"
                     "          [--app PATH] [--surf PATH] [--surf-own-size] [--keep-logs] [--smoke]\n",
                     argv[0]);
        return 2;
    }
    Options options = *parsed;
    if (::access(options.app.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "no application at %s (build the target kestrova-bench, or pass --app)\n", options.app.c_str());
        return 1;
    }
    // First, while this process has one thread (see the top of this file).
    if (const auto& namespaces = e2e::enter_private_namespaces();
        namespaces.state != e2e::PrivateNamespaces::State::entered) {
        std::fprintf(stderr, "the benchmark cannot serve its page in private namespaces: %s\n",
                     namespaces.reason.c_str());
        return 1;
    }

    // Every process started here, and those they start, stay below this
    // one even when their parent ends, so that all of them can be ended.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction stop {};
    stop.sa_handler = on_signal;
    ::sigaction(SIGINT, &stop, nullptr);
    ::sigaction(SIGTERM, &stop, nullptr);

    char pattern[] = "/tmp/kestrova-startup-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path work(pattern);
    std::vector<pid_t> helpers;  // Xvfb and the bus, ended at the end
    std::unique_ptr<testing_support::Xvfb> xvfb;
    std::unique_ptr<Screen> screen;
    std::optional<e2e::HostOverlay> hosts;  // over /etc/hosts and the CA bundle, in this mount namespace
    auto finish = [&](int code) {
        screen.reset();  // before the display goes away
        for (pid_t pid : helpers) end_processes(-1, {pid}, milliseconds(2000));
        // Anything still below this process (reparented here) is ended too.
        auto rest = process_tree(::getpid());
        rest.erase(rest.begin());
        if (!rest.empty()) end_processes(-1, rest, milliseconds(2000));
        hosts.reset();
        std::filesystem::remove_all(work);
        return code;
    };

    // A fresh test CA, the server's certificate for the host, and the host
    // on 127.0.0.1 with the CA trusted, for every program started from now.
    e2e::Certificates certificates;
    try {
        std::filesystem::create_directories(work / "tls");
        certificates = e2e::make_certificates(work / "tls", {kHost});
        hosts.emplace(work / "tls", std::vector<std::string>{kHost}, certificates.ca);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot set up HTTPS for %s: %s\n", kHost.c_str(), e.what());
        return finish(1);
    }
    TestServer server;
    if (auto error = server.start(kPort, certificates.server_cert, certificates.server_key)) {
        std::fprintf(stderr, "%s\n", error->c_str());
        return finish(1);
    }

    // A display of its own: in these namespaces a display outside is not
    // reachable (its socket folder is the namespace's own, and its abstract
    // socket lives in the machine's network namespace).
    try {
        xvfb = std::make_unique<testing_support::Xvfb>(work / "xvfb.log", milliseconds(10000), true);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s:\n%s", e.what(), log_tail(work / "xvfb.log").c_str());
        return finish(1);
    }
    helpers.push_back(xvfb->pid());
    const std::string display = xvfb->display();
    screen = std::make_unique<Screen>(display);
    if (!screen->open()) {
        std::fprintf(stderr, "cannot open the display %s\n", display.c_str());
        return finish(1);
    }
    Bus bus = start_bus(work);
    if (bus.pid > 0) helpers.push_back(bus.pid);

    const Program app{"kestrova", {options.app}};
    const Program surf{"surf", {options.surf, kUrl}};
    Bench bench(options, server, *screen, display, bus.address, helpers);

    std::printf("Start-up of the application against surf on %s\n", kUrl.c_str());
    if (options.smoke) std::printf("smoke run: whether both programs start and load the page; the figures mean nothing\n");
    std::printf("%d runs each (after %d warm-up), alternating; memory %.1f s after the load; display %s; session bus %s\n",
                options.runs, options.warmup, options.settle_s, display.c_str(), bus.pid > 0 ? "private" : "none");
    std::printf("%4s  %-9s %8s %8s %8s %8s %8s  %-9s  %s\n", "run", "program", "load ms", "nav ms", "page ms",
                "PSS MiB", "anon MiB", "window", "PSS MiB by process");
    std::printf("      load: exec to the page's load report arriving here; nav: exec to the page's time origin;\n"
                "      page: time origin to the load event, as the page measures it; PSS: proportional set size;\n"
                "      anon: its part not backed by files (heaps, buffers), which other programs do not change\n");

    std::vector<Run> app_runs, surf_runs;
    // Ratios application/surf of the runs of one pair (one after the other):
    // time, PSS, anon.
    std::vector<double> pair_time, pair_pss, pair_anon;
    std::optional<WindowSize> app_size;
    bool shown_requests = false;
    for (int i = 0; i < options.warmup + options.runs && !g_interrupted; ++i) {
        const bool warmup = i < options.warmup;
        const int index = warmup ? 0 : i - options.warmup + 1;
        Run a = bench.run(app, std::nullopt);
        if (a.ok && a.window) app_size = a.window;
        if (g_interrupted) break;
        Run s = bench.run(surf, options.equal_size ? app_size : std::nullopt);
        if (warmup) {
            std::printf("%4s  warm-up: application %s, surf %s\n", "0", a.ok ? "ok" : ("failed: " + a.error).c_str(),
                        s.ok ? "ok" : ("failed: " + s.error).c_str());
        } else {
            print_run(index, app.name, a);
            print_run(index, surf.name, s);
            if (a.ok && s.ok) {
                pair_time.push_back(a.exec_to_load_ms / s.exec_to_load_ms);
                pair_pss.push_back(double(a.pss_kib) / double(s.pss_kib));
                pair_anon.push_back(double(a.anon_kib) / double(s.anon_kib));
            }
            if (a.ok) app_runs.push_back(std::move(a));
            if (s.ok) surf_runs.push_back(std::move(s));
        }
        if (!shown_requests && !app_runs.empty() && !surf_runs.empty()) {
            shown_requests = true;
            for (const auto* r : {&app_runs.front(), &surf_runs.front()}) {
                std::string list;
                for (const auto& path : r->requests) list += " " + path;
                std::printf("      requests of %s:%s\n", r == &app_runs.front() ? "kestrova" : "surf", list.c_str());
            }
        }
    }

    if (app_runs.empty() || surf_runs.empty()) {
        std::printf("\nno complete pair of measurements: no summary\n");
        return finish(1);
    }
    auto load_of = [](const std::vector<Run>& runs) {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(r.exec_to_load_ms);
        return median(v);
    };
    auto field_of = [](const std::vector<Run>& runs, double Run::*field) {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(r.*field);
        return median(v);
    };
    auto memory_of_runs = [](const std::vector<Run>& runs, long Run::*field) {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(mib(r.*field));
        return median(v);
    };
    auto process_medians = [](const std::vector<Run>& runs) {
        std::map<std::string, std::vector<double>> all;
        for (const auto& r : runs)
            for (const auto& [name, kib] : by_name(r.processes)) all[name].push_back(mib(kib));
        std::map<std::string, double> out;
        for (auto& [name, values] : all) out[name] = median(values);
        return out;
    };

    double app_load = load_of(app_runs), surf_load = load_of(surf_runs);
    double app_pss = memory_of_runs(app_runs, &Run::pss_kib), surf_pss = memory_of_runs(surf_runs, &Run::pss_kib);
    double app_anon = memory_of_runs(app_runs, &Run::anon_kib), surf_anon = memory_of_runs(surf_runs, &Run::anon_kib);
    std::printf("\nmedians (%zu runs of the application, %zu of surf)\n", app_runs.size(), surf_runs.size());
    std::printf("  %-9s load %7.1f ms  (nav %7.1f, page %5.1f)  PSS %6.1f MiB  anon %6.1f MiB\n", "kestrova", app_load,
                field_of(app_runs, &Run::exec_to_nav_ms), field_of(app_runs, &Run::in_page_ms), app_pss, app_anon);
    std::printf("  %-9s load %7.1f ms  (nav %7.1f, page %5.1f)  PSS %6.1f MiB  anon %6.1f MiB\n", "surf", surf_load,
                field_of(surf_runs, &Run::exec_to_nav_ms), field_of(surf_runs, &Run::in_page_ms), surf_pss, surf_anon);
    std::printf("  PSS by process, MiB (median of each):\n");
    auto app_processes = process_medians(app_runs), surf_processes = process_medians(surf_runs);
    std::map<std::string, std::pair<double, double>> both;
    for (const auto& [name, v] : app_processes) both[name].first = v;
    for (const auto& [name, v] : surf_processes) both[name].second = v;
    for (const auto& [name, v] : both) std::printf("    %-16s kestrova %7.1f  surf %7.1f\n", name.c_str(), v.first, v.second);
    double time_ratio = app_load / surf_load, memory_ratio = app_pss / surf_pss;
    std::printf("ratio kestrova/surf: time %.3f (goal <= 1.05: %s), memory (PSS) %.3f (goal <= 1.00: %s), anon %.3f\n",
                time_ratio, time_ratio <= 1.05 ? "met" : "not met", memory_ratio, memory_ratio <= 1.0 ? "met" : "not met",
                app_anon / surf_anon);
    if (!pair_time.empty())
        std::printf("median of the ratios of each pair of runs: time %.3f, memory (PSS) %.3f, anon %.3f\n",
                    median(pair_time), median(pair_pss), median(pair_anon));
    return finish(0);
}
