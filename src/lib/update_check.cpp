/*
 * Runs the update check. It asks the updater for an offer and turns check failures into text a
 * user can read. It shows the offer with release notes trimmed of Unicode White_Space and, on
 * acceptance, downloads, installs and restarts. The trimming helpers match the UTF-8 bytes of
 * white-space characters directly, at the start of the text and within its last three bytes.
 */
#include "lib/update_check.hpp"

#include "framework/updater/updater.hpp"
#include "framework/windows/dialogs.hpp"
#include "framework/base/url.hpp"
#include "lib/generated.hpp"

namespace kestrova {
namespace {

// The length of a Unicode White_Space character at the start of `text`, or 0.
std::size_t white_space_at(std::string_view text) {
    if (text.empty()) return 0;
    auto c = static_cast<unsigned char>(text[0]);
    // Space and tab through carriage return are one byte each.
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    auto starts = [&](std::string_view s) { return text.substr(0, s.size()) == s; };
    for (std::string_view s : {"\u0085", "\u00a0", "\u1680", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"})
        if (starts(s)) return s.size();
    if (text.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(text[1]) == 0x80 &&
        static_cast<unsigned char>(text[2]) >= 0x80 && static_cast<unsigned char>(text[2]) <= 0x8a)
        return 3;  // U+2000..U+200A
    return 0;
}

// The length of a Unicode White_Space character that ends `text`, or 0.
std::size_t white_space_before_end(std::string_view text) {
    // Tries suffixes of 1, 2 and 3 bytes, and a suffix counts only when it is exactly one
    // character. For example, text ending C2 A0 fails at n=1, because A0 alone matches nothing,
    // and matches at n=2.
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n)
        if (white_space_at(text.substr(text.size() - n)) == n) return n;
    return 0;
}

std::string trim_white_space(std::string_view text) {
    while (std::size_t n = white_space_at(text)) text.remove_prefix(n);
    while (std::size_t n = white_space_before_end(text)) text.remove_suffix(n);
    return std::string(text);
}

std::string service_host() {
    auto origin = framework::Url::parse(generated::service_origin);
    // When the generated origin does not parse, its raw text stands in as the host.
    return origin ? std::string(origin->host()) : std::string(generated::service_origin);
}

}  // namespace

std::string updater_check_error(framework::Error error, std::string_view host) {
    const std::string& text = error.message;
    // Matching is by substring, so any message containing "404" or "valid release JSON" gets the
    // deployment hint.
    if (text.find("valid release JSON") != std::string::npos || text.find("404") != std::string::npos)
        return "Could not reach the update server. Deploy public/desktop/latest.json to " + std::string(host) +
               ", then try again.";
    return std::move(error.message);
}

std::string updater_check_error(framework::Error error) { return updater_check_error(std::move(error), service_host()); }

std::string offer_message(const std::string& version, const std::optional<std::string>& notes) {
    std::string trimmed = trim_white_space(notes.value_or(""));
    if (trimmed.empty()) return "Version " + version + " is available. Install it now and restart?";
    return "Version " + version + " is available.\n\n" + trimmed + "\n\nInstall it now and restart?";
}

void show_message(const framework::AppHandle& app, const std::string& title, const std::string& message) {
    (void)app.message_box(framework::MessageBox{title, message, std::nullopt});
}

framework::Result<void> check_for_update(const framework::AppHandle& app, bool user_initiated) {
    auto updater = app.updater();
    if (!updater) return updater.error();
    auto offer = framework::updater::check(*updater);
    if (!offer) return framework::Error{updater_check_error(offer.error())};
    // An empty offer means no newer version; only a check the user asked for says so.
    if (!*offer) {
        if (user_initiated) show_message(app, "Kestrova", "You're on the latest version.");
        return framework::success();
    }
    auto accepted = app.message_box(framework::MessageBox{
        "Update available", offer_message((*offer)->version, (*offer)->notes), std::pair{std::string("Update"), std::string("Later")}});
    // A failed message box and "Later" both end as success with nothing installed.
    if (!accepted || !*accepted) return framework::success();
    // The progress and finish callbacks are empty, so the download shows no progress.
    if (auto installed = framework::updater::download_and_install(*updater, **offer, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
        !installed)
        return installed.error();
    app.restart();
}

// The outcome, including any error, is dropped, so a start-up check never reports a failure.
void startup_update_check(framework::AppHandle app) { (void)check_for_update(app, false); }

}  // namespace kestrova
