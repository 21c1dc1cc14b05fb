#include "fakes/tray_watcher.h"

#include "fakes/wait.h"

namespace tessaroune::fakes {

TrayItemAddress tray_item_address(const std::string& registered, const std::string& sender) {
  if (!registered.empty() && registered.front() == '/') return {sender, registered};
  return {registered, "/StatusNotifierItem"};
}

FakeTrayWatcher::FakeTrayWatcher(const std::string& address) {
  loop_ = g_main_loop_new(g_main_context_new(), FALSE);
  thread_ = std::thread([this, address] { serve(address); });
  wait_until([this] { return owned_.load() != 0; }, std::chrono::seconds(20), std::chrono::milliseconds(10));
}

FakeTrayWatcher::~FakeTrayWatcher() {
  // Queued to the loop, so that it ends also when it has not started yet.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit, +[](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_, nullptr);
  g_source_attach(quit, g_main_loop_get_context(loop_));
  g_source_unref(quit);
  thread_.join();
  GMainContext* context = g_main_loop_get_context(loop_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context);
}

std::optional<TrayItemAddress> FakeTrayWatcher::last_item() const {
  std::lock_guard lock(mutex_);
  return last_;
}

void FakeTrayWatcher::serve(std::string address) {
  GMainContext* context = g_main_loop_get_context(loop_);
  g_main_context_push_thread_default(context);
  static constexpr const char* kXml = R"XML(<node><interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface></node>)XML";
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* args,
          GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeTrayWatcher*>(data);
        if (g_str_equal(method, "RegisterStatusNotifierItem")) {
          const gchar* registered = nullptr;
          g_variant_get(args, "(&s)", &registered);
          {
            std::lock_guard lock(self->mutex_);
            self->last_ = tray_item_address(registered, sender);
          }
          ++self->items_;
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
          gpointer) -> GVariant* {
        if (g_str_equal(property, "IsStatusNotifierHostRegistered")) return g_variant_new_boolean(TRUE);
        if (g_str_equal(property, "ProtocolVersion")) return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
      },
      nullptr,
      {}};
  if (bus != nullptr && info != nullptr &&
      g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr,
                                        nullptr) != 0) {
    guint owner = g_bus_own_name_on_connection(
        bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<FakeTrayWatcher*>(data)->owned_ = 1; },
        +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<FakeTrayWatcher*>(data)->owned_ = 2; },
        this, nullptr);
    g_main_loop_run(loop_);
    g_bus_unown_name(owner);
  } else {
    owned_ = 2;
    g_main_loop_run(loop_);
  }
  if (bus != nullptr) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  if (info != nullptr) g_dbus_node_info_unref(info);
  // What the connection queued for this thread goes before the context.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
}

}  // namespace tessaroune::fakes
