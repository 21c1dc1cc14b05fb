#include <cstdio>
#include <string>
#include <utility>

#include "shell/appearance.h"
#include "shell/bridge_script.h"
#include "shell/page_guard.h"
#include "shell/page_views.h"
#include "shell/shell.h"

namespace tessaroune::shell {
namespace {

constexpr const char* kMessageHandler = "tessaroune";

// The settings every page view starts with. These machines (and many a
// desktop) have no GPU: composited drawing would go through a software GL
// renderer, which costs far more than drawing the pages directly.
WebKitSettings* page_view_settings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  // TESSAROUNE_WEB_CONSOLE=1 copies the pages' console to standard output.
  if (const char* console = g_getenv("TESSAROUNE_WEB_CONSOLE"); console != nullptr && std::string(console) == "1")
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  return settings;
}

}  // namespace

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto key = asset_key_for(path == nullptr ? "" : path);
  auto bytes = shell->context().assets.load(key);
  if (!bytes) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", format_error_chain(bytes.error()).c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* owned = new std::string(std::move(bytes).value());
  GBytes* body = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  // Text files are UTF-8; saying so keeps a page without its own charset
  // declaration from being read as Latin-1.
  std::string type(media_type_for(key));
  if (type.rfind("text/", 0) == 0 || type == "application/json" || type == "image/svg+xml") type += "; charset=utf-8";
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  if (const auto& policy = shell->context().content_security_policy; !policy.empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// A page view with a content manager of its own. Given a related view, the
// new view shares that view's web process (and its web context) instead of
// starting one more.
WebKitWebView* create_page_view(WebKitWebContext* context, WebKitWebView* related, WebKitUserContentManager* content) {
  WebKitSettings* settings = page_view_settings();
  GObject* view = related != nullptr
                      ? static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                           "user-content-manager", content, "settings", settings,
                                                           nullptr))
                      : static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                           "user-content-manager", content, "settings", settings,
                                                           nullptr));
  g_object_unref(settings);
  return WEBKIT_WEB_VIEW(view);
}

// The one web context of all windows. Its pages are the program's own and
// few: a document viewer's cache is enough, and keeps memory small. It
// keeps nothing on disk (the pages store nothing), which also spares the
// network process its databases.
WebKitWebContext* create_page_context() {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  if (context != nullptr) webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

bool keep_edit_items(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> drop;
  for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
    auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
    switch (webkit_context_menu_item_get_stock_action(entry)) {
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        break;
      default:
        drop.push_back(entry);
    }
  }
  for (auto* entry : drop) webkit_context_menu_remove(menu, entry);
  return webkit_context_menu_get_n_items(menu) > 0;
}

void ShellWindow::create_web_view() {
  // One content manager per window, so that a message tells which window sent it.
  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kMessageHandler, nullptr);
  auto script_text = bridge_user_script(spec_.label, bridge_token_);
  WebKitUserScript* script = webkit_user_script_new(script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  auto guard_text = edit_guard_user_script();
  WebKitUserScript* guard = webkit_user_script_new(guard_text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, guard);
  webkit_user_script_unref(guard);

  view_ = create_page_view(shell_.web_context_, shell_.related_view(), content_);
  follow_gtk_appearance(view_);
  if (spec_.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  gtk_box_pack_end(box_, GTK_WIDGET(view_), TRUE, TRUE, 0);
  // Returning TRUE shows no menu at all.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
                     return keep_edit_items(menu) ? FALSE : TRUE;
                   }),
                   nullptr);
}

// Our pages only: other addresses, new windows and dropped links are turned away.
void ShellWindow::guard_navigation() {
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) -> gboolean {
                     auto* self = static_cast<ShellWindow*>(data);
                     return self->shell_.navigation_requested(*self, decision, type) ? TRUE : FALSE;
                   }),
                   this);
  // A top frame found anywhere but on its own page (about:blank before it
  // alone excepted) goes back to it.
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     auto* self = static_cast<ShellWindow*>(data);
                     const char* uri = webkit_web_view_get_uri(view);
                     std::string_view address = uri == nullptr ? "" : uri;
                     if (is_own_page(address, self->spec_.page)) {
                       self->page_shown_ = true;
                       return;
                     }
                     if (!self->page_shown_ && address == "about:blank") return;
                     g_debug("window `%s`: found on %s; loading its page again", self->label().c_str(),
                             std::string(address).c_str());
                     self->shell_.load_own_page(*self, 0);
                   }),
                   this);
}

void ShellWindow::reload_after_web_process_end() {
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                     auto* self = static_cast<ShellWindow*>(data);
                     self->shell_.web_process_ended(*self, reason);
                   }),
                   this);
}

void ShellWindow::load_page() {
  gtk_widget_show_all(GTK_WIDGET(box_));
  gtk_widget_realize(GTK_WIDGET(window_));
  std::string uri = std::string(kPageOrigin) + spec_.page;
  webkit_web_view_load_uri(view_, uri.c_str());
}

bool Shell::navigation_requested(ShellWindow& window, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;  // what our own scheme answers
  std::string uri;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    uri = target == nullptr ? "" : target;
    if (page_navigation_allowed(uri, window.spec().page, !window.page_shown_)) {
      webkit_policy_decision_use(decision);
      return true;
    }
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    uri = std::string("new window: ") + (target == nullptr ? "" : target);
  }
  ++guard_counts_.refused_navigations;
  g_debug("window `%s`: refused to go to %s", window.label().c_str(), uri.c_str());
  webkit_policy_decision_ignore(decision);
  return true;
}

void Shell::web_process_ended(ShellWindow& window, WebKitWebProcessTerminationReason reason) {
  // Ended on purpose by the shell itself: nothing to mend.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  std::fprintf(stderr, "the page of window `%s` lost its web process (%s); loading it again\n", window.label().c_str(),
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "it crashed" : "it ran out of memory");
  // A page whose process ends again right after it was loaded waits a while
  // before the next try, so that a page that cannot run does not spin.
  gint64 now = g_get_monotonic_time();
  load_own_page(window, now - window.last_reload_us_ < 10 * G_USEC_PER_SEC ? 3000 : 0);
}

void Shell::load_own_page(ShellWindow& window, guint delay_ms) {
  if (window.reload_source_ != 0) return;
  window.reload_source_ = g_timeout_add(
      delay_ms,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<ShellWindow*>(data);
        self->reload_source_ = 0;
        self->last_reload_us_ = g_get_monotonic_time();
        ++self->shell_.guard_counts_.page_reloads;
        self->page_listeners_.clear();
        std::string uri = std::string(kPageOrigin) + self->spec_.page;
        webkit_web_view_load_uri(self->view_, uri.c_str());
        return G_SOURCE_REMOVE;
      },
      &window);
}

}  // namespace tessaroune::shell
