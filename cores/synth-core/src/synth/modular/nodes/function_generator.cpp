/*
 * Plays a chain of curved segments one sample at a time. Each `render` call first applies the
 * controls, where unchanged values cost only a comparison and changed ones re-arm the segment in
 * progress, then runs `tick`, then writes the outputs from the state left behind. `tick` turns
 * input edges into reset, retrigger or release, passes over segments that are already complete,
 * and steps the ramp at most once. `level_` links the segments: each new one is armed from
 * wherever the last left it.
 */
#include "synth/modular/nodes/function_generator.hpp"

#include <cmath>
#include <type_traits>

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"
#include "sync/saturating.hpp"
#include "synth/modular/nodes/value_nodes.hpp"

namespace corvina::synth {

namespace {
constexpr std::string_view kIndex = "internal error: entered unreachable code: function generator port index";
}

template <class F>
FunctionHeaderOf<F> FunctionHeaderOf<F>::from_controls(std::span<const F> c, F time_modulation,
                                                       std::size_t segments) noexcept {
  sync::ensure(c.size() >= 8, kIndex);
  // The count must be at least 1, or the `n - 1` bounds below would wrap to 255; `make` ensures
  // this.
  const auto n = static_cast<std::uint8_t>(segments);
  FunctionHeaderOf h;
  h.initial = sync::finite_or_clamp<F>(c[0], F(0), F(-1e6), F(1e6));
  // The binary64 form's lower bound is the binary32 0.001 widened.
  h.multiplier = sync::finite_or_clamp<F>(c[1] + time_modulation, F(1), F(0.001f), F(1000));
  const std::uint8_t mode = control_byte(c[2]);
  h.loop_mode = mode == 0 ? 0 : (mode == 1 ? 1 : 2);
  h.loop_start = std::min<std::uint8_t>(control_byte(c[3]), n - 1);
  h.loop_end = std::min<std::uint8_t>(control_byte(c[4]), n - 1);
  // The hold control counts from 1, with 0 meaning no hold. With 4 segments, 3 holds at index 2,
  // while 9 disables the hold instead of being clamped.
  const std::uint8_t hold = control_byte(c[5]);
  h.hold_enabled = hold >= 1 && hold - 1 < n;
  h.hold_index = hold == 0 ? 0 : static_cast<std::uint8_t>(hold - 1);
  // Clamped to `n`, not `n - 1`: the value `n` makes `enter` finish at once, so a release can end
  // the function where it stands.
  h.release_segment = std::min<std::uint8_t>(control_byte(c[6]), n);
  h.restart_at_initial = c[7] >= F(0.5);
  return h;
}

template <class F>
FunctionGenerator<F> FunctionGenerator<F>::make(bool release_jump, std::size_t segments, std::span<const F> controls,
                                                float sample_rate) noexcept {
  FunctionGenerator node;
  node.release_jump_ = release_jump;
  node.count_ = static_cast<std::uint8_t>(segments == 0 ? 1 : (segments > kFunctionSegments ? kFunctionSegments : segments));
  node.sample_rate_ = sync::finite_or_clamp(sample_rate, 48000.0f, 8000.0f, 1536000.0f);
  // Count and rate must be set by now, since they size the control list and the segments. The node
  // is still Idle, so this only stores values and arms nothing.
  node.apply_controls(controls, F(0));
  node.level_ = node.header_.initial;
  return node;
}

// Durations are in milliseconds: 10 ms with multiplier 2 at 48000 gives 960 samples. Fractions
// round up.
template <class F>
std::uint64_t FunctionGenerator<F>::segment_length(std::size_t k) const noexcept {
  if constexpr (std::is_same_v<F, double>) {
    // The binary64 form: a duration of exactly 0 is 0 samples, any other at least 1.
    if (segment_[k].duration == 0.0) return 0;
    const std::uint64_t n =
        sync::sat_cast<std::uint64_t>(std::ceil(segment_[k].duration * header_.multiplier * sample_rate_ / 1000.0));
    // Reached by a nonzero duration so small that the product underflows to 0.
    return n < 1 ? 1 : n;
  } else {
    const double n = std::ceil(static_cast<double>(header_.multiplier) * static_cast<double>(segment_[k].duration) *
                               sample_rate_ / 1000.0);
    return sync::sat_cast<std::uint64_t>(n);
  }
}

// The ramp starts from the current level, so entering a segment causes no jump. A zero length is
// accepted, because `skip_completed` moves past it before the ramp is ever stepped.
template <class F>
void FunctionGenerator<F>::enter(std::size_t k) noexcept {
  elapsed_ = 0;
  if (k >= count_) {
    state_ = MsegState::Finished;
    return;
  }
  state_ = MsegState::Running;
  index_ = static_cast<std::uint8_t>(k);
  length_ = segment_length(k);
  double m, q;
  SegmentRamp::coefficients(length_, segment_[k].curvature, m, q);
  ramp_.arm(level_, segment_[k].target, m, q);
}

// Refits the rest of the segment from the current level, keeping the elapsed count. With 480
// samples done, a change of length from 960 to 1440 leaves 960 to run. If the new length has
// already passed, `skip_completed` ends the segment on the next unfrozen tick.
template <class F>
void FunctionGenerator<F>::rearm_current() noexcept {
  length_ = segment_length(index_);
  const std::uint64_t left = elapsed_ >= length_ ? 0 : length_ - elapsed_;
  double m, q;
  SegmentRamp::coefficients(left < 1 ? 1 : left, segment_[index_].curvature, m, q);
  ramp_.arm(level_, segment_[index_].target, m, q);
}

// Re-entering gives `skip_completed` a fresh attempt; if the cycle still has no length, it stalls
// again.
template <class F>
void FunctionGenerator<F>::restart_stalled() noexcept { enter(index_); }

template <class F>
bool FunctionGenerator<F>::loop_active_always() const noexcept {
  return header_.loop_mode == 2 && header_.loop_end >= header_.loop_start;
}

// The hold is tested before the loop, so it wins when both sit on segment `k`. With a loop from 1
// to 2, finishing 2 goes back to 1. Once released, neither applies, and passing the last segment
// finishes.
template <class F>
void FunctionGenerator<F>::advance_from(std::size_t k, Flags& flags) noexcept {
  if (gate_held_ && !released_ && header_.hold_enabled && k == header_.hold_index) {
    state_ = MsegState::Holding;
    index_ = static_cast<std::uint8_t>(k);
    return;
  }
  std::size_t next = k + 1;
  if (!released_ && header_.loop_end >= header_.loop_start && k == header_.loop_end &&
      (header_.loop_mode == 2 || (header_.loop_mode == 1 && gate_held_))) {
    flags.loop = true;
    next = header_.loop_start;
  }
  enter(next);
}

template <class F>
void FunctionGenerator<F>::skip_completed(Flags& flags) noexcept {
  if (state_ == MsegState::Holding) {
    // The hold is checked anew on each tick, so a fallen gate or a moved hold control lets the
    // function go on.
    if (!(gate_held_ && !released_ && header_.hold_enabled && index_ == header_.hold_index)) advance_from(index_, flags);
  }
  // One bit per segment index, which the limit of 64 segments just fits. If segments 0 and 1 loop
  // with zero length, 0 and 1 complete, then 0 comes round with its bit set and the state becomes
  // Stalled.
  std::uint64_t visited = 0;
  while (state_ == MsegState::Running && elapsed_ >= length_) {
    const std::uint64_t bit = std::uint64_t{1} << index_;
    if ((visited & bit) != 0) {
      state_ = MsegState::Stalled;
      return;
    }
    level_ = segment_[index_].target;
    flags.segment_end = true;
    const std::uint8_t k = index_;
    advance_from(k, flags);
    visited |= std::uint64_t{1} << k;
  }
}

// With release jump on, the first release of a note goes to the release segment from the current
// level, and `released_` blocks a second jump. Otherwise a running segment carries on, and the
// cleared gate ends a hold or gated loop later.
template <class F>
void FunctionGenerator<F>::release() noexcept {
  gate_held_ = false;
  if (release_jump_ && !released_) {
    if (state_ == MsegState::Running || state_ == MsegState::Holding || state_ == MsegState::Stalled) {
      released_ = true;
      enter(header_.release_segment);
    }
    return;
  }
  // An always-on loop ignores the gate and would stall again, so only other stalls are retried.
  if (state_ == MsegState::Stalled && !(!released_ && loop_active_always())) restart_stalled();
}

template <class F>
void FunctionGenerator<F>::clear_to_initial() noexcept {
  level_ = header_.initial;
  state_ = MsegState::Idle;
  elapsed_ = length_ = 0;
  ramp_ = {};
  released_ = false;
}

template <class F>
void FunctionGenerator<F>::retrigger() noexcept {
  if (header_.restart_at_initial) level_ = header_.initial;
  released_ = false;
  enter(0);
}

template <class F>
void FunctionGenerator<F>::tick(bool gate, bool trigger, bool reset, bool freeze, Flags& flags) noexcept {
  // A trigger edge retriggers even while the gate is held, and it outranks a gate falling in the
  // same sample.
  bool rise = gate && !gate_held_;
  if (trigger && !previous_trigger_) rise = true;
  const bool fell = gate_held_ && !gate;
  const bool reset_edge = reset && !previous_reset_;
  // Stored before the reset return, so a gate held through a reset is not taken as a new rise
  // afterwards.
  gate_held_ = gate;
  previous_trigger_ = trigger;
  previous_reset_ = reset;
  if (reset_edge) {
    clear_to_initial();
    return;
  }
  if (rise) {
    retrigger();
  } else if (fell) {
    release();
  }
  // Freeze stops time only: the edges above have already acted.
  if (freeze) return;
  skip_completed(flags);
  // A segment of length 3 steps on three ticks and lands on its target on the third. Setting the
  // level to the target removes rounding left by the ramp.
  if (state_ == MsegState::Running) {
    ++elapsed_;
    level_ = ramp_.step();
    if (elapsed_ == length_) {
      level_ = segment_[index_].target;
      flags.segment_end = true;
      advance_from(index_, flags);
      // Zero-length followers complete in this same sample; a follower with length takes its first
      // step on the next tick.
      skip_completed(flags);
    }
  }
}

template <class F>
void FunctionGenerator<F>::set_header(const FunctionHeaderOf<F>& h) noexcept {
  if (h == header_) return;
  const bool multiplier_changed = h.multiplier != header_.multiplier;
  header_ = h;
  // Only the multiplier changes the running length, so other edits leave the ramp alone. A stall
  // is retried on any change, since loop or hold settings may have broken the cycle.
  if (state_ == MsegState::Running && multiplier_changed) rearm_current();
  else if (state_ == MsegState::Stalled) restart_stalled();
}

template <class F>
void FunctionGenerator<F>::set_segment(std::size_t i, FunctionSegment<F> s) noexcept {
  if (s == segment_[i]) return;
  const bool target_changed = s.target != segment_[i].target;
  segment_[i] = s;
  if (state_ == MsegState::Stalled) {
    // Any changed segment may give the cycle some length, so a stall is retried whichever index
    // was edited.
    restart_stalled();
  } else if (state_ == MsegState::Holding && index_ == i && target_changed) {
    // A new target for the held segment runs it again from the held level, after which it can hold
    // once more.
    enter(i);
  } else if (state_ == MsegState::Running && index_ == i) {
    rearm_current();
  }
}

template <class F>
void FunctionGenerator<F>::apply_controls(std::span<const F> c, F time_modulation) noexcept {
  // Ten general controls come first, then three per segment: 4 segments need 22, and segment 2
  // reads 16, 17 and 18.
  sync::ensure(c.size() >= 10 + 3 * static_cast<std::size_t>(count_), kIndex);
  set_header(FunctionHeaderOf<F>::from_controls(c, time_modulation, count_));
  for (std::size_t i = 0; i < count_; ++i)
    set_segment(i, clamp_function_segment(c[10 + 3 * i], c[11 + 3 * i], c[12 + 3 * i]));
}

template <class F>
void FunctionGenerator<F>::reset(std::span<const F> controls) noexcept {
  apply_controls(controls, F(0));
  clear_to_initial();
  // Forgetting the inputs means a gate that is already high counts as a rise on the next tick,
  // unlike after the reset input.
  gate_held_ = previous_trigger_ = previous_reset_ = false;
}

template <class F>
void FunctionGenerator<F>::render(std::span<const F> in, std::span<const F> c, std::span<F> out) noexcept {
  sync::ensure(in.size() >= 5 && c.size() >= 10 && out.size() >= 9, kIndex);
  // Replaced by 0 so that a bad modulation value leaves the multiplier control in force.
  apply_controls(c, std::isfinite(in[4]) ? in[4] : F(0));
  Flags flags;
  tick(in[0] >= F(0.5), in[1] >= F(0.5), in[2] >= F(0.5), in[3] >= F(0.5), flags);
  F progress = F(0);
  switch (state_) {
    case MsegState::Running:
      // While frozen, a running segment can have zero length or an elapsed count past a shortened
      // length, hence the zero test and the cap at 1.
      progress = length_ == 0 ? F(0)
                              : static_cast<F>(std::min(1.0, static_cast<double>(elapsed_) / static_cast<double>(length_)));
      break;
    case MsegState::Holding:
    case MsegState::Finished: progress = F(1); break;
    default: break;
  }
  const bool active = state_ == MsegState::Running || state_ == MsegState::Holding || state_ == MsegState::Stalled;
  const F level = static_cast<F>(level_);
  out[0] = c[8] * level + c[9];
  out[1] = level;
  out[2] = progress;
  // Segments are numbered from 1, leaving 0 for Idle and Finished.
  out[3] = active ? static_cast<F>(index_ + 1) : F(0);
  out[4] = active ? F(1) : F(0);
  out[5] = flags.segment_end ? F(1) : F(0);
  out[6] = flags.loop ? F(1) : F(0);
  out[7] = state_ == MsegState::Finished ? F(1) : F(0);
  out[8] = state_ == MsegState::Stalled ? F(1) : F(0);
}

template <class F>
void FunctionGenerator<F>::copy_from(const FunctionGenerator& twin) noexcept {
  // Checked first because the assignment replaces everything, including `count_`, the rate and the
  // edge memory.
  sync::ensure(twin.count_ == count_, "function generator copy between different segment counts");
  *this = twin;
}

// The member templates are defined in this source file, so these two forms must be instantiated
// here for other units to link.
template struct FunctionHeaderOf<float>;
template struct FunctionHeaderOf<double>;
template class FunctionGenerator<float>;
template class FunctionGenerator<double>;

}  // namespace corvina::synth
