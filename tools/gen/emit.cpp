/*
 * Reads whole files and turns bytes and doubles into C++ source text. sv wraps cpp_literal, and
 * number keeps integral doubles as floating literals.
 */
#include "gen/emit.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace gen {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Fail("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string cpp_literal(std::string_view bytes) {
    std::string out = "\"";
    std::size_t line = 0;
    for (unsigned char c : bytes) {
        // The check runs before each byte, so a line can reach 99 characters. The adjacent
        // literals concatenate, so the bytes are unchanged.
        if (line >= 96) {
            out += "\"\n    \"";
            line = 0;
        }
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == ' ' || c == '.' || c == ',' || c == ':' || c == '/' || c == '-' ||
                     c == '_' || c == '#' || c == '@' || c == '=' || c == '+';
        if (plain) {
            out.push_back(static_cast<char>(c));
            line += 1;
        } else {
            char esc[5];
            // 255 is 377 in octal, so every escape is exactly four characters and fits the
            // five-byte buffer with its NUL. For example, '"' becomes \042.
            std::snprintf(esc, sizeof esc, "\\%03o", c);
            out += esc;
            line += 4;
        }
    }
    out += "\"";
    return out;
}

std::string sv(std::string_view bytes) { return "sv(" + cpp_literal(bytes) + ")"; }

std::string number(double value) {
    std::ostringstream out;
    out.precision(17);
    out << value;
    std::string text = out.str();
    // Integral values print without a point, so 800 becomes "800.0".
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace gen
