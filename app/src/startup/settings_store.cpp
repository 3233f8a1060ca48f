#include "startup/settings_store.hpp"

#include "startup/settings_json.hpp"
#include "startup/storage.hpp"
#include "sync/text.hpp"

namespace corvina::startup {

std::expected<std::optional<std::string>, std::string> ToolkitSettingsStore::read_text(std::string_view key) {
  return storage_.get(key);
}

std::expected<void, std::string> ToolkitSettingsStore::write_text(std::string_view key, std::string_view text) {
  storage_.put(key, std::string(text));
  return storage_.flush();
}

std::expected<std::optional<std::string>, std::string> ReadOnlySettingsStore::read_text(std::string_view key) {
  return storage_.get(key);
}

std::expected<void, std::string> ReadOnlySettingsStore::write_text(std::string_view, std::string_view) {
  return std::unexpected(std::string("read-only settings store cannot persist"));
}

StoredSettings load_stored_settings(SettingsStore& store) {
  auto text = store.read_text(kSettingsKey);
  if (!text) return StoredFailed{{SettingsLoadError::Kind::StorageRead, text.error()}};
  if (!*text) return StoredMissing{};
  auto settings = settings_json::read_document(**text);
  if (!settings) return StoredFailed{{SettingsLoadError::Kind::Invalid, settings.error()}};
  settings->sanitize();
  return StoredLoaded{std::move(*settings)};
}

StartingSettings settings_or_recovery(const StoredSettings& stored) {
  if (const auto* loaded = std::get_if<StoredLoaded>(&stored)) return {loaded->settings, std::nullopt};
  if (const auto* failed = std::get_if<StoredFailed>(&stored)) {
    const char* form = failed->error.kind == SettingsLoadError::Kind::Invalid ? "saved settings are invalid: {}"
                                                                             : "settings storage read failed: {}";
    return {AppSettings{}, sync::fill(form, failed->error.text)};
  }
  return {AppSettings{}, std::nullopt};
}

std::expected<void, SettingsSaveError> store_settings_document(SettingsStore& store, const AppSettings& settings) {
  AppSettings copy = settings;
  copy.sanitize();
  auto document = settings_json::write_document(copy);
  if (!document) return std::unexpected(SettingsSaveError{SettingsSaveError::Kind::Serialization, document.error()});
  auto written = store.write_text(kSettingsKey, *document);
  if (!written) return std::unexpected(SettingsSaveError{SettingsSaveError::Kind::StorageWrite, written.error()});
  return {};
}

bool settings_differ(const std::optional<AppSettings>& last_saved, const AppSettings& current) {
  return !last_saved || *last_saved != current;
}

void remember_saved_settings(std::optional<AppSettings>& last_saved, std::optional<std::string>& save_error,
                             const AppSettings& current, const std::expected<void, SettingsSaveError>& result) {
  if (result) {
    last_saved = current;
    save_error.reset();
    return;
  }
  const char* form = result.error().kind == SettingsSaveError::Kind::Serialization
                         ? "settings serialization failed: {}"
                         : "settings storage write failed: {}";
  save_error = sync::fill(form, result.error().text);
}

void assign_preferred_audio_output(AppSettings& effective, AppSettings& persisted,
                                   const std::optional<std::string>& name) {
  effective.preferred_audio_output = name;
  persisted.preferred_audio_output = name;
}

}  // namespace corvina::startup
