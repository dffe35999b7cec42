/*
 * Implements the test backend: the test's setup fields and the framework's Backend calls meet
 * under one mutex, and each recording call appends to a list that the test later copies out.
 * Main-thread work is queued by run_on_main_thread and run in order by the thread started in the
 * constructor, which counts queued and finished tasks so that drain_main_thread can wait for a
 * batch. The condition variable changed_ wakes that thread, wait_for and drain_main_thread when a
 * task, request, window or the stop changes. Window labels added by the test or by build_window
 * are what has_window reports.
 */
#include "recording_backend.hpp"

#include <cstdlib>

namespace testing_support {

using framework::Error;
using framework::Result;

// main_ is the last member declared, so it is initialised last: the thread starts only after the
// mutex, the queue and the counters exist. main_loop then runs on it until the destructor stops
// it.
RecordingBackend::RecordingBackend(framework::Context context)
    : context_(std::move(context)), main_([this] { main_loop(); }) {}

RecordingBackend::~RecordingBackend() {
    {
        std::lock_guard lock(mutex_);
        // stopping_ is set under the lock so that main_loop cannot miss the wake-up between
        // checking its predicate and going to sleep. From here on, run_on_main_thread refuses new
        // tasks.
        stopping_ = true;
    }
    changed_.notify_all();
    // join returns only once main_loop has emptied the queue, so every task queued before the stop
    // still runs.
    main_.join();
}

void RecordingBackend::main_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // This wakes for a new task or for the stop. When both hold, the remaining tasks still run
        // first, because the loop returns only on an empty queue.
        changed_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        // The task runs without the lock, so it may itself queue tasks, record requests or build
        // windows without blocking on mutex_.
        lock.unlock();
        task();
        lock.lock();
        // A task is counted only after it returns, so drain_main_thread treats it as done once its
        // effects are in place. The notify wakes drain_main_thread and wait_for.
        ++tasks_done_;
        changed_.notify_all();
    }
}

// This makes has_window answer true for the label, as if a window with it existed. Adding a label
// that is already there changes nothing.
void RecordingBackend::add_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.insert(label);
}

void RecordingBackend::remove_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
}

// Each reader returns a copy taken under the lock, so the test can inspect it while the backend
// keeps recording.
std::vector<RecordedRequest> RecordingBackend::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}
std::vector<framework::WindowPlan> RecordingBackend::built_windows() {
    std::lock_guard lock(mutex_);
    return built_;
}
std::vector<framework::MessageBox> RecordingBackend::message_boxes() {
    std::lock_guard lock(mutex_);
    return boxes_;
}
std::vector<std::string> RecordingBackend::opened_urls() {
    std::lock_guard lock(mutex_);
    return urls_;
}
std::vector<std::filesystem::path> RecordingBackend::revealed_items() {
    std::lock_guard lock(mutex_);
    return revealed_;
}

// pred is evaluated under mutex_ on the live requests_, once up front and again on each wake. It
// must not call back into the backend's locking methods.
bool RecordingBackend::wait_for(const std::function<bool(const std::vector<RecordedRequest>&)>& pred,
                                std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(requests_); });
}

// target is a snapshot of tasks_queued_ at the call, so tasks queued later are not waited for. For
// example, with 3 tasks queued and 1 done, this returns once tasks_done_ reaches 3.
void RecordingBackend::drain_main_thread() {
    std::unique_lock lock(mutex_);
    auto target = tasks_queued_;
    changed_.wait(lock, [&] { return tasks_done_ >= target; });
}

bool RecordingBackend::has_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    return windows_.find(label) != windows_.end();
}

// Every request is recorded in arrival order, whether or not a window with the label exists. Only
// a close request changes the window set, by removing the label.
Result<void> RecordingBackend::window_request(const std::string& label, framework::WindowRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back({label, request.kind, std::move(request.text)});
    if (request.kind == framework::WindowRequest::Kind::close) windows_.erase(label);
    changed_.notify_all();
    return {};
}

// build_error is checked first, then a duplicate label. A failed build therefore records nothing
// and leaves the window set as it was.
Result<void> RecordingBackend::build_window(framework::WindowPlan plan) {
    std::lock_guard lock(mutex_);
    if (build_error) return Error{*build_error};
    if (windows_.count(plan.options.label)) return Error{"a window with the label " + plan.options.label + " already exists"};
    windows_.insert(plan.options.label);
    built_.push_back(std::move(plan));
    changed_.notify_all();
    return {};
}

// Once the destructor has set stopping_, new tasks are refused with an error. Otherwise each task
// goes behind the earlier ones and is counted for drain_main_thread.
Result<void> RecordingBackend::run_on_main_thread(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (stopping_) return Error{"the event loop has ended"};
    tasks_.push_back(std::move(task));
    ++tasks_queued_;
    changed_.notify_all();
    return {};
}

Result<std::filesystem::path> RecordingBackend::app_config_dir() {
    if (config_dir_error) return Error{*config_dir_error};
    return config_dir;
}

Result<framework::PhysicalPosition> RecordingBackend::cursor_position() {
    if (!cursor) return Error{"no pointer"};
    return *cursor;
}

// With no monitor_at set, every point lies on no monitor, which is a successful empty answer and
// not an error.
Result<std::optional<framework::Monitor>> RecordingBackend::monitor_from_point(double x, double y) {
    if (!monitor_at) return std::optional<framework::Monitor>{};
    return monitor_at(x, y);
}

Result<std::optional<framework::Monitor>> RecordingBackend::primary_monitor() { return primary; }

// The box is recorded under the lock, but answer_message_box runs after the lock is released, so
// the callback may call the readers itself.
Result<bool> RecordingBackend::message_box(framework::MessageBox box) {
    {
        std::lock_guard lock(mutex_);
        boxes_.push_back(box);
    }
    return answer_message_box ? answer_message_box(box) : false;
}

// The URL is recorded before the error is checked, so opens that fail through open_url_error still
// appear in opened_urls.
Result<void> RecordingBackend::open_url(std::string_view url) {
    std::lock_guard lock(mutex_);
    urls_.emplace_back(url);
    if (open_url_error) return Error{*open_url_error};
    return {};
}

// After recording the path and checking reveal_error, the path is also refused when it is empty or
// does not exist on disk.
Result<void> RecordingBackend::reveal_item(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    revealed_.push_back(path);
    if (reveal_error) return Error{*reveal_error};
    if (path.empty() || !std::filesystem::exists(path)) return Error{"no such file: " + path.string()};
    return {};
}

// on_restart runs first. Throwing from it is the only way for the caller to get control back,
// because otherwise abort follows.
void RecordingBackend::restart() {
    if (on_restart) on_restart();
    std::abort();
}

// An entry passes unless refuse_menu_entry is set and answers a message, which then becomes the
// error.
Result<void> RecordingBackend::approve_menu_entry(const framework::MenuEntry& entry) {
    if (refuse_menu_entry)
        if (auto error = refuse_menu_entry(entry)) return Error{*error};
    return {};
}

// menu_bar_error is checked before locking and recording, so a failed bar never appears in
// shown_menu_bars.
Result<void> RecordingBackend::show_menu_bar(const framework::MenuBar& bar) {
    if (menu_bar_error) return Error{*menu_bar_error};
    std::lock_guard lock(mutex_);
    menu_bars_.push_back(bar);
    return {};
}

Result<void> RecordingBackend::show_menu_checked(const std::string& id, bool checked) {
    std::lock_guard lock(mutex_);
    check_states_.emplace_back(id, checked);
    return {};
}

std::vector<framework::MenuBar> RecordingBackend::shown_menu_bars() {
    std::lock_guard lock(mutex_);
    return menu_bars_;
}

std::vector<std::pair<std::string, bool>> RecordingBackend::shown_check_states() {
    std::lock_guard lock(mutex_);
    return check_states_;
}

// This forwards straight to the framework on the calling thread; nothing is recorded here.
void RecordingBackend::choose_menu_item(const framework::AppHandle& app, const std::string& id) {
    framework::menu_item_chosen(app, id);
}

// updater_executable is applied even with real_update_requests set. Only the HTTP hook is skipped
// then, which leaves the component's own http_get in place.
void RecordingBackend::registering(framework::updater::UpdaterComponent& component) {
    if (updater_executable) component.executable = updater_executable;
    if (real_update_requests) return;
    component.http_get = [this](const std::string& url, std::string_view, const framework::updater::HttpOptions&)
        -> Result<framework::updater::HttpResponse> {
        // The answer callback is copied under the lock and called after the lock is released, so
        // the callback can call update_requests without blocking on mutex_.
        std::function<Result<framework::updater::HttpResponse>(const std::string&)> answer;
        {
            std::lock_guard lock(mutex_);
            update_requests_.push_back(url);
            answer = answer_update_request;
        }
        if (answer) return answer(url);
        return framework::updater::HttpResponse{204, {}};
    };
}

std::vector<std::string> RecordingBackend::update_requests() {
    std::lock_guard lock(mutex_);
    return update_requests_;
}

}  // namespace testing_support
