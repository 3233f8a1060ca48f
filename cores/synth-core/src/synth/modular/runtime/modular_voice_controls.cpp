// The changes a playing modular voice takes from its instrument's updates:
// the expression lanes, envelope settings and the tuning offset. Audio
// thread; no alloc, no lock.
#include <algorithm>
#include <bit>
#include <cmath>

#include "sync/fatal.hpp"
#include "synth/modular/nodes/persist.hpp"

#include "synth/modular/runtime/modular_voice.hpp"

namespace corvina::synth {

void ModularVoice::set_control_quad(const std::array<float, 4>& lanes) noexcept {
  note_expression_.authored = lanes;
  for (std::size_t c = 0; c < 4; ++c) {
    if (!std::isfinite(lanes[c])) continue;
    note_expression_.base32[c].target = lanes[c];
    note_expression_.base[c].target = static_cast<double>(lanes[c]);
  }
}

void ModularVoice::apply_envelope(const EnvelopeSettings& settings) noexcept {
  std::array<float, 4> adsr{settings.attack_ms, settings.decay_ms, settings.sustain, settings.release_ms};
  envelope_.set_controls(adsr);
  velocity_sensitivity_setting_ = settings.velocity_amount;
  voice_level_setting_ = settings.voice_gain;
  if (std::isfinite(settings.voice_gain)) voice_level_.target = settings.voice_gain;
  if (std::isfinite(settings.velocity_amount)) velocity_sensitivity_.target = settings.velocity_amount;
}

void ModularVoice::set_tuning_offset(double offset) noexcept {
  tuning_offset_setting_ = offset;
  if (std::isfinite(offset)) tuning_offset_.target = offset;
  tuning_offset_active_ = !note_law_ || tuning_offset_.current != 0.0 || offset != 0.0;
}

}  // namespace corvina::synth
