#pragma once
// The piano's seven settings (settings kind 7) and the patches' values.
#include <type_traits>

#include "synth/instrument/instrument.hpp"

namespace corvina::synth {

struct PianoSettings {
  static constexpr SettingsKind kKind = SettingsKind::Piano;

  float tone = 0.62f;        // 0..1: brightness (sampled), timbre (modal)
  float hammer = 0.52f;      // 0..1: hammer noise of modal voices
  float decay = 0.68f;       // 0..1: held decay length of modal voices
  float width = 0.72f;       // 0..1: stereo width, key panning, modal detuning
  float release_ms = 650.0f; // 20..5000
  float tune_cents = 0.0f;   // -100..100
  float gain = 0.9f;         // 0..4

  // Non-finite → default, then clamped.
  PianoSettings sanitized() const noexcept;

  static constexpr PianoSettings studio_grand() noexcept { return {}; }
  static constexpr PianoSettings felt_room() noexcept { return {0.31f, 0.2f, 0.76f, 0.62f, 980.0f, 0.0f, 0.96f}; }
};
static_assert(std::is_trivially_copyable_v<PianoSettings> && sizeof(PianoSettings) == 28);

}  // namespace corvina::synth
