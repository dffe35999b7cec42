/*
 * Serves pages compiled into the program as Brotli-compressed blobs. page_keys turns a URL path
 * into an ordered list of candidate keys. lookup_page tries each key against the table and returns
 * the first matching entry that expands. page_source wraps lookup and key listing into the
 * callbacks the application context expects. Nothing is cached, so every lookup decompresses
 * again.
 */
#include "lib/pages.hpp"

#include <cstdint>

#include <brotli/decode.h>

#include "framework/base/text.hpp"
#include "framework/base/utf8.hpp"

namespace kestrova {

namespace {

constexpr std::string_view fallback_key = "/index.html";

// Adds a leading slash only when it is missing, so "about" becomes "/about".
std::string key_for(std::string name) {
    if (!name.starts_with('/')) name.insert(name.begin(), '/');
    return name;
}

}  // namespace

std::vector<std::string> page_keys(std::string_view path) {
    // Only one trailing slash is dropped. For example, "/about/" becomes "/about", then "about",
    // giving "/about", "/about.html", "/about/index.html" and "/index.html"; "/" gives
    // "/index.html" first.
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string name = framework::decode_utf8(framework::percent_decode(path));
    if (name.empty()) name = "index.html";
    else if (name.starts_with('/')) name.erase(0, 1);
    // The fallback comes last, so an unknown path still yields the index page when the table has
    // one.
    return {key_for(name), key_for(name + ".html"), key_for(name + "/index.html"), std::string(fallback_key)};
}

std::optional<std::string> expand_page(std::string_view brotli) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::string out;
    auto* next_in = reinterpret_cast<const std::uint8_t*>(brotli.data());
    std::size_t available_in = brotli.size();
    BrotliDecoderResult result;
    // Decodes in 16 KiB chunks while the decoder reports a full output buffer; each pass appends
    // only the bytes written, sizeof buffer minus available_out.
    do {
        std::uint8_t buffer[16384];
        std::uint8_t* next_out = buffer;
        std::size_t available_out = sizeof buffer;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out,
                                               nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    // Anything but a complete stream with no bytes left over is corrupt.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    return out;
}

std::optional<std::string> lookup_page(PageTable table, std::string_view path) {
    for (const std::string& key : page_keys(path)) {
        for (const auto& entry : table) {
            if (entry.key != key) continue;
            // When a matching entry fails to expand, later entries with the same key are still
            // tried before moving on to the next key.
            if (auto page = expand_page(entry.brotli)) return page;
        }
    }
    return std::nullopt;
}

framework::PageSource page_source(PageTable table) {
    framework::PageSource source;
    source.setup = [] {};
    // The span is captured by value, which copies only the view, so the entries it points to must
    // outlive the source.
    source.lookup = [table](std::string_view path) { return lookup_page(table, path); };
    source.list = [table] {
        std::vector<std::string> keys;
        // Lists the raw table keys, not the candidate keys page_keys derives.
        for (const auto& entry : table) keys.emplace_back(entry.key);
        return keys;
    };
    source.csp_hashes = [] { return std::vector<std::string>{}; };
    return source;
}

framework::PageSource builtin_page_source() {
    return page_source(PageTable(generated::pages, generated::page_count));
}

}  // namespace kestrova
