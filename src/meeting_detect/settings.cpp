/*
 * Reads and writes the detection settings as JSON text. parse_settings first requires valid UTF-8,
 * then a Reader walks the text once with a single cursor. The Reader accepts either an object with
 * named fields or a positional array, and skips unknown object members of any shape. load_settings
 * turns every failure into default settings. save_settings refuses a name that is not UTF-8 and
 * writes the fixed object form that settings_text produces, which parse_settings reads back.
 */
#include "meeting_detect/settings.hpp"

#include <charconv>
#include <vector>

#include "framework/base/files.hpp"
#include "framework/base/json.hpp"
#include "framework/base/utf8.hpp"

namespace meeting_detect {

namespace {

// A strict RFC 8259 reader over text already known to be UTF-8. It reads
// exactly what the settings need and skips every other value without
// recursion, so no nesting depth can exhaust the stack.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    // Only an object or an array is accepted at the top. Only white space may follow it, so "{...}
    // x" fails.
    std::optional<Settings> settings() {
        skip_space();
        std::optional<Settings> result;
        if (peek() == '{') result = object_form();
        else if (peek() == '[') result = array_form();
        if (!result) return std::nullopt;
        skip_space();
        if (i_ != s_.size()) return std::nullopt;
        return result;
    }

private:
    // At the end this returns '\0', which no caller expects, so every test on it fails there.
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    bool at_end() const { return i_ >= s_.size(); }
    bool eat(char c) {
        if (at_end() || s_[i_] != c) return false;
        ++i_;
        return true;
    }
    void skip_space() {
        while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    bool word(std::string_view w) {
        // substr clamps at the end of the text, so a truncated word such as "tru" fails.
        if (s_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }

    // Reads exactly four hex digits in either case, for example "00e9" gives 0xE9. Fewer than four
    // characters left, or any other character, fails.
    std::optional<std::uint32_t> hex4() {
        if (i_ + 4 > s_.size()) return std::nullopt;
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else return std::nullopt;
        }
        return v;
    }

    // A string at the cursor, escapes resolved; fails on raw control
    // characters and malformed escapes. A \u escape that leaves a lone
    // surrogate is valid JSON: with `lone_surrogates` it stands as U+FFFD
    // (fine for keys and values that are only skipped), without it the
    // string fails, as a text the settings keep must be valid UTF-8.
    enum class Surrogates { refuse, replace };
    // Bytes of 0x80 and above are copied unchanged, which keeps UTF-8 because parse_settings
    // checked the whole text first.
    std::optional<std::string> string(Surrogates lone_surrogates = Surrogates::refuse) {
        if (!eat('"')) return std::nullopt;
        std::string out;
        for (;;) {
            if (at_end()) return std::nullopt;
            char c = s_[i_++];
            if (c == '"') return out;
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (at_end()) return std::nullopt;
            switch (s_[i_++]) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    auto unit = hex4();
                    if (!unit) return std::nullopt;
                    std::uint32_t code = *unit;
                    if (code >= 0xD800 && code <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
                        auto after_high = i_;
                        i_ += 2;
                        auto low = hex4();
                        if (!low) return std::nullopt;
                        if (*low >= 0xDC00 && *low <= 0xDFFF) {
                            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                        } else {
                            // The cursor returns to the second backslash, so the next loop reads
                            // that escape afresh.
                            i_ = after_high;  // the next escape stands on its own
                        }
                    }
                    if (code >= 0xD800 && code <= 0xDFFF) {
                        if (lone_surrogates == Surrogates::refuse) return std::nullopt;
                        code = 0xFFFD;
                    }
                    framework::append_utf8(out, code);
                    break;
                }
                // Any other escaped character, such as \x, is not JSON and fails.
                default: return std::nullopt;
            }
        }
    }

    // A number at the cursor by the JSON grammar; its text.
    std::optional<std::string_view> number() {
        auto start = i_;
        auto digits = [&] {
            auto from = i_;
            while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
            return i_ > from;
        };
        // After an optional minus comes either a single 0 or a run of digits. In "012" only "0" is
        // taken, and the caller then fails on the "1".
        eat('-');
        if (eat('0')) {
        } else if (!digits()) {
            return std::nullopt;
        }
        // A fraction needs at least one digit after the point, so "1." fails.
        if (eat('.') && !digits()) return std::nullopt;
        if (peek() == 'e' || peek() == 'E') {
            ++i_;
            // The exponent sign is optional, but at least one digit must follow it.
            if (!eat('+')) eat('-');
            if (!digits()) return std::nullopt;
        }
        return s_.substr(start, i_ - start);
    }

    bool scalar() {
        switch (peek()) {
            // Skipped strings replace lone surrogates because their content is thrown away.
            case '"': return string(Surrogates::replace).has_value();
            case 't': return word("true");
            case 'f': return word("false");
            // Anything else goes to the number reader, which also rejects '\0' at the end of the
            // text.
            case 'n': return word("null");
            default: return number().has_value();
        }
    }

    // Skips one value of any kind, nested to any depth.
    bool skip_value() {
        // An explicit stack of open containers stands in for recursion. expect_value tells whether
        // a value or a separator or closer comes next.
        std::vector<char> open;  // the containers entered, '{' or '['
        bool expect_value = true;
        for (;;) {
            skip_space();
            if (expect_value) {
                if (eat('{')) {
                    skip_space();
                    if (eat('}')) {
                        expect_value = false;
                    } else {
                        open.push_back('{');
                        // Inside an object every value must be preceded by its key and colon, both
                        // after '{' and after each ','.
                        if (!member_key()) return false;
                    }
                    continue;
                }
                if (eat('[')) {
                    skip_space();
                    if (eat(']')) {
                        expect_value = false;
                    } else {
                        open.push_back('[');
                    }
                    continue;
                }
                if (!scalar()) return false;
                expect_value = false;
                continue;
            }
            // Once the outermost value is complete, the separator after it is left to the caller.
            if (open.empty()) return true;
            if (eat(',')) {
                if (open.back() == '{') {
                    skip_space();
                    if (!member_key()) return false;
                }
                expect_value = true;
            } else if (eat(open.back() == '{' ? '}' : ']')) {
                open.pop_back();
            } else {
                return false;
            }
        }
    }

    // `"key" :` inside an object being skipped.
    bool member_key() {
        if (!string(Surrogates::replace)) return false;
        skip_space();
        return eat(':');
    }

    // The value of field `index` (0 enabled, 1 last_prompt_unix, 2 last_prompt_app).
    bool field(int index, Settings& out) {
        if (index == 0) {
            // enabled takes only true or false, never null.
            if (word("true")) out.enabled = true;
            else if (word("false")) out.enabled = false;
            else return false;
            return true;
        }
        // null leaves the field as it is in `out`.
        if (word("null")) return true;
        if (index == 1) {
            // A leading digit rules out negatives.
            if (peek() < '0' || peek() > '9') return false;
            auto text = number();
            if (!text) return false;
            // A leading zero with more text rejects "0.5" and "0e1". The from_chars check rejects
            // "12.5", "1e3" and values above 64 bits such as 18446744073709551616. Only plain
            // non-negative integers pass, "0" included.
            if (text->size() > 1 && (*text)[0] == '0') return false;
            std::uint64_t value = 0;
            auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
            if (ec != std::errc{} || end != text->data() + text->size()) return false;
            out.last_prompt_unix = value;
            return true;
        }
        // The app name must be a string, and a lone surrogate in it fails.
        auto text = peek() == '"' ? string() : std::nullopt;
        if (!text) return false;
        out.last_prompt_app = std::move(*text);
        return true;
    }

    std::optional<Settings> object_form() {
        static constexpr std::string_view keys[] = {"enabled", "last_prompt_unix", "last_prompt_app"};
        Settings out;
        bool seen[3] = {false, false, false};
        eat('{');
        skip_space();
        if (!eat('}')) {
            for (;;) {
                skip_space();
                // A key with a lone surrogate is none of the known ones.
                auto key = string(Surrogates::replace);
                if (!key) return std::nullopt;
                skip_space();
                if (!eat(':')) return std::nullopt;
                skip_space();
                int index = -1;
                for (int k = 0; k < 3; ++k)
                    if (*key == keys[k]) index = k;
                if (index < 0) {
                    if (!skip_value()) return std::nullopt;
                } else {
                    // A known key given twice fails the whole text, while an unknown key may
                    // repeat and is skipped.
                    if (seen[index] || !field(index, out)) return std::nullopt;
                    seen[index] = true;
                }
                skip_space();
                if (eat('}')) break;
                if (!eat(',')) return std::nullopt;
            }
        }
        // enabled is required, so "{}" fails.
        if (!seen[0]) return std::nullopt;
        return out;
    }

    std::optional<Settings> array_form() {
        Settings out;
        eat('[');
        skip_space();
        // The array form is positional, like [true, 1700000000, "app"]. It needs enabled first, so
        // an empty array fails, and a fourth element fails.
        if (eat(']')) return std::nullopt;
        for (int index = 0;; ++index) {
            skip_space();
            if (index > 2 || !field(index, out)) return std::nullopt;
            skip_space();
            if (eat(']')) return out;
            if (!eat(',')) return std::nullopt;
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

std::optional<Settings> parse_settings(std::string_view text) {
    // The UTF-8 check here is what lets the string reader copy raw bytes.
    if (!framework::is_valid_utf8(text)) return std::nullopt;
    return Reader(text).settings();
}

Settings load_settings(const std::filesystem::path& path) {
    auto text = framework::files::read_whole_file(path);
    // An unreadable file and unparseable text both give default settings, and no error is
    // reported.
    if (!text) return Settings{};
    return parse_settings(*text).value_or(Settings{});
}

std::string settings_text(const Settings& settings) {
    // Fixed field order and layout. A missing value is written as null, which the reader accepts
    // for the last two fields.
    std::string out = "{\n  \"enabled\": ";
    out += settings.enabled ? "true" : "false";
    out += ",\n  \"last_prompt_unix\": ";
    out += settings.last_prompt_unix ? std::to_string(*settings.last_prompt_unix) : "null";
    out += ",\n  \"last_prompt_app\": ";
    out += settings.last_prompt_app ? framework::json::string_literal(*settings.last_prompt_app) : "null";
    out += "\n}";
    return out;
}

framework::Result<void> save_settings(const std::filesystem::path& path, const Settings& settings) {
    std::error_code ec;
    auto dir = path.parent_path();
    // A bare file name has no parent directory to create.
    if (!dir.empty()) {
        std::filesystem::create_directories(dir, ec);
        if (ec) return framework::Error{"cannot create " + dir.string() + ": " + ec.message()};
    }
    // The name is checked before anything is written, so a file is never written that
    // parse_settings would reject for its encoding.
    if (settings.last_prompt_app && !framework::is_valid_utf8(*settings.last_prompt_app))
        return framework::Error{"invalid data: the application name is not valid UTF-8"};
    return framework::files::replace_file(path, settings_text(settings));
}

}  // namespace meeting_detect
