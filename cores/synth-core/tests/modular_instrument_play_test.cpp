// The modular instrument through the instrument contract: a compiled patch
// played by the factory's instrument at its key's pitch, the pool's
// polyphony and stealing, the sanitising of notes, lanes and transport,
// rendering lengths, latency, reset, updates and their effect on the
// voices, and a render path without allocation or lock.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "modular_compiler_fixture.hpp"
#include "support/modular_instrument_fixture.hpp"
#include "support/modular_voice_fixture.hpp"
#include "synth/engine/engine.hpp"
#include "synth/engine/factory.hpp"
#include "synth/modular/compiler/patch_compiler.hpp"
#include "synth/modular/compiler/pooled_compile.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth/modular/host/staged_storage.hpp"
#include "synth/modular/nodes/note_start.hpp"

namespace corvina::synth {
namespace {

using test::nodes_of;
using test::render_blocks;
using test::wire;

// Frame counts in the expectations are worked out at this rate: 24000 frames are half a second,
// and the transport records read back carry 48000.0.
constexpr float kRate = 48000.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr NodeKind kPerformance = NodeKind::plain(NodeKindTag::Performance);
constexpr NodeKind kSine = NodeKind::oscillator(OscillatorWaveform::Sine);
constexpr NodeKind kConstant = NodeKind::plain(NodeKindTag::Constant);
constexpr NodeKind kOut = NodeKind::plain(NodeKindTag::Output);

// performance 1 → sine 2 → output 3, with constant 4 (value 0.5) on the side
// for the parameter and macro updates; macro 9 moves the constant.
PatchDocument sine_patch() {
  // Position in this list fixes a node's row in the compiled program: node 4 stands fourth, so it
  // is nodes[3] here and row 3 in the update tests.
  PatchDocument document = nodes_of({{1, kPerformance}, {2, kSine}, {3, kOut}, {4, kConstant}}, 3);
  document.cables = {wire(1, 0, 2, 0), wire(2, 0, 3, 0)};
  document.nodes[3].parameters.binary32 = {{*parameter_id_from_name("value"), 0.5f}};
  // Sustain 1 and a release of 30000 ms keep a voice sounding long after its note-off. The tests
  // on stealing and releasing count on this: a released voice must still be active when they look
  // at it.
  document.voice.envelope = AdsrSettings{0.5f, 1.0f, 1.0f, 30000.0f};
  // The route's depth is 0, so moving macro 9 away from its default of 0.25 changes the stored
  // macro but never node 4's effective value. The update tests use this to tell a stored change
  // from a sent one.
  document.macros = {PatchMacro{9, "m", ParameterValue::f32(0.25f),
                                {MacroRoute{ParameterKey{4, *parameter_id_from_name("value")}, ParameterValue::f32(0.0f)}}}};
  return document;
}

// Compiles the document and lets the caller change the program before it becomes shared. A failed
// compile is recorded with ADD_FAILURE, because ASSERT macros cannot return from a function with a
// result; the caller then goes on with an empty program.
SharedProgram compiled(const PatchDocument& document, const std::function<void(ModularProgram&)>& edit = {}) {
  auto program = compile_patch(test::admitted(document));
  if (!program) {
    ADD_FAILURE() << program.error().message;
    return SharedProgram::make(ModularProgram{}, std::nullopt);
  }
  // The edit must come before the move into the shared program, since the callers change key
  // weights, oversampling and transport here. An empty std::function tests false and is skipped.
  if (edit) edit(*program);
  return SharedProgram::make(std::move(*program), std::nullopt);
}

// Node identity, parameter kind and index packed into the one key that both updates and probes
// take. It holds the node's identity, 4, not its row, 3.
std::uint64_t constant_value_key() {
  const ParameterId value = *parameter_id_from_name("value");
  return pack_parameter_key(4, value.kind, value.index);
}

double zero_crossing_hz(const std::vector<float>& x) { return test::rising_crossing_hz(x, 4800, kRate); }

TEST(ModularInstrumentPlay, TheFactoryBuildsACompiledPatchThatPlaysItsKeysPitch) {
  const SharedProgram program = compiled(sine_patch());
  ModularDescription description{std::make_shared<const SharedProgram>(program.clone()), 4};
  auto built = instrument_factory::build(description, nullptr, kRate);
  ASSERT_TRUE(built.has_value()) << built.error().text();
  Instrument& instrument = **built;
  EXPECT_TRUE(instrument.handles_sustain());
  EXPECT_TRUE(instrument.is_idle());
  struct Case {
    std::uint8_t key;
    double hz;
  };
  // Equal temperament from key 69 at 440 Hz: 81 is twelve semitones up, so twice the pitch, and 57
  // is twelve down, so half of it.
  for (const Case c : {Case{69, 440.0}, Case{81, 880.0}, Case{57, 220.0}}) {
    SCOPED_TRACE(+c.key);
    // Without the reset the note of the case before, never released, would sound on: the voice
    // count would be 2 and the crossings would mix two pitches.
    instrument.reset();
    instrument.note_on(c.key, 0.0f, 1.0f);
    EXPECT_TRUE(instrument.key_sounding(c.key));
    EXPECT_EQ(instrument.active_voice_count(), 1u);
    // The tolerance is relative, so it is equally strict for each key: 0.044 Hz at 440 and 0.022
    // Hz at 220.
    EXPECT_NEAR(zero_crossing_hz(render_blocks(instrument, 24000)), c.hz, c.hz * 1e-4);
  }

  // In a pool the instrument's storage is reserved from it.
  const dsp::SynthesisMemoryBudget budget({1u << 30, 1u << 20});
  auto pooled = instrument_factory::build(description, &budget, kRate);
  ASSERT_TRUE(pooled.has_value()) << pooled.error().text();
  EXPECT_NE(budget.reserved(), dsp::StorageSize{});
  // The arrow reaches the pointer held in the result, so this destroys the instrument instead of
  // silencing it. Its whole reservation must then be back in the budget.
  pooled->reset();
  EXPECT_EQ(budget.reserved(), dsp::StorageSize{});
  // Too little for this patch, so the build has to return an Admission error and no instrument,
  // where the ample budget before it let the same description through.
  const dsp::SynthesisMemoryBudget tiny({64, 4});
  auto refused = instrument_factory::build(description, &tiny, kRate);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, InstrumentBuildError::Kind::Admission);

  // A track over the description is no longer refused.
  EXPECT_TRUE(instrument_factory::track(description).has_value());
}

TEST(ModularInstrumentPlay, AModularTrackPlaysThroughTheEngine) {
  const SharedProgram program = compiled(sine_patch(), [](ModularProgram& p) { p.oversampling = OversamplingFactor::X2; });
  auto track = instrument_factory::track(ModularDescription{std::make_shared<const SharedProgram>(program.clone()), 8});
  ASSERT_TRUE(track.has_value()) << track.error().text();
  // X2 oversampling shows as quality 1 with 19 frames of latency, the same pair that the latency
  // table further down expects from the instrument itself.
  EXPECT_EQ(track->oversampling_quality, 1);
  EXPECT_EQ(track->modular_latency(), 19.0f);
  // Inside a budget the program must have been admitted to it.
  const dsp::SynthesisMemoryBudget budget({1u << 30, 1u << 20});
  // The budget has ample room; the refusal is about where the program was compiled. This one came
  // from compile_patch, outside any pool, while the one made by compile_patch_in_pool with this
  // same budget is admitted.
  EXPECT_EQ(track->pool_admission(budget).error().kind, ResourceAdmissionError::Kind::UnadmittedPreparation);
  const SharedProgram admitted = *compile_patch_in_pool(test::admitted(sine_patch()), budget);
  auto in_budget = instrument_factory::track(ModularDescription{std::make_shared<const SharedProgram>(admitted.clone()), 8});
  EXPECT_TRUE(in_budget->pool_admission(budget).has_value());

  TrackSetSpec spec;
  // The track is moved away here, so the checks on its quality, latency and admission have to
  // stand before this line.
  spec.tracks.push_back(std::move(*track));
  spec.master_gain = 1.0f;
  SynthEngine engine = SynthEngine::ordinary(spec, kRate);
  engine.apply_command(EngineCommand::track_event(0, TrackEvent::note_on(69, 0.0f, 0.8f)));
  std::vector<float> left(24000, 0.0f), right(24000, 0.0f);
  // Made only after the engine and the buffers exist and the note has been applied, so that their
  // allocations are not counted and the loop's render_block calls are what is measured.
  testing::AudioPathCounter counter;
  for (std::size_t at = 0; at < left.size(); at += 256) {
    // 24000 is 93 blocks of 256 and a rest of 192, so the last call also covers a block shorter
    // than the others.
    const std::size_t n = std::min<std::size_t>(256, left.size() - at);
    engine.render_block(std::span<float>(left).subspan(at, n), std::span<float>(right).subspan(at, n), {});
  }
  EXPECT_TRUE(counter.clean()) << counter.describe();
  // The program runs at X2 inside, so this also shows that the pitch is right at the engine's own
  // rate and not shifted by an octave.
  EXPECT_NEAR(zero_crossing_hz(left), 440.0, 0.1);
}

TEST(ModularInstrumentPlay, NoteOnsByVelocityKeyAndKeyWeight) {
  const SharedProgram program = compiled(sine_patch(), [](ModularProgram& p) {
    // Keys 60 and 61 get the two weights that must keep a key silent. NaN needs its own case
    // because every ordered comparison with it is false, so a gate written as a plain test against
    // 0 could let it pass.
    p.keys.weights[60] = 0.0;
    p.keys.weights[61] = std::numeric_limits<double>::quiet_NaN();
  });
  struct Case {
    const char* name;
    std::uint8_t key;
    float velocity;
    std::optional<std::uint8_t> sounding;  // the key that sounds, none for nothing
  };
  // The velocity is judged as a byte, the value times 127 rounded: 0.0039 gives 0.495 and so 0,
  // while 0.004 gives 0.508 and so 1. These two cases stand on either side of that edge.
  const Case cases[] = {
      {"0.0039 rounds to byte 0: a note-off", 64, 0.0039f, std::nullopt},
      {"0.004 rounds to byte 1: a note", 64, 0.004f, 64},
      {"a non-finite velocity is a note-off", 64, kNaN, std::nullopt},
      {"key 200 plays 127", 200, 0.5f, 127},
      {"weight 0 does nothing", 60, 0.5f, std::nullopt},
      {"weight NaN does nothing", 61, 0.5f, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh instrument for each case, since a note left over from an earlier one would spoil the
    // voice count.
    ModularInstrument instrument = ModularInstrument::build(program.clone(), 4, kRate);
    instrument.note_on(c.key, 0.0f, c.velocity);
    EXPECT_EQ(instrument.active_voice_count(), c.sounding ? 1u : 0u);
    if (c.sounding) {
      EXPECT_TRUE(instrument.key_sounding(*c.sounding));
    }
  }

  // A key above 127 is gated by the weight of 127.
  const SharedProgram top_unmapped = compiled(sine_patch(), [](ModularProgram& p) { p.keys.weights[127] = 0.0; });
  // The key has to be limited to 127 before its weight is looked up. Key 200 then meets the weight
  // of 0 set for 127 and stays silent through both ways in, note_on and note_event.
  ModularInstrument top = ModularInstrument::build(top_unmapped.clone(), 4, kRate);
  top.note_on(200, 0.0f, 0.5f);
  IdentifiedNote high;
  high.identity = 1;
  high.key = 200;
  high.velocity = 0.5f;
  // note_event reports the refusal in its result, but note_on returns nothing to check; the idle
  // test after it covers both calls.
  EXPECT_FALSE(top.note_event(InstrumentNoteEvent::note_on(high)));
  EXPECT_TRUE(top.is_idle());

  // A byte-0 note-on releases the key's voice as a note-off does.
  ModularInstrument instrument = ModularInstrument::build(program.clone(), 4, kRate);
  instrument.note_on(64, 0.0f, 0.8f);
  instrument.note_on(64, 0.0f, 0.0039f);
  // The first note in an empty pool takes voice 0. The voice is released, not gone: the long
  // release keeps it active while the second call's velocity byte of 0 acts on it.
  EXPECT_TRUE(instrument.voices().voice(0).released());
}

// One instrument goes through the whole sequence, so each step rests on the voices the step before
// it left: the pool of two holds 60 and 62, then 62 and 64, then 62 and 65. Moving or adding a
// note changes what is stolen next.
TEST(ModularInstrumentPlay, PoolPolyphonyAndStealing) {
  const SharedProgram program = compiled(sine_patch());
  ModularInstrument instrument = ModularInstrument::build(program.clone(), 2, kRate);
  instrument.note_on(60, 0.0f, 0.5f);
  instrument.note_on(62, 0.0f, 0.5f);
  EXPECT_EQ(instrument.active_voice_count(), 2u);
  EXPECT_FALSE(instrument.mono_voice_active());
  // Full pool: the oldest sounding note is stolen.
  instrument.note_on(64, 0.0f, 0.5f);
  EXPECT_FALSE(instrument.key_sounding(60));
  EXPECT_TRUE(instrument.key_sounding(62));
  EXPECT_TRUE(instrument.key_sounding(64));
  // A released voice goes before an older held one.
  instrument.note_off(64);
  // Key 64 is still ringing in its release, so the pool is full and a voice must be taken. By age
  // alone 62 would go; being released puts 64 first.
  instrument.note_on(65, 0.0f, 0.5f);
  EXPECT_TRUE(instrument.key_sounding(62));
  EXPECT_FALSE(instrument.key_sounding(64));
  EXPECT_EQ(instrument.active_voice_count(), 2u);
  // A retriggered key reuses its voice.
  instrument.note_on(65, 0.0f, 0.5f);
  // This is what proves the reuse: had the second 65 asked for another voice, 62 would have been
  // stolen for it.
  EXPECT_TRUE(instrument.key_sounding(62));

  // Under the pedal a note-off leaves the voice held until the pedal lifts.
  instrument.set_sustain(true);
  instrument.note_off(62);
  // True only if a voice plays the key and has not been released; a key without a voice and a key
  // in its release both give false. The loop covers the two voices of this pool, and the first one
  // with the key decides.
  const auto held = [&](std::uint8_t key) {
    for (std::size_t i = 0; i < 2; ++i)
      if (instrument.voices().pool()->key_of(i) == key) return !instrument.voices().voice(i).released();
    return false;
  };
  EXPECT_TRUE(held(62));
  instrument.set_sustain(false);
  // Lifting the pedal carries out the note-off that waited for 62. Key 65 got no note-off, so it
  // must stay held.
  EXPECT_FALSE(held(62));
  EXPECT_TRUE(held(65));

  // All notes off releases every voice; all sound off fades them to idle.
  instrument.release_all();
  EXPECT_FALSE(held(65));
  // Releasing ends no voice at once: both are in their 30-second release and still count as
  // active, which is why silence_all has something left to do.
  EXPECT_EQ(instrument.active_voice_count(), 2u);
  instrument.silence_all();
  // 512 frames are about 10.7 ms, and the fade has to reach its end within them for the instrument
  // to be idle.
  std::vector<float> left(512, 0.0f), right(512, 0.0f);
  instrument.render(left, right);
  EXPECT_TRUE(instrument.is_idle());
}

TEST(ModularInstrumentPlay, IdentifiedNotesRouteThroughTheBank) {
  const SharedProgram program = compiled(sine_patch(), [](ModularProgram& p) { p.keys.weights[60] = 0.0; });
  ModularInstrument instrument = ModularInstrument::build(program.clone(), 4, kRate);
  EXPECT_TRUE(instrument.supports_independent_notes());
  IdentifiedNote note;
  note.identity = 5;
  note.key = 64;
  note.velocity = 0.5f;
  EXPECT_TRUE(instrument.note_event(InstrumentNoteEvent::note_on(note)));
  EXPECT_TRUE(instrument.holds_note(5));
  EXPECT_FALSE(instrument.key_sounding(64));  // identified notes are not key notes
  // A velocity byte of 0 skips the key-weight gate, even on an unmapped key,
  // and releases the identity.
  IdentifiedNote off = note;
  // The key differs from the one that started the note, yet identity 5 is released: the voice is
  // found by identity, not by key. The velocity 0.003 times 127 is 0.38, which rounds to byte 0,
  // and that is decided before the weight of key 60 is looked at.
  off.key = 60;
  off.velocity = 0.003f;
  EXPECT_TRUE(instrument.note_event(InstrumentNoteEvent::note_on(off)));
  EXPECT_TRUE(instrument.voices().voice(0).released());
  // A start on an unmapped key is refused.
  IdentifiedNote unmapped = note;
  unmapped.identity = 6;
  unmapped.key = 60;
  // The same unmapped key with a velocity that does sound reaches the weight gate and is refused,
  // so identity 6 must not be left behind in the bank.
  EXPECT_FALSE(instrument.note_event(InstrumentNoteEvent::note_on(unmapped)));
  EXPECT_FALSE(instrument.holds_note(6));
}

TEST(ModularInstrumentPlay, ControlQuadLanesAreSanitisedAndReachEveryVoice) {
  const SharedProgram program = compiled(sine_patch());
  ModularInstrument instrument = ModularInstrument::build(program.clone(), 2, kRate);
  struct Case {
    ControlQuad in;
    ControlQuad stored;
  };
  // Lane 0 is limited to -120 to 120 and the other three to 0 to 1. A value that is not finite
  // becomes 0 and is not taken to a limit: infinity in lane 1 is stored as 0, while 2.0 there is
  // stored as 1.
  const Case cases[] = {{{{kNaN, 2.0f, -1.0f, 0.5f}}, {{0.0f, 1.0f, 0.0f, 0.5f}}},
                        {{{500.0f, 0.25f, 0.5f, 0.75f}}, {{120.0f, 0.25f, 0.5f, 0.75f}}},
                        {{{-500.0f, INFINITY, 0.0f, 1.0f}}, {{-120.0f, 0.0f, 0.0f, 1.0f}}}};
  for (const Case& c : cases) {
    // Values out of range are corrected and not refused, so the call still returns true.
    EXPECT_TRUE(instrument.set_global_expression({c.in.lanes[0], c.in.lanes[1], c.in.lanes[2], c.in.lanes[3]}));
    EXPECT_EQ(instrument.controls(), c.stored);
  }
  // The same through the update message.
  instrument.apply_settings(ModularUpdate::of_lanes({kNaN, 2.0f, -1.0f, 0.5f}).settings());
  // The last case left -120, 0, 0 and 1 in the lanes, so this only holds if the message really
  // replaced them.
  EXPECT_EQ(instrument.controls(), (ControlQuad{{0.0f, 1.0f, 0.0f, 0.5f}}));
}

TEST(ModularInstrumentPlay, TransportRenderLengthsLatencyAndReset) {
  const SharedProgram program = compiled(sine_patch());
  ModularInstrument instrument = ModularInstrument::build(program.clone(), 2, kRate);

  // Another rate re-anchors the record: 44100 frames at 120 bpm are 2 beats.
  instrument.set_transport(Transport{44100, 0.0, 120.0, 44100.0, true});
  EXPECT_EQ(instrument.transport(), (ModularTransport{0, 2.0, 120.0, 48000.0, true}));
  // At the instrument's own rate nothing is converted: 480 stays the frame count and the beat
  // stays 1.0, where the record at 44100 Hz was folded into its beat and restarted at frame 0.
  instrument.set_transport(Transport{480, 1.0, 90.0, 48000.0, true});
  EXPECT_EQ(instrument.transport(), (ModularTransport{480, 1.0, 90.0, 48000.0, true}));

  // Buffers of 300 and 256 frames: each voice renders 256 and the transport
  // moves by 256.
  instrument.note_on(69, 0.0f, 1.0f);
  // Two notes, so that a transport moved once per voice would show: it would gain 512 frames
  // instead of 256.
  instrument.note_on(72, 0.0f, 1.0f);
  std::vector<float> left(300, 0.0f), right(256, 0.0f);
  instrument.render(left, right);
  EXPECT_EQ(instrument.transport().frames, 480u + 256u);
  EXPECT_NE(left[255], 0.0f);
  // The shorter buffer sets the length, and the longer one has to keep its initial zeros past that
  // point.
  for (std::size_t i = 256; i < 300; ++i) ASSERT_EQ(left[i], 0.0f) << i;
  // A stopped transport stays where it is.
  instrument.set_transport(Transport{0, 0.0, 120.0, 48000.0, false});
  instrument.render(left, right);
  EXPECT_EQ(instrument.transport().frames, 0u);

  instrument.reset();
  // The transport was stopped just before, so this shows that a reset returns to the default
  // record, running at 120 bpm, instead of keeping the last one set.
  EXPECT_EQ(instrument.transport(), (ModularTransport{0, 0.0, 120.0, 48000.0, true}));
  EXPECT_TRUE(instrument.is_idle());

  struct Latency {
    OversamplingFactor factor;
    std::optional<std::uint64_t> word;
    std::uint8_t quality;
    float frames;
  };
  // The latency may be a fraction of a frame: X4 gives 24.5. With transport metadata holding 64 in
  // the program the same factor reports 25.0, while the quality stays 2.
  for (const Latency c : {Latency{OversamplingFactor::X1, std::nullopt, 0, 0.0f},
                          Latency{OversamplingFactor::X2, std::nullopt, 1, 19.0f},
                          Latency{OversamplingFactor::X4, std::nullopt, 2, 24.5f},
                          Latency{OversamplingFactor::X4, 64, 2, 25.0f}}) {
    const SharedProgram p = compiled(sine_patch(), [&](ModularProgram& m) {
      m.oversampling = c.factor;
      if (c.word) m.transport = TransportMetadata{*c.word, 0, 0};
    });
    const ModularInstrument x = ModularInstrument::build(p.clone(), 1, kRate);
    EXPECT_EQ(x.latency(), (std::pair<std::uint8_t, float>{c.quality, c.frames}));
    EXPECT_EQ(x.latency_frames(), c.frames);
  }
}

TEST(ModularInstrumentPlay, ParameterAndMacroUpdates) {
  const SharedProgram program = compiled(sine_patch());
  ModularInstrument instrument = ModularInstrument::build(program.clone(), 2, kRate);
  const std::uint32_t row = 3;  // node 4
  const ParameterId value = *parameter_id_from_name("value");
  // The slot is looked up in the compiled node, so the checks on stored values, dirty bits and
  // smoothers all follow the program's own layout.
  const std::uint32_t column = *instrument.program().nodes[row].kind.parameter_slot(value);
  // dirty_first holds one bit per parameter slot of a node; a set bit means that a new target was
  // handed to this voice. The result is 0 or 1, so adding it over both voices counts the voices
  // reached.
  const auto dirty = [&](std::size_t voice) {
    return (instrument.voices().voice(voice).graph().nodes[row].dirty_first >> column) & 1u;
  };
  // Nothing renders in this test, so the marks are cleared by hand before each check for silence;
  // otherwise a bit left by an earlier step would be counted as a new send.
  const auto clear_dirty = [&] {
    for (std::size_t v = 0; v < 2; ++v) instrument.voices().voice(v).graph().nodes[row].dirty_first = 0;
  };

  // A binary64 value for binary32 parameters is refused; so are unknown
  // nodes and parameters.
  EXPECT_FALSE(instrument.apply_update(ModularUpdate::parameter(constant_value_key(), 0.75)));
  // Node 77 is not in the patch at all. On the next line node 4 is, but it has no parameter of
  // kind 200. Each lookup has to fail by itself, with a value of the right precision.
  EXPECT_FALSE(instrument.apply_update(ModularUpdate::parameter(pack_parameter_key(77, value.kind, value.index), 0.75f)));
  EXPECT_FALSE(instrument.apply_update(ModularUpdate::parameter(pack_parameter_key(4, 200, 0), 0.75f)));

  // An unchanged effective value is stored and sends nothing.
  clear_dirty();
  // 0.5 is what the document already gives node 4, so the update succeeds although no voice has to
  // hear of it.
  EXPECT_TRUE(instrument.apply_update(ModularUpdate::parameter(constant_value_key(), 0.5f)));
  EXPECT_EQ(dirty(0) + dirty(1), 0u);
  // A changed one reaches every voice as a new target.
  EXPECT_TRUE(instrument.apply_update(ModularUpdate::parameter(constant_value_key(), 0.75f)));
  EXPECT_EQ(instrument.parameter_values().rows[row].binary32[column], 0.75f);
  // With a route depth of 0 the macro adds nothing, so the effective value equals the value just
  // stored.
  EXPECT_EQ(instrument.effective_values().rows[row].binary32[column], 0.75f);
  // Neither voice plays a note here; idle voices must receive the target as well.
  EXPECT_EQ(dirty(0) + dirty(1), 2u);
  EXPECT_EQ(smoother_target(instrument.voices().voice(1).graph().nodes[row], column), 0.75);

  // Macros: NaN takes the default, 1.5 is held at 1, binary64 values and
  // unknown identities are refused.
  struct MacroCase {
    float value;
    float stored;
  };
  for (const MacroCase c : {MacroCase{kNaN, 0.25f}, MacroCase{1.5f, 1.0f}, MacroCase{-2.0f, 0.0f}}) {
    EXPECT_TRUE(instrument.apply_update(ModularUpdate::macro_value(9, c.value)));
    // Macros are stored by slot: identity 9 is the patch's first and only macro, so its value is
    // in slot 0.
    EXPECT_EQ(instrument.macros().values[0].binary32, c.stored);
  }
  // The literal's type picks the precision: 0.5 without the suffix makes a binary64 update. The
  // next line has the right precision but identity 8, which the patch does not define.
  EXPECT_FALSE(instrument.apply_update(ModularUpdate::macro_value(9, 0.5)));
  EXPECT_FALSE(instrument.apply_update(ModularUpdate::macro_value(8, 0.5f)));
  // A route of depth 0 leaves the effective value alone: nothing is sent.
  clear_dirty();
  // The last case left the macro at 0, so 0.5 is a real change of the macro; only the depth keeps
  // it from the voices, as 0.75 + 0.5 × 0 is still 0.75.
  EXPECT_TRUE(instrument.apply_update(ModularUpdate::macro_value(9, 0.5f)));
  EXPECT_EQ(dirty(0) + dirty(1), 0u);

}

TEST(ModularInstrumentPlay, EnvelopeTuningAndEffectiveStateUpdates) {
  const SharedProgram program = compiled(sine_patch());
  ModularInstrument instrument = ModularInstrument::build(program.clone(), 2, kRate);

  // Two values need correcting: the NaN attack takes its default of 5 ms and the fifth value is
  // held at 1. The others are in range and have to come back unchanged.
  EnvelopeSettings settings{kNaN, 40.0f, 0.5f, 100.0f, 2.0f, 1.0f};
  EXPECT_TRUE(instrument.apply_update(ModularUpdate::of_envelope(settings)));
  EXPECT_EQ(instrument.envelope_settings(), (EnvelopeSettings{5.0f, 40.0f, 0.5f, 100.0f, 1.0f, 1.0f}));
  EXPECT_EQ(instrument.effective_state()->envelope, instrument.envelope_settings());

  // A tuning request: 880 Hz against the default 440 and −12 semitones is an
  // offset of 0; +7 semitones and 50 cents is 7.5.
  struct Tuning {
    TuningRequest request;
    double offset;
  };
  // The first case works out as 12 × log2(880 / 440) - 12 = 0. In the second the flag is false, so
  // the 440 Hz default counts again and the offset is 7 + 50 / 100 = 7.5.
  for (const Tuning c : {Tuning{{true, 880.0, -12.0f, 0.0f}, 0.0}, Tuning{{false, 0.0, 7.0f, 50.0f}, 7.5}}) {
    EXPECT_TRUE(instrument.apply_update(ModularUpdate::of_tuning(c.request)));
    for (std::size_t v = 0; v < 2; ++v) EXPECT_NEAR(instrument.voices().voice(v).tuning_offset_setting(), c.offset, 1e-12);
  }
  // The second request's 0.0 Hz is not taken over: the 880.0 of the first stays on record without
  // entering the offset, which would otherwise be 19.5.
  EXPECT_EQ(instrument.tuning(), (SampleTuning{0, 880.0, 7.0f, 50.0f}));

  // A pool has no voice configuration to change, and a monophonic state or
  // another reference frequency is refused, changing nothing.
  EXPECT_FALSE(instrument.apply_update(ModularUpdate::of_configuration(VoiceConfiguration::defaults())));
  EffectiveState mono = *instrument.effective_state();
  // The copy differs from the current state in this one field, so nothing else can be the reason
  // for the refusal. The reference frequency is tested in the same way with its own copy.
  mono.voice_configuration = VoiceConfiguration::defaults();
  EXPECT_FALSE(instrument.apply_update(ModularUpdate::of_state(mono)));
  EffectiveState other = *instrument.effective_state();
  other.default_reference_hz = 432.0;
  EXPECT_FALSE(instrument.apply_effective_state(other));
  // The whole state round-trips.
  EffectiveState state = *instrument.effective_state();
  // 900 ms lies inside the release range, so sanitising leaves it alone and the exact value can be
  // read back.
  state.envelope.release_ms = 900.0f;
  EXPECT_TRUE(instrument.apply_update(ModularUpdate::of_state(state)));
  EXPECT_EQ(instrument.envelope_settings().release_ms, 900.0f);
}

TEST(ModularInstrumentPlay, PlayingAllocatesNothingAndTakesNoLock) {
  const SharedProgram program = compiled(sine_patch());
  ModularInstrument instrument = ModularInstrument::build(program.clone(), 4, kRate);
  std::vector<float> left(256, 0.0f), right(256, 0.0f);
  // Both messages are built before the counter exists, as building them is not part of what is
  // measured; applying them in the loop is.
  const InstrumentSettings parameter = ModularUpdate::parameter(constant_value_key(), 0.125f).settings();
  const InstrumentSettings macro = ModularUpdate::macro_value(9, 0.5f).settings();
  IdentifiedNote note;
  note.identity = 3;
  note.key = 67;
  note.velocity = 0.7f;
  testing::AudioPathCounter counter;
  // Eight keys and an identified note compete for four voices whose release outlasts the test, so
  // the later blocks also run the stealing path. The pedal is down in even blocks and up in odd
  // ones, which covers note-offs that wait and note-offs that act at once.
  for (int block = 0; block < 8; ++block) {
    instrument.note_on(static_cast<std::uint8_t>(60 + block), 0.0f, 0.8f);
    (void)instrument.note_event(InstrumentNoteEvent::note_on(note));
    instrument.set_sustain(block % 2 == 0);
    instrument.apply_settings(parameter);
    instrument.apply_settings(macro);
    (void)instrument.set_global_expression({1.0f, 0.5f, 0.5f, 0.5f});
    // A rate other than the instrument's makes each block go through the re-anchoring of the
    // transport, not just a plain store.
    instrument.set_transport(Transport{1000, 0.0, 100.0, 44100.0, true});
    instrument.render(left, right);
    instrument.note_off(static_cast<std::uint8_t>(60 + block));
  }
  instrument.release_all();
  instrument.silence_all();
  instrument.render(left, right);
  instrument.reset();
  // The counts are read once before the expectations, so whatever those macros do themselves
  // cannot enter them.
  const testing::AudioPathCounts counts = counter.counts();
  EXPECT_EQ(counts.allocations, 0u);
  EXPECT_EQ(counts.frees, 0u);
  EXPECT_EQ(counts.locks, 0u);
}

// ---- staged rendering ----

ModularInstrument staged_instrument(const SharedProgram& program, std::uint64_t voices = 4) {
  ModularInstrument instrument = ModularInstrument::build(program.clone(), voices, kRate);
  // Building alone does not provide staged storage. This step must come before begin_block, which
  // dies without it, and only after it does the instrument offer a staged block host.
  EXPECT_TRUE(instrument.prepare_staged_storage());
  EXPECT_NE(instrument.staged_block_host(), nullptr);
  return instrument;
}

// Turns samples into their bit patterns, so a comparison tells 0.0 from -0.0 and treats equal NaN
// patterns as equal, which == on floats does not.
std::vector<std::uint32_t> bits_of(const std::vector<float>& x) {
  std::vector<std::uint32_t> out;
  for (float v : x) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}

TEST(ModularInstrumentStaged, BlocksOf256RenderWhatTheDirectPathRenders) {
  const SharedProgram program = compiled(sine_patch());
  ModularInstrument direct = ModularInstrument::build(program.clone(), 4, kRate);
  ModularInstrument staged = staged_instrument(program);
  EXPECT_EQ(direct.staged_block_host(), nullptr);
  for (ModularInstrument* x : {&direct, &staged}) {
    x->note_on(60, 0.0f, 0.7f);
    x->note_on(67, 25.0f, 0.9f);
  }
  std::vector<float> dl(600, 0.0f), dr(600, 0.0f), sl(600, 0.0f), sr(600, 0.0f);
  direct.render(dl, dr);
  const StagedBlockOutcome outcome = staged.render_staged(sl, sr);
  // 2 is the status of a call that rendered all it was asked for; the single frames in the tests
  // below report the same value.
  EXPECT_EQ(outcome.status, 2u);
  EXPECT_EQ(outcome.frames, 600u);
  EXPECT_EQ(bits_of(sl), bits_of(dl));
  EXPECT_EQ(bits_of(sr), bits_of(dr));
  // 256, 256, then a last block of 88 frames; the transport moved by 600.
  EXPECT_EQ(staged.staged_output().left.size(), 88u);
  // The direct instrument's record must match too, so staging may change neither the samples nor
  // the way time passes.
  EXPECT_EQ(staged.transport().frames, 600u);
  EXPECT_EQ(staged.transport(), direct.transport());
  EXPECT_EQ(staged.staged()->last_outcome.frames, 600u);

  // Stopped, the transport stays.
  staged.set_transport(Transport{0, 0.0, 120.0, 48000.0, false});
  (void)staged.render_staged(sl, sr);
  EXPECT_EQ(staged.transport().frames, 0u);
  // Without staged storage the direct path renders and reports every frame.
  EXPECT_EQ(direct.render_staged(dl, dr).frames, 600u);
}

TEST(ModularInstrumentStaged, ARolledBackFrameLeavesVoicesAndTransportBitIdentical) {
  const SharedProgram program = compiled(sine_patch());
  // Both instruments get the same notes and the same warm-up; the only difference is the three
  // rolled-back frames, so any later difference between them comes from the rollback.
  ModularInstrument rolled = staged_instrument(program);
  ModularInstrument reference = staged_instrument(program);
  std::vector<float> left(300, 0.0f), right(300, 0.0f);
  for (ModularInstrument* x : {&rolled, &reference}) {
    x->note_on(62, 0.0f, 0.8f);
    x->note_on(69, 0.0f, 0.6f);
    // Rendering first moves the voices away from their starting state, and the note-off after it
    // puts one into its release. A rollback that misses part of that state then shows in the
    // samples.
    x->render(left, right);
    x->note_off(62);
  }
  // A driver that rolls back every frame it renders.
  rolled.begin_block(rolled.transport(), 3);
  for (int i = 0; i < 3; ++i) {
    const StagedFrameOutcome frame = rolled.render_frame();
    EXPECT_EQ(frame.status, 2u);
    // restore_twins takes back the attempted frame and opens the way for another render_frame, so
    // each pass renders the block's first frame again. finish_frame is never called, which is why
    // the staged output stays empty.
    rolled.restore_twins();
  }
  EXPECT_TRUE(rolled.staged_output().left.empty());
  EXPECT_EQ(rolled.transport(), reference.transport());
  EXPECT_EQ(rolled.voices().voice(0).activation_count(), reference.voices().voice(0).activation_count());
  // From here both render the same samples, bit for bit.
  std::vector<float> a(2048, 0.0f), b(2048, 0.0f), scratch(2048, 0.0f);
  rolled.render(a, scratch);
  reference.render(b, scratch);
  // The left channel is compared; the right channels of both renders go to the same scratch
  // buffer.
  EXPECT_EQ(bits_of(a), bits_of(b));
}

TEST(ModularInstrumentStaged, DriverProtocol) {
  const SharedProgram program = compiled(sine_patch());
  ModularInstrument instrument = staged_instrument(program);
  instrument.note_on(69, 0.0f, 1.0f);
  instrument.begin_block(instrument.transport(), 256);  // the largest block
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(instrument.render_frame().status, 2u);
    // Each render_frame needs a finish_frame or a restore_twins before the next one. Finishing is
    // what adds the frame to the output, so after ten rounds ten of the 256 frames are visible
    // although the block is still open.
    instrument.finish_frame();
  }
  const StagedFrames out = instrument.staged_output();
  EXPECT_EQ(out.left.size(), 10u);
  EXPECT_EQ(out.right.size(), 10u);
  EXPECT_FALSE(out.idle);
  EXPECT_NE(out.left[9], 0.0f);
  // Through the contract's view: the same frames.
  EXPECT_EQ(instrument.staged_block_host()->staged_frames().left.data(), out.left.data());

  // A block that began silent renders nothing, even after a note starts.
  ModularInstrument quiet = staged_instrument(program);
  quiet.begin_block(quiet.transport(), 4);
  // Silence is decided in begin_block, so this note comes too late for the open block. Its frames
  // still have to be rendered and finished as usual, and they come out as zeros.
  quiet.note_on(69, 0.0f, 1.0f);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(quiet.render_frame().status, 2u);
    quiet.finish_frame();
  }
  EXPECT_TRUE(quiet.staged_output().idle);
  for (float v : quiet.staged_output().left) EXPECT_EQ(v, 0.0f);
}

// The suffix DeathTest makes GoogleTest run this suite ahead of the others. Each statement dies in
// a child process, so it builds its own instrument there and the shared program stays usable for
// the next one.
TEST(ModularInstrumentStagedDeathTest, ProtocolViolationsDieWithTheirTexts) {
  const SharedProgram program = compiled(sine_patch());
  // 257 is one frame more than the largest block, which the protocol test opens with 256.
  EXPECT_DEATH(
      {
        ModularInstrument instrument = staged_instrument(program);
        instrument.begin_block(instrument.transport(), 257);
      },
      "assertion failed: !state.attempted && frames <= STAGED_BLOCK_FRAMES");
  EXPECT_DEATH(
      {
        ModularInstrument instrument = staged_instrument(program);
        instrument.begin_block(instrument.transport(), 4);
        instrument.finish_frame();
      },
      "assertion failed: state.attempted");
  // finish_frame has cleared the attempt, so the second render_frame fails on the count: one frame
  // is done in a block of one.
  EXPECT_DEATH(
      {
        ModularInstrument instrument = staged_instrument(program);
        instrument.begin_block(instrument.transport(), 1);
        (void)instrument.render_frame();
        instrument.finish_frame();
        (void)instrument.render_frame();
      },
      "assertion failed: !state.attempted && state.count < state.frames");
  // This instrument is built directly and not through staged_instrument, so its staged storage was
  // never prepared.
  EXPECT_DEATH(
      {
        ModularInstrument instrument = ModularInstrument::build(program.clone(), 1, kRate);
        instrument.begin_block(instrument.transport(), 1);
      },
      "cold staged storage");
}

TEST(ModularInstrumentStaged, StagedRenderingAllocatesNothingAndTakesNoLock) {
  const SharedProgram program = compiled(sine_patch());
  ModularInstrument instrument = staged_instrument(program);
  std::vector<float> left(600, 0.0f), right(600, 0.0f);
  // The staged storage and the buffers are in place by now. What follows covers both ways of
  // driving it: whole blocks through render_staged, then single frames with a rollback and a
  // second attempt.
  testing::AudioPathCounter counter;
  instrument.note_on(64, 0.0f, 0.8f);
  (void)instrument.render_staged(left, right);
  instrument.begin_block(instrument.transport(), 2);
  (void)instrument.render_frame();
  instrument.restore_twins();
  (void)instrument.render_frame();
  instrument.finish_frame();
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

TEST(ModularVoiceCopies, StateCopiesOnlyBetweenVoicesOfOneBuild) {
  const SharedProgram program = compiled(sine_patch());
  ModularInstrument a = ModularInstrument::build(program.clone(), 2, kRate);
  ModularInstrument b = ModularInstrument::build(program.clone(), 2, kRate);
  // Both instruments share one program and have pools of the same size, yet the copy is refused:
  // belonging to the same build counts, not looking alike.
  EXPECT_FALSE(b.voices().voice(0).copy_state_from(a.voices().voice(0)));  // other resources
  EXPECT_FALSE(a.voices().same_shape(b.voices()));
  EXPECT_TRUE(a.voices().same_shape(a.voices()));
  // Two voices of one pool copy: the copy renders the same samples.
  a.note_on(69, 0.0f, 1.0f);
  // A hundred frames give the source voice a state of its own, so an incomplete copy would differ
  // from it in the samples.
  std::vector<float> warm(100, 0.0f), scratch(100, 0.0f);
  a.render(warm, scratch);
  ModularVoice& from = a.voices().voice(0);
  ModularVoice& into = a.voices().voice(1);
  // Voice 1 has played nothing so far; all it renders below comes from this copy, so the test
  // cannot go on without it.
  ASSERT_TRUE(into.copy_state_from(from));
  std::vector<float> x(512, 0.0f), y(512, 0.0f), r(512, 0.0f);
  from.render(x, r);
  // The copy renders after the original has moved on by 512 frames. It must own its state: sharing
  // it would make this output start where the first one ended.
  into.render(y, r);
  EXPECT_EQ(bits_of(x), bits_of(y));
}

// ---- observation probe ----

TEST(ModularInstrumentProbe, RefusalsInOrder) {
  const SharedProgram program = compiled(sine_patch());
  ModularInstrument instrument = ModularInstrument::build(program.clone(), 4, kRate);
  const std::uint64_t performance_outputs = instrument.program().nodes[0].output_count;
  ProbeRequest sine;
  // The one valid address the other requests are built from. Each of them changes a single thing,
  // so the refusal can only come from that change.
  sine.addresses[0] = ProbeAddress::signal(2, 0);

  ProbeRequest empty;
  ProbeRequest past_outputs = sine;
  // Outputs count from 0, so an index equal to the count is the first one that does not exist.
  past_outputs.addresses[5] = ProbeAddress::signal(1, static_cast<std::uint8_t>(performance_outputs));
  ProbeRequest unknown_node = sine;
  // The position in addresses, not the node's number, is what the refusal names: 2 here, and 5 and
  // 7 for the requests around it.
  unknown_node.addresses[2] = ProbeAddress::signal(99, 0);
  ProbeRequest unknown_parameter = sine;
  unknown_parameter.addresses[7] = ProbeAddress::of_parameter(pack_parameter_key(4, 200, 0));
  ProbeRequest by_index = sine;
  by_index.voice = {ProbeSelector::Kind::Index, 9, 0};

  struct Case {
    const char* name;
    const ProbeRequest* request;
    bool note;    // a note is sounding
    bool render;  // and has rendered
    const char* text;
  };
  // Where the request itself is at fault, a rendered note is sounding, so the voice cannot be the
  // cause. Where the voice is at fault, the addresses are good.
  const Case cases[] = {
      {"eight empty addresses, even with a voice", &empty, true, true, "select at least one graph signal or parameter"},
      {"an output past the node's outputs", &past_outputs, true, true, "graph probe address 5 is unavailable"},
      {"an unknown node", &unknown_node, true, true, "graph probe address 2 is unavailable"},
      {"an unknown parameter", &unknown_parameter, true, true, "graph probe address 7 is unavailable"},
      {"no sounding voice", &sine, false, false, "selected voice is not audible"},
      {"an index past the sounding voices", &by_index, true, true, "selected voice is not audible"},
      {"a note not rendered yet", &sine, true, false, "selected note has not rendered yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the voice of the case before; otherwise the case without a note would find one
    // sounding.
    instrument.reset();
    if (c.note) instrument.note_on(69, 0.0f, 1.0f);
    if (c.render) {
      std::vector<float> l(64, 0.0f), r(64, 0.0f);
      instrument.render(l, r);
    }
    const auto got = instrument.probe_values(*c.request);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.text);
    EXPECT_FALSE(instrument.probe(*c.request).has_value());
  }
  // Other instruments do not probe.
  EXPECT_EQ(ProbeError{}.text(), "instrument does not support modular probes");
}

TEST(ModularInstrumentProbe, SignalsAndParametersOfTheSelectedVoice) {
  const SharedProgram program = compiled(sine_patch());
  ModularInstrument instrument = ModularInstrument::build(program.clone(), 4, kRate);
  IdentifiedNote note;
  note.identity = 77;
  note.key = 72;
  note.velocity = 0.5f;
  instrument.note_on(60, 0.0f, 1.0f);
  // The note on key 60 came first and took voice 0, so this one gets voice 1, which the probe has
  // to find by identity 77.
  ASSERT_TRUE(instrument.note_event(InstrumentNoteEvent::note_on(note)));
  std::vector<float> l(100, 0.0f), r(100, 0.0f);
  instrument.render(l, r);
  // The update comes after the render, and nothing renders before the probe. That is what
  // separates the two sides: authored and effective are already 0.25, while the voice still holds
  // 0.5.
  ASSERT_TRUE(instrument.apply_update(ModularUpdate::parameter(constant_value_key(), 0.25f)));

  ProbeRequest request;
  request.voice = {ProbeSelector::Kind::Identity, 0, 77};
  // Addresses 0 and 2 stay empty. The answer keeps the request's positions, so the values are read
  // at 1 and 3, and an empty place is marked with a mirror_tag of 2.
  request.addresses[1] = ProbeAddress::signal(2, 0);
  request.addresses[3] = ProbeAddress::of_parameter(constant_value_key());
  const auto got = instrument.probe_values(request);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  const ModularVoice& voice = instrument.voices().voice(1);  // the identified note took the second voice
  EXPECT_EQ(got->header.note_kind, 1);
  EXPECT_EQ(got->header.identity, 77u);
  EXPECT_FALSE(got->header.released);
  EXPECT_EQ(got->header.hold, (std::array<std::uint8_t, 2>{1, 0}));
  EXPECT_EQ(got->activation_count, voice.activation_count());
  EXPECT_EQ(got->values[0].mirror_tag, 2u);
  // The sample comes from the selected voice's own signals, at the slot the program gives to the
  // first output of node 2, and is only widened to binary64.
  EXPECT_EQ(got->values[1].sampled,
            static_cast<double>(voice.graph().signals[instrument.program().nodes[1].first_output_slot]));
  EXPECT_NE(got->values[1].sampled, 0.0);
  const ProbeValue& value = got->values[3];
  EXPECT_EQ(value.authored_precision, kProbeBinary32);
  EXPECT_EQ(value.authored32, 0.25f);
  EXPECT_EQ(value.effective32, 0.25f);
  EXPECT_EQ(value.sampled, 0.5);  // the voice is still smoothing towards the new target
  EXPECT_FALSE(value.sampled_binary64);

  // The binary32 snapshot narrows the same values.
  const auto compact = instrument.probe(request);
  ASSERT_TRUE(compact.has_value());
  EXPECT_EQ(compact->values[0].authored_present, 2u);
  EXPECT_EQ(compact->values[3].authored_present, 1u);
  EXPECT_EQ(compact->values[3].effective, 0.25f);
  EXPECT_EQ(compact->values[1].sampled, static_cast<float>(got->values[1].sampled));

  // Kind 0 takes the newest sounding voice: the identified note.
  request.voice = {};
  // The identified note started after the one on key 60, so it is the newest. The addresses are
  // still those of the first request.
  EXPECT_EQ(instrument.probe_values(request)->header.identity, 77u);
}

}  // namespace
}  // namespace corvina::synth
