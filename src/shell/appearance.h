#pragma once
// The pages' light or dark appearance, told by the shell. The engine's own
// `prefers-color-scheme` is not to be relied on: it stays light whenever the
// engine is handed a render node file (as tune_web_engine does, so that this
// process opens no EGL display), whatever GTK's theme. The shell therefore
// reads GTK's choice itself and marks each page's root element
// (data-appearance="dark" or "light"), before the page's own scripts run and
// again whenever GTK's settings change.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace tessaroune::shell {

// Whether GTK draws with a dark theme, by GTK's own rule: GTK_THEME, when set,
// decides alone ("Name:dark", or a theme named "…-dark"); otherwise the
// application's preference for a dark theme, or a theme named "…-dark".
bool gtk_theme_is_dark(std::string_view gtk_theme_env, std::string_view theme_name, bool prefer_dark);

// The same for this process: GTK_THEME and the default GtkSettings.
bool gtk_prefers_dark(GtkSettings* settings);

// The script that marks one of our pages' root element with the appearance.
std::string appearance_script(bool dark);

// Marks the view's pages now and from their first script on, and follows the
// GTK settings for as long as the view lives. Call before the view loads.
void follow_gtk_appearance(WebKitWebView* view);

}  // namespace tessaroune::shell
