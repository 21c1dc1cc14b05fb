#pragma once
// settings.json: the user's Settings, loaded once at start-up (defaults for a
// missing or unreadable file, two migrations of older content), rewritten
// whole at every start-up and every change.

#include <filesystem>

#include "support/error.h"
#include "types/records.h"

namespace tessaroune::services {

// The shortcut that older versions stored by default; loading replaces it.
inline constexpr const char* kLegacyDefaultShortcut = "Cmd+Shift+Space";
inline constexpr std::uint64_t kMinSilenceTimeoutMs = 300;
inline constexpr std::uint64_t kMaxSilenceTimeoutMs = 5000;

class SettingsStore {
 public:
  explicit SettingsStore(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  // The settings to start with. Always writes the file before it succeeds.
  // Fails ("failed to read settings") when the file cannot be read as UTF-8
  // text; the file is then left as it is. Content that does not read as
  // settings (a file past kMaxSettingsFileBytes included) is kept as the next
  // settings.json.unreadable copy and replaced by the defaults.
  support::Result<types::Settings> load() const;

  // Writes the whole record in the pretty form ("failed to write settings").
  support::Status save(const types::Settings& settings) const;

  // The given settings with the patch merged in (silence timeout clamped to
  // 300..5000), after writing them. On failure nothing changes.
  support::Result<types::Settings> apply_patch(const types::Settings& current,
                                               const types::SettingsPatch& patch) const;

 private:
  std::filesystem::path path_;
};

// The merge of apply_patch, without the write.
types::Settings merge_patch(types::Settings settings, const types::SettingsPatch& patch);

}  // namespace tessaroune::services
