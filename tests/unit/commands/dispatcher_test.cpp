// The order of a page call: access decision, the framework's commands, the
// program's handler, "unknown command"; the commands a service page may
// call, carried out against a recording backend.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <tuple>

#include "framework/commands.hpp"
#include "lib/pages.hpp"
#include "lib/internal.hpp"
#include "recording_backend.hpp"

namespace {

using namespace framework;
using testing_support::RecordingBackend;

// The first two addresses are built-in pages under the custom scheme; the third is a remote
// service page. Tests use them both as calling documents and as committed pages.
constexpr const char* offline = "kestrova://localhost/index.html";
constexpr const char* toast = "kestrova://localhost/meeting-toast.html";
constexpr const char* service = "https://kestrova.example/dashboard";

// The Reply callback may run on another thread. So each answer is appended under the mutex, and
// every waiter is woken.
struct Answer {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Result<nlohmann::json>> answers;

    Reply reply() {
        return Reply{[this](Result<nlohmann::json> r) {
            std::lock_guard lock(mutex);
            answers.push_back(std::move(r));
            cv.notify_all();
        }};
    }
    // The wait is capped at 30 seconds, so a lost reply fails the test instead of stalling it. It
    // returns a copy of the first answer, and any later ones stay in answers for the caller to
    // count.
    Result<nlohmann::json> wait() {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return !answers.empty(); });
        if (answers.empty()) return Error{"no answer"};
        return answers.front();
    }
};

// Each Fixture builds a fresh recording backend over the built-in page source, with windows "main"
// and "meeting-toast". program_saw lists every command that reached the program's handler.
struct Fixture {
    std::shared_ptr<RecordingBackend> backend =
        std::make_shared<RecordingBackend>(kestrova::run_inner(kestrova::builtin_page_source()));
    std::vector<std::string> program_saw;

    Fixture() {
        backend->add_window("main");
        backend->add_window("meeting-toast");
    }

    // A call from the document `page` in `window`, whose web view has
    // committed to `committed` (by default the same page).
    Result<nlohmann::json> call(std::string_view page, const char* window, std::string_view command,
                                nlohmann::json args = nlohmann::json::object(),
                                std::optional<std::string_view> committed = std::nullopt) {
        Answer answer;
        // The handler logs the command before delegating, so a test can show that a refused call
        // never got this far.
        CommandHandler program = [this](Invoke& invoke) {
            program_saw.push_back(invoke.command);
            return kestrova::handle_command(invoke);
        };
        // The window label is passed as both the window and the web-view label. The committed page
        // defaults to the calling document.
        commands::dispatch(AppHandle(backend), program,
                           commands::PageCall{window, window, std::string(page), std::string(command), std::move(args),
                                              answer.reply(), committed_page(std::string(committed.value_or(page)))});
        // The reply is awaited before draining the main thread, so that the backend's records are
        // complete when tests read them. The count check then catches a reply sent twice.
        auto result = answer.wait();
        backend->drain_main_thread();
        EXPECT_EQ(answer.answers.size(), 1u) << std::string(command);
        return result;
    }
};

// It returns the error message, or "(success)", so a comparison of texts also shows a call that
// unexpectedly succeeded.
std::string error_of(const Result<nlohmann::json>& r) { return r.ok() ? "(success)" : r.error().message; }

// The program's command is admitted from a built-in page in any window, including "settings",
// which is added after construction. "main" calls from the offline page and the other windows from
// the toast page.
TEST(Dispatcher, TheProgramsCommandFromABuiltInPageReachesItsHandlerInAnyWindow) {
    for (const char* window : {"meeting-toast", "main", "settings"}) {
        Fixture f;
        f.backend->add_window(window);
        auto r = f.call(window == std::string("main") ? offline : toast, window, "meeting_toast_action",
                        {{"action", "dismiss"}});
        EXPECT_TRUE(r.ok()) << error_of(r);
        EXPECT_EQ(f.program_saw, std::vector<std::string>{"meeting_toast_action"}) << window;
    }
}

TEST(Dispatcher, RefusedCallsNeverReachTheProgram) {
    struct Case {
        const char* page;
        const char* window;
        const char* command;
    } cases[] = {
        {service, "main", "meeting_toast_action"},
        {"https://evil.example/", "main", "meeting_toast_action"},
        {service, "main", "updater:check"},
        {service, "main", "dialogs:choose_open_file"},
        {service, "meeting-toast", "dialogs:show_message"},
        {toast, "meeting-toast", "updater:check"},
        {offline, "main", "launcher:reveal_in_file_manager"},
        {"not a url", "main", "meeting_toast_action"},
    };
    // Each case must fail at the access decision. The error text says "not allowed", the program
    // is not called, no box is shown and no backend request is made.
    for (const auto& c : cases) {
        Fixture f;
        auto r = f.call(c.page, c.window, c.command, {{"action", "record"}});
        ASSERT_FALSE(r.ok()) << c.command;
        EXPECT_NE(r.error().message.find("not allowed"), std::string::npos) << r.error().message;
        EXPECT_TRUE(f.program_saw.empty()) << c.command;
        EXPECT_TRUE(f.backend->message_boxes().empty());
        EXPECT_TRUE(f.backend->requests().empty()) << c.command;  // the toast was not closed
    }
}

// A call passes only when both the calling document and the committed page are admitted to the
// command. Two built-in pages may differ, and a service page may move within its origin. An empty
// or unparsable address on either side refuses the call.
TEST(Dispatcher, JudgesTheCallerByTheCallingDocumentAndTheCommittedPage) {
    const std::string root = "https://kestrova.example/";
    struct Case {
        const char* what;
        std::string document, committed;
        const char* command;
        bool allowed;
    } cases[] = {
        {"a built-in page while another is committed", toast, offline, "core.application:app_name", true},
        {"a built-in page's own command while another is committed", toast, offline, "meeting_toast_action", true},
        {"a service page that moved within its origin", service, root, "dialogs:show_message", true},
        {"a built-in address that does not parse", "kestrova://exa mple/", "kestrova://exa mple/",
         "meeting_toast_action", false},
        // Each call below would be allowed to one of its two pages alone.
        {"a service page still running after a built-in page committed", service, offline,
         "core.application:app_name", false},
        {"the same, for the program's command", service, offline, "meeting_toast_action", false},
        {"a built-in document under a committed service page", offline, service, "core.application:app_name", false},
        {"another origin under a committed service page", "https://evil.example/", root, "dialogs:show_message",
         false},
        {"no document address", "", service, "dialogs:show_message", false},
        {"nothing committed yet", service, "", "dialogs:show_message", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        // A message-box answer is set so that allowed dialog calls can finish.
        f.backend->answer_message_box = [](const MessageBox&) { return true; };
        auto r = f.call(c.document, "main", c.command, {{"message", "Saved"}, {"action", "dismiss"}}, c.committed);
        if (c.allowed) {
            EXPECT_TRUE(r.ok()) << error_of(r);
            continue;
        }
        // The refusal text is exact and names only the command and the window, never the page.
        EXPECT_EQ(error_of(r), "command " + std::string(c.command) + " is not allowed for this page in window \"main\"");
        EXPECT_TRUE(f.program_saw.empty());
        EXPECT_TRUE(f.backend->message_boxes().empty());
        EXPECT_TRUE(f.backend->requests().empty());
    }
}

TEST(Dispatcher, ACallWithNoCommittedPageIsRefused) {
    // No page committed: nothing says which page the web view shows, so not
    // even a built-in page's own document is believed.
    for (const char* command : {"dialogs:choose_open_file", "core.application:app_name"}) {
        Fixture f;
        Answer answer;
        // PageCall is built without its final argument, so no page is committed. The program
        // handler is null, and the call must be refused without it.
        commands::dispatch(AppHandle(f.backend), nullptr,
                           commands::PageCall{"main", "main", offline, command, nlohmann::json::object(), answer.reply()});
        auto r = answer.wait();
        f.backend->drain_main_thread();
        EXPECT_EQ(error_of(r), "command " + std::string(command) + " is not allowed for this page in window \"main\"");
    }
}

TEST(Dispatcher, ARefusedNameKeepsEveryByteAndTheEngineGetsItWhole) {
    Fixture f;
    const std::string name("dialogs:show_message\0x", 22);
    auto r = f.call(service, "main", name);
    EXPECT_EQ(error_of(r), "command " + name + " is not allowed for this page in window \"main\"");
    EXPECT_EQ(commands::engine_text(error_of(r)),
              "command dialogs:show_message\\u0000x is not allowed for this page in window \"main\"");
}

TEST(EngineText, WritesEachNulOutAndLeavesEveryOtherByte) {
    using namespace std::string_literals;
    struct Case {
        std::string text, engine;
    } cases[] = {
        {"", ""},
        {"no NUL at all", "no NUL at all"},
        {"a\0b"s, "a\\u0000b"},
        {"\0"s, "\\u0000"},
        {"\0\0end"s, "\\u0000\\u0000end"},
        {"ends\0"s, "ends\\u0000"},
        {"already \\u0000 written, \x01 and \xff kept", "already \\u0000 written, \x01 and \xff kept"},
    };
    for (const auto& c : cases) {
        std::string engine = commands::engine_text(c.text);
        EXPECT_EQ(engine, c.engine);
        EXPECT_EQ(std::strlen(engine.c_str()), engine.size()) << "a C string would cut it";
    }
}

// A near-miss of the program's own command gets "not found". Granted commands that this dispatcher
// does not carry out get not_available_message instead of a refusal.
TEST(Dispatcher, UnknownOwnCommandsAndGrantedCommandsThatDoNotRunHereAreTold) {
    Fixture f;
    auto unknown = f.call(offline, "main", "meeting_toast_actions");
    EXPECT_NE(error_of(unknown).find("not found"), std::string::npos) << error_of(unknown);
    for (const char* command : {"core.tray:create", "core.events:emit", "core.paths:join", "updater:check",
                                "core.webviews:toggle_devtools", "core.windows:toggle_maximize"}) {
        auto r = f.call(offline, "main", command);
        EXPECT_EQ(error_of(r), commands::not_available_message(command));
    }
}

// Both service and offline pages may open only links the launcher's scope admits. A refused link
// fails the call and nothing reaches the backend's opened list.
TEST(Dispatcher, ServicePageOpensHttpsMailAndPhoneLinksOnly) {
    struct Case {
        const char* url;
        bool opened;
    } cases[] = {
        {"https://example.com/a?b#c", true}, {"mailto:someone@example.com", true}, {"tel:+15551234", true},
        {"http://example.com/", false},      {"sms:+15551234", false},            {"https:example.com", false},
        {"HTTPS://example.com/", false},     {"file:///etc/passwd", false},
    };
    for (const auto& c : cases) {
        for (const char* page : {service, offline}) {
            Fixture f;
            auto r = f.call(page, "main", "launcher:open_url", {{"url", c.url}});
            EXPECT_EQ(r.ok(), c.opened) << c.url << ": " << error_of(r);
            EXPECT_EQ(f.backend->opened_urls(),
                      c.opened ? std::vector<std::string>{c.url} : std::vector<std::string>{})
                << c.url;
        }
    }
    // Without a URL the call says what is missing; it is no scope refusal.
    for (auto args : {nlohmann::json{{"link", "https://example.com/"}}, nlohmann::json{{"url", nullptr}}}) {
        Fixture f;
        auto r = f.call(service, "main", "launcher:open_url", args);
        ASSERT_FALSE(r.ok()) << args.dump();
        // A null "url" counts as missing, just like an absent key.
        EXPECT_NE(r.error().message.find("missing required key url"), std::string::npos) << r.error().message;
        EXPECT_EQ(r.error().message.find("scope"), std::string::npos) << r.error().message;
        EXPECT_TRUE(f.backend->opened_urls().empty());
    }
}

// The backend answers true only when buttons are given, so a one-button box returns false. A
// missing title becomes the application name, and a missing kind becomes info. "yes_no" becomes
// the labels "Yes" and "No".
TEST(Dispatcher, ServicePageShowsAMessageBoxAndGetsItsAnswer) {
    Fixture f;
    f.backend->answer_message_box = [](const MessageBox& box) { return box.buttons.has_value(); };
    auto one = f.call(service, "main", "dialogs:show_message", {{"message", "Saved"}});
    ASSERT_TRUE(one.ok()) << error_of(one);
    EXPECT_EQ(*one, false);  // the recording backend's answer for a one-button box
    auto two = f.call(service, "main", "dialogs:show_message",
                      {{"message", "Delete?"}, {"title", "Notes"}, {"kind", "warning"}, {"buttons", "yes_no"}});
    ASSERT_TRUE(two.ok()) << error_of(two);
    EXPECT_EQ(*two, true);
    auto boxes = f.backend->message_boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].title, "Kestrova");
    EXPECT_EQ(boxes[0].message, "Saved");
    EXPECT_FALSE(boxes[0].buttons);
    EXPECT_EQ(boxes[1].title, "Notes");
    EXPECT_EQ(boxes[1].kind, MessageKind::warning);
    EXPECT_EQ(boxes[1].buttons, (std::pair<std::string, std::string>{"Yes", "No"}));

    // null for an optional argument is the same as leaving it out.
    auto nulls = f.call(service, "main", "dialogs:show_message",
                        {{"message", "Saved"}, {"title", nullptr}, {"kind", nullptr}, {"buttons", nullptr}});
    ASSERT_TRUE(nulls.ok()) << error_of(nulls);
    boxes = f.backend->message_boxes();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[2].title, "Kestrova");
    EXPECT_EQ(boxes[2].kind, MessageKind::info);
    EXPECT_FALSE(boxes[2].buttons);

    // Refused arguments are: no message, a non-string message, an unknown kind and an unknown
    // buttons name. A fresh fixture for each shows that no box was shown.
    for (auto bad : {nlohmann::json::object(), nlohmann::json{{"message", 1}},
                     nlohmann::json{{"message", "x"}, {"kind", "fatal"}},
                     nlohmann::json{{"message", "x"}, {"buttons", "abort_retry"}}}) {
        Fixture g;
        EXPECT_FALSE(g.call(service, "main", "dialogs:show_message", bad).ok()) << bad.dump();
        EXPECT_TRUE(g.backend->message_boxes().empty());
    }
}

TEST(Dispatcher, BuiltInPagesReadTheApplicationsNameVersionAndIdentifier) {
    Fixture f;
    EXPECT_EQ(*f.call(toast, "meeting-toast", "core.application:app_name"), "Kestrova");
    EXPECT_EQ(*f.call(toast, "meeting-toast", "core.application:app_version"), "0.1.3");
    EXPECT_EQ(*f.call(offline, "main", "core.application:app_identifier"), "ai.harvelin.meet");
    // cursor_position reports the backend's physical cursor, with each coordinate as a
    // floating-point number.
    f.backend->cursor = PhysicalPosition{12, 34};
    EXPECT_EQ(*f.call(offline, "main", "core.windows:cursor_position"), (nlohmann::json{{"x", 12.0}, {"y", 34.0}}));
}

// "cmd" must be a string, and "id" is accepted. "args" becomes a JSON value and defaults to an
// empty object. "bytes" must be an array of integers from 0 to 255 and becomes a byte vector.
TEST(BridgeMessage, ParsesCommandAndArgumentsOrRefusesTheMessage) {
    auto json = commands::parse_message(R"({"id":1,"cmd":"x:y","args":{"a":1}})");
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(json->command, "x:y");
    EXPECT_EQ(std::get<nlohmann::json>(json->args), (nlohmann::json{{"a", 1}}));
    auto bytes = commands::parse_message(R"({"cmd":"b","bytes":[0,1,255]})");
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(bytes->args), (std::vector<std::uint8_t>{0, 1, 255}));
    auto none = commands::parse_message(R"({"cmd":"c"})");
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(std::get<nlohmann::json>(none->args), nlohmann::json::object());
    // Refused messages are: empty text, null, an array, a non-string or missing "cmd", byte values
    // out of range, a non-array "bytes", and malformed JSON.
    for (const char* bad : {"", "null", "[]", R"({"cmd":1})", R"({"args":{}})", R"({"cmd":"b","bytes":[256]})",
                            R"({"cmd":"b","bytes":[-1]})", R"({"cmd":"b","bytes":"abc"})", "{not json"})
        EXPECT_FALSE(commands::parse_message(bad).ok()) << bad;
}

}  // namespace
