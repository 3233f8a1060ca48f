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
#include <memory>
#include <span>
#include <utility>
#include <variant>

#include "sync/fatal.hpp"
#include "synth/voice/mono_voice_state.hpp"
#include "synth/voice/voice_pool.hpp"

namespace corvina::synth {

// The mono form exists for voices that can be driven by a `MonoVoiceState`;
// a bank over any other voice is a pool.
struct NoMonoForm {};
template <typename V, bool = MonoVoice<V>>
struct MonoFormOf {
  using type = NoMonoForm;
};
template <typename V>
struct MonoFormOf<V, true> {
  using type = MonoVoiceState<V>;
};

template <PoolVoice V>
class VoiceBank {
 public:
  static constexpr bool kHasMono = MonoVoice<V>;
  using Mono = typename MonoFormOf<V>::type;
  using Pool = VoicePool<V>;

  explicit VoiceBank(Mono mono)
    requires kHasMono
      : forms_(std::in_place_index<0>, std::make_unique<Mono>(std::move(mono))) {}
  explicit VoiceBank(Pool pool) : forms_(std::in_place_index<1>, std::move(pool)) {}

  bool is_mono() const noexcept { return forms_.index() == 0; }
  Mono* mono() noexcept {
    auto* boxed = std::get_if<0>(&forms_);
    return boxed ? boxed->get() : nullptr;
  }
  const Mono* mono() const noexcept {
    const auto* boxed = std::get_if<0>(&forms_);
    return boxed ? boxed->get() : nullptr;
  }
  Pool* pool() noexcept { return std::get_if<1>(&forms_); }
  const Pool* pool() const noexcept { return std::get_if<1>(&forms_); }

  // Calls `f` with the mono state and answers true, or answers false for a
  // pool. `f` is instantiated only for banks that have the mono form.
  template <typename F>
  bool with_mono(F&& f) noexcept {
    if constexpr (kHasMono)
      if (Mono* m = mono()) {
        f(*m);
        return true;
      }
    return false;
  }
  template <typename F>
  bool with_mono(F&& f) const noexcept {
    if constexpr (kHasMono)
      if (const Mono* m = mono()) {
        f(*m);
        return true;
      }
    return false;
  }

  // The single voice, or the pool's voices, in storage order.
  std::size_t size() const noexcept {
    if constexpr (kHasMono)
      if (is_mono()) return 1;
    return pool()->size();
  }
  V& voice(std::size_t i) noexcept { return const_cast<V&>(std::as_const(*this).voice(i)); }
  const V& voice(std::size_t i) const noexcept {
    if constexpr (kHasMono)
      if (const Mono* m = mono()) {
        if (i != 0) sync::fatal("index out of bounds: the single voice");
        return m->voice();
      }
    if (i >= pool()->size()) sync::fatal("index out of bounds: pool voice");
    return pool()->voice(i);
  }
  template <typename F>
  void for_each_voice(F&& f) noexcept {
    for (std::size_t i = 0; i < size(); ++i) f(voice(i));
  }

  // The instrument's identified note events, kinds 0..6, to the mono state
  // or the pool. A note-on of a key whose weight is not positive (NaN
  // included) is refused first; kind 6 always answers true.
  bool route_note_event(const InstrumentNoteEvent& event, std::span<const double, 128> key_weights) noexcept
    requires ExpressiveVoice<V>
  {
    if (event.starts_note()) {
      const std::uint8_t key = event.note.key > 127 ? 127 : event.note.key;
      if (!(key_weights[key] > 0.0)) return false;
    }
    if constexpr (kHasMono)
      if (Mono* m = mono()) return route_mono(*m, event);
    Pool& p = *pool();
    switch (event.kind) {
      case NoteEventKind::IdentifiedNoteOn:
        return p.start_identified_voice(event.note);
      case NoteEventKind::IdentifiedNoteOff:
        return p.release_identified(event.identity, 0, 0);
      case NoteEventKind::DirectExpression:
        return p.set_note_expression(event.identity, event.lanes);
      case NoteEventKind::NoteOnWithExpression:
        return p.identified_note_on(event.note, event.lanes);
      case NoteEventKind::SmoothedExpression:
        return p.glide_note_expression(event.identity, event.lanes);
      case NoteEventKind::NoteOffWithHold:
        return p.release_identified(event.identity, event.hold, event.hold_group);
      case NoteEventKind::ReleaseHoldGroup:
        p.release_hold_group(event.hold_group);
        return true;
    }
    return false;
  }

  // A plain note on the key is sounding; identified notes never count.
  bool key_sounding(std::uint8_t key) const noexcept {
    const std::uint8_t k = key > 127 ? 127 : key;
    if constexpr (kHasMono)
      if (const Mono* m = mono()) return m->key_sounding(k);
    return pool()->key_sounding(k);
  }

  bool holds_note(NoteIdentity identity) const noexcept {
    if constexpr (kHasMono)
      if (const Mono* m = mono()) return m->holds_note(identity);
    return pool()->holds_note(identity);
  }

  // Whether a mapping install plan of `plan_rows` rows fits the voices: the
  // single voice takes row 0, pool voice i row i (VoicePool::layout_matches).
  template <typename Fits>
  bool mapping_layout_matches(std::size_t plan_rows, Fits&& fits) const noexcept {
    if constexpr (kHasMono)
      if (const Mono* m = mono()) {
        if (plan_rows < 1) sync::fatal("mapping install plan has a row for the single voice");
        return fits(m->voice(), std::size_t{0});
      }
    return pool()->layout_matches(plan_rows, std::forward<Fits>(fits));
  }

  // Same form and, voice by voice, the same layout.
  bool same_shape(const VoiceBank& other) const noexcept
    requires CheckpointVoice<V>
  {
    if (forms_.index() != other.forms_.index()) return false;
    if constexpr (kHasMono)
      if (mono()) return mono()->voice().layout() == other.mono()->voice().layout();
    return pool()->same_layouts(*other.pool());
  }

  // The complete voice state of a saved twin. Callers check `same_shape`
  // first; the assertions guard that.
  void copy_checkpoint(const VoiceBank& from) noexcept
    requires CheckpointVoice<V>
  {
    if (forms_.index() != from.forms_.index()) sync::fatal("checkpoint bank modes must match");
    if (Pool* p = pool()) {
      p->copy_checkpoint(*from.pool());
      return;
    }
    if constexpr (kHasMono) {
      Mono& m = *mono();
      if (!m.voice().copy_state_from(from.mono()->voice()))
        sync::fatal("all voices admitted before copying any state");
      m.copy_notes_from(*from.mono());
    }
  }

  // A cold frame of the live voices into `twin`.
  void copy_frame(VoiceBank& twin, ColdFrameFlags& flags, bool copy_activation) const noexcept
    requires CheckpointVoice<V>
  {
    if (forms_.index() != twin.forms_.index()) sync::fatal("cold frame twins retain one bank topology");
    if (const Pool* p = pool()) {
      p->copy_frame(*twin.pool(), flags, copy_activation);
      return;
    }
    if constexpr (kHasMono) {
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
  }

  // Returns a cold frame from `twin`: the voices it saved whole, the others
  // by their activation record when asked.
  void copy_frame_back(const VoiceBank& twin, const ColdFrameFlags& flags, bool copy_activation) noexcept
    requires CheckpointVoice<V>
  {
    if (forms_.index() != twin.forms_.index())
      sync::fatal("internal error: entered unreachable code: cold frame twins retain one bank topology");
    if (Pool* p = pool()) {
      p->copy_frame_back(*twin.pool(), flags, copy_activation);
      return;
    }
    if constexpr (kHasMono) {
      V& voice = mono()->voice();
      const V& from = twin.mono()->voice();
      if (flags.test(0)) {
        if (!voice.copy_state_from(from)) sync::fatal("private frame twins retain exact resources");
      } else if (copy_activation) {
        voice.copy_activation_from(from);
      }
    }
  }

 private:
  static bool route_mono(Mono& m, const InstrumentNoteEvent& event) noexcept {
    const NoteAddress address = NoteAddress::of_identity(event.identity);
    switch (event.kind) {
      case NoteEventKind::IdentifiedNoteOn:
        return m.identified_note_on(event.note, ExpressionQuad{});
      case NoteEventKind::IdentifiedNoteOff:
        return m.release_note(address, 0, 0);
      case NoteEventKind::DirectExpression:
        return m.set_note_expression(event.identity, event.lanes);
      case NoteEventKind::NoteOnWithExpression:
        return m.identified_note_on(event.note, event.lanes);
      case NoteEventKind::SmoothedExpression:
        return m.glide_note_expression(event.identity, event.lanes);
      case NoteEventKind::NoteOffWithHold:
        return m.release_note(address, event.hold, event.hold_group);
      case NoteEventKind::ReleaseHoldGroup:
        m.release_hold_group(event.hold_group);
        return true;
    }
    return false;
  }

  // The mono state, with its voice and held notes, is one block of its own,
  // as the pool's arrays are: the storage plan counts it so.
  std::variant<std::unique_ptr<Mono>, Pool> forms_;
};

}  // namespace corvina::synth
