#include "shell/assets.h"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace tessaroune::shell {

support::Result<std::string> brotli_decompress(std::span<const unsigned char> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return support::Error("failed to start the brotli decoder");
  std::string out;
  std::array<unsigned char, 64 * 1024> buffer{};
  const uint8_t* next_in = compressed.data();
  size_t available_in = compressed.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t* next_out = buffer.data();
    size_t available_out = buffer.size();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0)
    return support::Error("corrupt brotli data");
  return out;
}

std::string_view media_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},       {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},         {".svg", "image/svg+xml"},  {".png", "image/png"},
      {".ico", "image/x-icon"},     {".json", "application/json"}, {".woff2", "font/woff2"},
      {".woff", "font/woff"},       {".txt", "text/plain"},     {".wasm", "application/wasm"},
      {".jpg", "image/jpeg"},       {".webp", "image/webp"},
  };
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    auto ext = name.substr(dot);
    for (const auto& [suffix, type] : kTypes)
      if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

std::string asset_key_for(std::string_view path) {
  auto cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  std::string key(path);
  if (key.empty() || key[0] != '/') key.insert(key.begin(), '/');
  if (key == "/") key = "/index.html";
  return key;
}

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
  for (const auto& asset : assets_)
    if (asset.path == key) return &asset;
  return nullptr;
}

support::Result<std::string> AssetTable::load(std::string_view key) const {
  const EmbeddedAsset* asset = find(key);
  if (asset == nullptr) return support::Error("no asset " + std::string(key));
  auto bytes = brotli_decompress(asset->brotli);
  if (!bytes) return std::move(bytes).error().context("failed to decompress asset " + std::string(key));
  return bytes;
}

}  // namespace tessaroune::shell
