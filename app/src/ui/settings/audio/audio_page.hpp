#pragma once
// The Audio output page (error callout, signal path, output device block,
// buffer presets) and the sliders of the Performance card.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "input/status.hpp"
#include "toolkit/ui.hpp"
#include "ui/palette.hpp"
#include "ui/texts.hpp"
#include "ui/workspace.hpp"

namespace corvina::ui {

struct ValueRange {
  double min, max, span;
  float min_f, max_f;
  static ValueRange of(float min, float max);
  bool valid() const;
  // Where a value is drawn: infinities at the ends, NaN as 0, clamped.
  float clamp(float value) const;
  // value + delta × span, clamped; `changed` is always set for a real step.
  struct Step {
    bool changed;
    float value;
  };
  Step step(float value, double delta) const;
};

// The keyboard step of a focused slider this frame, as a part of the span;
// <= -5 means "to the minimum", >= 5 "to the maximum".
std::optional<double> slider_key_step(std::span<const kit::Event> events);

struct SliderParams {
  std::string id_salt;
  std::string label;
  float* value;
  float min, max;
  std::optional<float> default_value;
  std::optional<float> width;
  std::function<std::string(float)> value_text;
  // The factor to the units `value_text` shows (100 for per cent): a reader
  // has the value in those.
  double shown_scale = 1.0;
};

namespace settings_slider {
kit::Response show(kit::Ui& ui, const SliderParams& params);
}  // namespace settings_slider

std::string master_gain_text(float v);
std::string velocity_text(float v);

// The marks "pp" .. "ff" that a velocity lights.
std::array<bool, 6> dynamics_lit(float velocity);

void performance_card(kit::Ui& ui, const startup::AppSettings& settings, const UiTexts& texts, const Palette& palette,
                      std::vector<UiAction>& actions);

struct BufferPreset {
  std::string_view UiTexts::*name;
  std::uint32_t frames;
  float level;
};
inline constexpr std::array<BufferPreset, 4> kBufferPresets{{
    {&UiTexts::buffer_ultra_low, 256, 0.24f},
    {&UiTexts::buffer_balanced, 512, 0.46f},
    {&UiTexts::buffer_smooth, 1024, 0.72f},
    {&UiTexts::buffer_safe, 2048, 0.96f},
}};

// The rate latencies are figured at: the running rate, else 48 kHz.
double latency_rate(const app::AudioState& audio);
std::string latency_text(std::uint32_t frames, double rate);  // "~10.7 ms"
// While running, the size in use and what the device holds (latency.hpp):
// "48.0 kHz · 512 frames (42.7 ms)" through a server; else "512 frames" of
// the setting.
std::string signal_summary(const app::AudioState& audio, std::uint32_t frames, const UiTexts& texts);

struct PresetGrid {
  int columns;
  float cell_width;
};
PresetGrid preset_grid(float available);

// The live path from the engine through the buffer to the device, as chips
// joined by arrows; the chips wrap onto further rows when the room is short.
namespace signal_path {
void show(kit::Ui& ui, const Palette& palette, const UiTexts& texts, const WorkspaceView& view);
}  // namespace signal_path

namespace audio_page {
void show(kit::Ui& ui, const Palette& palette, const UiTexts& texts, const WorkspaceView& view,
          std::vector<UiAction>& actions);
}  // namespace audio_page

namespace audio_settings {
void device_block(kit::Ui& ui, const Palette& palette, const UiTexts& texts, const WorkspaceView& view,
                  std::vector<UiAction>& actions);
}  // namespace audio_settings

}  // namespace corvina::ui
