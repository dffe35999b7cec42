// Handing work to the GTK main loop.
#pragma once

#include <glib.h>

#include <functional>

namespace framework::gtk {

// Runs `fn` on the main loop after everything queued before it, also when
// asked from the main thread itself: requests keep the order they were made in.
inline void queue(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace framework::gtk
