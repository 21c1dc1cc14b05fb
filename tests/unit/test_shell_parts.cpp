// The shell's pieces that need no display: menu texts, the overlay's rules and
// place, asset addresses and decompression, the version test and the event
// sink's ordering.
#include <gtest/gtest.h>

#include <thread>

#include "platform/global_shortcuts.h"
#include "platform/process.h"
#include "shell/app.h"
#include "shell/appearance.h"
#include "shell/assets.h"
#include "shell/context.h"
#include "shell/engine_setup.h"
#include "shell/event_sink.h"
#include "shell/menus.h"
#include "fakes/temp_folder.h"

namespace tessaroune::shell {
namespace {

TEST(ShellMenuTexts, StartStopLabels) {
  EXPECT_EQ(toggle_menu_label(false), "Start Narrating");
  EXPECT_EQ(toggle_menu_label(true), "Stop Narrating");
}

TEST(ShellMenuTexts, ShortcutLabels) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Cmd+L", "Super+L"},
      {"Cmd+Shift+K", "Super+Shift+K"},
      {"Ctrl+Alt+Space", "Ctrl+Alt+Space"},
      {"Option+Cmd+Space", "Alt+Super+Space"},
      // Every word that stands for Super reads Super, in any case; other words stay.
      {"command+meta+cmdorctrl+l", "Super+Super+Super+l"},
      {"CmdX+Cmd", "CmdX+Super"},
      {"Cmd+", "Super+"},
      // Spaces around the parts are dropped.
      {"Cmd + Shift + K", "Super+Shift+K"},
      {" option +\tspace ", "Alt+space"},
      {"", ""},
      {" ", ""},
  };
  for (const auto& [shortcut, label] : cases) EXPECT_EQ(shortcut_label(shortcut), label) << shortcut;
}

// The keys a tray menu shows beside "Start Narrating", for every key a
// shortcut may name: the host draws them from the key's name.
TEST(ShellMenuTexts, MenuShortcutKeys) {
  struct Case {
    std::string shortcut;
    guint key;
    guint modifiers;
  };
  const std::vector<Case> cases = {
      {"Cmd+L", GDK_KEY_l, GDK_SUPER_MASK},
      {"Cmd+Shift+K", GDK_KEY_k, GDK_SUPER_MASK | GDK_SHIFT_MASK},
      {"Option+Ctrl+Space", GDK_KEY_space, GDK_MOD1_MASK | GDK_CONTROL_MASK},
      {"super + 5", GDK_KEY_5, GDK_SUPER_MASK},
      {"Cmd+,", GDK_KEY_comma, GDK_SUPER_MASK},
      {"Alt+F24", GDK_KEY_F24, GDK_MOD1_MASK},
      {"Cmd+Num7", GDK_KEY_KP_7, GDK_SUPER_MASK},
      {"Ctrl+Up", GDK_KEY_Up, GDK_CONTROL_MASK},
      {"F9", GDK_KEY_F9, 0},
      // None, or nothing a shortcut can be: no keys shown.
      {"", 0, 0},
      {"Cmd+", 0, 0},
      {"Cmd+Shift", 0, 0},
      {"Cmd+Nope", 0, 0},
  };
  for (const auto& c : cases) {
    const MenuShortcut keys = menu_shortcut(c.shortcut);
    EXPECT_EQ(keys.key, c.key) << c.shortcut;
    EXPECT_EQ(static_cast<guint>(keys.modifiers), c.modifiers) << c.shortcut;
  }
  // Every key the shortcut service takes has a name to show.
  for (const auto& code : platform::shortcut_key_codes()) {
    const guint key = menu_shortcut("Cmd+" + code).key;
    EXPECT_NE(key, 0u) << code;
    EXPECT_NE(gdk_keyval_name(key), nullptr) << code;
  }
}

TEST(ShellMenuTexts, NoShortcutStatusNamesTheKeys) {
  EXPECT_EQ(shortcut_unavailable_message("Cmd+L", "Cmd+L"),
            "No global shortcut: Super+L is taken by another program or cannot be used. Choose another shortcut in "
            "Input.");
  EXPECT_EQ(shortcut_unavailable_message("Option+Shift+K", "Cmd+L"),
            "No global shortcut: Alt+Shift+K and Super+L are taken by another program or cannot be used. Choose "
            "another shortcut in Input.");
}

TEST(ShellMenuTexts, ShortcutFromEventPayload) {
  EXPECT_EQ(shortcut_from_payload("\"Cmd+K\""), "Cmd+K");
  EXPECT_EQ(shortcut_from_payload("\"\"Cmd+K\"\""), "Cmd+K");
  // Nothing else is unescaped.
  EXPECT_EQ(shortcut_from_payload(R"("Cmd+\"")"), R"(Cmd+\)");
  EXPECT_EQ(shortcut_from_payload("Cmd+K"), "Cmd+K");
  EXPECT_EQ(shortcut_from_payload("\""), "");
}

TEST(ShellOverlay, DecisionFromTheWholePayloadText) {
  struct Case {
    bool enabled;
    std::string payload;
    OverlayDecision expected;
  };
  const std::vector<Case> cases = {
      {true, R"({"phase":"listening","message":"Listening"})", {true, false}},
      {true, R"({"phase":"processing","message":"Transcribing"})", {true, true}},
      {true, R"({"phase":"done","message":"No speech detected"})", {true, true}},
      {true, R"({"phase":"ready","message":"Ready"})", {false, true}},
      {true, R"({"phase":"error","message":"No microphone found"})", {false, true}},
      {true, R"({"phase":"error","message":"stopped while processing"})", {true, true}},
      {true, R"({"phase":"error","message":"done"})", {true, true}},
      {true, R"({"phase":"ready","message":"LISTENING"})", {false, true}},
      {false, R"({"phase":"listening","message":"Listening"})", {false, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay_decision(c.enabled, c.payload), c.expected) << c.payload;
}

TEST(ShellOverlay, PlacedTwelvePixelsInsideTheWorkArea) {
  EXPECT_EQ(overlay_position({0, 0, 1920, 1080}, 188, 54), std::make_pair(1720, 1014));
  // A work area that ends above a dock and one on a second monitor.
  EXPECT_EQ(overlay_position({0, 25, 1920, 990}, 188, 54), std::make_pair(1720, 949));
  EXPECT_EQ(overlay_position({1920, 0, 2560, 1440}, 376, 108), std::make_pair(4092, 1320));
}

// The render node handed to the web engine: the lowest-numbered renderD
// entry, not a card or a look-alike; none in an empty or missing folder.
TEST(ShellEngineSetup, FirstRenderNode) {
  struct Case {
    std::vector<std::string> entries;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"card0", "renderD129", "renderD128", "by-path"}, "renderD128"},
      {{"renderD130", "renderD99"}, "renderD99"},
      {{"card0", "renderD", "renderDx", "renderD12a", "xrenderD128"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    testing::TempFolder folder;
    for (const auto& name : c.entries) std::ofstream(folder.path() / name).put('\n');
    auto found = first_render_node(folder.path());
    if (c.expected) {
      ASSERT_TRUE(found) << *c.expected;
      EXPECT_EQ(*found, (folder.path() / *c.expected).string());
    } else {
      EXPECT_FALSE(found) << *found;
    }
  }
  EXPECT_FALSE(first_render_node("/nonexistent/dri"));
}

// Whether the pages are told to be dark, by GTK's own rule for its theme.
TEST(ShellAppearance, DarkByGtkRule) {
  struct Case {
    const char* gtk_theme;  // the GTK_THEME variable, "" when unset
    const char* theme_name;
    bool prefer_dark;
    bool dark;
  };
  const Case cases[] = {
      {"", "Adwaita", false, false},
      {"", "Adwaita", true, true},
      {"", "Adwaita-dark", false, true},
      {"", "Arc-Dark", false, true},
      {"", "Darkness", false, false},
      // GTK_THEME decides alone: its variant, or a theme named dark.
      {"Adwaita:dark", "Adwaita", false, true},
      {"Adwaita", "Adwaita-dark", true, false},
      {"Adwaita:light", "Adwaita", true, false},
      {"Yaru-dark", "Adwaita", false, true},
      {"Odd:Name:dark", "Adwaita", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.gtk_theme) + " / " + c.theme_name + (c.prefer_dark ? " / prefer dark" : ""));
    EXPECT_EQ(gtk_theme_is_dark(c.gtk_theme, c.theme_name, c.prefer_dark), c.dark);
  }
  // Our pages only, before their own scripts: the root element carries the appearance.
  EXPECT_EQ(appearance_script(true),
            "if (location.protocol === 'tessaroune:') document.documentElement.dataset.appearance = 'dark';");
  EXPECT_NE(appearance_script(false).find("= 'light'"), std::string::npos);
}

TEST(ShellAssets, KeysOfPageAddresses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/index.html", "/index.html"},
      {"/index.html?overlay=1", "/index.html"},
      {"index.html?about=1#x", "/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/assets/index-abc.js", "/assets/index-abc.js"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(asset_key_for(path), key) << path;
  EXPECT_EQ(media_type_for("/index.html"), "text/html");
  EXPECT_EQ(media_type_for("/assets/index-abc.js"), "text/javascript");
  EXPECT_EQ(media_type_for("/assets/style.css"), "text/css");
  EXPECT_EQ(media_type_for("/icon-32.png"), "image/png");
  EXPECT_EQ(media_type_for("/no-extension"), "application/octet-stream");
}

TEST(ShellAssets, EmbeddedTableServesTheStartPageAndTheIcon) {
  AssetTable table(embedded_assets());
  auto page = table.load("/index.html");
  ASSERT_TRUE(page) << format_error_chain(page.error());
  EXPECT_NE(page->find("id=\"root\""), std::string::npos);
  EXPECT_FALSE(table.load("/missing.js"));
  EXPECT_EQ(embedded_window_icon_rgba().size(), 4096u);
  // Transparent corners, an opaque centre.
  EXPECT_EQ(embedded_window_icon_rgba()[3], 0);
  EXPECT_EQ(embedded_window_icon_rgba()[(16 * 32 + 16) * 4 + 3], 255);
  // The dark shape is a disc: just inside the light square's corner, off
  // the disc, the pixel is light.
  EXPECT_GT(embedded_window_icon_rgba()[(7 * 32 + 6) * 4], 0xc0);
  EXPECT_LT(embedded_window_icon_rgba()[(16 * 32 + 10) * 4], 0x40);
}

TEST(ShellAssets, BrotliRoundTripAndCorruptData) {
  platform::ProcessSpec spec;
  spec.program = "brotli";
  spec.args = {"-c", "-"};
  std::string text(200000, 'x');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  spec.stdin_data = text;
  auto done = platform::run_process(spec);
  ASSERT_TRUE(done && done->success());
  const auto& packed = done->stdout_text;
  auto bytes = std::span(reinterpret_cast<const unsigned char*>(packed.data()), packed.size());
  auto unpacked = brotli_decompress(bytes);
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(*unpacked, text);
  EXPECT_FALSE(brotli_decompress(bytes.first(bytes.size() / 2))) << "a cut stream";
  std::string garbage = "not brotli at all";
  EXPECT_FALSE(brotli_decompress(std::span(reinterpret_cast<const unsigned char*>(garbage.data()), garbage.size())));
}

TEST(ShellContext, SemanticVersions) {
  for (const char* good : {"0.1.0", "1.2.3", "10.20.30", "1.0.0-rc.1", "1.0.0-alpha-1+build.5", "1.0.0+20130313"})
    EXPECT_TRUE(is_semantic_version(good)) << good;
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", "v1.2.3"})
    EXPECT_FALSE(is_semantic_version(bad)) << bad;
}

TEST(ShellContext, ApplicationAndMainWindow) {
  auto context = generated_context_builder(embedded_assets());
  ASSERT_TRUE(context);
  EXPECT_EQ(context->info.product_name, "Tessaroune");
  EXPECT_EQ(context->info.version, "0.1.0");
  EXPECT_EQ(context->main_window.label, "main");
  EXPECT_EQ(context->main_window.title, "Tessaroune");
  EXPECT_EQ(std::make_pair(context->main_window.width, context->main_window.height), std::make_pair(960, 820));
  EXPECT_EQ(std::make_pair(context->main_window.min_width, context->main_window.min_height),
            std::make_pair(760, 620));
  EXPECT_FALSE(generated_context_builder({})) << "no start page";
}

TEST(ShellEventSink, CoreListenersAtOnceAndPagesInOrder) {
  std::vector<std::function<void()>> scheduled;
  std::mutex mutex;
  auto sink = std::make_shared<ShellEventSink>([&](std::chrono::milliseconds, std::function<void()> drain) {
    std::lock_guard lock(mutex);
    scheduled.push_back(std::move(drain));
  });
  std::vector<std::string> core, pages;
  auto id = sink->listen("a", [&](const std::string& payload) { core.push_back(payload); });
  sink->set_page_delivery([&](const std::string& name, const std::string& payload) { pages.push_back(name + payload); });

  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) sink->emit(i % 2 ? "a" : "b", std::to_string(i));
  });
  worker.join();
  EXPECT_EQ(core.size(), 50u);
  EXPECT_TRUE(pages.empty()) << "pages get events only on the main loop";
  ASSERT_FALSE(scheduled.empty());
  for (auto& drain : scheduled) drain();
  ASSERT_EQ(pages.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(pages[i], std::string(i % 2 ? "a" : "b") + std::to_string(i));

  sink->unlisten(id);
  sink->emit("a", "after");
  EXPECT_EQ(core.size(), 50u);
}

// A paced sink ends its next batch no sooner than the time it was given, and
// never sooner than the usual interval; unpaced, at the usual interval.
TEST(ShellEventSink, PacedBatchesWaitForTheirTime) {
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> scheduled;
  auto sink = std::make_shared<ShellEventSink>(
      [&](std::chrono::milliseconds delay, std::function<void()> drain) { scheduled.emplace_back(delay, std::move(drain)); });
  std::vector<std::string> pages;
  sink->set_page_delivery([&](const std::string& name, const std::string&) { pages.push_back(name); });
  auto batch = [&](const char* name) {
    sink->emit(name, "1");
    sink->emit(name, "2");
    EXPECT_EQ(scheduled.size(), 1u) << name << ": one drain for the batch";
    auto delay = scheduled.front().first;
    scheduled.front().second();
    scheduled.clear();
    return delay;
  };
  using std::chrono::milliseconds;
  const auto now = std::chrono::steady_clock::now;
  EXPECT_EQ(batch("unpaced"), ShellEventSink::kPageBatchInterval);
  sink->pace_batches(now() + milliseconds(400));
  auto paced = batch("paced");
  EXPECT_GT(paced, milliseconds(300));
  EXPECT_LE(paced, milliseconds(401));
  sink->pace_batches(now() + milliseconds(5));
  EXPECT_EQ(batch("due soon"), ShellEventSink::kPageBatchInterval);
  sink->pace_batches(now() - milliseconds(500));
  EXPECT_EQ(batch("overdue"), ShellEventSink::kPageBatchInterval);
  sink->pace_batches(std::nullopt);
  EXPECT_EQ(batch("unpaced again"), ShellEventSink::kPageBatchInterval);
  EXPECT_EQ(pages.size(), 10u) << "every event reached the pages";
}

}  // namespace
}  // namespace tessaroune::shell
