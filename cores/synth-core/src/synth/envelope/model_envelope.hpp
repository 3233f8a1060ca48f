#pragma once
// Four-stage exponential ADSR shared by the instrument models and the piano
// voices. Each stage aims past its goal (1.3 for the attack, sustain - 0.001
// for the decay, -0.0001 for the release) so that the goal is reached in a
// finite number of samples rather than approached forever. A decay to a
// sustain of 0 ends the envelope (Idle) where it reaches 0.
#include <cstddef>
#include <cstdint>

namespace corvina::synth {

enum class EnvelopeStage : std::uint8_t { Idle = 0, Attack = 1, Decay = 2, Sustain = 3, Release = 4 };

struct ModelEnvelope {
  float rate = 48000.0f;
  float attack_ms = 5.0f;
  float decay_ms = 150.0f;
  float sustain = 0.7f;
  float release_ms = 250.0f;
  float level = 0.0f;
  float attack_coefficient = 0.0f;
  float decay_coefficient = 0.0f;
  float release_coefficient = 0.0f;
  EnvelopeStage stage = EnvelopeStage::Idle;

  // Control or audio thread; no alloc, no lock. Sanitises the four values
  // (non-finite → default, then clamped) and recomputes the coefficients;
  // stage and level stay.
  void configure(float rate, float attack_ms, float decay_ms, float sustain, float release_ms) noexcept;

  // Audio thread; no alloc, no lock.
  void trigger() noexcept { stage = EnvelopeStage::Attack; }
  void release() noexcept {
    if (stage != EnvelopeStage::Idle) stage = EnvelopeStage::Release;
  }
  void clear() noexcept {
    stage = EnvelopeStage::Idle;
    level = 0.0f;
  }
  // Advances one frame and returns the level clamped to 0..1.
  float next_level() noexcept;
  // n frames of next_level() into out, a stage at a time; returns after how
  // many frames the envelope was idle (n when it still runs at the end).
  std::size_t run(float* out, std::size_t n) noexcept;

  // True when next_level() would leave stage and level as they are (idle, or a
  // sustain that has stopped moving in single precision): every later frame
  // then returns settled_level() until the next trigger, release or clear.
  bool settled() const noexcept {
    if (stage == EnvelopeStage::Idle) return true;
    return stage == EnvelopeStage::Sustain && level + (sustain - level) * decay_coefficient == level;
  }
  float settled_level() const noexcept { return level < 0.0f ? 0.0f : (level > 1.0f ? 1.0f : level); }

  bool idle() const noexcept { return stage == EnvelopeStage::Idle; }
  bool in_release() const noexcept { return stage == EnvelopeStage::Release; }
  // Attack, decay or sustain: the note is still held by its envelope.
  bool held() const noexcept {
    return stage == EnvelopeStage::Attack || stage == EnvelopeStage::Decay || stage == EnvelopeStage::Sustain;
  }
};

// The attack's last step lands a rounding step short of 1.0 in single
// precision (0.99999994 after exactly n samples); accept it as arrived so
// the attack lasts the n samples it was set for.
inline constexpr float kAttackArrival = 1.0f - 1e-6f;

inline float ModelEnvelope::next_level() noexcept {
  switch (stage) {
    case EnvelopeStage::Idle:
      break;
    case EnvelopeStage::Attack:
      level += (1.3f - level) * attack_coefficient;
      if (level >= kAttackArrival) {
        level = 1.0f;
        stage = EnvelopeStage::Decay;
      }
      break;
    case EnvelopeStage::Decay:
      level += (sustain - 0.001f - level) * decay_coefficient;
      if (level <= sustain) {
        stage = EnvelopeStage::Sustain;
        // Sustain 0 is reached from below: every later frame would give 0
        // while the level crept up through subnormal numbers. The note is
        // over; its output is the same.
        if (sustain == 0.0f) clear();
      }
      break;
    case EnvelopeStage::Sustain:
      level += (sustain - level) * decay_coefficient;
      break;
    case EnvelopeStage::Release:
      level += (-0.0001f - level) * release_coefficient;
      if (level <= 0.0001f) {
        level = 0.0f;
        stage = EnvelopeStage::Idle;
      }
      break;
  }
  if (level < 0.0f) return 0.0f;
  if (level > 1.0f) return 1.0f;
  return level;
}

namespace envelope_detail {
// A level that stands still, four frames a store.
inline void fill(float* out, std::size_t n, float v) noexcept {
  typedef float f32x4 __attribute__((vector_size(16)));
  const f32x4 four = {v, v, v, v};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) __builtin_memcpy(out + i, &four, sizeof four);
  for (; i < n; ++i) out[i] = v;
}
}  // namespace envelope_detail

inline std::size_t ModelEnvelope::run(float* out, std::size_t n) noexcept {
  using envelope_detail::fill;
  const auto clamped = [](float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); };
  std::size_t idle_after = stage == EnvelopeStage::Idle ? 0 : n;
  std::size_t i = 0;
  while (i < n) {
    switch (stage) {
      case EnvelopeStage::Idle:
        fill(out + i, n - i, clamped(level));
        i = n;
        break;
      case EnvelopeStage::Attack:
        for (; i < n;) {
          level += (1.3f - level) * attack_coefficient;
          if (level >= kAttackArrival) {
            level = 1.0f;
            stage = EnvelopeStage::Decay;
            out[i++] = clamped(level);
            break;
          }
          out[i++] = clamped(level);
        }
        break;
      case EnvelopeStage::Decay:
        for (; i < n;) {
          level += (sustain - 0.001f - level) * decay_coefficient;
          if (level <= sustain) {
            stage = EnvelopeStage::Sustain;
            if (sustain == 0.0f) {  // as in next_level: the note is over
              clear();
              idle_after = i + 1;
            }
            out[i++] = clamped(level);
            break;
          }
          out[i++] = clamped(level);
        }
        break;
      case EnvelopeStage::Sustain:
        if (settled()) {
          fill(out + i, n - i, clamped(level));
          i = n;
          break;
        }
        for (; i < n; ++i) {
          level += (sustain - level) * decay_coefficient;
          out[i] = clamped(level);
        }
        break;
      case EnvelopeStage::Release:
        for (; i < n;) {
          level += (-0.0001f - level) * release_coefficient;
          if (level <= 0.0001f) {
            level = 0.0f;
            stage = EnvelopeStage::Idle;
            idle_after = i + 1;
            out[i++] = clamped(level);
            break;
          }
          out[i++] = clamped(level);
        }
        break;
    }
  }
  return idle_after;
}

}  // namespace corvina::synth
