#include "shell/page_guard.h"

#include <glib.h>

namespace tessaroune::shell {

bool is_own_page(std::string_view uri, std::string_view own_page) {
  // Another host, a port or a user part of our scheme does not start this way.
  if (uri.substr(0, kPageOrigin.size()) != kPageOrigin) return false;
  uri.remove_prefix(kPageOrigin.size());
  // A fragment stays within the page; another query is another page.
  return uri.substr(0, uri.find('#')) == own_page;
}

bool page_navigation_allowed(std::string_view uri, std::string_view own_page, bool first_load) {
  if (uri == "about:blank") return first_load;
  if (uri.substr(0, kPageOrigin.size()) != kPageOrigin) return false;
  auto file = [](std::string_view address) { return address.substr(0, address.find_first_of("?#")); };
  if (file(uri.substr(kPageOrigin.size())) == file(own_page)) return is_own_page(uri, own_page);
  return true;
}

std::string new_bridge_token() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (int i = 0; i < 8; ++i) {
    guint32 word = g_random_int();
    for (int j = 0; j < 8; ++j) {
      token += kHex[word & 0xf];
      word >>= 4;
    }
  }
  return token;
}

std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

support::Result<support::Json> read_bridge_message(std::string_view text) {
  if (text.size() > kBridgeMessageMaxBytes)
    return support::Error("bridge message too large (" + std::to_string(text.size()) + " bytes, at most " +
                          std::to_string(kBridgeMessageMaxBytes) + ")");
  if (json_nesting_depth(text, kBridgeMessageMaxDepth) > kBridgeMessageMaxDepth)
    return support::Error("bridge message nested deeper than " + std::to_string(kBridgeMessageMaxDepth) + " levels");
  auto parsed = support::parse_json_strict(text);
  if (!parsed) return support::Error("malformed bridge message");
  return parsed;
}

}  // namespace tessaroune::shell
