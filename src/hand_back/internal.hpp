// The listener's parts, for the module itself and its tests: the socket
// owner, serving one connection, the app-link script and the request rules.
#pragma once

#include <string>
#include <string_view>

#include "framework/base/fd.hpp"
#include "framework/windows/window.hpp"
#include "hand_back/hand_back.hpp"
#include "hand_back/request.hpp"

namespace hand_back {

// An owned socket descriptor, closed when the owner goes.
using Socket = framework::Fd;

// Answers one accepted connection, which it closes: one receive of at most
// 4096 bytes, then the signed-in page for an accepted return (after queuing
// the window requests) or "404 Not Found" for anything else.
void serve(const framework::AppHandle& app, Socket connection, ListenerLimits limits = {});

// The script that dispatches `kestrova:app-link` with the app-link URL.
std::string app_link_script(std::string_view app_link_url);

}  // namespace hand_back
