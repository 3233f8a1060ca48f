#pragma once
// The user's settings record, its three enumerations and the sanitiser that
// brings a record into the ranges the rest of the program relies on.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "input/master_gain.hpp"
#include "input/patch_id.hpp"

namespace corvina::startup {

// One byte each; the index order is relied on elsewhere (the text table is
// indexed by locale, device requests carry the patch index).
enum class ThemeChoice : std::uint8_t { System, Dark, Light };
enum class LocaleChoice : std::uint8_t {
  System,
  English,
  SimplifiedChinese,
  TraditionalChinese,
  Japanese,
  Korean,
  German,
  French,
  Spanish,
  Portuguese,
  Russian,
};
using PatchId = app::PatchId;  // one enumeration, owned by the patch catalogue

inline constexpr std::array<std::string_view, 3> kThemeNames = {"system", "dark", "light"};
inline constexpr std::array<std::string_view, 11> kLocaleNames = {
    "system", "english", "simplified-chinese", "traditional-chinese", "japanese", "korean",
    "german", "french",  "spanish",            "portuguese",          "russian"};
inline constexpr std::array<std::string_view, 4> kPatchNames = {"studio-grand", "felt-room", "classic-ep",
                                                                "glass-piano"};

inline constexpr std::uint32_t kSettingsSchemaVersion = 3;
inline constexpr std::array<float, 4> kUiScaleSteps = {0.8f, 1.0f, 1.25f, 1.5f};
inline constexpr std::array<std::uint32_t, 4> kBufferFrameSteps = {256, 512, 1024, 2048};

struct AppSettings {
  std::uint32_t schema_version = kSettingsSchemaVersion;
  ThemeChoice theme = ThemeChoice::System;
  LocaleChoice locale = LocaleChoice::System;
  float ui_scale = 1.0f;
  float computer_velocity = 0.78f;
  std::int8_t computer_base_octave = 4;
  float master_gain = app::kDefaultMasterGain;
  PatchId selected_patch = PatchId::StudioGrand;
  bool show_note_labels = true;
  bool show_keyboard_hints = true;
  std::optional<std::string> preferred_audio_output;
  std::uint32_t audio_buffer_frames = 512;
  std::optional<std::string> preferred_midi_port;

  // Corrects the record in place; out-of-range values are fixed, never refused.
  void sanitize();

  // Floats by value, so a NaN differs even from itself.
  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

inline constexpr std::size_t kSettingsFieldCount = 13;

// The longest text the settings reader keeps or shows: a device name is cut
// to it where it is read, a text quoted in a reading error too. Far above
// any name ALSA gives: a sequencer port ("client:port c:p", two names of at
// most 63 bytes) or a PCM hint ("front:CARD=PCH,DEV=0", card ids of at most
// 15 bytes).
inline constexpr std::size_t kMaxSettingsTextBytes = 256;

// Nearest of 0.8, 1.0, 1.25, 1.5 by 32-bit distance; a tie goes to the
// smaller step, a non-finite value counts as 1.0.
float snap_ui_scale(float value);
// Nearest of 256, 512, 1024, 2048; a tie goes to the smaller size.
std::uint32_t snap_buffer_frames(std::uint32_t frames);
// A name without leading or trailing Unicode white space; none when empty.
std::optional<std::string> trim_device_name(const std::optional<std::string>& name);

std::string_view theme_name(ThemeChoice theme);
std::string_view locale_name(LocaleChoice locale);
std::string_view patch_name(PatchId patch);

}  // namespace corvina::startup
