// Message boxes, shown by the message-box component on the main thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace framework {

enum class MessageKind { info, warning, error };

struct MessageBox {
    std::string title;
    std::string message;
    // Empty: one "OK" button. Otherwise the accepting and declining labels.
    std::optional<std::pair<std::string, std::string>> buttons;
    MessageKind kind = MessageKind::info;
};

// A file chooser: one file to open or a place to save one.
struct FileDialog {
    enum class Mode { open, save };
    Mode mode = Mode::open;
    std::string title;
    std::string default_path;  // a folder to start in, or (save) a suggested file
    // The window it is modal for, by label; empty: none.
    std::string parent;
};

}  // namespace framework
