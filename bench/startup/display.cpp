/*
 * Connects to an X display and finds a process's top-level window by its _NET_WM_PID property,
 * keeping the largest viewable one when there are several. window_size, request_size and
 * resize_window each start from a fresh find, so a window that has just appeared or been replaced
 * is picked up. resize_window sends the request through request_size, then polls window_size until
 * the size matches. The constructor installs process-wide Xlib error handlers: protocol errors are
 * dropped, and losing the connection kills the processes started here before exiting. display_ is
 * kept as an untyped pointer and turned back into a Display by dpy.
 */
#include "display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "process_memory.hpp"

namespace startup_bench {

namespace {

Display* dpy(void* p) { return static_cast<Display*>(p); }

// Windows can go away between listing and asking: such errors are expected.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// The display is gone (Xlib ends the program after this): end every process
// started here first, so that none outlives the benchmark.
int display_lost(Display*) {
    std::fprintf(stderr, "the X display went away: stopping\n");
    // The loop starts past the first entry, which it takes to be this process, so that only the
    // processes below it are killed before _exit.
    auto tree = process_tree(::getpid());
    for (std::size_t i = 1; i < tree.size(); ++i) ::kill(tree[i], SIGKILL);
    ::_exit(1);
}

}  // namespace

struct Screen::Found {
    Window window;
    WindowSize size;
};

Screen::Screen(const std::string& display) {
    // Both handlers are set before the connection opens, so they cover its first requests too.
    XSetErrorHandler(ignore_errors);
    XSetIOErrorHandler(display_lost);
    display_ = XOpenDisplay(display.c_str());
}

Screen::~Screen() {
    if (display_) XCloseDisplay(dpy(display_));
}

std::optional<Screen::Found> Screen::find(pid_t pid) {
    if (!display_) return std::nullopt;
    Display* d = dpy(display_);
    // With only_if_exists set to True, None means no client has ever interned the name, so no
    // window can carry it.
    Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
    if (pid_atom == None) return std::nullopt;
    Window root_return, parent_return;
    Window* children = nullptr;
    unsigned count = 0;
    // Only the root's direct children are listed, i.e. the top-level windows.
    if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent_return, &children, &count)) return std::nullopt;
    std::optional<Found> best;
    for (unsigned i = 0; i < count; ++i) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        // Asks for one 32-bit item of type CARDINAL; a window that vanished in the meantime fails
        // here and is skipped.
        if (XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                               &data) != Success)
            continue;
        // Xlib returns format-32 data as an array of long, hence the unsigned long read.
        bool match = data && items == 1 && format == 32 && pid_t(*reinterpret_cast<unsigned long*>(data)) == pid;
        if (data) XFree(data);
        if (!match) continue;
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(d, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        // Compares by area: 800x600 (480000) beats 640x480 (307200); on a tie the window seen
        // first stays.
        if (!best || attributes.width * attributes.height > best->size.width * best->size.height)
            best = Found{children[i], {attributes.width, attributes.height}};
    }
    if (children) XFree(children);
    return best;
}

std::optional<WindowSize> Screen::window_size(pid_t pid) {
    auto found = find(pid);
    if (!found) return std::nullopt;
    return found->size;
}

bool Screen::request_size(pid_t pid, WindowSize size) {
    auto found = find(pid);
    if (!found) return false;
    // No request is sent when the window already has the size.
    if (found->size.width != size.width || found->size.height != size.height) {
        XResizeWindow(dpy(display_), found->window, unsigned(size.width), unsigned(size.height));
        // Sends the request at once without waiting for any reply.
        XFlush(dpy(display_));
    }
    return true;
}

bool Screen::resize_window(pid_t pid, WindowSize size, std::chrono::milliseconds limit) {
    if (!request_size(pid, size)) return false;
    auto until = std::chrono::steady_clock::now() + limit;
    // Checks every 20 ms, so a limit of 2000 ms allows about 100 checks; false if the window never
    // reports the size.
    while (std::chrono::steady_clock::now() < until) {
        auto now = window_size(pid);
        if (now && now->width == size.width && now->height == size.height) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace startup_bench
