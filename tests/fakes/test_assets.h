#pragma once
// Test pages served the way the shell serves the web interface: each file
// brotli-compressed into an asset table. The pages allow no inline scripts, so
// a page's script is a file of its own.

#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/brotli_compress.h"
#include "shell/assets.h"

namespace tessaroune::fakes {

// A page that only runs "/page.js".
inline constexpr const char* kScriptOnlyPage =
    R"HTML(<!doctype html><html><body><script src="/page.js"></script></body></html>)HTML";

// A page script: `body` runs in an async function in which `t` is the page
// bridge and `attempt(f)` gives { ok: value } of a call, or { error, type }: what
// it was refused with and that value's typeof.
inline std::string page_script(std::string_view body) {
  return R"JS(
(async () => {
  const t = window.tessaroune;
  const attempt = async (f) => {
    try { return { ok: (await f()) ?? null }; } catch (e) { return { error: e, type: typeof e }; }
  };)JS" + std::string(body) +
         "})();\n";
}

class TestAssets {
 public:
  // `key` as the table names it ("/index.html"), `text` the file before compression.
  void add(std::string key, const std::string& text) {
    const auto& [path, bytes] = files_.emplace_back(std::move(key), brotli_compress(text));
    table_.push_back({path, std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())});
  }
  std::span<const shell::EmbeddedAsset> table() const { return table_; }

 private:
  std::deque<std::pair<std::string, std::string>> files_;  // in place while the table points into them
  std::vector<shell::EmbeddedAsset> table_;
};

}  // namespace tessaroune::fakes
