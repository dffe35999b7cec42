// The built-in page table: the two pages compiled into the program, served
// to shell windows under the built-in page scheme.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/context.hpp"
#include "lib/generated.hpp"

namespace kestrova {

// Entries keyed by path ("/index.html"), each page Brotli-compressed.
using PageTable = std::span<const generated::CompressedPage>;

// The keys to try, in order, for the path of a built-in page URL: the one
// "/" at the end dropped, percent-decoded (bytes that are not UTF-8 become
// U+FFFD), then the name itself, with ".html", with "/index.html", and
// finally "/index.html".
std::vector<std::string> page_keys(std::string_view path);

// The expanded page, or nothing when `brotli` does not expand.
std::optional<std::string> expand_page(std::string_view brotli);

// The page for the path of a built-in page URL: the first of its keys that
// is in the table and expands. Each call expands the page anew.
std::optional<std::string> lookup_page(PageTable table, std::string_view path);

// The table as the application context's page source: lookup takes the path
// of a built-in page URL; no security-policy hashes.
framework::PageSource page_source(PageTable table);

// The pages compiled into this build.
framework::PageSource builtin_page_source();

}  // namespace kestrova
