/*
 * Asks the user a yes-or-no question about capturing a meeting and carries the answer back to the
 * waiting monitor thread. The answer travels through a one-shot channel whose two ends share a
 * locked slot. ask_to_record parks the sending end in TOAST_REPLY and shows the toast, and the
 * toast's page command, meeting_toast_action, takes that end out and sends. When the toast cannot
 * be built, a message box on the main thread answers through a channel of its own.
 */
#include "meeting_detect/prompt.hpp"

#include "framework/base/json.hpp"
#include "framework/base/log.hpp"
#include "framework/base/tasks.hpp"

namespace meeting_detect {

// Holds at most one sending end. Storing a new one destroys the old one, which wakes that end's
// receiver.
framework::Guarded<std::optional<AnswerSender>> TOAST_REPLY;

// ---- answer channel ----------------------------------------------------------

AnswerSender& AnswerSender::operator=(AnswerSender&& other) noexcept {
    if (this != &other) {
        // The old slot is released first so its receiver stops waiting.
        release();
        slot_ = std::move(other.slot_);
    }
    return *this;
}

// Marks the sender gone and wakes the receiver, which then returns whatever the slot holds,
// possibly nothing.
void AnswerSender::release() {
    if (!slot_) return;
    {
        std::lock_guard lock(slot_->mutex);
        slot_->sender_alive = false;
    }
    slot_->changed.notify_all();
    slot_.reset();
}

bool AnswerSender::send(bool answer) {
    if (!slot_) return false;
    {
        std::lock_guard lock(slot_->mutex);
        // Only the first answer is kept, and an answer sent after the receiver is gone is refused.
        if (!slot_->receiver_alive || slot_->value) return false;
        slot_->value = answer;
    }
    slot_->changed.notify_all();
    return true;
}

AnswerReceiver::~AnswerReceiver() {
    if (!slot_) return;
    std::lock_guard lock(slot_->mutex);
    // From here on, a late send returns false.
    slot_->receiver_alive = false;
}

std::optional<bool> AnswerReceiver::receive_for(std::chrono::steady_clock::duration limit) {
    // Requires an end that still owns its slot.
    std::unique_lock lock(slot_->mutex);
    // Wakes on an answer, on the sender's release, when `limit` passes or when the stop is
    // requested. The slot's value is returned in every case.
    slot_->changed.wait_for(lock, framework::stop_token(), limit,
                            [&] { return slot_->value.has_value() || !slot_->sender_alive; });
    return slot_->value;
}

std::pair<AnswerSender, AnswerReceiver> answer_channel() {
    auto slot = std::make_shared<detail::AnswerSlot>();
    return {AnswerSender(slot), AnswerReceiver(slot)};
}

// ---- the prompt --------------------------------------------------------------

namespace {

void close_toast(const framework::AppHandle& app) {
    if (auto toast = app.get_window(toast_label)) (void)toast->close();
}

// Drops whatever sending end TOAST_REPLY holds.
void clear_toast_reply() {
    // The sender leaves TOAST_REPLY under its lock and is destroyed at return, after the lock is
    // released.
    std::optional<AnswerSender> taken;
    {
        auto reply = TOAST_REPLY.lock();
        taken = std::move(*reply);
        reply->reset();
    }
}

}  // namespace

bool ask_to_record(const framework::AppHandle& app, const std::string& app_name,
                   std::chrono::steady_clock::duration limit) {
    auto [sender, receiver] = answer_channel();
    {
        // The sender is installed before the toast appears, so a click that comes at once finds
        // it.
        auto reply = TOAST_REPLY.lock();
        *reply = std::move(sender);
    }
    if (auto shown = show_toast(app, app_name); !shown) {
        framework::log::warn("app_lib::meeting_detect",
                             "meeting toast failed, falling back to a dialog: " + shown.error().message);
        // The unused sender is dropped, and the message box gets a fresh channel and the full
        // limit.
        clear_toast_reply();
        return prompt_on_main(app, app_name, limit);
    }
    // A timeout, a stop or a dropped sender all count as no.
    bool answer = receiver.receive_for(limit).value_or(false);
    clear_toast_reply();
    close_toast(app);
    return answer;
}

std::pair<double, double> toast_position(const std::optional<framework::Monitor>& monitor) {
    if (!monitor) return {2.0, 2.0};
    double s = monitor->scale_factor;
    // Physical coordinates divided by the scale give logical pixels. Monitor at x 0, width 2880,
    // scale 2: x = 1440 - 404 - 2 = 1034, and y = 0 + 2 = 2.
    double x = static_cast<double>(monitor->x) / s + static_cast<double>(monitor->width) / s - toast_width - 2.0;
    double y = static_cast<double>(monitor->y) / s + 2.0;
    return {x, y};
}

std::optional<framework::Monitor> toast_monitor(const framework::AppHandle& app) {
    if (auto cursor = app.cursor_position()) {
        // Either query can fail or find no monitor, and both cases fall through to the next
        // choice.
        if (auto at = app.monitor_from_point(cursor->x, cursor->y); at && *at) return **at;
    }
    if (auto primary = app.primary_monitor(); primary && *primary) return **primary;
    return std::nullopt;
}

std::string toast_script(std::string_view app_name) {
    // JSON encoding keeps any name a valid script literal.
    return "window.__KESTROVA_TOAST__ = " + framework::json::compact_object({{"appName", std::string(app_name)}}) + ";";
}

framework::WindowOptions toast_options(std::pair<double, double> position) {
    framework::WindowOptions o;
    o.label = toast_label;
    o.url.kind = framework::WindowUrl::Kind::app_path;
    o.url.path = "meeting-toast.html";
    o.title = "Meeting Detected";
    o.width = toast_width;
    o.height = toast_height;
    o.x = position.first;
    o.y = position.second;
    o.resizable = false;
    o.minimizable = false;
    o.maximizable = false;
    o.decorations = false;
    o.transparent = true;
    o.always_on_top = true;
    // The toast opens without taking focus from the meeting application.
    o.focused = false;
    o.visible_on_all_workspaces = true;
    o.shadow = false;
    o.accept_first_mouse = true;
    return o;
}

framework::Result<void> show_toast(const framework::AppHandle& app, const std::string& app_name) {
    close_toast(app);
    auto options = toast_options(toast_position(toast_monitor(app)));
    auto built = framework::WindowBuilder::from_options(app, std::move(options)).main_frame_script(toast_script(app_name)).build();
    if (!built) return built.error();
    return framework::success();
}

std::string fallback_message(std::string_view app_name) {
    return std::string(app_name) + " is using your microphone.\n\nOpen Kestrova to capture this meeting?";
}

bool prompt_on_main(const framework::AppHandle& app, const std::string& app_name,
                    std::chrono::steady_clock::duration limit) {
    auto [sender, receiver] = answer_channel();
    // std::function needs a copyable task; the sending end rides in a
    // shared holder and goes away with the task, whether or not it runs.
    auto shared_sender = std::make_shared<AnswerSender>(std::move(sender));
    auto task = [app, message = fallback_message(app_name), shared_sender] {
        framework::MessageBox box;
        box.title = "Meeting detected";
        box.message = message;
        box.buttons = std::pair<std::string, std::string>{"Open notes", "Not now"};
        if (auto answer = app.message_box(std::move(box))) shared_sender->send(*answer);
    };
    // From here the task holds the only reference. A task that never runs, or a box that gives no
    // answer, releases the sender, so the wait ends at once with no.
    shared_sender.reset();
    (void)app.run_on_main_thread(std::move(task));
    return receiver.receive_for(limit).value_or(false);
}

void meeting_toast_action(const framework::AppHandle& app, std::string_view action) {
    // Taking the sender out means only the first click answers. The toast closes even when no
    // prompt waits.
    bool answer = action == "record";
    {
        auto reply = TOAST_REPLY.lock();
        if (*reply) {
            std::optional<AnswerSender> taken = std::move(*reply);
            reply->reset();
            taken->send(answer);
        }
    }
    close_toast(app);
}

}  // namespace meeting_detect
