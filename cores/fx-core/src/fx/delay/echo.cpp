/*
 * Runs a stereo echo whose control values glide instead of jumping. echo_history_frames gives the
 * ring length, the constructor allocates both rings and applies the first parameters, and
 * apply_parameters later sets targets and coefficients that process_frame follows frame by frame.
 * Each frame reads the delayed signal, damps it, writes input plus feedback into the ring and
 * mixes the output. The writes also maintain the nonzero counts that is_silent relies on.
 */
#include "fx/delay/echo.hpp"

#include <cmath>
#include <numbers>

#include "fx/flush.hpp"
#include "fx/smoother.hpp"
#include "sync/saturating.hpp"

namespace corvina::fx {
namespace {

// Adds one for a nonzero new value and takes one off for a nonzero old one, so silence is known
// without scanning the ring. Writing 0.0 over 0.5 turns a count of 3 into 2. Outside reset, a
// history write that bypasses this makes the count wrong.
void count_write(std::vector<float>& h, std::uint64_t pos, float value, std::uint64_t& nonzero) noexcept {
  const float old = h[pos];
  nonzero = nonzero + (value != 0.0f ? 1u : 0u) - (old != 0.0f ? 1u : 0u);
  h[pos] = value;
}

}  // namespace

std::uint64_t echo_history_frames(float maximum_delay_ms, float sample_rate) noexcept {
  // Written so that a NaN also ends up at 1 ms. 350 ms at 48000 gives 16800 frames and returns
  // 16804; 1 ms at 8000 gives 8, is raised to 12 and returns 16.
  const float ms = maximum_delay_ms > 1.0f ? maximum_delay_ms : 1.0f;
  const float rate = sample_rate > 1000.0f ? sample_rate : 1000.0f;
  const std::uint64_t f = sync::sat_cast<std::uint64_t>(std::ceil(ms * rate / 1000.0f));
  const std::uint64_t frames = f > 12 ? f : 12;
  if (frames > (std::uint64_t{1} << 61) - 5) return 0;
  return frames + 4;
}

EchoState::EchoState(std::uint64_t frames, double sample_rate, const EchoParameters& initial)
    : rate(sample_rate), history_left(frames, 0.0f), history_right(frames, 0.0f) {
  const double coeff = std::isfinite(sample_rate) ? 1.0 - std::exp(-1.0 / (0.015 * std::fmax(sample_rate, 1.0))) : 1.0;
  feedback_coeff = coeff;
  mix_coeff = coeff;
  apply_parameters(initial);
  if (std::isfinite(feedback_target)) feedback = feedback_target;
  if (std::isfinite(mix_target)) mix = mix_target;
}

void EchoState::apply_parameters(const EchoParameters& p) noexcept {
  const double length = static_cast<double>(history_left.size());
  double ms = std::isfinite(p.delay_ms) ? p.delay_ms : 350.0;
  if (ms < 0.0) ms = 0.0;
  double frames = ms * rate / 1000.0;
  if (!(frames >= 1.0)) frames = 1.0;
  // The interpolation also reads one sample further back, so length - 2 is the longest delay that
  // does not wrap onto the write slot.
  if (frames > length - 2.0) frames = length - 2.0;
  delay_target = frames;

  double t = std::isfinite(p.slew_ms) ? p.slew_ms : 80.0;
  if (t > 5000.0) t = 5000.0;
  delay_coeff = t > 0.0 ? 1.0 - std::exp(-1.0 / (t / 1000.0 * rate)) : 1.0;

  double cutoff = std::isfinite(p.damping_hz) ? p.damping_hz : 4500.0;
  cutoff = std::fmin(0.45 * rate, std::fmax(200.0, cutoff));
  damping_coeff = 1.0 - std::exp(-2.0 * std::numbers::pi * cutoff / rate);

  const double fb = std::isfinite(p.feedback) ? p.feedback : 0.35;
  feedback_target = std::fmin(0.98, std::fmax(0.0, fb));
  const double mx = std::isfinite(p.mix) ? p.mix : 0.25;
  mix_target = std::fmin(1.0, std::fmax(0.0, mx));
  ping_pong = p.ping_pong;
  // Before the first frame there is nothing to glide from, so the delay starts at its target.
  if (!started) delay = delay_target;
}

void EchoState::process_frame(float& left, float& right) noexcept {
  started = true;
  const std::uint64_t d = history_left.size();
  if (delay_coeff >= 1.0) {
    delay = delay_target;
  } else {
    double step = (delay_target - delay) * delay_coeff;
    // Half a frame per frame bounds how fast the read point moves: going from 16800 to 9600 with
    // an 80 ms slew at 48000 asks for about -1.9 and gets -0.5.
    if (step > 0.5) step = 0.5;
    if (step < -0.5) step = -0.5;
    delay += step;
  }
  const std::uint64_t n = sync::sat_cast<std::uint64_t>(std::floor(delay));
  const double frac = delay - static_cast<double>(n);
  // n is at most L - 2, so both reads stay within one turn of the ring.
  const std::uint64_t ia = ring_back(write_pos, n % d, d);
  const std::uint64_t ib = ring_back(ia, 1, d);
  const double wet_l = (1.0 - frac) * history_left[ia] + frac * history_left[ib];
  const double wet_r = (1.0 - frac) * history_right[ia] + frac * history_right[ib];

  // The flush lets a decaying tail reach the exact zero is_silent tests for.
  damped[0] = flush_tiny(damped[0] + (wet_l - damped[0]) * damping_coeff);
  damped[1] = flush_tiny(damped[1] + (wet_r - damped[1]) * damping_coeff);
  feedback = one_pole_step(feedback, feedback_target, feedback_coeff);

  const double l = left;
  const double r = right;
  const double into_l = ping_pong ? damped[1] : damped[0];
  const double into_r = ping_pong ? damped[0] : damped[1];
  count_write(history_left, write_pos, static_cast<float>(l + feedback * into_l), nonzero_left);
  count_write(history_right, write_pos, static_cast<float>(r + feedback * into_r), nonzero_right);
  write_pos = ring_next(write_pos, d);

  mix = one_pole_step(mix, mix_target, mix_coeff);
  left = static_cast<float>(wet_l * mix + l * (1.0 - mix));
  right = static_cast<float>(wet_r * mix + r * (1.0 - mix));
}

void EchoState::process(float* left, float* right, std::size_t left_len, std::size_t right_len) noexcept {
  const std::size_t n = left_len < right_len ? left_len : right_len;
  for (std::size_t i = 0; i < n; ++i) process_frame(left[i], right[i]);
}

void EchoState::reset() noexcept {
  for (float& s : history_left) s = 0.0f;
  for (float& s : history_right) s = 0.0f;
  nonzero_left = 0;
  nonzero_right = 0;
  write_pos = 0;
  damped[0] = damped[1] = 0.0;
  delay = delay_target;
  // Lets the next apply_parameters set the delay directly again.
  started = false;
  if (std::isfinite(feedback_target)) feedback = feedback_target;
  if (std::isfinite(mix_target)) mix = mix_target;
}

}  // namespace corvina::fx
