// A framework backend for tests: no toolkit, no windows on screen. It keeps
// a set of window labels, records every window request in order, runs
// main-thread tasks on a thread of its own, and answers screens, message
// boxes and the link opener from fields the test sets.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/internal/backend.hpp"
#include "framework/page_command.hpp"
#include "framework/updater/updater.hpp"

namespace testing_support {

struct RecordedRequest {
    std::string label;
    framework::WindowRequest::Kind kind;
    std::string text;
};

class RecordingBackend : public framework::Backend {
public:
    explicit RecordingBackend(framework::Context context = {});
    ~RecordingBackend() override;

    // ---- what the test sets up ----
    void add_window(const std::string& label);
    void remove_window(const std::string& label);
    std::filesystem::path config_dir = "/nonexistent";
    std::optional<std::string> config_dir_error;
    std::optional<framework::PhysicalPosition> cursor;
    std::function<std::optional<framework::Monitor>(double, double)> monitor_at;
    std::optional<framework::Monitor> primary;
    std::optional<std::string> build_error;            // build_window fails with it
    std::function<bool(const framework::MessageBox&)> answer_message_box;  // default false
    std::optional<std::string> open_url_error;
    std::optional<std::string> reveal_error;
    // Runs when the application is asked to restart; the process aborts after
    // it unless it throws.
    std::function<void()> on_restart;
    // Menus: an entry this answers an error for is refused as it is built;
    // show_menu_bar fails with menu_bar_error.
    std::function<std::optional<std::string>(const framework::MenuEntry&)> refuse_menu_entry;
    std::optional<std::string> menu_bar_error;
    // The updater's HTTP requests never leave the process: each is recorded
    // and answered by this (by default "204 No Content": no update). Tests
    // with an update server of their own set real_update_requests.
    std::function<framework::Result<framework::updater::HttpResponse>(const std::string& url)> answer_update_request;
    bool real_update_requests = false;
    // The executable the updater takes as the running one (a release folder's).
    std::optional<std::filesystem::path> updater_executable;

    // ---- what the test reads ----
    std::vector<RecordedRequest> requests();
    std::vector<framework::WindowPlan> built_windows();
    std::vector<framework::MessageBox> message_boxes();
    std::vector<std::string> opened_urls();
    std::vector<std::filesystem::path> revealed_items();
    // Menu bars shown, in order, and the check states the program set.
    std::vector<framework::MenuBar> shown_menu_bars();
    std::vector<std::pair<std::string, bool>> shown_check_states();
    std::vector<std::string> update_requests();
    // The user chooses the item `id`: as a toolkit does, a check item's
    // state flips before the framework hears of it. Call it on the thread
    // the test marked as the main thread.
    void choose_menu_item(const framework::AppHandle& app, const std::string& id);
    // Waits until `pred(requests())` holds or `timeout` passes.
    bool wait_for(const std::function<bool(const std::vector<RecordedRequest>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits until every task handed to run_on_main_thread so far has run.
    void drain_main_thread();

    // ---- framework::Backend ----
    const framework::Context& context() const override { return context_; }
    bool has_window(std::string_view label) override;
    framework::Result<void> window_request(const std::string& label, framework::WindowRequest request) override;
    framework::Result<void> build_window(framework::WindowPlan plan) override;
    framework::Result<void> run_on_main_thread(std::function<void()> task) override;
    framework::Result<std::filesystem::path> app_config_dir() override;
    framework::Result<framework::PhysicalPosition> cursor_position() override;
    framework::Result<std::optional<framework::Monitor>> monitor_from_point(double x, double y) override;
    framework::Result<std::optional<framework::Monitor>> primary_monitor() override;
    framework::Result<bool> message_box(framework::MessageBox box) override;
    framework::Result<void> open_url(std::string_view url) override;
    framework::Result<void> reveal_item(const std::filesystem::path& path) override;
    [[noreturn]] void restart() override;
    framework::Result<void> approve_menu_entry(const framework::MenuEntry& entry) override;
    framework::Result<void> show_menu_bar(const framework::MenuBar& bar) override;
    framework::Result<void> show_menu_checked(const std::string& id, bool checked) override;
    void registering(framework::updater::UpdaterComponent& component) override;

private:
    void main_loop();
    framework::Context context_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string, std::less<>> windows_;
    std::vector<RecordedRequest> requests_;
    std::vector<framework::WindowPlan> built_;
    std::vector<framework::MessageBox> boxes_;
    std::vector<std::string> urls_;
    std::vector<std::filesystem::path> revealed_;
    std::vector<framework::MenuBar> menu_bars_;
    std::vector<std::pair<std::string, bool>> check_states_;
    std::vector<std::string> update_requests_;
    std::deque<std::function<void()>> tasks_;
    std::size_t tasks_done_ = 0, tasks_queued_ = 0;
    bool stopping_ = false;
    std::thread main_;
};

}  // namespace testing_support
