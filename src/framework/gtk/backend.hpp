// The GTK 3 / WebKitGTK backend of the window framework, shared by its files:
// application.cpp (building and running), windows.cpp (shell windows and
// their web views), dialogs.cpp (message boxes), page_scheme.cpp (built-in
// pages), links.cpp (default handler and file-manager reveal), screens.cpp
// (cursor and monitors) and menus.cpp (the menu bar). Callbacks translate toolkit events and forward them;
// decisions live in the toolkit-free framework.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "framework/pages/caller.hpp"
#include "framework/internal/backend.hpp"
#include "framework/gtk/bridge.hpp"
#include "framework/gtk/main_loop.hpp"
#include "framework/base/tasks.hpp"

namespace framework {

struct ShellWindow {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WindowPlan plan;
    bool load_failed = false;
    // The page the web view last committed to showing, read once per commit.
    // Unlike the web view's address, it does not move to a requested page
    // before that page replaces the one that runs.
    std::shared_ptr<const CommittedPage> committed = committed_page({});
    // A built-in page the program itself has sent the web view to, until the
    // web view asks whether it may go there.
    std::optional<std::string> program_navigation;
};

// The menu bar as shown at the top of window "main" (menus.cpp).
struct RenderedMenuBar {
    GtkWidget* bar = nullptr;
    GtkWidget* window = nullptr;
    GtkAccelGroup* accelerators = nullptr;
    std::map<std::string, GtkCheckMenuItem*> check_items;
    // Set while the program itself sets a check item's state, which GTK
    // reports as an activation too.
    bool program_sets_state = false;
};

class GtkBackend final : public Backend, public std::enable_shared_from_this<GtkBackend> {
public:
    GtkBackend(Context context, CommandHandler commands, std::optional<LinkOpenerComponent> opener,
               bool message_boxes)
        : context_(std::move(context)),
          commands_(std::move(commands)),
          opener_(opener),
          message_boxes_(message_boxes) {}

    // Sets up the shared web context: the built-in page scheme and downloads.
    void init_web_context();

    // ---- Backend ----
    const Context& context() const override { return context_; }
    bool has_window(std::string_view label) override;
    Result<void> window_request(const std::string& label, WindowRequest request) override;
    Result<void> build_window(WindowPlan plan) override;
    Result<void> run_on_main_thread(std::function<void()> task) override;
    Result<std::filesystem::path> app_config_dir() override;
    Result<PhysicalPosition> cursor_position() override;
    Result<std::optional<Monitor>> monitor_from_point(double x, double y) override;
    Result<std::optional<Monitor>> primary_monitor() override;
    Result<bool> message_box(MessageBox box) override;
    Result<void> open_url(std::string_view url) override;
    Result<void> reveal_item(const std::filesystem::path& path) override;
    [[noreturn]] void restart() override;
    Result<std::optional<std::string>> choose_file(FileDialog dialog) override;
    Result<void> print_page(const std::string& label) override;
    Result<WindowState> window_state(const std::string& label) override;
    std::vector<std::string> window_labels() override;
    Result<std::vector<Monitor>> monitors() override;
    Result<void> approve_menu_entry(const MenuEntry& entry) override;
    Result<void> show_menu_bar(const MenuBar& bar) override;
    Result<void> show_menu_checked(const std::string& id, bool checked) override;

    // ---- main-thread side ----
    // Puts the application's menu bar at the top of `shell` when it is
    // window "main".
    void attach_menu_bar(ShellWindow* shell);
    // The web view of the focused shell window, else of window "main".
    WebKitWebView* focused_view();
    bool menus_program_sets_state() const;
    Result<void> build_on_main(WindowPlan plan);
    void carry_out(const std::string& label, const WindowRequest& request);
    void window_destroyed(ShellWindow* shell);
    ShellWindow* find_by_view(WebKitWebView* view);
    ShellWindow* find_by_label(const std::string& label);
    // Hands a call to the framework's dispatcher with the shell's labels and
    // committed page.
    void dispatch_command(ShellWindow* shell, bridge::Call call);
    // Loads `address` in the shell's web view as the program's own navigation.
    static void load(ShellWindow* shell, const std::string& address);

    WebKitWebContext* web_context() const { return web_context_; }

    // Runs `fn` on the main thread and waits for its answer; at once when
    // already there. Once the application is ending (the main loop has
    // stopped and will not run it) the wait ends with an error instead.
    template <class F>
    auto on_main(F fn) -> decltype(fn()) {
        using Answer = decltype(fn());
        if (on_main_thread()) return fn();
        struct Pending {
            std::mutex mutex;
            std::condition_variable_any answered;
            std::optional<Answer> answer;
        };
        auto pending = std::make_shared<Pending>();
        gtk::queue([pending, fn = std::move(fn)]() mutable {
            auto answer = fn();
            {
                std::lock_guard lock(pending->mutex);
                pending->answer.emplace(std::move(answer));
            }
            pending->answered.notify_all();
        });
        std::unique_lock lock(pending->mutex);
        pending->answered.wait(lock, stop_token(), [&] { return pending->answer.has_value(); });
        if (!pending->answer) return Error{"the application is ending"};
        return std::move(*pending->answer);
    }

private:
    Context context_;
    CommandHandler commands_;
    std::optional<LinkOpenerComponent> opener_;
    bool message_boxes_;
    WebKitWebContext* web_context_ = nullptr;

    std::mutex mutex_;                            // guards labels_
    std::map<std::string, ShellWindow*> labels_;  // read from any thread, written on the main thread
    RenderedMenuBar menus_;                       // main thread only
};

namespace gtk {
// The built-in page scheme's handler, registered on the web context.
void register_page_scheme(WebKitWebContext* context, const Context& app_context);
// The address a window's URL setting loads.
std::string page_url_for(const WindowUrl& url);
}  // namespace gtk

}  // namespace framework
