// The framework's menu model: finding items through submenus, check states
// set by the program and flipped by the user, and the menu event handler.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "framework/windows/menu.hpp"
#include "framework/base/tasks.hpp"
#include "recording_backend.hpp"

namespace {

using framework::MenuEntry;
using framework::MenuRole;

// A recording backend whose toolkit can refuse to show a check state.
class CheckRefusingBackend : public testing_support::RecordingBackend {
public:
    // When set, show_menu_checked fails with this text before the base class records anything, so
    // shown_check_states keeps only states the toolkit accepted.
    std::optional<std::string> check_error;
    framework::Result<void> show_menu_checked(const std::string& id, bool checked) override {
        if (check_error) return framework::Error{*check_error};
        return RecordingBackend::show_menu_checked(id, checked);
    }
};

class MenuModel : public testing::Test {
protected:
    // Menu calls succeed only on a thread marked as main, so each test's thread is marked first.
    void SetUp() override { framework::mark_main_thread(); }

    // File > (Open, Recent > (One, Two check)), separator, About; Edit > Copy.
    void install() {
        // Each builder returns a result that is checked before use; the check item and the Recent
        // submenu are built first because submenu takes finished entries.
        auto two = framework::check_menu_item(app, {.id = "two", .text = "Two", .checked = false});
        ASSERT_TRUE(two);
        auto recent = framework::submenu(app, "Recent", {framework::menu_item("one", "One"), *two});
        ASSERT_TRUE(recent);
        auto file = framework::submenu(app, "File",
                                       {framework::menu_item("open", "Open"), *recent, framework::menu_separator(),
                                        framework::standard_menu_item(MenuRole::about)});
        auto edit = framework::submenu(app, "Edit", {framework::standard_menu_item(MenuRole::copy)});
        ASSERT_TRUE(file && edit);
        ASSERT_TRUE(framework::set_menu_bar(app, {*file, *edit}));
        // Records the id of every event in order; the tests compare this list.
        ASSERT_TRUE(framework::on_menu_event(app, [this](const framework::AppHandle&, const framework::MenuEvent& e) {
            events.push_back(e.id);
        }));
    }

    std::shared_ptr<CheckRefusingBackend> backend = std::make_shared<CheckRefusingBackend>();
    framework::AppHandle app{backend};
    std::vector<std::string> events;
};

TEST_F(MenuModel, FindsItemsThroughEverySubmenuAndNothingElse) {
    install();
    auto bar = framework::menu_bar(app);
    ASSERT_TRUE(bar);
    struct Case {
        const char* id;
        std::optional<MenuEntry::Kind> kind;
    };
    for (const Case& c : {Case{"open", MenuEntry::Kind::item}, Case{"one", MenuEntry::Kind::item},
                          Case{"two", MenuEntry::Kind::check}, Case{"Two", std::nullopt},
                          Case{"tw", std::nullopt}, Case{"", std::nullopt}, Case{"missing", std::nullopt}}) {
        // Matches ids exactly, through nested submenus: "two" inside Recent is found, while its
        // text "Two", the prefix "tw", the empty id and an unknown id are not.
        auto item = bar->find(c.id);
        EXPECT_EQ(item.has_value(), c.kind.has_value()) << c.id;
        if (item && c.kind) {
            EXPECT_EQ(item->kind(), *c.kind) << c.id;
        }
    }
}

TEST_F(MenuModel, NoMenuBarUntilOneIsInstalled) {
    EXPECT_FALSE(framework::menu_bar(app));
    install();
    EXPECT_TRUE(framework::menu_bar(app));
    EXPECT_EQ(backend->shown_menu_bars().size(), 1u);
}

TEST_F(MenuModel, AProgramSetCheckStateIsShownAndIsNoClick) {
    install();
    auto two = framework::menu_bar(app)->find("two");
    ASSERT_TRUE(two);
    // Setting the same state twice is still passed to the backend twice, as shown_check_states
    // records below.
    ASSERT_TRUE(two->set_checked(true));
    EXPECT_EQ(*two->is_checked(), true);
    ASSERT_TRUE(two->set_checked(true));
    ASSERT_TRUE(two->set_checked(false));
    EXPECT_EQ(*two->is_checked(), false);
    EXPECT_EQ(backend->shown_check_states(),
              (std::vector<std::pair<std::string, bool>>{{"two", true}, {"two", true}, {"two", false}}));
    // A check state set by the program sends no menu event.
    EXPECT_TRUE(events.empty());
}

TEST_F(MenuModel, ACheckStateTheToolkitRefusesIsNotTaken) {
    install();
    auto two = framework::menu_bar(app)->find("two");
    ASSERT_TRUE(two);
    ASSERT_TRUE(two->set_checked(true));
    backend->check_error = "the toolkit refused";
    auto refused = two->set_checked(false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the toolkit refused");
    // The refused state is not taken: the model keeps true, and the backend recorded nothing more.
    EXPECT_EQ(*two->is_checked(), true);
    EXPECT_EQ(backend->shown_check_states(), (std::vector<std::pair<std::string, bool>>{{"two", true}}));
}

TEST_F(MenuModel, OnlyCheckItemsTakeACheckState) {
    install();
    auto open = framework::menu_bar(app)->find("open");
    ASSERT_TRUE(open);
    // A plain item takes no check state: set_checked fails and is_checked has no value.
    EXPECT_FALSE(open->set_checked(true));
    EXPECT_FALSE(open->is_checked());
    EXPECT_TRUE(backend->shown_check_states().empty());
}

TEST_F(MenuModel, AChosenCheckItemFlipsBeforeTheHandlerHearsOfIt) {
    install();
    std::optional<bool> seen;
    // This handler replaces the one install registered; otherwise each choose would add two ids to
    // events.
    ASSERT_TRUE(framework::on_menu_event(app, [&](const framework::AppHandle& handle, const framework::MenuEvent& e) {
        events.push_back(e.id);
        seen = *framework::menu_bar(handle)->find("two")->is_checked();
    }));
    backend->choose_menu_item(app, "two");
    // The handler already sees true on the first choose, so the backend flipped the mark before
    // calling it.
    EXPECT_EQ(seen, true);
    backend->choose_menu_item(app, "two");
    EXPECT_EQ(seen, false);
    EXPECT_EQ(events, (std::vector<std::string>{"two", "two"}));
}

TEST_F(MenuModel, OnlyItemsOfTheProgramSendEvents) {
    install();
    // Ids that are not in the model, and the empty id, send no event.
    for (const char* id : {"open", "one", "missing", ""}) backend->choose_menu_item(app, id);
    EXPECT_EQ(events, (std::vector<std::string>{"open", "one"}));

    // Submenus have ids of their own (File, Edit, and Recent inside File),
    // but choosing one sends nothing.
    auto bars = backend->shown_menu_bars();
    ASSERT_EQ(bars.size(), 1u);
    const auto& file = bars[0].submenus.at(0);
    // The ids of File, Edit and the Recent submenu inside File, taken from the tree the backend
    // was shown.
    std::vector<std::string> submenu_ids{file.id, bars[0].submenus.at(1).id, file.entries.at(1).id};
    for (const auto& id : submenu_ids) {
        ASSERT_FALSE(id.empty());
        auto found = framework::menu_bar(app)->find(id);
        ASSERT_TRUE(found) << id;
        EXPECT_EQ(found->kind(), MenuEntry::Kind::submenu) << id;
        backend->choose_menu_item(app, id);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"open", "one"}));
}

TEST_F(MenuModel, AMenuBarHoldsSubmenusOnly) {
    // A bar holding a plain item is refused, and nothing is stored in the model or shown by the
    // backend.
    EXPECT_FALSE(framework::set_menu_bar(app, {framework::menu_item("open", "Open")}));
    EXPECT_FALSE(framework::menu_bar(app));
    EXPECT_TRUE(backend->shown_menu_bars().empty());
}

TEST_F(MenuModel, MenusAreReachedOnTheMainThreadOnly) {
    install();
    // The std::async thread is not the marked main thread, so every call fails; get() waits for
    // the checks to finish before the test goes on.
    std::async(std::launch::async, [&] {
        EXPECT_FALSE(framework::check_menu_item(app, {.id = "x", .text = "X"}));
        EXPECT_FALSE(framework::submenu(app, "X", {}));
        EXPECT_FALSE(framework::set_menu_bar(app, {}));
        EXPECT_FALSE(framework::on_menu_event(app, {}));
        EXPECT_FALSE(framework::menu_bar(app));
    }).get();
    // The installed bar and handler are untouched.
    backend->choose_menu_item(app, "open");
    EXPECT_EQ(events, (std::vector<std::string>{"open"}));
}

}  // namespace
