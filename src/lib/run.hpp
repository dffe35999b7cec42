// The application entry.
#pragma once

namespace kestrova {

// Configures the application, builds the built-in context on the context
// thread, builds the application from it and runs the event loop. The
// process ends inside the event loop or through a fatal failure.
[[noreturn]] void run();

}  // namespace kestrova
