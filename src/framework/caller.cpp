#include "framework/caller.hpp"

#include "framework/page_scheme.hpp"

namespace framework {

namespace {

// The scheme of `address` as a URL parser reads it: leading C0 controls and
// spaces and every tab or newline left out, lower-cased, up to the first ':'.
// Nothing when there is no ':'.
std::string scheme_of(std::string_view address) {
    std::size_t start = 0;
    while (start < address.size() && static_cast<unsigned char>(address[start]) <= 0x20) ++start;
    std::string scheme;
    for (std::size_t i = start; i < address.size(); ++i) {
        char c = address[i];
        if (c == ':') return scheme;
        if (c == '\t' || c == '\n' || c == '\r') continue;
        scheme += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    return {};
}

}  // namespace

bool is_built_in_address(std::string_view address) { return scheme_of(address) == built_in_page_scheme; }

Caller identify_caller(std::string_view document_url, std::string_view committed_url) {
    if (document_url.empty() || committed_url.empty()) return {};
    bool document_local = is_built_in_address(document_url);
    bool committed_local = is_built_in_address(committed_url);
    if (document_local && committed_local) return {Caller::Kind::local, {}, std::string(document_url)};
    if (document_local || committed_local) return {};
    auto document = Url::parse(document_url);
    auto committed = Url::parse(committed_url);
    if (!document || !committed) return {};
    Origin origin = document->origin();
    // Opaque origins are equal to nothing, so they never get past this.
    if (!(origin == committed->origin())) return {};
    return {Caller::Kind::remote, std::move(origin), document->href()};
}

bool may_navigate(std::string_view target, std::string_view committed_url, bool redirect, bool started_by_program) {
    if (!is_built_in_address(target)) return true;
    if (redirect) return false;
    return started_by_program || is_built_in_address(committed_url);
}

}  // namespace framework
