#include "lib/internal.hpp"

#include <string>

#include "framework/base/json.hpp"

namespace kestrova {

namespace {

framework::Error refused(std::string_view setting, const std::string& why) {
    // The setting is quoted as a JSON literal so that control characters in
    // it cannot break the one line this message becomes.
    return framework::Error{"the service origin " + framework::json::string_literal(setting) +
                            " is not a bare https origin: " + why};
}

}  // namespace

framework::Result<framework::Url> service_root(std::string_view setting) {
    auto url = framework::Url::parse(setting);
    if (!url) return refused(setting, "it does not parse as a URL (" + url.error().message + ")");
    if (url->scheme() != "https") return refused(setting, "its scheme is " + std::string(url->scheme()) + ", not https");
    if (!url->username().empty() || !url->password().empty()) return refused(setting, "it holds user information");
    if (auto port = url->port()) return refused(setting, "it names port " + std::to_string(*port) + ", not 443");
    if (url->query()) return refused(setting, "it has a query");
    if (url->fragment()) return refused(setting, "it has a fragment");
    if (url->path() != "/") return refused(setting, "it has a path");
    // Every address of the service is the setting followed by a path, so
    // the setting followed by "/" must be the root itself: this refuses a
    // trailing slash, and anything after the host that the parser drops
    // (white space, control characters) but a following path would not.
    const std::string root = url->origin().serialize() + "/";
    auto joined = framework::Url::parse(std::string(setting) + "/");
    if (!joined || joined->href() != root) {
        const char last = setting.empty() ? '\0' : setting.back();
        return refused(setting, last == '/' || last == '\\' ? "it ends with a slash"
                                                            : "it has white space or control characters after the host");
    }
    return framework::Url::parse(root);
}

}  // namespace kestrova
