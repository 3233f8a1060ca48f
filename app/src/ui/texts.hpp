#pragma once
// The application's own texts: one static record of 181 fields per display
// language, picked every frame by the locale index. Choosing a language is
// one indexed read; no text is copied.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace corvina::ui {

struct PatchTexts {
  std::string_view name;
  std::string_view category;
  std::string_view description;
  std::string_view character;
};

struct UiTexts {
  std::string_view tagline;
  std::string_view piano_library;
  std::string_view audio_output;
  std::string_view output_device;
  std::string_view system_default;
  std::string_view advanced_devices;
  std::string_view audio_buffer;
  std::string_view diagnostics;
  std::string_view scanning_outputs;
  std::string_view refresh_outputs_failed;
  std::string_view retry_paused;
  std::string_view output_opens;
  std::string_view reconnect_failures;
  std::string_view retry_in;
  std::string_view in_progress;
  std::string_view dropped_backpressure;
  std::string_view recoveries;
  std::string_view audio_renderer;
  std::string_view piano_streaming;
  std::string_view blocks_unit;
  std::string_view overruns_unit;
  std::string_view skipped_note_ons_unit;
  std::string_view packets_unit;
  std::string_view active_decoders_unit;
  std::string_view start_cancel_drops_unit;
  std::string_view decode_errors_unit;
  std::string_view callback_decodes_unit;
  std::string_view cjk_font_fallback;
  std::string_view cjk_font_unavailable;
  std::string_view frames_unit;
  std::string_view device_buffer;
  std::string_view in_periods_of;
  std::string_view underruns_unit;
  std::string_view engine_label;
  std::string_view recovered_state;
  std::string_view pending_state;
  std::string_view stream_label;
  std::string_view midi_input;
  std::string_view no_midi_keyboard;
  std::string_view refresh;
  std::string_view retry_audio;
  std::string_view connecting;
  std::string_view connected;
  std::string_view disconnected;
  std::string_view audio_unavailable;
  std::string_view preparing_samples;
  std::string_view samples_need_attention;
  std::string_view output_needs_attention;
  std::string_view output_recovery_hint;
  std::string_view midi_interrupted;
  std::string_view midi_reconnect_hint;
  std::string_view fallback_piano_active;
  std::string_view settings_title;
  std::string_view settings_subtitle;
  std::string_view settings_recovery;
  std::string_view minimize;
  std::string_view maximize;
  std::string_view restore;
  std::string_view panic;
  std::string_view ready_to_play;
  std::string_view active_notes;
  std::string_view sustain;
  std::string_view sustain_hint;
  std::string_view state_on;
  std::string_view state_off;
  std::string_view voices_unit;
  std::string_view velocity;
  std::string_view octave;
  std::string_view keyboard_play_hint;
  std::string_view appearance_title;
  std::string_view studio_theme;
  std::string_view theme_system;
  std::string_view theme_dark;
  std::string_view theme_light;
  std::string_view follow_os;
  std::string_view dark_theme_name;
  std::string_view light_theme_name;
  std::string_view language_title;
  std::string_view language_system;
  std::string_view interface_scale;
  std::string_view performance_title;
  std::string_view master_volume;
  std::string_view note_labels;
  std::string_view key_hints;
  std::string_view close;
  std::string_view engine_piano;
  std::string_view engine_fm_electric_piano;
  std::string_view engine_additive;
  std::string_view about_title;
  std::string_view sample_set_credit;
  std::string_view open_notice;
  std::string_view notice_open_failed;
  std::string_view keybed_accessible_label;
  std::string_view piano_key;
  std::string_view key_state_idle;
  std::string_view key_state_sounding;
  std::string_view key_state_held;
  std::string_view key_state_sustained;
  std::string_view notes_short;
  std::string_view keys_short;
  std::string_view volume_short;
  std::string_view velocity_short;
  std::string_view vol_abbrev;
  std::string_view vel_abbrev;
  std::string_view space_key;
  std::string_view play;
  std::string_view free_badge;
  std::string_view privacy_link;
  std::string_view website_link;
  std::string_view engines_tile_title;
  std::string_view engines_tile_detail;
  std::string_view keys_tile_title;
  std::string_view keys_tile_detail;
  std::string_view input_tile_title;
  std::string_view input_tile_detail;
  std::string_view free_tile_title;
  std::string_view free_tile_detail;
  std::string_view other_apps_title;
  std::string_view other_apps_subtitle;
  std::string_view other_apps_more;
  std::string_view footer_lead;
  std::string_view theme_hint;
  std::string_view language_hint;
  std::string_view scale_hint;
  std::string_view buffer_hint;
  std::string_view buffer_ultra_low;
  std::string_view buffer_balanced;
  std::string_view buffer_smooth;
  std::string_view buffer_safe;
  std::string_view signal_path;
  std::string_view touch_dynamics;
  std::string_view keybed_overlays;
  std::string_view note_labels_hint;
  std::string_view key_hints_hint;
  std::string_view healthy;
  std::string_view attention;
  std::array<PatchTexts, 4> patches;
  std::string_view about_tab_overview;
  std::string_view about_tab_apps;
  std::string_view apps_all;
  std::string_view apps_category_audio;
  std::string_view apps_category_creative;
  std::string_view apps_category_tools;
  std::string_view apps_heading_audio;
  std::string_view apps_heading_creative;
  std::string_view apps_heading_tools;
  std::string_view app_1_name;
  std::string_view app_1_blurb;
  std::string_view app_2_name;
  std::string_view app_2_blurb;
  std::string_view app_3_name;
  std::string_view app_3_blurb;
  std::string_view app_4_name;
  std::string_view app_4_blurb;
  std::string_view app_5_name;
  std::string_view app_5_blurb;
  std::string_view app_6_name;
  std::string_view app_6_blurb;
  std::string_view app_7_name;
  std::string_view app_7_blurb;
  std::string_view app_8_name;
  std::string_view app_8_blurb;
  std::string_view app_9_name;
  std::string_view app_9_blurb;
  std::string_view app_10_name;
  std::string_view app_10_blurb;
  std::string_view app_11_name;
  std::string_view app_11_blurb;
  std::string_view apps_open_site;

  // Every field in record order (the four patch records count four each).
  std::span<const std::string_view> fields() const;
};

inline constexpr std::size_t kUiTextFieldCount = 184;
inline constexpr std::size_t kLanguageTableSize = 11;
inline constexpr std::size_t kLanguageCount = 10;

// The record of a locale index 0..10 (0 "system" and 1 "english" are the same
// English record); an index past the table gives English as well.
const UiTexts& ui_texts_for(std::size_t locale);

// The ten records, English first, in the order of the locale indices 1..10.
std::span<const UiTexts* const> all_ui_texts();

// The languages by their own names, for the locale indices 1..10.
std::span<const std::string_view> language_own_names();

// Every code point the window writes in the language of a locale index
// 1..10 (its record and the kit's texts in it, English behind both) and the
// names of all languages, as inclusive ranges (pairs, first and last) in
// ascending order. What a fallback face is rasterised for: the scripts of
// the other languages would only make every face larger.
std::vector<std::uint32_t> text_code_point_ranges(std::size_t locale);

// The engine label a patch's summary uses: piano for the two pianos, FM
// electric piano for classic-ep, additive synthesis for glass-piano.
std::string_view engine_label(const UiTexts& texts, std::size_t patch);

}  // namespace corvina::ui
