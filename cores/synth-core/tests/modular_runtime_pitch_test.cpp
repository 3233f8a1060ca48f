// The voice's pitch: binary64 delivery with and without a glide, the note
// and reference laws, the velocity factor, the note-start pitch and the
// note expression columns.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/modular/runtime/note_expression.hpp"
#include "synth/modular/runtime/precise_pitch.hpp"
#include "synth/modular/runtime/voice_pitch.hpp"

namespace corvina::synth {
namespace {

// Exercises the pitch side of a voice as plain state objects and functions, without rendering
// audio. deliver_note stores a note's pitch, frequency and offset in a PitchDelivery, and each
// step then returns the frequency with bend and an optional glide applied. The static laws for
// note, reference, velocity and note start are tested on ordinary, extreme and non-finite inputs.
// The last tests add up the layers of the expression columns. State carries over from one call to
// the next within a test, so the order of the calls matters.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Passing such a configuration to PitchDelivery::make creates the glide state, which is absent
// with nullopt. Application 0 glides on each note after the first, 1 just on legato notes.
VoiceConfiguration mono(std::uint32_t law, float rise, float fall, std::uint8_t application) {
  VoiceConfiguration c;
  c.glide_law = law;
  c.rise = rise;
  c.fall = fall;
  c.glide_application = application;
  return c;
}

// The returned pitch is the limited key plus the limited offset and does not depend on the
// frequency: key 60 with a NaN frequency still returns 60 while 440 is stored. Key 200 with offset
// -3 gives 127 - 3 = 124.
TEST(ModularPrecisePitch, DeliveryWithoutGlideSanitisesAndCaches) {
  PitchDelivery p = PitchDelivery::make(std::nullopt, 48000.0f);
  EXPECT_EQ(p.glide, nullptr);
  struct Case {
    std::uint8_t key;
    double frequency, offset, pitch, delivered_frequency, delivered_offset;
  } cases[] = {
      {69, 440.0, 0.0, 69.0, 440.0, 0.0},
      {60, kNaN, 0.0, 60.0, 440.0, 0.0},                // non-finite frequency
      {60, 1e7, 0.0, 60.0, 440.0, 0.0},                 // out of range
      {60, 261.6, 200.0, 156.0, 261.6, 96.0},           // offset clamps to 96
      {200, 100.0, -3.0, 124.0, 100.0, -3.0},           // key 200 reads 127
      {10, 100.0, kNaN, 10.0, 100.0, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(precise_pitch::deliver_note(p, c.key, false, c.frequency, c.offset), c.pitch) << int(c.key);
    EXPECT_EQ(p.frequency, c.delivered_frequency);
    EXPECT_EQ(p.offset_semitones, c.delivered_offset);
  }
  // The table left 100 Hz stored, so a known note is delivered again before stepping. Twelve
  // semitones up from 440 must then be exactly 880.
  precise_pitch::deliver_note(p, 69, false, 440.0, 0.0);
  testing::AudioPathCounter counter;
  EXPECT_EQ(p.step(12.0, 0.0), 880.0);
  const std::uint64_t semis = p.cached_semitones;
  EXPECT_EQ(p.step(12.0, 0.0), 880.0);
  EXPECT_EQ(p.cached_semitones, semis);
  EXPECT_EQ(p.step(kNaN, 0.0), 440.0);  // a NaN bend is 0
  EXPECT_EQ(p.step(0.0, -12.0), 220.0);
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

TEST(ModularPrecisePitch, StepReturnsTheCacheForAnUnchangedPair) {
  PitchDelivery p = PitchDelivery::make(std::nullopt, 48000.0f);
  precise_pitch::deliver_note(p, 69, false, 440.0, 0.0);
  EXPECT_EQ(p.step(1.0, 0.0), 440.0 * std::exp2(1.0 / 12.0));
  // A poisoned cached value proves the second step did not recompute.
  p.cached_frequency = 1234.0;
  EXPECT_EQ(p.step(1.0, 0.0), 1234.0);
  // Changing the second argument alone must also invalidate the cache; the sum is now 1.5
  // semitones, about 479.8 Hz.
  EXPECT_NE(p.step(1.0, 0.5), 1234.0);
}

TEST(ModularPrecisePitch, FirstNoteNeverGlidesAndOctavesAreExact) {
  PitchDelivery p = PitchDelivery::make(mono(kGlideLinear, 12.0f, 12.0f, 0), 48000.0f);
  ASSERT_NE(p.glide, nullptr);
  // The first note has nothing to glide from, so it becomes its own anchor with a distance of 0
  // and counts as settled.
  precise_pitch::deliver_note(p, 57, false, 220.0, 0.0);
  EXPECT_TRUE(p.glide->settled);
  EXPECT_EQ(p.glide->anchor, 220.0);
  EXPECT_EQ(p.glide->start, 0.0);
  EXPECT_EQ(p.step(0.0, 0.0), 220.0);

  precise_pitch::deliver_note(p, 69, false, 440.0, 0.0);  // every note glides
  EXPECT_FALSE(p.glide->settled);
  EXPECT_EQ(p.glide->anchor, 220.0);
  EXPECT_EQ(p.glide->start, 12.0);  // the log1p branch at 2 × anchor
  // At 12 semitones per second and 48000 Hz a step covers 0.00025 semitones, so the first value is
  // barely above 220.
  const double first = p.step(0.0, 0.0);
  EXPECT_GT(first, 220.0);
  EXPECT_LT(first, 221.0);

  // A second delivery is used because `p` is in the middle of its glide, which would change the
  // starting point.
  PitchDelivery q = PitchDelivery::make(mono(kGlideLinear, 12.0f, 12.0f, 0), 48000.0f);
  precise_pitch::deliver_note(q, 57, false, 220.0, 0.0);
  precise_pitch::deliver_note(q, 81, false, 880.0, 0.0);  // two octaves: log2
  EXPECT_EQ(q.glide->start, 24.0);
}

TEST(ModularPrecisePitch, OverlapOnlyGlidesLegatoNotesAndSettles) {
  // 12000 semitones per second at 1000 Hz: 12 per step.
  PitchDelivery p = PitchDelivery::make(mono(kGlideLinear, 12000.0f, 12000.0f, 1), 1000.0f);
  precise_pitch::deliver_note(p, 57, false, 220.0, 0.0);
  precise_pitch::deliver_note(p, 69, false, 440.0, 0.0);  // detached: jumps
  EXPECT_TRUE(p.glide->settled);
  EXPECT_EQ(p.step(0.0, 0.0), 440.0);
  // From 440 to 1760 is 24 semitones, at 12 per step: 880 after the first step, 1760 after the
  // second. The glide settles on the step that arrives, not on the one after.
  precise_pitch::deliver_note(p, 93, true, 1760.0, 0.0);  // legato: glides 24
  EXPECT_EQ(p.glide->start, 24.0);
  EXPECT_FALSE(p.glide->settled);
  EXPECT_EQ(p.step(0.0, 0.0), 880.0);
  EXPECT_FALSE(p.glide->settled);
  EXPECT_EQ(p.step(0.0, 0.0), 1760.0);
  EXPECT_TRUE(p.glide->settled);
  // Settled: the delivered frequency and offset, bend on top.
  EXPECT_EQ(p.step(-12.0, 0.0), 880.0);
}

TEST(ModularPrecisePitch, RefusedTimesBecomeLawOff) {
  // For this pair of times make stores law off and application 1, although an exponential law with
  // application 0 was asked for. Even legato notes then jump straight to their frequency.
  PitchDelivery p = PitchDelivery::make(mono(kGlideExponential, 0.001f, 100.0f, 0), 48000.0f);
  EXPECT_EQ(p.glide->configuration.glide_law, kGlideOff);
  EXPECT_EQ(p.glide->configuration.glide_application, 1);
  precise_pitch::deliver_note(p, 57, true, 220.0, 0.0);
  precise_pitch::deliver_note(p, 69, true, 440.0, 0.0);
  EXPECT_TRUE(p.glide->settled);
  EXPECT_EQ(p.step(0.0, 0.0), 440.0);
}

TEST(ModularPrecisePitchDeathTest, CheckpointOfDifferentTopologies) {
  PitchDelivery poly = PitchDelivery::make(std::nullopt, 48000.0f);
  // One side has glide state and the other has none, so a copy has nowhere to put it and is fatal.
  PitchDelivery glide = PitchDelivery::make(mono(kGlideLinear, 1.0f, 1.0f, 0), 48000.0f);
  EXPECT_DEATH(PitchDelivery::copy_checkpoint(poly, glide),
               "internal error: entered unreachable code: one pitch topology owns the cold checkpoint shape");
  PitchDelivery twin = PitchDelivery::make(mono(kGlideLinear, 1.0f, 1.0f, 0), 48000.0f);
  precise_pitch::deliver_note(glide, 60, false, 261.0, 1.0);
  // Stepping before the copy fills the cached frequency, so the comparison below covers a computed
  // value.
  glide.step(0.5, 0.0);
  PitchDelivery::copy_checkpoint(twin, glide);
  EXPECT_EQ(twin.note_pitch, 61.0);
  EXPECT_EQ(twin.cached_frequency, glide.cached_frequency);
  EXPECT_TRUE(twin.glide->started);
}

TEST(ModularVoicePitch, NoteAndReferenceLaws) {
  NoteLawCache note;
  EXPECT_EQ(voice_pitch::note_law(note, 69.0f), 440.0f);
  EXPECT_NEAR(voice_pitch::note_law(note, 60.0f), 261.6256f, 1e-3f);
  // Both inputs give the same result, so the note number saturates at or below 150. NaN reads as
  // note 69, that is 440 Hz.
  EXPECT_EQ(voice_pitch::note_law(note, 200.0f), voice_pitch::note_law(note, 150.0f));
  EXPECT_EQ(voice_pitch::note_law(note, std::numeric_limits<float>::quiet_NaN()), 440.0f);
  ReferenceLawCache reference;
  EXPECT_EQ(voice_pitch::reference_law(reference, 440.0, 12.0), 880.0f);
  EXPECT_EQ(voice_pitch::reference_law(reference, 440.0, kNaN), 440.0f);
  // 10000 semitones are about 833 octaves, far beyond the float range; the result is held within
  // 1e-6 to 1e6, so it stays finite and above zero.
  EXPECT_EQ(voice_pitch::reference_law(reference, 440.0, 1e4), 1e6f);
  EXPECT_EQ(voice_pitch::reference_law(reference, 440.0, -1e4), 1e-6f);
}

TEST(ModularVoicePitch, VelocityFactorAndNoteStartPitch) {
  // The rows fit 1 - s + s × v², with v limited to 1 and NaN read as 0. For s = 1 and v = 0.5 that
  // is 0.25; for s = 0.5 and v = 0 it is 0.5.
  struct Case {
    float sensitivity, velocity, factor;
  } cases[] = {{1.0f, 0.5f, 0.25f}, {0.0f, 0.1f, 1.0f}, {1.0f, 2.0f, 1.0f}, {1.0f, NAN, 0.0f}, {0.5f, 0.0f, 0.5f}};
  for (const Case& c : cases) EXPECT_EQ(voice_pitch::velocity_factor(c.sensitivity, c.velocity), c.factor);
  // The bend is given in cents: 12000 is 120 semitones, limited to 96, so key 60 gives 156. An
  // infinite bend counts as 0 and does not go to the limit.
  const auto bent = voice_pitch::note_start(60, 12000.0f);
  EXPECT_EQ(bent.note_pitch, 156.0f);  // +96
  EXPECT_EQ(bent.bend_semitones, 96.0);
  const auto high = voice_pitch::note_start(200, std::numeric_limits<float>::infinity());
  EXPECT_EQ(high.key, 127);
  EXPECT_EQ(high.note_pitch, 127.0f);
  EXPECT_EQ(voice_pitch::note_start(60, -150.0f).bend_semitones, -1.5);
}

TEST(ModularNoteExpression, ColumnsLayerAndClamp) {
  PerformanceSignals e = PerformanceSignals::make(48000.0f);
  // 240 is 5 ms at 48000 Hz, so the coefficient is 1 - exp(-1/240), about 0.00416. expm1 avoids
  // the digits lost when subtracting two nearly equal numbers.
  EXPECT_NEAR(e.base[0].coefficient, -std::expm1(-1.0 / 240.0), 1e-15);
  EXPECT_EQ(performance_signals::advance_column(e, 0), 0.0);
  e.start_note(false, {true, {-14.0f, 0.0f, 1.3f, NAN}});
  EXPECT_TRUE(e.note_layer_set);
  EXPECT_EQ(performance_signals::advance_column(e, 0), -14.0);  // bend is not clamped
  EXPECT_EQ(performance_signals::advance_column(e, 2), 1.0);    // 1.3 reads 1
  EXPECT_EQ(e.note[3].current, 0.0);                            // NaN seats nothing
  // The base layer moves toward its target with the 5 ms coefficient.
  e.base[1].target = 1.0;
  // The base layer starts at 0 and the note layer holds 0 in this column, so one step toward 1
  // yields the coefficient itself.
  EXPECT_NEAR(performance_signals::advance_column(e, 1), e.base[1].coefficient, 1e-15);
  // The expression layer counts only while active.
  e.expression[0].current = e.expression[0].target = 2.0;
  EXPECT_EQ(performance_signals::advance_column(e, 0), -14.0);
  // The layers add up: -14 from the note and 2 from the expression give -12.
  e.expression_active = true;
  EXPECT_EQ(performance_signals::advance_column(e, 0), -12.0);
  e.clear(false);
  EXPECT_FALSE(e.note_layer_set);
  EXPECT_EQ(performance_signals::advance_column(e, 0), 0.0);
}

TEST(ModularNoteExpressionDeathTest, ColumnBounds) {
  PerformanceSignals e = PerformanceSignals::make(48000.0f);
  // The columns are 0 to 3, so 4 is the first index out of range.
  EXPECT_DEATH(performance_signals::advance_column(e, 4), "expression column");
}

}  // namespace
}  // namespace corvina::synth
