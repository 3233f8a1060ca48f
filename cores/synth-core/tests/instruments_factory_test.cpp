/*
 * Checks what the instrument factory makes of a description: the instrument type, its voices,
 * sample rate, settings and storage, and the error given when it refuses. The tests look behind
 * the Instrument interface with dynamic casts, since the models come back inside a
 * SustainPedalWrapper while the piano comes back bare. Plain builds, builds handed a resource pool
 * and builds inside a memory budget are checked separately, each with its own refusals. The budget
 * test compares what is reserved before, during and after an instrument's life, so its order of
 * building, measuring and destroying matters.
 */
#include "synth/engine/factory.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <limits>

#include "synth/instrument/sustain_pedal_wrapper.hpp"
#include "synth/instruments/models/additive.hpp"
#include "synth/instruments/models/fm.hpp"
#include "synth/instruments/models/subtractive.hpp"
#include "synth/instruments/piano/piano_instrument.hpp"

namespace corvina::synth {
namespace {

// The voice pool size behind a built instrument.
std::size_t built_voices(Instrument& instrument) {
  // The piano is tried first because it has no wrapper; the other kinds are looked for inside one.
  // A type missing from this list gives 0, which fails the cases below, as each expects at least
  // one voice.
  if (auto* piano = dynamic_cast<PianoInstrument*>(&instrument)) return piano->pool().size();
  auto* wrapper = dynamic_cast<SustainPedalWrapper*>(&instrument);
  if (wrapper == nullptr) return 0;
  if (auto* fm = dynamic_cast<FmInstrument*>(&wrapper->inner())) return fm->pool().size();
  if (auto* additive = dynamic_cast<AdditiveInstrument*>(&wrapper->inner())) return additive->pool().size();
  if (auto* m = dynamic_cast<SubtractiveInstrument*>(&wrapper->inner())) return m->pool().size();
  if (auto* m = dynamic_cast<PluckInstrument*>(&wrapper->inner())) return m->pool().size();
  if (auto* m = dynamic_cast<GuitarInstrument*>(&wrapper->inner())) return m->pool().size();
  if (auto* m = dynamic_cast<SamplerInstrument*>(&wrapper->inner())) return m->pool().size();
  return 0;
}

SharedPreparedSample short_sample() {
  return *PreparedSample::from_stereo({0.1f, 0.2f, 0.3f}, {0.1f, 0.2f, 0.3f}, 44100);
}

// Casting to a reference throws std::bad_cast on a wrong type, so this serves the piano and a
// wrapped FM instrument and fails loudly on another kind.
float built_rate(Instrument& instrument) {
  if (auto* piano = dynamic_cast<PianoInstrument*>(&instrument)) return piano->sample_rate();
  auto& inner = dynamic_cast<SustainPedalWrapper&>(instrument).inner();
  return dynamic_cast<FmInstrument&>(inner).sample_rate();
}

struct PolyphonyCase {
  std::string name;
  InstrumentDescription description;
  std::size_t voices;
  friend void PrintTo(const PolyphonyCase& c, std::ostream* os) { *os << c.name; }
};

class FactoryPolyphony : public ::testing::TestWithParam<PolyphonyCase> {};

// The count is checked twice: in the pool that was built, and in voice_count, which answers from
// the description alone. A change to a default or to the limit has to keep the two in step.
TEST_P(FactoryPolyphony, GivesTheKindsVoiceCount) {
  const auto& c = GetParam();
  auto built = instrument_factory::build(c.description, nullptr, 48000.0f);
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_EQ(built_voices(**built), c.voices);
  EXPECT_EQ(instrument_factory::voice_count(c.description), std::optional<std::uint64_t>(c.voices));
}

// A count of 0 asks for the kind's own default: 16 for FM, 8 for additive, 32 for the piano.
// Counts from 1 to 64 are taken as given, and larger ones stop at 64, even UINT64_MAX. The sampler
// case needs a real sample, because without one the build is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, FactoryPolyphony,
    ::testing::Values(PolyphonyCase{"fm_default", FmDescription{0, {}}, 16},
                      PolyphonyCase{"fm_one", FmDescription{1, {}}, 1},
                      PolyphonyCase{"fm_64", FmDescription{64, {}}, 64},
                      PolyphonyCase{"fm_1000", FmDescription{1000, {}}, 64},
                      PolyphonyCase{"additive_default", AdditiveDescription{{}, 0}, 8},
                      PolyphonyCase{"additive_24", AdditiveDescription{{}, 24}, 24},
                      PolyphonyCase{"piano_default", PianoDescription{PianoSource::modal(), 0, {}}, 32},
                      PolyphonyCase{"piano_48", PianoDescription{PianoSource::modal(), 48, {}}, 48},
                      PolyphonyCase{"piano_huge", PianoDescription{PianoSource::modal(), UINT64_MAX, {}}, 64},
                      PolyphonyCase{"subtractive_default", SubtractiveDescription{0, {}}, 16},
                      PolyphonyCase{"pluck_3", PluckDescription{3, {}}, 3},
                      PolyphonyCase{"guitar_1000", GuitarDescription{1000, {}}, 64},
                      PolyphonyCase{"sampler_default", SamplerDescription{short_sample(), 0, {}}, 16}),
    [](const auto& info) { return info.param.name; });

TEST(InstrumentFactory, ClampsAndRoundsTheSampleRate) {
  struct Case {
    float in, out;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Values that are not finite become 48000, so minus infinity does not end up at the lower limit.
  // Finite ones are held between 8000 and 384000 and rounded to whole hertz, with 44100.5 going up
  // to 44101.
  for (Case c : {Case{std::numeric_limits<float>::quiet_NaN(), 48000.0f}, Case{inf, 48000.0f}, Case{-inf, 48000.0f},
                 Case{4000.0f, 8000.0f}, Case{1000000.0f, 384000.0f}, Case{44100.4f, 44100.0f},
                 Case{44100.5f, 44101.0f}}) {
    EXPECT_EQ(instrument_factory::clamp_sample_rate(c.in), c.out) << c.in;
    // The raw value is handed to build as well, which shows that build applies the same correction
    // and callers need not do it first.
    auto fm = instrument_factory::build(FmDescription{}, nullptr, c.in);
    ASSERT_TRUE(fm);
    EXPECT_EQ(built_rate(**fm), c.out) << c.in;
  }
}

TEST(InstrumentFactory, WrapsEveryModelButNotThePiano) {
  auto fm = instrument_factory::build(FmDescription{}, nullptr, 48000.0f);
  ASSERT_TRUE(fm);
  auto* wrapper = dynamic_cast<SustainPedalWrapper*>(fm->get());
  ASSERT_NE(wrapper, nullptr);
  // The answer depends on the instrument inside the wrapper: false for FM here, true for the
  // guitar string further down.
  EXPECT_FALSE((*fm)->handles_sustain());
  (*fm)->note_on(60, 0.0f, 0.8f);
  (*fm)->set_sustain(true);
  (*fm)->note_off(60);
  EXPECT_TRUE((*fm)->key_sounding(60)) << "the wrapper holds the note-off";
  (*fm)->set_sustain(false);
  // Lifting the pedal lets the held note-off through; 4800 frames, 100 ms, must then be enough for
  // the voice to end.
  std::vector<float> l(4800), r(4800);
  (*fm)->render(l, r);
  EXPECT_TRUE((*fm)->is_idle());

  auto additive = instrument_factory::build(AdditiveDescription{}, nullptr, 48000.0f);
  ASSERT_TRUE(additive);
  EXPECT_NE(dynamic_cast<SustainPedalWrapper*>(additive->get()), nullptr);

  auto piano = instrument_factory::build(PianoDescription{}, nullptr, 48000.0f);
  ASSERT_TRUE(piano);
  EXPECT_NE(dynamic_cast<PianoInstrument*>(piano->get()), nullptr);
  // False although there is no wrapper, so this flag does not tell a bare instrument from a
  // wrapped one; the casts do.
  EXPECT_FALSE((*piano)->handles_sustain());

  // The guitar string is wrapped too; it takes the pedal itself.
  auto string = instrument_factory::build(GuitarStringDescription{}, nullptr, 48000.0f);
  ASSERT_TRUE(string);
  auto* string_wrapper = dynamic_cast<SustainPedalWrapper*>(string->get());
  ASSERT_NE(string_wrapper, nullptr);
  EXPECT_NE(dynamic_cast<GuitarStringInstrument*>(&string_wrapper->inner()), nullptr);
  EXPECT_TRUE((*string)->handles_sustain());
  EXPECT_FALSE(instrument_factory::voice_count(GuitarStringDescription{}));
}

TEST(InstrumentFactory, PassesTheDescriptionsSettingsOn) {
  PianoDescription felt{PianoSource::modal(), 4, PianoSettings::felt_room()};
  auto piano = instrument_factory::build(felt, nullptr, 48000.0f);
  ASSERT_TRUE(piano);
  EXPECT_EQ(dynamic_cast<PianoInstrument&>(**piano).settings().release_ms, 980.0f);

  FmDescription fm{2, {}};
  fm.settings.algorithm = 2;
  fm.settings.gain = 0.5f;
  auto built = instrument_factory::build(fm, nullptr, 48000.0f);
  ASSERT_TRUE(built);
  auto& inner = dynamic_cast<FmInstrument&>(dynamic_cast<SustainPedalWrapper&>(**built).inner());
  EXPECT_EQ(inner.settings().algorithm, 2);
  // The gain stands at the described 0.5 before a frame is rendered. If it had to glide there from
  // 1, the first note would start too loud.
  EXPECT_EQ(inner.output_gain().current, 0.5f);
}

TEST(InstrumentFactory, KindWordsFollowTheDescriptionTable) {
  // The piano takes three numbers, chosen by its source: modal 0, resident 1, streamed 2. A null
  // source is enough here, since the number follows the type of source and not its data.
  EXPECT_EQ(instrument_kind(PianoDescription{}), 0u);
  EXPECT_EQ(instrument_kind(PianoDescription{PianoSource::from_resident(nullptr), 0, {}}), 1u);
  EXPECT_EQ(instrument_kind(PianoDescription{PianoSource::from_streamed(nullptr), 0, {}}), 2u);
  EXPECT_EQ(instrument_kind(ModularDescription{}), 3u);
  EXPECT_EQ(instrument_kind(SubtractiveDescription{}), 4u);
  EXPECT_EQ(instrument_kind(AdditiveDescription{}), 5u);
  EXPECT_EQ(instrument_kind(FmDescription{}), 6u);
  EXPECT_EQ(instrument_kind(PluckDescription{}), 7u);
  EXPECT_EQ(instrument_kind(GuitarDescription{}), 8u);
  EXPECT_EQ(instrument_kind(SamplerDescription{}), 9u);
  EXPECT_EQ(instrument_kind(GuitarStringDescription{}), 11u);
  EXPECT_FALSE(instrument_factory::voice_count(GuitarStringDescription{}));
}

struct RefusalCase {
  std::string name;
  InstrumentDescription description;
  std::string text;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class FactoryRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(FactoryRefusal, NamesTheMissingInstrument) {
  const auto& c = GetParam();
  auto built = instrument_factory::build(c.description, nullptr, 48000.0f);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind, InstrumentBuildError::Kind::Unavailable);
  EXPECT_EQ(built.error().text(), c.text);
}

// The sampler is refused for want of a sample and not as a kind: the voice count cases build one
// that has a sample.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FactoryRefusal,
    ::testing::Values(
        RefusalCase{"resident_piano", PianoDescription{PianoSource::from_resident(nullptr), 0, {}},
                    "the resident piano instrument is not available in this build"},
        RefusalCase{"streamed_piano", PianoDescription{PianoSource::from_streamed(nullptr), 0, {}},
                    "the streamed piano instrument is not available in this build"},
        RefusalCase{"modular", ModularDescription{}, "the modular instrument is not available in this build"},
        RefusalCase{"sampler_without_sample", SamplerDescription{},
                    "the sampler instrument is not available in this build"}),
    [](const auto& info) { return info.param.name; });

TEST(InstrumentFactory, OnlyTheModularKindMayBeBuiltInAResourcePool) {
  const dsp::SynthesisMemoryBudget budget(dsp::ResourceLimits{1 << 20, 64});
  const ResourcePool* pool = &budget;
  // The sampler without a sample shows the order of the checks. Built without a pool it is refused
  // as unavailable, yet with a pool it gets the admission error, so the pool is looked at first.
  for (const InstrumentDescription& d :
       {InstrumentDescription{FmDescription{}}, InstrumentDescription{AdditiveDescription{}},
        InstrumentDescription{PianoDescription{}}, InstrumentDescription{SamplerDescription{}},
        InstrumentDescription{GuitarStringDescription{}}}) {
    auto built = instrument_factory::build(d, pool, 48000.0f);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind, InstrumentBuildError::Kind::Admission);
    EXPECT_EQ(built.error().text(), "this instrument has no admitted synthesis storage layout");
  }
  EXPECT_EQ(budget.reserved().bytes, 0u) << "the pool is left untouched";
  // The modular kind gets past the pool check and is then refused as unavailable, just as it is
  // without a pool.
  auto modular = instrument_factory::build(ModularDescription{}, pool, 48000.0f);
  ASSERT_FALSE(modular);
  EXPECT_EQ(modular.error().kind, InstrumentBuildError::Kind::Unavailable) << "the pool is not the refusal";
}

TEST(InstrumentFactory, DescriptionIsReadNotConsumed) {
  auto sample = PreparedSample::from_stereo({0.1f, 0.2f}, {0.1f, 0.2f}, 48000);
  ASSERT_TRUE(sample);
  SamplerDescription sampler{*sample, 4, {}};
  const InstrumentDescription description{sampler};
  EXPECT_TRUE(instrument_factory::build(description, nullptr, 48000.0f));
  EXPECT_NE(std::get<SamplerDescription>(description).sample, nullptr);
}

TEST(InstrumentFactory, BuildsInsideABudgetWhatItsSamplesWereAdmittedTo) {
  const dsp::SynthesisMemoryBudget budget(dsp::ResourceLimits{1u << 26, 1u << 16});
  // The sample is stored in the budget first, and the reservation read right after it is the
  // baseline for the loop. Read any later, it would include an instrument as well.
  const auto admitted = *PreparedSample::from_stereo_in({0.1f, 0.2f, 0.3f}, {0.1f, 0.2f, 0.3f}, 44100, budget);
  const dsp::StorageSize samples = budget.reserved();
  using R = ResourceAdmissionError::Kind;
  struct Case {
    const char* name;
    InstrumentDescription description;
    std::optional<R> refusal;
  } cases[] = {
      {"FM", FmDescription{}, std::nullopt},
      {"additive", AdditiveDescription{}, std::nullopt},
      {"modal piano", PianoDescription{}, std::nullopt},
      {"guitar string", GuitarStringDescription{}, std::nullopt},
      {"sampler with an admitted sample", SamplerDescription{admitted, 3, {}}, std::nullopt},
      {"sampler with a sample prepared outside", SamplerDescription{short_sample(), 3, {}}, R::UnadmittedAssets},
  };
  for (const Case& c : cases) {
    auto built = instrument_factory::build_in_budget(c.description, budget, 48000.0f);
    if (c.refusal) {
      ASSERT_FALSE(built) << c.name;
      EXPECT_EQ(built.error().kind, InstrumentBuildError::Kind::Admission) << c.name;
      EXPECT_EQ(built.error().admission.kind, *c.refusal) << c.name;
      // A refusal leaves the reservation where it was, so nothing of an unfinished instrument
      // stays booked.
      EXPECT_EQ(budget.reserved(), samples) << c.name;
      continue;
    }
    ASSERT_TRUE(built) << c.name << ": " << built.error().text();
    // The figure is worked out from the description alone. It leaves out the sample, which is
    // booked already, and must match to the byte both what the budget gained and what the
    // instrument reports.
    const dsp::StorageSize figure = instrument_factory::storage_size(c.description);
    EXPECT_GT(figure.bytes, 0u) << c.name;
    EXPECT_EQ(budget.reserved().bytes, samples.bytes + figure.bytes) << c.name;
    ASSERT_TRUE((*built)->storage()) << c.name;
    EXPECT_EQ((*built)->storage()->size(), figure) << c.name;
    // This resets the owning pointer and so destroys the instrument. It is not Instrument::reset,
    // which would leave the instrument alive and its storage booked.
    built->reset();
    EXPECT_EQ(budget.reserved(), samples) << c.name << ": given back with the instrument";
  }
  // More voices take more; a budget that cannot hold the figure refuses.
  EXPECT_LT(instrument_factory::storage_size(FmDescription{2, {}}).bytes,
            instrument_factory::storage_size(FmDescription{8, {}}).bytes);
  // Sixty-four bytes cannot hold the default FM instrument, so the refusal is about size, and
  // nothing may remain reserved afterwards.
  const dsp::SynthesisMemoryBudget tight(dsp::ResourceLimits{64, 1u << 16});
  auto refused = instrument_factory::build_in_budget(FmDescription{}, tight, 48000.0f);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().admission.kind, R::LimitExceeded);
  EXPECT_EQ(refused.error().text(), "synthesis memory budget exceeded");
  EXPECT_EQ(tight.reserved(), dsp::StorageSize{});
}

}  // namespace
}  // namespace corvina::synth
