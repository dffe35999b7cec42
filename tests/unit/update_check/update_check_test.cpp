// The texts of the update check.
#include <gtest/gtest.h>

#include "lib/update_check.hpp"

using kestrova::offer_message;
using kestrova::updater_check_error;

TEST(OfferMessage, NotesTrimmedOrLeftOut) {
    struct Case {
        std::optional<std::string> notes;
        std::string message;
    };
    const std::string without = "Version 0.1.4 is available. Install it now and restart?";
    const Case cases[] = {
        {std::nullopt, without},
        {"", without},
        {" \t\n\r ", without},
        {"\u00a0\u3000\u2003", without},  // Unicode white space only
        {"\u200a\u2000", without},            // the ends of the U+2000..U+200A run
        {"\u200aNew.\u200a", "Version 0.1.4 is available.\n\nNew.\n\nInstall it now and restart?"},
        {"\u200bNew.\u200b",  // the zero-width space is no white space
         "Version 0.1.4 is available.\n\n\u200bNew.\u200b\n\nInstall it now and restart?"},
        {"  Faster start.\n\nFewer crashes.  ",
         "Version 0.1.4 is available.\n\nFaster start.\n\nFewer crashes.\n\nInstall it now and restart?"},
        {"\u2003<b>\"x\" & 'y'</b>\u00a0",
         "Version 0.1.4 is available.\n\n<b>\"x\" & 'y'</b>\n\nInstall it now and restart?"},  // neither escaped nor cut
        {"caf\u00e9", "Version 0.1.4 is available.\n\ncaf\u00e9\n\nInstall it now and restart?"},
    };
    for (const auto& c : cases) EXPECT_EQ(offer_message("0.1.4", c.notes), c.message) << c.notes.value_or("<none>");
}

TEST(CheckError, NoReleaseAnd404BecomeTheDeployText) {
    const std::string fixed =
        "Could not reach the update server. Deploy public/desktop/latest.json to kestrova.example, then try again.";
    struct Case {
        std::string error;
        std::string shown;
    };
    const Case cases[] = {
        {"Could not fetch a valid release JSON from the remote", fixed},
        {"something 404 something", fixed},
        {"error sending request for url (https://kestrova.example/desktop/latest.json): Could not resolve host",
         "error sending request for url (https://kestrova.example/desktop/latest.json): Could not resolve host"},
        {"missing field `version`", "missing field `version`"},
        {"Valid Release json", "Valid Release json"},  // the tests are case-sensitive
    };
    for (const auto& c : cases) EXPECT_EQ(updater_check_error(framework::Error{c.error}), c.shown) << c.error;
    EXPECT_EQ(updater_check_error(framework::Error{"404"}, "other.test"),
              "Could not reach the update server. Deploy public/desktop/latest.json to other.test, then try again.");
}
