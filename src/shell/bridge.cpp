#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/main_thread.h"
#include "shell/page_guard.h"
#include "shell/shell.h"

namespace tessaroune::shell {
namespace {

// One answer to one page message. The page waits on a promise until either
// function runs; both must run on the main thread.
class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* js)
      : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
  ~PageReply() {
    if (!answered_) webkit_script_message_reply_return_error_message(reply_, "no answer");
    webkit_script_message_reply_unref(reply_);
    g_object_unref(js_);
  }
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  void ok(const support::Json& value) {
    if (answered_) return;
    answered_ = true;
    auto text = support::to_compact_json(value);
    JSCValue* js_value = jsc_value_new_string(js_, text.c_str());
    webkit_script_message_reply_return_value(reply_, js_value);
    g_object_unref(js_value);
  }
  void fail(const std::string& text) {
    if (answered_) return;
    answered_ = true;
    webkit_script_message_reply_return_error_message(reply_, text.c_str());
  }
  // Gives no answer: the sender's promise stays pending.
  void drop() { answered_ = true; }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
  bool answered_ = false;
};

std::string not_allowed(ShellCall call, const std::string& label) {
  return std::string(shell_call_name(call)) + " not allowed on window `" + label + "`";
}

std::optional<int> json_dimension(const support::Json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_number()) return std::nullopt;
  double value = it->get<double>();
  if (!(value >= 1 && value <= 100000)) return std::nullopt;
  return static_cast<int>(value + 0.5);
}

// The start of a text message longer than the bridge's limit, or nullopt for
// one within it. Asked of the engine, which holds the text; the text's length
// in UTF-16 units is at most its length in UTF-8 bytes.
std::optional<std::string> oversized_message_head(JSCContext* js, JSCValue* message) {
  constexpr const char* kKey = "tessaroune-oversized-head";
  auto* ask = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(js), kKey));
  if (ask == nullptr) {
    ask = jsc_context_evaluate(js, "((text, limit) => text.length > limit ? text.slice(0, 256) : null)", -1);
    if (ask == nullptr || !jsc_value_is_function(ask)) {
      if (ask != nullptr) g_object_unref(ask);
      return std::string();
    }
    g_object_set_data_full(G_OBJECT(js), kKey, ask, g_object_unref);
  }
  JSCValue* head = jsc_value_function_call(ask, JSC_TYPE_VALUE, message, G_TYPE_DOUBLE,
                                           static_cast<double>(kBridgeMessageMaxBytes), G_TYPE_NONE);
  if (head == nullptr) return std::string();
  std::optional<std::string> out;
  if (jsc_value_is_string(head)) {
    char* text = jsc_value_to_string(head);
    out = text == nullptr ? std::string() : std::string(text);
    g_free(text);
  }
  g_object_unref(head);
  return out;
}

}  // namespace

void ShellWindow::connect_bridge() {
  handlers_.push_back(g_signal_connect(
      content_, "script-message-with-reply-received::tessaroune",
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
        auto* self = static_cast<ShellWindow*>(data);
        JSCContext* js = jsc_value_get_context(value);
        // Our bridge sends text alone; anything else is no message of ours.
        if (!jsc_value_is_string(value)) {
          self->shell_.handle_message(*self, "", reply, js);
          return TRUE;
        }
        // A message past the limit is never copied out of the engine whole:
        // its start (for the token) is all that is read of it.
        if (auto head = oversized_message_head(js, value)) {
          self->shell_.handle_message(*self, *head, reply, js, /*oversized=*/true);
          return TRUE;
        }
        char* text = jsc_value_to_string(value);
        self->shell_.handle_message(*self, text == nullptr ? "" : text, reply, js);
        g_free(text);
        return TRUE;
      }),
      this));
  // A page that loads again starts without listeners (and without the events held for the old one).
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event != WEBKIT_LOAD_STARTED) return;
                     auto* self = static_cast<ShellWindow*>(data);
                     self->page_listeners_.clear();
                     self->held_events_.clear();
                     self->held_count_ = 0;
                     self->capture_keys(false);
                   }),
                   this);
  // A window shown again hands its page what it missed before the page draws.
  g_signal_connect(window_, "show", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<ShellWindow*>(data);
                     self->shell_.deliver_held_events(*self);
                   }),
                   this);
}

bool ShellWindow::from_our_top_frame(std::string_view text) const {
  // Only the bridge of our top frame knows the token, and it writes it first;
  // a frame of another origin inside the page, or a page we never meant to
  // show, cannot. Checked on the text, before anything of it is parsed.
  std::string start = "{\"token\":\"" + bridge_token_ + "\"";
  if (text.substr(0, start.size()) != start) return false;
  const char* uri = view_ == nullptr ? nullptr : webkit_web_view_get_uri(view_);
  return uri != nullptr && std::string_view(uri).substr(0, kPageOrigin.size()) == kPageOrigin;
}

namespace {

struct Popup {
  std::shared_ptr<PageReply> reply;
  std::optional<std::string> chosen;
  GtkWidget* menu = nullptr;
  bool finished = false;
};

void popup_menu(ShellWindow& window, const support::Json& items, std::optional<std::pair<int, int>> at,
                std::shared_ptr<PageReply> reply) {
  auto* popup = new Popup{std::move(reply), std::nullopt, gtk_menu_new(), false};
  for (const auto& item : items) {
    if (!item.is_object() || !item.contains("id") || !item["id"].is_string() || !item.contains("text") ||
        !item["text"].is_string())
      continue;
    GtkWidget* entry = gtk_menu_item_new_with_label(item["text"].get<std::string>().c_str());
    g_object_set_data_full(G_OBJECT(entry), "tessaroune-id", g_strdup(item["id"].get<std::string>().c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* source, gpointer data) {
                       static_cast<Popup*>(data)->chosen =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(source), "tessaroune-id"));
                     }),
                     popup);
    gtk_menu_shell_append(GTK_MENU_SHELL(popup->menu), entry);
  }
  gtk_widget_show_all(popup->menu);
  // The item's "activate" comes right after the menu's "deactivate", in the
  // same call; answering from an idle callback sees the choice.
  g_signal_connect(popup->menu, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer data) {
                     post_to_main([popup = static_cast<Popup*>(data)] {
                       if (popup->finished) return;
                       popup->finished = true;
                       popup->reply->ok(popup->chosen ? support::Json(*popup->chosen) : support::Json(nullptr));
                       gtk_widget_destroy(popup->menu);
                       delete popup;
                     });
                   }),
                   popup);
  gtk_menu_attach_to_widget(GTK_MENU(popup->menu), GTK_WIDGET(window.web_view()), nullptr);
  GtkWidget* toplevel = GTK_WIDGET(window.gtk_window());
  GdkWindow* top_window = gtk_widget_get_window(toplevel);
  int x = 0, y = 0;
  bool placed = false;
  if (at) {
    // A position inside the page, in logical pixels from its top-left corner.
    placed = gtk_widget_translate_coordinates(GTK_WIDGET(window.web_view()), toplevel, at->first, at->second, &x, &y);
  } else if (top_window != nullptr) {
    // Where the pointer is. Popping up "at the pointer" needs a triggering
    // event, which a page's call does not carry.
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(toplevel)));
    if (pointer != nullptr) {
      gdk_window_get_device_position(top_window, pointer, &x, &y, nullptr);
      placed = true;
    }
  }
  if (top_window != nullptr && placed) {
    GdkRectangle rect{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(popup->menu), top_window, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                           nullptr);
  }
  if (!gtk_widget_get_visible(popup->menu)) {
    // Nothing could be shown: the page gets "no choice" rather than waiting forever.
    popup->finished = true;
    popup->reply->ok(nullptr);
    gtk_widget_destroy(popup->menu);
    delete popup;
  }
}

}  // namespace

namespace {

// One message of a page on its way to its answer.
struct ShellCallRequest {
  Shell& shell;
  ShellWindow& window;
  const support::Json& message;
  const std::string& kind;
  const std::string& op;
  std::shared_ptr<PageReply> reply;
  const CommandHandler& commands;
  ShellEventSink& events;

  std::optional<std::string> text_field(const char* key) const {
    auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
};

using ShellCallBody = void (*)(const ShellCallRequest& request);

// A kind of message, with its op where the kind has several ("*": any op),
// the permission it needs (none for the application's commands) and its body.
struct ShellCallEntry {
  std::string_view kind;
  std::string_view op;
  std::optional<ShellCall> needs;
  ShellCallBody body;
};

void invoke_command(const ShellCallRequest& r) {
  auto command = r.text_field("command");
  if (!command) {
    r.reply->fail("malformed bridge message");
    return;
  }
  support::Json args = r.message.contains("args") ? r.message["args"] : support::Json::object();
  if (args.is_null()) args = support::Json::object();
  if (!args.is_object()) {
    r.reply->fail("invalid args for command `" + *command + "`: the arguments must be a JSON object");
    return;
  }
  if (!r.commands) {
    r.reply->fail("Command " + *command + " not found");
    return;
  }
  auto answered = std::make_shared<std::atomic<bool>>(false);
  r.commands(r.window.label(), *command, args, [reply = r.reply, answered](support::Result<support::Json> result) {
    if (answered->exchange(true)) return;
    run_on_main([reply, result = std::move(result)] {
      if (result) reply->ok(result.value());
      else reply->fail(result.error().display());
    });
  });
}

void listen_or_unlisten(const ShellCallRequest& r) {
  auto id = r.message.contains("id") ? support::json_get_u64(r.message["id"]) : std::nullopt;
  auto event = r.text_field("event");
  if (!id || (r.kind == "listen" && !event)) {
    r.reply->fail("malformed bridge message");
    return;
  }
  if (r.kind == "listen") {
    r.shell.page_listens(r.window, *event);
    r.window.page_listeners()[*id] = *event;
  } else r.window.page_listeners().erase(*id);
  r.reply->ok(nullptr);
}

void emit_event(const ShellCallRequest& r) {
  auto event = r.text_field("event");
  if (!event) {
    r.reply->fail("malformed bridge message");
    return;
  }
  support::Json payload = r.message.contains("payload") ? r.message["payload"] : support::Json(nullptr);
  r.events.emit(*event, support::to_compact_json(payload));
  r.reply->ok(nullptr);
}

void window_scale_factor(const ShellCallRequest& r) { r.reply->ok(r.window.scale_factor()); }

void window_inner_size(const ShellCallRequest& r) {
  auto size = r.window.inner_size().value_or(std::make_pair(0, 0));
  r.reply->ok(support::Json{{"width", size.first}, {"height", size.second}});
}

void window_start_dragging(const ShellCallRequest& r) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(r.window.gtk_window()));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0, y = 0;
  if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(r.window.gtk_window(), 1, x, y, GDK_CURRENT_TIME);
  r.reply->ok(nullptr);
}

void window_size_call(const ShellCallRequest& r) {
  auto width = json_dimension(r.message, "width");
  auto height = json_dimension(r.message, "height");
  if (!width || !height) {
    r.reply->fail("invalid window size");
    return;
  }
  if (r.op == "setMinSize") r.window.set_page_area_min_size(*width, *height);
  else r.window.resize_page_area(*width, *height);
  r.reply->ok(nullptr);
}

void window_capture_keys(const ShellCallRequest& r) {
  auto on = r.message.find("on");
  if (on == r.message.end() || !on->is_boolean()) {
    r.reply->fail("malformed bridge message");
    return;
  }
  r.window.capture_keys(on->get<bool>());
  r.reply->ok(nullptr);
}

void unknown_window_call(const ShellCallRequest& r) { r.reply->fail("unknown window call `" + r.op + "`"); }

void popup_menu(ShellWindow& window, const support::Json& items, std::optional<std::pair<int, int>> at,
                std::shared_ptr<PageReply> reply);

void menu_popup(const ShellCallRequest& r) {
  auto it = r.message.find("items");
  if (it == r.message.end() || !it->is_array()) {
    r.reply->fail("malformed bridge message");
    return;
  }
  std::optional<std::pair<int, int>> at;
  if (auto position = r.message.find("position"); position != r.message.end() && position->is_object()) {
    auto x = position->find("x");
    auto y = position->find("y");
    if (x != position->end() && y != position->end() && x->is_number() && y->is_number())
      at = std::make_pair(static_cast<int>(x->get<double>()), static_cast<int>(y->get<double>()));
  }
  popup_menu(r.window, *it, at, r.reply);
}

void app_name(const ShellCallRequest& r) { r.reply->ok(r.shell.context().info.product_name); }
void app_version(const ShellCallRequest& r) { r.reply->ok(r.shell.context().info.version); }
void unknown_app_call(const ShellCallRequest& r) { r.reply->fail("unknown app call `" + r.op + "`"); }

// Looked up in order: the first entry of the kind whose op matches, or is "*".
constexpr std::array<ShellCallEntry, 15> kShellCalls{{
    {"invoke", "*", std::nullopt, invoke_command},
    {"listen", "*", ShellCall::Listen, listen_or_unlisten},
    {"unlisten", "*", ShellCall::Listen, listen_or_unlisten},
    {"emit", "*", ShellCall::Emit, emit_event},
    {"window", "scaleFactor", ShellCall::WindowQuery, window_scale_factor},
    {"window", "innerSize", ShellCall::WindowQuery, window_inner_size},
    {"window", "startDragging", ShellCall::WindowDrag, window_start_dragging},
    {"window", "setMinSize", ShellCall::WindowSetMinSize, window_size_call},
    {"window", "setSize", ShellCall::WindowSetSize, window_size_call},
    {"window", "captureKeys", ShellCall::WindowCaptureKeys, window_capture_keys},
    {"window", "*", std::nullopt, unknown_window_call},
    {"menu", "*", ShellCall::MenuPopup, menu_popup},
    {"app", "name", ShellCall::AppInfo, app_name},
    {"app", "version", ShellCall::AppInfo, app_version},
    {"app", "*", ShellCall::AppInfo, unknown_app_call},
}};

const ShellCallEntry* find_shell_call(std::string_view kind, std::string_view op) {
  for (const auto& entry : kShellCalls)
    if (entry.kind == kind && (entry.op == "*" || entry.op == op)) return &entry;
  return nullptr;
}

}  // namespace

void Shell::handle_message(ShellWindow& window, const std::string& text, WebKitScriptMessageReply* raw_reply,
                           JSCContext* js, bool oversized) {
  // The last holder of a reply may be a worker (a task command's responder
  // goes away after its answer was passed on); WebKit and JSC objects are let
  // go of on the main thread all the same.
  std::shared_ptr<PageReply> reply(new PageReply(raw_reply, js), [](PageReply* p) {
    run_on_main([p] { delete p; });
  });
  if (!window.from_our_top_frame(text)) {
    // Not our page's top frame: no answer at all, not even a refusal.
    ++guard_counts_.ignored_messages;
    g_debug("window `%s`: ignored a bridge message from a frame that is not our page's", window.label().c_str());
    reply->drop();
    return;
  }
  if (oversized) {
    reply->fail("bridge message too large (over " + std::to_string(kBridgeMessageMaxBytes) + " bytes)");
    return;
  }
  auto parsed = read_bridge_message(text);
  if (!parsed) {
    reply->fail(format_error_chain(parsed.error()));
    return;
  }
  if (!parsed->is_object() || !parsed->contains("kind") || !(*parsed)["kind"].is_string()) {
    reply->fail("malformed bridge message");
    return;
  }
  const support::Json& message = *parsed;
  const std::string kind = message["kind"].get<std::string>();
  const std::string op = message.contains("op") && message["op"].is_string() ? message["op"].get<std::string>() : "";
  const ShellCallEntry* entry = find_shell_call(kind, op);
  if (entry == nullptr) {
    reply->fail("unknown bridge message kind `" + kind + "`");
    return;
  }
  if (entry->needs && !context().capability.allows(window.label(), *entry->needs)) {
    reply->fail(not_allowed(*entry->needs, window.label()));
    return;
  }
  entry->body(ShellCallRequest{*this, window, message, kind, op, reply, options_.commands, *options_.events});
}

}  // namespace tessaroune::shell
