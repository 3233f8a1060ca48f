/*
 * Turns gathered inputs and controls into stepped, held and captured values, with shared templates
 * so that float and double signals follow the same rules. A switch or bank frame reloads its
 * settings from the controls, moves its edge latches, then picks or captures a value and writes
 * the outputs. Latches, index and held values persist between frames, so a switch or bank has to
 * be built with its connection flags before its first frame. Resets clear the running state but
 * keep those flags.
 */
#include "synth/modular/nodes/value_nodes.hpp"

#include <cmath>
#include <limits>

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"

namespace corvina::synth {

namespace {

constexpr std::string_view kSwitchIndex = "internal error: entered unreachable code: sequential switch port index";
constexpr std::string_view kBankIndex = "internal error: entered unreachable code: sample-hold bank port index";

// A port past the end of the flag list counts as unconnected, so a bank can be built from a list
// shorter than its 32 channels would need.
bool connected_at(std::span<const bool> connected, std::size_t i) noexcept {
  return i < connected.size() && connected[i];
}

// The two overloads let one template read float or double controls. Settings are stored as float
// in either case, even beside double signals.
float to_f32(float v) noexcept { return v; }
float to_f32(double v) noexcept { return static_cast<float>(v); }

// Reads controls 0 to 4 without applying ranges; load does that through normalise. A direction
// byte other than 1 (reverse) or 2 (ping-pong) becomes 0, forward.
template <class C>
SwitchControls read_switch(std::span<const C> c) noexcept {
  sync::ensure(c.size() >= 5, "internal error: entered unreachable code: sequential switch control index");
  SwitchControls s;
  s.channels = control_byte(c[0]);
  s.start = control_byte(c[1]);
  const std::uint8_t raw = control_byte(c[2]);
  s.direction_control = raw == 1 ? 1 : (raw == 2 ? 2 : 0);
  s.threshold = to_f32(c[3]);
  s.width = to_f32(c[4]);
  return s;
}

// Advances one frame in a fixed priority: reset edge, stopped, select, clock edge. Settings must
// already be loaded. Clock and reset share a hysteresis band around the threshold: with threshold
// 0.5 and width 0.2, h is 0.1, so a signal turns high at 0.6 and goes low again below 0.4.
template <class F>
SwitchStep switch_step(SwitchState& s, const F* clock, const F* reset, bool run, const F* select) noexcept {
  s.count = s.channels == 0 ? 1 : s.channels;
  // Taken before the modulo, so a fold caused by a smaller channel count also reports changed:
  // index 5 with 4 channels becomes 1.
  const std::uint8_t previous = s.index;
  s.index = static_cast<std::uint8_t>(s.index % s.count);
  s.mode = s.direction_control;
  const F t = static_cast<F>(s.threshold);
  const F h = F(0.5) * static_cast<F>(s.width);
  bool edge = false;
  // The clock latch moves before reset and run are considered, so an edge that arrives while
  // stopped or together with a reset is used up and cannot advance the index later. An absent or
  // non-finite clock drops the latch, and the next finite value at or above t + h is a new edge.
  if (clock == nullptr || !std::isfinite(*clock)) {
    s.clock_high = false;
  } else if (s.clock_high) {
    if (*clock < t - h) s.clock_high = false;
  } else if (*clock >= t + h) {
    s.clock_high = true;
    edge = true;
  }
  SwitchStep r;
  if (reset == nullptr || !std::isfinite(*reset)) {
    s.reset_high = false;
  } else if (s.reset_high) {
    if (t - h > *reset) s.reset_high = false;
  } else if (*reset >= t + h) {
    // A reset edge moves the index even while stopped. Returning from this branch keeps select and
    // a simultaneous clock edge from moving the index off the start stage; a reset that merely
    // stays high does not block later frames.
    s.reset_high = true;
    s.index = s.start < s.count - 1 ? s.start : static_cast<std::uint8_t>(s.count - 1);
    s.ascending = true;
    r.active = run;
    r.changed = previous != s.index;
    r.index = s.index;
    return r;
  }
  if (!run) {
    r.changed = previous != s.index;
    r.index = s.index;
    return r;
  }
  r.active = true;
  const std::uint8_t last = static_cast<std::uint8_t>(s.count - 1);
  if (select != nullptr) {
    // Halves round away from zero, so 1.5 selects channel 2. The clamp must precede the cast,
    // because converting a value outside the range of uint8_t is undefined: with 4 channels, 9.7
    // rounds to 10 and is held at 3. While select is connected, clock edges do not move the index.
    const F rounded = std::isfinite(*select) ? std::round(*select) : F(0);
    const F top = static_cast<F>(s.channels == 0 ? 0 : s.channels - 1);
    const F clamped = rounded < F(0) ? F(0) : (rounded > top ? top : rounded);
    const auto chosen = static_cast<std::uint8_t>(clamped);
    s.index = chosen < last ? chosen : last;
  } else if (edge) {
    switch (s.mode) {
      case 1:
        if (s.index == 0) {
          s.index = last;
          r.wrapped = true;
        } else {
          --s.index;
        }
        // Records the direction so that a later change to ping-pong carries on downward from a
        // middle stage.
        s.ascending = false;
        break;
      case 2:
        // Turns at the ends without repeating them: 3 channels give 0, 1, 2, 1, 0, 1. A single
        // channel must be skipped, since index 0 is then also the last and stepping down would
        // wrap the byte to 255. This mode does not raise wrapped.
        if (s.count > 1) {
          if (s.index == last) s.ascending = false;
          else if (s.index == 0) s.ascending = true;
          s.index = s.ascending ? s.index + 1 : s.index - 1;
        }
        break;
      default:
        if (s.index == last) {
          s.index = 0;
          r.wrapped = true;
        } else {
          ++s.index;
        }
        s.ascending = true;
        break;
    }
  }
  r.changed = previous != s.index;
  r.index = s.index;
  return r;
}

// S signals, C controls (widened where read).
template <class S, class C>
void switch_frame(SwitchState& s, std::span<const S> in, std::span<const C> c, std::span<S> out) noexcept {
  // Loading before the step lets control changes act in this frame; index, latches and connection
  // flags are left alone.
  s.load(read_switch(c));
  sync::ensure(in.size() >= 4 && out.size() >= 4, kSwitchIndex);
  const S* clock = s.clock_connected ? &in[0] : nullptr;
  const S* reset = s.reset_connected ? &in[1] : nullptr;
  const S* select = s.select_connected ? &in[3] : nullptr;
  const SwitchStep r = switch_step<S>(s, clock, reset, in[2] >= S(0.5), select);
  // Index, changed and wrapped are written even while stopped; the signal and gates then keep the
  // zeros already in the outputs.
  out[1] = static_cast<S>(r.index);
  out[2] = r.changed ? S(1) : S(0);
  out[3] = r.wrapped ? S(1) : S(0);
  if (r.active) {
    const std::size_t i = r.index;
    // The channel ports can be checked only once the index is known. Control 8 + i scales the
    // channel, 6 scales the result and 7 is added: input 0.5 with 0.8, 2 and 0.1 gives 0.5 × 0.8 ×
    // 2 + 0.1 = 0.9.
    sync::ensure(4 + i < in.size() && 8 + i < c.size() && 4 + i < out.size() && c.size() >= 8, kSwitchIndex);
    out[0] = (in[4 + i] * static_cast<S>(c[8 + i])) * static_cast<S>(c[6]) + static_cast<S>(c[7]);
    out[4 + i] = S(1);
  }
}

}  // namespace

SwitchControls SwitchControls::from_values(std::span<const float> controls) noexcept {
  return read_switch(controls);
}
SwitchControls SwitchControls::from_values_wide(std::span<const double> controls) noexcept {
  return read_switch(controls);
}

void SwitchControls::normalise() noexcept {
  threshold = sync::finite_or_clamp(threshold, 0.5f, -16.0f, 16.0f);
  width = sync::finite_or_clamp(width, 0.0f, 0.0f, 32.0f);
  // Channels must be clamped before start is compared: with channels at 0, channels − 1 is −1 and
  // start would become 255. With 4 channels, a start of 9 becomes 3.
  channels = channels == 0 ? 1 : (channels > 16 ? 16 : channels);
  if (start > channels - 1) start = static_cast<std::uint8_t>(channels - 1);
}

void SwitchState::load(SwitchControls c) noexcept {
  c.normalise();
  channels = c.channels;
  start = c.start;
  direction_control = c.direction_control;
  threshold = c.threshold;
  width = c.width;
}

// Leaves the three connection flags untouched, so a voice reset keeps the wiring set at build. The
// index can take start directly because load has already held it below channels.
void SwitchState::reinitialise(SwitchControls c) noexcept {
  load(c);
  count = channels;
  mode = direction_control;
  index = start;
  ascending = true;
  clock_high = reset_high = false;
}

SwitchStep SwitchState::step(const float* clock, const float* reset, bool run, const float* select) noexcept {
  return switch_step<float>(*this, clock, reset, run, select);
}
SwitchStep SwitchState::step_wide(const double* clock, const double* reset, bool run, const double* select) noexcept {
  return switch_step<double>(*this, clock, reset, run, select);
}

SequentialSwitchNode SequentialSwitchNode::make(std::span<const float> controls,
                                                std::span<const bool> connected) noexcept {
  sync::ensure(connected.size() >= 4, kSwitchIndex);
  SequentialSwitchNode node;
  node.state.reinitialise(SwitchControls::from_values(controls));
  // Port 2, run, needs no flag here: its value is compared with 0.5 in each frame.
  node.state.clock_connected = connected[0];
  node.state.reset_connected = connected[1];
  node.state.select_connected = connected[3];
  return node;
}

void SequentialSwitchNode::render(std::span<const float> inputs, std::span<const float> controls,
                                  std::span<float> outputs) noexcept {
  switch_frame<float, float>(state, inputs, controls, outputs);
}

// ---- sample-hold bank ----

template <class F>
void HoldBank<F>::build(std::size_t count, std::span<const bool> connected) noexcept {
  channels = static_cast<std::uint8_t>(count == 0 ? 1 : (count > kHoldBankChannels ? kHoldBankChannels : count));
  reset_connected = connected_at(connected, 1);
  for (std::size_t j = 0; j < kHoldBankChannels; ++j) {
    channel[j] = HoldChannel<F>{};
    // Channel ports begin at 3 and come in threes, so channel 2 has its clock at port 10 and its
    // reset at port 11.
    channel[j].clock_connected = connected_at(connected, 4 + 3 * j);
    channel[j].reset_connected = connected_at(connected, 5 + 3 * j);
  }
  clear();
}

// Held values, settings and wiring stay in place; clearing initialised makes the next step
// overwrite held. With the reset latches low, a reset input that is already high counts as a fresh
// edge in that step.
template <class F>
void HoldBank<F>::clear() noexcept {
  for (HoldChannel<F>& ch : channel) {
    ch.clock.high = false;
    ch.reset_high = false;
  }
  global_reset_high = false;
  initialised = false;
}

namespace {

// A reset input's edge: connected, finite and at 0.5 while it was low.
template <class F>
bool reset_edge(bool& high, bool connected, F value) noexcept {
  // There is no hysteresis on resets, unlike the clocks. A non-finite value counts as low, so
  // returning to 0.5 or more is a new edge.
  const bool now = connected && std::isfinite(value) && value >= F(0.5);
  const bool edge = now && !high;
  high = now;
  return edge;
}

}  // namespace

template <class F>
template <class C>
void HoldBank<F>::step(std::span<const F> in, std::span<const C> c, std::span<F> out) noexcept {
  sync::ensure(in.size() >= 3 && out.size() >= 2 && !c.empty(), kBankIndex);
  // Channel j reads up to port 5 + 3j, so 4 channels need 15 inputs.
  sync::ensure(in.size() >= 3 + 3 * static_cast<std::size_t>(channels), kBankIndex);
  // Control 0 is the flag reset_on_note reads; six settings per channel follow. A short list is
  // accepted: 25 controls cover (25 − 1) / 6 = 4 channels, and later channels keep the settings
  // they had.
  const std::size_t with_settings = std::min<std::size_t>(channels, (c.size() - 1) / 6);
  for (std::size_t j = 0; j < with_settings; ++j) {
    HoldChannel<F>& ch = channel[j];
    const std::size_t b = 1 + 6 * j;
    const std::uint8_t mode = control_byte(c[b]);
    ch.mode = mode > 4 ? 0 : mode;
    ch.threshold = sync::finite_or_clamp(to_f32(c[b + 1]), 0.5f, -16.0f, 16.0f);
    ch.width = sync::finite_or_clamp(to_f32(c[b + 2]), 0.0f, 0.0f, 32.0f);
    ch.gain = sync::finite_or_clamp(to_f32(c[b + 3]), 1.0f, -16.0f, 16.0f);
    ch.offset = sync::finite_or_clamp(to_f32(c[b + 4]), 0.0f, -1e6f, 1e6f);
    ch.reset_value = sync::finite_or_clamp(to_f32(c[b + 5]), 0.0f, -1e6f, 1e6f);
  }
  const bool bank_reset = reset_edge(global_reset_high, reset_connected, in[1]);
  const bool enabled = in[2] >= F(0.5);
  bool any_captured = false, any_tracking = false;
  // Channels without room in the outputs still run and still count towards the two summary flags.
  // Ten outputs report 2 channels.
  const std::size_t reported = std::min<std::size_t>(channels, (out.size() - 2) / 4);
  for (std::size_t j = 0; j < channels; ++j) {
    HoldChannel<F>& ch = channel[j];
    const F clock = ch.clock_connected ? in[4 + 3 * j] : in[0];
    const bool valid = std::isfinite(clock);
    int edge = 0;
    // The detector also runs while disabled or resetting, so an edge in such a frame is not
    // captured later. A non-finite clock lowers the flag without reporting a fall, which keeps
    // modes 1 and 2 from firing on it.
    if (valid) edge = ch.clock.step(clock, ch.threshold, ch.width * 0.5f);
    else ch.clock.high = false;
    const bool own_reset = reset_edge(ch.reset_high, ch.reset_connected, ch.reset_connected ? in[5 + 3 * j] : F(0));
    const bool any_reset = bank_reset || own_reset;
    // The first frame after build or clear loads the reset value but, unlike a reset edge, still
    // allows a capture in the same frame.
    if (any_reset || !initialised) ch.held = static_cast<F>(ch.reset_value);
    bool capture = false;
    if (valid && enabled && !any_reset) {
      switch (ch.mode) {
        case 0: capture = edge > 0; break;
        case 1: capture = edge < 0; break;
        case 2: capture = edge != 0; break;
        case 3: capture = ch.clock.high; break;
        default: capture = !ch.clock.high; break;
      }
    }
    const F value = in[3 + 3 * j];
    // A non-finite value leaves held unchanged. Tracking ignores the value, so a frame can report
    // tracking without captured.
    const bool captured = capture && std::isfinite(value);
    if (captured) ch.held = value;
    const bool tracking = valid && enabled && !any_reset &&
                          ((ch.mode == 3 && ch.clock.high) || (ch.mode == 4 && !ch.clock.high));
    any_captured |= captured;
    any_tracking |= tracking;
    if (j < reported) {
      // Both banks map in double and then clamp: gain 16 with held 100000 gives 1600000, written
      // as 1000000. The held output itself is not clamped.
      double mapped = static_cast<double>(ch.gain) * static_cast<double>(ch.held) + static_cast<double>(ch.offset);
      mapped = mapped < -1e6 ? -1e6 : (mapped > 1e6 ? 1e6 : mapped);
      out[2 + 4 * j] = ch.held;
      out[3 + 4 * j] = static_cast<F>(mapped);
      out[4 + 4 * j] = captured ? F(1) : F(0);
      out[5 + 4 * j] = tracking ? F(1) : F(0);
    }
  }
  // Set after the loop so that each channel, not just the first, gets the initial load.
  initialised = true;
  out[0] = any_captured ? F(1) : F(0);
  out[1] = any_tracking ? F(1) : F(0);
}

template struct HoldBank<float>;
template struct HoldBank<double>;
// Instantiating the struct does not instantiate its member template, so each signal and control
// pairing of step needs its own line for other translation units to link against.
template void HoldBank<float>::step<float>(std::span<const float>, std::span<const float>, std::span<float>) noexcept;
template void HoldBank<double>::step<float>(std::span<const double>, std::span<const float>, std::span<double>) noexcept;
template void HoldBank<double>::step<double>(std::span<const double>, std::span<const double>, std::span<double>) noexcept;

SampleHoldBankNode SampleHoldBankNode::make(std::size_t channels, std::span<const bool> connected) noexcept {
  SampleHoldBankNode node;
  node.bank.build(channels, connected);
  return node;
}

void SampleHoldBankNode::render(std::span<const float> inputs, std::span<const float> controls,
                                std::span<float> outputs) noexcept {
  bank.step<float>(inputs, controls, outputs);
}

// ---- binary64 value family ----

template <class C>
WideValueNode WideValueNode::build(std::uint32_t kind_word, std::span<const C> controls,
                                   std::span<const bool> connected) {
  // The low byte selects the alternative and, for a bank, the next byte gives the channel count:
  // 0x0417 means kind 23 with 4 channels.
  WideValueNode node;
  switch (kind_word & 0xffu) {
    case 22:
      node.state_.template emplace<0>();
      break;
    case 23: {
      auto bank = std::make_unique<HoldBank64>();
      bank->build((kind_word >> 8) & 0xffu, connected);
      node.state_.template emplace<1>(std::move(bank));
      break;
    }
    case 28: {
      sync::ensure(connected.size() >= 4, kSwitchIndex);
      SwitchState& s = node.state_.template emplace<2>();
      // Reinitialising does not set connection flags, so they are filled in separately, as in
      // SequentialSwitchNode::make.
      s.reinitialise(read_switch(controls));
      s.clock_connected = connected[0];
      s.reset_connected = connected[1];
      s.select_connected = connected[3];
      break;
    }
    case 30:
      node.state_.template emplace<3>();
      break;
    default:
      sync::fatal("internal error: entered unreachable code: compiled wide value family");
  }
  return node;
}

WideValueNode WideValueNode::make(std::uint32_t kind_word, std::span<const double> controls,
                                  std::span<const bool> connected) {
  return build(kind_word, controls, connected);
}
WideValueNode WideValueNode::make_c32(std::uint32_t kind_word, std::span<const float> controls,
                                      std::span<const bool> connected) {
  return build(kind_word, controls, connected);
}

template <class C>
void WideValueNode::frame(std::span<const double> in, std::span<const C> c, std::span<double> out) noexcept {
  switch (state_.index()) {
    case 0:
      sync::ensure(in.size() >= 2 && !out.empty(),
                   "internal error: entered unreachable code: sample and hold port index");
      out[0] = std::get<0>(state_).step(in[0], in[1]);
      return;
    case 1:
      std::get<1>(state_)->template step<C>(in, c, out);
      return;
    case 2:
      switch_frame<double, C>(std::get<2>(state_), in, c, out);
      return;
    // The unit delay writes nothing here; its value is reached through unit_delay().
    default:
      return;
  }
}

void WideValueNode::render(std::span<const double> inputs, std::span<const double> controls,
                           std::span<double> outputs) noexcept {
  frame<double>(inputs, controls, outputs);
}
void WideValueNode::render_c32(std::span<const double> inputs, std::span<const float> controls,
                               std::span<double> outputs) noexcept {
  frame<float>(inputs, controls, outputs);
}

template <class C>
void WideValueNode::reset_with(std::span<const C> controls) noexcept {
  switch (state_.index()) {
    case 0: std::get<0>(state_) = {}; return;
    // Clearing instead of rebuilding keeps the bank's allocation and wiring, which are not
    // available again from the controls.
    case 1: std::get<1>(state_)->clear(); return;
    case 2: std::get<2>(state_).reinitialise(read_switch(controls)); return;
    default: std::get<3>(state_) = {}; return;
  }
}

void WideValueNode::reset(std::span<const double> controls) noexcept { reset_with(controls); }
void WideValueNode::reset_c32(std::span<const float> controls) noexcept { reset_with(controls); }

// Resets depend on a control being at least 0.5: control 0 for a bank, control 5 for a switch. The
// sample-and-hold and the unit delay carry their values across notes.
void WideValueNode::reset_on_note(std::span<const float> controls) noexcept {
  if (state_.index() == 1) {
    sync::ensure(!controls.empty(), kBankIndex);
    if (controls[0] >= 0.5f) std::get<1>(state_)->clear();
  } else if (state_.index() == 2) {
    sync::ensure(controls.size() >= 6, kSwitchIndex);
    if (controls[5] >= 0.5f) std::get<2>(state_).reinitialise(read_switch(controls));
  }
}

// Copies alternative by alternative because the unique_ptr member makes the variant itself
// non-copyable. Matching indices also keep each assignment within the storage chosen at build.
void WideValueNode::copy_from(const WideValueNode& source) noexcept {
  sync::ensure(state_.index() == source.state_.index(),
               "internal error: entered unreachable code: checkpoint wide value family");
  switch (state_.index()) {
    case 0: std::get<0>(state_) = std::get<0>(source.state_); return;
    case 1: *std::get<1>(state_) = *std::get<1>(source.state_); return;
    case 2: std::get<2>(state_) = std::get<2>(source.state_); return;
    default: std::get<3>(state_) = std::get<3>(source.state_); return;
  }
}

}  // namespace corvina::synth
