/*
 * Tests external_microphone_users against a FixedSystem, whose answers, failure statuses and query
 * counters each test sets. Entries are dropped when they are this process, a process whose
 * responsible pid is this process, or a process whose pid or input state cannot be read or does
 * not show running input. A failed list query ends the call with an error naming the call and its
 * status. Names come from rules tried in order, and results are stably sorted by name bytes, with
 * adjacent entries of one pid merged. process_name_from_pid trims and maps raw short names.
 */
#include "meeting_detect/microphone_users.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/fixed_system.hpp"

using meeting_detect::MicrophoneUser;
using platform::FixedProcess;
using platform::FixedSystem;

namespace {

// The pid passed as the caller's own process; entries with it, or whose responsible pid is it, are
// excluded.
constexpr std::uint32_t own_pid = 100;

// Answers of the substitute responsible-process function; a pid that is not
// in the table runs on its own behalf.
std::map<std::int32_t, std::int32_t> responsible_table;
// Reads the table at call time, so a test can fill it after installing this function.
std::int32_t responsible_from_table(std::int32_t pid) {
    auto it = responsible_table.find(pid);
    return it == responsible_table.end() ? pid : it->second;
}

class MicrophoneUsers : public testing::Test {
protected:
    // The table is global, so it is emptied before each test installs the function.
    void SetUp() override {
        responsible_table.clear();
        system.responsible = responsible_from_table;
    }
    // A fresh Lookup per call, so no cached responsible function carries over from an earlier
    // call.
    framework::Result<std::vector<MicrophoneUser>> users() {
        meeting_detect::Lookup lookup;
        return meeting_detect::external_microphone_users(system, lookup, own_pid);
    }
    // One capturing process with this bundle identifier and short name.
    void add(platform::AudioObjectId id, std::int32_t pid, std::optional<std::string> bundle,
             std::optional<std::string> short_name = std::nullopt) {
        // A short name is stored only when one is given; otherwise the process has no readable
        // short name.
        system.add(id, FixedProcess{.pid = pid, .bundle_id = std::move(bundle)});
        if (short_name) system.short_names[pid] = *short_name;
    }
    FixedSystem system;
};

// An empty list ends after the one list query, with no queries per process.
TEST_F(MicrophoneUsers, AnEmptyListAsksNothingElse) {
    EXPECT_EQ(*users(), std::vector<MicrophoneUser>{});
    EXPECT_EQ(system.audio_queries, 1);
}

// A status from the size query or the data query ends the call with an error naming that call and
// the status; a failed size query stops after one audio query.
TEST_F(MicrophoneUsers, AFailedListQueryGivesItsErrorText) {
    system.list_size = platform::Answer<std::uint32_t>{-50, 0};
    auto failed = users();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "AudioObjectGetPropertyDataSize failed: -50");
    EXPECT_EQ(system.audio_queries, 1);

    system.list_size.reset();
    add(1, 500, "us.zoom.xos");
    system.list_status = 7;
    failed = users();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "AudioObjectGetPropertyData failed: 7");
}

// Excluded here: the own pid, a helper whose responsible pid is the own pid, running_input of 0 or
// 2, a failed running-input query and a failed pid query. A responsible answer of -1 is ignored,
// so pid 701 stays.
TEST_F(MicrophoneUsers, KeepsOnlyOtherProcessesWhoseInputRuns) {
    add(1, own_pid, "us.zoom.xos");                      // this process
    add(2, 201, "com.apple.WebKit.WebContent");          // its own web view helper
    responsible_table[201] = own_pid;
    system.add(3, FixedProcess{.pid = 301, .running_input = 0, .bundle_id = "com.hnc.Discord"});
    system.add(4, FixedProcess{.pid = 401, .running_input_status = 5, .bundle_id = "com.hnc.Discord"});
    system.add(5, FixedProcess{.pid = 501, .running_input = 2, .bundle_id = "com.hnc.Discord"});
    system.add(6, FixedProcess{.pid = 601, .pid_status = 9, .bundle_id = "com.hnc.Discord"});
    add(7, 701, "com.slack.Slack");
    responsible_table[701] = -1;  // an answer below 1 excludes nothing
    // The list is read with room for two more entries than it holds.
    system.list_size = platform::Answer<std::uint32_t>{0, static_cast<std::uint32_t>(4 * (system.list.size() + 2))};
    EXPECT_EQ(*users(), (std::vector<MicrophoneUser>{{"Slack", 701}}));
}

// One naming case for a single process with pid 4242. `responsible` sets its table entry and
// `responsible_short` that pid's short name, and lookup_found false means no responsible function
// is found.
struct NamingCase {
    const char* name;
    std::optional<std::string> bundle_id;
    std::optional<std::string> own_short_name;
    std::optional<std::int32_t> responsible;        // pid of the responsible process
    std::optional<std::string> responsible_short;   // its short name
    bool lookup_found = true;
    std::string expected;
};

// Makes gtest print the case name instead of the struct's bytes.
void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.name; }

class Naming : public testing::TestWithParam<NamingCase> {};

TEST_P(Naming, FollowsTheRulesInOrder) {
    const auto& c = GetParam();
    responsible_table.clear();
    FixedSystem system;
    // A null function makes the responsible lookup find nothing.
    system.responsible = c.lookup_found ? responsible_from_table : nullptr;
    constexpr std::int32_t pid = 4242;
    system.add(1, FixedProcess{.pid = pid, .bundle_id = c.bundle_id});
    if (c.own_short_name) system.short_names[pid] = *c.own_short_name;
    if (c.responsible) responsible_table[pid] = *c.responsible;
    if (c.responsible && c.responsible_short) system.short_names[*c.responsible] = *c.responsible_short;
    meeting_detect::Lookup lookup;
    auto users = meeting_detect::external_microphone_users(system, lookup, own_pid);
    ASSERT_TRUE(users);
    EXPECT_EQ(*users, (std::vector<MicrophoneUser>{{c.expected, pid}}));
}

// Order shown: the table name, then the responsible process's short name, the own short name, the
// last bundle part, and finally "Process <pid>". A responsible pid of 0, or one equal to the
// process, is skipped, and a blank own short name gives an empty name. GPU helpers take their
// owner's name or else "Browser", and the table matches whole identifiers case-sensitively.
INSTANTIATE_TEST_SUITE_P(
    Cases, Naming,
    testing::Values(
        NamingCase{"webkit_helper_of_safari", "com.apple.WebKit.GPU", "com.apple.WebKi", 300, "Safari", true, "Safari"},
        NamingCase{"webkit_helper_without_lookup", "com.apple.WebKit.GPU", std::nullopt, 300, "Safari", false, "Browser"},
        NamingCase{"webkit_helper_unnamed_owner", "com.apple.WebKit.GPU", "x", 300, std::nullopt, true, "Browser"},
        NamingCase{"webkit_networking_own_name", "com.apple.WebKit.Networking", "WebNet", 300, std::nullopt, true, "WebNet"},
        NamingCase{"webkit_networking_last_part", "com.apple.WebKit.Networking", std::nullopt, 300, std::nullopt, true, "Networking"},
        NamingCase{"table_wins_over_names", "us.zoom.xos", "anything", 300, "Other", true, "Zoom"},
        NamingCase{"table_is_case_sensitive", "US.ZOOM.XOS", std::nullopt, std::nullopt, std::nullopt, true, "XOS"},
        NamingCase{"table_has_no_prefix_match", "com.apple.SafariX", "SafariX", std::nullopt, std::nullopt, true, "SafariX"},
        NamingCase{"responsible_before_own_name", "com.example.Meeting", "Helper", 300, "Meeting Desk", true, "Meeting Desk"},
        NamingCase{"own_short_name", "com.example.Meeting", "Meeting Desk", std::nullopt, std::nullopt, true, "Meeting Desk"},
        NamingCase{"responsible_is_itself", "com.example.Meeting", "Meeting Desk", 4242, std::nullopt, true, "Meeting Desk"},
        NamingCase{"bundle_last_part", "com.example.Meeting", std::nullopt, std::nullopt, std::nullopt, true, "Meeting"},
        NamingCase{"bundle_without_dot", "meeting", std::nullopt, std::nullopt, std::nullopt, true, "meeting"},
        NamingCase{"bundle_ending_in_dot", "com.example.", std::nullopt, std::nullopt, std::nullopt, true, ""},
        NamingCase{"empty_short_name_counts", "com.example.Meeting", "   ", std::nullopt, std::nullopt, true, ""},
        NamingCase{"no_bundle_responsible", std::nullopt, "helper", 300, "zoom.us", true, "Zoom"},
        NamingCase{"no_bundle_own_name", std::nullopt, "firefox", std::nullopt, std::nullopt, true, "Firefox"},
        NamingCase{"no_bundle_nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, "Process 4242"},
        NamingCase{"responsible_zero_ignored", std::nullopt, std::nullopt, 0, "kernel", true, "Process 4242"}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed size query, a failed data query and a null identifier all leave the process with no
// bundle identifier, so it falls through to the pid name.
TEST_F(MicrophoneUsers, ABundleIdentifierThatCannotBeReadCountsAsNone) {
    system.add(1, FixedProcess{.pid = 11, .bundle_id = "us.zoom.xos", .bundle_id_size_status = 3});
    system.add(2, FixedProcess{.pid = 12, .bundle_id = "us.zoom.xos", .bundle_id_status = 3});
    system.add(3, FixedProcess{.pid = 13, .bundle_id = "us.zoom.xos", .bundle_id_null = true});
    EXPECT_EQ(*users(), (std::vector<MicrophoneUser>{{"Process 11", 11}, {"Process 12", 12}, {"Process 13", 13}}));
}

// Names compare as raw bytes, so the empty name comes first and the name starting with byte 0xC3
// comes after every ASCII name.
TEST_F(MicrophoneUsers, SortsStablyByBytesAndMergesNeighboursOfOnePid) {
    add(1, 500, "us.zoom.xos");
    add(2, 500, "us.zoom.xos");                   // the same pid and name next to it: merged
    add(3, 400, "com.slack.Slack");
    add(4, 900, "us.zoom.caphost");               // equal names keep the order found
    add(5, 600, "com.example.Zoom Rooms");
    add(6, 700, "com.example.");                  // the empty name sorts first
    add(7, 400, "com.example.\xc3\x89lan");       // pid 400 again, not a neighbour: kept
    EXPECT_EQ(*users(), (std::vector<MicrophoneUser>{{"", 700},
                                                     {"Slack", 400},
                                                     {"Zoom", 500},
                                                     {"Zoom", 900},
                                                     {"Zoom Rooms", 600},
                                                     {"\xc3\x89lan", 400}}));
}

// The first of the equal names, pid 900, is found before pid 500 and stays before it rather than
// being ordered by pid.
TEST_F(MicrophoneUsers, EqualNamesKeepTheOrderFoundWhateverTheirPids) {
    add(1, 900, "us.zoom.xos");
    add(2, 500, "us.zoom.caphost");
    add(3, 400, "com.slack.Slack");
    EXPECT_EQ(*users(), (std::vector<MicrophoneUser>{{"Slack", 400}, {"Zoom", 900}, {"Zoom", 500}}));

    // A list long enough that only a stable sort keeps equal names in place.
    FixedSystem many;
    std::vector<MicrophoneUser> slack, zoom;
    // Pids count down from 2000 and names alternate, so an unstable sort could reorder equal
    // names; the expected list is every Slack entry in found order followed by every Zoom entry.
    for (std::int32_t i = 0; i < 24; ++i) {
        const std::int32_t pid = 2000 - i;
        const bool is_zoom = i % 2 == 0;
        many.add(static_cast<platform::AudioObjectId>(i + 1),
                 FixedProcess{.pid = pid, .bundle_id = is_zoom ? "us.zoom.xos" : "com.slack.Slack"});
        (is_zoom ? zoom : slack).push_back({is_zoom ? "Zoom" : "Slack", pid});
    }
    slack.insert(slack.end(), zoom.begin(), zoom.end());
    meeting_detect::Lookup lookup;
    EXPECT_EQ(*meeting_detect::external_microphone_users(many, lookup, own_pid), slack);
}

// A Lookup caches the search for the responsible function, so two calls sharing one Lookup search
// only once.
TEST_F(MicrophoneUsers, TheResponsibleFunctionIsLookedUpOnce) {
    add(1, 11, std::nullopt, "a");
    add(2, 12, std::nullopt, "b");
    meeting_detect::Lookup lookup;
    ASSERT_TRUE(meeting_detect::external_microphone_users(system, lookup, own_pid));
    ASSERT_TRUE(meeting_detect::external_microphone_users(system, lookup, own_pid));
    EXPECT_EQ(system.responsible_lookups, 1);

    FixedSystem without;  // a lookup that found nothing stays absent
    meeting_detect::Lookup absent;
    EXPECT_EQ(meeting_detect::responsible_pid(without, absent, 5), std::nullopt);
    without.responsible = responsible_from_table;
    // Installing the function after a failed search has no effect: the cached absence is kept.
    EXPECT_EQ(meeting_detect::responsible_pid(without, absent, 5), std::nullopt);
}

// A raw short name and the expected result, which is nullopt when the bytes are not valid UTF-8.
struct ShortNameCase {
    const char* name;
    std::string raw;
    std::optional<std::string> expected;
};

void PrintTo(const ShortNameCase& c, std::ostream* os) { *os << c.name; }

class ShortNames : public testing::TestWithParam<ShortNameCase> {};

// Each raw name is given as the short name of pid 77.
TEST_P(ShortNames, AreTrimmedAndNormalised) {
    FixedSystem system;
    system.short_names[77] = GetParam().raw;
    EXPECT_EQ(meeting_detect::process_name_from_pid(system, 77), GetParam().expected);
}

// Reading stops at a NUL or after 16 bytes, trailing spaces are trimmed but leading ones kept, and
// known short names map to display names. Invalid UTF-8 gives nothing; 15 ASCII bytes plus a
// two-byte character make 17 bytes, so the cut at 16 leaves a lone lead byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShortNames,
    testing::Values(ShortNameCase{"chrome_helper_cut", "Google Chrome He", "Google Chrome"},
                    ShortNameCase{"edge_cut", "Microsoft Edge H", "Microsoft Edge"},
                    ShortNameCase{"brave", "Brave Browser", "Brave"},
                    ShortNameCase{"plugin_container", "plugin-container", "Firefox"},
                    ShortNameCase{"teams", "Microsoft Teams", "Microsoft Teams"},
                    ShortNameCase{"firefox_lower", "firefox", "Firefox"},
                    ShortNameCase{"firefox_stays", "Firefox", "Firefox"},
                    ShortNameCase{"zoom", "zoom.us", "Zoom"},
                    ShortNameCase{"zoom_trailing_space", "zoom.us ", "Zoom"},
                    ShortNameCase{"zoom_trailing_unicode_space", "zoom.us\xe3\x80\x80\xc2\xa0", "Zoom"},
                    ShortNameCase{"zoom_leading_space", " zoom.us", " zoom.us"},
                    ShortNameCase{"cpthost", "CptHost", "Zoom"},
                    ShortNameCase{"msteams", "MSTeams", "Microsoft Teams"},
                    ShortNameCase{"white_space_only", " \t ", ""},
                    ShortNameCase{"empty", "", ""},
                    ShortNameCase{"ends_at_nul", std::string("zoom.us\0junk", 12), "Zoom"},
                    ShortNameCase{"sixteen_bytes_without_nul", "abcdefghijklmnopXYZ", "abcdefghijklmnop"},
                    ShortNameCase{"not_utf8", "zoom\xff", std::nullopt},
                    ShortNameCase{"utf8_cut_at_16_bytes", "abcdefghijklmno\xc3\xa9", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A pid with no short name gives nullopt, whereas an empty short name gives an empty string.
TEST(ShortNames, AnUnreadableRecordGivesNothing) {
    FixedSystem system;
    EXPECT_EQ(meeting_detect::process_name_from_pid(system, 77), std::nullopt);
}

}  // namespace
