// The built-in context and the page-command dispatcher.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "framework/windows/menu.hpp"
#include "framework/base/tasks.hpp"
#include "lib/pages.hpp"
#include "lib/internal.hpp"
#include "meeting_detect/meeting_detect.hpp"
#include "recording_backend.hpp"

namespace {

using testing_support::RecordingBackend;

TEST(BuiltInContext, HoldsTheConfigurationRecordPackageAndIcon) {
    framework::Context c = kestrova::run_inner(kestrova::builtin_page_source());
    EXPECT_EQ(c.config.product_name, "Kestrova");
    EXPECT_EQ(c.config.version, "0.1.3");
    EXPECT_EQ(c.config.identifier, "ai.harvelin.meet");
    ASSERT_EQ(c.config.windows.size(), 1u);
    const auto& main = c.config.windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_FALSE(main.create);
    ASSERT_EQ(main.url.kind, framework::WindowUrl::Kind::external);
    EXPECT_EQ(main.url.url->href(), "https://kestrova.example/");
    EXPECT_EQ(main.title, "Kestrova");
    EXPECT_EQ(main.width, 1280);
    EXPECT_EQ(main.height, 800);
    EXPECT_EQ(main.min_width, 360);
    EXPECT_EQ(main.min_height, 560);
    EXPECT_FALSE(main.max_width || main.max_height || main.x || main.y);
    EXPECT_EQ(main.background_color, (framework::Rgba{249, 250, 251, 255}));
    EXPECT_EQ(main.background_throttling, framework::BackgroundThrottling::disabled);
    EXPECT_TRUE(c.config.private_apis);
    EXPECT_FALSE(c.config.component_globals);
    EXPECT_FALSE(c.config.has_tray_icon);
    EXPECT_EQ(c.config.pages_folder, "../../www");
    EXPECT_EQ(c.config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                                "icons/128x128@2x.png", "icons/icon.icns",
                                                                "icons/icon.ico"}));

    ASSERT_EQ(c.config.components.size(), 1u);
    const auto& updater = c.config.components.at("updater");
    ASSERT_EQ(updater.size(), 2u);
    EXPECT_EQ(updater.begin().key(), "endpoints");
    EXPECT_EQ(updater["endpoints"], nlohmann::ordered_json::array({"https://kestrova.example/desktop/latest.json"}));
    ASSERT_TRUE(updater["pubkey"].is_string());
    EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);

    EXPECT_EQ(c.package.name, "Kestrova");
    EXPECT_EQ(c.package.version, (framework::Version{0, 1, 3, "", ""}));
    EXPECT_TRUE(c.package.version.pre.empty() && c.package.version.build.empty());
    EXPECT_EQ(c.package.description, "Kestrova macOS desktop shell");
    EXPECT_EQ(c.package.package_name, "kestrova-macos");
    EXPECT_EQ(c.package.authors, "");

    EXPECT_FALSE(c.app_icon.has_value());
    EXPECT_EQ(c.default_window_icon.size, 4096u);
    EXPECT_EQ(c.default_window_icon.width, 32u);
    ASSERT_TRUE(c.pages.lookup);
    EXPECT_TRUE(c.pages.lookup("/meeting-toast").has_value());
}

struct Call {
    std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
    std::optional<framework::Result<nlohmann::json>> answer;
    int answers = 0;

    bool dispatch(std::string command, framework::CommandArgs args) {
        backend->add_window("meeting-toast");
        framework::Invoke invoke{std::move(command), std::move(args),
                                 framework::Window(framework::AppHandle(backend), "meeting-toast"),
                                 framework::Reply{[this](framework::Result<nlohmann::json> r) {
                                     ++answers;
                                     answer = std::move(r);
                                 }}};
        return kestrova::handle_command(invoke);
    }
    // The toast action closes the toast: that close request tells that the
    // call was forwarded.
    bool forwarded() {
        for (const auto& r : backend->requests())
            if (r.label == "meeting-toast" && r.kind == framework::WindowRequest::Kind::close) return true;
        return false;
    }
};

TEST(HandleCommand, ForwardsEveryTextActionAndResolvesWithNull) {
    for (const char* action : {"record", "dismiss", "", "anything else"}) {
        Call call;
        EXPECT_TRUE(call.dispatch("meeting_toast_action", nlohmann::json{{"action", action}}));
        ASSERT_EQ(call.answers, 1);
        ASSERT_TRUE(call.answer->ok()) << action;
        EXPECT_TRUE(call.answer->value().is_null());
        EXPECT_TRUE(call.forwarded()) << action;
    }
}

TEST(HandleCommand, RejectsMissingOrWrongArgumentsWithoutForwarding) {
    std::vector<framework::CommandArgs> bad = {
        nlohmann::json::object(),
        nlohmann::json{{"action", nullptr}},
        nlohmann::json{{"action", 1}},
        nlohmann::json{{"action", {{"x", 1}}}},
        nlohmann::json::array({"record"}),
        std::vector<std::uint8_t>{'r', 'e', 'c'},
    };
    for (auto& args : bad) {
        Call call;
        EXPECT_TRUE(call.dispatch("meeting_toast_action", args));
        ASSERT_EQ(call.answers, 1);
        ASSERT_FALSE(call.answer->ok());
        EXPECT_NE(call.answer->error().message.find("action"), std::string::npos) << call.answer->error().message;
        EXPECT_FALSE(call.forwarded());
    }
}

TEST(HandleCommand, LeavesOtherCommandsUnanswered) {
    for (const char* name : {"Meeting_toast_action", "meeting_toast_actio", "meeting_toast_actionx", "", "plugin:x"}) {
        Call call;
        EXPECT_FALSE(call.dispatch(name, nlohmann::json{{"action", "record"}})) << name;
        EXPECT_EQ(call.answers, 0);
        EXPECT_FALSE(call.forwarded());
    }
}

// Meeting detection starts only once the main window is built: a build
// that fails ends the setup hook before detection loads its settings (which
// here switch it off) or starts its thread, and before the menu bar. The
// second run shows that the settings would have been read, and that the menu
// bar, installed after them, shows detection switched off.
TEST(OnSetup, BuildsTheMainWindowFirstAndStopsAtItsError) {
    framework::mark_main_thread();  // the setup hook runs on the main thread
    auto dir = std::filesystem::path(testing::TempDir()) / ("on-setup-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "meeting-detect.json") << R"({"enabled": false, "last_prompt_unix": null, "last_prompt_app": null})";
    auto backend = std::make_shared<RecordingBackend>(kestrova::run_inner(kestrova::builtin_page_source()));
    backend->config_dir = dir;
    backend->build_error = "no display";
    // The update check runs for an app installed as a release.
    std::filesystem::create_directories(dir / "opt");
    std::ofstream(dir / "opt" / "kestrova") << "";
    std::ofstream(dir / "opt" / "kestrova.desktop") << "[Desktop Entry]\nX-Kestrova-Release=true\n";
    backend->updater_executable = dir / "opt" / "kestrova";
    framework::AppHandle app(backend);

    auto failed = kestrova::on_setup(app);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "no display");
    EXPECT_TRUE(meeting_detect::is_enabled());  // detection's settings were never loaded
    EXPECT_TRUE(backend->shown_menu_bars().empty());

    backend->build_error.reset();
    ASSERT_TRUE(kestrova::on_setup(app).ok());
    ASSERT_EQ(backend->built_windows().size(), 1u);
    EXPECT_EQ(backend->built_windows()[0].options.label, "main");
    EXPECT_FALSE(meeting_detect::is_enabled());
    const auto bars = backend->shown_menu_bars();
    ASSERT_EQ(bars.size(), 1u);
    const auto* detect = framework::find_menu_entry(bars[0].submenus, "meeting-detect-toggle");
    ASSERT_TRUE(detect);
    EXPECT_FALSE(detect->checked);

    // The start-up update check runs on a task of its own and asks the
    // configured endpoint, here through the test backend's stand-in.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (backend->update_requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(backend->update_requests(), std::vector<std::string>{"https://kestrova.example/desktop/latest.json"});
    std::filesystem::remove_all(dir);
}

// The menu bar is the hook's fourth step: its error ends the hook (which the
// framework makes fatal), after the main window and detection have started.
TEST(OnSetup, AMenuBarThatCannotBeInstalledEndsTheHookWithItsError) {
    framework::mark_main_thread();
    auto backend = std::make_shared<RecordingBackend>(kestrova::run_inner(kestrova::builtin_page_source()));
    backend->config_dir = std::filesystem::path(testing::TempDir()) / ("on-setup-menu-" + std::to_string(::getpid()));
    backend->menu_bar_error = "no menu bar here";
    framework::AppHandle app(backend);
    auto failed = kestrova::on_setup(app);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "no menu bar here");
    EXPECT_EQ(backend->built_windows().size(), 1u);
    EXPECT_FALSE(backend->menu_handler) << "the menu handler was registered without a menu bar";
}

}  // namespace
