// A desktop's tray host as an application sees it: owns the
// StatusNotifierWatcher bus name on the session bus and accepts the items
// that register. Prints "ready" once the name is owned and
// "registered <service>" for every item; ends on SIGTERM or SIGINT, which
// frees the name.

#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Serves both as the bus name to own and as the interface of the emitted signal, so it has to stay
// equal to the interface name inside kInterface.
constexpr const char* kName = "org.kde.StatusNotifierWatcher";
constexpr const char* kPath = "/StatusNotifierWatcher";
constexpr const char* kInterface = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg name="service" type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg name="service" type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

// Appended to by on_call and read by on_property. Both are called from the main loop, so there is
// no lock. Nothing is taken out, and a service that registers twice is listed twice.
std::vector<std::string> items;
GMainLoop* loop = nullptr;

void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    // "&s" borrows the string from parameters instead of copying it; full below is the copy that
    // outlives the call. With sender ":1.42", the service "/StatusNotifierItem" becomes
    // ":1.42/StatusNotifierItem".
    g_variant_get(parameters, "(&s)", &service);
    // An item may name only its object path; the sender is then its bus name.
    std::string full = service[0] == '/' ? std::string(sender) + service : std::string(service);
    items.push_back(full);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    g_dbus_connection_emit_signal(bus, nullptr, kPath, kName, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", full.c_str()), nullptr);
    std::printf("registered %s\n", full.c_str());
    // Stdout is block-buffered when it is a pipe, so a process waiting for this line would not see
    // it without the flush.
    std::fflush(stdout);
    return;
  }
  // A host that registers gets an empty reply and is not recorded.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                      gpointer) {
  if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const std::string& item : items) g_variant_builder_add(&list, "s", item.c_str());
    return g_variant_builder_end(&list);
  }
  // True from the start, without any host having called, so an application that asks first finds a
  // tray to register with.
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  // ProtocolVersion, the one property of kInterface that the two tests above leave.
  return g_variant_new_int32(0);
}

// GLib calls this once the bus is connected and before it asks for the name, so the object is
// already in place when on_name prints "ready".
void on_bus(GDBusConnection* bus, const gchar*, gpointer data) {
  static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
  auto* info = static_cast<GDBusNodeInfo*>(data);
  g_dbus_connection_register_object(bus, kPath, info->interfaces[0], &vtable, nullptr, nullptr, nullptr);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void on_name_lost(GDBusConnection*, const gchar*, gpointer) {
  std::fprintf(stderr, "fake_tray_watcher: the name %s is taken or the bus is gone\n", kName);
  g_main_loop_quit(loop);
}

// g_unix_signal_add runs this from the main loop, not inside a signal handler, so quitting the
// loop here is allowed.
gboolean on_signal(gpointer) {
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, on_signal, nullptr);
  g_unix_signal_add(SIGINT, on_signal, nullptr);
  const guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, kName, G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                                     on_name_lost, info, nullptr);
  g_main_loop_run(loop);
  // The name is given up before info is released, because info is the user data of the name's
  // callbacks.
  g_bus_unown_name(owner);
  g_main_loop_unref(loop);
  g_dbus_node_info_unref(info);
  return 0;
}
