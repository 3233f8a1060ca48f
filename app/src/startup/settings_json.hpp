#pragma once
// The settings document: the JSON text of an AppSettings record. Reading and
// writing do not sanitise; callers sanitise after reading and before writing.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "startup/settings.hpp"
#include "sync/json.hpp"

namespace corvina::startup::settings_json {

namespace json = sync::json;

// How the settings file places its errors and reads the few forms on which
// it differs from the bank manifest.
inline constexpr json::Dialect kSettingsDialect{json::Dialect::Positions::Cursor, true, true, true};

// Two-space pretty text, one line per field in declared order, LF line
// breaks, no line break after the closing brace. Fails only if the writer
// itself fails, which this record cannot make it do.
std::expected<std::string, std::string> write_document(const AppSettings& settings);

// The record read from `text`, or the reader's error text ending in
// "at line {} column {}". Absent fields keep their defaults.
std::expected<AppSettings, std::string> read_document(std::string_view text);

// Field readers for the three enumerations: a name as a string, or an object
// whose only member is the name with the value null.
json::Result<ThemeChoice> read_theme(json::Reader& reader);
json::Result<LocaleChoice> read_locale(json::Reader& reader);
json::Result<PatchId> read_patch(json::Reader& reader);

std::string_view locale_variant_name(LocaleChoice locale);
std::string_view patch_variant_name(PatchId patch);

// The field (0-based, declared order) a document key names; none for others.
std::optional<std::size_t> field_index(std::string_view key);
inline constexpr std::string_view kFieldNames[kSettingsFieldCount] = {
    "schema_version",     "theme",          "locale",           "ui_scale",
    "computer_velocity",  "computer_base_octave", "master_gain", "selected_patch",
    "show_note_labels",   "show_keyboard_hints", "preferred_audio_output", "audio_buffer_frames",
    "preferred_midi_port"};

}  // namespace corvina::startup::settings_json
