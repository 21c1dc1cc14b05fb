// The page bridge for real: WebKit views of a page served from the embedded
// scheme call the shell (commands, events, window, menu and application
// calls) and receive events, under Xvfb.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "fakes/brotli_compress.h"
#include "platform/process.h"
#include "shell/assets.h"
#include "shell/context.h"
#include "shell/main_thread.h"
#include "shell/shell.h"
#include "support/json_io.h"

namespace tessaroune::shell {
namespace {

using support::Json;

using fakes::brotli_compress;

// Every window loads this page; it runs the calls its window is there for and
// reports each answer through the "report" command.
constexpr const char* kPage = R"HTML(<!doctype html><html><body><script>
(async () => {
  const t = window.tessaroune;
  const label = t.window.label;
  const report = (step, value) => t.invoke('report', { step, value });
  const attempt = async (f) => {
    try { return { ok: (await f()) ?? null }; } catch (e) { return { error: e, type: typeof e }; }
  };
  if (label === 'about') {
    await report('setSize', await attempt(() => t.window.setSize(10, 10)));
    await report('listen', await attempt(() => t.listen('test://ping', () => {})));
    await report('emit', await attempt(() => t.emit('test://x', 1)));
    await report('app', await attempt(async () => [await t.app.name(), await t.app.version()]));
    await report('done', null);
    return;
  }
  if (label === 'overlay') {
    await report('drag', await attempt(() => t.window.startDragging()));
    await report('minSize', await attempt(() => t.window.setMinSize(100, 100)));
    await report('scale', await attempt(() => t.window.scaleFactor()));
    await report('done', null);
    return;
  }
  if (new URLSearchParams(location.search).get('menu') === '1') {
    await report('chosen', await attempt(() => t.menu.popup([{ id: 'copy', text: 'Copy' }, { id: 'delete', text: 'Delete' }], { x: 10, y: 10 })));
    await report('cancelled', await attempt(() => t.menu.popup([{ id: 'copy', text: 'Copy' }])));
    return;
  }
  await report('label', label);
  await report('echo', await attempt(() => t.invoke('echo', { text: 'ünï "q" <\/script> \u2028' })));
  await report('fail', await attempt(() => t.invoke('fail')));
  await report('late', await attempt(() => t.invoke('late', {})));
  await report('notObject', await attempt(() => t.invoke('echo', [1, 2])));
  await report('innerSize', await attempt(() => t.window.innerSize()));
  await report('app', await attempt(async () => [await t.app.name(), await t.app.version()]));
  await report('setSize', await attempt(() => t.window.setSize(800, 700)));
  await report('emit', await attempt(() => t.emit('test://from-page', { x: [1, 'two', null] })));
  const seen = [];
  let stop = null;
  stop = await t.listen('test://ping', async (payload) => {
    seen.push(payload);
    if (seen.length === 50) {
      await report('pings', seen);
      stop();
      await report('stopped', null);
    } else if (seen.length > 50) {
      report('extraPing', payload);
    }
  });
  await t.listen('test://other', (payload) => report('other', payload));
  await report('listening', null);
})();
</script></body></html>)HTML";

class ShellBridgeTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    mark_main_thread();
    page_ = brotli_compress(kPage);
    assets_.push_back({"/index.html", std::span(reinterpret_cast<const unsigned char*>(page_.data()), page_.size())});
    auto context = generated_context_builder(assets_);
    ASSERT_TRUE(context);
    context->main_window.with_menu_bar = false;
    Shell::Options options{std::move(context).value(),
                           [this](const std::string& label, const std::string& name, const Json& args,
                                  CommandResponder respond) { command(label, name, args, std::move(respond)); },
                           events_};
    auto shell = Shell::create(std::move(options));
    ASSERT_TRUE(shell);
    shell_ = std::move(shell).value();
  }

  void command(const std::string& label, const std::string& name, const Json& args, CommandResponder respond) {
    if (name == "report") {
      std::lock_guard lock(mutex_);
      reports_[label + "." + args["step"].get<std::string>()] = args["value"];
      if (args["step"] == "late") *late_reported_ = true;
      respond(Json(nullptr));
    } else if (name == "echo") {
      respond(args);
    } else if (name == "fail") {
      respond(support::Error("disk full").context("failed to write settings"));
    } else if (name == "late") {
      // Answered from another thread, as the task commands are; the worker
      // lets go of its responder only after the page has had the answer, so
      // the last hold on the reply is a worker's.
      std::thread([respond, flag = late_reported_] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        respond(Json{{"from", "worker"}});
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!*flag && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }).detach();
    } else {
      respond(support::Error("Command " + name + " not found"));
    }
  }

  // Runs the main loop until `key` has been reported (generous limit).
  std::optional<Json> wait_report(const std::string& key) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mutex_);
        if (auto it = reports_.find(key); it != reports_.end()) return it->second;
      }
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }
  bool reported(const std::string& key) {
    std::lock_guard lock(mutex_);
    return reports_.count(key) > 0;
  }

  std::string page_;
  std::vector<EmbeddedAsset> assets_;
  std::shared_ptr<ShellEventSink> events_ = std::make_shared<ShellEventSink>();
  std::unique_ptr<Shell> shell_;
  std::mutex mutex_;
  std::map<std::string, Json> reports_;
  std::shared_ptr<std::atomic<bool>> late_reported_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(ShellBridgeTest, MainPageCommandsAndShellCalls) {
  auto main = shell_->create_window(shell_->context().main_window);
  ASSERT_TRUE(main);
  std::vector<std::pair<std::string, Json>> cases = {
      {"main.label", "main"},
      {"main.echo", Json{{"ok", {{"text", "ünï \"q\" </script> \u2028"}}}}},
      // Only the outermost message reaches the page, as a plain string.
      {"main.fail", Json{{"error", "failed to write settings"}, {"type", "string"}}},
      {"main.late", Json{{"ok", {{"from", "worker"}}}}},
      {"main.notObject",
       Json{{"error", "invalid args for command `echo`: the arguments must be a JSON object"}, {"type", "string"}}},
      {"main.innerSize", Json{{"ok", {{"width", 960}, {"height", 820}}}}},
      {"main.app", Json{{"ok", {"Tessaroune", "0.1.0"}}}},
      {"main.setSize", Json{{"ok", nullptr}}},
  };
  for (const auto& [key, expected] : cases) {
    auto got = wait_report(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(*got, expected) << key;
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int width = 0, height = 0;
  while (std::chrono::steady_clock::now() < until && (width != 800 || height != 700)) {
    g_main_context_iteration(nullptr, FALSE);
    gtk_window_get_size((*main)->gtk_window(), &width, &height);
  }
  EXPECT_EQ(width, 800);
  EXPECT_EQ(height, 700);
}

TEST_F(ShellBridgeTest, EventsReachThePageInOrderAndStopAfterUnlisten) {
  std::mutex core_mutex;
  std::vector<std::string> from_page;
  events_->listen("test://from-page", [&](const std::string& payload) {
    std::lock_guard lock(core_mutex);
    from_page.push_back(payload);
  });
  auto main = shell_->create_window(shell_->context().main_window);
  ASSERT_TRUE(main);
  ASSERT_TRUE(wait_report("main.listening"));
  {
    std::lock_guard lock(core_mutex);
    EXPECT_EQ(from_page, std::vector<std::string>{R"({"x":[1,"two",null]})"});
  }

  // Emitted from a worker, as the audio thread and the tasks do; texts that
  // would end a script literal must arrive unchanged.
  std::thread emitter([this] {
    for (int i = 0; i < 50; ++i)
      events_->emit("test://ping", support::to_compact_json(Json{{"n", i}, {"text", "</script>\"'\\\u2028"}}));
  });
  emitter.join();
  auto pings = wait_report("main.pings");
  ASSERT_TRUE(pings);
  ASSERT_EQ(pings->size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ((*pings)[i]["n"], i);
    EXPECT_EQ((*pings)[i]["text"], "</script>\"'\\\u2028");
  }

  ASSERT_TRUE(wait_report("main.stopped"));
  for (int i = 0; i < 200 && !(*main)->page_listeners().empty(); ++i) {
    bool listens_to_ping = false;
    for (const auto& [id, name] : (*main)->page_listeners()) listens_to_ping |= name == "test://ping";
    if (!listens_to_ping) break;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (const auto& [id, name] : (*main)->page_listeners()) EXPECT_NE(name, "test://ping");
  events_->emit("test://ping", R"({"n":99})");
  events_->emit("test://other", R"("after")");
  auto other = wait_report("main.other");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "after");
  EXPECT_FALSE(reported("main.extraPing"));
}

// A hidden window's events are held and handed over together; its page still
// gets every one, in order and unchanged, with no more listening than before.
TEST_F(ShellBridgeTest, AHiddenWindowGetsEveryEventInOrder) {
  auto spec = shell_->context().main_window;
  spec.visible = false;
  auto main = shell_->create_window(spec);
  ASSERT_TRUE(main);
  ASSERT_TRUE(wait_report("main.listening"));
  ASSERT_FALSE((*main)->visible());

  std::thread emitter([this] {
    for (int i = 0; i < 50; ++i)
      events_->emit("test://ping", support::to_compact_json(Json{{"n", i}, {"text", "</script>\"'\\\u2028]],"}}));
  });
  emitter.join();
  auto pings = wait_report("main.pings");
  ASSERT_TRUE(pings);
  ASSERT_EQ(pings->size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ((*pings)[i]["n"], i);
    EXPECT_EQ((*pings)[i]["text"], "</script>\"'\\\u2028]],");
  }
  ASSERT_TRUE(wait_report("main.stopped"));
  for (int i = 0; i < 200; ++i) {
    bool listens_to_ping = false;
    for (const auto& [id, name] : (*main)->page_listeners()) listens_to_ping |= name == "test://ping";
    if (!listens_to_ping) break;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Held while hidden, handed over once shown.
  events_->emit("test://ping", R"({"n":99})");
  events_->emit("test://other", R"("after")");
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  (*main)->show();
  auto other = wait_report("main.other");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "after");
  EXPECT_FALSE(reported("main.extraPing"));
}

// The open pop-up menu of the page, if any.
GtkMenu* open_popup() {
  GtkMenu* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr && found == nullptr; l = l->next) {
    auto* window = GTK_WIDGET(l->data);
    if (!gtk_widget_get_visible(window) || !GTK_IS_BIN(window)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (child != nullptr && GTK_IS_MENU(child) && gtk_menu_get_attach_widget(GTK_MENU(child)) != nullptr)
      found = GTK_MENU(child);
  }
  g_list_free(toplevels);
  return found;
}

TEST_F(ShellBridgeTest, PopupMenuAnswersTheChosenIdOrNull) {
  WindowSpec spec = shell_->context().main_window;
  spec.page = "index.html?menu=1";
  ASSERT_TRUE(shell_->create_window(spec));
  GtkMenu* menu = nullptr;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until && (menu = open_popup()) == nullptr) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(menu, nullptr);
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  ASSERT_EQ(g_list_length(items), 2u);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(g_list_nth_data(items, 1))), "Delete");
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), GTK_WIDGET(g_list_nth_data(items, 1)), TRUE);
  g_list_free(items);
  auto chosen = wait_report("main.chosen");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, (Json{{"ok", "delete"}}));

  menu = nullptr;
  until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until && (menu = open_popup()) == nullptr) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(menu, nullptr);
  gtk_menu_shell_cancel(GTK_MENU_SHELL(menu));
  auto cancelled = wait_report("main.cancelled");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, (Json{{"ok", nullptr}}));
}

TEST_F(ShellBridgeTest, WindowsOutsideTheCapabilityAreRefused) {
  WindowSpec about{.label = "about", .page = "index.html?about=1", .title = "About", .width = 300, .height = 300};
  WindowSpec overlay{.label = "overlay", .page = "index.html?overlay=1", .title = "Overlay", .width = 188,
                     .height = 54, .resizable = false, .focusable = false, .decorated = false};
  ASSERT_TRUE(shell_->create_window(about));
  ASSERT_TRUE(shell_->create_window(overlay));
  ASSERT_TRUE(wait_report("about.done"));
  ASSERT_TRUE(wait_report("overlay.done"));
  std::vector<std::pair<std::string, Json>> cases = {
      {"about.setSize", Json{{"error", "window.setSize not allowed on window `about`"}, {"type", "string"}}},
      {"about.listen", Json{{"error", "event.listen not allowed on window `about`"}, {"type", "string"}}},
      {"about.emit", Json{{"error", "event.emit not allowed on window `about`"}, {"type", "string"}}},
      {"about.app", Json{{"ok", {"Tessaroune", "0.1.0"}}}},
      {"overlay.drag", Json{{"error", "window.startDragging not allowed on window `overlay`"}, {"type", "string"}}},
      {"overlay.minSize", Json{{"error", "window.setMinSize not allowed on window `overlay`"}, {"type", "string"}}},
      {"overlay.scale", Json{{"ok", 1}}},
  };
  for (const auto& [key, expected] : cases) {
    auto got = wait_report(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(*got, expected) << key;
  }
  EXPECT_FALSE(shell_->create_window(about)) << "a label names one window at a time";
}

}  // namespace
}  // namespace tessaroune::shell
