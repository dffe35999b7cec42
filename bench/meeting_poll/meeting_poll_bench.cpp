// Prints what one meeting-detection poll costs against a real PulseAudio
// server (a private one, started and stopped here) with 1 and with 20
// capturing streams: wall time and operations on the server per poll. Then
// it runs the monitor thread for a few idle cycles and prints its CPU time.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/internal/backend.hpp"
#include "meeting_detect/monitor.hpp"
#include "platform/linux_system.hpp"
#include "pulse_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A framework backend with no windows: the idle monitor never reaches it.
class NoWindows : public framework::Backend {
public:
    // NoWindows has no constructor, so context() hands the monitor a default-constructed framework
    // context.
    const framework::Context& context() const override { return context_; }
    bool has_window(std::string_view) override { return false; }
    framework::Result<void> window_request(const std::string&, framework::WindowRequest) override { return {}; }
    framework::Result<void> build_window(framework::WindowPlan) override { return framework::Error{"no windows"}; }
    // Main-thread work is refused and the task is dropped without running, so any monitor step
    // that would need the main loop gets an error instead.
    framework::Result<void> run_on_main_thread(std::function<void()>) override { return framework::Error{"no loop"}; }
    framework::Result<std::filesystem::path> app_config_dir() override { return framework::Error{"none"}; }
    framework::Result<framework::PhysicalPosition> cursor_position() override { return framework::Error{"none"}; }
    framework::Result<std::optional<framework::Monitor>> monitor_from_point(double, double) override {
        return std::optional<framework::Monitor>{};
    }
    framework::Result<std::optional<framework::Monitor>> primary_monitor() override {
        return std::optional<framework::Monitor>{};
    }
    framework::Result<bool> message_box(framework::MessageBox) override { return false; }
    framework::Result<void> open_url(std::string_view) override { return {}; }
    framework::Result<void> reveal_item(const std::filesystem::path&) override { return {}; }
    [[noreturn]] void restart() override { std::abort(); }

private:
    framework::Context context_;
};

// Times `polls` calls of external_microphone_users while `streams` capture streams stay open; the
// captures are released when the function returns, so the 20-stream run does not include the
// 1-stream run's capture.
void measure_polls(platform::LinuxSystem& system, int streams, int polls) {
    std::vector<std::unique_ptr<testing_support::Capture>> captures;
    for (int i = 0; i < streams; ++i) captures.push_back(std::make_unique<testing_support::Capture>("mic"));
    // The same lookup is passed to the readiness wait and to every timed poll.
    meeting_detect::Lookup lookup;
    auto own = static_cast<std::uint32_t>(::getpid());
    // Timing starts only once a poll reports exactly `streams` users, waiting up to 30 seconds;
    // otherwise the reported count or the poll's error is printed and the process exits with 1.
    bool ready = testing_support::wait_until(
        [&] {
            auto users = meeting_detect::external_microphone_users(system, lookup, own);
            return users && static_cast<int>(users->size()) == streams;
        },
        std::chrono::seconds(30));
    if (!ready) {
        auto users = meeting_detect::external_microphone_users(system, lookup, own);
        std::fprintf(stderr, "the %d capture streams did not all show up (%s)\n", streams,
                     users ? (std::to_string(users->size()) + " users").c_str() : users.error().message.c_str());
        std::exit(1);
    }
    std::vector<double> micros;
    // The server counters are read just around the timed loop, so round trips and connections made
    // while waiting for the streams are not charged to the polls.
    auto trips_before = system.round_trips();
    auto connections_before = system.connections();
    for (int i = 0; i < polls; ++i) {
        auto start = Clock::now();
        auto users = meeting_detect::external_microphone_users(system, lookup, own);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!users) {
            std::fprintf(stderr, "poll failed: %s\n", users.error().message.c_str());
            std::exit(1);
        }
    }
    auto trips = system.round_trips() - trips_before;
    auto connections = system.connections() - connections_before;
    // The audio server's share: the snapshot query alone.
    std::vector<double> server_micros;
    for (int i = 0; i < polls; ++i) {
        auto start = Clock::now();
        (void)system.process_list_size();
        server_micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(server_micros.begin(), server_micros.end());
    std::sort(micros.begin(), micros.end());
    double mean = std::accumulate(micros.begin(), micros.end(), 0.0) / polls;
    // Percentiles index the sorted samples: with 500 polls the median is element 250 and p95 is
    // element 475; with the smoke run's 20 polls p95 is element 19, the maximum itself.
    std::printf("%2d capturing stream(s): %d polls, wall time per poll mean %.1f us, median %.1f us, p95 %.1f us, "
                "max %.1f us (of which the server's answer: median %.1f us); server round trips per poll %.2f; new "
                "connections %llu\n",
                streams, polls, mean, micros[polls / 2], micros[polls * 95 / 100], micros.back(), server_micros[polls / 2],
                static_cast<double>(trips) / polls, static_cast<unsigned long long>(connections));
    std::fflush(stdout);
}

void measure_idle_thread(int cycles) {
    // This LinuxSystem belongs to the idle run alone, so the round-trip count printed below covers
    // only the monitor thread's work.
    auto system = std::make_shared<platform::LinuxSystem>();
    meeting_detect::MonitorState initial;
    initial.settings_path = "/nonexistent/meeting-detect.json";
    auto state = std::make_shared<framework::Guarded<meeting_detect::MonitorState>>(std::move(initial));
    framework::AppHandle app{std::make_shared<NoWindows>()};
    auto deps = meeting_detect::product_dependencies();
    deps.system = system;
    int done = 0;
    clockid_t cpu_clock{};
    timespec cpu{};
    std::thread monitor([&] {
        // The thread's CPU clock is taken inside the thread and read before the thread ends,
        // because a thread's CPU-time clock can only be used while that thread exists.
        pthread_getcpuclockid(pthread_self(), &cpu_clock);
        for (; done < cycles; ++done) {
            // Each cycle sleeps for the product's pause length before its step, so the printed
            // wall time is mostly pauses, while the CPU time covers the steps and the polls inside
            // them.
            deps.pause(deps.pause_length);
            (void)meeting_detect::monitor_step(app, state, deps);
        }
        clock_gettime(cpu_clock, &cpu);
    });
    auto start = Clock::now();
    // `cpu` is written by the monitor thread and read here only after join, which orders the write
    // before the read.
    monitor.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu_us = cpu.tv_sec * 1e6 + cpu.tv_nsec / 1e3;
    std::printf("idle monitor thread: %d cycles in %.1f s, CPU time %.0f us in all (%.0f us per cycle, poll "
                "included), server round trips %llu\n",
                cycles, seconds, cpu_us, cpu_us / cycles, static_cast<unsigned long long>(system->round_trips()));
}

}  // namespace

int main(int argc, char** argv) {
    // --smoke: a few polls and one idle cycle, only to see that it runs
    // (scripts/test).
    const bool smoke = argc == 2 && std::string(argv[1]) == "--smoke";
    // atoi gives 0 for text that is not a number; a zero or negative poll count falls back to 500,
    // while a zero idle count skips the idle-thread measurement.
    int polls = smoke ? 20 : argc > 1 ? std::atoi(argv[1]) : 500;
    int idle_cycles = smoke ? 1 : argc > 2 ? std::atoi(argv[2]) : 3;
    if (polls <= 0) polls = 500;
    // The server is held in an optional so that a failed start can be caught and reported; it is
    // destroyed, and so stopped, when main returns.
    std::optional<testing_support::PulseServer> server;
    try {
        server.emplace();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot start a private PulseAudio server: %s\n", e.what());
        return 1;
    }
    std::printf("private PulseAudio server at %s\n", server->address().c_str());
    // Declared after the server, the system is destroyed before it; both poll runs share it, and
    // each run's connection figure is a difference of its own counters.
    platform::LinuxSystem system;
    measure_polls(system, 1, polls);
    measure_polls(system, 20, polls);
    if (idle_cycles > 0) measure_idle_thread(idle_cycles);
    return 0;
}
