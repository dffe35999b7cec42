// Semantic versions (semver.org 2.0.0).
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/base/result.hpp"

namespace framework {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // pre-release identifiers without the leading '-', or empty
    std::string build;  // build metadata without the leading '+', or empty

    static Result<Version> parse(std::string_view text);
    std::string to_string() const;

    // Precedence as semver defines it; build metadata does not count.
    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

}  // namespace framework
