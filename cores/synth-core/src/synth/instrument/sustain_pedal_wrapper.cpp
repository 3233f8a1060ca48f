/*
 * Holds back note-offs while the pedal is down and hands them to the inner instrument once it
 * comes up, unless that inner handles sustain itself. Keys wait in a bitset and identities in a
 * fixed table, and a new strike of the same note cancels its waiting release. Release-all,
 * silence-all and reset discard whatever waits before they reach the inner.
 */
#include "synth/instrument/sustain_pedal_wrapper.hpp"

#include <algorithm>

#include "sync/fatal.hpp"

namespace corvina::synth {

bool PendingReleases::insert(Instrument& inner, NoteIdentity identity) noexcept {
  if (!inner.supports_independent_notes()) return false;
  if (!inner.holds_note(identity)) return false;
  for (const auto& entry : entries_) {
    if (entry == identity) return true;
  }
  auto take_first_empty = [&] {
    for (auto& entry : entries_) {
      if (!entry) {
        entry = identity;
        return true;
      }
    }
    return false;
  };
  if (take_first_empty()) return true;
  // A note can end while its release waits, so a full table first frees the slots of notes the
  // inner no longer holds, then searches once more. With 64 notes still held the result is false
  // and nothing is stored.
  for (auto& entry : entries_) {
    if (entry && !inner.holds_note(*entry)) entry = std::nullopt;
  }
  return take_first_empty();
}

void PendingReleases::remove(NoteIdentity identity) noexcept {
  for (auto& entry : entries_) {
    if (entry == identity) entry = std::nullopt;
  }
}

std::array<std::optional<NoteIdentity>, PendingReleases::kCapacity> PendingReleases::take() noexcept {
  auto copy = entries_;
  clear();
  return copy;
}

std::size_t PendingReleases::size() const noexcept {
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e.has_value(); }));
}

SustainPedalWrapper::SustainPedalWrapper(std::unique_ptr<Instrument> inner) : inner_(std::move(inner)) {
  sync::ensure(inner_ != nullptr, "sustain pedal wrapper needs an inner instrument");
  inner_handles_sustain_ = inner_->handles_sustain();
}

void SustainPedalWrapper::note_on(std::uint8_t key, float cents, float velocity) {
  // Keeps the bitset index in range: key 200 is treated as 127.
  key = std::min<std::uint8_t>(key, 127);
  if (velocity_byte(velocity) != 0) {
    // Without this, pedal-up would release the new note while its key is still held.
    pending_keys_.reset(key);
    inner_->note_on(key, cents, velocity);
    return;
  }
  if (!inner_handles_sustain_ && pedal_down_) {
    pending_keys_.set(key);
    return;
  }
  inner_->note_off(key);
}

void SustainPedalWrapper::note_off(std::uint8_t key) {
  key = std::min<std::uint8_t>(key, 127);
  if (!inner_handles_sustain_ && pedal_down_) {
    pending_keys_.set(key);
    return;
  }
  inner_->note_off(key);
}

bool SustainPedalWrapper::identified_note_off(NoteIdentity identity) {
  // note_event has already forwarded everything for an inner that handles sustain, so only the
  // pedal matters here.
  if (pedal_down_) return pending_identities_.insert(*inner_, identity);
  return inner_->note_event(InstrumentNoteEvent::note_off(identity));
}

bool SustainPedalWrapper::note_event(const InstrumentNoteEvent& event) {
  if (inner_handles_sustain_) return inner_->note_event(event);
  switch (event.kind) {
    case NoteEventKind::IdentifiedNoteOn:
    case NoteEventKind::NoteOnWithExpression:
      if (velocity_byte(event.note.velocity) == 0) return identified_note_off(event.note.identity);
      if (!inner_->note_event(event)) return false;
      // Reached only after the inner accepted the note-on; a refused one leaves the earlier
      // release waiting.
      pending_identities_.remove(event.note.identity);
      return true;
    case NoteEventKind::IdentifiedNoteOff:
      return identified_note_off(event.identity);
    default:
      // Expression, hold and hold-group events are never deferred.
      return inner_->note_event(event);
  }
}

void SustainPedalWrapper::set_sustain(bool down) {
  if (inner_handles_sustain_) {
    inner_->set_sustain(down);
    return;
  }
  if (down == pedal_down_) return;
  if (down) {
    pedal_down_ = true;
    inner_->set_sustain(true);
    return;
  }
  // Releases go straight to inner_, keys in ascending order and then identities, and only
  // afterwards is the inner told that the pedal is up.
  for (std::size_t key = 0; key < 128; ++key) {
    if (!pending_keys_.test(key)) continue;
    pending_keys_.reset(key);
    inner_->note_off(static_cast<std::uint8_t>(key));
  }
  for (const auto& entry : pending_identities_.take()) {
    if (entry) (void)inner_->note_event(InstrumentNoteEvent::note_off(*entry));
  }
  pedal_down_ = false;
  inner_->set_sustain(false);
}

// Marks the pedal as up without telling the inner, so deferral resumes only at the next
// set_sustain(true).
void SustainPedalWrapper::drop_pending() noexcept {
  pedal_down_ = false;
  pending_keys_.reset();
  pending_identities_.clear();
}

void SustainPedalWrapper::release_all() {
  drop_pending();
  inner_->release_all();
}

void SustainPedalWrapper::silence_all() {
  drop_pending();
  inner_->silence_all();
}

void SustainPedalWrapper::reset() {
  drop_pending();
  inner_->reset();
}

}  // namespace corvina::synth
