// The application entry.
#pragma once

namespace kestrova {

// Configures the application, builds the built-in context on the context
// thread, builds the application from it and runs the event loop. The
// process ends inside the event loop or through a fatal failure.
[[noreturn]] void run();

// The update's administrator step: run by the system's prompt as the
// installed executable with the one argument
// framework::updater::install_helper_argument, it installs the release on
// its standard input in place of its own install. Answers the exit status.
int run_install_helper();

}  // namespace kestrova
