#pragma once
// The plucked-string loop behind the pluck, guitar and guitar-string models:
// a recirculating delay tuned to a frequency, holding a one-pole damping
// lowpass, a DC blocker and a first-order allpass for the fractional delay,
// with a loop gain from a 60 dB decay time, bounded so the loop never grows.
// A pluck adds a filtered, comb-shaped noise burst of one period.
#include <cstdint>
#include <vector>

namespace corvina::synth {

inline constexpr std::uint32_t kStringLoopDefaultSeed = 795749149;

struct StringLoopStep {
  float sample;
  float energy;
};

// A loop's per-sample state and coefficients as plain values: a block of
// steps on a local copy keeps them in registers, where the loop's own fields
// would be reloaded after every write into the buffer. Taken by
// `StringLoop::run`, handed back by `StringLoop::keep`.
struct StringLoopRun {
  float* buffer;
  std::uint64_t length;
  std::uint64_t write;
  std::uint64_t read;  // (write − delay) mod length
  float damping;
  float damping_rest;  // 1 − damping
  float dc_pole;
  float dc_gain;
  float allpass_c;
  float loop_gain;
  float energy_coefficient;
  float lp;
  float dc_prev_in;
  float dc_prev_out;
  float ap_prev_in;
  float ap_prev_out;
  float energy;

  // One step of the loop; returns its output. audio thread; no alloc, no lock.
  [[gnu::always_inline]] float step() noexcept {
    const float y = buffer[read];
    lp = damping * lp + damping_rest * y;
    const float dc = dc_pole * dc_prev_out + dc_gain * (lp - dc_prev_in);
    dc_prev_in = lp;
    dc_prev_out = dc;
    const float ap = allpass_c * (dc - ap_prev_out) + ap_prev_in;
    ap_prev_in = dc;
    ap_prev_out = ap;
    const float out = ap * loop_gain;
    buffer[write] = out;
    write = write + 1 == length ? 0 : write + 1;
    read = read + 1 == length ? 0 : read + 1;
    energy += (out * out - energy) * energy_coefficient;
    return out;
  }
};

class StringLoop {
 public:
  // Control thread; allocates both buffers. Rate non-finite → 48000, then
  // 8000..384000; lowest frequency non-finite → 20, then 5..rate/8; seed 0
  // counts as 795749149.
  StringLoop(std::uint32_t seed, float rate, float lowest_hz);

  // audio thread; no alloc, no lock.
  void retune() noexcept;
  StringLoopStep next_sample() noexcept {
    StringLoopRun r = run();
    const float out = r.step();
    keep(r);
    return {out, r.energy};
  }
  // The state for a block of steps, and its return; nothing may change the
  // loop between the two.
  StringLoopRun run() noexcept {
    const std::uint64_t L = loop_.size();
    const std::uint64_t N = static_cast<std::uint64_t>(delay_);
    // A whole delay: the four-point read reduces to its second tap. The read
    // index (write + 2L − N) mod L then moves on with the write index.
    std::uint64_t at = write_ + 2 * L - N;
    if (at >= L) at -= L;
    if (at >= L) at %= L;  // only a delay retuned past the loop's length
    return {loop_.data(), L,          write_,      at,           damping,     1.0f - damping,
            dc_pole_,     dc_gain_,   allpass_c_,  loop_gain_,   energy_coefficient_,
            lp_,          dc_prev_in_, dc_prev_out_, ap_prev_in_, ap_prev_out_, energy_};
  }
  void keep(const StringLoopRun& r) noexcept {
    write_ = r.write;
    lp_ = r.lp;
    dc_prev_in_ = r.dc_prev_in;
    dc_prev_out_ = r.dc_prev_out;
    ap_prev_in_ = r.ap_prev_in;
    ap_prev_out_ = r.ap_prev_out;
    energy_ = r.energy;
  }
  void reset() noexcept;
  // Sets the frequency, retunes and adds one period of noise burst.
  void excite(float frequency_hz, float amplitude, float brightness, float pick_position) noexcept;
  // A new seed for the noise (0 counts as 795749149); the state restarts from it.
  void reseed(std::uint32_t seed) noexcept;

  // The model's controls: set, then retune().
  float frequency = 220.0f;
  float decay_seconds = 2.5f;
  float damping = 0.21f;

  std::size_t length() const noexcept { return loop_.size(); }
  float sample_rate() const noexcept { return rate_; }
  float lowest_frequency() const noexcept { return lowest_; }
  float delay() const noexcept { return delay_; }
  float loop_gain() const noexcept { return loop_gain_; }
  float allpass_coefficient() const noexcept { return allpass_c_; }
  float energy() const noexcept { return energy_; }
  std::uint32_t noise_state() const noexcept { return noise_; }
  std::uint32_t seed() const noexcept { return seed_; }
  const std::vector<float>& buffer() const noexcept { return loop_; }
  std::uint64_t write_index() const noexcept { return write_; }

 private:
  std::vector<float> loop_;
  std::vector<float> excitation_;
  std::uint64_t write_ = 0;
  float rate_;
  float lowest_;
  float delay_ = 2.0f;
  float lp_ = 0.0f;
  float dc_pole_ = 0.0f;
  float dc_gain_ = 1.0f;
  float dc_prev_in_ = 0.0f;
  float dc_prev_out_ = 0.0f;
  float allpass_c_ = 0.0f;
  float ap_prev_in_ = 0.0f;
  float ap_prev_out_ = 0.0f;
  float loop_gain_ = 0.0f;
  float energy_coefficient_;
  float energy_ = 0.0f;
  std::uint32_t noise_;
  std::uint32_t seed_;
};

namespace excitation {
// audio thread; no alloc, no lock.
inline void excite_string(StringLoop& loop, float frequency_hz, float amplitude, float brightness,
                          float pick_position) noexcept {
  loop.excite(frequency_hz, amplitude, brightness, pick_position);
}
}  // namespace excitation

namespace generation {
// One output sample of the loop. audio thread; no alloc, no lock.
inline float read_loop_tap(StringLoop& loop) noexcept { return loop.next_sample().sample; }
}  // namespace generation

}  // namespace corvina::synth
