#pragma once
// What keeps the web views to our own pages: which addresses a view may go
// to, the content security policy our pages are served with, the secret that
// marks the bridge messages of our own top frames, and the limits a bridge
// message is read under.

#include <cstddef>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/json_io.h"

namespace tessaroune::shell {

// Our pages live under this address; about:blank is the only other one a view
// may show, and only before its page.
inline constexpr std::string_view kPageOrigin = "tessaroune://app/";

// Whether a view whose page is `own_page` (relative to kPageOrigin, query
// included) may go to `uri` (a navigation, a reload, a dropped link, a frame
// inside the page): of the page's own file only its own address, with any
// fragment (the other views' pages are the same file with another query);
// another file of ours (a frame's document); about:blank only as the engine's
// first load, before the view has shown anything. A view whose top frame
// ends up anywhere but on its own page is loaded again.
bool page_navigation_allowed(std::string_view uri, std::string_view own_page, bool first_load);
// Whether `uri` is the view's own page (any fragment).
bool is_own_page(std::string_view uri, std::string_view own_page);

// Sent with every page of ours: scripts, styles and everything else from our
// scheme only; no plugins, no frames of other origins, no inline scripts.
// (The bridge is a user script and is not subject to it.)
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self' tessaroune:; script-src 'self' tessaroune:; "
    "style-src 'self' tessaroune: 'unsafe-inline'; img-src 'self' tessaroune: data: blob:; "
    "font-src 'self' tessaroune: data:; connect-src 'self' tessaroune:; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// 32 random bytes as hex: each window's bridge carries one in every message.
std::string new_bridge_token();

// Past these a message is refused before it is parsed. No command needs more
// than a handful of levels; the largest real messages (settings with their
// rules) are a few kilobytes.
inline constexpr std::size_t kBridgeMessageMaxDepth = 64;
inline constexpr std::size_t kBridgeMessageMaxBytes = 4 * 1024 * 1024;

// The nesting depth of the JSON text (arrays and objects; brackets inside
// strings do not count), without parsing it. Stops counting past `limit`.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit);

// Parses a bridge message under the size and depth limits; a message past
// either is an error, as is one that is not strict JSON.
support::Result<support::Json> read_bridge_message(std::string_view text);

}  // namespace tessaroune::shell
