#pragma once
// The web pages, embedded in the executable as Brotli-compressed files at build
// time, and how a page address names one of them.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/error.h"

namespace tessaroune::shell {

struct EmbeddedAsset {
  std::string_view path;                 // "/index.html", "/assets/index-1a2b.js", ...
  std::span<const unsigned char> brotli;  // the file's bytes, compressed
};

// The table generated at build time from web/dist (or the built-in page while
// the web interface is not built).
std::span<const EmbeddedAsset> embedded_assets();

// The 32 x 32 window icon, decoded as RGBA, rows top to bottom.
inline constexpr std::size_t kWindowIconSize = 32;
std::span<const unsigned char> embedded_window_icon_rgba();

support::Result<std::string> brotli_decompress(std::span<const unsigned char> compressed);

// The media type that a file's extension gives ("text/html", "text/javascript", ...).
std::string_view media_type_for(std::string_view path);

// The table key of a page address's path: the query and fragment are no part of
// it, an empty path or "/" names "/index.html", and the key starts with "/".
std::string asset_key_for(std::string_view path);

class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::span<const EmbeddedAsset> assets) : assets_(assets) {}
  const EmbeddedAsset* find(std::string_view key) const;
  // The decompressed file for a key; fails when there is none or it does not decompress.
  support::Result<std::string> load(std::string_view key) const;
  std::span<const EmbeddedAsset> entries() const { return assets_; }

 private:
  std::span<const EmbeddedAsset> assets_;
};

}  // namespace tessaroune::shell
