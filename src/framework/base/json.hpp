// JSON helpers shared by every script and file the program writes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace framework::json {

// The text between double quotes with only '"', '\\' and U+0000..U+001F
// escaped (\b \t \n \f \r, otherwise \u00xx in lower case); '/' and
// non-ASCII characters are written unchanged.
std::string string_literal(std::string_view text);

// {"k":<literal of v>,...} with no white space, members in the given order.
std::string compact_object(const std::vector<std::pair<std::string, std::string>>& text_members);

}  // namespace framework::json
