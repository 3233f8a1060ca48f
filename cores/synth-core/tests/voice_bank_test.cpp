// The voice bank over a small test voice: shapes, checkpoints and cold
// frames of both forms, and their assertions.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/voice/voice_bank.hpp"

namespace corvina::synth {
namespace {

// Equality covers all four fields, so a change to any one of them makes two voices incompatible
// for a full copy.
struct TestLayout {
  int program = 1;
  std::size_t storage = 64;
  float rate = 48000.0f;
  float internal_rate = 96000.0f;
  friend bool operator==(const TestLayout&, const TestLayout&) = default;
};

// A voice whose "state" is a phase value and whose activation record is a
// counter, so a test can see what a copy took.
struct BankVoice {
  TestLayout shape{};
  bool on = false;
  bool gate = false;
  std::uint8_t key = 0;
  double phase = 0.0;
  // Goes up by one in each start(), so it tells a restarted voice from one that only changed key.
  std::uint64_t activation = 0;
  // Both counters belong to the destination of a copy and are not copied themselves, so they show
  // which kind of copy a voice received and how often.
  int full_copies = 0;
  int activation_copies = 0;

  // pool and mono voice
  bool sounding() const { return on; }
  // Releasing only drops the gate and leaves `on` set, so a released voice still counts as
  // sounding until reset(). The tests below rely on this when a note is still held after its
  // release.
  bool released() const { return on && !gate; }
  void start(std::uint8_t k, float, float) {
    on = gate = true;
    key = k;
    ++activation;
  }
  // Writes the starting expression to the direct lanes only; smoothed and smoothed_target keep
  // their values.
  void start_note(std::uint8_t k, const ExpressionQuad& q, float c, float v) {
    start(k, c, v);
    direct = q;
  }
  void release() { gate = false; }
  void begin_fade() { gate = false; }
  void reset() { on = gate = false; }
  // Without the legato flag the note starts afresh and raises activation. With it only the key
  // changes, and the gate and activation stay as they were.
  void play_mono_note(const HeldNote& n, std::uint32_t flags) {
    if ((flags & kMonoLegato) == 0) start(n.key, n.cents, n.velocity);
    key = n.key;
  }
  void set_glide_law(const MonoSettings&) {}
  // This and the next two setters write to separate fields, so a test can tell which expression
  // path an event took.
  void set_direct_expression(const ExpressionQuad& q) { direct = q; }
  void start_smoothed_expression(const ExpressionQuad& q) { smoothed = q; }
  void glide_smoothed_expression(const ExpressionQuad& q) { smoothed_target = q; }
  ExpressionQuad direct{};
  ExpressionQuad smoothed{};
  ExpressionQuad smoothed_target{};
  // checkpoints
  const TestLayout& layout() const { return shape; }
  // Refuses before writing anything when the layouts differ, so a failed copy leaves the voice
  // unchanged. The expression fields are not part of the copy.
  bool copy_state_from(const BankVoice& other) {
    if (!(shape == other.shape)) return false;
    on = other.on;
    gate = other.gate;
    key = other.key;
    phase = other.phase;
    activation = other.activation;
    ++full_copies;
    return true;
  }
  // Makes no layout check, unlike the full copy; a mismatch goes unnoticed when only the
  // activation is taken.
  void copy_activation_from(const BankVoice& other) {
    activation = other.activation;
    ++activation_copies;
  }
};

using Bank = VoiceBank<BankVoice>;

Bank pool_bank(std::size_t n, TestLayout layout = {}) {
  std::vector<BankVoice> voices(n);
  for (auto& v : voices) v.shape = layout;
  return Bank(VoicePool<BankVoice>(VoiceStoragePlan{n}, std::move(voices), false));
}

Bank mono_bank(TestLayout layout = {}) {
  BankVoice v;
  v.shape = layout;
  return Bank(MonoVoiceState<BankVoice>::configure(v, MonoSettings::defaults()));
}

TEST(VoiceBank, Shapes) {
  struct Case {
    const char* name;
    Bank a;
    Bank b;
    bool same;
  };
  // The mono bank is set against a pool of one voice, so voice count and layout agree and only the
  // form of the bank can tell them apart.
  Case cases[] = {
      {"two 8-voice pools of one program", pool_bank(8), pool_bank(8), true},
      {"8 voices against 7", pool_bank(8), pool_bank(7), false},
      {"another program layout", pool_bank(8), pool_bank(8, {.program = 2}), false},
      {"another internal rate", pool_bank(8), pool_bank(8, {.internal_rate = 192000.0f}), false},
      {"a mono bank and a pool bank", mono_bank(), pool_bank(1), false},
      {"two mono banks", mono_bank(), mono_bank(), true},
      {"mono banks of other storage sizes", mono_bank(), mono_bank({.storage = 65}), false},
  };
  for (Case& c : cases) {
    // Asked in both directions, since the answer must not depend on which bank is the caller.
    EXPECT_EQ(c.a.same_shape(c.b), c.same) << c.name;
    EXPECT_EQ(c.b.same_shape(c.a), c.same) << c.name;
  }
}

// Three keys fill the pool, so key 65 steals voice 0 and leaves voice 1 as the oldest. The
// restored pool can pick voice 1 next only if the checkpoint carried the order of the notes along
// with the voices' state.
TEST(VoiceBank, PoolCheckpointRestoresWhichVoiceTheNextNoteSteals) {
  Bank live = pool_bank(3);
  Bank saved = pool_bank(3);
  VoicePool<BankVoice>& pool = *saved.pool();
  pool.note_on(60, 0.0f, 0.5f);  // voice 0
  pool.note_on(62, 0.0f, 0.5f);  // voice 1
  pool.note_on(64, 0.0f, 0.5f);  // voice 2
  pool.note_on(65, 0.0f, 0.5f);  // steals voice 0
  pool.set_sustain(true);
  pool.voice(1).phase = 0.25;

  live.copy_checkpoint(saved);
  VoicePool<BankVoice>& restored = *live.pool();
  EXPECT_EQ(restored.voice(1).phase, 0.25);
  EXPECT_EQ(restored.key_of(0), 65);
  EXPECT_TRUE(restored.sustain_down());
  EXPECT_TRUE(live.key_sounding(65));
  // Voice 1 is now the oldest: both pools steal it next.
  EXPECT_EQ(restored.note_on(67, 0.0f, 0.5f), std::optional<std::size_t>{1});
  EXPECT_EQ(pool.note_on(67, 0.0f, 0.5f), std::optional<std::size_t>{1});
  // Compared after both pools took key 67, so the stamp given to a new note has to agree as well,
  // not just the saved ones.
  EXPECT_EQ(restored.stamp_of(1), pool.stamp_of(1));
}

// Key 64 takes over the single voice while key 60 stays in the held notes. That is why the count
// is 2 and yet key_sounding(60) is false after the restore.
TEST(VoiceBank, MonoCheckpointCopiesTheNotesAndTheVoice) {
  Bank live = mono_bank();
  Bank saved = mono_bank();
  MonoVoiceState<BankVoice>& m = *saved.mono();
  m.note_on(60, 0.0f, 0.5f);
  m.note_on(64, 0.0f, 0.5f);
  m.set_sustain(true);
  m.voice().phase = 0.5;

  live.copy_checkpoint(saved);
  const MonoVoiceState<BankVoice>& r = *live.mono();
  EXPECT_EQ(r.voice().phase, 0.5);
  EXPECT_EQ(r.held().count(), 2u);
  EXPECT_EQ(r.current(), NoteAddress::of_key(64));
  EXPECT_EQ(r.current_key(), 64);
  EXPECT_TRUE(r.pedal_down());
  EXPECT_TRUE(live.key_sounding(64));
  EXPECT_FALSE(live.key_sounding(60));
}

TEST(VoiceBank, ColdFrameCopiesSoundingVoicesInFull) {
  for (const bool copy_activation : {true, false}) {
    Bank live = pool_bank(6);
    Bank twin = pool_bank(6);
    VoicePool<BankVoice>& pool = *live.pool();
    // Values 10 to 15 are distinct and differ from the twin's initial 0, so each one shows which
    // voice it was copied from.
    for (std::size_t i = 0; i < 6; ++i) pool.voice(i).activation = 10 + i;
    // Set directly instead of through a note-on, which would have chosen the voice itself and
    // raised its activation.
    pool.voice(3).on = pool.voice(3).gate = true;
    pool.voice(3).phase = 0.75;

    ColdFrameFlags flags;
    live.copy_frame(twin, flags, copy_activation);
    // Bit i stands for voice i; with only voice 3 sounding the mask is 8.
    EXPECT_EQ(flags.bits, std::uint64_t{1} << 3);
    const VoicePool<BankVoice>& t = *twin.pool();
    for (std::size_t i = 0; i < 6; ++i) {
      // Voice 3 gets one full copy, which already includes its activation. A silent voice gets at
      // most the activation, so no voice is copied both ways.
      EXPECT_EQ(t.voice(i).full_copies, i == 3 ? 1 : 0) << i;
      EXPECT_EQ(t.voice(i).activation_copies, i != 3 && copy_activation ? 1 : 0) << i;
      EXPECT_EQ(t.voice(i).activation, i == 3 || copy_activation ? 10 + i : 0) << i;
    }
    EXPECT_EQ(t.voice(3).phase, 0.75);

    // The block succeeded: the twin's state comes back the same way.
    twin.pool()->voice(3).phase = 0.875;
    // Voice 2 is silent, so its 99 returns only when activations are copied; otherwise the live
    // voice keeps 10 + 2 = 12.
    twin.pool()->voice(2).activation = 99;
    // Uses the flags that copy_frame filled, so the voices copied out in full are the ones copied
    // back in full.
    pool.copy_frame_back(*twin.pool(), flags, copy_activation);
    EXPECT_EQ(pool.voice(3).phase, 0.875);
    EXPECT_EQ(pool.voice(2).activation, copy_activation ? 99u : 12u);
  }
}

// The mono voice uses bit 0 of the flags. While it is silent the twin takes only the activation,
// and after the note-on the same flags object reports a full copy.
TEST(VoiceBank, MonoColdFrame) {
  Bank live = mono_bank();
  Bank twin = mono_bank();
  ColdFrameFlags flags;
  live.mono()->voice().activation = 4;
  live.copy_frame(twin, flags, true);
  EXPECT_FALSE(flags.test(0));
  EXPECT_EQ(twin.mono()->voice().activation, 4u);
  EXPECT_EQ(twin.mono()->voice().full_copies, 0);

  live.mono()->note_on(60, 0.0f, 0.5f);
  live.copy_frame(twin, flags, true);
  EXPECT_TRUE(flags.test(0));
  EXPECT_EQ(twin.mono()->voice().full_copies, 1);
  EXPECT_TRUE(twin.mono()->voice().sounding());
}

TEST(VoiceBank, KeySoundingAndHeldNotes) {
  Bank mono = mono_bank();
  IdentifiedNote n;
  n.identity = 5;
  n.key = 60;
  n.velocity = 0.5f;
  ASSERT_TRUE(mono.mono()->identified_note_on(n, {}));
  // The counter is an int because a std::uint8_t would wrap at 255 and the loop would not end.
  for (int k = 0; k < 256; ++k) EXPECT_FALSE(mono.key_sounding(static_cast<std::uint8_t>(k))) << k;
  EXPECT_TRUE(mono.holds_note(5));
  EXPECT_FALSE(mono.holds_note(6));

  Bank pool = pool_bank(2);
  pool.pool()->note_on(127, 0.0f, 0.5f);
  EXPECT_TRUE(pool.key_sounding(127));
  // Only key 127 was played; a key above the range is expected to be answered as 127.
  EXPECT_TRUE(pool.key_sounding(200));
  EXPECT_FALSE(pool.holds_note(5));
}

// The same identified-note events through both forms of the bank.
TEST(VoiceBank, RoutesIdentifiedNoteEvents) {
  std::array<double, 128> weights{};
  weights.fill(1.0);
  weights[61] = 0.0;  // an unmapped key
  IdentifiedNote note;
  note.identity = 9;
  note.key = 60;
  note.velocity = 0.5f;
  IdentifiedNote unmapped = note;
  unmapped.identity = 10;
  unmapped.key = 61;
  const ExpressionQuad lanes{2.0f, 0.5f, 0.0f, 0.0f};
  struct Step {
    const char* name;
    InstrumentNoteEvent event;
    bool answer;
    bool holds_9_after;
  };
  // The steps run in order on one bank, so each relies on the state left by those before it. Note
  // 9 is still held after its group is released because the test voice goes on sounding once its
  // gate drops.
  const Step steps[] = {
      {"note-on of an unmapped key", InstrumentNoteEvent::note_on(unmapped), false, false},
      {"note-on", InstrumentNoteEvent::note_on(note), true, true},
      {"the same identity again", InstrumentNoteEvent::note_on_with_expression(note, lanes), false, true},
      {"direct expression", InstrumentNoteEvent::direct_expression(9, lanes), true, true},
      {"smoothed expression", InstrumentNoteEvent::smoothed_expression(9, lanes), true, true},
      {"expression of an unknown identity", InstrumentNoteEvent::direct_expression(11, lanes), false, true},
      {"note-off with hold in group 2", InstrumentNoteEvent::note_off_with_hold(true, 2, 9), true, true},
      {"release of group 1", InstrumentNoteEvent::release_hold_group(1), true, true},
      {"release of group 2", InstrumentNoteEvent::release_hold_group(2), true, true},
      {"note-off of an unknown identity", InstrumentNoteEvent::note_off(12), false, true},
  };
  for (const bool as_mono : {true, false}) {
    Bank bank = as_mono ? mono_bank() : pool_bank(4);
    for (const Step& s : steps) {
      EXPECT_EQ(bank.route_note_event(s.event, weights), s.answer) << s.name << (as_mono ? " (mono)" : " (pool)");
      EXPECT_EQ(bank.holds_note(9), s.holds_9_after) << s.name << (as_mono ? " (mono)" : " (pool)");
    }
    // Group 2 ended the hold: the voice rings out in its release.
    const BankVoice& v = as_mono ? bank.mono()->voice() : bank.pool()->voice(0);
    // The refused unmapped note took no voice, so note 9 sits on voice 0 of the pool.
    EXPECT_TRUE(v.released());
    EXPECT_EQ(v.direct, lanes);
    EXPECT_EQ(v.smoothed_target, lanes);
  }
}

// The routing table of identified note events, written down from the event
// kinds' meanings: each row builds its event from the raw kind byte and
// fields, plays it on a bank that holds note 9 on key 60, and looks at what
// the operation the kind names must have done, in both bank forms.
TEST(VoiceBank, EachEventKindReachesItsOperation) {
  std::array<double, 128> weights{};
  weights.fill(1.0);
  const ExpressionQuad lanes{3.0f, 0.25f, 0.5f, 0.75f};
  // Takes the kind as a raw byte so that the enum's numeric values are tested too. The note fields
  // are filled for every kind, with key 62 set apart from the key 60 of note 9.
  const auto event = [](std::uint8_t kind, NoteIdentity identity, std::uint8_t hold = 0, std::uint8_t group = 0) {
    InstrumentNoteEvent e;
    e.kind = static_cast<NoteEventKind>(kind);
    e.identity = identity;
    e.hold = hold;
    e.hold_group = group;
    e.note.identity = identity;
    e.note.key = 62;
    e.note.velocity = 0.5f;
    return e;
  };
  // `before` is an optional event that prepares the bank, such as the hold that a group release
  // needs. `check` is a plain function pointer, so its lambdas cannot capture and receive the
  // lanes as an argument.
  struct Row {
    const char* meaning;
    std::optional<InstrumentNoteEvent> before;
    InstrumentNoteEvent event;
    bool answer;
    // On the voice of note 9 (`held`) and the voice a new note 10 took.
    void (*check)(const BankVoice& held, const BankVoice* started, const ExpressionQuad& lanes);
  };
  InstrumentNoteEvent with_lanes = event(2, 9);
  with_lanes.lanes = lanes;
  InstrumentNoteEvent smoothed = event(4, 9);
  smoothed.lanes = lanes;
  InstrumentNoteEvent started_with = event(3, 10);
  started_with.lanes = lanes;
  const Row rows[] = {
      {"0: start a voice for the identity", std::nullopt, event(0, 10), true,
       [](const BankVoice&, const BankVoice* started, const ExpressionQuad&) {
         // A fatal failure returns from this lambda only, which protects the reads below; the loop
         // then carries on with the next row.
         ASSERT_NE(started, nullptr);
         EXPECT_EQ(started->key, 62);
         EXPECT_EQ(started->smoothed, ExpressionQuad{}) << "no starting expression";
       }},
      {"1: release the identity's voice", std::nullopt, event(1, 9), true,
       [](const BankVoice& held, const BankVoice*, const ExpressionQuad&) { EXPECT_TRUE(held.released()); }},
      {"2: write the lanes as they are", std::nullopt, with_lanes, true,
       [](const BankVoice& held, const BankVoice*, const ExpressionQuad& q) {
         EXPECT_EQ(held.direct, q);
         // The smoothed target must still be at its default, which shows that the lanes did not go
         // to the smoothed path as well.
         EXPECT_EQ(held.smoothed_target, ExpressionQuad{});
       }},
      {"3: start with the smoothed lanes at the starting expression", std::nullopt, started_with, true,
       [](const BankVoice&, const BankVoice* started, const ExpressionQuad& q) {
         ASSERT_NE(started, nullptr);
         EXPECT_EQ(started->smoothed, q);
       }},
      {"4: move only the smoothed lanes' targets", std::nullopt, smoothed, true,
       [](const BankVoice& held, const BankVoice*, const ExpressionQuad& q) {
         EXPECT_EQ(held.smoothed_target, q);
         EXPECT_EQ(held.smoothed, ExpressionQuad{});
         EXPECT_EQ(held.direct, ExpressionQuad{});
       }},
      {"5: release but hold the voice in group 2", std::nullopt, event(5, 9, 1, 2), true,
       [](const BankVoice& held, const BankVoice*, const ExpressionQuad&) { EXPECT_FALSE(held.released()); }},
      {"6: end the holds of group 2", event(5, 9, 1, 2), event(6, 0, 0, 2), true,
       [](const BankVoice& held, const BankVoice*, const ExpressionQuad&) { EXPECT_TRUE(held.released()); }},
      {"6: another group holds on", event(5, 9, 1, 2), event(6, 0, 0, 3), true,
       [](const BankVoice& held, const BankVoice*, const ExpressionQuad&) { EXPECT_FALSE(held.released()); }},
  };
  for (const Row& row : rows) {
    for (const bool as_mono : {true, false}) {
      SCOPED_TRACE(::testing::Message() << row.meaning << (as_mono ? " (mono)" : " (pool)"));
      // A new bank for each row and form, so no row sees the notes or holds of another.
      Bank bank = as_mono ? mono_bank() : pool_bank(4);
      IdentifiedNote nine;
      nine.identity = 9;
      nine.key = 60;
      nine.velocity = 0.5f;
      ASSERT_TRUE(bank.route_note_event(InstrumentNoteEvent::note_on(nine), weights));
      if (row.before) {
        ASSERT_TRUE(bank.route_note_event(*row.before, weights));
      }
      EXPECT_EQ(bank.route_note_event(row.event, weights), row.answer);
      // The mono form plays every note on its one voice; a pool gives note
      // 10 the next free voice.
      const BankVoice& held = as_mono ? bank.mono()->voice() : bank.pool()->voice(0);
      // Null unless the bank holds note 10. In the mono form it is the same object as `held`,
      // since note 10 replaces note 9 there.
      const BankVoice* started = bank.holds_note(10) ? (as_mono ? &bank.mono()->voice() : &bank.pool()->voice(1)) : nullptr;
      row.check(held, started, lanes);
    }
  }
}

TEST(VoiceBank, CopiesDoNotAllocate) {
  Bank live = pool_bank(16);
  Bank twin = pool_bank(16);
  // Ten of the sixteen voices sound, so the copies below go through both the full path and the
  // activation-only path.
  for (std::uint8_t k = 0; k < 10; ++k) live.pool()->note_on(k, 0.0f, 0.5f);
  Bank mono = mono_bank();
  Bank mono_twin = mono_bank();
  mono.mono()->note_on(60, 0.0f, 0.5f);
  // Created after the banks and notes are set up, so their allocations are not counted and only
  // the copies are.
  testing::AudioPathCounter counter;
  ColdFrameFlags flags;
  live.copy_frame(twin, flags, true);
  live.pool()->copy_frame_back(*twin.pool(), flags, true);
  twin.copy_checkpoint(live);
  mono.copy_frame(mono_twin, flags, true);
  mono_twin.copy_checkpoint(mono);
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

// The cases differ in bank form, voice count or layout, each for checkpoints and for cold frames
// where the form allows. The expected text is a regular expression, hence the escaped parentheses
// around the counts.
TEST(VoiceBankDeathTest, GuardsAgainstCallersThatSkippedTheShapeCheck) {
  EXPECT_DEATH(
      {
        Bank a = mono_bank();
        a.copy_checkpoint(pool_bank(2));
      },
      "checkpoint bank modes must match");
  EXPECT_DEATH(
      {
        Bank a = pool_bank(3);
        a.copy_checkpoint(pool_bank(2));
      },
      "checkpoint voice counts must match \\(3 and 2\\)");
  // Form and count agree here, so the mismatch shows up only when a voice compares layouts and its
  // copy_state_from returns false.
  EXPECT_DEATH(
      {
        Bank a = pool_bank(2);
        a.copy_checkpoint(pool_bank(2, {.storage = 1}));
      },
      "all voices admitted before copying any state");
  EXPECT_DEATH(
      {
        Bank a = mono_bank();
        a.copy_checkpoint(mono_bank({.storage = 1}));
      },
      "all voices admitted before copying any state");
  EXPECT_DEATH(
      {
        Bank a = pool_bank(2);
        Bank b = mono_bank();
        ColdFrameFlags f;
        a.copy_frame(b, f, true);
      },
      "cold frame twins retain one bank topology");
  EXPECT_DEATH(
      {
        Bank a = pool_bank(2);
        Bank b = pool_bank(3);
        ColdFrameFlags f;
        a.copy_frame(b, f, true);
      },
      "cold frame voice counts");
  // The sounding note is needed: silent voices copy at most their activation, which does not
  // compare layouts, so the differing rate would go unseen.
  EXPECT_DEATH(
      {
        Bank a = pool_bank(2);
        Bank b = pool_bank(2, {.rate = 44100.0f});
        a.pool()->note_on(60, 0.0f, 0.5f);
        ColdFrameFlags f;
        a.copy_frame(b, f, true);
      },
      "private frame twins retain exact resources");
}

}  // namespace
}  // namespace corvina::synth
