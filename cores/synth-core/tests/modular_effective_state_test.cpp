// The twenty instrument controls, their memory and the three-way merge.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "synth/instrument/effective_state.hpp"

namespace corvina::synth {
namespace {

// Checks how an instrument's state is read and edited through numbered controls, how values that
// are not in force are remembered, and how three versions of a state are merged. An edit goes into
// the active voice configuration or tuning when that setting is in force, and otherwise into the
// control memory; switching the glide law, reference override or play mode moves values between
// the two. Later assertions therefore depend on the order of earlier calls in the same test. The
// merge tests build a base, a user's state and a new state from the same helpers and compare what
// the controls read afterwards.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Starts without a control memory, so controls whose setting is not in force read their defaults
// until an edit creates one.
EffectiveState polyphonic() {
  return EffectiveState::make(EnvelopeSettings{}, VoiceConfiguration::polyphonic(), SampleTuning{}, std::nullopt, 440.0);
}
EffectiveState monophonic(VoiceConfiguration c) {
  return EffectiveState::make(EnvelopeSettings{}, c, SampleTuning{}, std::nullopt, 440.0);
}
// The same rise and fall fields serve both glide laws; the law decides which pair of controls, 12
// and 13 or 14 and 15, reads them.
VoiceConfiguration glide(std::uint32_t law, float rise, float fall) {
  VoiceConfiguration c;
  c.glide_law = law;
  c.rise = rise;
  c.fall = fall;
  return c;
}

TEST(ModularControlCatalog, RowsCarryTheirIdBits) {
  const auto rows = control_catalog();
  ASSERT_EQ(rows.size(), 20u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The low byte must equal the row's position, because the tests address controls by plain
    // index. Row 6 alone has 1 in the top byte, and row 19 alone has bit 16 set.
    EXPECT_EQ(rows[i].id & 0xff, i) << rows[i].label;
    EXPECT_EQ((rows[i].id >> 16) & 1, i == 19 ? 1u : 0u) << rows[i].label;
    EXPECT_EQ(rows[i].id >> 24, i == 6 ? 1u : 0u) << rows[i].label;
    if (!rows[i].continuous()) {
      EXPECT_EQ((rows[i].id >> 8) & 0xff, 2u) << rows[i].label;
    }
    EXPECT_TRUE(rows[i].default_value >= rows[i].min && rows[i].default_value <= rows[i].max) << rows[i].label;
  }
  EXPECT_EQ(rows[11].options[2].label, "Exponential time constant");
  // The default is a float widened to double, about 0.69999999, so comparing with the double
  // literal 0.7 would fail.
  EXPECT_EQ(rows[2].default_value, static_cast<double>(0.7f));
  EXPECT_EQ(rows[14].min, static_cast<double>(0.01f));
}

TEST(ModularEffectiveState, FreshControlValues) {
  const EffectiveState s = polyphonic();
  EXPECT_TRUE(s.validate());
  // Both pairs of glide times can be read at once, 24 and 36 for linear and 80 and 120 for
  // exponential, although control 11 says no glide is active.
  const double expected[20] = {5, 150, static_cast<double>(0.7f), 250, 0.5, 1, 0, 0, 1, 0, 1, 0, 24, 36, 80, 120, 0, 0, 0, 440};
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(s.control(i), expected[i]) << i;
  EXPECT_FALSE(s.memory().has_value());
  // A memory given at construction is what the controls read.
  ControlMemory m;
  m.linear_present = 1;
  m.linear_rise = 12;
  m.linear_fall = 13;
  m.reference_present = true;
  m.reference_hz = 415;
  const EffectiveState remembered =
      EffectiveState::make(EnvelopeSettings{}, VoiceConfiguration::polyphonic(), SampleTuning{}, m, 440.0);
  EXPECT_EQ(remembered.control(12), 12);
  // The memory holds only the linear pair, so the exponential rise still reads its default of 80.
  EXPECT_EQ(remembered.control(14), 80);
  EXPECT_EQ(remembered.control(19), 415);
  EXPECT_TRUE(remembered.memory().has_value());
}

TEST(ModularEffectiveState, GlideMemoryRoundTrip) {
  EffectiveState s = monophonic(glide(kGlideExponential, 100, 200));
  // Control 13 belongs to the linear law while the exponential one is active, so the edit goes to
  // memory and the sounding fall stays 200. The rise stored with it is the default, 24.
  ASSERT_TRUE(s.set_control(13, 50));
  EXPECT_EQ(s.voice_configuration.glide_law, kGlideExponential);
  EXPECT_EQ(s.voice_configuration.fall, 200.0f);
  EXPECT_EQ(s.control(13), 50);
  EXPECT_EQ(s.control(12), 24);
  // Switching the law swaps the pairs: the remembered 24 and 50 become active, and the outgoing
  // 100 and 200 go to memory.
  ASSERT_TRUE(s.set_control(11, 1));
  EXPECT_EQ(s.voice_configuration.rise, 24.0f);
  EXPECT_EQ(s.voice_configuration.fall, 50.0f);
  // The exponential times were remembered on the way out.
  EXPECT_EQ(s.control(14), 100);
  EXPECT_EQ(s.control(15), 200);

  EffectiveState t = monophonic(glide(kGlideLinear, 30, 40));
  // No exponential times were remembered, so the defaults come in; the outgoing 30 and 40 must
  // survive for the switch back.
  ASSERT_TRUE(t.set_control(11, 2));
  EXPECT_EQ(t.voice_configuration.rise, 80.0f);
  ASSERT_TRUE(t.set_control(11, 1));
  EXPECT_EQ(t.voice_configuration.rise, 30.0f);
  EXPECT_EQ(t.voice_configuration.fall, 40.0f);
  EXPECT_EQ(t.linear_glide_times(), (std::array<float, 2>{30.0f, 40.0f}));
}

TEST(ModularEffectiveState, RefusedAndAcceptedControlValues) {
  struct Case {
    std::size_t index;
    double value;
    bool accepted;
  };
  // Refusals cover a fraction or an option past the last on a stepped control, values out of
  // range, NaN, and index 20, one past the last control.
  const Case cases[] = {
      {7, 1.5, false}, {7, 3, false},      {7, 2, true},         {0, 0.4, false},   {0, 5, true},  {0, kNaN, false},
      {0, 20000, true}, {6, 0.5, false},   {14, 0.005, false},   {12, 1e9, true},   {12, 2e9, false},
      {16, -96, true}, {17, 1200.5, false}, {19, 2e6, false},    {19, 1e-6, true},  {20, 0, false},
  };
  for (const Case& c : cases) {
    EffectiveState s = monophonic(VoiceConfiguration::defaults());
    const EffectiveState before = s;
    EXPECT_EQ(s.set_control(c.index, c.value), c.accepted) << c.index << " " << c.value;
    // A refused edit must leave no partial change, so all twenty controls are compared, not just
    // the one addressed.
    if (!c.accepted) {
      for (std::size_t k = 0; k < 20; ++k) EXPECT_EQ(s.control(k), before.control(k));
    }
  }
  EffectiveState s = monophonic(VoiceConfiguration::defaults());
  ASSERT_TRUE(s.set_control(7, 2));
  EXPECT_EQ(s.voice_configuration.note_priority, 2);
  // Unchanged value: the validation of the unchanged state.
  EffectiveState broken = polyphonic();
  // Writing the field directly bypasses the checks in set_control. Control 0 already reads 5, so
  // the call changes nothing, yet it reports failure because the state itself is invalid.
  broken.default_reference_hz = 0.0;
  EXPECT_FALSE(broken.set_control(0, 5));
  EXPECT_TRUE(polyphonic().set_control(0, 5));
}

TEST(ModularEffectiveState, ReferenceOverrideIsRemembered) {
  EffectiveState s = polyphonic();
  ASSERT_TRUE(s.set_control(18, 1));
  EXPECT_EQ(s.tuning.reference_hz, 440.0);  // the default, nothing remembered yet
  ASSERT_TRUE(s.set_control(19, 432));
  // Turning the override off moves 432 into memory, which is why control 19 still reads it and
  // turning the override on again restores it.
  ASSERT_TRUE(s.set_control(18, 0));
  EXPECT_EQ(s.tuning.has_reference, 0u);
  EXPECT_EQ(s.control(19), 432);
  ASSERT_TRUE(s.set_control(18, 1));
  EXPECT_EQ(s.tuning.reference_hz, 432.0);
  // While the override is off, control 19 edits only the memory.
  ASSERT_TRUE(s.set_control(18, 0));
  ASSERT_TRUE(s.set_control(19, 400));
  EXPECT_EQ(s.tuning.has_reference, 0u);
  // The tuning field keeps the old 432 while the override is off, so it must not be read without
  // checking has_reference; the edit to 400 waits in memory.
  EXPECT_EQ(s.tuning.reference_hz, 432.0);
  ASSERT_TRUE(s.set_control(18, 1));
  EXPECT_EQ(s.tuning.reference_hz, 400.0);
}

TEST(ModularEffectiveState, PlayModeMovesTheConfiguration) {
  EffectiveState s = polyphonic();
  ASSERT_TRUE(s.set_control(7, 1));  // polyphonic: edits the remembered configuration
  EXPECT_FALSE(s.voice_configuration.present());
  ASSERT_TRUE(s.set_control(6, 1));
  EXPECT_EQ(s.voice_configuration.note_priority, 1);
  ASSERT_TRUE(s.set_control(11, 1));
  // Leaving monophonic play stores the whole configuration, so the glide law and priority chosen
  // there can still be read while no configuration is present.
  ASSERT_TRUE(s.set_control(6, 0));
  EXPECT_FALSE(s.voice_configuration.present());
  EXPECT_EQ(s.control(11), 1);
  EXPECT_EQ(s.control(7), 1);
}

TEST(ModularEffectiveState, Requests) {
  EffectiveState s = polyphonic();
  ControlRequest tuning{ControlRequest::kTuning};
  // A tuning request clamps where set_control refuses: 200 semitones become 96, -5000 cents become
  // -1200, and 2e6 Hz becomes 1e6, a value control 19 rejects.
  tuning.tuning = {true, 2e6, 200.0f, -5000.0f};
  ASSERT_TRUE(s.apply_request(tuning));
  EXPECT_EQ(s.tuning.transpose_semitones, 96.0f);
  EXPECT_EQ(s.tuning.fine_cents, -1200.0f);
  EXPECT_EQ(s.tuning.reference_hz, 1e6);
  tuning.tuning = {false, 0.0, std::numeric_limits<float>::quiet_NaN(), 3.0f};
  ASSERT_TRUE(s.apply_request(tuning));
  EXPECT_EQ(s.tuning.transpose_semitones, 96.0f);  // non-finite keeps
  EXPECT_EQ(s.tuning.has_reference, 0u);
  EXPECT_EQ(s.control(19), 1e6);  // the cleared override is remembered

  ControlRequest envelope{ControlRequest::kEnvelope};
  // The NaN attack keeps the current 5, and the last field is clamped from 8 to 4.
  envelope.envelope = {static_cast<float>(kNaN), 10.0f, 0.5f, 300.0f, 0.25f, 8.0f};
  ASSERT_TRUE(s.apply_request(envelope));
  EXPECT_EQ(s.envelope, (EnvelopeSettings{5.0f, 10.0f, 0.5f, 300.0f, 0.25f, 4.0f}));

  ControlRequest single{ControlRequest::kSingleControl};
  // Play mode cannot be changed by a single-control request, though set_control accepts the same
  // edit on a polyphonic state.
  single.control = 6;
  single.value = 1;
  EXPECT_FALSE(s.apply_request(single));
  single.control = 1;
  single.value = 99;
  EXPECT_TRUE(s.apply_request(single));
  EXPECT_EQ(s.envelope.decay_ms, 99.0f);
  ControlRequest configuration{ControlRequest::kVoiceConfiguration};
  configuration.configuration = glide(kGlideLinear, 1, 2);
  EXPECT_FALSE(s.apply_request(configuration));  // polyphonic
  EXPECT_FALSE(s.apply_request(ControlRequest{7}));

  EffectiveState mono = monophonic(VoiceConfiguration::defaults());
  EXPECT_TRUE(mono.apply_request(configuration));
  EXPECT_EQ(mono.voice_configuration.glide_law, kGlideLinear);
  // Glide times in a configuration request are refused rather than clamped: 0.001 lies below the
  // exponential minimum of 0.01.
  configuration.configuration = glide(kGlideExponential, 0.001f, 2);
  EXPECT_FALSE(mono.apply_request(configuration));
  EXPECT_FALSE(mono.apply_request(s));  // whole state of the other polyphony
  EffectiveState other_default = mono;
  // A whole state is accepted only if its default reference matches, so 441 against 440 is refused
  // even though the polyphony agrees.
  other_default.default_reference_hz = 441.0;
  EXPECT_FALSE(mono.apply_request(other_default));
  EffectiveState edited = mono;
  ASSERT_TRUE(edited.set_control(0, 42));
  EXPECT_TRUE(mono.apply_request(edited));
  EXPECT_EQ(mono.control(0), 42);
}

// ---- merge ----------------------------------------------------------------

EffectiveState with(EffectiveState s, std::initializer_list<std::pair<std::size_t, double>> controls) {
  // Edits apply in list order, and order matters: setting 18 before 19 changes the active
  // reference, while 19 alone with the override off changes only memory.
  for (auto [k, v] : controls) EXPECT_TRUE(s.set_control(k, v)) << k << " " << v;
  return s;
}

// Comparing through the controls covers remembered values as well as active ones.
void expect_controls(const EffectiveState& got, const EffectiveState& want, const char* what) {
  for (std::size_t k = 0; k < 20; ++k) EXPECT_EQ(got.control(k), want.control(k)) << what << " control " << k;
}

TEST(ModularEffectiveStateMerge, UntouchedControlsKeepTheUsersValues) {
  const EffectiveState base = monophonic(glide(kGlideLinear, 30, 40));
  const EffectiveState current = with(base, {{1, 300}, {7, 2}, {16, 3}, {12, 60}, {18, 1}, {19, 415}});
  {
    const EffectiveState next = with(base, {{0, 20}});
    expect_controls(EffectiveState::merge(base, current, next), with(current, {{0, 20}}), "attack only");
  }
  {
    const EffectiveState merged = EffectiveState::merge(base, base, base);
    expect_controls(merged, base, "all equal");
  }
  {
    // Glide law changed: priority and legato stay the user's, times are new's.
    const EffectiveState next = with(base, {{11, 2}, {14, 90}, {15, 95}});
    const EffectiveState merged = EffectiveState::merge(base, current, next);
    EXPECT_EQ(merged.control(11), 2);
    EXPECT_EQ(merged.control(14), 90);
    EXPECT_EQ(merged.control(15), 95);
    EXPECT_EQ(merged.control(7), 2);
    EXPECT_EQ(merged.control(1), 300);
  }
  {
    // Override changed: the new reference frequency.
    const EffectiveState next = with(base, {{18, 1}, {19, 430}});
    const EffectiveState user = with(base, {{19, 415}});  // remembered while off
    // The user's remembered 415 loses because the new state changed the override; the flag and its
    // frequency are taken together.
    const EffectiveState merged = EffectiveState::merge(base, user, next);
    EXPECT_EQ(merged.control(18), 1);
    EXPECT_EQ(merged.control(19), 430);
    // Override untouched: the user's frequency.
    const EffectiveState plain_next = with(base, {{0, 7}});
    EXPECT_EQ(EffectiveState::merge(base, user, plain_next).control(19), 415);
  }
}

TEST(ModularEffectiveStateMerge, PlayModeChangeTakesTheNewVoiceSettings) {
  const EffectiveState base = polyphonic();
  const EffectiveState current = with(base, {{1, 300}, {7, 2}, {16, -4}});
  VoiceConfiguration mono = glide(kGlideLinear, 30, 40);
  mono.note_priority = 1;
  mono.legato = 0;
  const EffectiveState next = monophonic(mono);
  // Once the play mode differs from the base, the new voice settings win as a whole: the user's
  // priority 2 gives way to 1. Envelope and transpose are still merged separately, so 300 and -4
  // stay.
  const EffectiveState merged = EffectiveState::merge(base, current, next);
  EXPECT_EQ(merged.control(6), 1);
  EXPECT_EQ(merged.control(7), 1);
  EXPECT_EQ(merged.control(8), 0);
  EXPECT_EQ(merged.control(11), 1);
  EXPECT_EQ(merged.control(12), 30);
  EXPECT_EQ(merged.control(13), 40);
  EXPECT_EQ(merged.control(1), 300);
  EXPECT_EQ(merged.control(16), -4);
}

TEST(ModularControlMemory, MergeTakesNewWhereItChanged) {
  ControlMemory base;
  base.linear_present = 1;
  base.linear_rise = 10;
  base.linear_fall = 20;
  ControlMemory current = base;
  current.linear_fall = 25;
  ControlMemory next = base;
  next.linear_rise = 15;
  // Fields merge one by one: the rise changed from 10 to 15 in the new memory and is taken, while
  // the fall is still 20 there, so the user's 25 stays.
  const auto merged = ControlMemory::merge(base, current, next);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->linear_rise, 15.0f);
  EXPECT_EQ(merged->linear_fall, 25.0f);

  EXPECT_TRUE(ControlMemory::merge(std::nullopt, current, std::nullopt).has_value());
  EXPECT_EQ(ControlMemory::merge(std::nullopt, current, std::nullopt)->linear_fall, 25.0f);
  // Dropping a memory the base had counts as a change, so the result is empty despite the user's
  // edit.
  EXPECT_FALSE(ControlMemory::merge(base, current, std::nullopt).has_value());
  // With no base to compare fields against, a new memory is taken whole, so the fall is its 20 and
  // not the user's 25.
  EXPECT_EQ(ControlMemory::merge(std::nullopt, current, next)->linear_fall, 20.0f);
  EXPECT_EQ(ControlMemory::merge(base, current, base)->linear_fall, 25.0f);
  EXPECT_EQ(ControlMemory::merge(base, std::nullopt, next)->linear_rise, 15.0f);

  // Option bytes merge one by one against the remembered configuration.
  ControlMemory b2;
  b2.configuration = VoiceConfiguration::defaults();
  ControlMemory c2 = b2;
  c2.configuration.note_priority = 2;
  ControlMemory n2 = b2;
  n2.configuration.legato = 0;
  // The user's priority and the new legato both survive, since each byte is compared with the base
  // separately.
  const auto m2 = ControlMemory::merge(b2, c2, n2);
  EXPECT_EQ(m2->configuration.note_priority, 2);
  EXPECT_EQ(m2->configuration.legato, 0);
}

}  // namespace
}  // namespace corvina::synth
