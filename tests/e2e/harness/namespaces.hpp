// The namespaces an end-to-end test program runs in: a mount namespace of
// its own, whose mounts do not propagate back, and a network namespace of
// its own. Root enters them directly. Any other account enters them through
// a user namespace in which it is root (uid and gid 0 map to the caller's
// own), which gives it the bind mounts, the test network and port 443
// without any privilege on the machine: every file it creates is still the
// caller's, and it can touch nothing the caller cannot. Root takes that way
// too when KESTROVA_E2E_USER_NAMESPACE=1, to try what an ordinary account
// gets.
#pragma once

#include <string>

namespace e2e {

struct PrivateNamespaces {
    enum class State {
        not_entered,  // enter_private_namespaces() did not run
        entered,
        refused,      // the kernel refuses them to this account: the tests skip
        failed,       // something else went wrong: the tests fail
    };
    State state = State::not_entered;
    // Entered through a user namespace (root inside only).
    bool user_namespace = false;
    // Why not, when refused or failed.
    std::string reason;
};

// Moves this process into private mount and network namespaces (through a
// user namespace unless it is root, or where root may not create them
// directly) and brings up its network: loopback, so that 127.0.0.1:443 is
// this process's alone, and a link with a default route that leads nowhere,
// so that GLib sees a network while nothing leaves the namespace. Call first
// thing in main(): the kernel creates a user namespace only for a process
// that runs a single thread.
const PrivateNamespaces& enter_private_namespaces();
// What enter_private_namespaces() did.
const PrivateNamespaces& private_namespaces();
bool in_private_namespaces();

}  // namespace e2e
