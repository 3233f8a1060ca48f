#pragma once
// Loading the settings document once at start-up and storing it again when
// the settings changed. The GUI thread does all of it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "startup/settings.hpp"

namespace corvina::startup {

class StorageFile;

inline constexpr std::string_view kSettingsKey = "corvina.settings.v1";

// The key-value interface the settings are read and written through.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  virtual std::expected<std::optional<std::string>, std::string> read_text(std::string_view key) = 0;
  virtual std::expected<void, std::string> write_text(std::string_view key, std::string_view text) = 0;
};

// The writable store the save hook uses: a write puts the key into the
// storage and writes the storage file; a failed file write is an error, so
// the caller keeps the change pending and tries again at the next save.
class ToolkitSettingsStore final : public SettingsStore {
 public:
  explicit ToolkitSettingsStore(StorageFile& storage) : storage_(storage) {}
  std::expected<std::optional<std::string>, std::string> read_text(std::string_view key) override;
  std::expected<void, std::string> write_text(std::string_view key, std::string_view text) override;

 private:
  StorageFile& storage_;
};

// The read view that exists while the application object is built.
class ReadOnlySettingsStore final : public SettingsStore {
 public:
  explicit ReadOnlySettingsStore(const StorageFile& storage) : storage_(storage) {}
  std::expected<std::optional<std::string>, std::string> read_text(std::string_view key) override;
  // Always "read-only settings store cannot persist".
  std::expected<void, std::string> write_text(std::string_view key, std::string_view text) override;

 private:
  const StorageFile& storage_;
};

struct SettingsLoadError {
  enum class Kind { StorageRead, Invalid };
  Kind kind;
  std::string text;
};

struct SettingsSaveError {
  enum class Kind { Serialization, StorageWrite };
  Kind kind;
  std::string text;
};

struct StoredMissing {};
struct StoredLoaded {
  AppSettings settings;  // sanitised
};
struct StoredFailed {
  SettingsLoadError error;
};
using StoredSettings = std::variant<StoredMissing, StoredLoaded, StoredFailed>;

using RecoveryNotice = std::optional<std::string>;

struct StartingSettings {
  AppSettings settings;
  RecoveryNotice notice;
};

StoredSettings load_stored_settings(SettingsStore& store);
// Defaults with "saved settings are invalid: {}" or "settings storage read
// failed: {}" for a failed load; the loaded or default settings otherwise.
StartingSettings settings_or_recovery(const StoredSettings& stored);

// Sanitises a copy and writes it under the settings key; `settings` itself
// is not changed.
std::expected<void, SettingsSaveError> store_settings_document(SettingsStore& store, const AppSettings& settings);

// True without a last saved copy, else when any field differs.
bool settings_differ(const std::optional<AppSettings>& last_saved, const AppSettings& current);

// Success: the last saved copy becomes `current` and the error clears.
// Failure: the error text is set and the last saved copy stays, so the next
// save tries again.
void remember_saved_settings(std::optional<AppSettings>& last_saved, std::optional<std::string>& save_error,
                             const AppSettings& current, const std::expected<void, SettingsSaveError>& result);

void assign_preferred_audio_output(AppSettings& effective, AppSettings& persisted,
                                   const std::optional<std::string>& name);

}  // namespace corvina::startup
