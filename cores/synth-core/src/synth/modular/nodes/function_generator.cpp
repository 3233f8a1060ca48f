#include "synth/modular/nodes/function_generator.hpp"

#include <cmath>

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"
#include "sync/saturating.hpp"
#include "synth/modular/nodes/value_nodes.hpp"

namespace corvina::synth {

namespace {
constexpr std::string_view kIndex = "internal error: entered unreachable code: function generator port index";
}

FunctionHeader FunctionHeader::from_controls(std::span<const float> c, float time_modulation,
                                             std::size_t segments) noexcept {
  sync::ensure(c.size() >= 8, kIndex);
  const auto n = static_cast<std::uint8_t>(segments);
  FunctionHeader h;
  h.initial = sync::finite_or_clamp(c[0], 0.0f, -1e6f, 1e6f);
  h.multiplier = sync::finite_or_clamp(c[1] + time_modulation, 1.0f, 0.001f, 1000.0f);
  const std::uint8_t mode = control_byte(c[2]);
  h.loop_mode = mode == 0 ? 0 : (mode == 1 ? 1 : 2);
  h.loop_start = std::min<std::uint8_t>(control_byte(c[3]), n - 1);
  h.loop_end = std::min<std::uint8_t>(control_byte(c[4]), n - 1);
  const std::uint8_t hold = control_byte(c[5]);
  h.hold_enabled = hold >= 1 && hold - 1 < n;
  h.hold_index = hold == 0 ? 0 : static_cast<std::uint8_t>(hold - 1);
  h.release_segment = std::min<std::uint8_t>(control_byte(c[6]), n);
  h.restart_at_initial = c[7] >= 0.5f;
  return h;
}

FunctionGeneratorNode FunctionGeneratorNode::make(bool release_jump, std::size_t segments,
                                                  std::span<const float> controls, float sample_rate) noexcept {
  FunctionGeneratorNode node;
  node.release_jump_ = release_jump;
  node.count_ = static_cast<std::uint8_t>(segments == 0 ? 1 : (segments > kFunctionSegments ? kFunctionSegments : segments));
  node.sample_rate_ = sync::finite_or_clamp(sample_rate, 48000.0f, 8000.0f, 1536000.0f);
  node.apply_controls(controls, 0.0f);
  node.level_ = node.header_.initial;
  return node;
}

std::uint64_t FunctionGeneratorNode::segment_length(std::size_t k) const noexcept {
  const double n = std::ceil(static_cast<double>(header_.multiplier) * static_cast<double>(segment_[k].duration) *
                             sample_rate_ / 1000.0);
  return sync::sat_cast<std::uint64_t>(n);
}

void FunctionGeneratorNode::enter(std::size_t k) noexcept {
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

void FunctionGeneratorNode::rearm_current() noexcept {
  length_ = segment_length(index_);
  const std::uint64_t left = elapsed_ >= length_ ? 0 : length_ - elapsed_;
  double m, q;
  SegmentRamp::coefficients(left < 1 ? 1 : left, segment_[index_].curvature, m, q);
  ramp_.arm(level_, segment_[index_].target, m, q);
}

void FunctionGeneratorNode::restart_stalled() noexcept { enter(index_); }

bool FunctionGeneratorNode::loop_active_always() const noexcept {
  return header_.loop_mode == 2 && header_.loop_end >= header_.loop_start;
}

void FunctionGeneratorNode::advance_from(std::size_t k, Flags& flags) noexcept {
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

void FunctionGeneratorNode::skip_completed(Flags& flags) noexcept {
  if (state_ == MsegState::Holding) {
    if (!(gate_held_ && !released_ && header_.hold_enabled && index_ == header_.hold_index)) advance_from(index_, flags);
  }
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

void FunctionGeneratorNode::release() noexcept {
  gate_held_ = false;
  if (release_jump_ && !released_) {
    if (state_ == MsegState::Running || state_ == MsegState::Holding || state_ == MsegState::Stalled) {
      released_ = true;
      enter(header_.release_segment);
    }
    return;
  }
  if (state_ == MsegState::Stalled && !(!released_ && loop_active_always())) restart_stalled();
}

void FunctionGeneratorNode::clear_to_initial() noexcept {
  level_ = header_.initial;
  state_ = MsegState::Idle;
  elapsed_ = length_ = 0;
  ramp_ = {};
  released_ = false;
}

void FunctionGeneratorNode::retrigger() noexcept {
  if (header_.restart_at_initial) level_ = header_.initial;
  released_ = false;
  enter(0);
}

void FunctionGeneratorNode::tick(bool gate, bool trigger, bool reset, bool freeze, Flags& flags) noexcept {
  bool rise = gate && !gate_held_;
  if (trigger && !previous_trigger_) rise = true;
  const bool fell = gate_held_ && !gate;
  const bool reset_edge = reset && !previous_reset_;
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
  if (freeze) return;
  skip_completed(flags);
  if (state_ == MsegState::Running) {
    ++elapsed_;
    level_ = ramp_.step();
    if (elapsed_ == length_) {
      level_ = segment_[index_].target;
      flags.segment_end = true;
      advance_from(index_, flags);
      skip_completed(flags);
    }
  }
}

void FunctionGeneratorNode::set_header(const FunctionHeader& h) noexcept {
  if (h == header_) return;
  const bool multiplier_changed = h.multiplier != header_.multiplier;
  header_ = h;
  if (state_ == MsegState::Running && multiplier_changed) rearm_current();
  else if (state_ == MsegState::Stalled) restart_stalled();
}

void FunctionGeneratorNode::set_segment(std::size_t i, FunctionSegment<float> s) noexcept {
  if (s == segment_[i]) return;
  const bool target_changed = s.target != segment_[i].target;
  segment_[i] = s;
  if (state_ == MsegState::Stalled) {
    restart_stalled();
  } else if (state_ == MsegState::Holding && index_ == i && target_changed) {
    enter(i);
  } else if (state_ == MsegState::Running && index_ == i) {
    rearm_current();
  }
}

void FunctionGeneratorNode::apply_controls(std::span<const float> c, float time_modulation) noexcept {
  sync::ensure(c.size() >= 10 + 3 * static_cast<std::size_t>(count_), kIndex);
  set_header(FunctionHeader::from_controls(c, time_modulation, count_));
  for (std::size_t i = 0; i < count_; ++i)
    set_segment(i, clamp_function_segment(c[10 + 3 * i], c[11 + 3 * i], c[12 + 3 * i]));
}

void FunctionGeneratorNode::reset(std::span<const float> controls) noexcept {
  apply_controls(controls, 0.0f);
  clear_to_initial();
  gate_held_ = previous_trigger_ = previous_reset_ = false;
}

void FunctionGeneratorNode::render(std::span<const float> in, std::span<const float> c,
                                   std::span<float> out) noexcept {
  sync::ensure(in.size() >= 5 && c.size() >= 10 && out.size() >= 9, kIndex);
  apply_controls(c, std::isfinite(in[4]) ? in[4] : 0.0f);
  Flags flags;
  tick(in[0] >= 0.5f, in[1] >= 0.5f, in[2] >= 0.5f, in[3] >= 0.5f, flags);
  float progress = 0.0f;
  switch (state_) {
    case MsegState::Running:
      progress = length_ == 0 ? 0.0f
                              : static_cast<float>(std::min(1.0, static_cast<double>(elapsed_) / static_cast<double>(length_)));
      break;
    case MsegState::Holding:
    case MsegState::Finished: progress = 1.0f; break;
    default: break;
  }
  const bool active = state_ == MsegState::Running || state_ == MsegState::Holding || state_ == MsegState::Stalled;
  const float level = static_cast<float>(level_);
  out[0] = c[8] * level + c[9];
  out[1] = level;
  out[2] = progress;
  out[3] = active ? static_cast<float>(index_ + 1) : 0.0f;
  out[4] = active ? 1.0f : 0.0f;
  out[5] = flags.segment_end ? 1.0f : 0.0f;
  out[6] = flags.loop ? 1.0f : 0.0f;
  out[7] = state_ == MsegState::Finished ? 1.0f : 0.0f;
  out[8] = state_ == MsegState::Stalled ? 1.0f : 0.0f;
}

}  // namespace corvina::synth
