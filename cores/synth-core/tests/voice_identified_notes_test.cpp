// Identified notes in the voice pool: identity-addressed starts, expression,
// releases and per-note holds with their groups.
#include <gtest/gtest.h>

#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/voice/voice_pool.hpp"

namespace corvina::synth {
namespace {

// Test voice for the pool: it makes no sound and just records the last values handed to it, so a
// test can read back what reached a voice. Nothing here ends a release by itself. A released voice
// keeps sounding until a test clears `on` or reset() runs.
struct ExpressiveVoice {
  bool on = false;
  bool in_release = false;
  std::uint8_t key = 0;
  float cents = 0.0f;
  float velocity = 0.0f;
  int starts = 0;
  ExpressionQuad direct{};
  ExpressionQuad smoothed_value{};
  ExpressionQuad smoothed_target{};

  // Stays true through the release, so a voice in release still counts as sounding. released()
  // needs both flags, and an ended voice is therefore neither.
  bool sounding() const { return on; }
  bool released() const { return on && in_release; }
  void start(std::uint8_t k, float c, float v) { start_note(k, ExpressionQuad{}, c, v); }
  void start_note(std::uint8_t k, const ExpressionQuad& q, float c, float v) {
    on = true;
    in_release = false;
    key = k;
    cents = c;
    velocity = v;
    direct = q;
    // Smoothed expression goes back to neutral on a start, so a reused voice carries nothing over
    // from its last note. A smoothed start has to come after this call, or it would be wiped.
    smoothed_value = smoothed_target = ExpressionQuad{};
    ++starts;
  }
  void set_direct_expression(const ExpressionQuad& q) { direct = q; }
  // Value and target jump together here, while a glide moves the target alone. Keeping the two
  // fields apart lets a test tell which call arrived.
  void start_smoothed_expression(const ExpressionQuad& q) { smoothed_value = smoothed_target = q; }
  void glide_smoothed_expression(const ExpressionQuad& q) { smoothed_target = q; }
  void release() { in_release = true; }
  void begin_fade() { in_release = true; }
  void reset() { *this = ExpressiveVoice{}; }
};

using Pool = VoicePool<ExpressiveVoice>;

Pool make_pool(std::size_t n) { return Pool(std::vector<ExpressiveVoice>(n), false); }

IdentifiedNote note(NoteIdentity id, std::uint8_t key, float velocity = 0.8f) {
  IdentifiedNote n;
  n.identity = id;
  n.key = key;
  n.velocity = velocity;
  return n;
}

// The voice index carrying the identity while it sounds, or -1.
int voice_of(Pool& pool, NoteIdentity id) {
  auto view = pool.voice_for(VoiceAddress{id});
  return view ? static_cast<int>(view->index) : -1;
}

// Also false when no voice carries the identity, so a false result alone does not show that the
// note is still held.
bool releasing(Pool& pool, NoteIdentity id) {
  auto view = pool.voice_for(VoiceAddress{id});
  return view && view->voice->released();
}

// Velocity 0.003 on a 0 to 127 scale is 0.381, less than one step. The first two calls return
// false because identity 5 has no voice to release. The later one returns true although it starts
// nothing, because it found a voice.
TEST(VoicePoolIdentified, TinyVelocityIsANoteOffForTheIdentity) {
  Pool pool = make_pool(4);
  EXPECT_FALSE(pool.start_identified_voice(note(5, 60, 0.001f)));
  EXPECT_FALSE(pool.identified_note_on(note(5, 60, 0.001f), ExpressionQuad{}));
  EXPECT_TRUE(pool.is_idle());

  ASSERT_TRUE(pool.start_identified_voice(note(5, 60)));
  EXPECT_TRUE(pool.start_identified_voice(note(5, 60, 0.003f)));  // byte 0: releases identity 5
  EXPECT_TRUE(releasing(pool, 5));
}

TEST(VoicePoolIdentified, SameKeyTwoIdentitiesTakeTwoVoices) {
  Pool pool = make_pool(4);
  ASSERT_TRUE(pool.start_identified_voice(note(1, 60)));
  ASSERT_TRUE(pool.start_identified_voice(note(2, 60)));
  EXPECT_NE(voice_of(pool, 1), voice_of(pool, 2));
  EXPECT_EQ(pool.active_voice_count(), 2u);

  EXPECT_TRUE(pool.release_identified(1, 0, 0));
  EXPECT_TRUE(releasing(pool, 1));
  EXPECT_FALSE(releasing(pool, 2));

  // Identified notes are not plain notes: their key is not sounding and a
  // plain note-off on it leaves them alone.
  EXPECT_FALSE(pool.key_sounding(60));
  pool.note_off(60);
  EXPECT_FALSE(releasing(pool, 2));
}

TEST(VoicePoolIdentified, IdentityStillInReleaseIsRefusedUntilSilent) {
  Pool pool = make_pool(4);
  ASSERT_TRUE(pool.start_identified_voice(note(9, 64)));
  const int first = voice_of(pool, 9);
  ASSERT_TRUE(pool.release_identified(9, 0, 0));
  EXPECT_FALSE(pool.start_identified_voice(note(9, 64)));
  EXPECT_TRUE(pool.release_identified(9, 0, 0));  // already released: true, nothing changes

  // The pool gets no call about this. It sees the end through sounding(), after which the identity
  // is free to start again.
  pool.voice(first).on = false;  // the release ended
  EXPECT_FALSE(pool.holds_note(9));
  EXPECT_FALSE(pool.release_identified(9, 0, 0));
  EXPECT_TRUE(pool.start_identified_voice(note(9, 64)));
  EXPECT_TRUE(pool.holds_note(9));
}

TEST(VoicePoolIdentified, HoldGroupsAndThePedal) {
  struct Case {
    const char* name;
    bool pedal_before_release;
    // Nonzero holds the note past its release until its group is released; 0 asks for no hold.
    std::uint8_t hold;
    std::uint8_t group;
    // Steps after the release; the voice must be released only at the last.
    std::vector<int> releases_groups;  // group releases in order
    bool pedal_up_at_end;
  };
  const std::vector<Case> cases = {
      {"hold in group 3 survives group 2, ends at group 3", false, 1, 3, {2, 3}, false},
      {"hold under the pedal ends at pedal-up after its group", true, 1, 3, {3}, true},
      {"no hold under the pedal ends at pedal-up", true, 0, 0, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool = make_pool(2);
    ASSERT_TRUE(pool.start_identified_voice(note(4, 62)));
    if (c.pedal_before_release) pool.set_sustain(true);
    // True means the identity was found, not that its voice went into release: the next line
    // expects it still held by the pedal or the hold.
    ASSERT_TRUE(pool.release_identified(4, c.hold, c.group));
    EXPECT_FALSE(releasing(pool, 4));
    for (std::size_t i = 0; i < c.releases_groups.size(); ++i) {
      pool.release_hold_group(static_cast<std::uint8_t>(c.releases_groups[i]));
      // With groups {2, 3} and no pedal, i = 0 gives false and i = 1 gives true. With {3} under
      // the pedal it is false even at i = 0, since pedal-up must come after the group. With no
      // groups the loop is skipped and the pedal alone decides.
      const bool last = i + 1 == c.releases_groups.size() && !c.pedal_up_at_end;
      EXPECT_EQ(releasing(pool, 4), last) << "after group " << c.releases_groups[i];
    }
    if (c.pedal_up_at_end) {
      pool.set_sustain(false);
      EXPECT_TRUE(releasing(pool, 4));
    }
  }
}

// Here the pedal goes down after the release. Pedal-up must not end a note whose own hold is still
// waiting for group 7.
TEST(VoicePoolIdentified, HeldVoiceSurvivesThePedal) {
  Pool pool = make_pool(2);
  ASSERT_TRUE(pool.start_identified_voice(note(4, 62)));
  ASSERT_TRUE(pool.release_identified(4, 1, 7));
  pool.set_sustain(true);
  pool.set_sustain(false);
  EXPECT_FALSE(releasing(pool, 4));
  pool.release_hold_group(7);
  EXPECT_TRUE(releasing(pool, 4));
}

TEST(VoicePoolIdentified, ExpressionIsSanitisedAndReachesOnlyItsVoice) {
  Pool pool = make_pool(4);
  IdentifiedNote n = note(11, 70);
  // Out-of-range values land on the nearest limit: pitch 200 becomes 120, 2 becomes 1 and -1
  // becomes 0. NaN becomes 0, which the equality check below can show because NaN never equals
  // itself.
  n.expression = {200.0f, 2.0f, -1.0f, __builtin_nanf("")};
  n.cents = 25.0f;
  ASSERT_TRUE(pool.identified_note_on(n, ExpressionQuad{-300.0f, 0.5f, 0.25f, 9.0f}));
  ASSERT_TRUE(pool.start_identified_voice(note(12, 70)));
  // Taken once as a reference, so the fields can still be read after `on` is cleared, when a
  // lookup by identity no longer finds the voice.
  ExpressiveVoice& v = *pool.voice_for(VoiceAddress{NoteIdentity{11}})->voice;
  EXPECT_EQ(v.direct, (ExpressionQuad{120.0f, 1.0f, 0.0f, 0.0f}));
  EXPECT_EQ(v.smoothed_value, (ExpressionQuad{-120.0f, 0.5f, 0.25f, 1.0f}));
  EXPECT_EQ(v.smoothed_target, v.smoothed_value);
  EXPECT_EQ(v.cents, 25.0f);

  // Infinity turns into 0, not the upper limit, unlike the finite 9 above, which was clamped to 1.
  EXPECT_TRUE(pool.set_note_expression(11, {1.0f, 0.5f, 0.5f, __builtin_inff()}));
  EXPECT_EQ(v.direct, (ExpressionQuad{1.0f, 0.5f, 0.5f, 0.0f}));
  EXPECT_TRUE(pool.glide_note_expression(11, {2.0f, 0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(v.smoothed_target, (ExpressionQuad{2.0f, 0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(v.smoothed_value.pitch, -120.0f);  // only the target moved

  const ExpressiveVoice& other = *pool.voice_for(VoiceAddress{NoteIdentity{12}})->voice;
  EXPECT_EQ(other.direct, ExpressionQuad{});

  // An ended voice takes no more expression.
  v.on = false;
  EXPECT_FALSE(pool.set_note_expression(11, {3.0f, 0, 0, 0}));
  EXPECT_FALSE(pool.glide_note_expression(11, {3.0f, 0, 0, 0}));
  EXPECT_EQ(v.direct, (ExpressionQuad{1.0f, 0.5f, 0.5f, 0.0f}));
}

TEST(VoicePoolIdentified, KeyAboveTheRangePlays127) {
  Pool pool = make_pool(1);
  // 200 fits the key's 8-bit type, so the pool has to do the limiting. Both the voice and the
  // pool's own record must show 127.
  ASSERT_TRUE(pool.start_identified_voice(note(1, 200)));
  EXPECT_EQ(pool.voice(0).key, 127);
  EXPECT_EQ(pool.key_of(0), 127);
}

TEST(VoicePoolIdentified, OperationsDoNotAllocate) {
  Pool pool = make_pool(8);
  // Counting starts after the pool is built, so the allocation of its voices is left out.
  testing::AudioPathCounter counter;
  // Twelve notes on eight voices, none of which ends by itself, so the last four starts run with
  // the pool full. Identity 12 comes last and is the one addressed below.
  for (NoteIdentity id = 1; id <= 12; ++id) pool.identified_note_on(note(id, 60), ExpressionQuad{});
  pool.set_note_expression(12, {1, 0, 0, 0});
  pool.glide_note_expression(12, {1, 0, 0, 0});
  pool.release_identified(12, 1, 2);
  pool.release_hold_group(2);
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

}  // namespace
}  // namespace corvina::synth
