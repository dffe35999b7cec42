// Start-up's parts, for the shell itself and its tests: the built-in
// context and its service origin, the setup hook and the page-command
// dispatcher.
#pragma once

#include <string_view>

#include "framework/app.hpp"
#include "framework/context.hpp"
#include "framework/base/url.hpp"
#include "lib/run.hpp"

namespace kestrova {

// Builds the built-in application context from the compiled-in values and
// the page table. Throws framework::FatalError when a compiled-in text does
// not parse.
framework::Context run_inner(framework::PageSource pages);

// The service's root URL (its origin followed by "/") when `setting` is a
// bare https origin: scheme https, a host, no user information, no port but
// the default 443, and nothing after the host, not even a slash. The host
// comes out as the URL parser serialises it (lower case). Otherwise an error
// whose message says what is wrong with the setting.
framework::Result<framework::Url> service_root(std::string_view setting);

// The setup hook: brings up the rest of the program in a fixed order.
framework::Result<void> on_setup(framework::AppHandle app);

// A later start of the program has handed over to this one: window "main"
// comes forward, as after a sign-in's return.
void on_second_start(framework::AppHandle app);

// The dispatcher of the program's own page commands. True when it knows the
// command and has answered the call; false leaves the call to the framework.
bool handle_command(framework::Invoke& call);

}  // namespace kestrova
