// Who made a page-command call, and which navigations may reach the built-in
// pages. Both are judged from plain addresses, so every backend decides the
// same way.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/base/url.hpp"

namespace framework {

// True when `address` is served by the built-in page scheme. Only the scheme
// counts, read from the text itself, so an address that the URL parser would
// refuse but the web engine would still load is judged all the same.
bool is_built_in_address(std::string_view address);

// The page a web view has committed to showing, read once when it commits,
// so that the calls made while it shows are judged without reading its
// address again.
struct CommittedPage {
    std::string address;     // empty before anything committed
    bool built_in = false;   // is_built_in_address(address)
    std::optional<Url> url;  // the address parsed, when it parses
    Origin origin;           // the parsed address's; opaque when it does not parse
};
std::shared_ptr<const CommittedPage> committed_page(std::string address);

// Who made a page-command call.
struct Caller {
    enum class Kind {
        local,    // a built-in page
        remote,   // a page of the committed page's origin
        refused,  // anything else: the call is answered with an error
    };
    Kind kind = Kind::refused;
    // The calling document's parsed address (the committed page's, or
    // `parsed`'s of identify_caller); null when refused, and for a local
    // caller whose address does not parse.
    const Url* url = nullptr;
};

// Judges a call by two addresses that must agree: `document_url`, the address
// of the document that made the call, as the bridge read it where the page
// cannot reach; and `committed`, the page the web view has committed to
// showing. A call is local only when both are built-in pages, and remote only
// when both are of one tuple origin. Anything else (a document still running
// after the web view committed to another page, an opaque origin, an address
// that is missing or does not parse) is refused. A document whose address is
// the committed page's own text is judged without parsing and without
// allocating; another address is parsed into `parsed`.
Caller identify_caller(std::string_view document_url, const CommittedPage& committed, std::optional<Url>& parsed);

// Whether a shell window's web view may go to `target`. Navigations to a
// built-in page go ahead only when the program itself asked for this one
// (`started_by_program`), or when the page that the web view shows
// (`committed_url`) is itself a built-in page; a redirect never leads to one.
// Every navigation elsewhere is not this rule's business.
bool may_navigate(std::string_view target, std::string_view committed_url, bool redirect, bool started_by_program);

}  // namespace framework
