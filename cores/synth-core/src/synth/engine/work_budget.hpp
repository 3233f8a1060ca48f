#pragma once
// The voice limit and the optional work budget: every note start that would
// add a voice is checked; a refused one is counted and nothing sounding is cut.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "synth/instrument/errors.hpp"
#include "synth/instrument/instrument.hpp"

namespace corvina::synth {


// 19 optional limits, one per work dimension, in dimension order.
struct WorkBudget {
  std::array<std::optional<std::uint64_t>, kWorkDimensions> limits{};

  // The first limited dimension whose limit is below the proposed value
  // (equal passes). any thread; no alloc, no lock
  std::optional<GraphWorkViolation> check(const WorkModel& proposed) const noexcept;
};

// How many "moment20" steps (one sample of one such source) a device
// callback can afford per output frame: none. One step costs many times a
// frame's time on common processors (bench_reconstruction's moment20
// figures), so a voice of such a source would overrun every callback.
inline constexpr std::uint64_t kRealTimeMomentSteps = 0;

// The budget a track's own voices are held to while the engine has none of
// its own: MomentSteps at most kRealTimeMomentSteps when the track's model
// has moment steps, else none. any thread; no alloc, no lock
std::optional<WorkBudget> default_track_budget(const std::optional<WorkModel>& model) noexcept;

// Without a budget of the engine's: whether one voice of `cost` takes more
// than its period at `sample_rate`. any thread; no alloc, no lock
std::optional<OverPeriod> over_period(const std::optional<VoiceCost>& cost, float sample_rate) noexcept;

// The budget part of a BudgetedInstrument for one track.
struct BudgetView {
  std::optional<WorkBudget> budget;
  WorkModel others_work{};
  WorkModel model{};
  // Set, without a budget, for a track no voice of which the engine can
  // render in time: every note start that adds a voice is refused.
  std::optional<OverPeriod> over_period{};
};

// A per-call wrapper around a track's instrument that refuses note-ons past
// the voice limit or the work budget; everything else is forwarded. Built on
// the stack of the rendering thread for one note-starting path.
class BudgetedInstrument final : public Instrument {
 public:
  BudgetedInstrument(const BudgetView& view, Instrument& inner, std::uint64_t reserved_voices,
                     std::uint64_t voice_limit) noexcept
      : budget_(view.budget), others_work_(view.others_work), model_(view.model), over_period_(view.over_period),
        inner_(inner), reserved_voices_(reserved_voices), voice_limit_(voice_limit) {}

  // A wrapper with no budget and no voice limit: releases outside dispatch.
  static BudgetedInstrument unlimited(Instrument& inner) noexcept {
    return BudgetedInstrument(BudgetView{}, inner, 0, UINT64_MAX);
  }

  std::uint32_t refused() const noexcept { return refused_; }
  std::uint32_t refused_by_work() const noexcept { return refused_by_work_; }
  // The first work refusal of this call, and what one voice of the track
  // costs by its work model.
  const std::optional<GraphWorkViolation>& work_violation() const noexcept { return violation_; }
  const WorkModel& voice_model() const noexcept { return model_; }
  // Whether this call refused a note because one voice takes more than its
  // period, and by how much.
  bool refused_over_period() const noexcept { return refused_over_period_; }
  const std::optional<OverPeriod>& over_period() const noexcept { return over_period_; }

  // audio thread; no alloc, no lock
  bool admit_work() noexcept;

  std::optional<EffectiveState> effective_state() const override { return inner_.effective_state(); }
  std::optional<WorkModel> work_model() const override { return inner_.work_model(); }
  bool supports_global_expression() const override { return inner_.supports_global_expression(); }
  bool set_global_expression(const ExpressionQuad& q) override { return inner_.set_global_expression(q); }
  bool supports_independent_notes() const override { return inner_.supports_independent_notes(); }
  bool note_event(const InstrumentNoteEvent& event) override;
  bool holds_note(NoteIdentity id) const override { return inner_.holds_note(id); }
  float latency_frames() const override { return inner_.latency_frames(); }
  std::uint64_t silenced_failures() const override { return inner_.silenced_failures(); }
  std::optional<VoiceCost> voice_cost() const override { return inner_.voice_cost(); }
  void note_on(std::uint8_t key, float cents, float velocity) override;
  void note_off(std::uint8_t key) override { inner_.note_off(key); }
  void set_sustain(bool down) override { inner_.set_sustain(down); }
  bool handles_sustain() const override { return inner_.handles_sustain(); }
  bool mono_voice_active() const override { return inner_.mono_voice_active(); }
  void release_all() override { inner_.release_all(); }
  void silence_all() override { inner_.silence_all(); }
  void apply_settings(const InstrumentSettings& s) override { inner_.apply_settings(s); }
  void render(std::span<float> left, std::span<float> right) override { inner_.render(left, right); }
  void set_transport(const Transport&) override {}
  bool is_idle() const override { return inner_.is_idle(); }
  std::uint64_t active_voice_count() const override { return inner_.active_voice_count(); }
  bool key_sounding(std::uint8_t key) const override { return inner_.key_sounding(key); }
  bool retrigger_reuses_voice() const override { return inner_.retrigger_reuses_voice(); }
  void reset() override { inner_.reset(); }

 private:
  bool voice_limit_reached() const noexcept;

  std::optional<WorkBudget> budget_;
  WorkModel others_work_;
  WorkModel model_;
  std::optional<OverPeriod> over_period_;
  Instrument& inner_;
  std::uint64_t reserved_voices_;
  std::uint64_t voice_limit_;
  std::uint32_t refused_ = 0;
  std::uint32_t refused_by_work_ = 0;
  std::optional<GraphWorkViolation> violation_;
  bool refused_over_period_ = false;
};

}  // namespace corvina::synth
