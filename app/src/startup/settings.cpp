/*
 * Brings a settings record into its permitted ranges and maps its enumerations to their stored
 * names. sanitize() works in place through the snapping and trimming helpers, which can also be
 * called on their own.
 */
#include "startup/settings.hpp"

#include <cmath>

#include "sync/float_rules.hpp"
#include "sync/utf8.hpp"

namespace corvina::startup {

float snap_ui_scale(float value) {
  if (!std::isfinite(value)) value = 1.0f;
  // Past about 3e7 every 32-bit distance rounds to the same value and the tie
  // rule alone would pick 0.8; bounding first keeps large scales at 1.5.
  value = sync::clamp_keep_nan(value, kUiScaleSteps.front(), kUiScaleSteps.back());
  float best = kUiScaleSteps[0];
  float best_distance = std::fabs(value - kUiScaleSteps[0]);
  // The strict comparison keeps the earlier, smaller step on a tie: 1.125 lies 0.125 from both 1.0
  // and 1.25 and gives 1.0.
  for (std::size_t i = 1; i < kUiScaleSteps.size(); ++i) {
    float distance = std::fabs(value - kUiScaleSteps[i]);
    if (distance < best_distance) {
      best = kUiScaleSteps[i];
      best_distance = distance;
    }
  }
  return best;
}

std::uint32_t snap_buffer_frames(std::uint32_t frames) {
  // Subtracts the smaller from the larger, as an unsigned difference would otherwise wrap round.
  // For 384 both 256 and 512 are 128 away, and 256 stays.
  auto distance = [frames](std::uint32_t step) { return frames > step ? frames - step : step - frames; };
  std::uint32_t best = kBufferFrameSteps[0];
  for (std::size_t i = 1; i < kBufferFrameSteps.size(); ++i) {
    if (distance(kBufferFrameSteps[i]) < distance(best)) best = kBufferFrameSteps[i];
  }
  return best;
}

std::optional<std::string> trim_device_name(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::string_view kept = sync::utf8::trim(*name);
  if (kept.empty()) return std::nullopt;
  return std::string(kept);
}

// The old version must be tested before it is overwritten, or the scale would never be reset. A
// version above the current one is also set to the current one, but keeps its scale.
void AppSettings::sanitize() {
  // Scales saved before version 3 meant something else: start them afresh.
  if (schema_version < kSettingsSchemaVersion) ui_scale = 1.0f;
  schema_version = kSettingsSchemaVersion;
  ui_scale = snap_ui_scale(ui_scale);
  if (computer_base_octave < 1) computer_base_octave = 1;
  if (computer_base_octave > 6) computer_base_octave = 6;
  computer_velocity = sync::finite_or_clamp(computer_velocity, 0.78f, 0.05f, 1.0f);
  master_gain = app::MasterGain::clean(master_gain).value();
  audio_buffer_frames = snap_buffer_frames(audio_buffer_frames);
  preferred_audio_output = trim_device_name(preferred_audio_output);
  preferred_midi_port = trim_device_name(preferred_midi_port);
}

// The enumerator's value is the table index, so both must keep the same order; at() throws for a
// value beyond the table.
std::string_view theme_name(ThemeChoice theme) { return kThemeNames.at(static_cast<std::size_t>(theme)); }
std::string_view locale_name(LocaleChoice locale) { return kLocaleNames.at(static_cast<std::size_t>(locale)); }
std::string_view patch_name(PatchId patch) { return kPatchNames.at(static_cast<std::size_t>(patch)); }

}  // namespace corvina::startup
