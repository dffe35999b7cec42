/*
 * Keeps one process-wide sink behind a mutex and its level in an atomic, so enabled() needs no
 * lock and write() locks only for records that pass.
 */
#include "framework/base/log.hpp"

#include <atomic>
#include <mutex>

namespace framework::log {

namespace {
std::mutex sink_mutex;
Sink sink;
std::atomic<int> level{static_cast<int>(Level::off)};
}  // namespace

void set_sink(Sink new_sink, Level max) {
    std::lock_guard lock(sink_mutex);
    sink = std::move(new_sink);
    // An empty sink forces the level to off, so nothing passes enabled().
    level = static_cast<int>(sink ? max : Level::off);
}

Level max_level() { return static_cast<Level>(level.load()); }

bool enabled(Level l) { return l != Level::off && static_cast<int>(l) <= level.load(); }

void write(Level l, std::string_view target, std::string_view text) {
    if (!enabled(l)) return;
    std::lock_guard lock(sink_mutex);
    if (sink) sink(l, target, text);
}

}  // namespace framework::log
