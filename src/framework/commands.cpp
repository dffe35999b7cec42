/*
 * Turns the bridge's JSON text into a Message and routes each page call that a backend relays.
 * decide_call identifies the caller and asks the access rules. dispatch then tries the framework's
 * fixed command table, then the backend's component commands, then the program's handler, and
 * finally rejects the call. Framework commands get a CommandCall that bundles the app, the call
 * and the scopes the access decision granted. Each command answers through the call's reply,
 * either at once or, for dialogs and printing, from a task queued on the main loop by later.
 */
#include "framework/commands.hpp"

#include <map>

#include "framework/windows/dialogs.hpp"
#include "framework/internal/backend.hpp"
#include "framework/pages/page_scheme.hpp"
#include "framework/windows/screens.hpp"
#include "framework/windows/window.hpp"

namespace framework::commands {

// ---- the bridge's message ------------------------------------------------------

Result<Message> parse_message(std::string_view text) {
    // With exceptions turned off, text that does not parse gives a discarded value, which is not
    // an object, so the check below also catches invalid JSON.
    auto request = nlohmann::json::parse(text, nullptr, false);
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string())
        return Error{"malformed page command call"};
    // args starts as an empty JSON object, so a message with neither "bytes" nor "args" still
    // gives commands an object to read their members from.
    Message message{request["cmd"].get<std::string>(), nlohmann::json::object(), {}};
    // A "url" that is not a string is ignored, and document_url stays empty instead of the message
    // failing.
    if (auto url = request.find("url"); url != request.end() && url->is_string()) message.document_url = *url;
    // When "bytes" is present, "args" is never read. Every element must be an unsigned integer of
    // at most 255, so [1, 256], [-1] and [1.5] all fail as a whole.
    if (auto bytes = request.find("bytes"); bytes != request.end()) {
        std::vector<std::uint8_t> raw;
        if (!bytes->is_array()) return Error{"malformed page command arguments"};
        for (const auto& b : *bytes) {
            if (!b.is_number_unsigned() || b.get<unsigned>() > 255) return Error{"malformed page command arguments"};
            raw.push_back(static_cast<std::uint8_t>(b.get<unsigned>()));
        }
        message.args = std::move(raw);
    } else if (auto args = request.find("args"); args != request.end()) {
        message.args = *args;
    }
    return message;
}

// ---- the framework's commands ----------------------------------------------------

namespace {

// Holds references only, so it is valid just while the command runs synchronously inside dispatch;
// work that runs later must copy what it needs.
struct CommandCall {
    const AppHandle& app;
    const PageCall& call;
    const std::vector<const access::Scope*>& scopes;
};

using FrameworkCommand = void (*)(const CommandCall&);

// For command "x:y", name "title" and why "bad", this gives: invalid args `title` for command
// `x:y`: bad.
Error argument_error(const PageCall& call, std::string_view name, std::string_view why) {
    return Error{"invalid args `" + std::string(name) + "` for command `" + call.command + "`: " + std::string(why)};
}

// Null when the arguments are raw bytes or JSON that is not an object.
const nlohmann::json* object_args(const PageCall& call) {
    const auto* json = std::get_if<nlohmann::json>(&call.args);
    return json && json->is_object() ? json : nullptr;
}

// The member `name` as text: absent or null gives `fallback` when there is
// one, otherwise an argument error.
Result<std::string> text_arg(const PageCall& call, std::string_view name,
                             std::optional<std::string> fallback = std::nullopt) {
    const auto* object = object_args(call);
    if (!object) return argument_error(call, name, "the command takes a JSON object of arguments");
    auto it = object->find(std::string(name));
    // A member set to null counts as absent, so {"title": null} takes the fallback too.
    if (it == object->end() || it->is_null()) {
        if (fallback) return *fallback;
        return argument_error(call, name, "missing required key " + std::string(name));
    }
    if (!it->is_string()) return argument_error(call, name, "invalid type: expected a string");
    return it->get<std::string>();
}

void answer(const PageCall& call, Result<nlohmann::json> result) { call.reply.send(std::move(result)); }
void answer_value(const PageCall& call, nlohmann::json value) { call.reply.send(std::move(value)); }

template <class T, class F>
void answer_with(const PageCall& call, Result<T> result, F to_json) {
    // An error passes straight through as the answer; only a value goes through to_json.
    if (!result) return answer(call, result.error());
    answer(call, to_json(*result));
}

// Runs `work` from the main loop, after the current event: a modal dialog
// then never runs inside the engine's message callback.
void later(const CommandCall& c, std::function<void(Backend&, const PageCall&)> work) {
    Backend& backend = backend_of(c.app);
    // The handle and the copied PageCall outlive this call, whereas the CommandCall's references
    // end when dispatch returns. The shared_ptr keeps the lambda copyable, as std::function
    // requires.
    auto app = c.app;  // keeps the backend alive until the task has run
    auto call = std::make_shared<PageCall>(c.call);
    auto queued = backend.run_on_main_thread([app, call, work = std::move(work)] { work(backend_of(app), *call); });
    // When the task cannot be queued it never runs, so the call is answered here with the queueing
    // error instead.
    if (!queued) answer(c.call, queued.error());
}

// ---- application

void app_name(const CommandCall& c) { answer_value(c.call, c.app.context().package.name); }
// The version is sent as its text form rather than as separate numbers.
void app_version(const CommandCall& c) { answer_value(c.call, c.app.context().package.version.to_string()); }
void app_identifier(const CommandCall& c) { answer_value(c.call, c.app.context().config.identifier); }

// ---- windows and screens

nlohmann::json position(const PhysicalPosition& p) { return {{"x", p.x}, {"y", p.y}}; }
nlohmann::json size(const PhysicalSize& s) { return {{"width", s.width}, {"height", s.height}}; }
nlohmann::json monitor(const std::optional<Monitor>& m) {
    // No monitor is answered as JSON null; otherwise the scale factor and the work-area rectangle.
    if (!m) return nullptr;
    return {{"scaleFactor", m->scale_factor},
            {"workArea", {{"x", m->x}, {"y", m->y}, {"width", m->width}, {"height", m->height}}}};
}

template <class F>
void window_query(const CommandCall& c, F field) {
    // An error from window_state for the calling window's label becomes the answer; otherwise
    // field picks one value out of the state.
    answer_with(c.call, backend_of(c.app).window_state(c.call.window),
                [&](const WindowState& s) -> nlohmann::json { return field(s); });
}

// A file chooser, modal for the calling window: the chosen path, or null.
void choose_file(const CommandCall& c, FileDialog::Mode mode) {
    // Both members default to an empty string. A member of the wrong type is answered as an error
    // at once, before any dialog is queued.
    auto title = text_arg(c.call, "title", "");
    if (!title) return answer(c.call, title.error());
    auto start = text_arg(c.call, "defaultPath", "");
    if (!start) return answer(c.call, start.error());
    FileDialog dialog{mode, *title, *start, c.call.window};
    // The dialog is copied into the task because the file chooser is opened later, from the main
    // loop.
    later(c, [dialog](Backend& b, const PageCall& call) {
        auto chosen = b.choose_file(dialog);
        if (!chosen) return answer(call, chosen.error());
        // An empty choice, such as a cancelled chooser, is answered as null; otherwise the chosen
        // path is sent.
        answer(call, *chosen ? nlohmann::json(**chosen) : nlohmann::json(nullptr));
    });
}

const std::map<std::string_view, FrameworkCommand, std::less<>>& table() {
    // Built once, on first use. The transparent std::less<> lets dispatch look up a std::string
    // command without converting it, and keeps the keys in byte order.
    static const std::map<std::string_view, FrameworkCommand, std::less<>> commands = {
        {"core.application:app_name", app_name},
        {"core.application:app_version", app_version},
        {"core.application:app_identifier", app_identifier},

        {"core.windows:title", [](const CommandCall& c) { window_query(c, [](auto& s) { return s.title; }); }},
        {"core.windows:inner_position",
         [](const CommandCall& c) { window_query(c, [](auto& s) { return position(s.inner_position); }); }},
        {"core.windows:outer_position",
         [](const CommandCall& c) { window_query(c, [](auto& s) { return position(s.outer_position); }); }},
        {"core.windows:inner_size",
         [](const CommandCall& c) { window_query(c, [](auto& s) { return size(s.inner_size); }); }},
        {"core.windows:outer_size",
         [](const CommandCall& c) { window_query(c, [](auto& s) { return size(s.outer_size); }); }},
        {"core.windows:scale_factor", [](const CommandCall& c) { window_query(c, [](auto& s) { return s.scale_factor; }); }},
        {"core.windows:theme", [](const CommandCall& c) { window_query(c, [](auto& s) { return s.theme; }); }},
        {"core.windows:is_fullscreen", [](const CommandCall& c) { window_query(c, [](auto& s) { return s.fullscreen; }); }},
        {"core.windows:is_minimized", [](const CommandCall& c) { window_query(c, [](auto& s) { return s.minimized; }); }},
        {"core.windows:is_maximized", [](const CommandCall& c) { window_query(c, [](auto& s) { return s.maximized; }); }},
        {"core.windows:is_focused", [](const CommandCall& c) { window_query(c, [](auto& s) { return s.focused; }); }},
        {"core.windows:is_decorated", [](const CommandCall& c) { window_query(c, [](auto& s) { return s.decorated; }); }},
        {"core.windows:is_resizable", [](const CommandCall& c) { window_query(c, [](auto& s) { return s.resizable; }); }},
        {"core.windows:is_maximizable",
         [](const CommandCall& c) { window_query(c, [](auto& s) { return s.maximizable; }); }},
        {"core.windows:is_minimizable",
         [](const CommandCall& c) { window_query(c, [](auto& s) { return s.minimizable; }); }},
        {"core.windows:is_closable", [](const CommandCall& c) { window_query(c, [](auto& s) { return s.closable; }); }},
        {"core.windows:is_visible", [](const CommandCall& c) { window_query(c, [](auto& s) { return s.visible; }); }},
        {"core.windows:is_enabled", [](const CommandCall& c) { window_query(c, [](auto& s) { return s.enabled; }); }},
        {"core.windows:is_always_on_top",
         [](const CommandCall& c) { window_query(c, [](auto& s) { return s.always_on_top; }); }},
        {"core.windows:list", [](const CommandCall& c) { answer_value(c.call, backend_of(c.app).window_labels()); }},
        {"core.windows:cursor_position",
         [](const CommandCall& c) { answer_with(c.call, c.app.cursor_position(), position); }},
        {"core.windows:primary_monitor",
         [](const CommandCall& c) { answer_with(c.call, c.app.primary_monitor(), monitor); }},
        {"core.windows:current_monitor",
         [](const CommandCall& c) {
             auto state = backend_of(c.app).window_state(c.call.window);
             if (!state) return answer(c.call, state.error());
             // The centre of the outer frame picks the monitor: outer position (100, 50) and outer
             // size 800x600 give the point (500, 350).
             double x = state->outer_position.x + state->outer_size.width / 2.0;
             double y = state->outer_position.y + state->outer_size.height / 2.0;
             answer_with(c.call, c.app.monitor_from_point(x, y), monitor);
         }},
        {"core.windows:monitor_at_point",
         [](const CommandCall& c) {
             const auto* args = object_args(c.call);
             // Both coordinates must be JSON numbers; whichever one fails, the error names only
             // "x".
             if (!args || !args->contains("x") || !args->contains("y") || !(*args)["x"].is_number() ||
                 !(*args)["y"].is_number())
                 return answer(c.call, argument_error(c.call, "x", "expected numbers x and y"));
             answer_with(c.call, c.app.monitor_from_point((*args)["x"].get<double>(), (*args)["y"].get<double>()),
                         monitor);
         }},
        {"core.windows:available_monitors",
         [](const CommandCall& c) {
             answer_with(c.call, backend_of(c.app).monitors(), [](const std::vector<Monitor>& list) {
                 auto out = nlohmann::json::array();
                 for (const auto& m : list) out.push_back(monitor(m));
                 return out;
             });
         }},

        // ---- web views
        {"core.webviews:print",
         [](const CommandCall& c) {
             // Printing is deferred like the dialogs and answers null on success.
             later(c, [](Backend& b, const PageCall& call) {
                 auto printed = b.print_page(call.window);
                 answer(call, printed ? Result<nlohmann::json>(nullptr) : printed.error());
             });
         }},

        // ---- message box
        {"dialogs:show_message",
         [](const CommandCall& c) {
             MessageBox box;
             // Members are checked in a fixed order (message, title, kind, buttons), and the first
             // failure is the answer. The title falls back to the package name.
             auto message = text_arg(c.call, "message");
             if (!message) return answer(c.call, message.error());
             auto title = text_arg(c.call, "title", c.app.context().package.name);
             if (!title) return answer(c.call, title.error());
             auto kind = text_arg(c.call, "kind", "info");
             if (!kind) return answer(c.call, kind.error());
             static const std::map<std::string, MessageKind> kinds = {
                 {"info", MessageKind::info}, {"warning", MessageKind::warning}, {"error", MessageKind::error}};
             // The match is exact, so "Info" or "WARNING" is rejected.
             if (!kinds.count(*kind)) return answer(c.call, argument_error(c.call, "kind", "expected info, warning or error"));
             auto buttons = text_arg(c.call, "buttons", "ok");
             if (!buttons) return answer(c.call, buttons.error());
             // "ok" maps to no labels, which the box shows as its single default button. The other
             // two sets give the accepting and declining labels.
             static const std::map<std::string, std::optional<std::pair<std::string, std::string>>> sets = {
                 {"ok", std::nullopt},
                 {"ok_cancel", std::pair<std::string, std::string>{"OK", "Cancel"}},
                 {"yes_no", std::pair<std::string, std::string>{"Yes", "No"}}};
             if (!sets.count(*buttons))
                 return answer(c.call, argument_error(c.call, "buttons", "expected ok, ok_cancel or yes_no"));
             box.message = *message;
             box.title = *title;
             box.kind = kinds.at(*kind);
             box.buttons = sets.at(*buttons);
             later(c, [box](Backend& b, const PageCall& call) {
                 auto accepted = b.message_box(box);
                 // The box's result is sent as the answer unless the backend reports an error.
                 answer(call, accepted ? Result<nlohmann::json>(*accepted) : accepted.error());
             });
         }},
        {"dialogs:choose_open_file", [](const CommandCall& c) { choose_file(c, FileDialog::Mode::open); }},

        // ---- resources handed out by other commands
        {"core.resources:close_resource",
         [](const CommandCall& c) {
             auto rid = resource_id_arg(c.call.args);
             // The reason from resource_id_arg is wrapped as an argument error for "rid".
             if (!rid) return answer(c.call, argument_error(c.call, "rid", rid.error().message));
             // A false from close, such as for an id that is not held, becomes the error naming
             // that id.
             if (!backend_of(c.app).resources.close(*rid))
                 return answer(c.call, Error{"resource id " + std::to_string(*rid) + " is invalid"});
             answer_value(c.call, nullptr);
         }},
        {"dialogs:choose_save_file", [](const CommandCall& c) { choose_file(c, FileDialog::Mode::save); }},

        // ---- link opener
        {"launcher:open_url",
         [](const CommandCall& c) {
             auto url = text_arg(c.call, "url");
             if (!url) return answer(c.call, url.error());
             // The URL is checked against the scopes that this call's access decision granted,
             // before anything is opened.
             if (!access::scopes_admit_url(c.scopes, *url))
                 return answer(c.call, Error{"the URL is not allowed by the open-URL scope: " + *url});
             auto opened = c.app.open_url(*url);
             // A successful open answers null.
             answer(c.call, opened ? Result<nlohmann::json>(nullptr) : opened.error());
         }},
    };
    return commands;
}

}  // namespace

Result<std::uint32_t> resource_id_arg(const CommandArgs& args) {
    const auto* json = std::get_if<nlohmann::json>(&args);
    if (!json || !json->is_object()) return Error{"the command takes a JSON object of arguments"};
    auto it = json->find("rid");
    if (it == json->end() || it->is_null()) return Error{"missing required key rid"};
    // Only unsigned integers up to UINT32_MAX pass: 4294967296, -1 and 3.0 are each rejected with
    // the same message.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX)
        return Error{"invalid type: expected a resource id"};
    return it->get<std::uint32_t>();
}

std::string not_available_message(std::string_view command) {
    return "command " + std::string(command) + " is not available on this system";
}

std::vector<std::string_view> available_commands() {
    std::vector<std::string_view> out;
    // The keys view the table's static literals, so they stay valid after this returns. They come
    // out in the map's sorted order.
    for (const auto& [key, fn] : table()) out.push_back(key);
    return out;
}

std::string engine_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\0')
            out += "\\u0000";
        else
            out += c;
    }
    return out;
}

// ---- the dispatcher ------------------------------------------------------------------

namespace {

// Who called, then the access rules.
access::Decision decide_call(const access::Authority& authority, const PageCall& call) {
    // Without a committed page, the call gets the default decision, the same one a refused caller
    // gets.
    if (!call.committed) return {};
    std::optional<Url> parsed;
    // identify_caller also fills parsed as it classifies the document address.
    Caller page = identify_caller(call.document_url, *call.committed, parsed);
    if (page.kind == Caller::Kind::refused) return {};
    // A built-in address that does not parse is neither a local page nor a
    // remote one: the rules refuse it.
    bool local = page.kind == Caller::Kind::local && page.url;
    return access::decide(authority, call.command, access::Caller{call.window, call.webview, local, page.url});
}

// The answer to a refused call: its one allocation is the text itself.
Error refusal(const PageCall& call) {
    // The exact total length is reserved so the appends never reallocate. Command "a:b" in window
    // "main" gives: command a:b is not allowed for this page in window "main".
    constexpr std::string_view a = "command ", b = " is not allowed for this page in window \"", c = "\"";
    std::string text;
    text.reserve(a.size() + call.command.size() + b.size() + call.window.size() + c.size());
    text.append(a).append(call.command).append(b).append(call.window).append(c);
    return Error{std::move(text)};
}

}  // namespace

void dispatch(const AppHandle& app, const CommandHandler& program, PageCall call) {
    access::Decision decision = decide_call(app.context().authority, call);
    // A refused call is answered here, and the program's handler never sees it.
    if (decision.verdict == access::Verdict::refused) {
        call.reply.send(refusal(call));
        return;
    }
    // Only a granted call reaches the framework's table and the component commands. A verdict that
    // is neither granted nor refused goes straight to the program's handler.
    if (decision.verdict == access::Verdict::allowed) {
        if (auto it = table().find(call.command); it != table().end()) {
            it->second(CommandCall{app, call, decision.scopes});
            return;
        }
        // The component is copied out under components_mutex, so it runs after the lock is
        // released.
        Backend::ComponentCommand component;
        {
            Backend& backend = backend_of(app);
            std::lock_guard lock(backend.components_mutex);
            if (auto it = backend.component_commands.find(call.command); it != backend.component_commands.end())
                component = it->second;
        }
        if (component) {
            component(app, call.args, call.reply);
            return;
        }
    }
    // The arguments are moved into Invoke, so call.args is empty from here on.
    Invoke invoke{call.command, std::move(call.args), Window(app, call.window), call.reply};
    // A handler that returns true has taken the call and answers it itself.
    if (program && program(invoke)) return;
    // A granted command that nothing carried out is reported as not available on this system; any
    // other is reported as not found.
    if (decision.verdict == access::Verdict::allowed) {
        invoke.reject(not_available_message(invoke.command));
        return;
    }
    invoke.reject("command " + invoke.command + " not found");
}

}  // namespace framework::commands
