#include "main_loop.hpp"

#include <glib.h>

namespace testing_support {

namespace {

// How long the loop may sleep before `done` is asked again.
constexpr guint tick_ms = 5;

}  // namespace

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    GMainContext* context = g_main_context_default();
    // The tick bounds each blocking iteration; events wake it at once.
    guint tick = g_timeout_add(tick_ms, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool held;
    while (!(held = done()) && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(context, TRUE);
    g_source_remove(tick);
    return held;
}

void pump_for(std::chrono::milliseconds time) {
    pump_until([] { return false; }, time);
}

}  // namespace testing_support
