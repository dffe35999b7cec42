// The application's claim to be the one running copy, on a private session
// bus: a later start's request reaches the first, and the name is left
// before a restart so that the new run gets it at once.
#include "framework/gtk/single_instance.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "main_loop.hpp"
#include "processes.hpp"

namespace {

using framework::gtk::claim_instance;
using framework::gtk::InstanceClaim;
using framework::gtk::release_instance;
using namespace std::chrono_literals;

// The bus's answers to RequestName with DO_NOT_QUEUE.
constexpr guint32 primary_owner = 1, exists = 3;

// One private bus for the program: GLib keeps the process's connection to
// the session bus once made.
class SingleInstance : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new testing_support::TempDir("kestrova-single-instance-");
        // The system's session bus configuration, on a socket of its own.
        address = "unix:path=" + (dir->path() / "bus").string();
        testing_support::ProcessOptions options;
        options.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address};
        options.env = {{"PATH", "/usr/bin:/bin"}};
        options.stderr_path = dir->path() / "bus.log";
        bus = new testing_support::Process(std::move(options));
        if (!testing_support::wait_until([] { return std::filesystem::exists(dir->path() / "bus"); }, 20s, 20ms))
            FAIL() << "dbus-daemon did not start: " << testing_support::read_file(dir->path() / "bus.log");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        // The bus stops before the process ends: that must not end it. The
        // connection is held for the suite, as GLib keeps it only while used.
        session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (session) g_dbus_connection_set_exit_on_close(session, FALSE);
    }
    static void TearDownTestSuite() {
        delete bus;
        if (session) g_object_unref(session);
        delete dir;
    }

    // Another client of the bus, as a second start is.
    GDBusConnection* other_client() {
        GError* error = nullptr;
        auto* connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        EXPECT_TRUE(connection) << (error ? error->message : "");
        if (error) g_error_free(error);
        return connection;
    }

    // What the bus answers another client that asks for `name` without
    // waiting in its queue.
    guint32 request_name(GDBusConnection* client, const char* name) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(client, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", name, 4u /* DO_NOT_QUEUE */),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                      &error);
        EXPECT_TRUE(reply) << (error ? error->message : "");
        if (error) g_error_free(error);
        guint32 answer = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &answer);
            g_variant_unref(reply);
        }
        return answer;
    }

    static inline testing_support::TempDir* dir = nullptr;
    static inline testing_support::Process* bus = nullptr;
    static inline std::string address;
    static inline GDBusConnection* session = nullptr;
};

TEST_F(SingleInstance, TheFirstHoldsTheNameAndALaterStartsRequestRunsItsHook) {
    int second_starts = 0;
    ASSERT_EQ(claim_instance("test.kestrova.First", [&] { ++second_starts; }), InstanceClaim::first);

    GDBusConnection* later = other_client();
    ASSERT_TRUE(later);
    EXPECT_EQ(request_name(later, "test.kestrova.First"), exists);
    // What a later start's g_application_activate sends.
    g_dbus_connection_call(later, "test.kestrova.First", "/test/kestrova/First", "org.gtk.Application", "Activate",
                           g_variant_new("(a{sv})", nullptr), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr,
                           nullptr);
    EXPECT_TRUE(testing_support::pump_until([&] { return second_starts == 1; }, 10s));
    g_object_unref(later);
    release_instance();
}

TEST_F(SingleInstance, ReleasingLeavesTheNameBeforeItReturns) {
    ASSERT_EQ(claim_instance("test.kestrova.Restart", [] {}), InstanceClaim::first);
    GDBusConnection* next = other_client();
    ASSERT_TRUE(next);
    ASSERT_EQ(request_name(next, "test.kestrova.Restart"), exists);

    release_instance();
    // At once, with no wait for the bus to notice anything: the new run of a
    // restart gets the name.
    EXPECT_EQ(request_name(next, "test.kestrova.Restart"), primary_owner);
    release_instance();  // nothing held any more: does nothing
    g_object_unref(next);
}

TEST(SingleInstanceWithoutABus, EveryStartRunsAndNoBusIsStarted) {
    // A bus that GLib launched would leave its launcher; it comes to this
    // process then.
    testing_support::become_child_subreaper();
    testing_support::TempDir runtime("kestrova-no-bus-");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    const auto before = testing_support::children_of(::getpid());
    EXPECT_EQ(claim_instance("test.kestrova.NoBus", [] {}), InstanceClaim::not_unique);
    EXPECT_FALSE(testing_support::pump_until([&] { return testing_support::children_of(::getpid()) != before; }, 1s))
        << "a bus was launched";
    testing_support::stop_stray_children();
}

}  // namespace
