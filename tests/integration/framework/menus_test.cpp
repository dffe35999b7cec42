// The GTK menu bar: it sits at the top of window "main" only, standard roles
// that mean nothing here are left out without doubled separators, a click on
// a check item reaches the handler once with the state flipped, and a state
// the program sets is shown without being taken for a click.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>

#include "framework/app.hpp"
#include "framework/windows/menu.hpp"
#include "framework/base/tasks.hpp"
#include "framework/windows/window.hpp"
#include "gtk_app.hpp"
#include "main_loop.hpp"

namespace {

using namespace std::chrono_literals;
using framework::MenuRole;
using testing_support::pump_until;

framework::AppHandle& app() {
    static framework::AppHandle handle = [] {
        framework::Context context;
        context.config.identifier = "test.kestrova.menus";
        return testing_support::build_app(std::move(context));
    }();
    return handle;
}

void open(const std::string& label) {
    framework::WindowOptions options;
    options.label = label;
    options.title = "menus-" + label;
    options.width = 400;
    options.height = 300;
    ASSERT_TRUE(framework::WindowBuilder::from_options(app(), options).build().ok());
}

GtkWindow* toplevel(const std::string& label) { return testing_support::toplevel_titled(("menus-" + label).c_str()); }

// The menu bar at the top of a window, or null.
GtkMenuShell* menu_bar_of(const std::string& label) {
    GtkWindow* window = toplevel(label);
    if (!window) return nullptr;
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
    if (!box || !GTK_IS_CONTAINER(box)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    GtkMenuShell* bar = children && GTK_IS_MENU_BAR(children->data) ? GTK_MENU_SHELL(children->data) : nullptr;
    g_list_free(children);
    return bar;
}

std::vector<GtkWidget*> items_of(GtkMenuShell* shell) {
    std::vector<GtkWidget*> items;
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* l = children; l; l = l->next) items.push_back(GTK_WIDGET(l->data));
    g_list_free(children);
    return items;
}

// "---" for a separator, else the label as shown ("_" marks a mnemonic).
std::vector<std::string> describe(GtkMenuShell* shell) {
    std::vector<std::string> out;
    for (GtkWidget* item : items_of(shell)) {
        if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
            out.push_back("---");
            continue;
        }
        const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
        out.push_back(label ? label : "");
    }
    return out;
}

GtkCheckMenuItem* check_item(GtkMenuShell* bar) {
    for (GtkWidget* top : items_of(bar))
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top)))
            for (GtkWidget* item : items_of(GTK_MENU_SHELL(sub)))
                if (GTK_IS_CHECK_MENU_ITEM(item)) return GTK_CHECK_MENU_ITEM(item);
    return nullptr;
}

class GtkMenus : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        framework::mark_main_thread();
        app();
        auto check = framework::check_menu_item(app(), {.id = "toggle", .text = "Toggle", .checked = false});
        ASSERT_TRUE(check);
        auto own = framework::submenu(
            app(), "App",
            {framework::standard_menu_item(MenuRole::about), framework::menu_separator(),
             framework::menu_item("plain", "Plain\u2026"), *check, framework::menu_separator(),
             framework::standard_menu_item(MenuRole::services), framework::menu_separator(),
             framework::standard_menu_item(MenuRole::hide), framework::standard_menu_item(MenuRole::hide_others),
             framework::standard_menu_item(MenuRole::show_all), framework::menu_separator(),
             framework::standard_menu_item(MenuRole::quit)});
        ASSERT_TRUE(own);
        open("main");
        open("other");
        ASSERT_TRUE(framework::set_menu_bar(app(), {*own}));
        ASSERT_TRUE(framework::on_menu_event(app(), [](const framework::AppHandle&, const framework::MenuEvent& e) {
            events().push_back(e.id);
        }));
    }
    static std::vector<std::string>& events() {
        static std::vector<std::string> list;
        return list;
    }
    void SetUp() override { events().clear(); }
};

TEST_F(GtkMenus, TheBarSitsOnTheMainWindowOnlyWithoutMeaninglessRoles) {
    ASSERT_TRUE(pump_until([] { return menu_bar_of("main") != nullptr; }));
    EXPECT_EQ(menu_bar_of("other"), nullptr);
    auto tops = items_of(menu_bar_of("main"));
    ASSERT_EQ(tops.size(), 1u);
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(tops[0])), "App");
    auto* sub = GTK_MENU_SHELL(gtk_menu_item_get_submenu(GTK_MENU_ITEM(tops[0])));
    EXPECT_EQ(describe(sub), (std::vector<std::string>{"_About", "---", "Plain\u2026", "Toggle", "---", "_Quit"}));
}

TEST_F(GtkMenus, AClickFlipsTheCheckItemAndReachesTheHandlerOnce) {
    GtkCheckMenuItem* item = check_item(menu_bar_of("main"));
    ASSERT_TRUE(item);
    auto toggle = framework::menu_bar(app())->find("toggle");
    ASSERT_TRUE(toggle);
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    EXPECT_EQ(events(), (std::vector<std::string>{"toggle"}));
    EXPECT_TRUE(gtk_check_menu_item_get_active(item));
    EXPECT_EQ(*toggle->is_checked(), true);
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    EXPECT_EQ(events(), (std::vector<std::string>{"toggle", "toggle"}));
    EXPECT_EQ(*toggle->is_checked(), false);
}

TEST_F(GtkMenus, AStateTheProgramSetsIsShownAndIsNoClick) {
    GtkCheckMenuItem* item = check_item(menu_bar_of("main"));
    ASSERT_TRUE(item);
    auto toggle = framework::menu_bar(app())->find("toggle");
    for (bool state : {true, true, false}) {
        ASSERT_TRUE(toggle->set_checked(state));
        EXPECT_EQ(gtk_check_menu_item_get_active(item), state);
        EXPECT_EQ(*toggle->is_checked(), state);
    }
    EXPECT_TRUE(events().empty()) << "the program's own change was taken for a click";
}

TEST_F(GtkMenus, APlainItemSendsItsIdAndAStandardItemNothing) {
    auto tops = items_of(menu_bar_of("main"));
    auto items = items_of(GTK_MENU_SHELL(gtk_menu_item_get_submenu(GTK_MENU_ITEM(tops[0]))));
    gtk_menu_item_activate(GTK_MENU_ITEM(items[2]));  // Plain…
    gtk_menu_item_activate(GTK_MENU_ITEM(items[0]));  // About: the toolkit's dialog
    EXPECT_EQ(events(), (std::vector<std::string>{"plain"}));
    auto about_dialog = [] { return testing_support::find_toplevel([](GtkWindow* w) { return GTK_IS_ABOUT_DIALOG(w); }); };
    EXPECT_TRUE(pump_until([&] { return about_dialog() != nullptr; }, 5s)) << "About showed no about dialog";
}

}  // namespace
