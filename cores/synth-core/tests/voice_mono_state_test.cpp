// The monophonic voice state over a small test voice: note priority, the
// pedal and per-note holds, legato and velocity, the glide, the stack limits
// and the settings checks.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/voice/mono_voice_state.hpp"

namespace corvina::synth {
namespace {

// Plays notes the way a monophonic voice does: a restart or a legato move,
// then the glide aimed at the note's equal-tempered pitch.
struct MonoTestVoice {
  // A legato move leaves on and gate as they are; a restart sets both. release() closes only the
  // gate, so a released voice stays on, ringing, until a test clears on by hand.
  bool on = false;
  bool gate = false;
  std::uint8_t key = 0;
  float cents = 0.0f;
  float velocity = 0.0f;
  int starts = 0;
  int legato_moves = 0;
  // Flags of the latest play_mono_note call, overwritten by each call. They show which of legato,
  // overlap and keep-velocity the state asked for.
  std::uint32_t last_flags = 0;
  ExpressionQuad direct{};
  // Nothing here moves the value towards the target. A start sets both and a glide sets the target
  // alone, so a test can tell the two calls apart by comparing them.
  ExpressionQuad smoothed_value{};
  ExpressionQuad smoothed_target{};
  VoiceGlide glide = VoiceGlide::make(1000.0f);

  bool sounding() const { return on; }
  bool released() const { return on && !gate; }
  void release() { gate = false; }
  // The legato branch never opens the gate, so it relies on the voice already playing. Both
  // branches then fall through to the same expression, key and glide updates.
  void play_mono_note(const HeldNote& n, std::uint32_t flags) {
    last_flags = flags;
    if ((flags & kMonoLegato) != 0) {
      ++legato_moves;
      if ((flags & kMonoKeepVelocity) == 0) velocity = n.velocity;
    } else {
      on = gate = true;
      ++starts;
      velocity = n.velocity;
    }
    // A note without its own direct expression gets a default quad, so nothing carries over from
    // the note before it.
    direct = n.direct_expression_set ? n.direct_expression : ExpressionQuad{};
    key = n.key;
    cents = n.cents;
    // Key 69 is 440 Hz, and twelve keys double or halve it: key 57 gives 220 Hz, which the glide
    // holds as -12 semitones.
    const double frequency = 440.0 * std::exp2((static_cast<double>(key) - 69.0) / 12.0);
    // Cents go in as a fraction of a semitone. The overlap flag goes along because the
    // overlap_only setting needs to know whether another note was still held.
    glide.aim(frequency, static_cast<double>(cents) / 100.0, (flags & kMonoOverlap) != 0);
  }
  void set_glide_law(const MonoSettings& s) { glide.set_law(s); }
  void set_direct_expression(const ExpressionQuad& q) { direct = q; }
  void start_smoothed_expression(const ExpressionQuad& q) { smoothed_value = smoothed_target = q; }
  void glide_smoothed_expression(const ExpressionQuad& q) { smoothed_target = q; }
};

using Mono = MonoVoiceState<MonoTestVoice>;

// Starts from the defaults and changes only the priority and legato, so a test that needs a glide
// law sets those fields itself.
MonoSettings settings(std::uint8_t priority = 0, bool legato = true) {
  MonoSettings s = MonoSettings::defaults();
  s.note_priority = priority;
  s.legato = legato ? 1 : 0;
  return s;
}

// Compares field by field with float equality, so 0 and -0 match while a NaN rate would not even
// match itself.
bool same(const MonoSettings& a, const MonoSettings& b) {
  return a.glide_law == b.glide_law && a.rise == b.rise && a.fall == b.fall && a.legato == b.legato &&
         a.legato_velocity == b.legato_velocity && a.glide_application == b.glide_application &&
         a.note_priority == b.note_priority;
}

// The key the voice plays with its gate open, or -1.
int sounding(const Mono& m) { return m.voice().sounding() && !m.voice().released() ? m.voice().key : -1; }

// Fills in the identity, key and velocity; the other fields keep their defaults unless the caller
// sets them.
IdentifiedNote identified(NoteIdentity id, std::uint8_t key, float velocity = 0.5f) {
  IdentifiedNote n;
  n.identity = id;
  n.key = key;
  n.velocity = velocity;
  return n;
}

// Each step is checked on its own, so an error shows at the step that caused it. Releasing a note
// that is not the chosen one must leave the voice where it is: under highest_key with 60, 64 and
// 62 down, letting go of 60 keeps 64, and letting go of 64 then falls to 62.
TEST(MonoVoiceState, PriorityTables) {
  enum class Op { Press, Release, PedalDown, PedalUp };
  struct Step {
    Op op;
    // The pedal steps ignore this and hold 0 as a filler.
    int key;
    int expect;  // the key sounding after the step, -1 the voice released
  };
  struct Case {
    std::string name;
    std::uint8_t priority;
    std::vector<Step> steps;
  };
  // In the key-held case, 62 is pressed last, so it sounds first. Its note-off leaves it to the
  // pedal, and 64 and then 60 win because their keys are still down. Once 60 is up too, the three
  // notes are equal again and the last pressed, 62, comes back. Pedal up then drops them together.
  const std::vector<Case> cases = {
      {"last 60 64 62",
       0,
       {{Op::Press, 60, 60}, {Op::Press, 64, 64}, {Op::Press, 62, 62}, {Op::Release, 62, 64}, {Op::Release, 64, 60},
        {Op::Release, 60, -1}}},
      {"highest_key 60 64 62",
       1,
       {{Op::Press, 60, 60}, {Op::Press, 64, 64}, {Op::Press, 62, 64}, {Op::Release, 60, 64}, {Op::Release, 64, 62},
        {Op::Release, 62, -1}}},
      {"lowest_key 64 60 62",
       2,
       {{Op::Press, 64, 64}, {Op::Press, 60, 60}, {Op::Press, 62, 60}, {Op::Release, 60, 62}}},
      {"unknown priority acts as last", 9, {{Op::Press, 60, 60}, {Op::Press, 50, 50}, {Op::Release, 50, 60}}},
      {"a key pressed again moves to the top",
       0,
       {{Op::Press, 60, 60}, {Op::Press, 64, 64}, {Op::Press, 60, 60}, {Op::Release, 60, 64}, {Op::Release, 64, -1}}},
      {"key-held notes before pedal-held ones",
       0,
       {{Op::PedalDown, 0, -1}, {Op::Press, 60, 60}, {Op::Press, 64, 64}, {Op::Press, 62, 62}, {Op::Release, 62, 64},
        {Op::Release, 64, 60}, {Op::Release, 60, 62}, {Op::PedalUp, 0, -1}}},
      {"pedal up keeps the key-held note",
       0,
       {{Op::PedalDown, 0, -1}, {Op::Press, 60, 60}, {Op::Press, 64, 64}, {Op::Release, 64, 60}, {Op::PedalUp, 0, 60},
        {Op::Release, 60, -1}}},
  };
  for (const Case& c : cases) {
    // A fresh state for each case keeps held notes and the pedal from leaking into the next one.
    Mono m = Mono::configure(MonoTestVoice{}, settings(c.priority));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const auto key = static_cast<std::uint8_t>(s.key);
      switch (s.op) {
        case Op::Press: EXPECT_TRUE(m.note_on(key, 0.0f, 0.8f)); break;
        // The zeros make this a plain note-off with no hold group, so the pedal alone can keep the
        // note afterwards.
        case Op::Release: EXPECT_TRUE(m.release_note(NoteAddress::of_key(key), 0, 0)); break;
        case Op::PedalDown: m.set_sustain(true); break;
        case Op::PedalUp: m.set_sustain(false); break;
      }
      EXPECT_EQ(sounding(m), s.expect) << c.name << ", step " << i;
    }
  }
}

// Two identities are used because a plain key pressed twice stays one held note. With both notes
// on key 60, neither highest nor lowest can decide, and the later identity 2 must win.
TEST(MonoVoiceState, EqualKeysGoToTheNewerNote) {
  for (const std::uint8_t priority : {1, 2}) {
    Mono m = Mono::configure(MonoTestVoice{}, settings(priority));
    ASSERT_TRUE(m.identified_note_on(identified(1, 60), ExpressionQuad{}));
    ASSERT_TRUE(m.identified_note_on(identified(2, 60), ExpressionQuad{}));
    EXPECT_EQ(m.current(), NoteAddress::of_identity(2)) << int{priority};
  }
}

TEST(MonoVoiceState, LegatoAndVelocity) {
  struct Case {
    const char* name;
    bool legato;
    std::uint8_t velocity_policy;
    int starts;
    float velocity;
    std::uint32_t flags;
  };
  // The overlap flag describes the held notes and not the legato setting: the last case restarts
  // the voice yet still carries it, because 60 is down when 64 arrives. Keep-velocity comes only
  // with legato and policy 0, which leaves 0.25 from the first note in place.
  const Case cases[] = {
      {"legato keeps the first velocity", true, 0, 1, 0.25f, kMonoLegato | kMonoOverlap | kMonoKeepVelocity},
      {"legato follows the note", true, 1, 1, 0.75f, kMonoLegato | kMonoOverlap},
      {"without legato the voice restarts", false, 0, 2, 0.75f, kMonoOverlap},
  };
  for (const Case& c : cases) {
    MonoSettings s = settings(0, c.legato);
    s.legato_velocity = c.velocity_policy;
    Mono m = Mono::configure(MonoTestVoice{}, s);
    m.note_on(60, 0.0f, 0.25f);
    EXPECT_EQ(m.voice().last_flags, 0u) << c.name;  // the first note has nothing to take over
    m.note_on(64, 0.0f, 0.75f);
    EXPECT_EQ(m.voice().starts, c.starts) << c.name;
    EXPECT_EQ(m.voice().velocity, c.velocity) << c.name;
    EXPECT_EQ(m.voice().last_flags, c.flags) << c.name;
    EXPECT_EQ(m.current_key(), 64) << c.name;
  }
}

TEST(MonoVoiceState, GlideJumpsOnTheFirstNoteAndGlidesAfter) {
  struct Case {
    const char* name;
    std::uint8_t application;  // 0 always, 1 overlap_only
    bool release_between;      // all keys up before the second note
    bool glides;
  };
  const Case cases[] = {
      {"always, over a held note", 0, false, true},
      {"always, after every key is up", 0, true, true},
      {"overlap_only, over a held note", 1, false, true},
      {"overlap_only, after every key is up", 1, true, false},
  };
  for (const Case& c : cases) {
    // Legato stays on here, so the second note over a held one is a legato move, while after a
    // release it is a restart. The glide has to behave the same way under "always" in both.
    MonoSettings s = settings();
    s.glide_law = kGlideLinear;
    s.rise = 1000.0f;  // one semitone per sample at the voice's 1000 Hz
    s.fall = 1000.0f;
    s.glide_application = c.application;
    Mono m = Mono::configure(MonoTestVoice{}, s);
    m.note_on(57, 0.0f, 0.5f);  // A3: 12 below 440 Hz
    // The first note has no earlier pitch to leave from, so it lands on its own pitch even where
    // the setting is "always".
    EXPECT_DOUBLE_EQ(m.voice().glide.current_pitch, -12.0) << c.name;
    // The voice is only released here and its glide keeps the pitch -12. That is why "always" can
    // still glide from it, while overlap_only finds no held note and jumps.
    if (c.release_between) m.release_note(NoteAddress::of_key(57), 0, 0);
    m.note_on(61, 0.0f, 0.5f);
    MonoTestVoice& v = m.voice();
    EXPECT_NEAR(v.glide.target_pitch, -8.0, 1e-12) << c.name;
    if (!c.glides) {
      EXPECT_NEAR(v.glide.current_pitch, -8.0, 1e-12) << c.name;
      continue;
    }
    // Aiming sets the target without moving the pitch; only step() moves it. From -12 to -8 is
    // four semitones, so the first step gives -11 and three more arrive.
    EXPECT_DOUBLE_EQ(v.glide.current_pitch, -12.0) << c.name;
    EXPECT_NEAR(v.glide.step(), -11.0, 1e-12) << c.name;
    for (int i = 0; i < 3; ++i) v.glide.step();
    EXPECT_NEAR(v.glide.current_pitch, -8.0, 1e-12) << c.name;
  }
}

// A law is checked as a whole: a refused one leaves the law before it in force, at the glide as
// well as at the voice state.
TEST(MonoVoiceState, GlideLawsAreCheckedAndOffIsLinear) {
  VoiceGlide g = VoiceGlide::make(48000.0f);
  EXPECT_EQ(g.law_state.kind, GlideKind::Linear);
  EXPECT_EQ(g.law_state.rise, 24.0f);
  EXPECT_EQ(g.law_state.fall, 36.0f);
  MonoSettings exp = settings();
  exp.glide_law = kGlideExponential;
  exp.rise = 0.001f;
  exp.fall = 10.0f;
  g.set_law(exp);  // refused: below 0.01 ms
  // The glide was built with the law off and the refused exponential law did not replace it.
  EXPECT_EQ(g.law.glide_law, kGlideOff);
  MonoSettings lin = settings();
  lin.glide_law = kGlideLinear;
  lin.rise = 5.0f;
  // Negative zero compares equal to zero, so it is accepted as a fall rate, unlike the -1 used
  // further down.
  lin.fall = -0.0f;
  g.set_law(lin);
  EXPECT_EQ(g.law.glide_law, kGlideLinear);
  EXPECT_EQ(g.law_state.fall, 0.0f);

  // Invalid laws: the defaults at construction, a refusal afterwards.
  MonoSettings bad = settings(1, false);
  bad.glide_law = kGlideLinear;
  bad.rise = -1.0f;
  // One bad rise replaces the whole set, so the priority and legato passed with it are dropped
  // too.
  Mono m = Mono::configure(MonoTestVoice{}, bad);
  EXPECT_TRUE(same(m.settings(), MonoSettings::defaults()));
  MonoSettings good = settings(2, false);
  ASSERT_TRUE(m.set_settings(good));
  m.note_on(60, 0.0f, 0.5f);
  // The refusal must touch neither the settings nor the note: the voice goes on playing 60 under
  // the earlier settings.
  EXPECT_FALSE(m.set_settings(bad));
  EXPECT_TRUE(same(m.settings(), good));
  EXPECT_EQ(sounding(m), 60);
  // The fall rate stays at 1 throughout, leaving the rise or the kind as the reason for refusal: a
  // linear rate too high, a NaN, an exponential time just past 60000, and an unknown kind.
  for (const auto& [kind, rise] : std::vector<std::pair<std::uint32_t, float>>{
           {kGlideLinear, 1.5e9f}, {kGlideLinear, __builtin_nanf("")}, {kGlideExponential, 60001.0f}, {7, 1.0f}}) {
    MonoSettings s = settings();
    s.glide_law = kind;
    s.rise = rise;
    s.fall = 1.0f;
    EXPECT_FALSE(valid_glide_law(s)) << kind << " " << rise;
  }
}

TEST(MonoVoiceState, SettingsChangeReselects) {
  Mono m = Mono::configure(MonoTestVoice{}, settings(0));
  m.note_on(60, 0.0f, 0.5f);
  m.note_on(64, 0.0f, 0.5f);
  m.note_on(62, 0.0f, 0.5f);
  EXPECT_EQ(sounding(m), 62);
  // No note event follows the change, so set_settings itself must choose again among the held
  // notes: 62 was the last pressed, 64 is the highest.
  ASSERT_TRUE(m.set_settings(settings(1)));
  EXPECT_EQ(sounding(m), 64);
}

TEST(MonoVoiceState, TheStackLimits) {
  Mono m = Mono::configure(MonoTestVoice{}, settings());
  for (int k = 0; k < 128; ++k) ASSERT_TRUE(m.note_on(static_cast<std::uint8_t>(k), 0.0f, 0.5f));
  // The identities share key 10 and still take a place each, on top of key 10's plain note: 128 +
  // 64 = 192.
  for (NoteIdentity id = 1; id <= 64; ++id) ASSERT_TRUE(m.identified_note_on(identified(id, 10), {}));
  ASSERT_EQ(m.held().count(), 192u);
  EXPECT_FALSE(m.identified_note_on(identified(65, 20), {}));  // the 193rd note
  EXPECT_EQ(m.held().count(), 192u);
  // The refused note must not have displaced the one that was playing.
  EXPECT_EQ(m.current(), NoteAddress::of_identity(64));

  // In the stack above both limits are reached together. Here the stack has room, so the refusal
  // comes from the limit on identified notes, and a plain key still fits as the 65th note.
  Mono few = Mono::configure(MonoTestVoice{}, settings());
  for (NoteIdentity id = 1; id <= 64; ++id) ASSERT_TRUE(few.identified_note_on(identified(id, 10), {}));
  EXPECT_FALSE(few.identified_note_on(identified(65, 20), {}));  // the 65th identified note
  EXPECT_TRUE(few.note_on(20, 0.0f, 0.5f));
  EXPECT_EQ(few.held().count(), 65u);
}

TEST(MonoVoiceState, IdentifiedNotesAndHolds) {
  Mono m = Mono::configure(MonoTestVoice{}, settings());
  IdentifiedNote n = identified(7, 60);
  n.expression = {200.0f, 0.5f, 0.0f, 0.0f};
  ASSERT_TRUE(m.identified_note_on(n, {1.0f, 2.0f, 0.0f, 0.0f}));
  EXPECT_FALSE(m.identified_note_on(n, {}));  // the identity is held
  // The pitch of 200 is limited to 120. Since the refused duplicate came before this check, it
  // also shows that the duplicate left the playing note's expression alone.
  EXPECT_EQ(m.voice().direct, (ExpressionQuad{120.0f, 0.5f, 0.0f, 0.0f}));
  // The second component is limited to 1; the rest pass through.
  EXPECT_EQ(m.voice().smoothed_value, (ExpressionQuad{1.0f, 1.0f, 0.0f, 0.0f}));
  EXPECT_FALSE(m.key_sounding(60));  // identified notes are not key notes
  EXPECT_TRUE(m.holds_note(7));

  EXPECT_TRUE(m.set_note_expression(7, {3.0f, 0, 0, 0}));
  EXPECT_EQ(m.voice().direct.pitch, 3.0f);
  // Gliding moves the target only, so the smoothed value stays at the 1 it started with.
  EXPECT_TRUE(m.glide_note_expression(7, {4.0f, 0, 0, 0}));
  EXPECT_EQ(m.voice().smoothed_target.pitch, 4.0f);
  EXPECT_EQ(m.voice().smoothed_value.pitch, 1.0f);
  EXPECT_FALSE(m.set_note_expression(8, {}));

  // A held note-off in group 3: group 2 does nothing, group 3 ends it.
  ASSERT_TRUE(m.release_note(NoteAddress::of_identity(7), 1, 3));
  EXPECT_EQ(sounding(m), 60);
  m.release_hold_group(2);
  EXPECT_EQ(sounding(m), 60);
  m.release_hold_group(3);
  EXPECT_EQ(sounding(m), -1);
  EXPECT_EQ(m.held().count(), 0u);
  // The stack is empty, but the identity still counts as held while the voice rings with it.
  EXPECT_TRUE(m.holds_note(7));
  // The voice still rings in its release: the note-off is answered, the
  // identity cannot start again until the voice is silent.
  EXPECT_TRUE(m.release_note(NoteAddress::of_identity(7), 0, 0));
  EXPECT_FALSE(m.identified_note_on(identified(7, 62), {}));
  // Ends the release by hand. From here the identity is unknown to a note-off and free to start
  // again.
  m.voice().on = false;
  EXPECT_FALSE(m.release_note(NoteAddress::of_identity(7), 0, 0));
  EXPECT_TRUE(m.identified_note_on(identified(7, 62), {}));
}

// The pedal and a hold group keep a note independently, and it ends when the last of them lets go,
// in either order.
TEST(MonoVoiceState, HoldUnderThePedal) {
  Mono m = Mono::configure(MonoTestVoice{}, settings());
  m.set_sustain(true);
  m.identified_note_on(identified(1, 60), {});
  m.release_note(NoteAddress::of_identity(1), 1, 4);
  m.release_hold_group(4);  // the pedal still keeps it
  EXPECT_EQ(sounding(m), 60);
  m.set_sustain(false);
  EXPECT_EQ(sounding(m), -1);

  // A hold outlasts the pedal.
  Mono h = Mono::configure(MonoTestVoice{}, settings());
  h.identified_note_on(identified(1, 60), {});
  h.set_sustain(true);
  h.release_note(NoteAddress::of_identity(1), 1, 4);
  h.set_sustain(false);
  EXPECT_EQ(sounding(h), 60);
  h.release_hold_group(4);
  EXPECT_EQ(sounding(h), -1);
}

TEST(MonoVoiceState, KeySoundingAndZeroVelocity) {
  Mono m = Mono::configure(MonoTestVoice{}, settings());
  EXPECT_FALSE(m.note_on(60, 0.0f, 0.001f));  // a note-off for a key not held
  // Keys above 127 are limited to 127, for notes and for queries alike: 200 starts 127, and asking
  // for 250 finds it.
  ASSERT_TRUE(m.note_on(200, 0.0f, 0.5f));
  EXPECT_TRUE(m.key_sounding(127));
  EXPECT_TRUE(m.key_sounding(250));
  EXPECT_FALSE(m.key_sounding(60));
  EXPECT_TRUE(m.note_on(127, 0.0f, 0.0f));  // velocity 0 releases
  EXPECT_EQ(sounding(m), -1);
}

TEST(MonoVoiceState, OperationsDoNotAllocate) {
  Mono m = Mono::configure(MonoTestVoice{}, settings());
  // Created after configure, so building the state stays out of the count. Results are ignored
  // below because only the audio path's behaviour is measured.
  testing::AudioPathCounter counter;
  for (int k = 0; k < 100; ++k) m.note_on(static_cast<std::uint8_t>(k), 0.0f, 0.5f);
  m.set_sustain(true);
  for (int k = 0; k < 50; ++k) m.release_note(NoteAddress::of_key(static_cast<std::uint8_t>(k)), 0, 0);
  m.identified_note_on(identified(3, 40), {});
  m.glide_note_expression(3, {1, 0, 0, 0});
  m.release_note(NoteAddress::of_identity(3), 1, 1);
  m.set_sustain(false);
  m.release_hold_group(1);
  m.set_settings(settings(2));
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

}  // namespace
}  // namespace corvina::synth
