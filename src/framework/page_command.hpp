// One page-command call, as the program's dispatcher sees it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/base/result.hpp"
#include "framework/windows/window.hpp"

namespace framework {

using CommandArgs = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

struct Reply {
    // Answers the page's call once; later answers are ignored.
    std::function<void(Result<nlohmann::json>)> send;
};

struct Invoke {
    std::string command;
    CommandArgs args;
    Window window;
    Reply reply;

    AppHandle app() const { return window.app(); }
    // The member `name` of a JSON object argument as text, or the argument
    // error to answer with.
    Result<std::string> string_arg(std::string_view name) const;
    void resolve(nlohmann::json value) const { reply.send(std::move(value)); }
    void reject(std::string message) const { reply.send(Error{std::move(message)}); }
};

// The program's dispatcher: true when it knew the command and answered it.
using CommandHandler = std::function<bool(Invoke&)>;

}  // namespace framework
