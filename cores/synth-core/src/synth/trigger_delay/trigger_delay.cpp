/*
 * Delays triggers on several lanes and answers each with a pulse of set width. Lengths in
 * milliseconds become whole samples through 256-bit fixed-point products, so that float error
 * cannot shift the rounding. render reads the settings, detects edges, then walks the lanes in
 * rising order, since a lane that fires may start the next one in the same sample. Within a lane a
 * pending countdown turns into a running pulse, and this state lives on between calls.
 */
#include "synth/trigger_delay/trigger_delay.hpp"

#include <cmath>

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"

namespace corvina::synth {

namespace {

// With 160 fraction bits the finest product, 2^-149 × 2^-11, lands on bit 0. The fraction thus
// fills limbs 0 and 1 and the lower half of limb 2, which samples relies on when it takes the
// integer part.
constexpr int kFractionBits = 160;

// A finite binary32 as significand × 2^exponent (significand < 2^24).
void split(float x, std::uint64_t& significand, int& exponent) noexcept {
  int e = 0;
  const float m = std::frexp(std::fabs(x), &e);  // m in [0.5, 1)
  significand = static_cast<std::uint64_t>(std::ldexp(m, 24));
  exponent = e - 24;
  // Without its trailing zeros the lowest bit is at 2^-149 or above (2^-11
  // for a rate of 8000 Hz or more), so every product has a place.
  const int zeros = __builtin_ctzll(significand);
  // For 1.5 the steps give 12582912 × 2^-23, then 3 × 2^-1. A zero must not get here, because
  // counting its trailing zeros is undefined; product returns early for it. The sign is dropped.
  significand >>= zeros;
  exponent += zeros;
}

// Adds v × 2^shift (shift ≥ 0) into the fixed-point number.
void add_shifted(Fixed256& f, std::uint64_t v, int shift) noexcept {
  const int word = shift / 64, bit = shift % 64;
  unsigned __int128 wide = static_cast<unsigned __int128>(v) << bit;
  for (int w = word; w < 4 && wide != 0; ++w) {
    const unsigned __int128 sum = static_cast<unsigned __int128>(f.limb[w]) + static_cast<std::uint64_t>(wide);
    f.limb[w] = static_cast<std::uint64_t>(sum);
    wide = (wide >> 64) + (sum >> 64);
  }
}

int compare(const Fixed256& a, const Fixed256& b) noexcept {
  for (int w = 3; w >= 0; --w) {
    if (a.limb[w] != b.limb[w]) return a.limb[w] < b.limb[w] ? -1 : 1;
  }
  return 0;
}

// a − b for a ≥ b.
Fixed256 subtract(const Fixed256& a, const Fixed256& b) noexcept {
  Fixed256 r;
  std::uint64_t borrow = 0;
  for (int w = 0; w < 4; ++w) {
    const std::uint64_t x = a.limb[w], y = b.limb[w];
    const std::uint64_t d = x - y - borrow;
    // Equal limbs still borrow when the limb below did.
    borrow = (x < y || (x == y && borrow)) ? 1 : 0;
    r.limb[w] = d;
  }
  return r;
}

Fixed256 add(const Fixed256& a, const Fixed256& b) noexcept {
  Fixed256 r;
  unsigned __int128 carry = 0;
  for (int w = 0; w < 4; ++w) {
    const unsigned __int128 s = static_cast<unsigned __int128>(a.limb[w]) + b.limb[w] + carry;
    r.limb[w] = static_cast<std::uint64_t>(s);
    carry = s >> 64;
  }
  return r;
}

}  // namespace

Fixed256 exact_duration::product(float a, float b) noexcept {
  Fixed256 f;
  if (a == 0.0f || b == 0.0f) return f;
  std::uint64_t ma = 0, mb = 0;
  int ea = 0, eb = 0;
  split(a, ma, ea);
  split(b, mb, eb);
  const int shift = ea + eb + kFractionBits;
  sync::ensure(shift >= 0 && shift + 48 <= 256, "internal error: entered unreachable code: exact duration range");
  // Both significands are below 2^24, so their product is exact in 64 bits. 1.5 ms at 48000 Hz
  // gives 3 × 375 = 1125 with shift 166, which stands for 72000.
  add_shifted(f, ma * mb, shift);
  return f;
}

Fixed256 exact_duration::cap(float rate) noexcept { return product(60000.0f, rate); }

std::uint64_t exact_duration::samples(float ms, float modulation, float rate, const Fixed256& cap) noexcept {
  modulation = sync::finite_or_clamp(modulation, 0.0f, -60000.0f, 60000.0f);
  const Fixed256 base = product(ms, rate);
  const Fixed256 mod = product(modulation, rate);
  Fixed256 total;
  if (modulation >= 0.0f) {
    total = add(base, mod);
  } else {
    // Products hold magnitudes only, so a negative modulation is subtracted; one that reaches the
    // base gives 0 samples, which also keeps subtract within a ≥ b.
    if (compare(base, mod) <= 0) return 0;
    total = subtract(base, mod);
  }
  if (compare(total, cap) > 0) total = cap;
  // Integer part (bits 160..255; below 2^64 for these ranges) and whether
  // any fractional bit is set.
  const std::uint64_t integer = (total.limb[2] >> 32) | (total.limb[3] << 32);
  const bool fraction = total.limb[0] != 0 || total.limb[1] != 0 || (total.limb[2] & 0xffffffffu) != 0;
  // The total is still 1000 times the sample count, and any remainder rounds up: 72000 gives 72.
  // 0.1 ms at 10000 Hz gives 2, since binary32 0.1 lies just above 0.1.
  std::uint64_t q = integer / 1000;
  if (integer % 1000 != 0 || fraction) ++q;
  return q;
}

TriggerDelayNode TriggerDelayNode::make(std::size_t lanes, std::span<const bool> connected,
                                        float sample_rate) noexcept {
  TriggerDelayNode node;
  node.lane_count_ = static_cast<std::uint8_t>(lanes == 0 ? 1 : (lanes > kTriggerDelayLanes ? kTriggerDelayLanes : lanes));
  node.rate_ = sync::finite_or_clamp(sample_rate, 48000.0f, 8000.0f, 1536000.0f);
  node.cap_ = exact_duration::cap(node.rate_);
  node.reset_connected_ = !connected.empty() && connected[0];
  for (std::size_t i = 0; i < kTriggerDelayLanes; ++i) {
    const std::size_t port = 2 + 3 * i;
    node.trigger_connected_[i] = i == 0 || (port < connected.size() && connected[port]);
  }
  return node;
}

void TriggerDelayNode::reset() noexcept {
  lanes_ = {};
  bank_reset_high_ = false;
}

void TriggerDelayNode::render(std::span<const float> in, std::span<const float> c, std::span<float> out) noexcept {
  constexpr std::string_view kIndex = "internal error: entered unreachable code: trigger delay port index";
  sync::ensure(in.size() >= 2 + 3 * static_cast<std::size_t>(lane_count_) && c.size() >= 2 && out.size() >= 2, kIndex);
  const std::uint8_t coupling = control_byte(c[0]);
  coupling_ = coupling == 0 ? TriggerCoupling::Independent
                            : (coupling == 2 ? TriggerCoupling::Series : TriggerCoupling::Parallel);
  // Lanes past the supplied controls keep their earlier settings; 14 controls cover two lanes.
  const std::size_t with_settings = std::min<std::size_t>(lane_count_, (c.size() - 2) / 6);
  for (std::size_t i = 0; i < with_settings; ++i) {
    TriggerLaneSettings& s = settings_[i];
    const std::size_t b = 2 + 6 * i;
    s.delay_ms = sync::finite_or_clamp(c[b], 0.0f, 0.0f, 60000.0f);
    s.width_ms = sync::finite_or_clamp(c[b + 1], 10.0f, 0.0f, 60000.0f);
    s.threshold = sync::finite_or_clamp(c[b + 2], 0.5f, -16.0f, 16.0f);
    s.hysteresis = sync::finite_or_clamp(c[b + 3], 0.0f, 0.0f, 32.0f);
    const std::uint8_t r = control_byte(c[b + 4]);
    s.retrigger = r == 0 ? BusyRetrigger::Ignore : (r == 2 ? BusyRetrigger::Extend : BusyRetrigger::Restart);
    s.level = sync::finite_or_clamp(c[b + 5], 1.0f, -16.0f, 16.0f);
  }
  // Edge detection runs before the early return below, so a rise while the bank is off is used up
  // there and starts nothing later.
  std::array<bool, kTriggerDelayLanes> rising{};
  for (std::size_t i = 0; i < lane_count_; ++i) {
    const float x = in[2 + 3 * i];
    if (trigger_connected_[i] && std::isfinite(x)) {
      rising[i] = triggers_[i].step(x, settings_[i].threshold, settings_[i].hysteresis * 0.5f) > 0;
    } else {
      triggers_[i].high = false;
    }
  }
  const bool reset_now = reset_connected_ && std::isfinite(in[0]) && in[0] >= 0.5f;
  const bool bank_reset = reset_now && !bank_reset_high_;
  bank_reset_high_ = reset_now;
  const std::size_t reported = std::min<std::size_t>(lane_count_, (out.size() - 2) / 3);
  bool any_busy = false, any_started = false;
  if (bank_reset) lanes_ = {};
  // A NaN enable also counts as off. Countdowns and pulses freeze here and go on from the same
  // point when the input returns, unless a reset cleared them.
  if (bank_reset || !(in[1] >= 0.5f)) {
    for (std::size_t i = 0; i < lane_count_; ++i) {
      const bool busy = lanes_[i].pending || lanes_[i].samples_left > 0;
      any_busy |= busy;
      if (i < reported) out[4 + 3 * i] = busy ? 1.0f : 0.0f;
    }
    out[0] = any_busy ? 1.0f : 0.0f;
    return;
  }
  bool carry = false;
  for (std::size_t i = 0; i < lane_count_; ++i) {
    TriggerLane& lane = lanes_[i];
    const TriggerLaneSettings& s = settings_[i];
    const bool triggered = rising[i] || (coupling_ == TriggerCoupling::Parallel && rising[0]) || carry;
    if (triggered) {
      const std::uint64_t d = exact_duration::samples(s.delay_ms, in[3 + 3 * i], rate_, cap_);
      const std::uint64_t w = exact_duration::samples(s.width_ms, in[4 + 3 * i], rate_, cap_);
      const bool idle = !lane.pending && lane.samples_left == 0;
      bool start = idle || s.retrigger == BusyRetrigger::Restart;
      // Extend leaves the countdown alone and takes the longer width, not the sum: 30 samples left
      // and a new width of 100 give 100, a width of 20 leaves 30.
      if (!idle && s.retrigger == BusyRetrigger::Extend) {
        if (lane.pending) lane.pending_width = std::max(lane.pending_width, w);
        else lane.samples_left = std::max(lane.samples_left, w);
      }
      if (start) {
        lane.pending = true;
        lane.countdown = d;
        lane.pending_width = w;
        lane.samples_left = 0;
        // Fixed at the start, so a later change of coupling does not break a chain already under
        // way.
        lane.chain = coupling_ == TriggerCoupling::Series || carry;
      }
    }
    bool started = false;
    if (lane.pending && lane.countdown == 0) {
      started = true;
      lane.pending = false;
      lane.samples_left = lane.pending_width;
      carry = lane.chain;
    } else {
      // Without this, a carry would pass over a lane that did not fire and start the one after it.
      carry = false;
    }
    const bool busy = lane.pending || lane.samples_left > 0;
    if (i < reported) {
      out[2 + 3 * i] = lane.samples_left > 0 ? s.level : 0.0f;
      out[3 + 3 * i] = started ? 1.0f : 0.0f;
      out[4 + 3 * i] = busy ? 1.0f : 0.0f;
    }
    any_busy |= busy;
    any_started |= started;
    // Counting down after the test and the outputs makes the lengths exact: delay 3 and width 2,
    // triggered at sample n, give a pulse at n+3 and n+4. A delay of 0 fires in the trigger's own
    // sample.
    if (lane.countdown > 0) --lane.countdown;
    if (lane.samples_left > 0) --lane.samples_left;
  }
  out[0] = any_busy ? 1.0f : 0.0f;
  out[1] = any_started ? 1.0f : 0.0f;
}

}  // namespace corvina::synth
