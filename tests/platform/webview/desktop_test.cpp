// Desktop notifications through a private session bus with a stand-in
// notification service that records what it is asked to show.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "platform/webview/desktop.hpp"
#include "support/child_pipes.hpp"
#include "support/support.hpp"

namespace {

// GDBus checks a call against these argument types before the handler runs, so their order must
// stay in step with the format string that unpacks the call.
constexpr const char* kInterface = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)XML";

// Runs a bus connection and its main loop on a thread of its own, so a test can block in a call
// while this side answers. `shown` is filled on that thread and read by the test, hence the mutex;
// `ok` stays with the constructing thread.
struct FakeNotificationService {
  std::mutex mutex;
  std::vector<std::string> shown;  // "<app>|<summary>|<body>"
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;

  // Returns once the thread has reported whether the name request was answered, so a test can send
  // right after checking `ok`.
  explicit FakeNotificationService(const std::string& address) {
    std::promise<bool> ready;
    auto owned = ready.get_future();
    thread = std::thread([this, address, &ready] {
      // Calls to a registered object arrive in the context that is thread-default at registration;
      // without this push they would go to the global one, which is not run here.
      g_main_context_push_thread_default(context);
      GError* error = nullptr;
      GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      if (bus == nullptr) {
        ready.set_value(false);
        return;
      }
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer data) {
            auto* self = static_cast<FakeNotificationService*>(data);
            const gchar *app, *icon, *summary, *body;
            guint32 replaces;
            // The "&" strings point into `parameters` and last no longer than it does, so they are
            // copied into `shown`; the "@" values are skipped by passing null.
            g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr,
                          nullptr, nullptr);
            {
              std::lock_guard lock(self->mutex);
              self->shown.push_back(std::string(app) + "|" + summary + "|" + body);
            }
            // Answered after the entry is stored, so a caller that waits for the reply finds it in
            // `shown`.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
          },
          nullptr, nullptr, {}};
      // Registered before the name is requested, so whoever finds the name also finds the object.
      g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      // The promise lives in the constructor's frame, which may be gone once the value is set: the
      // thread must not touch it afterwards.
      ready.set_value(reply != nullptr);
      if (reply != nullptr) g_variant_unref(reply);
      g_main_loop_run(loop);
      g_dbus_node_info_unref(node);
      g_object_unref(bus);
      g_main_context_pop_thread_default(context);
    });
    ok = owned.get();
  }
  ~FakeNotificationService() {
    g_main_loop_quit(loop);
    // The thread uses the loop and context until it ends, so both are released after the join.
    thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
  bool ok = false;
};

TEST(Desktop, NotificationsGoToTheSessionsNotificationService) {
  ASSERT_TRUE(orvex::test::have_program("dbus-daemon"));
  orvex::test::PipedChild daemon({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, {});
  ASSERT_TRUE(daemon.running());
  auto address = daemon.read_line(10000);
  ASSERT_TRUE(address && !address->empty());
  orvex::test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address->c_str());
  FakeNotificationService service(*address);
  ASSERT_TRUE(service.ok);

  auto shown = orvex::platform::webview::show_notification("Recording saved", "ORVEX_2026.mkv");
  ASSERT_TRUE(shown.ok()) << shown.message();
  std::lock_guard lock(service.mutex);
  EXPECT_EQ(service.shown, (std::vector<std::string>{"ORVEX|Recording saved|ORVEX_2026.mkv"}));
}

// The message must end with the address exactly as given, while callers can rely on the kind
// alone.
TEST(Desktop, OnlyWebAddressesAreOpened) {
  for (const char* address : {"file:///etc/passwd", "javascript:alert(1)", "mailto:a@b.c", "--help", "/bin/sh", ""}) {
    auto opened = orvex::platform::webview::open_web_address(address);
    ASSERT_FALSE(opened.ok()) << address;
    EXPECT_EQ(opened.message(), std::string("only http and https addresses can be opened: ") + address);
    EXPECT_EQ(opened.kind(), orvex::ErrorKind::refused) << "told apart from a failed launch without its text";
  }
}

}  // namespace
