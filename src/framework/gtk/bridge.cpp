/*
 * Connects a web view's main-frame page to the program through WebKit's script message handler
 * with reply. install injects a page script that turns each invoke into a request event carrying a
 * numbered id. It also injects a relay, in an isolated world, that forwards each request stamped
 * with location.href to the native handler. on_message parses the text into a Call, wraps the
 * engine's reply in a shared PendingReply and hands the Call to the on_call given to install. The
 * first answer sent on its Reply, from any thread, is queued to the main loop and returned to the
 * relay, which fires the reply event that the page script matches by id.
 */
#include "framework/gtk/bridge.hpp"

#include "framework/commands.hpp"
#include "framework/gtk/main_loop.hpp"

#include <atomic>
#include <memory>

namespace framework::bridge {

namespace {

// Name of the isolated script world that holds both the native message handler and the relay
// script; the page's own scripts run in another world and cannot reach it.
constexpr const char* kWorld = "kestrova-bridge";
// The relay reaches the handler as window.webkit.messageHandlers under this name, and install
// connects to the signal detailed with it.
constexpr const char* kHandler = "kestrova";

// The page's side, in the page's own world.
constexpr const char* kPageScript = R"JS((() => {
  const pending = new Map();
  let next = 0;
  window.addEventListener('__kestrova_ipc_reply', (event) => {
    let reply;
    try { reply = JSON.parse(String(event.detail)); } catch (_) { return; }
    const call = pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (reply.ok) call.resolve(reply.value); else call.reject(new Error(String(reply.value)));
  });
  const invoke = (command, args = {}) => new Promise((resolve, reject) => {
    const id = ++next;
    const request = { id, cmd: String(command) };
    if (args instanceof ArrayBuffer) request.bytes = Array.from(new Uint8Array(args));
    else if (ArrayBuffer.isView(args)) request.bytes = Array.from(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    else request.args = args;
    const detail = JSON.stringify(request);
    pending.set(id, { resolve, reject });
    window.dispatchEvent(new CustomEvent('__kestrova_ipc_request', { detail }));
  });
  Object.defineProperty(window, '__KESTROVA_IPC__', {
    value: Object.freeze({ invoke }), writable: false, enumerable: false, configurable: false,
  });
})();)JS";

// The relay, in the isolated world, main frame only. It stamps each request
// with the address of the document it runs in, which the page can neither
// change nor forge (the isolated world has its own wrappers and built-ins):
// the web view's address may already name the next page while this one still
// runs.
constexpr const char* kRelayScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.kestrova;
  const answer = (id, ok, value) => window.dispatchEvent(new CustomEvent('__kestrova_ipc_reply', {
    detail: JSON.stringify({ id, ok, value: value === undefined ? null : value }),
  }));
  window.addEventListener('__kestrova_ipc_request', (event) => {
    let request;
    try { request = JSON.parse(String(event.detail)); } catch (_) { return; }
    if (request === null || typeof request !== 'object') return;
    const message = { id: request.id, cmd: request.cmd, args: request.args, bytes: request.bytes, url: location.href };
    handler.postMessage(JSON.stringify(message)).then(
      (value) => answer(request.id, true, value),
      (error) => answer(request.id, false, error && error.message ? error.message : String(error)));
  });
})();)JS";

// Keeps the engine's reply and the calling page's script context alive until the last copy of the
// Reply is gone; the destructor drops both references.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    // Set by the first send, so a call is answered at most once however many copies of its Reply
    // exist.
    std::atomic<bool> answered{false};
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
};

// Runs on the main loop. A success is dumped to JSON text and rebuilt as a value in the page's
// script context, so the relay's promise resolves with an ordinary JavaScript value; a failure
// becomes the promise's rejection message.
void answer_on_main(std::shared_ptr<PendingReply> pending, Result<nlohmann::json> result) {
    if (result) {
        std::string json = result->dump();
        JSCValue* value = jsc_value_new_from_json(pending->context, json.c_str());
        webkit_script_message_reply_return_value(pending->reply, value);
        g_object_unref(value);
    } else {
        // The engine takes a C string: a NUL in the text (a command name the
        // page made up, say) must not cut the answer short.
        std::string message = commands::engine_text(result.error().message);
        webkit_script_message_reply_return_error_message(pending->reply, message.c_str());
    }
}

// The returned Reply may be sent from any thread: the exchange lets only the first send through,
// and the WebKit calls themselves are queued to the main loop.
Reply make_reply(std::shared_ptr<PendingReply> pending) {
    return Reply{[pending](Result<nlohmann::json> result) {
        if (pending->answered.exchange(true)) return;
        gtk::queue([pending, result = std::move(result)]() mutable { answer_on_main(pending, std::move(result)); });
    }};
}

// Owned by the signal connection made in install and deleted when that connection goes.
struct Handler {
    std::function<void(Call)> on_call;
};

// Called for each message the relay posts. The reply is referenced here so it outlives this call,
// since the program may answer later.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto pending = std::make_shared<PendingReply>();
    pending->reply = webkit_script_message_reply_ref(reply);
    pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    Reply answer = make_reply(pending);

    // A message that is not a string leaves the text empty and goes to parse_message like any
    // other.
    std::string text;
    if (jsc_value_is_string(message)) {
        gchar* chars = jsc_value_to_string(message);
        text = chars ? chars : "";
        g_free(chars);
    }
    auto parsed = commands::parse_message(text);
    // A message the parser refuses is answered with its error at once and never reaches the
    // program.
    if (!parsed) {
        answer.send(parsed.error());
        return TRUE;
    }
    Call call{std::move(parsed->command), std::move(parsed->args), answer, std::move(parsed->document_url)};
    static_cast<Handler*>(data)->on_call(std::move(call));
    // TRUE on both paths: the message is handled here and answered through the kept reply.
    return TRUE;
}

}  // namespace

// The page script goes into the page's default world, top frame only, at document start, so invoke
// exists before the page's own scripts run.
void install(WebKitUserContentManager* content, std::function<void(Call)> on_call) {
    WebKitUserScript* page = webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, page);
    webkit_user_script_unref(page);

    // The handler is registered in the isolated world only, before the relay that uses it is
    // added.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, kWorld);
    WebKitUserScript* relay =
        webkit_user_script_new_for_world(kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, relay);
    webkit_user_script_unref(relay);

    // Freed by the destroy notify below when the signal is disconnected.
    auto* handler = new Handler{std::move(on_call)};
    // The detailed signal name limits this connection to messages for kHandler.
    std::string signal = std::string("script-message-with-reply-received::") + kHandler;
    g_signal_connect_data(content, signal.c_str(), G_CALLBACK(on_message), handler,
                          [](gpointer data, GClosure*) { delete static_cast<Handler*>(data); }, GConnectFlags(0));
}

}  // namespace framework::bridge
