// libFuzzer target for the settings reader: whatever the bytes, reading ends
// without a fault; accepted text is valid UTF-8, and settings that were read
// are written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/base/utf8.hpp"
#include "meeting_detect/settings.hpp"

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto settings = meeting_detect::parse_settings(text);
    if (!settings) return 0;
    check(framework::is_valid_utf8(text));
    if (settings->last_prompt_app) check(framework::is_valid_utf8(*settings->last_prompt_app));

    std::string written = meeting_detect::settings_text(*settings);
    check(framework::is_valid_utf8(written));
    auto read_back = meeting_detect::parse_settings(written);
    check(read_back.has_value());
    check(*read_back == *settings);
    return 0;
}
