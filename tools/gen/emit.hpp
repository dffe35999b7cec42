// Shared helpers of the generator's steps: reading inputs and writing C++
// source text.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace gen {

struct Fail : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string read_file(const std::filesystem::path& path);

// A C++ string literal that holds `bytes` exactly. Every byte outside a
// small safe set is written as a three-digit octal escape, so no input can
// end the literal, form a trigraph or run into the next escape.
std::string cpp_literal(std::string_view bytes);

// `sv("...")`: a std::string_view of exactly `bytes`, embedded NULs included.
std::string sv(std::string_view bytes);

// A double as a C++ floating literal.
std::string number(double value);

// What every step needs: where the sources are and the deployment settings.
struct Inputs {
    std::filesystem::path source_dir;
    std::string origin, pubkey;
};

}  // namespace gen
