#pragma once
// The voice set of a modular instrument: one voice under a monophonic voice
// state, or a pool of voices. The form is fixed when the instrument is
// built. Besides the queries the instrument answers through it, the bank
// copies whole voice sets between preallocated twins: checkpoints, and the
// cold frames of staged rendering (copied out before a tentative block and
// back only when it succeeds).
//
// Audio thread for everything but construction; no alloc, no lock.
#include <cstdint>
#include <span>
#include <utility>
#include <variant>

#include "sync/fatal.hpp"
#include "synth/voice/mono_voice_state.hpp"
#include "synth/voice/voice_pool.hpp"

namespace corvina::synth {

template <typename V>
concept BankVoice = MonoVoice<V> && ExpressiveVoice<V> && CheckpointVoice<V>;

template <BankVoice V>
class VoiceBank {
 public:
  using Mono = MonoVoiceState<V>;
  using Pool = VoicePool<V>;

  explicit VoiceBank(Mono mono) : forms_(std::in_place_index<0>, std::move(mono)) {}
  explicit VoiceBank(Pool pool) : forms_(std::in_place_index<1>, std::move(pool)) {}

  bool is_mono() const noexcept { return forms_.index() == 0; }
  Mono* mono() noexcept { return std::get_if<0>(&forms_); }
  const Mono* mono() const noexcept { return std::get_if<0>(&forms_); }
  Pool* pool() noexcept { return std::get_if<1>(&forms_); }
  const Pool* pool() const noexcept { return std::get_if<1>(&forms_); }

  // The instrument's identified note events, kinds 0..6, to the mono state
  // or the pool. A note-on of a key whose weight is not positive is refused
  // first; kind 6 always answers true.
  bool route_note_event(const InstrumentNoteEvent& event, std::span<const float, 128> key_weights) noexcept {
    if (event.starts_note()) {
      const std::uint8_t key = event.note.key > 127 ? 127 : event.note.key;
      if (!(key_weights[key] > 0.0f)) return false;
    }
    const NoteAddress address = NoteAddress::of_identity(event.identity);
    Mono* m = mono();
    Pool* p = pool();
    switch (event.kind) {
      case NoteEventKind::IdentifiedNoteOn:
        return m ? m->identified_note_on(event.note, ExpressionQuad{}) : p->start_identified_voice(event.note);
      case NoteEventKind::IdentifiedNoteOff:
        return m ? m->release_note(address, 0, 0) : p->release_identified(event.identity, 0, 0);
      case NoteEventKind::DirectExpression:
        return m ? m->set_note_expression(event.identity, event.lanes)
                 : p->set_note_expression(event.identity, event.lanes);
      case NoteEventKind::NoteOnWithExpression:
        return m ? m->identified_note_on(event.note, event.lanes) : p->identified_note_on(event.note, event.lanes);
      case NoteEventKind::SmoothedExpression:
        return m ? m->glide_note_expression(event.identity, event.lanes)
                 : p->glide_note_expression(event.identity, event.lanes);
      case NoteEventKind::NoteOffWithHold:
        return m ? m->release_note(address, event.hold, event.hold_group)
                 : p->release_identified(event.identity, event.hold, event.hold_group);
      case NoteEventKind::ReleaseHoldGroup:
        if (m)
          m->release_hold_group(event.hold_group);
        else
          p->release_hold_group(event.hold_group);
        return true;
    }
    return false;
  }

  // A plain note on the key is sounding; identified notes never count.
  bool key_sounding(std::uint8_t key) const noexcept {
    const std::uint8_t k = key > 127 ? 127 : key;
    return mono() ? mono()->key_sounding(k) : pool()->key_sounding(k);
  }

  bool holds_note(NoteIdentity identity) const noexcept {
    return mono() ? mono()->holds_note(identity) : pool()->holds_note(identity);
  }

  // Same form and, voice by voice, the same layout.
  bool same_shape(const VoiceBank& other) const noexcept {
    if (forms_.index() != other.forms_.index()) return false;
    if (mono()) return mono()->voice().layout() == other.mono()->voice().layout();
    return pool()->same_layouts(*other.pool());
  }

  // The complete voice state of a saved twin. Callers check `same_shape`
  // first; the assertions guard that.
  void copy_checkpoint(const VoiceBank& from) noexcept {
    if (forms_.index() != from.forms_.index()) sync::fatal("checkpoint bank modes must match");
    if (Pool* p = pool()) {
      p->copy_checkpoint(*from.pool());
      return;
    }
    Mono& m = *mono();
    if (!m.voice().copy_state_from(from.mono()->voice())) sync::fatal("all voices admitted before copying any state");
    m.copy_notes_from(*from.mono());
  }

  // A cold frame of the live voices into `twin`.
  void copy_frame(VoiceBank& twin, ColdFrameFlags& flags, bool copy_activation) const noexcept {
    if (forms_.index() != twin.forms_.index()) sync::fatal("cold frame twins retain one bank topology");
    if (const Pool* p = pool()) {
      p->copy_frame(*twin.pool(), flags, copy_activation);
      return;
    }
    const V& voice = mono()->voice();
    V& into = twin.mono()->voice();
    const bool sounding = voice.sounding();
    flags.set(0, sounding);
    if (sounding) {
      if (!into.copy_state_from(voice)) sync::fatal("private frame twins retain exact resources");
    } else if (copy_activation) {
      into.copy_activation_from(voice);
    }
  }

 private:
  std::variant<Mono, Pool> forms_;
};

}  // namespace corvina::synth
