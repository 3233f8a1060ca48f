#pragma once
// Four-stage zero-delay-feedback ladder with a tanh blend in every stage,
//   T(v) = c·tanh(v) + (1 − c)·v,   y_i = s_i + g·(T(y_{i−1}) − T(y_i)),
//   y_0 = u = d − k·y_4,
// solved per sample in closed form when c = 0 and by a damped Newton
// iteration otherwise. Ten outputs: LP6..LP24, HP6..HP24, BP12, BP24.
// The binary32 and binary64 operation sets work on the same record; the
// binary64 set measures its residual relative to each equation's terms.
//
// Stability: a ladder whose large-signal loop gain k·(1 − c)⁴ reaches 4
// grows without bound (the linear ladder from resonance 1 on). The feedback
// the solver uses is held below that edge; elsewhere it is k unchanged.
#include <array>
#include <cstdint>

namespace corvina::filter {

template <typename F>
using LadderOutputs = std::array<F, 10>;

enum LadderOutput : std::uint8_t { LP6, LP12, LP18, LP24, HP6, HP12, HP18, HP24, BP12, BP24 };

// (cutoff Hz, resonance, drive gain dB, saturation, passband compensation).
struct LadderParameters {
  std::uint8_t tag = 0;  // 0: last applied by the binary32 set, 1: by the binary64 set
  std::array<double, 5> values{1200.0, 0.2, 0.0, 1.0, 0.0};
};

struct LadderFilter {
  LadderParameters applied{};
  double rate = 48000.0;
  double g = 0.0;
  double k = 0.8;
  double input_gain = 1.0;
  std::array<double, 4> state{};
  std::array<double, 4> stage{};
  double last_residual = 0.0;
  std::uint64_t unconverged_solves = 0;
  std::uint64_t guarded_stages = 0;
  std::uint8_t last_iterations = 0;

  // any thread; no alloc. Non-finite rate 48000, clamped 8000..1536000.
  static LadderFilter make(float rate) noexcept;
};

// The largest feedback a ladder with saturation c keeps bounded at: just
// under 4 / (1 − c)⁴ (3.996 for the linear ladder, resonance 0.999).
double ladder_stable_feedback(double k, double saturation) noexcept;

struct LadderFilter32 {
  // audio thread; no alloc, no lock.
  static void update(LadderFilter& f, float cutoff_hz, float resonance, float drive_db, float saturation,
                     float compensation) noexcept;
  static LadderOutputs<float> process(LadderFilter& f, float x) noexcept;
};

struct LadderFilter64 {
  // audio thread; no alloc, no lock.
  static void update(LadderFilter& f, double cutoff_hz, double resonance, double drive_db, double saturation,
                     double compensation) noexcept;
  static LadderOutputs<double> process(LadderFilter& f, double x) noexcept;
};

namespace ladder_response {
// Blends four consecutive outputs (response 0 lowpass, 1 highpass) into a
// 6..24 dB/oct slope; a non-finite slope counts 24. any thread; no alloc
float slope_weight32(const LadderOutputs<float>& outputs, std::uint8_t response, float slope_db) noexcept;
double slope_weight64(const LadderOutputs<double>& outputs, std::uint8_t response, double slope_db) noexcept;
}  // namespace ladder_response

}  // namespace corvina::filter
