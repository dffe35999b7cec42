// The hand-back listener's view of one request and its answers: plain
// functions over text, with no sockets and no windows, so that they can be
// tested and fuzzed on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hand_back {

// The accepted request target: the second space-separated token of the
// first line when the method is exactly "GET" and the target begins with
// "/signed-in?". Nothing else is checked, decoded or normalised.
std::optional<std::string> hand_back_target(std::string_view request);

// "http://127.0.0.1" followed by the accepted target (no port).
std::string app_link_url(std::string_view target);

// The whole "200 OK" answer carrying the signed-in page.
const std::string& accepted_response();
// The whole "404 Not Found" answer, with an empty body.
const std::string& refused_response();

}  // namespace hand_back
