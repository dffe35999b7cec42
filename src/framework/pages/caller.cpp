#include "framework/pages/caller.hpp"

#include "framework/pages/page_scheme.hpp"

namespace framework {

namespace {

// True when the scheme of `address`, as a URL parser reads it, is `scheme`
// (lower case): leading C0 controls and spaces and every tab or newline left
// out, compared without case, up to the first ':'. An address without ':'
// has no scheme.
bool has_scheme(std::string_view address, std::string_view scheme) noexcept {
    std::size_t start = 0;
    while (start < address.size() && static_cast<unsigned char>(address[start]) <= 0x20) ++start;
    std::size_t matched = 0;
    for (std::size_t i = start; i < address.size(); ++i) {
        char c = address[i];
        if (c == ':') return matched == scheme.size();
        if (c == '\t' || c == '\n' || c == '\r') continue;
        char lower = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        if (matched == scheme.size() || scheme[matched] != lower) return false;
        ++matched;
    }
    return false;
}

}  // namespace

bool is_built_in_address(std::string_view address) { return has_scheme(address, built_in_page_scheme); }

std::shared_ptr<const CommittedPage> committed_page(std::string address) {
    auto page = std::make_shared<CommittedPage>();
    page->built_in = is_built_in_address(address);
    if (auto url = Url::parse(address)) {
        page->origin = url->origin();
        page->url = std::move(*url);
    }
    page->address = std::move(address);
    return page;
}

Caller identify_caller(std::string_view document_url, const CommittedPage& committed, std::optional<Url>& parsed) {
    if (document_url.empty() || committed.address.empty()) return {};
    const bool same = document_url == committed.address;
    const bool document_local = same ? committed.built_in : is_built_in_address(document_url);
    if (document_local != committed.built_in) return {};
    // The document's address parsed: the committed page's own when it is the same text.
    auto document = [&]() -> const Url* {
        if (same) return committed.url ? &*committed.url : nullptr;
        auto url = Url::parse(document_url);
        if (!url) return nullptr;
        parsed = std::move(*url);
        return &*parsed;
    };
    if (document_local) return {Caller::Kind::local, document()};
    const Url* url = document();
    // Opaque origins are equal to nothing, so they never get past this.
    if (!url || committed.origin.opaque) return {};
    if (!same && !(url->origin() == committed.origin)) return {};
    return {Caller::Kind::remote, url};
}

bool may_navigate(std::string_view target, std::string_view committed_url, bool redirect, bool started_by_program) {
    if (!is_built_in_address(target)) return true;
    if (redirect) return false;
    return started_by_program || is_built_in_address(committed_url);
}

}  // namespace framework
