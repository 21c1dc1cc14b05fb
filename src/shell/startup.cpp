#include "shell/startup.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include "services/paths.h"
// Xlib last: its Status macro clashes with names of ours.
#include <gdk/gdkx.h>

namespace tessaroune::shell {

namespace {

// The primary's application object and the name it holds; the object lives as
// long as the process.
GtkApplication* g_primary = nullptr;

constexpr std::string_view kEndingMark = "ending\n";

// Whether the lock's holder wrote that it is ending.
bool holder_is_ending(int fd) {
  char text[16] = {};
  ssize_t got = ::pread(fd, text, sizeof text, 0);
  return got == static_cast<ssize_t>(kEndingMark.size()) && std::string_view(text, got) == kEndingMark;
}

}  // namespace

InstanceRole claim_single_instance(const std::string& app_id, std::function<void()> on_activate) {
  if (!g_application_id_is_valid(app_id.c_str())) return InstanceRole::Primary;
  // Lives as long as the process: the running instance answers later launches through it.
  GtkApplication* app = gtk_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    // Another process took the name in a way we cannot talk to: go on alone;
    // the data folder lock still keeps two processes apart.
    std::fprintf(stderr, "could not claim the application name on the session bus: %s\n",
                 error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
    return InstanceRole::Primary;
  }
  if (g_application_get_is_remote(G_APPLICATION(app))) {
    g_application_activate(G_APPLICATION(app));
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app)))
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return InstanceRole::HandedOver;
  }
  g_primary = app;
  auto* handler = new std::function<void()>(std::move(on_activate));
  g_signal_connect_data(app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                          auto* call = static_cast<std::function<void()>*>(data);
                          if (*call) (*call)();
                        }),
                        handler, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                        static_cast<GConnectFlags>(0));
  return InstanceRole::Primary;
}

void release_single_instance() {
  if (g_primary == nullptr) return;
  GApplication* app = G_APPLICATION(g_primary);
  GDBusConnection* bus = g_application_get_dbus_connection(app);
  const char* id = g_application_get_application_id(app);
  g_primary = nullptr;
  if (bus == nullptr || id == nullptr) return;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", id),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

support::Result<DataFolderLock> DataFolderLock::acquire(const std::filesystem::path& folder,
                                                        std::chrono::milliseconds poll) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return support::Error(ec.message()).context("failed to create the data folder " + folder.string());
  auto path = folder / "tessaroune.lock";
  // Never through a link and never waiting on a FIFO: anything but a regular
  // file at the name holds nothing of the user's, and is set aside (named on
  // stderr) so that the start goes on with a lock file of our own.
  support::Result<support::UniqueFd> opened = services::open_own_file(path, false);
  if (!opened) return std::move(opened).error().context("failed to open " + path.string());
  support::UniqueFd fd = std::move(*opened);
  // A holder that is ending (its start-up failed and it shows why) lets go
  // when its dialog is closed: wait for that rather than refuse.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int code = errno;
    if (code == EWOULDBLOCK && holder_is_ending(fd.get())) {
      std::this_thread::sleep_for(poll);
      continue;
    }
    if (code == EWOULDBLOCK)
      return support::Error("Tessaroune is already running for this user: another process uses the data folder " +
                            folder.string());
    return support::Error(std::strerror(code)).context("failed to lock " + path.string());
  }
  // An ending mark an earlier holder left would make later launches wait for us.
  if (::ftruncate(fd.get(), 0) != 0) {
    int code = errno;
    return support::Error(std::strerror(code)).context("failed to clear " + path.string());
  }
  return DataFolderLock(fd.release());
}

void DataFolderLock::mark_ending() {
  if (fd_ < 0) return;
  if (::pwrite(fd_, kEndingMark.data(), kEndingMark.size(), 0) != static_cast<ssize_t>(kEndingMark.size()))
    std::fprintf(stderr, "could not mark the data folder lock: %s\n", std::strerror(errno));
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

GtkWidget* startup_failure_dialog(const std::string& message) {
  // GTK texts must be UTF-8; a path in the message need not be.
  gchar* text = g_utf8_make_valid(message.c_str(), static_cast<gssize>(message.size()));
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "Tessaroune could not start");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text);
  g_free(text);
  gtk_window_set_title(GTK_WINDOW(dialog), "Tessaroune");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  return dialog;
}

void report_startup_failure(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  if (gdk_display_get_default() == nullptr) return;
  GtkWidget* dialog = startup_failure_dialog(message);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

namespace {

bool status_notifier_host_registered() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  bool registered = value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  Atom selection = XInternAtom(x, name.c_str(), False);
  return XGetSelectionOwner(x, selection) != 0;
}

}  // namespace

bool tray_host_present() { return status_notifier_host_registered() || xembed_tray_present(); }

}  // namespace tessaroune::shell
