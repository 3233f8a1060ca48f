/*
 * Decides whether another note may start, by voice count and by estimated work. BudgetedInstrument
 * stands in front of an inner instrument and passes note starts on only after voice_limit_reached
 * and then admit_work have let them through. Notes that need no new voice skip both gates.
 */
#include "synth/engine/work_budget.hpp"

#include "sync/saturating.hpp"

namespace corvina::synth {

std::optional<GraphWorkViolation> WorkBudget::check(const WorkModel& proposed) const noexcept {
  for (std::size_t i = 0; i < kWorkDimensions; ++i) {
    // An unset limit allows any amount and a value equal to its limit passes. The first dimension
    // exceeded, in index order, is the one reported.
    if (limits[i] && *limits[i] < proposed.counters[i])
      return GraphWorkViolation{static_cast<WorkDimension>(i), *limits[i], proposed.counters[i]};
  }
  return std::nullopt;
}

std::optional<WorkBudget> default_track_budget(const std::optional<WorkModel>& model) noexcept {
  constexpr std::size_t kMoment = static_cast<std::size_t>(WorkDimension::MomentSteps);
  if (!model || model->counters[kMoment] == 0) return std::nullopt;
  WorkBudget budget;
  budget.limits[kMoment] = kRealTimeMomentSteps;
  return budget;
}

bool BudgetedInstrument::voice_limit_reached() const noexcept {
  // Saturating keeps a huge reservation from wrapping to a small sum that would pass the limit.
  return sync::sat_add(reserved_voices_, inner_.active_voice_count()) >= voice_limit_;
}

std::optional<OverPeriod> over_period(const std::optional<VoiceCost>& cost, float sample_rate) noexcept {
  if (!cost) return std::nullopt;
  // Nanoseconds of processor time per frame over the frame's own duration.
  const double per_nanosecond = static_cast<double>(sample_rate) * 1e-9;
  // At 48000 Hz, 25000 ns per frame gives 1.2 periods and is over; 20000 ns gives 0.96 and fits.
  const OverPeriod over{cost->frame_nanoseconds * per_nanosecond, cost->heaviest,
                        cost->heaviest_nanoseconds * per_nanosecond};
  // Written as a negation so that a NaN cost also yields no result.
  if (!(over.voice_periods > 1.0)) return std::nullopt;
  return over;
}

bool BudgetedInstrument::admit_work() noexcept {
  // An instrument over its period is refused every new voice, even with no budget set.
  if (over_period_) {
    refused_over_period_ = true;
    ++refused_;
    ++refused_by_work_;
    return false;
  }
  if (!budget_) return true;
  WorkModel proposed = others_work_;
  // Charges the voices already active plus the new one: with 4 active, the model is scaled by 5
  // and added to the others' work.
  add_saturating(proposed, scaled(model_, sync::sat_add<std::uint64_t>(inner_.active_voice_count(), 1)));
  const std::optional<GraphWorkViolation> violation = budget_->check(proposed);
  if (!violation) return true;
  // Keeps the first violation; later ones only raise the counters.
  if (!violation_) violation_ = violation;
  ++refused_;
  ++refused_by_work_;
  return false;
}

void BudgetedInstrument::note_on(std::uint8_t key, float cents, float velocity) {
  if (velocity_byte(velocity) != 0 && !inner_.mono_voice_active() &&
      !(inner_.retrigger_reuses_voice() && inner_.key_sounding(key))) {
    if (voice_limit_reached()) {
      ++refused_;
      return;
    }
    if (!admit_work()) return;
  }
  inner_.note_on(key, cents, velocity);
}

bool BudgetedInstrument::note_event(const InstrumentNoteEvent& event) {
  if (!event.starts_note()) return inner_.note_event(event);
  if (!inner_.supports_independent_notes()) return false;
  // A duplicate identity is turned away before the gates, so refused_ does not count it.
  if (inner_.holds_note(event.note.identity)) return false;
  if (!inner_.mono_voice_active()) {
    if (voice_limit_reached()) {
      ++refused_;
      return false;
    }
    if (!admit_work()) return false;
  }
  return inner_.note_event(event);
}

}  // namespace corvina::synth
