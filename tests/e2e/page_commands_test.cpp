// Page commands from the service's pages through the script bridge: what a
// service page may call (a message box, print, opening https, mail and phone
// links) and what it may not.
#include "fixture.hpp"

namespace e2e {
namespace {

class PageCommands : public ShellTest {
protected:
    // Calls `command` from the service page and answers how the call settled:
    // {"settled": "resolved", "value": ...} or {"settled": "rejected", "error": "..."}.
    nlohmann::json call(const std::string& command, const nlohmann::json& args) {
        auto outcome = service().run_in_page("return window.__KESTROVA_IPC__.invoke(" +
                                             nlohmann::json(command).dump() + ", " + args.dump() + R"()
            .then((value) => ({settled: 'resolved', value}), (error) => ({settled: 'rejected', error: String(error)}));
        )");
        EXPECT_TRUE(outcome && (*outcome)["ok"] == true) << (outcome ? outcome->dump() : "no answer");
        return outcome ? (*outcome)["value"] : nlohmann::json();
    }
    void open_page() {
        ASSERT_TRUE(open_service_root(service_page("Kestrova e2e page commands")));
        ASSERT_EQ(service().events("load").at(0)["data"]["bridge"], "function")
            << "the page has no script bridge to call through";
    }
};

TEST_F(PageCommands, AServicePageCannotCallWhatOnlyBuiltInPagesMay) {
    open_page();
    for (const char* command : {"meeting_toast_action", "dialogs:choose_open_file", "dialogs:choose_save_file",
                                "updater:check", "updater:download", "updater:install", "updater:download_and_install",
                                "core.windows:title", "launcher:reveal_in_file_manager"}) {
        auto outcome = call(command, {{"action", "record"}});
        EXPECT_EQ(outcome["settled"], "rejected") << command << ": " << outcome.dump();
        EXPECT_NE(outcome["error"].get<std::string>().find("not allowed"), std::string::npos) << outcome.dump();
    }
    EXPECT_EQ(display().find_windows(app().pid()).size(), 1u) << "a window besides the main window opened";
}

TEST_F(PageCommands, AServicePageOpensHttpsAndMailLinksWithTheDefaultHandlerButNotHttp) {
    open_page();
    auto https = call("launcher:open_url", {{"url", "https://elsewhere.example/a?b=1"}});
    EXPECT_EQ(https["settled"], "resolved") << https.dump();
    auto mail = call("launcher:open_url", {{"url", "mailto:someone@example.com"}});
    EXPECT_EQ(mail["settled"], "resolved") << mail.dump();
    auto http = call("launcher:open_url", {{"url", "http://elsewhere.example/"}});
    EXPECT_EQ(http["settled"], "rejected") << http.dump();
    EXPECT_TRUE(default_handler().wait_for("mailto:someone@example.com", 20s));
    EXPECT_EQ(default_handler().opened(),
              (std::vector<std::string>{"https://elsewhere.example/a?b=1", "mailto:someone@example.com"}));
}

TEST_F(PageCommands, AServicePageShowsAMessageBoxAndGetsItsAnswerWhenItCloses) {
    open_page();
    // The call stays open while the box is shown; the page keeps its promise.
    auto started = service().run_in_page(R"(
        window.__boxAnswer = window.__KESTROVA_IPC__.invoke('dialogs:show_message',
            {title: 'Kestrova e2e box', message: 'Keep these notes?', buttons: 'ok_cancel'})
          .then((value) => ({settled: 'resolved', value}), (error) => ({settled: 'rejected', error: String(error)}));
        return 'started';
    )");
    ASSERT_TRUE(started && (*started)["ok"] == true) << (started ? started->dump() : "no answer");
    auto box = display().wait_for_window(app().pid(), "Kestrova e2e box", 20s);
    ASSERT_TRUE(box) << "no message box appeared";
    // The accepting button is the box's default: Return on the box chooses it.
    Rect r = display().geometry(*box);
    display().click(r.x + r.width / 2, r.y + 8);
    display().key("Return");
    auto answer = service().run_in_page("return window.__boxAnswer;", 20s);
    ASSERT_TRUE(answer && (*answer)["ok"] == true) << (answer ? answer->dump() : "no answer");
    EXPECT_EQ((*answer)["value"]["settled"], "resolved") << answer->dump();
    EXPECT_EQ((*answer)["value"]["value"], true) << answer->dump();
}

TEST_F(PageCommands, ARefusedCommandNameWithANulByteComesBackWhole) {
    open_page();
    // The page's call is invoke('dialogs:show_message\u0000x', {}).
    auto outcome = call(std::string("dialogs:show_message\0x", 22), nlohmann::json::object());
    EXPECT_EQ(outcome["settled"], "rejected") << outcome.dump();
    EXPECT_EQ(outcome["error"], "Error: command dialogs:show_message\\u0000x is not allowed for this page in window \"main\"")
        << outcome.dump();
}

}  // namespace
}  // namespace e2e
