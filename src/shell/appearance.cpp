#include "shell/appearance.h"

#include <algorithm>
#include <cctype>

namespace tessaroune::shell {
namespace {

bool ends_with_dark(std::string_view name) {
  constexpr std::string_view kSuffix = "-dark";
  if (name.size() < kSuffix.size()) return false;
  return std::equal(kSuffix.begin(), kSuffix.end(), name.end() - kSuffix.size(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// The appearance a view's pages were last told, and the user script that tells new pages.
struct Followed {
  bool dark = false;
  WebKitUserScript* script = nullptr;
};

constexpr const char* kFollowedKey = "tessaroune-appearance";

void install_script(WebKitWebView* view, Followed& followed) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  if (followed.script != nullptr) {
    webkit_user_content_manager_remove_script(content, followed.script);
    webkit_user_script_unref(followed.script);
  }
  followed.script = webkit_user_script_new(appearance_script(followed.dark).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, followed.script);
}

void settings_changed(GtkSettings* settings, GParamSpec*, gpointer data) {
  auto* view = WEBKIT_WEB_VIEW(data);
  auto* followed = static_cast<Followed*>(g_object_get_data(G_OBJECT(view), kFollowedKey));
  if (followed == nullptr) return;
  const bool dark = gtk_prefers_dark(settings);
  if (dark == followed->dark) return;
  followed->dark = dark;
  install_script(view, *followed);
  // The page that is open now changes at once (new pages get the user script).
  webkit_web_view_evaluate_javascript(view, appearance_script(dark).c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

}  // namespace

bool gtk_theme_is_dark(std::string_view gtk_theme_env, std::string_view theme_name, bool prefer_dark) {
  if (!gtk_theme_env.empty()) {
    // "Name:variant", as GTK reads it: the variant follows the last colon.
    auto colon = gtk_theme_env.rfind(':');
    if (colon != std::string_view::npos) return gtk_theme_env.substr(colon + 1) == "dark" || ends_with_dark(gtk_theme_env.substr(0, colon));
    return ends_with_dark(gtk_theme_env);
  }
  return prefer_dark || ends_with_dark(theme_name);
}

bool gtk_prefers_dark(GtkSettings* settings) {
  const char* env = g_getenv("GTK_THEME");
  gchar* theme_name = nullptr;
  gboolean prefer_dark = FALSE;
  if (settings != nullptr)
    g_object_get(settings, "gtk-theme-name", &theme_name, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
  const bool dark = gtk_theme_is_dark(env == nullptr ? "" : env, theme_name == nullptr ? "" : theme_name, prefer_dark != FALSE);
  g_free(theme_name);
  return dark;
}

std::string appearance_script(bool dark) {
  return std::string("if (location.protocol === 'tessaroune:') document.documentElement.dataset.appearance = '") +
         (dark ? "dark" : "light") + "';";
}

void follow_gtk_appearance(WebKitWebView* view) {
  GtkSettings* settings = gtk_settings_get_default();
  auto* followed = new Followed{gtk_prefers_dark(settings), nullptr};
  g_object_set_data_full(G_OBJECT(view), kFollowedKey, followed, [](gpointer data) {
    auto* f = static_cast<Followed*>(data);
    if (f->script != nullptr) webkit_user_script_unref(f->script);
    delete f;
  });
  install_script(view, *followed);
  if (settings == nullptr) return;
  // Connected with the view as the object: disconnected when the view goes.
  for (const char* name : {"notify::gtk-application-prefer-dark-theme", "notify::gtk-theme-name"})
    g_signal_connect_object(settings, name, G_CALLBACK(settings_changed), view, G_CONNECT_DEFAULT);
}

}  // namespace tessaroune::shell
