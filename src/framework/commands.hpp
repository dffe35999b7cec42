// Page commands: one dispatcher for every call a page makes through the
// script bridge. A backend only relays a call (its window, web view, the
// calling document's address, the page the web view has committed to, the
// command, arguments and a reply); the order of a call lives here: who
// called, the access decision, then the framework's and its components'
// commands, then the program's handler, then "unknown command".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/pages/access.hpp"
#include "framework/app_handle.hpp"
#include "framework/pages/caller.hpp"
#include "framework/page_command.hpp"

namespace framework::commands {

// One call as a backend relays it.
struct PageCall {
    std::string window;        // the calling window's label
    std::string webview;       // the calling web view's label
    std::string document_url;  // the calling document's address, as the bridge's relay stamped it
    std::string command;
    CommandArgs args;
    Reply reply;
    // The page the calling web view has committed to showing (committed_page).
    // A call without one is refused.
    std::shared_ptr<const CommittedPage> committed = nullptr;
};

// The bridge's message: {"cmd": text, "args": any} or {"cmd": text, "bytes":
// [0..255, ...]}, with "url": the calling document's address, which the
// bridge's relay stamps; other members are the page script's own.
struct Message {
    std::string command;
    CommandArgs args;
    std::string document_url;  // empty when the message carries none
};
Result<Message> parse_message(std::string_view text);

// Carries out one call on the main thread. Every call is answered exactly
// once, by the framework or by `program` (which answers the calls it knows).
void dispatch(const AppHandle& app, const CommandHandler& program, PageCall call);

// An answer's text as a web engine that takes C strings gets it: every NUL
// byte written as the six characters \u0000, so that nothing after it is
// lost. Other bytes are left as they are.
std::string engine_text(std::string_view text);

// The resource id a command takes: the member "rid" of its JSON object of
// arguments, or the reason it is not one.
Result<std::uint32_t> resource_id_arg(const CommandArgs& args);

// The answer to a component command that the access rules grant but that
// this system does not carry out.
std::string not_available_message(std::string_view command);

// The component commands the framework carries out here, by command key.
std::vector<std::string_view> available_commands();

}  // namespace framework::commands
