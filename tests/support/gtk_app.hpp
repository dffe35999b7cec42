// The application of a test program on the GTK backend, and the toolkit's
// windows as a test finds them.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "framework/app.hpp"

namespace testing_support {

// Builds the application from `context` on the calling thread, which becomes
// its main thread, and answers its handle. A program that cannot build it
// can run no case: it says why and ends with status 1.
framework::AppHandle build_app(framework::Context context, framework::AppBuilder builder = {});

// A builder with message boxes, a link opener that opens nothing by itself,
// and `handler` for the program's page commands.
framework::AppBuilder builder_with_commands(framework::CommandHandler handler);

// The last of the toolkit's top-level windows, in the toolkit's order, for
// which `match` holds; null when there is none.
GtkWindow* find_toplevel(const std::function<bool(GtkWindow*)>& match);
// The last top-level window with the title `title`.
GtkWindow* toplevel_titled(const char* title);

}  // namespace testing_support
