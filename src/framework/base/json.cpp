/*
 * Writes JSON text by hand: string_literal quotes and escapes one string, and compact_object joins
 * pairs through it, so keys and values alike come out as JSON strings.
 */
#include "framework/base/json.hpp"

namespace framework::json {

std::string string_literal(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xf]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string compact_object(const std::vector<std::pair<std::string, std::string>>& text_members) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : text_members) {
        // A comma before every member but the first; an empty list gives {}.
        if (!first) out.push_back(',');
        first = false;
        out += string_literal(key);
        out.push_back(':');
        out += string_literal(value);
    }
    out.push_back('}');
    return out;
}

}  // namespace framework::json
