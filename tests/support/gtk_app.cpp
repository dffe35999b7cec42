/*
 * Builds a test program's GTK application, either from a given builder or from one preset with
 * message boxes, a link opener that opens nothing and a page command handler, and finds the
 * toolkit's top-level windows by a predicate or by title; a failed build ends the program.
 */
#include "gtk_app.hpp"

#include <cstdio>
#include <cstdlib>

namespace testing_support {

framework::AppHandle build_app(framework::Context context, framework::AppBuilder builder) {
    auto built = builder.build(std::move(context));
    if (!built) {
        std::fprintf(stderr, "cannot build the test application: %s\n", built.error().message.c_str());
        std::exit(1);
    }
    return built->handle();
}

framework::AppBuilder builder_with_commands(framework::CommandHandler handler) {
    framework::AppBuilder builder;
    builder.component(framework::MessageBoxComponent{});
    builder.component(framework::LinkOpenerComponent{false});
    builder.command_handler(std::move(handler));
    return builder;
}

GtkWindow* find_toplevel(const std::function<bool(GtkWindow*)>& match) {
    GList* windows = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* w = windows; w; w = w->next)
        if (match(GTK_WINDOW(w->data))) found = GTK_WINDOW(w->data);
    g_list_free(windows);
    return found;
}

GtkWindow* toplevel_titled(const char* title) {
    return find_toplevel([title](GtkWindow* window) { return g_strcmp0(gtk_window_get_title(window), title) == 0; });
}

}  // namespace testing_support
