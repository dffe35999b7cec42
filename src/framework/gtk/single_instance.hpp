// One running application per user session: a unique GApplication on the
// session bus under the application's identifier, registered for that alone
// (the GTK main loop runs the application, not g_application_run).
#pragma once

#include <functional>
#include <string>

namespace framework::gtk {

enum class InstanceClaim {
    first,       // this process holds the name; later starts hand over to it
    handed_over, // another process holds it and has been asked to come forward
    not_unique,  // no session bus, or the registration failed: runs as one of several
};

// Registers `identifier` on the session bus. In the first process,
// `on_second_start` runs on the main loop each time a later start hands
// over. A session bus counts only when its address is known: GLib would
// otherwise start a bus of its own, which would outlive the application.
InstanceClaim claim_instance(const std::string& identifier, std::function<void()> on_second_start);

// Leaves the name, so that a start from now on is the first (the process is
// ending, or is about to be replaced by a new run that claims it again).
// Waits for the bus to confirm. Does nothing when no name is held.
void release_instance();

}  // namespace framework::gtk
