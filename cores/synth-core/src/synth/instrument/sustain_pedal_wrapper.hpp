#pragma once
// Gives the sustain pedal to an inner instrument that does not implement it:
// while the pedal is down, note-offs (by key and by identity) wait here and
// are delivered when it comes up. An inner that handles sustain itself gets
// every call forwarded untouched.
#include <array>
#include <bitset>
#include <memory>
#include <optional>

#include "synth/instrument/instrument.hpp"

namespace corvina::synth {

// Identified note-offs deferred by the pedal: 64 slots, first free wins.
class PendingReleases {
 public:
  static constexpr std::size_t kCapacity = 64;

  // Audio thread; no alloc, no lock. True when the identity is (now or
  // already) pending. Refuses identities the inner no longer holds, and
  // purges ended notes once before refusing for lack of room.
  bool insert(Instrument& inner, NoteIdentity identity) noexcept;
  void remove(NoteIdentity identity) noexcept;
  void clear() noexcept { entries_.fill(std::nullopt); }
  // Empties the table and returns what it held, in slot order.
  std::array<std::optional<NoteIdentity>, kCapacity> take() noexcept;
  std::size_t size() const noexcept;

 private:
  std::array<std::optional<NoteIdentity>, kCapacity> entries_{};
};

class SustainPedalWrapper final : public Instrument {
 public:
  // Control thread. Asks the inner's handles_sustain once.
  explicit SustainPedalWrapper(std::unique_ptr<Instrument> inner);

  Instrument& inner() noexcept { return *inner_; }
  const Instrument& inner() const noexcept { return *inner_; }
  bool pedal_down() const noexcept { return pedal_down_; }
  std::size_t pending_identity_count() const noexcept { return pending_identities_.size(); }

  // Every operation: audio thread; no alloc, no lock (except 1 and 2).
  std::optional<EffectiveState> effective_state() const override { return inner_->effective_state(); }
  bool prepare_staged_storage() override { return inner_->prepare_staged_storage(); }
  std::expected<bool, ResourceAdmissionError> try_prepare_staged_storage() override {
    return inner_->try_prepare_staged_storage();
  }
  StagedBlockHost* staged_block_host() override { return inner_->staged_block_host(); }
  std::expected<CompactObservationSample, ProbeError> observe_summary(const ObservationRequest& r) override {
    return inner_->observe_summary(r);
  }
  std::expected<ObservationSample, ProbeError> observe(const ObservationRequest& r) override {
    return inner_->observe(r);
  }
  std::optional<WorkModel> work_model() const override { return inner_->work_model(); }
  std::expected<void, MappingContinuationError> preflight_mapping(const MappingContinuation& plan) override {
    return inner_->preflight_mapping(plan);
  }
  std::expected<void, MappingContinuationError> install_mapping(MappingContinuation& plan) override {
    return inner_->install_mapping(plan);
  }
  bool supports_global_expression() const override { return inner_->supports_global_expression(); }
  bool set_global_expression(const ExpressionQuad& q) override { return inner_->set_global_expression(q); }
  bool supports_independent_notes() const override { return inner_->supports_independent_notes(); }
  bool note_event(const InstrumentNoteEvent& event) override;
  bool holds_note(NoteIdentity identity) const override { return inner_->holds_note(identity); }
  float latency_frames() const override { return inner_->latency_frames(); }
  std::uint64_t silenced_failures() const override { return inner_->silenced_failures(); }
  std::optional<VoiceCost> voice_cost() const override { return inner_->voice_cost(); }
  void note_on(std::uint8_t key, float cents, float velocity) override;
  void note_off(std::uint8_t key) override;
  void set_sustain(bool down) override;
  bool handles_sustain() const override { return inner_handles_sustain_; }
  bool mono_voice_active() const override { return inner_->mono_voice_active(); }
  void release_all() override;
  void silence_all() override;
  void apply_settings(const InstrumentSettings& settings) override { inner_->apply_settings(settings); }
  void render(std::span<float> left, std::span<float> right) override { inner_->render(left, right); }
  void set_transport(const Transport& transport) override { inner_->set_transport(transport); }
  bool is_idle() const override { return inner_->is_idle(); }
  std::uint64_t active_voice_count() const override { return inner_->active_voice_count(); }
  bool key_sounding(std::uint8_t key) const override { return inner_->key_sounding(key); }
  bool retrigger_reuses_voice() const override { return inner_->retrigger_reuses_voice(); }
  void reset() override;

 private:
  bool identified_note_off(NoteIdentity identity);
  void drop_pending() noexcept;

  PendingReleases pending_identities_;
  std::bitset<128> pending_keys_;
  std::unique_ptr<Instrument> inner_;
  bool inner_handles_sustain_ = false;
  bool pedal_down_ = false;
};

}  // namespace corvina::synth
