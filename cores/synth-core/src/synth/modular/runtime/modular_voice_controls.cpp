// The changes a playing modular voice takes from its instrument and voice
// bank: note starts with direct expression, expression lanes, envelope
// settings and the tuning offset; and the state copies of checkpoints and
// cold frames. Audio thread; no alloc, no lock.
#include <algorithm>
#include <bit>
#include <cmath>

#include "sync/fatal.hpp"
#include "synth/modular/nodes/persist.hpp"

#include "synth/modular/runtime/modular_voice.hpp"

namespace corvina::synth {

namespace {

std::array<float, 4> columns_of(const ExpressionQuad& q) noexcept { return {q.pitch, q.pressure, q.modulation, q.timbre}; }

}  // namespace

void ModularVoice::start_note(std::uint8_t key, const ExpressionQuad& direct, float bend_cents,
                              float velocity) noexcept {
  start_note(key, PerformanceSignals::Initial{true, columns_of(direct)}, bend_cents, velocity);
}

void ModularVoice::set_direct_expression(const ExpressionQuad& lanes) noexcept {
  const std::array<float, 4> values = columns_of(lanes);
  note_expression_.note_layer_set = true;
  for (std::size_t c = 0; c < 4; ++c)
    if (std::isfinite(values[c])) note_expression_.note[c].current = note_expression_.note[c].target = values[c];
}

void ModularVoice::start_smoothed_expression(const ExpressionQuad& lanes) noexcept {
  note_expression_.set_expression(columns_of(lanes), true);
}

void ModularVoice::glide_smoothed_expression(const ExpressionQuad& lanes) noexcept {
  note_expression_.set_expression(columns_of(lanes), false);
}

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

ModularVoice::Layout ModularVoice::layout() const noexcept {
  return Layout{program_.block(),
                identity_backing_.block(),
                std::bit_cast<std::uint32_t>(sample_rate_),
                std::bit_cast<std::uint32_t>(graph_.graph_rate),
                graph_.nodes.size(),
                graph_.signals.size(),
                graph_.input_scratch.size()};
}

bool ModularVoice::copy_state_from(const ModularVoice& other) noexcept { return !copy_state_from(*this, other); }

void ModularVoice::copy_activation_from(const ModularVoice& other) noexcept {
  activation_exact_ = other.activation_exact_;
  activation_count_ = other.activation_count_;
  graph_.transport = other.graph_.transport;
}

}  // namespace corvina::synth
