// The pages take the dark appearance from GTK as the program sets the engine
// up (no GPU render node on these machines): with a dark GTK_THEME the main
// page is drawn dark, and it follows the GTK setting for a dark theme while
// it is open. Screenshots of the views in the dark are left in screenshots/.
#include <cstdlib>

#include "integration/page_driver.h"
#include "shell/engine_setup.h"

namespace tessaroune::shell {
namespace {

using pages::take_snapshot;
using pages::wait_until;

// As a user starts the program with a dark theme: before GTK, and before the
// engine's switches are set, as main does.
const bool kDarkTheme = [] {
  setenv("GTK_THEME", "Adwaita:dark", 1);
  tune_web_engine();
  return true;
}();

class ShellAppearanceTest : public pages::MainPageTest {
 protected:
  // The luminance of the page's background, from what the engine draws (a
  // strip of the content panel below the toolbar, where no text is).
  double content_luminance() {
    cairo_surface_t* surface = take_snapshot(main_->web_view());
    if (surface == nullptr) return -1;
    const int width = cairo_image_surface_get_width(surface);
    double luminance = pages::mean_luminance(surface, width - 60, 70, 40, 8);
    cairo_surface_destroy(surface);
    return luminance;
  }
  std::string body_background() { return script("getComputedStyle(document.body).backgroundColor").value_or("?"); }
};

TEST_F(ShellAppearanceTest, DarkThemeDrawsDarkPagesAndFollowsTheSetting) {
  ASSERT_TRUE(kDarkTheme);
  EXPECT_TRUE(wait_until([&] { return body_background() == "rgb(30, 31, 35)"; }, std::chrono::seconds(20)))
      << "the page's window colour is " << body_background();
  double dark = content_luminance();
  EXPECT_LT(dark, 0.2) << "the page is drawn light";
  for (auto [width, height] : {std::pair{960, 820}, std::pair{760, 620}}) {
    resize(width, height);
    for (const char* view : {"Dictation", "Transcripts", "Models", "General"}) {
      open_view(view);
      settle_page();
      screenshot(std::string("dark-") + view + "-" + std::to_string(width));
    }
  }

  // The light theme asked for while the window is open: the page turns light,
  // and dark again when the dark theme is asked for.
  GtkSettings* settings = gtk_settings_get_default();
  g_object_set(settings, "gtk-theme-name", "Adwaita", "gtk-application-prefer-dark-theme", FALSE, nullptr);
  unsetenv("GTK_THEME");
  g_object_set(settings, "gtk-theme-name", "Adwaita", nullptr);
  EXPECT_TRUE(wait_until([&] { return body_background() == "rgb(245, 245, 247)"; }, std::chrono::seconds(20)))
      << "the page's window colour is " << body_background();
  g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  EXPECT_TRUE(wait_until([&] { return body_background() == "rgb(30, 31, 35)"; }, std::chrono::seconds(20)))
      << "the page's window colour is " << body_background();
}

}  // namespace
}  // namespace tessaroune::shell
