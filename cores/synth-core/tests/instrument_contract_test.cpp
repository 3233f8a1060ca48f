/*
 * Checks how note input is repaired, what the Instrument base answers for a kind without modular
 * support, and how settings and commands travel as tagged records. Velocity and expression floats
 * are brought into a finite range, and a note too quiet to reach velocity byte 1 must not start.
 * The instrument tests call through a base reference to a TestInstrument and expect refusals as
 * plain values or error texts. Settings and commands pair a kind number with a payload, and the
 * payload has meaning only under its own number.
 */
#include "synth/instrument/instrument.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/test_instrument.hpp"
#include "synth/instrument/commands.hpp"

namespace corvina::synth {
namespace {

TEST(VelocityByte, RoundsAndClamps) {
  const struct {
    float velocity;
    std::uint8_t expected;
  } cases[] = {
      {0.0f, 0},
      {0.003f, 0},
      {0.0039f, 0},
      {0.004f, 1},
      {0.5f, 64},  // 63.5 rounds away from zero
      {1.0f, 127},
      {7.0f, 127},
      {-1.0f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 0},
      {-std::numeric_limits<float>::infinity(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(velocity_byte(c.velocity), c.expected) << c.velocity;
}

// The first lane is bounded below at -120, the other three run from 0 to 1. A non-finite lane
// becomes 0 instead of the nearest bound, and its neighbours keep their values.
TEST(ExpressionQuad, SanitizesLaneByLane) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ((ExpressionQuad{nan, inf, -inf, 0.5f}.sanitized()), (ExpressionQuad{0.0f, 0.0f, 0.0f, 0.5f}));
  EXPECT_EQ((ExpressionQuad{-500.0f, 2.0f, -1.0f, 1.5f}.sanitized()), (ExpressionQuad{-120.0f, 1.0f, 0.0f, 1.0f}));
  EXPECT_EQ((ExpressionQuad{64.0f, 0.25f, 0.75f, 0.0f}.sanitized()), (ExpressionQuad{64.0f, 0.25f, 0.75f, 0.0f}));
}

TEST(InstrumentNoteEvent, NoteOnFormsWithZeroVelocityDoNotStartNotes) {
  IdentifiedNote note{{}, 77, 0.0f, 0.5f, 60};
  EXPECT_TRUE(InstrumentNoteEvent::note_on(note).starts_note());
  EXPECT_TRUE(InstrumentNoteEvent::note_on_with_expression(note, {}).starts_note());
  // A velocity of 0.003 is above zero but scales to 0.38 and rounds to byte 0, so the event must
  // not start a note. Its identity still has to be readable.
  note.velocity = 0.003f;
  EXPECT_FALSE(InstrumentNoteEvent::note_on(note).starts_note());
  EXPECT_EQ(InstrumentNoteEvent::note_on(note).target_identity(), 77u);
  EXPECT_FALSE(InstrumentNoteEvent::note_off(77).starts_note());
}

TEST(InstrumentContract, DefaultBodiesAnswerAsANonModularKind) {
  testing_support::TestInstrument instrument(48000.0f);
  Instrument& base = instrument;
  EXPECT_FALSE(base.effective_state().has_value());
  EXPECT_FALSE(base.prepare_staged_storage());
  // An optional holding false is a different answer from an empty one, so presence is asserted
  // before the value is read.
  ASSERT_TRUE(base.try_prepare_staged_storage().has_value());
  EXPECT_FALSE(*base.try_prepare_staged_storage());
  EXPECT_EQ(base.staged_block_host(), nullptr);
  EXPECT_FALSE(base.work_model().has_value());
  const auto observed = base.observe(ObservationRequest{});
  ASSERT_FALSE(observed.has_value());
  EXPECT_EQ(observed.error().text(), "instrument does not support modular probes");
  EXPECT_FALSE(base.observe_summary(ObservationRequest{}).has_value());
  EXPECT_FALSE(base.supports_global_expression());
  EXPECT_FALSE(base.set_global_expression(ExpressionQuad{}));
  EXPECT_FALSE(base.supports_independent_notes());
  EXPECT_FALSE(base.note_event(InstrumentNoteEvent::note_off(1)));
  EXPECT_FALSE(base.holds_note(1));
  EXPECT_EQ(base.latency_frames(), 0.0f);
  EXPECT_FALSE(base.handles_sustain());
  EXPECT_FALSE(base.mono_voice_active());
  EXPECT_TRUE(base.retrigger_reuses_voice());
}

TEST(InstrumentContract, MappingDefaultsRefuseAsNotModular) {
  testing_support::TestInstrument instrument(48000.0f);
  Instrument& base = instrument;
  // The plans are opaque to every non-modular kind, which never reads them.
  alignas(8) unsigned char storage[8] = {};
  const auto preflight = base.preflight_mapping(*reinterpret_cast<const MappingContinuation*>(storage));
  ASSERT_FALSE(preflight.has_value());
  EXPECT_EQ(preflight.error().text(), "mapping continuation requires a modular instrument");
  const auto install = base.install_mapping(*reinterpret_cast<MappingContinuation*>(storage));
  ASSERT_FALSE(install.has_value());
  EXPECT_EQ(install.error().text(), "mapping continuation requires a modular instrument");
}

TEST(InstrumentSettings, RecordRoundTripsOnlyForItsOwnTag) {
  struct Pluck {
    float decay, damping, brightness, pick, gain;
  };
  const auto s = InstrumentSettings::of(SettingsKind::Pluck, Pluck{1, 2, 3, 4, 5});
  EXPECT_EQ(s.kind, 4u);
  ASSERT_TRUE(s.record<Pluck>(SettingsKind::Pluck).has_value());
  EXPECT_EQ(s.record<Pluck>(SettingsKind::Pluck)->gain, 5.0f);
  // The same record type under another tag yields an empty optional, so one kind's payload is not
  // read as another's.
  EXPECT_FALSE(s.record<Pluck>(SettingsKind::Fm).has_value());

  const auto global = InstrumentSettings::of(SettingsKind::Modular,
                                             ModularGlobalExpressionSettings{7, {1.0f, 0.5f, 0.25f, 0.0f}});
  ASSERT_TRUE(modular_global_expression(global).has_value());
  EXPECT_EQ(modular_global_expression(global)->pressure, 0.5f);
  // Both records share the Modular tag, so the number inside the record makes the second
  // distinction: 7 is read as global expression, 6 is not.
  const auto other = InstrumentSettings::of(SettingsKind::Modular, ModularGlobalExpressionSettings{6, {}});
  EXPECT_FALSE(modular_global_expression(other).has_value());
}

TEST(EngineCommand, KindsKeepTheirFieldsThroughACopy) {
  const EngineCommand commands[] = {
      EngineCommand::track_event(3, TrackEvent::note_on(60, 12.5f, 0.8f)),
      EngineCommand::track_level(2, 0.25f),
      EngineCommand::sequence_command(SequenceCommand::set_loop(10, 20)),
      EngineCommand::transport_change(std::nullopt, 90.0, false),
  };
  // A byte copy into plain storage and back must keep the command intact, which C++ grants only to
  // trivially copyable types. A field that owns memory would break this.
  unsigned char slot[sizeof(EngineCommand)];
  std::memcpy(slot, &commands[0], sizeof slot);
  EngineCommand copy;
  std::memcpy(&copy, slot, sizeof slot);
  EXPECT_EQ(copy.kind, 12u);
  EXPECT_EQ(copy.track, 3u);
  EXPECT_EQ(copy.event.kind, 7u);
  EXPECT_EQ(copy.event.key, 60u);
  EXPECT_EQ(copy.event.velocity, 0.8f);
  EXPECT_EQ(commands[1].level.value, 0.25f);
  EXPECT_EQ(commands[2].sequence.second, 20u);
  EXPECT_FALSE(commands[3].transport.has_anchor);
  EXPECT_TRUE(commands[3].transport.has_tempo);
  EXPECT_EQ(EngineCommand{}.kind, 9u);
  EXPECT_FALSE(kEngineCommandKindExists[13]);
}

}  // namespace
}  // namespace corvina::synth
