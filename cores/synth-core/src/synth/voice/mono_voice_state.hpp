#pragma once
// The voice management of a monophonic instrument: one voice and the stack
// of held notes (oldest first), from which the note priority picks the note
// that sounds. Pressing and releasing moves the voice between notes, by a
// restart or, with legato, by a pitch change; releasing the last note
// releases the voice. Notes kept only by the pedal or a per-note hold sound
// only when no key is down.
//
// Sections: voice requirements · held notes · MonoVoiceState (notes,
// expression, pedal and holds, queries).
//
// Everything but `configure` runs on the audio thread; no alloc, no lock.
#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <utility>

#include "sync/fatal.hpp"
#include "synth/instrument/instrument.hpp"
#include "synth/voice/voice_glide.hpp"

namespace corvina::synth {

struct NoteAddress {
  enum class Kind : std::uint8_t { Key = 0, Identity = 1 };
  Kind kind = Kind::Key;
  std::uint8_t key = 0;
  NoteIdentity identity = 0;

  static constexpr NoteAddress of_key(std::uint8_t key) noexcept { return {Kind::Key, key, 0}; }
  static constexpr NoteAddress of_identity(NoteIdentity id) noexcept { return {Kind::Identity, 0, id}; }
  friend constexpr bool operator==(const NoteAddress& a, const NoteAddress& b) noexcept {
    if (a.kind != b.kind) return false;
    return a.kind == Kind::Key ? a.key == b.key : a.identity == b.identity;
  }
};

struct HeldNote {
  bool direct_expression_set = false;
  ExpressionQuad direct_expression{};
  float cents = 0.0f;
  float velocity = 0.0f;  // as received
  std::uint8_t key = 0;   // clamped to 127
  NoteAddress address{};
  ExpressionQuad smoothed_expression{};
  bool key_held = true;
  std::uint8_t hold_flag = 0;
  std::uint8_t hold_group = 0;
};

// Flags of `play_mono_note`.
inline constexpr std::uint32_t kMonoLegato = 1u << 0;
inline constexpr std::uint32_t kMonoOverlap = 1u << 8;
inline constexpr std::uint32_t kMonoKeepVelocity = 1u << 16;

// What the one voice gives the state.
template <typename V>
concept MonoVoice = requires(V voice, const V cvoice, const HeldNote& note, std::uint32_t flags,
                             const MonoSettings& settings, const ExpressionQuad& q) {
  { cvoice.sounding() } -> std::convertible_to<bool>;
  { cvoice.released() } -> std::convertible_to<bool>;  // sounding with its gate closed
  voice.release();                                      // close the gate, envelope to release
  voice.play_mono_note(note, flags);                    // restart or legato move, then aim the glide
  voice.set_glide_law(settings);
  voice.set_direct_expression(q);
  voice.start_smoothed_expression(q);  // value and target at once
  voice.glide_smoothed_expression(q);  // targets only
};

inline constexpr std::size_t kMonoHeldNotes = 192;
inline constexpr std::size_t kMonoIdentifiedNotes = 64;

// The held notes in press order. A fixed array: no allocation ever.
class HeldNotes {
 public:
  std::size_t count() const noexcept { return count_; }
  const HeldNote& at(std::size_t i) const noexcept { return entry(i); }
  HeldNote& at(std::size_t i) noexcept { return const_cast<HeldNote&>(std::as_const(*this).entry(i)); }

  std::optional<std::size_t> find(const NoteAddress& address) const noexcept {
    for (std::size_t i = 0; i < count_; ++i)
      if (entry(i).address == address) return i;
    return std::nullopt;
  }
  std::optional<std::size_t> find_identity(NoteIdentity id) const noexcept {
    return find(NoteAddress::of_identity(id));
  }

  // An equal address moves to the top; refused when the stack (or its share
  // of identified notes) is full.
  bool push(const HeldNote& note) noexcept {
    if (const auto same = find(note.address)) remove(*same);
    if (count_ == kMonoHeldNotes) return false;
    if (note.address.kind == NoteAddress::Kind::Identity) {
      std::size_t identified = 0;
      for (std::size_t i = 0; i < count_; ++i) identified += entry(i).address.kind == NoteAddress::Kind::Identity;
      if (identified == kMonoIdentifiedNotes) return false;
    }
    HeldNote top = note;
    top.key_held = true;
    top.hold_flag = 0;
    entries_[count_++] = top;
    return true;
  }

  // The key is up; the note stays while the pedal or its hold keeps it.
  bool release(const NoteAddress& address, std::uint8_t hold_flag, std::uint8_t hold_group, bool pedal_down) noexcept {
    const auto i = find(address);
    if (!i) return false;
    HeldNote& n = at(*i);
    n.key_held = false;
    n.hold_flag = hold_flag;
    n.hold_group = hold_group;
    if (!pedal_down && hold_flag == 0) remove(*i);
    return true;
  }

  void remove(std::size_t i) noexcept {
    for (std::size_t j = i; j + 1 < count_; ++j) entries_[j] = entries_[j + 1];
    entries_[--count_].reset();
  }
  template <typename Pred>
  void remove_if(Pred pred) noexcept {
    for (std::size_t i = count_; i-- > 0;)
      if (pred(entry(i))) remove(i);
  }

  // Key-held notes first; ties go to the newer note.
  std::optional<std::size_t> select(std::uint8_t priority) const noexcept {
    bool any_key_held = false;
    for (std::size_t i = 0; i < count_; ++i) any_key_held = any_key_held || entry(i).key_held;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < count_; ++i) {
      const HeldNote& n = entry(i);
      if (any_key_held && !n.key_held) continue;
      if (!best) {
        best = i;
        continue;
      }
      const std::uint8_t best_key = entry(*best).key;
      const bool replaces = priority == 1 ? n.key >= best_key : priority == 2 ? n.key <= best_key : true;
      if (replaces) best = i;
    }
    return best;
  }

 private:
  const HeldNote& entry(std::size_t i) const noexcept {
    sync::ensure(i < count_ && entries_[i].has_value(), "occupied");
    return *entries_[i];
  }

  std::array<std::optional<HeldNote>, kMonoHeldNotes> entries_{};
  std::size_t count_ = 0;
};

template <MonoVoice V>
class MonoVoiceState {
 public:
  // An invalid glide law gives the default settings. control thread
  static MonoVoiceState configure(V voice, MonoSettings settings) {
    if (!valid_glide_law(settings)) settings = MonoSettings::defaults();
    voice.set_glide_law(settings);
    return MonoVoiceState(std::move(voice), settings);
  }

  // Refused, changing nothing, when the glide law is not valid.
  bool set_settings(const MonoSettings& settings) noexcept {
    if (!valid_glide_law(settings)) return false;
    const bool was_live = live();
    settings_ = settings;
    voice_.set_glide_law(settings_);
    reselect(std::nullopt, was_live);
    return true;
  }

  // ---- notes ----

  bool note_on(std::uint8_t key, float cents, float velocity) noexcept {
    const NoteAddress address = NoteAddress::of_key(key > 127 ? 127 : key);
    if (velocity_byte(velocity) == 0) return release_note(address, 0, 0);
    const bool was_live = live();
    HeldNote n;
    n.cents = cents;
    n.velocity = velocity;
    n.key = address.key;
    n.address = address;
    if (!held_.push(n)) return false;
    reselect(address, was_live);
    return true;
  }

  bool identified_note_on(const IdentifiedNote& note, const ExpressionQuad& start) noexcept {
    const NoteAddress address = NoteAddress::of_identity(note.identity);
    if (velocity_byte(note.velocity) == 0) return release_note(address, 0, 0);
    if (held_.find(address) || (current_ == address && voice_.sounding())) return false;
    const bool was_live = live();
    HeldNote n;
    n.direct_expression_set = true;
    n.direct_expression = note.expression.sanitized();
    n.cents = note.cents;
    n.velocity = note.velocity;
    n.key = note.key > 127 ? 127 : note.key;
    n.address = address;
    n.smoothed_expression = start.sanitized();
    if (!held_.push(n)) return false;
    reselect(address, was_live);
    return true;
  }

  // Key note-offs and identified note-offs, with or without a hold.
  bool release_note(const NoteAddress& address, std::uint8_t hold_flag, std::uint8_t hold_group) noexcept {
    const bool was_live = live();
    if (held_.release(address, hold_flag, hold_group, pedal_down_)) {
      reselect(std::nullopt, was_live);
      return true;
    }
    return current_ == address && voice_.sounding();
  }

  // ---- expression ----

  bool set_note_expression(NoteIdentity identity, const ExpressionQuad& lanes) noexcept {
    const auto i = held_.find_identity(identity);
    const bool is_current = current_ == NoteAddress::of_identity(identity);
    if (!i && !(is_current && voice_.sounding())) return false;
    const ExpressionQuad q = lanes.sanitized();
    if (i) {
      held_.at(*i).direct_expression = q;
      held_.at(*i).direct_expression_set = true;
    }
    if (is_current) voice_.set_direct_expression(q);
    return true;
  }

  bool glide_note_expression(NoteIdentity identity, const ExpressionQuad& lanes) noexcept {
    const auto i = held_.find_identity(identity);
    const bool is_current = current_ == NoteAddress::of_identity(identity);
    if (!i && !(is_current && voice_.sounding())) return false;
    const ExpressionQuad q = lanes.sanitized();
    if (i) held_.at(*i).smoothed_expression = q;
    if (is_current) voice_.glide_smoothed_expression(q);
    return true;
  }

  // ---- pedal and holds ----

  void set_sustain(bool down) noexcept {
    if (down == pedal_down_) return;
    pedal_down_ = down;
    if (down) return;
    const bool was_live = live();
    held_.remove_if([](const HeldNote& n) { return !n.key_held && n.hold_flag != 1; });
    reselect(std::nullopt, was_live);
  }

  void release_hold_group(std::uint8_t group) noexcept {
    const bool was_live = live();
    if (pedal_down_) {
      for (std::size_t i = 0; i < held_.count(); ++i) {
        HeldNote& n = held_.at(i);
        if (n.hold_flag == 1 && n.hold_group == group) n.hold_flag = 0;
      }
    } else {
      for (std::size_t i = held_.count(); i-- > 0;) {
        HeldNote& n = held_.at(i);
        if (n.hold_flag == 0 || n.hold_group != group) continue;
        n.hold_flag = 0;
        if (!n.key_held) held_.remove(i);
      }
    }
    reselect(std::nullopt, was_live);
  }

  // ---- bulk ----

  // The held stack emptied and the pedal up; the voice is left alone.
  void clear_held() noexcept {
    held_ = HeldNotes{};
    pedal_down_ = false;
  }
  // Back to the built state: no held notes, no current note, the voice reset.
  void reset() noexcept {
    clear_held();
    current_.reset();
    current_key_ = 0;
    voice_.reset();
  }

  // ---- queries ----

  bool holds_note(NoteIdentity identity) const noexcept {
    return held_.find_identity(identity).has_value() ||
           (current_ == NoteAddress::of_identity(identity) && voice_.sounding());
  }
  // The current note is a plain note on the key and the voice sounds.
  bool key_sounding(std::uint8_t key) const noexcept {
    const std::uint8_t k = key > 127 ? 127 : key;
    return current_ && current_->kind == NoteAddress::Kind::Key && current_->key == k && voice_.sounding();
  }

  V& voice() noexcept { return voice_; }
  const V& voice() const noexcept { return voice_; }
  const MonoSettings& settings() const noexcept { return settings_; }
  const std::optional<NoteAddress>& current() const noexcept { return current_; }
  std::uint8_t current_key() const noexcept { return current_key_; }
  const HeldNotes& held() const noexcept { return held_; }
  bool pedal_down() const noexcept { return pedal_down_; }

  // Everything but the voice, from a twin (a checkpoint). The voice's own
  // state is copied by its owner.
  void copy_notes_from(const MonoVoiceState& other) noexcept {
    settings_ = other.settings_;
    current_ = other.current_;
    held_ = other.held_;
    pedal_down_ = other.pedal_down_;
    current_key_ = other.current_key_;
  }

 private:
  MonoVoiceState(V voice, const MonoSettings& settings) : voice_(std::move(voice)), settings_(settings) {}

  // The voice plays a note that is still on the stack.
  bool live() const noexcept {
    return voice_.sounding() && !voice_.released() && current_ && held_.find(*current_).has_value();
  }

  void reselect(std::optional<NoteAddress> trigger, bool was_live) noexcept {
    const auto chosen = held_.select(settings_.note_priority);
    if (!chosen) {
      if (voice_.sounding() && !voice_.released()) voice_.release();
      return;
    }
    const HeldNote& note = held_.at(*chosen);
    // The sounding note stays as it is unless it was pressed again.
    if (current_ == note.address && (!trigger || !(*trigger == note.address))) return;
    std::uint32_t flags = 0;
    const bool legato = was_live && settings_.legato != 0;
    if (legato) flags |= kMonoLegato;
    if (was_live) flags |= kMonoOverlap;
    if (legato && settings_.legato_velocity == 0) flags |= kMonoKeepVelocity;
    voice_.play_mono_note(note, flags);
    voice_.start_smoothed_expression(note.smoothed_expression);
    current_ = note.address;
    current_key_ = note.key;
  }

  V voice_;
  MonoSettings settings_{};
  std::optional<NoteAddress> current_;
  HeldNotes held_{};
  bool pedal_down_ = false;
  std::uint8_t current_key_ = 0;
};

}  // namespace corvina::synth
