// The page bridge for real: WebKit views of a page served from the embedded
// scheme call the shell (commands, events, window, menu and application
// calls) and receive events, under Xvfb.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <mutex>
#include <thread>

#include "fakes/test_assets.h"
#include "fakes/wait.h"
#include "platform/process.h"
#include "shell/assets.h"
#include "shell/context.h"
#include "shell/main_thread.h"
#include "shell/shell.h"
#include "support/json_io.h"

namespace tessaroune::shell {
namespace {

using support::Json;

// Whether a window's page listens to "test://ping".
bool listens_to_ping(ShellWindow& window) {
  for (const auto& [id, name] : window.page_listeners())
    if (name == "test://ping") return true;
  return false;
}

// Runs the main loop for `length` of real time: the pace of events that come
// over time, for the batching that follows the clock.
void pump(std::chrono::milliseconds length) {
  const auto until = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < until) {
    fakes::run_loop_once();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Every window loads the script-only page; its script runs the calls its window
// is there for and reports each answer through the "report" command.
const std::string kPageScript = fakes::page_script(R"JS(
  const label = t.window.label;
  const report = (step, value) => t.invoke('report', { step, value });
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
  const mode = new URLSearchParams(location.search);
  if (mode.get('guard') === '1') {
    await report('bridge', typeof t);
    // A script of ours added inline does not run.
    const inline = document.createElement('script');
    inline.textContent = 'window.inlineRan = true;';
    document.body.appendChild(inline);
    await report('inlineRan', window.inlineRan === true);
    // A frame of another origin (sandboxed) in our page tries the handler itself.
    window.addEventListener('message', (event) => report('frame.' + event.data.step, event.data.value));
    const frame = document.createElement('iframe');
    frame.sandbox = 'allow-scripts';
    frame.src = '/probe.html';
    document.body.appendChild(frame);
    await new Promise((done) => setTimeout(done, 50));
    location.href = 'http://127.0.0.1:8123/foreign.html';
    const opened = window.open('http://127.0.0.1:8123/popup.html');
    await report('opened', opened === null);
    await new Promise((done) => setTimeout(done, 50));
    await report('after', location.href);
    return;
  }
  if (mode.get('limits') === '1') {
    let deep = [];
    for (let i = 0; i < 5000; ++i) deep = [deep];
    await report('deep', await attempt(() => t.invoke('echo', { deep })));
    await report('large', await attempt(() => t.invoke('echo', { text: 'x'.repeat(5 * 1024 * 1024) })));
    await report('afterwards', await attempt(() => t.invoke('echo', { text: 'still here' })));
    return;
  }
  if (mode.get('huge') === '1') {
    const huge = 'x'.repeat(300 * 1024 * 1024);
    await t.invoke('reset_peak');
    await report('huge', await attempt(() => t.invoke('echo', { text: huge })));
    await t.invoke('reset_peak');
    // Straight to the handler, past the bridge, as another script could.
    window.webkit.messageHandlers.tessaroune.postMessage(huge);
    await t.invoke('reset_peak');
    await report('done', null);
    return;
  }
  if (mode.get('drop') === '1') {
    document.body.style.margin = '0';
    const field = document.createElement('textarea');
    field.style.cssText = 'position:absolute;left:0;top:0;width:300px;height:200px';
    document.body.appendChild(field);
    field.addEventListener('input', () => report('field', field.value));
    await report('ready', null);
    return;
  }
  if (mode.get('batches') === '1') {
    // The events of one call to the page arrive in one run of its script: a
    // call is counted at its first event, and reported once the run is over.
    let events = 0, calls = 0, inCall = false;
    await t.listen('test://tick', () => {
      ++events;
      if (inCall) return;
      inCall = true;
      ++calls;
      queueMicrotask(() => { inCall = false; report('ticks', { events, calls }); });
    });
    await report('listening', null);
    return;
  }
  if (mode.get('loads') === '1') {
    await t.invoke('loaded', {});
    return;
  }
  if (mode.get('menu') === '1') {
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
)JS");

// Served in a sandboxed frame, of another origin than the page around it.
constexpr const char* kProbe = R"HTML(<!doctype html><html><body><script src="/probe.js"></script></body></html>)HTML";
constexpr const char* kProbeScript = R"JS(
(() => {
  const tell = (step, value) => parent.postMessage({ step, value }, '*');
  tell('bridge', typeof window.tessaroune);
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessaroune;
  tell('handler', !!handler);
  if (!handler) return;
  for (const text of [JSON.stringify({ kind: 'invoke', command: 'probe', args: {} }),
                      JSON.stringify({ token: '', kind: 'invoke', command: 'probe', args: {} })]) {
    handler.postMessage(text).then((value) => tell('answered', value === undefined ? 'nothing' : value),
                                   (error) => tell('answered', 'error: ' + error));
  }
  tell('posted', true);
})();
)JS";

// This process's resident memory now and at its peak since the last reset, in kB.
std::pair<long, long> resident_kb() {
  std::ifstream status("/proc/self/status");
  long now = 0, peak = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) now = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
  }
  return {now, peak};
}

// Resets the peak to what the process holds now, and gives that.
std::atomic<long> peak_reset_at_kb{0};
void reset_peak_memory() {
  std::ofstream("/proc/self/clear_refs") << "5";
  peak_reset_at_kb = resident_kb().first;
}

class ShellBridgeTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    mark_main_thread();
    for (auto [key, text] : {std::pair{"/index.html", fakes::kScriptOnlyPage}, std::pair{"/page.js", kPageScript.c_str()},
                             std::pair{"/probe.html", kProbe}, std::pair{"/probe.js", kProbeScript}})
      assets_.add(key, text);
    auto context = generated_context_builder(assets_.table());
    ASSERT_TRUE(context);
    context->main_window.with_menu_bar = false;
    Shell::Options options{std::move(context).value(),
                           [this](const std::string& label, const std::string& name, const Json& args,
                                  CommandResponder respond) { command(label, name, args, std::move(respond)); },
                           events_, hidden_window_hold_};
    auto shell = Shell::create(std::move(options));
    ASSERT_TRUE(shell);
    shell_ = std::move(shell).value();
  }

  void command(const std::string& label, const std::string& name, const Json& args, CommandResponder respond) {
    if (name == "loaded") {
      ++loads_;
      respond(Json(nullptr));
    } else if (name == "probe") {
      ++probes_;
      respond(Json("the probe got through"));
    } else if (name == "report") {
      std::lock_guard lock(mutex_);
      reports_[label + "." + args["step"].get<std::string>()] = args["value"];
      if (args["step"] == "late") *late_reported_ = true;
      respond(Json(nullptr));
    } else if (name == "reset_peak") {
      peak_growths_kb_.push_back(resident_kb().second - peak_reset_at_kb);
      reset_peak_memory();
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

  // Runs the main loop until `key` has been reported.
  std::optional<Json> wait_report(const std::string& key) {
    std::optional<Json> found;
    fakes::wait_until([&] {
      std::lock_guard lock(mutex_);
      if (auto it = reports_.find(key); it != reports_.end()) found = it->second;
      return found.has_value();
    });
    return found;
  }
  // Emits 50 "test://ping" events carrying `text` from a worker, as the audio
  // thread and the tasks do, and checks that the page reported every one, in
  // order and unchanged.
  void expect_pings_arrive(const std::string& text) {
    std::thread emitter([this, text] {
      for (int i = 0; i < 50; ++i) events_->emit("test://ping", support::to_compact_json(Json{{"n", i}, {"text", text}}));
    });
    emitter.join();
    auto pings = wait_report("main.pings");
    ASSERT_TRUE(pings);
    ASSERT_EQ(pings->size(), 50u);
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ((*pings)[i]["n"], i);
      EXPECT_EQ((*pings)[i]["text"], text);
    }
  }

  bool reported(const std::string& key) {
    std::lock_guard lock(mutex_);
    return reports_.count(key) > 0;
  }

  std::chrono::milliseconds hidden_window_hold_ = Shell::kHiddenWindowHold;
  fakes::TestAssets assets_;
  std::shared_ptr<ShellEventSink> events_ = std::make_shared<ShellEventSink>();
  std::unique_ptr<Shell> shell_;
  std::mutex mutex_;
  std::map<std::string, Json> reports_;
  std::atomic<int> loads_{0};
  std::atomic<int> probes_{0};
  std::shared_ptr<std::atomic<bool>> late_reported_ = std::make_shared<std::atomic<bool>>(false);
  // The peak's growth from one "reset_peak" to the next (kB).
  std::vector<long> peak_growths_kb_;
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
  int width = 0, height = 0;
  fakes::wait_until([&] {
    gtk_window_get_size((*main)->gtk_window(), &width, &height);
    return width == 800 && height == 700;
  }, std::chrono::seconds(10));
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

  // Texts that would end a script literal must arrive unchanged.
  expect_pings_arrive("</script>\"'\\\u2028");

  ASSERT_TRUE(wait_report("main.stopped"));
  fakes::wait_until([&] { return !listens_to_ping(**main); });
  for (const auto& [id, name] : (*main)->page_listeners()) EXPECT_NE(name, "test://ping");
  events_->emit("test://ping", R"({"n":99})");
  events_->emit("test://other", R"("after")");
  auto other = wait_report("main.other");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "after");
  EXPECT_FALSE(reported("main.extraPing"));
}

// The shell with a hold a test can wait out.
class ShellBridgeShortHoldTest : public ShellBridgeTest {
 protected:
  ShellBridgeShortHoldTest() { hidden_window_hold_ = std::chrono::milliseconds(200); }
};

// A hidden window's events are held and handed over together; its page still
// gets every one, in order and unchanged, with no more listening than before.
TEST_F(ShellBridgeShortHoldTest, AHiddenWindowGetsEveryEventInOrder) {
  auto spec = shell_->context().main_window;
  spec.visible = false;
  auto main = shell_->create_window(spec);
  ASSERT_TRUE(main);
  ASSERT_TRUE(wait_report("main.listening"));
  ASSERT_FALSE((*main)->visible());

  // Handed over when the hold is up, the window still hidden.
  expect_pings_arrive("</script>\"'\\\u2028]],");
  ASSERT_FALSE((*main)->visible());
  ASSERT_TRUE(wait_report("main.stopped"));
  fakes::wait_until([&] { return !listens_to_ping(**main); });

  // Held while hidden, handed over once shown.
  events_->emit("test://ping", R"({"n":99})");
  events_->emit("test://other", R"("after")");
  fakes::run_loop_once();
  (*main)->show();
  auto other = wait_report("main.other");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "after");
  EXPECT_FALSE(reported("main.extraPing"));
}

// A minimised (iconified) window is hidden for its page: its events are held
// as a hidden window's are, and handed over in one call when it is shown again.
TEST_F(ShellBridgeTest, AnIconifiedWindowsPageGetsItsEventsWhenShownAgain) {
  auto spec = shell_->context().main_window;
  spec.page = "index.html?batches=1";
  auto main = shell_->create_window(spec);
  ASSERT_TRUE(main);
  ASSERT_TRUE(wait_report("main.listening"));
  (*main)->minimize();
  // Several batches' worth (one every 50 ms); a shown window's page would have had each.
  for (int i = 0; i < 10; ++i) {
    events_->emit("test://tick", std::to_string(i));
    pump(std::chrono::milliseconds(15));
  }
  pump(std::chrono::milliseconds(150));
  EXPECT_FALSE(reported("main.ticks"));

  (*main)->unminimize();
  auto ticks = wait_report("main.ticks");
  ASSERT_TRUE(ticks);
  EXPECT_EQ(*ticks, (Json{{"events", 10}, {"calls", 1}}));
}

// A window that never takes the focus (the overlay) is shown but only glanced
// at: its page gets every event, in fewer calls than the batches would make
// (at most one per glance interval), and the last ones arrive even though no
// more events follow them.
TEST_F(ShellBridgeTest, AGlancedWindowsPageGetsItsEventsAtItsOwnPace) {
  auto spec = shell_->context().main_window;
  spec.page = "index.html?batches=1";
  spec.focusable = false;
  spec.focus = false;
  auto main = shell_->create_window(spec);
  ASSERT_TRUE(main);
  ASSERT_TRUE(wait_report("main.listening"));
  ASSERT_TRUE((*main)->page_shown());
  // 600 ms of events, one every 15 ms: a batch every 50 ms would be 12 calls.
  constexpr int kEvents = 40;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kEvents; ++i) {
    events_->emit("test://tick", std::to_string(i));
    pump(std::chrono::milliseconds(15));
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  auto ticks = [&] {
    std::lock_guard lock(mutex_);
    auto it = reports_.find("main.ticks");
    return it == reports_.end() ? Json() : it->second;
  };
  ASSERT_TRUE(fakes::wait_until([&] { return ticks()["events"] == kEvents; })) << "not every event reached the page";
  auto calls = ticks()["calls"].get<int>();
  auto most = static_cast<int>(elapsed / Shell::kGlancedWindowInterval) + 2;
  EXPECT_LE(calls, most) << "over " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
  EXPECT_GE(calls, 2);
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
  fakes::wait_until([&] { return (menu = open_popup()) != nullptr; });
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
  fakes::wait_until([&] { return (menu = open_popup()) != nullptr; });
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

TEST_F(ShellBridgeTest, ForeignPagesAndFramesGetNoBridgeAndNoAnswer) {
  WindowSpec spec = shell_->context().main_window;
  spec.page = "index.html?guard=1";
  auto main = shell_->create_window(spec);
  ASSERT_TRUE(main);
  std::vector<std::pair<std::string, Json>> cases = {
      {"main.bridge", "object"},
      {"main.inlineRan", false},
      {"main.frame.bridge", "undefined"},
      {"main.opened", true},
      {"main.after", "tessaroune://app/index.html?guard=1"},
  };
  for (const auto& [key, expected] : cases) {
    auto got = wait_report(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(*got, expected) << key;
  }
  // location.href was turned away. (window.open without a click of the user's
  // does not even reach the policy: WebKit answers it with null by itself.)
  EXPECT_TRUE(fakes::wait_until([&] { return shell_->guard_counts().refused_navigations >= 1; }));
  EXPECT_STREQ(webkit_web_view_get_uri((*main)->web_view()), "tessaroune://app/index.html?guard=1");
  // The frame reaches the handler, but its messages are dropped: no command
  // runs, and WebKit settles the frame's promise with nothing.
  auto handler = wait_report("main.frame.handler");
  ASSERT_TRUE(handler);
  EXPECT_EQ(*handler, true);
  EXPECT_TRUE(fakes::wait_until([&] { return shell_->guard_counts().ignored_messages >= 2; }));
  auto answer = wait_report("main.frame.answered");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "nothing");
  EXPECT_EQ(probes_, 0);
}

TEST_F(ShellBridgeTest, DeepAndHugeMessagesGetAnErrorAndThePageGoesOn) {
  WindowSpec spec = shell_->context().main_window;
  spec.page = "index.html?limits=1";
  ASSERT_TRUE(shell_->create_window(spec));
  std::vector<std::pair<std::string, Json>> cases = {
      {"main.deep", Json{{"error", "bridge message nested deeper than 64 levels"}, {"type", "string"}}},
      {"main.afterwards", Json{{"ok", {{"text", "still here"}}}}},
  };
  for (const auto& [key, expected] : cases) {
    auto got = wait_report(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(*got, expected) << key;
  }
  auto large = wait_report("main.large");
  ASSERT_TRUE(large);
  EXPECT_NE((*large)["error"].get<std::string>().find("bridge message too large ("), std::string::npos) << *large;
  EXPECT_NE((*large)["error"].get<std::string>().find("4194304 bytes"), std::string::npos) << *large;
}

// A window of another application's kind offering `text` (as a link or as
// plain text) for a drag that starts on it.
GtkWidget* drag_source(const char* target, const std::string* text) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 100, 100);
  gtk_window_move(GTK_WINDOW(window), 1200, 100);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry entry{const_cast<gchar*>(target), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &entry, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer text) {
                     const auto* value = static_cast<const std::string*>(text);
                     gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                            reinterpret_cast<const guchar*>(value->data()),
                                            static_cast<gint>(value->size()));
                   }),
                   const_cast<std::string*>(text));
  gtk_widget_show_all(window);
  return window;
}

// Drags with the pointer, as a user would, from (x1, y1) to (x2, y2) on the
// screen, while the main loop runs.
void drag_pointer(int x1, int y1, int x2, int y2) {
  std::atomic<bool> done{false};
  std::thread mover([&] {
    auto step = [](std::vector<std::string> args) {
      platform::ProcessSpec spec;
      spec.program = "xdotool";
      spec.args = std::move(args);
      spec.time_limit = std::chrono::seconds(10);
      (void)platform::run_process(spec);
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    };
    step({"mousemove", std::to_string(x1), std::to_string(y1)});
    step({"mousedown", "1"});
    for (int i = 1; i <= 10; ++i)
      step({"mousemove", std::to_string(x1 + (x2 - x1) * i / 10), std::to_string(y1 + (y2 - y1) * i / 10)});
    step({"mousemove", std::to_string(x2 + 1), std::to_string(y2 + 1)});
    step({"mouseup", "1"});
    done = true;
  });
  fakes::wait_until([&] { return done.load(); }, std::chrono::seconds(120));
  mover.join();
}

TEST_F(ShellBridgeTest, ADroppedLinkIsRefusedAndDroppedTextReachesAField) {
  WindowSpec spec = shell_->context().main_window;
  spec.page = "index.html?drop=1";
  auto main = shell_->create_window(spec);
  ASSERT_TRUE(main);
  gtk_window_move((*main)->gtk_window(), 0, 0);
  ASSERT_TRUE(wait_report("main.ready"));

  // A link dropped on the page (below the text field) does not take the view
  // anywhere: not to another site, not to a blank page, not to another view's page.
  for (const std::string link : {"http://127.0.0.1:8123/dropped.html\r\n", "about:blank\r\n",
                                 "tessaroune://app/index.html?about=1\r\n"}) {
    SCOPED_TRACE(link);
    auto refused = shell_->guard_counts().refused_navigations;
    GtkWidget* links = drag_source("text/uri-list", &link);
    fakes::wait_until([&] { return gtk_widget_get_mapped(links); });
    drag_pointer(1250, 150, 500, 600);
    EXPECT_TRUE(fakes::wait_until([&] { return shell_->guard_counts().refused_navigations > refused; }));
    EXPECT_STREQ(webkit_web_view_get_uri((*main)->web_view()), "tessaroune://app/index.html?drop=1");
    gtk_widget_destroy(links);
  }
  EXPECT_EQ(shell_->guard_counts().page_reloads, 0u) << "the page stayed; nothing had to be mended";

  // Plain text dropped on the field lands in it.
  const std::string text = "dropped words";
  GtkWidget* words = drag_source("text/plain;charset=utf-8", &text);
  fakes::wait_until([&] { return gtk_widget_get_mapped(words); });
  drag_pointer(1250, 150, 100, 100);
  auto field = wait_report("main.field");
  ASSERT_TRUE(field);
  EXPECT_EQ(*field, "dropped words");
  gtk_widget_destroy(words);
}

// The web processes this test process started (WebKit names them WebKitWebProcess).
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && line.substr(open + 1, close - open - 1).rfind("WebKitWebProces", 0) == 0)
      found.push_back(std::stoi(name));
  }
  return found;
}

TEST_F(ShellBridgeTest, APageWhoseWebProcessEndsIsLoadedAgain) {
  WindowSpec spec = shell_->context().main_window;
  spec.page = "index.html?loads=1";
  auto main = shell_->create_window(spec);
  ASSERT_TRUE(main);
  ASSERT_TRUE(fakes::wait_until([&] { return loads_ == 1; }));
  auto processes = web_processes();
  ASSERT_FALSE(processes.empty());
  for (pid_t pid : processes) kill(pid, SIGKILL);
  EXPECT_TRUE(fakes::wait_until([&] { return loads_ == 2; })) << "loads: " << loads_;
  EXPECT_EQ(shell_->guard_counts().page_reloads, 1u);
  EXPECT_STREQ(webkit_web_view_get_uri((*main)->web_view()), "tessaroune://app/index.html?loads=1");
}

TEST_F(ShellBridgeTest, AViewFoundAwayFromItsPageIsLoadedAgain) {
  WindowSpec spec = shell_->context().main_window;
  spec.page = "index.html?loads=1";
  auto main = shell_->create_window(spec);
  ASSERT_TRUE(main);
  ASSERT_TRUE(fakes::wait_until([&] { return loads_ == 1; }));
  // Another file of ours shown in the top frame (as a frame's document could be).
  webkit_web_view_load_uri((*main)->web_view(), "tessaroune://app/probe.html");
  EXPECT_TRUE(fakes::wait_until([&] { return loads_ == 2; })) << "loads: " << loads_;
  EXPECT_EQ(shell_->guard_counts().page_reloads, 1u);
  EXPECT_STREQ(webkit_web_view_get_uri((*main)->web_view()), "tessaroune://app/index.html?loads=1");
}

// A message far past the limit is refused without this process holding a
// copy of it: through the bridge it never leaves the page; sent to the
// handler directly, the engine's own copies are all there are.
TEST_F(ShellBridgeTest, AHugeMessageIsRefusedWithoutBeingCopiedWhole) {
  WindowSpec spec = shell_->context().main_window;
  spec.page = "index.html?huge=1";
  ASSERT_TRUE(shell_->create_window(spec));
  const auto ignored = shell_->guard_counts().ignored_messages;
  auto huge = wait_report("main.huge");
  ASSERT_TRUE(huge);
  EXPECT_EQ(*huge, (Json{{"error", "bridge message too large (over 4194304 bytes)"}, {"type", "string"}}));
  ASSERT_TRUE(wait_report("main.done"));
  EXPECT_EQ(shell_->guard_counts().ignored_messages, ignored + 1);
  ASSERT_EQ(peak_growths_kb_.size(), 3u);
  std::printf("peak growth: through the bridge %ld kB, straight to the handler %ld kB\n", peak_growths_kb_[1],
              peak_growths_kb_[2]);
  constexpr long kLimitKb = 4 * 1024, kMessageKb = 300 * 1024;
  EXPECT_LT(peak_growths_kb_[1], 8 * kLimitKb);
  // The engine holds the message three times on its way in (the message as
  // received, its decoded text, the script value); a copy of ours would be a fourth.
  EXPECT_LT(peak_growths_kb_[2], 4 * kMessageKb - kMessageKb / 4);
}

}  // namespace
}  // namespace tessaroune::shell
