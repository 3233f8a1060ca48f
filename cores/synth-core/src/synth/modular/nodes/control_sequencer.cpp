/*
 * Steps through a short list of values, driven by an external clock or by its own phase counter.
 * Each render call reads the controls, updates the edge detectors, carries out at most one action
 * by priority, writes the outputs, and only then moves the internal clock. Moves come in two
 * kinds: direct placement, which accepts the step it lands on, and ordinary stepping, which passes
 * over Skip steps. The index, the run state and the one-sample flags are shared by these paths, so
 * their order matters. A node must be made or reset before it renders.
 */
#include "synth/modular/nodes/control_sequencer.hpp"

#include <cmath>

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"

namespace corvina::synth {

namespace {

constexpr std::string_view kIndex = "internal error: entered unreachable code: control sequencer port index";

// Connected and finite inputs run the detector; others force it low.
bool rising(LevelDetector& d, bool connected, float value, float threshold, float half) noexcept {
  if (!connected || !std::isfinite(value)) {
    d.high = false;
    return false;
  }
  return d.step(value, threshold, half) > 0;
}

}  // namespace

void ControlSequencerNode::read_controls(std::span<const float> c) noexcept {
  sync::ensure(c.size() >= 14, kIndex);
  SequencerHeader& h = header_;
  h.rate = sync::finite_or_clamp(c[0], 4.0f, 0.0f, 1000.0f);
  const std::uint8_t active = control_byte(c[1]);
  // At least one active step keeps the active - 1 below from going negative.
  h.active = active == 0 ? 1 : (active > kSequencerSteps ? kSequencerSteps : active);
  const std::uint8_t reset = control_byte(c[2]);
  h.reset_step = reset < h.active - 1 ? reset : static_cast<std::uint8_t>(h.active - 1);
  const std::uint8_t direction = control_byte(c[3]);
  h.direction = direction == 1 || direction == 2 ? direction : 0;
  h.threshold = sync::finite_or_clamp(c[4], 0.5f, -16.0f, 16.0f);
  h.hysteresis = sync::finite_or_clamp(c[5], 0.0f, 0.0f, 32.0f);
  h.loop = c[7] >= 0.5f;
  // Fourteen leading values are followed by six per step, so 26 values hold (26 - 14) / 6 = 2
  // records. Steps without a full record keep their earlier settings.
  const std::size_t records = std::min<std::size_t>(steps_, (c.size() - 14) / 6);
  for (std::size_t i = 0; i < records; ++i) {
    SequencerStep& s = step_[i];
    const std::size_t b = 14 + 6 * i;
    for (std::size_t r = 0; r < 3; ++r) s.rows[r] = sync::finite_or_clamp(c[b + r], 0.0f, -1e6f, 1e6f);
    // Kept raw, because load_step limits it when the step is entered. A changed multiplier thus
    // waits for the next entry, while rows and fraction act at once.
    s.multiplier = c[b + 3];
    s.fraction = sync::finite_or_clamp(c[b + 4], 0.5f, 0.0f, 1.0f);
    const std::uint8_t mode = control_byte(c[b + 5]);
    s.mode = mode == 1 ? StepMode::Skip : (mode == 2 ? StepMode::Stop : StepMode::Normal);
  }
  count_ = std::min<std::uint8_t>(h.active, steps_);
  // The index arithmetic uses count_ - 1 and a modulo by count_, so it must not be zero.
  if (count_ == 0) count_ = 1;
}

ControlSequencerNode ControlSequencerNode::make(std::size_t steps, std::span<const float> controls,
                                                std::span<const bool> connected, float sample_rate) noexcept {
  ControlSequencerNode node;
  node.steps_ = static_cast<std::uint8_t>(steps == 0 ? 1 : (steps > kSequencerSteps ? kSequencerSteps : steps));
  node.sample_rate_ = sync::finite_or_clamp(sample_rate, 48000.0f, 8000.0f, 1536000.0f);
  for (std::size_t i = 0; i < node.connected_.size() && i < connected.size(); ++i) node.connected_[i] = connected[i];
  node.reset(controls);
  return node;
}

void ControlSequencerNode::reset(std::span<const float> controls) noexcept {
  read_controls(controls);
  index_ = reset_index();
  heading_forward_ = true;
  // A nonzero length is needed before any step is loaded, because render may divide the phase by
  // it.
  length_ = sample_rate_;
  phase_ = compensation_ = 0.0;
  mode_ = StepMode::Normal;
  clock_ = reset_ = start_ = stop_ = LevelDetector{};
  select_ = {};
  run_state_ = SequencerRunState::Running;
  changed_ = wrapped_ = ended_ = false;
  // No step counts as entered yet; the first one is loaded later by render.
  entered_ = false;
  running_ = true;
}

std::uint8_t ControlSequencerNode::reset_index() const noexcept {
  // Limited again because count_ can be below the active count: with 8 active, reset step 6 and 4
  // built steps, the result is 3.
  return header_.reset_step < count_ - 1 ? header_.reset_step : static_cast<std::uint8_t>(count_ - 1);
}

bool ControlSequencerNode::at_end() const noexcept {
  switch (header_.direction) {
    case 1: return index_ == 0;
    // When going back and forth, the end depends on the heading: the last step going up, the first
    // going down.
    case 2: return heading_forward_ ? index_ == count_ - 1 : index_ == 0;
    default: return index_ == count_ - 1;
  }
}

void ControlSequencerNode::move(bool allow_wrap) noexcept {
  const std::uint8_t last = static_cast<std::uint8_t>(count_ - 1);
  switch (header_.direction) {
    case 1:
      if (index_ == 0) {
        index_ = last;
        wrapped_ = wrapped_ || allow_wrap;
      } else {
        --index_;
      }
      heading_forward_ = false;
      return;
    case 2:
      // End steps are not repeated: four steps run 0 1 2 3 2 1 0 1. Turning round does not set the
      // wrap flag, and a single step stays where it is.
      if (count_ > 1) {
        if (index_ == last) heading_forward_ = false;
        else if (index_ == 0) heading_forward_ = true;
        index_ = heading_forward_ ? index_ + 1 : index_ - 1;
      }
      return;
    default:
      if (index_ == last) {
        index_ = 0;
        wrapped_ = wrapped_ || allow_wrap;
      } else {
        ++index_;
      }
      heading_forward_ = true;
      return;
  }
}

void ControlSequencerNode::load_step(bool restart) noexcept {
  const SequencerStep& s = step_[index_];
  mode_ = s.mode;
  // The phase grows by the rate once per sample, so length is counted in rate units. At 48000 Hz,
  // rate 4 and multiplier 1, a step lasts 48000 / 4 = 12000 samples.
  length_ = static_cast<double>(sync::finite_or_clamp(s.multiplier, 1.0f, 0.125f, 128.0f)) * sample_rate_;
  if (restart) phase_ = compensation_ = 0.0;
  entered_ = true;
  changed_ = true;
}

// Enters the current step as it is, even a Skip step, whose gate then stays low. A sequencer that
// was not running is not started by this.
void ControlSequencerNode::plain_entry() noexcept {
  load_step(true);
  const bool stop = mode_ == StepMode::Stop;
  if (running_) {
    running_ = !stop;
    run_state_ = stop ? SequencerRunState::Halted : SequencerRunState::Running;
  } else {
    run_state_ = stop ? SequencerRunState::Halted : SequencerRunState::Stopped;
  }
}

void ControlSequencerNode::skipping_entry(bool restart, std::optional<std::uint8_t> remembered,
                                          bool allow_wrap) noexcept {
  if (step_[index_].mode == StepMode::Skip) {
    bool found = false;
    // Going back and forth can take more than count_ moves to see each step: from step 1 of 4
    // heading up, step 0 comes after five moves (2 3 2 1 0). Twice the count also ends the search
    // when only Skip steps exist.
    for (int attempt = 0; attempt < 2 * count_; ++attempt) {
      if (!header_.loop && at_end()) {
        entered_ = true;
        // A failed advance returns to the step it left, so the row outputs hold their place; an
        // entry without a remembered step stays where the search ended and is marked Skip.
        if (remembered) index_ = *remembered;
        else mode_ = StepMode::Skip;
        running_ = false;
        run_state_ = SequencerRunState::Finished;
        ended_ = true;
        return;
      }
      move(allow_wrap);
      if (step_[index_].mode != StepMode::Skip) {
        found = true;
        break;
      }
    }
    if (!found) {
      entered_ = true;
      if (remembered) index_ = *remembered;
      running_ = false;
      run_state_ = SequencerRunState::NoPlayableStep;
      mode_ = StepMode::Skip;
      return;
    }
  }
  load_step(restart);
  // Unlike a direct placement, this also starts a stopped sequencer, so a reset edge sets it
  // running unless it lands on a Stop step or finds nothing to play.
  running_ = mode_ != StepMode::Stop;
  run_state_ = running_ ? SequencerRunState::Running : SequencerRunState::Halted;
}

void ControlSequencerNode::advance(bool restart) noexcept {
  // Tested before moving, so a sequence that does not loop finishes with the index still on its
  // final step.
  if (!header_.loop && at_end()) {
    running_ = false;
    run_state_ = SequencerRunState::Finished;
    ended_ = true;
    return;
  }
  const std::uint8_t before = index_;
  move(true);
  skipping_entry(restart, before, true);
}

void ControlSequencerNode::restart_at_reset_step() noexcept {
  index_ = reset_index();
  heading_forward_ = true;
  // Cleared before the entry, because load_step raises changed_ again. Wraps made while looking
  // for a playable step are not reported.
  changed_ = wrapped_ = ended_ = false;
  skipping_entry(true, std::nullopt, false);
}

void ControlSequencerNode::render(std::span<const float> in, std::span<const float> c,
                                  std::span<float> out) noexcept {
  sync::ensure(in.size() >= 7 + static_cast<std::size_t>(steps_) && out.size() >= 10, kIndex);
  // 1. Header and the index within the steps in play.
  read_controls(c);
  // Fewer active steps can leave the index out of range: index 6 with a count of 4 becomes 2, and
  // that step is loaded afresh.
  const std::uint8_t wrapped_index = static_cast<std::uint8_t>(index_ % count_);
  if (wrapped_index != index_) {
    index_ = wrapped_index;
    if (entered_) plain_entry();
  }
  // 2. Detectors.
  const float t = header_.threshold, h = header_.hysteresis * 0.5f;
  // The detectors run ahead of the action choice, so an input that loses on priority still has its
  // level tracked and does not fire late.
  const bool clock_edge = rising(clock_, connected_[0], in[0], t, h);
  const bool reset_edge = rising(reset_, connected_[1], in[1], t, h);
  const bool start_edge = rising(start_, connected_[5], in[5], t, h);
  const bool stop_edge = rising(stop_, connected_[6], in[6], t, h);
  std::optional<std::uint8_t> selected;
  for (std::uint8_t i = 0; i < steps_; ++i) {
    // Later inputs overwrite earlier ones, so the highest selected step in play wins when several
    // rise together. Detectors beyond count_ still run.
    if (rising(select_[i], connected_[7 + i], in[7 + i], t, h) && i < count_) selected = i;
  }
  const bool run = in[2] >= 0.5f;
  const bool clocked = connected_[0];
  const bool positioned = connected_[3];
  // 3. The first action that applies.
  if (reset_edge) {
    restart_at_reset_step();
  } else if (stop_edge) {
    running_ = false;
    changed_ = false;
    run_state_ = SequencerRunState::Stopped;
  } else if (selected) {
    index_ = *selected < count_ - 1 ? *selected : static_cast<std::uint8_t>(count_ - 1);
    plain_entry();
  } else if (positioned) {
    const float p = std::isfinite(in[3]) ? std::round(in[3]) : 0.0f;
    const float top = static_cast<float>(count_ - 1);
    const auto target = static_cast<std::uint8_t>(p < 0.0f ? 0.0f : (p > top ? top : p));
    // A held position enters its step once; entering on each sample would keep resetting the
    // phase.
    if (target != index_ || !entered_) {
      index_ = target;
      plain_entry();
    }
    // A start edge cannot leave a Stop step while the position input holds the index there.
    if (start_edge && run_state_ != SequencerRunState::Halted) {
      running_ = true;
      run_state_ = SequencerRunState::Running;
    }
  } else if (start_edge) {
    // A start edge begins again after the end, moves past a Stop step that halted the run, and
    // otherwise resumes in place with the phase kept.
    if (run_state_ == SequencerRunState::Finished || run_state_ == SequencerRunState::NoPlayableStep) {
      running_ = true;
      restart_at_reset_step();
    } else if (run_state_ == SequencerRunState::Halted) {
      running_ = true;
      advance(true);
    } else {
      running_ = true;
      run_state_ = SequencerRunState::Running;
    }
  } else if (run && running_) {
    // The first clock edge plays the reset step itself instead of moving beyond it. Without an
    // external clock that entry needs no edge.
    if (!entered_) {
      if (clock_edge || !clocked) restart_at_reset_step();
    } else if (clock_edge && clocked) {
      advance(true);
    }
  }
  // 4. Outputs, taken before the internal clock moves.
  const float rate_in = std::isfinite(in[4]) ? in[4] : 0.0f;
  const float r = sync::finite_or_clamp(header_.rate + rate_in, 0.0f, 0.0f, 1000.0f);
  const SequencerStep& s = step_[index_];
  bool gate = false;
  bool moves = false;
  float phase_out = 0.0f;
  if (!run || !entered_ || !running_ || mode_ != StepMode::Normal) {
    if (!clocked) {
      phase_out = static_cast<float>(phase_ / length_);
      // A Skip step reached by direct placement stays silent, but its time still runs.
      moves = run && running_ && entered_;
    }
  } else if (!clocked) {
    // With fraction 0.5, length 48000 and rate 4, the gate is high for 24000 / 4 = 6000 samples. A
    // zero rate closes it, since the phase would never reach the end.
    gate = r > 0.0f && phase_ < static_cast<double>(std::min(s.fraction, 1.0f)) * length_;
    phase_out = static_cast<float>(phase_ / length_);
    moves = true;
  } else {
    // With an external clock the gate follows the detected clock level, and the phase output stays
    // 0.
    gate = clock_.high;
  }
  for (std::size_t row = 0; row < 3; ++row) out[row] = s.rows[row] * c[8 + row] + c[11 + row];
  out[3] = static_cast<float>(index_);
  out[4] = gate ? 1.0f : 0.0f;
  out[5] = changed_ ? 1.0f : 0.0f;
  out[6] = wrapped_ ? 1.0f : 0.0f;
  out[7] = running_ ? 0.0f : 1.0f;
  out[8] = phase_out;
  out[9] = ended_ ? 1.0f : 0.0f;
  // Only the current step's output is written, so the caller must clear the others beforehand.
  if (run && 10 + static_cast<std::size_t>(index_) < out.size()) out[10 + index_] = 1.0f;
  changed_ = wrapped_ = ended_ = false;
  // 5. The compensated internal clock; its step changes show next sample.
  if (moves) {
    // Compensated summation: the part lost in adding a small rate to a large phase is kept and
    // taken off the next increment.
    const double y = static_cast<double>(r) - compensation_;
    const double next = phase_ + y;
    compensation_ = (next - phase_) - y;
    phase_ = next;
    if (phase_ >= length_) {
      // Subtracted before advance loads a new length. A phase of 48003 against 48000 leaves 3,
      // which advance(false) carries into the next step so that timing does not drift.
      phase_ -= length_;
      // With a position input connected, the phase repeats but the index stays under that input's
      // control.
      if (!positioned) advance(false);
    }
  }
}

}  // namespace corvina::synth
