/*
 * Moves an envelope level one sample at a time through its stages, and tells whether a patch uses
 * such envelopes. Gate and control changes choose the stage, prepare_stage_cached arms a ramp from
 * the current level, and step follows it until elapsed_ reaches length_, when advance_stage_cached
 * enters the next stage. The envelope keeps the cache pointer of its last arm for stage changes
 * inside step, so that cache must outlive its use or be replaced with adopt_cache.
 */
#include "synth/envelope/contour_envelope.hpp"

#include <bit>
#include <cmath>

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"

namespace corvina::synth {

// Each step does S += M·S + Q, so after L steps S = Q·((1+M)^L − 1)/M = 1. Zero curvature has its
// own branch because Q would be 0/0. Four linear steps give Q = 0.25; curvature 8 has covered only
// about 0.018 of the way at halfway.
void SegmentRamp::coefficients(std::uint64_t steps, float curvature, double& growth, double& increment) noexcept {
  const double l = static_cast<double>(steps == 0 ? 1 : steps);
  if (curvature == 0.0f) {
    growth = 0.0;
    increment = 1.0 / l;
    return;
  }
  const double k = static_cast<double>(curvature);
  growth = std::expm1(k / l);
  increment = growth / std::expm1(k);
}

void SegmentRamp::arm(double from, double to, double growth_m, double increment_q) noexcept {
  start = from;
  target = to;
  sum = compensation = 0.0;
  growth = growth_m;
  increment = increment_q;
}

double SegmentRamp::step() noexcept {
  // Compensated summation: the rounding error of one addition is taken off the next, so long ramps
  // of tiny steps still end close to 1. Reordering this arithmetic would cancel the correction.
  const double y = growth * sum + increment - compensation;
  const double t = sum + y;
  compensation = (t - sum) - y;
  sum = t;
  const double u = sum < 0.0 ? 0.0 : (sum > 1.0 ? 1.0 : sum);
  return u * (target - start) + start;
}

ContourControls ContourControls::sanitized(std::span<const float> raw) noexcept {
  sync::ensure(raw.size() >= 9, "internal error: entered unreachable code: contour control index");
  using sync::finite_or_clamp;
  // The values fill ContourControls by position, so its field order must match the raw control
  // order. Results are finite, which the equality test in apply_sanitized needs: a NaN would look
  // like a change every time.
  return {finite_or_clamp(raw[0], 0.0f, 0.0f, 20000.0f),   finite_or_clamp(raw[1], 5.0f, 0.0f, 20000.0f),
          finite_or_clamp(raw[2], 0.0f, 0.0f, 20000.0f),   finite_or_clamp(raw[3], 150.0f, 0.0f, 20000.0f),
          finite_or_clamp(raw[4], 0.7f, 0.0f, 1.0f),       finite_or_clamp(raw[5], 250.0f, 0.0f, 30000.0f),
          finite_or_clamp(raw[6], 0.0f, -8.0f, 8.0f),      finite_or_clamp(raw[7], 0.0f, -8.0f, 8.0f),
          finite_or_clamp(raw[8], 0.0f, -8.0f, 8.0f)};
}

// Tries the last result, then the one slot the key maps to, and computes only if both miss.
// Colliding keys replace each other: with zero curvature, 240 and 248 steps both use slot 0.
void StageCoefficientCache::lookup(std::uint64_t steps, float curvature, double& growth, double& increment) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(curvature);
  if (!(recent.filled && recent.steps == steps && recent.curvature_bits == bits)) {
    Slot& slot = slots[slot_index(steps, bits)];
    if (!(slot.filled && slot.steps == steps && slot.curvature_bits == bits)) {
      SegmentRamp::coefficients(steps, curvature, slot.growth, slot.increment);
      slot.steps = steps;
      slot.curvature_bits = bits;
      slot.filled = true;
    }
    recent = slot;
  }
  growth = recent.growth;
  increment = recent.increment;
}

ContourEnvelope ContourEnvelope::make(float sample_rate, ContourControls controls) noexcept {
  ContourEnvelope e;
  e.sample_rate_ = sync::finite_or_clamp(sample_rate, 48000.0f, 8000.0f, 1536000.0f);
  e.controls_ = controls;
  return e;
}

std::uint64_t ContourEnvelope::stage_length(float ms) const noexcept {
  const double x = static_cast<double>(ms) * sample_rate_ / 1000.0;
  const double clamped = x < 0.0 ? 0.0 : (x > 4294967295.0 ? 4294967295.0 : x);
  const auto u = static_cast<std::uint64_t>(clamped);
  // Rounds up, so a time above zero lasts at least one step: 0.01 ms at 48000 Hz is 0.48 and gives
  // 1. A time of 0 gives 0, and step skips the stage.
  return x > static_cast<double>(u) ? u + 1 : u;
}

float ContourEnvelope::stage_time() const noexcept {
  switch (stage_) {
    case ContourStage::Delay: return controls_.delay_ms;
    case ContourStage::Attack: return controls_.attack_ms;
    case ContourStage::Hold: return controls_.hold_ms;
    case ContourStage::Decay: return controls_.decay_ms;
    case ContourStage::Release: return controls_.release_ms;
    default: return 0.0f;
  }
}

void ContourEnvelope::arm(std::uint64_t steps, double target, float curvature, StageCoefficientCache* cache) noexcept {
  double m = 0.0, q = 0.0;
  if (cache != nullptr) cache->lookup(steps, curvature, m, q);
  else SegmentRamp::coefficients(steps, curvature, m, q);
  ramp_.arm(level_, target, m, q);
  step_cache_ = cache;
}

void ContourEnvelope::prepare_stage_cached(StageCoefficientCache* cache) noexcept {
  if (stage_ == ContourStage::Idle || stage_ == ContourStage::Sustain) return;
  length_ = stage_length(stage_time());
  // A running stage is re-armed over the steps it has left, from the current level. An attack cut
  // from 10 ms to 5 ms at 48000 Hz after 120 steps gets 240 − 120 = 120 more. If the new length
  // has already passed, the next step leaves the stage.
  const std::uint64_t left = elapsed_ >= length_ ? 0 : length_ - elapsed_;
  const std::uint64_t steps = left < 1 ? 1 : left;
  switch (stage_) {
    case ContourStage::Attack: arm(steps, 1.0, controls_.attack_curvature, cache); break;
    case ContourStage::Decay: arm(steps, controls_.sustain, controls_.decay_curvature, cache); break;
    case ContourStage::Release: arm(steps, 0.0, controls_.release_curvature, cache); break;
    default: arm(steps, level_, 0.0f, cache); break;  // delay and hold keep the level
  }
}

void ContourEnvelope::clear() noexcept {
  stage_ = ContourStage::Idle;
  level_ = 0.0;
  elapsed_ = length_ = 0;
  ramp_ = {};
}

void ContourEnvelope::advance_stage_cached(StageCoefficientCache* cache) noexcept {
  switch (stage_) {
    case ContourStage::Delay:
      stage_ = ContourStage::Attack;
      elapsed_ = 0;
      prepare_stage_cached(cache);
      return;
    case ContourStage::Attack:
      level_ = 1.0;
      stage_ = ContourStage::Hold;
      elapsed_ = 0;
      length_ = stage_length(controls_.hold_ms);
      ramp_.arm(1.0, 1.0, 0.0, 1.0 / static_cast<double>(length_ < 1 ? 1 : length_));
      return;
    case ContourStage::Hold:
      stage_ = ContourStage::Decay;
      elapsed_ = 0;
      prepare_stage_cached(cache);
      return;
    case ContourStage::Decay:
      level_ = controls_.sustain;
      stage_ = ContourStage::Sustain;
      return;
    case ContourStage::Release:
      clear();
      return;
    default:
      return;
  }
}

void ContourEnvelope::gate_on(bool reset_level, StageCoefficientCache* cache) noexcept {
  if (reset_level) level_ = 0.0;
  stage_ = ContourStage::Delay;
  elapsed_ = 0;
  prepare_stage_cached(cache);
}

// Releases from the current level whatever stage was running; another call during release restarts
// the full release time from there. A level of exactly 0 has nothing to fade and goes idle at
// once.
void ContourEnvelope::gate_off(StageCoefficientCache* cache) noexcept {
  if (stage_ == ContourStage::Idle) return;
  if (level_ == 0.0) {
    clear();
    return;
  }
  stage_ = ContourStage::Release;
  elapsed_ = 0;
  prepare_stage_cached(cache);
}

void ContourEnvelope::reset() noexcept {
  clear();
  previous_gate = false;
}

void ContourEnvelope::step() noexcept {
  auto resting = [&] { return stage_ == ContourStage::Idle || stage_ == ContourStage::Sustain; };
  if (resting()) return;
  // Passes over zero-length stages within one call. Four passes are enough: delay, attack, hold
  // and decay may all be empty before sustain is reached.
  for (int look = 0; look < 4 && elapsed_ >= length_; ++look) {
    advance_stage_cached(step_cache_);
    if (resting()) return;
  }
  if (elapsed_ < length_) {
    ++elapsed_;
    if (stage_ == ContourStage::Attack || stage_ == ContourStage::Decay || stage_ == ContourStage::Release)
      level_ = ramp_.step();
    // The stage ends in the same call as its last step, so step 240 of a 240-step attack leaves
    // exactly 1, not the ramp's rounded sum.
    if (elapsed_ == length_) advance_stage_cached(step_cache_);
  } else {
    advance_stage_cached(step_cache_);
  }
}

void ContourEnvelope::apply_controls(std::span<const float> raw) noexcept {
  apply_sanitized(ContourControls::sanitized(raw), nullptr);
}

// Re-arms only when a value the running stage uses has changed; later stages read controls_ when
// they begin. The new controls must be stored before rearm, which reads them.
void ContourEnvelope::apply_sanitized(const ContourControls& c, StageCoefficientCache* cache) noexcept {
  if (c == controls_) return;
  const ContourControls old = controls_;
  controls_ = c;
  auto rearm = [&] { prepare_stage_cached(cache); };
  switch (stage_) {
    case ContourStage::Delay:
      if (c.delay_ms != old.delay_ms) rearm();
      return;
    case ContourStage::Attack:
      if (c.attack_ms != old.attack_ms || c.attack_curvature != old.attack_curvature) rearm();
      return;
    case ContourStage::Hold:
      if (c.hold_ms != old.hold_ms) rearm();
      return;
    case ContourStage::Decay:
      if (c.decay_ms != old.decay_ms || c.sustain != old.sustain || c.decay_curvature != old.decay_curvature) rearm();
      return;
    case ContourStage::Sustain:
      if (c.sustain != old.sustain) {
        // A new sustain level is reached through a fresh decay, upwards if need be.
        stage_ = ContourStage::Decay;
        elapsed_ = 0;
        prepare_stage_cached(cache);
      }
      return;
    case ContourStage::Release:
      if (c.release_ms != old.release_ms || c.release_curvature != old.release_curvature) rearm();
      return;
    default:
      return;
  }
}

void PartialEnvelopes::apply_contour(ContourEnvelope& envelope, std::span<const float> raw) noexcept {
  sync::ensure(raw.size() >= 9, "internal error: entered unreachable code: contour control index");
  std::array<std::uint32_t, 9> bits{};
  for (std::size_t i = 0; i < 9; ++i) bits[i] = std::bit_cast<std::uint32_t>(raw[i]);
  // Comparing bits lets an unchanged NaN count as unchanged. The valid flag is needed because nine
  // zeros are possible input and would match the initial raw_bits.
  if (!valid || bits != raw_bits) {
    raw_bits = bits;
    sanitized = ContourControls::sanitized(raw);
    valid = true;
  }
  envelope.apply_sanitized(sanitized, &cache);
}

bool patch_contains_contour_semantics(std::span<const ContourScanRecord> records) noexcept {
  constexpr std::uint8_t kContourKind = 33;
  for (const ContourScanRecord& r : records) {
    if (r.kind_code == kContourKind) return true;
    const std::size_t width = r.precision ? 16 : 8;
    // A trailing entry shorter than width is ignored: 20 bytes of 16-byte entries yield one key.
    for (std::size_t at = 0; at + width <= r.parameters.size(); at += width) {
      const std::uint8_t key = r.parameters[at];
      if (key >= 174 && key <= 184) return true;
    }
  }
  return false;
}

}  // namespace corvina::synth
