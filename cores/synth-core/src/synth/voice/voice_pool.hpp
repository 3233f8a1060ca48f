#pragma once
// Polyphonic voice manager shared by the piano and the instrument models.
//
// Sections: voice requirements · side-table records · VoicePool (allocation,
// note-off, pedal, bulk operations, queries).
//
// The pool owns n preallocated voices of one type and decides which voice a
// note takes (reuse the key's newest voice, else the oldest free, else steal
// the oldest released, else the oldest sounding), which voice a note-off
// releases (the newest held one on the key) and which voices the pedal keeps.
// Nothing here allocates after construction.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sync/fatal.hpp"
#include "synth/instrument/instrument.hpp"

namespace corvina::synth {

// What a voice type gives the pool.
template <typename V>
concept PoolVoice = requires(V voice, const V cvoice, std::uint8_t key, float cents, float velocity) {
  { cvoice.sounding() } -> std::convertible_to<bool>;
  { cvoice.released() } -> std::convertible_to<bool>;  // sounding, but past its held phase
  voice.start(key, cents, velocity);
  voice.release();
  voice.begin_fade();  // ramp down quickly, then go idle by itself
  voice.reset();       // silent at once, back to the built state
};

// What a voice gives the pool's identified-note operations: a start with the
// note's direct expression, and its direct and smoothed expression lanes.
template <typename V>
concept ExpressiveVoice = PoolVoice<V> && requires(V voice, std::uint8_t key, const ExpressionQuad& q, float f) {
  voice.start_note(key, q, f, f);        // restart with the direct expression
  voice.set_direct_expression(q);        // direct lanes, at once
  voice.start_smoothed_expression(q);    // smoothed lanes: value and target
  voice.glide_smoothed_expression(q);    // smoothed lanes: targets only
};

// What a voice gives checkpoints and cold frames: a layout that must agree
// for state to be copied, a full state copy that fails on unequal layouts,
// and a copy of its activation record (note activation count and note data).
template <typename V>
concept CheckpointVoice = requires(V voice, const V other) {
  { other.layout() == other.layout() } -> std::convertible_to<bool>;
  { voice.copy_state_from(other) } -> std::convertible_to<bool>;
  voice.copy_activation_from(other);
};

// One flag per voice of a cold frame: whether it was sounding when the frame
// was taken.
struct ColdFrameFlags {
  static constexpr std::size_t kVoices = 64;
  std::uint64_t bits = 0;
  bool test(std::size_t i) const noexcept { return i < kVoices && ((bits >> i) & 1u) != 0; }
  void set(std::size_t i, bool on) noexcept {
    if (i >= kVoices) return;
    bits = on ? (bits | (std::uint64_t{1} << i)) : (bits & ~(std::uint64_t{1} << i));
  }
};

struct VoiceHold {
  std::uint8_t key_held = 0;   // 1 while the note's key or identity is down
  std::uint8_t hold_flag = 0;  // non-zero while a per-note hold keeps the voice
  std::uint8_t hold_group = 0;
};

// The counts of every side table; must match the voices handed over.
struct VoiceStoragePlan {
  std::size_t voice_count = 0;
};

// Which voice `voice_for` looks up.
struct NewestSoundingVoice {};
struct VoiceIndex {
  std::size_t index = 0;
};
using VoiceAddress = std::variant<NewestSoundingVoice, VoiceIndex, NoteIdentity>;

template <typename V>
struct VoiceView {
  std::optional<NoteIdentity> identity;
  bool released = false;  // sounding but no longer held
  std::size_t index = 0;
  std::uint8_t key = 0;
  V* voice = nullptr;
};

template <PoolVoice V>
class VoicePool {
 public:
  // Control thread; may allocate. The plan must count exactly the voices.
  VoicePool(VoiceStoragePlan plan, std::vector<V> voices, bool new_voice_per_note)
      : voices_(std::move(voices)), new_voice_per_note_(new_voice_per_note) {
    sync::ensure(plan.voice_count == voices_.size(), "voice storage plan does not match the voice count");
    size_tables();
  }

 private:
  void size_tables() {
    keys_.assign(voices_.size(), 0);
    identities_.assign(voices_.size(), std::nullopt);
    stamps_.assign(voices_.size(), 0);
    holds_.assign(voices_.size(), VoiceHold{});
  }

 public:
  VoicePool(std::vector<V> voices, bool new_voice_per_note)
      : voices_(std::move(voices)), new_voice_per_note_(new_voice_per_note) {
    size_tables();
  }

  // ---- notes (audio thread; no alloc, no lock) ----

  // A plain note-on: reuse the key's newest voice unless new-voice-per-note.
  // Returns the index started, none for an empty pool.
  std::optional<std::size_t> note_on(std::uint8_t key, float cents, float velocity) noexcept {
    auto index = allocate(key, /*reuse_key=*/true);
    if (!index) return std::nullopt;
    begin_note(*index, key, std::nullopt);
    voices_[*index].start(key, cents, velocity);
    return index;
  }

  // An identified note-on never reuses a key's voice.
  std::optional<std::size_t> note_on_identified(NoteIdentity identity, std::uint8_t key, float cents,
                                                float velocity) noexcept {
    auto index = allocate(key, /*reuse_key=*/false);
    if (!index) return std::nullopt;
    begin_note(*index, key, identity);
    voices_[*index].start(key, cents, velocity);
    return index;
  }

  // ---- identified notes (audio thread; no alloc, no lock) ----
  // A note's identity picks its voice; its key plays no part in finding it.

  // Refused while the identity still sounds, even in its release.
  bool start_identified_voice(const IdentifiedNote& note) noexcept
    requires ExpressiveVoice<V>
  {
    if (velocity_byte(note.velocity) == 0) return release_identified(note.identity, 0, 0);
    if (sounding_with(note.identity)) return false;
    auto index = allocate(0, /*reuse_key=*/false);
    if (!index) return false;
    const std::uint8_t key = note.key > 127 ? 127 : note.key;
    begin_note(*index, key, note.identity);
    voices_[*index].start_note(key, note.expression.sanitized(), note.cents, note.velocity);
    return true;
  }

  bool identified_note_on(const IdentifiedNote& note, const ExpressionQuad& start) noexcept
    requires ExpressiveVoice<V>
  {
    if (velocity_byte(note.velocity) == 0) return release_identified(note.identity, 0, 0);
    if (!start_identified_voice(note)) return false;
    const auto index = sounding_with(note.identity);
    if (!index) sync::fatal("new identified voice");
    voices_[*index].start_smoothed_expression(start.sanitized());
    return true;
  }

  bool set_note_expression(NoteIdentity identity, const ExpressionQuad& lanes) noexcept
    requires ExpressiveVoice<V>
  {
    const auto index = sounding_with(identity);
    if (!index) return false;
    voices_[*index].set_direct_expression(lanes.sanitized());
    return true;
  }

  bool glide_note_expression(NoteIdentity identity, const ExpressionQuad& lanes) noexcept
    requires ExpressiveVoice<V>
  {
    const auto index = sounding_with(identity);
    if (!index) return false;
    voices_[*index].glide_smoothed_expression(lanes.sanitized());
    return true;
  }

  // With a hold flag, or under the pedal, the voice keeps sounding.
  bool release_identified(NoteIdentity identity, std::uint8_t hold_flag, std::uint8_t hold_group) noexcept {
    const auto index = sounding_with(identity);
    if (!index) return false;
    V& voice = voices_[*index];
    if (voice.released()) return true;
    holds_[*index] = VoiceHold{0, hold_flag, hold_group};
    if (hold_flag == 0 && !sustain_down_) voice.release();
    return true;
  }

  void release_hold_group(std::uint8_t group) noexcept {
    for (std::size_t i = 0; i < voices_.size(); ++i) {
      VoiceHold& hold = holds_[i];
      if (hold.hold_flag == 0 || hold.hold_group != group) continue;
      hold.hold_flag = 0;
      if (!sustain_down_ && hold.key_held == 0 && voices_[i].sounding() && !voices_[i].released())
        voices_[i].release();
    }
  }

  // An ended voice keeps its identity entry until reused, but no longer holds
  // the note.
  bool holds_note(NoteIdentity identity) const noexcept { return sounding_with(identity).has_value(); }

  // Releases the newest held voice on the key (or leaves it to the pedal).
  void note_off(std::uint8_t key) noexcept {
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < voices_.size(); ++i) {
      if (identities_[i] || keys_[i] != key) continue;
      if (!voices_[i].sounding() || voices_[i].released()) continue;
      if (!chosen || stamps_[i] > stamps_[*chosen]) chosen = i;
    }
    if (!chosen) return;
    holds_[*chosen].key_held = 0;
    holds_[*chosen].hold_flag = 0;
    if (!sustain_down_) voices_[*chosen].release();
  }

  // The piano's note-off: every held voice on the key.
  void release_key(std::uint8_t key) noexcept {
    for (std::size_t i = 0; i < voices_.size(); ++i) {
      if (identities_[i] || keys_[i] != key) continue;
      if (!voices_[i].sounding() || voices_[i].released()) continue;
      holds_[i].key_held = 0;
      holds_[i].hold_flag = 0;
      if (!sustain_down_) voices_[i].release();
    }
  }

  void set_sustain(bool down) noexcept {
    if (down == sustain_down_) return;
    sustain_down_ = down;
    if (down) return;
    for (std::size_t i = 0; i < voices_.size(); ++i) {
      if (holds_[i].key_held != 0 || holds_[i].hold_flag != 0) continue;
      if (voices_[i].sounding() && !voices_[i].released()) voices_[i].release();
    }
  }

  // ---- bulk (audio thread; no alloc, no lock) ----

  void release_all() noexcept {
    clear_holds();
    for (auto& voice : voices_) {
      if (voice.sounding() && !voice.released()) voice.release();
    }
  }

  void silence_all() noexcept {
    clear_holds();
    for (auto& voice : voices_) {
      if (voice.sounding()) voice.begin_fade();
    }
  }

  void reset() noexcept {
    stamp_counter_ = 0;
    for (std::size_t i = 0; i < voices_.size(); ++i) {
      keys_[i] = 0;
      identities_[i] = std::nullopt;
      stamps_[i] = 0;
      holds_[i] = VoiceHold{};
      voices_[i].reset();
    }
    sustain_down_ = false;
  }

  // ---- checkpoints and cold frames (audio thread; no alloc, no lock) ----

  // Every side table has one entry per voice.
  bool tables_match() const noexcept {
    const std::size_t n = voices_.size();
    return keys_.size() == n && identities_.size() == n && stamps_.size() == n && holds_.size() == n;
  }

  bool same_layouts(const VoicePool& other) const noexcept
    requires CheckpointVoice<V>
  {
    if (voices_.size() != other.voices_.size() || !tables_match() || !other.tables_match()) return false;
    for (std::size_t i = 0; i < voices_.size(); ++i)
      if (!(voices_[i].layout() == other.voices_[i].layout())) return false;
    return true;
  }

  // ---- mapping installs (audio thread; no alloc, no lock) ----
  // Whether a mapping install plan fits every voice: `fits(voice, i)`
  // answers for voice i, which takes row i of the plan. A plan of fewer rows
  // than the pool has voices is fatal.
  template <typename Fits>
  bool layout_matches(std::size_t plan_rows, Fits&& fits) const noexcept {
    if (plan_rows < voices_.size()) sync::fatal("mapping install plan has a row for every pool voice");
    for (std::size_t i = 0; i < voices_.size(); ++i)
      if (!fits(voices_[i], i)) return false;
    return true;
  }

  // The whole pool from a saved twin: voices, then which voice each note
  // holds and which the next note takes.
  void copy_checkpoint(const VoicePool& from) noexcept
    requires CheckpointVoice<V>
  {
    if (voices_.size() != from.voices_.size()) {
      sync::fatal(counts_text("checkpoint voice counts must match", voices_.size(), from.voices_.size()));
    }
    if (!tables_match() || !from.tables_match()) sync::fatal("checkpoint bookkeeping must match the voice count");
    for (std::size_t i = 0; i < voices_.size(); ++i) {
      if (!voices_[i].copy_state_from(from.voices_[i])) sync::fatal("all voices admitted before copying any state");
    }
    keys_ = from.keys_;
    identities_ = from.identities_;
    stamps_ = from.stamps_;
    stamp_counter_ = from.stamp_counter_;
    new_voice_per_note_ = from.new_voice_per_note_;
    holds_ = from.holds_;
    sustain_down_ = from.sustain_down_;
  }

  // Takes a cold frame of the live voices into `twin`: sounding voices in
  // full, silent ones at most by their activation record.
  void copy_frame(VoicePool& twin, ColdFrameFlags& flags, bool copy_activation) const noexcept
    requires CheckpointVoice<V>
  {
    if (voices_.size() != twin.voices_.size()) sync::fatal("cold frame voice counts");
    for (std::size_t i = 0; i < voices_.size() && i < ColdFrameFlags::kVoices; ++i) {
      const bool sounding = voices_[i].sounding();
      flags.set(i, sounding);
      if (sounding) {
        if (!twin.voices_[i].copy_state_from(voices_[i])) sync::fatal("private frame twins retain exact resources");
      } else if (copy_activation) {
        twin.voices_[i].copy_activation_from(voices_[i]);
      }
    }
  }

  // Returns a cold frame from `twin` after its block succeeded. The side
  // tables are not part of a frame: staged rendering leaves them alone.
  void copy_frame_back(const VoicePool& twin, const ColdFrameFlags& flags, bool copy_activation) noexcept
    requires CheckpointVoice<V>
  {
    if (voices_.size() != twin.voices_.size()) sync::fatal("cold frame voice counts");
    for (std::size_t i = 0; i < voices_.size() && i < ColdFrameFlags::kVoices; ++i) {
      if (flags.test(i)) {
        if (!voices_[i].copy_state_from(twin.voices_[i])) sync::fatal("private frame twins retain exact resources");
      } else if (copy_activation) {
        voices_[i].copy_activation_from(twin.voices_[i]);
      }
    }
  }

  // ---- queries (any thread that owns the pool; no alloc, no lock) ----

  bool key_sounding(std::uint8_t key) const noexcept {
    for (std::size_t i = 0; i < voices_.size(); ++i) {
      if (!identities_[i] && keys_[i] == key && voices_[i].sounding()) return true;
    }
    return false;
  }
  std::size_t active_voice_count() const noexcept {
    std::size_t count = 0;
    for (const auto& voice : voices_) count += voice.sounding() ? 1 : 0;
    return count;
  }
  bool is_idle() const noexcept {
    for (const auto& voice : voices_) {
      if (voice.sounding()) return false;
    }
    return true;
  }

  std::optional<VoiceView<V>> voice_for(const VoiceAddress& address) noexcept {
    std::optional<std::size_t> found;
    if (std::holds_alternative<NewestSoundingVoice>(address)) {
      for (std::size_t i = 0; i < voices_.size(); ++i) {
        if (voices_[i].sounding() && (!found || stamps_[i] > stamps_[*found])) found = i;
      }
    } else if (auto* index = std::get_if<VoiceIndex>(&address)) {
      if (index->index < voices_.size() && voices_[index->index].sounding()) found = index->index;
    } else {
      const NoteIdentity identity = std::get<NoteIdentity>(address);
      for (std::size_t i = 0; i < voices_.size() && !found; ++i) {
        if (voices_[i].sounding() && identities_[i] == identity) found = i;
      }
    }
    if (!found) return std::nullopt;
    const std::size_t i = *found;
    const bool held = holds_[i].key_held != 0 || holds_[i].hold_flag != 0;
    return VoiceView<V>{identities_[i], !held, i, keys_[i], &voices_[i]};
  }

  std::size_t size() const noexcept { return voices_.size(); }
  V& voice(std::size_t i) noexcept { return voices_[i]; }
  const V& voice(std::size_t i) const noexcept { return voices_[i]; }
  std::vector<V>& voices() noexcept { return voices_; }
  const std::vector<V>& voices() const noexcept { return voices_; }

  std::uint8_t key_of(std::size_t i) const noexcept { return keys_[i]; }
  const std::optional<NoteIdentity>& identity_of(std::size_t i) const noexcept { return identities_[i]; }
  std::uint64_t stamp_of(std::size_t i) const noexcept { return stamps_[i]; }
  VoiceHold& hold_of(std::size_t i) noexcept { return holds_[i]; }
  const VoiceHold& hold_of(std::size_t i) const noexcept { return holds_[i]; }
  bool sustain_down() const noexcept { return sustain_down_; }
  bool new_voice_per_note() const noexcept { return new_voice_per_note_; }
  bool retrigger_reuses_voice() const noexcept { return !new_voice_per_note_; }

 private:
  // One pass tracking all four candidates; strict comparisons, so equal
  // stamps go to the lower index.
  std::optional<std::size_t> allocate(std::uint8_t key, bool reuse_key) const noexcept {
    std::optional<std::size_t> same_key, free, releasing, oldest;
    const bool track_same_key = reuse_key && !new_voice_per_note_;
    for (std::size_t i = 0; i < voices_.size(); ++i) {
      const bool sounding = voices_[i].sounding();
      const std::uint64_t stamp = stamps_[i];
      if (!sounding) {
        if (!free || stamp < stamps_[*free]) free = i;
        continue;
      }
      if (track_same_key && !identities_[i] && keys_[i] == key && (!same_key || stamp > stamps_[*same_key])) {
        same_key = i;
      }
      if (voices_[i].released() && (!releasing || stamp < stamps_[*releasing])) releasing = i;
      if (!oldest || stamp < stamps_[*oldest]) oldest = i;
    }
    if (same_key) return same_key;
    if (free) return free;
    if (releasing) return releasing;
    return oldest;
  }

  void begin_note(std::size_t i, std::uint8_t key, std::optional<NoteIdentity> identity) noexcept {
    stamp_counter_ += 1;
    stamps_[i] = stamp_counter_;
    keys_[i] = key;
    identities_[i] = identity;
    holds_[i].key_held = 1;
    holds_[i].hold_flag = 0;
  }

  // Only ever built on the way to a fatal assertion.
  static std::string counts_text(std::string_view what, std::size_t ours, std::size_t theirs) {
    return std::string(what) + " (" + std::to_string(ours) + " and " + std::to_string(theirs) + ")";
  }

  // The first sounding voice, in index order, that carries the identity.
  std::optional<std::size_t> sounding_with(NoteIdentity identity) const noexcept {
    for (std::size_t i = 0; i < voices_.size(); ++i) {
      if (identities_[i] == identity && voices_[i].sounding()) return i;
    }
    return std::nullopt;
  }

  void clear_holds() noexcept {
    for (auto& hold : holds_) hold = VoiceHold{};
    sustain_down_ = false;
  }

  std::vector<V> voices_;
  std::vector<std::uint8_t> keys_;
  std::vector<std::optional<NoteIdentity>> identities_;
  std::vector<std::uint64_t> stamps_;
  std::vector<VoiceHold> holds_;
  std::uint64_t stamp_counter_ = 0;
  bool new_voice_per_note_ = false;
  bool sustain_down_ = false;
};

}  // namespace corvina::synth
