// The meeting prompt: the meeting toast, its page command and the
// message-box fallback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "framework/windows/dialogs.hpp"
#include "framework/windows/screens.hpp"
#include "framework/windows/window.hpp"
#include "framework/base/guarded.hpp"

namespace meeting_detect {

// How long a prompt waits for its answer.
inline constexpr std::chrono::seconds prompt_time_limit{120};

inline constexpr const char* toast_label = "meeting-toast";
inline constexpr double toast_width = 404;
inline constexpr double toast_height = 112;

// A channel with room for one yes/no answer, one sending and one receiving end.
namespace detail {
struct AnswerSlot {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::optional<bool> value;
    bool sender_alive = true;
    bool receiver_alive = true;
};
}  // namespace detail

class AnswerSender {
public:
    explicit AnswerSender(std::shared_ptr<detail::AnswerSlot> slot) : slot_(std::move(slot)) {}
    AnswerSender(AnswerSender&& other) noexcept : slot_(std::move(other.slot_)) {}
    AnswerSender& operator=(AnswerSender&& other) noexcept;
    AnswerSender(const AnswerSender&) = delete;
    AnswerSender& operator=(const AnswerSender&) = delete;
    ~AnswerSender() { release(); }

    // Stores the answer when the slot is free and the receiver still waits;
    // false when the answer was discarded.
    bool send(bool answer);

private:
    void release();
    std::shared_ptr<detail::AnswerSlot> slot_;
};

class AnswerReceiver {
public:
    explicit AnswerReceiver(std::shared_ptr<detail::AnswerSlot> slot) : slot_(std::move(slot)) {}
    AnswerReceiver(AnswerReceiver&&) noexcept = default;
    AnswerReceiver(const AnswerReceiver&) = delete;
    ~AnswerReceiver();

    // The stored answer, as soon as there is one; nothing when `limit`
    // passes first, the sending end is gone with the slot empty, or the
    // application is ending.
    std::optional<bool> receive_for(std::chrono::steady_clock::duration limit);

private:
    std::shared_ptr<detail::AnswerSlot> slot_;
};

std::pair<AnswerSender, AnswerReceiver> answer_channel();

// The sending end of the prompt that waits for the meeting toast's answer.
extern framework::Guarded<std::optional<AnswerSender>> TOAST_REPLY;

// Asks the user whether to capture the meeting in `app_name`: through the
// meeting toast, or a message box when the toast cannot be built. True
// only for a yes within `limit`.
bool ask_to_record(const framework::AppHandle& app, const std::string& app_name,
                   std::chrono::steady_clock::duration limit = prompt_time_limit);

// The toast's top-left corner, in logical pixels, near the top-right corner
// of the monitor's work area; (2, 2) without a monitor.
std::pair<double, double> toast_position(const std::optional<framework::Monitor>& monitor);

// The monitor under the cursor, else the primary monitor.
std::optional<framework::Monitor> toast_monitor(const framework::AppHandle& app);

// The toast's document-start script with the page global.
std::string toast_script(std::string_view app_name);

// The window options of the meeting toast at `position`.
framework::WindowOptions toast_options(std::pair<double, double> position);

// Builds the meeting toast (closing an earlier one first).
framework::Result<void> show_toast(const framework::AppHandle& app, const std::string& app_name);

// The fallback message box's text.
std::string fallback_message(std::string_view app_name);

// The message-box fallback, shown on the main thread; true for "Open notes"
// within `limit`.
bool prompt_on_main(const framework::AppHandle& app, const std::string& app_name,
                    std::chrono::steady_clock::duration limit = prompt_time_limit);

// The page command of the meeting toast: "record" answers yes, anything
// else no. Closes the toast.
void meeting_toast_action(const framework::AppHandle& app, std::string_view action);

}  // namespace meeting_detect
