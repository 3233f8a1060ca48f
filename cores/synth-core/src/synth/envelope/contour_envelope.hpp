#pragma once
// The delay-attack-hold-decay-sustain-release envelope of the contour node
// and of the partial envelopes of the additive and spectral nodes. Stages
// ramp along the segment law: after k of L steps the fraction
// expm1(κ·k/L) / expm1(κ) of the way (a line for κ = 0), summed with
// compensation and landing on the stage's goal when the stage ends.
// Audio thread for every operation but make; no alloc, no lock.
#include <array>
#include <cstdint>
#include <span>

namespace corvina::synth {

// start, target, sum S, compensation c, growth M, increment Q.
struct SegmentRamp {
  double start = 0.0;
  double target = 0.0;
  double sum = 0.0;
  double compensation = 0.0;
  double growth = 0.0;
  double increment = 0.0;

  // M = expm1(κ/L), Q = M / expm1(κ); κ = 0 gives M = 0, Q = 1/L.
  static void coefficients(std::uint64_t steps, float curvature, double& growth, double& increment) noexcept;
  void arm(double from, double to, double growth_m, double increment_q) noexcept;
  // One step; returns the level min(1, max(0, S)) × (target − start) + start.
  double step() noexcept;
};

enum class ContourStage : std::uint8_t { Idle = 0, Delay, Attack, Hold, Decay, Sustain, Release };

struct ContourControls {
  float delay_ms = 0.0f;
  float attack_ms = 5.0f;
  float hold_ms = 0.0f;
  float decay_ms = 150.0f;
  float sustain = 0.7f;
  float release_ms = 250.0f;
  float attack_curvature = 0.0f;
  float decay_curvature = 0.0f;
  float release_curvature = 0.0f;

  // Raw controls 0..8 (at least nine values).
  static ContourControls sanitized(std::span<const float> raw) noexcept;
  friend bool operator==(const ContourControls&, const ContourControls&) = default;
};

// Eight (M, Q) slots keyed by (steps, curvature bits), shared by the partial
// envelopes of one node.
struct StageCoefficientCache {
  struct Slot {
    double growth = 0.0;
    double increment = 0.0;
    std::uint64_t steps = 0;
    std::uint32_t curvature_bits = 0;
    bool filled = false;
  };
  std::array<Slot, 8> slots{};
  Slot recent{};

  static std::size_t slot_index(std::uint64_t steps, std::uint32_t curvature_bits) noexcept {
    return (curvature_bits ^ static_cast<std::uint32_t>(steps) ^ static_cast<std::uint32_t>(steps >> 32)) & 7u;
  }
  void lookup(std::uint64_t steps, float curvature, double& growth, double& increment) noexcept;
};

class ContourEnvelope {
 public:
  // Control thread. Rate 8000..1,536,000 Hz (48000 when not finite).
  static ContourEnvelope make(float sample_rate, ContourControls controls) noexcept;

  // The partial envelopes begin their stages through their node's cache.
  void gate_on(bool reset_level, StageCoefficientCache* cache = nullptr) noexcept;
  void gate_off(StageCoefficientCache* cache = nullptr) noexcept;
  // After a checkpoint copy: a stage armed through a cache steps through
  // `cache` (the destination's own) from now on.
  void adopt_cache(StageCoefficientCache* cache) noexcept {
    if (step_cache_ != nullptr) step_cache_ = cache;
  }
  void step() noexcept;
  void reset() noexcept;
  void apply_controls(std::span<const float> raw) noexcept;
  void apply_sanitized(const ContourControls& controls, StageCoefficientCache* cache) noexcept;

  void prepare_stage() noexcept { prepare_stage_cached(nullptr); }
  void advance_stage() noexcept { advance_stage_cached(nullptr); }
  void prepare_stage_cached(StageCoefficientCache* cache) noexcept;
  void advance_stage_cached(StageCoefficientCache* cache) noexcept;

  std::uint64_t stage_length(float ms) const noexcept;
  double level() const noexcept { return level_; }
  ContourStage stage() const noexcept { return stage_; }
  std::uint64_t elapsed() const noexcept { return elapsed_; }
  std::uint64_t length() const noexcept { return length_; }
  const ContourControls& controls() const noexcept { return controls_; }
  bool previous_gate = false;

 private:
  void arm(std::uint64_t steps, double target, float curvature, StageCoefficientCache* cache) noexcept;
  float stage_time() const noexcept;
  void clear() noexcept;

  double sample_rate_ = 48000.0;
  double level_ = 0.0;
  std::uint64_t elapsed_ = 0;
  std::uint64_t length_ = 0;
  SegmentRamp ramp_{};
  ContourControls controls_{};
  ContourStage stage_ = ContourStage::Idle;
  StageCoefficientCache* step_cache_ = nullptr;  // the cache of the last arm, for stage changes in step
};

// The partial envelopes' shared state: the coefficient cache and the last
// raw controls with their sanitised form.
struct PartialEnvelopes {
  StageCoefficientCache cache;
  std::array<std::uint32_t, 9> raw_bits{};
  ContourControls sanitized{};
  bool valid = false;

  void apply_contour(ContourEnvelope& envelope, std::span<const float> raw) noexcept;
};

// One node record of a patch document as the contour scan reads it: the
// kind code and the parameter entries (16 bytes each with the precision
// flag, else 8; the first byte is the key code).
struct ContourScanRecord {
  std::uint8_t kind_code = 0;
  bool precision = false;
  std::span<const std::uint8_t> parameters;
};
// True at the first contour node (kind 33) or parameter key code 174..184.
bool patch_contains_contour_semantics(std::span<const ContourScanRecord> records) noexcept;

}  // namespace corvina::synth
