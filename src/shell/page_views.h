#pragma once
// The web side of the shell's windows: the one web context, the page scheme
// and what it serves, and the views made in it.

#include <webkit2/webkit2.h>

namespace tessaroune::shell {

// The scheme our pages are served from (see kPageOrigin).
inline constexpr const char* kScheme = "tessaroune";

// Answers a request of the page scheme from the embedded assets; `data` is the Shell.
void serve_asset(WebKitURISchemeRequest* request, gpointer data);

// A page view with a content manager of its own. Given a related view, the
// new view shares that view's web process (and its web context) instead of
// starting one more.
WebKitWebView* create_page_view(WebKitWebContext* context, WebKitWebView* related, WebKitUserContentManager* content);

// The one web context of all windows.
WebKitWebContext* create_page_context();

}  // namespace tessaroune::shell
