// Message boxes, shown by the message-box component on the main thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace framework {

struct MessageBox {
    std::string title;
    std::string message;
    // Empty: one "OK" button. Otherwise the accepting and declining labels.
    std::optional<std::pair<std::string, std::string>> buttons;
};

}  // namespace framework
