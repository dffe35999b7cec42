// The script bridge between a shell window's main-frame page and the
// program: the page calls window.__KESTROVA_IPC__.invoke(command, args) and
// gets a promise; the call reaches the program with its command, arguments
// and a reply that answers it once.
//
// The native message handler lives in an isolated script world that pages
// and subframes cannot see. A script of that world, injected into the main
// frame only, relays the main frame's requests as DOM events, so a call can
// only ever come from the main frame's page and never from a subframe. The
// relay stamps each call with its own document's address.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "framework/windows/window.hpp"
#include "framework/page_command.hpp"

namespace framework::bridge {

struct Call {
    std::string command;
    CommandArgs args;
    Reply reply;
    std::string document_url;  // the calling document's address, as the relay read it
};

// Adds the bridge's scripts and handler to a web view's content manager.
void install(WebKitUserContentManager* content, std::function<void(Call)> on_call);

}  // namespace framework::bridge
