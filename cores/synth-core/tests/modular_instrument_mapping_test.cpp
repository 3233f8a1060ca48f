// Mapping continuations of a playing modular instrument: the preflight's
// codes in order, an installation that leaves the voices sounding with the
// new program's effective values (only the changed ones sent), the twin of
// staged storage and the storage exchange inside a pool, a topology that
// differs, and the replacement of a modular track through the engine.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "modular_compiler_fixture.hpp"
#include "synth/engine/engine.hpp"
#include "synth/engine/factory.hpp"
#include "synth/modular/compiler/patch_compiler.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth/modular/host/mapping_continuation.hpp"
#include "synth/modular/host/staged_storage.hpp"

namespace corvina::synth {
namespace {

using test::nodes_of;
using test::wire;

constexpr float kRate = 48000.0f;
constexpr NodeKind kPerformance = NodeKind::plain(NodeKindTag::Performance);
constexpr NodeKind kSine = NodeKind::oscillator(OscillatorWaveform::Sine);
constexpr NodeKind kConstant = NodeKind::plain(NodeKindTag::Constant);
constexpr NodeKind kOut = NodeKind::plain(NodeKindTag::Output);
// Storage rows count from zero in the order the nodes are listed, while node ids here start at
// one, so node 2 sits in row 1. Graph nodes, overlays and the affected-node list are all looked up
// by row.
constexpr std::uint32_t kSineRow = 1;      // node 2
constexpr std::uint32_t kConstantRow = 3;  // node 4
constexpr std::uint32_t kMacro = 9;

// Dereferences the lookup unchecked, so it may only be given names that the parameter table knows.
ParameterId id(const char* name) { return *parameter_id_from_name(name); }

// performance 1 → sine 2 → output 3; constant 4 modulates the sine's level
// by `depth` and is moved by macro 9.
PatchDocument patch(float constant, float depth) {
  // The parameter writes below address nodes by list position: index 1 is node 2, the sine, and
  // index 3 is node 4, the constant. Reordering this list would put the values on the wrong nodes.
  PatchDocument document = nodes_of({{1, kPerformance}, {2, kSine}, {3, kOut}, {4, kConstant}}, 3);
  document.cables = {wire(1, 0, 2, 0), wire(2, 0, 3, 0)};
  document.nodes[1].parameters.binary32 = {{id("level"), 0.5f}};
  document.nodes[3].parameters.binary32 = {{id("value"), constant}};
  document.voice.envelope = AdsrSettings{0.5f, 1.0f, 1.0f, 30000.0f};
  document.macros = {PatchMacro{kMacro, "m", ParameterValue::f32(0.25f),
                                {MacroRoute{ParameterKey{4, id("value")}, ParameterValue::f32(0.0f)}}}};
  // A depth of exactly zero leaves the modulation list empty instead of adding a modulation
  // without effect. The test of a node that loses its modulation relies on this to get a program
  // with no overlay for the sine.
  if (depth != 0.0f)
    document.modulations = {PatchModulation{{4, 0}, {2, id("level")}, ParameterValue::f32(depth),
                                            ParameterValue::f32(0.0f)}};
  return document;
}

// Compiles the document, lets the optional edit change the program while it is still exclusively
// owned, and then moves it into a shared handle. A compile error marks the test as failed but does
// not stop it, so an empty program is returned to give the caller something valid to hold.
SharedProgram compiled(const PatchDocument& document, const std::function<void(ModularProgram&)>& edit = {}) {
  auto program = compile_patch(test::admitted(document));
  if (!program) {
    ADD_FAILURE() << program.error().message;
    return SharedProgram::make(ModularProgram{}, std::nullopt);
  }
  // The default edit is an empty function, and calling one would throw, hence the test first.
  if (edit) edit(*program);
  return SharedProgram::make(std::move(*program), std::nullopt);
}

// Both programs have the same nodes and cables, which a mapping needs. They differ in two ways
// that travel by different routes: the constant's value, 0.5 against 0.75, becomes a control
// update, and the modulation depth, 0.25 against 0.5, becomes new overlays for the sine.
struct Programs {
  SharedProgram source = compiled(patch(0.5f, 0.25f));
  SharedProgram target = compiled(patch(0.75f, 0.5f));
};

// Prepares the step from source to target for the given number of voices. Preparation failure is
// reported here and yields null, so a caller that goes on to dereference the result should assert
// on it first. The request holds pointers into the programs, which must outlive the call.
OwnedMappingContinuation prepared(const Programs& p, std::uint64_t voices, bool staged = false,
                                  const dsp::SynthesisMemoryBudget* budget = nullptr) {
  auto c = prepare_mapping_continuation(MappingRequest{&p.source, &p.target, voices, kRate, staged, std::nullopt}, budget);
  // The error is read only when the check fails, because the streamed message is not evaluated on
  // success.
  EXPECT_TRUE(c.has_value()) << c.error().text();
  return c ? std::move(*c) : nullptr;
}

// Folds success into the same number space as the refusals, so a single comparison covers both
// outcomes.
std::uint8_t code_of(const std::expected<void, MappingContinuationError>& result) {
  return result ? MappingContinuationError::kSuccess : result.error().code();
}

// Resets the change marks of every node in every voice. Building, starting a note or rendering may
// have left marks behind, and the test wants to see only those set by the installation.
void clear_dirty(ModularInstrument& instrument) {
  for (std::size_t v = 0; v < instrument.voices().size(); ++v)
    for (NodeStorageRow& row : instrument.voices().voice(v).graph().nodes) {
      row.dirty_first = 0;
      row.dirty_summary = 0;
    }
}

// Compares bit patterns rather than numbers, so 0.0 and -0.0 count as different and two identical
// NaNs count as equal.
bool same_value(const ParameterRow& row, const ParameterRow& other, std::size_t column) {
  return std::bit_cast<std::uint32_t>(row.binary32[column]) == std::bit_cast<std::uint32_t>(other.binary32[column]);
}

// Every case starts from a valid continuation and a new instrument, then spoils one thing. Codes
// 7, 8 and 9 go with the source, owner and control texts in that order, and 10 stands for success.
TEST(ModularMapping, PreflightCodesInOrder) {
  const Programs p;
  const ParameterId value = id("value");
  const std::uint64_t constant_key = pack_parameter_key(4, value.kind, value.index);
  const ParameterId level = id("level");
  const std::uint64_t level_key = pack_parameter_key(2, level.kind, level.index);
  // The limit is read from the catalog so that the out-of-range case, twice the maximum plus one,
  // follows it. A maximum of 1 gives 3, and even a maximum of 0 gives 1, which is still too high.
  const float level_max = kSine.parameter_catalog()[*kSine.parameter_slot(level)].max;
  // Serves only to produce a claim of zero bytes and zero allocations. The instruments in this
  // test have no pool, so the mere presence of a claim must be refused, whatever its size.
  const dsp::SynthesisMemoryBudget budget({1u << 20, 1u << 10});

  using Tweak = std::function<void(MappingContinuation&, ModularInstrument&)>;
  struct Case {
    const char* name;
    Tweak tweak;
    std::uint8_t code;
    const char* text;
  };
  const char* kSource = "mapping continuation belongs to a different installed source";
  const char* kOwner = "mapping continuation has an incompatible runtime owner or layout";
  const char* kControls = "mapping continuation contains invalid authored control updates";
  // Makes a tweak that appends one control update. The update is captured by value because the
  // tweak runs long after this call has returned.
  const auto update = [](ModularUpdate u) { return [u](MappingContinuation& c, ModularInstrument&) { c.control_updates.push_back(u); }; };
  const Case cases[] = {
      {"already installed", [](MappingContinuation& c, ModularInstrument&) { c.consumed = true; }, 7, kSource},
      {"prepared for staged storage", [](MappingContinuation& c, ModularInstrument&) { c.staged = true; }, 7, kSource},
      {"one voice mapping short", [](MappingContinuation& c, ModularInstrument&) { c.voice_mappings.pop_back(); }, 7,
       kSource},
      {"prepared from another program",
       [&](MappingContinuation& c, ModularInstrument&) { c.source_program = p.target.clone(); }, 7, kSource},
      {"prepared for another rate", [](MappingContinuation& c, ModularInstrument&) { c.sample_rate = 44100.0f; }, 7,
       kSource},
      {"a voice mapping without its overlays",
       [](MappingContinuation& c, ModularInstrument&) { c.voice_mappings[1].count = 0; }, 7, kSource},
      {"a claim for an instrument without a pool",
       [&](MappingContinuation& c, ModularInstrument&) { c.mapping_claim = *budget.reserve(0, 0); }, 8, kOwner},
      {"binary64 parameter value for binary32 parameters", update(ModularUpdate::parameter(constant_key, 0.5)), 9,
       kControls},
      {"parameter outside its range", update(ModularUpdate::parameter(level_key, level_max * 2.0f + 1.0f)), 9,
       kControls},
      {"parameter the target lacks", update(ModularUpdate::parameter(pack_parameter_key(77, 0, 0), 0.5f)), 9,
       kControls},
      {"macro value 1.5", update(ModularUpdate::macro_value(kMacro, 1.5f)), 9, kControls},
      {"macro the target lacks", update(ModularUpdate::macro_value(kMacro + 1, 0.5f)), 9, kControls},
      {"an update of another kind", update(ModularUpdate::of_envelope(EnvelopeSettings{})), 9, kControls},
      {"an effective change to a monophonic configuration",
       [](MappingContinuation& c, ModularInstrument& instrument) {
         // Both halves start as copies of the instrument's current state and only the next one is
         // altered, so the refusal can come only from the voice configuration and not from a stale
         // previous state.
         EffectiveChange change{*instrument.effective_state(), *instrument.effective_state()};
         change.next.voice_configuration = VoiceConfiguration::defaults();
         c.effective_change = change;
       },
       9, kControls},
      {"valid updates and effective change",
       [&](MappingContinuation& c, ModularInstrument& instrument) {
         // These two join the update that preparation already queued for the constant. A macro
         // value of 1.0 is accepted here, where 1.5 is refused above.
         c.control_updates.push_back(ModularUpdate::macro_value(kMacro, 1.0f));
         c.control_updates.push_back(ModularUpdate::parameter(constant_key, 0.0f));
         c.effective_change = EffectiveChange{*instrument.effective_state(), *instrument.effective_state()};
       },
       10, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair for each case, since the tweak alters the continuation and the valid case changes
    // the instrument's program. The voice count must match the one the continuation is prepared
    // for.
    ModularInstrument instrument = ModularInstrument::build(p.source.clone(), 2, kRate);
    OwnedMappingContinuation continuation = prepared(p, 2);
    ASSERT_TRUE(continuation);
    c.tweak(*continuation, instrument);
    const auto preflight = instrument.preflight_mapping(*continuation);
    EXPECT_EQ(code_of(preflight), c.code);
    if (!preflight) {
      EXPECT_EQ(preflight.error().text(), c.text);
    }
    // Installation repeats the preflight: a refusal changes nothing.
    const auto install = instrument.install_mapping(*continuation);
    EXPECT_EQ(code_of(install), c.code);
    // Clones of a handle share one program object, so comparing addresses shows which program is
    // installed, even though the instrument was given a clone.
    EXPECT_EQ(&instrument.program(), c.code == 10 ? &*p.target : &*p.source);
  }

  // A continuation is used once.
  ModularInstrument instrument = ModularInstrument::build(p.source.clone(), 2, kRate);
  OwnedMappingContinuation continuation = prepared(p, 2);
  ASSERT_TRUE(instrument.install_mapping(*continuation).has_value());
  EXPECT_TRUE(continuation->consumed);
  // The refusal is the ordinary source error with code 7; there is no separate code for a used
  // continuation.
  EXPECT_EQ(instrument.preflight_mapping(*continuation).error().text(), kSource);
}

TEST(ModularMapping, InstallKeepsVoicesAndSendsOnlyChangedValues) {
  const Programs p;
  ModularInstrument instrument = ModularInstrument::build(p.source.clone(), 2, kRate);
  instrument.note_on(69, 0.0f, 1.0f);
  std::vector<float> left(256, 0.0f), right(256, 0.0f);
  // Eight blocks of 256 frames are 2048 frames, about 43 ms at 48 kHz, so the voice is well under
  // way when the mapping arrives.
  for (int i = 0; i < 8; ++i) instrument.render(left, right);
  ASSERT_EQ(instrument.active_voice_count(), 1u);
  // A copy, because the installation rewrites the instrument's own matrix and the old values are
  // needed to tell which ones changed.
  const ParameterMatrix before = instrument.effective_values();

  OwnedMappingContinuation c = prepared(p, 2);
  ASSERT_TRUE(c);
  // Only the sine is modulated, so only its row needs new overlays. With one affected node, index
  // 0 of each voice mapping's overlays is the sine's.
  EXPECT_EQ(c->affected_nodes, std::vector<std::uint64_t>{kSineRow});
  ASSERT_EQ(c->control_updates.size(), 1u);  // the constant's 0.5 → 0.75
  // Raw addresses are noted before the installation, which swaps the overlays between voices and
  // continuation. Afterwards they prove that the very same objects changed sides and nothing was
  // copied.
  std::vector<const ModulationOverlay*> outgoing, incoming;
  for (std::size_t v = 0; v < 2; ++v) {
    outgoing.push_back(instrument.voices().voice(v).node_overlay(kSineRow));
    incoming.push_back(c->voice_mappings[v].overlays[0].get());
    ASSERT_NE(outgoing.back(), nullptr);
    ASSERT_NE(incoming.back(), nullptr);
  }

  clear_dirty(instrument);
  {
    // The scope covers the installation alone, so that building the comparison instrument below is
    // not held against the audio path.
    testing::AudioPathCounter counter;
    ASSERT_TRUE(instrument.install_mapping(*c).has_value());
    EXPECT_TRUE(counter.clean()) << counter.describe();
  }

  // The effective values are those of an instrument built from the target.
  const ModularInstrument fresh = ModularInstrument::build(p.target.clone(), 2, kRate);
  const auto& now = instrument.effective_values().rows;
  const auto& expected = fresh.effective_values().rows;
  ASSERT_EQ(now.size(), expected.size());
  std::size_t changed = 0;
  for (std::size_t row = 0; row < now.size(); ++row) {
    ASSERT_EQ(now[row].size(), expected[row].size());
    for (std::size_t column = 0; column < now[row].size(); ++column) {
      SCOPED_TRACE(::testing::Message() << "row " << row << " column " << column);
      EXPECT_TRUE(same_value(now[row], expected[row], column)) << now[row].binary32[column];
      // Whether a value should have been sent is worked out independently of the instrument's
      // marks, from the old matrix and the freshly built one.
      const bool differs = !same_value(before.rows[row], expected[row], column);
      changed += differs;
      // Every voice, sounding or not, received exactly the changed values.
      for (std::size_t v = 0; v < 2; ++v) {
        // The mask has one bit per column, lowest bit first, so column 2 is bit value 4. The shift
        // is only defined for columns below 64.
        const std::uint64_t dirty = instrument.voices().voice(v).graph().nodes[row].dirty_first;
        EXPECT_EQ(((dirty >> column) & 1u) != 0, differs) << "voice " << v;
      }
    }
  }
  // The one change is the constant's value. The sine's own level is 0.5 in both programs, and the
  // new depth lives in the overlay, not in this matrix.
  EXPECT_EQ(changed, 1u);

  // Voices run the target with the prepared overlays; the replaced ones and
  // the old handles went back into the continuation.
  for (std::size_t v = 0; v < 2; ++v) {
    EXPECT_EQ(&instrument.voices().voice(v).program(), &*p.target);
    EXPECT_EQ(instrument.voices().voice(v).node_overlay(kSineRow), incoming[v]);
    // The old overlay now belongs to the continuation, so its release is left to whoever holds the
    // continuation and does not fall to the installing call.
    EXPECT_EQ(c->voice_mappings[v].overlays[0].get(), outgoing[v]);
    EXPECT_EQ(c->voice_mappings[v].program->get(), &*p.source);
    EXPECT_FALSE(instrument.voices().voice(v).staged_rendered());
  }
  EXPECT_EQ(c->program_handles[0]->get(), &*p.source);
  EXPECT_EQ(instrument.active_voice_count(), 1u);
  // Cleared so that a nonzero sample below must come from the render after the installation.
  std::fill(left.begin(), left.end(), 0.0f);
  instrument.render(left, right);
  EXPECT_TRUE(std::any_of(left.begin(), left.end(), [](float x) { return x != 0.0f; }));
}

// The target drops the modulation but keeps the constant at 0.5. The sine's row is therefore
// affected although there is no new overlay to put in it.
TEST(ModularMapping, ANodeThatLosesItsModulationKeepsItsUnmodulatedValues) {
  const Programs p;
  const SharedProgram unmodulated = compiled(patch(0.5f, 0.0f));
  ModularInstrument instrument = ModularInstrument::build(p.source.clone(), 1, kRate);
  const std::size_t level = *kSine.parameter_slot(id("level"));
  instrument.note_on(69, 0.0f, 1.0f);
  std::vector<float> left(256, 0.0f), right(256, 0.0f);
  instrument.render(left, right);
  const auto level_now = [&] { return instrument.voices().voice(0).graph().nodes[kSineRow].controls32[level]; };
  // 0.5 plus 0.5 times 0.25 is 0.625, which binary floats hold exactly, so exact comparison is
  // sound.
  EXPECT_EQ(level_now(), 0.5f + 0.5f * 0.25f);  // the constant's offset is on

  auto c = prepare_mapping_continuation(MappingRequest{&p.source, &unmodulated, 1, kRate, false, std::nullopt}, nullptr);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  ASSERT_EQ((*c)->affected_nodes, std::vector<std::uint64_t>{kSineRow});
  // An empty overlay slot is meaningful: installing it takes the old overlay out of the voice.
  EXPECT_EQ((*c)->voice_mappings[0].overlays[0], nullptr);
  ASSERT_TRUE(instrument.install_mapping(**c).has_value());
  EXPECT_EQ(instrument.voices().voice(0).node_overlay(kSineRow), nullptr);
  // Checked before rendering because the installation itself has to restore the value. With the
  // overlay gone, nothing later would overwrite the 0.625 it left behind. The check after the next
  // block shows that the offset does not return.
  EXPECT_EQ(level_now(), 0.5f);
  instrument.render(left, right);
  EXPECT_EQ(level_now(), 0.5f);
  EXPECT_TRUE(instrument.voices().voice(0).sounding());
}

TEST(ModularMapping, StagedTwinFollowsAndPoolReservationsAreExchanged) {
  const Programs p;
  const dsp::SynthesisMemoryBudget budget({1u << 30, 1u << 20});
  auto built = ModularInstrument::build_in_pool(p.source.clone(), 2, budget, false, kRate);
  ASSERT_TRUE(built.has_value());
  ModularInstrument& instrument = *built;
  // This call returns an error when it fails, so an empty result means the staged storage was
  // admitted.
  ASSERT_FALSE(instrument.admit_staged_storage().has_value());
  ASSERT_TRUE(instrument.staged_reservation().has_value());

  // A continuation for the live bank only, or one whose claim is short, is
  // refused; so is one while a staged frame is attempted.
  EXPECT_EQ(code_of(instrument.preflight_mapping(*prepared(p, 2, false, &budget))), 7);
  OwnedMappingContinuation short_claim = prepared(p, 2, true, &budget);
  // Takes a single byte out of the claim, which is enough to leave it short. The piece is kept in
  // a local for the rest of the test.
  auto split = short_claim->mapping_claim->split_off(1, 0);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(code_of(instrument.preflight_mapping(*short_claim)), 8);
  OwnedMappingContinuation without_pool = prepared(p, 2, true, nullptr);
  EXPECT_EQ(code_of(instrument.preflight_mapping(*without_pool)), 8);
  OwnedMappingContinuation c = prepared(p, 2, true, &budget);
  instrument.begin_block(instrument.transport(), 1);
  (void)instrument.render_frame();
  // The same continuation is installed further down. This refusal does not use it up, and
  // finishing the frame lifts the obstacle.
  EXPECT_EQ(code_of(instrument.preflight_mapping(*c)), 8);
  instrument.finish_frame();

  std::vector<const ModulationOverlay*> twin_incoming;
  // With two voices, entries 0 and 1 of the voice mappings serve the live bank and entries 2 and 3
  // its staged twin, hence the offset of 2.
  for (std::size_t v = 0; v < 2; ++v) twin_incoming.push_back(c->voice_mappings[2 + v].overlays[0].get());
  const dsp::StorageSize held = instrument.reservation()->size();
  const dsp::StorageSize staged_held = instrument.staged_reservation()->size();
  ASSERT_TRUE(instrument.install_mapping(*c).has_value());
  EXPECT_EQ(&instrument.staged()->twin.program(), &*p.target);
  for (std::size_t v = 0; v < 2; ++v) {
    EXPECT_EQ(&instrument.staged()->twin.voices().voice(v).program(), &*p.target);
    EXPECT_EQ(instrument.staged()->twin.voices().voice(v).node_overlay(kSineRow), twin_incoming[v]);
  }
  EXPECT_EQ(c->voice_mappings[2].program->get(), &*p.source);
  // Each reservation gave its bank's old overlays to a retired claim and took
  // the new ones from the mapping claim, which is empty now.
  const auto minus_plus = [&](dsp::StorageSize s) {
    return dsp::StorageSize{s.bytes - c->live_amount.bytes + c->new_amount.bytes,
                            s.allocations - c->live_amount.allocations + c->new_amount.allocations};
  };
  EXPECT_EQ(instrument.reservation()->size(), minus_plus(held));
  EXPECT_EQ(instrument.staged_reservation()->size(), minus_plus(staged_held));
  EXPECT_EQ(c->retired_claim->size(), c->live_amount);
  EXPECT_EQ(c->staged_retired_claim->size(), c->live_amount);
  EXPECT_EQ(c->mapping_claim->size(), dsp::StorageSize{});
  // Guards the checks above: if the new overlays took no storage, an empty mapping claim would
  // prove nothing.
  EXPECT_NE(c->new_amount, dsp::StorageSize{});
  // Staged rendering goes on over the twin of the same program.
  instrument.note_on(69, 0.0f, 1.0f);
  std::vector<float> left(256, 0.0f), right(256, 0.0f);
  EXPECT_EQ(instrument.render_staged(left, right).status, 2u);
}

// Both variants fail during preparation, before any instrument is involved. One has an additional
// unconnected node, the other the same nodes with the sine's cable ending at a different input of
// the output node.
TEST(ModularMapping, AnotherTopologyIsRefusedWhenPrepared) {
  const Programs p;
  PatchDocument extra = patch(0.5f, 0.25f);
  // Builds a one-node document just to borrow its fully formed node.
  extra.nodes.push_back(nodes_of({{5, kConstant}}).nodes[0]);
  PatchDocument rewired = patch(0.5f, 0.25f);
  rewired.cables = {wire(1, 0, 2, 0), wire(2, 0, 3, 1)};
  for (const PatchDocument& other : {extra, rewired}) {
    const SharedProgram target = compiled(other);
    auto refused = prepare_mapping_continuation(MappingRequest{&p.source, &target, 2, kRate, false, std::nullopt}, nullptr);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), 6);
    EXPECT_EQ(refused.error().text(), "mapping continuation requires the same DSP topology");
  }
}

TEST(ModularMapping, EngineReplacesAModularTrackByAMappingContinuation) {
  const Programs p;
  // The track gets its own clone of the handle, so the test's source stays usable for the requests
  // below. The requests must ask for the same 4 voices.
  auto track = instrument_factory::track(ModularDescription{std::make_shared<const SharedProgram>(p.source.clone()), 4});
  ASSERT_TRUE(track.has_value()) << track.error().text();
  TrackSetSpec spec;
  spec.tracks.push_back(std::move(*track));
  spec.master_gain = 1.0f;
  auto enabled = TrackReplacement::setup(SynthEngine::ordinary(spec, kRate), 2, 0.0f);
  ASSERT_TRUE(enabled.has_value()) << enabled.error().text();
  SynthEngine engine = std::move(*enabled);
  ReplacementHandle handle = *engine.replacement_handle();

  engine.apply_command(EngineCommand::track_event(0, TrackEvent::note_on(69, 0.0f, 0.8f)));
  std::vector<float> left(256, 0.0f), right(256, 0.0f);
  for (int i = 0; i < 4; ++i) engine.render_block(left, right, {});
  // Remembered to show later that the instrument was remapped in place and not swapped for another
  // object.
  const Instrument* installed = engine.tracks()[0].instrument.get();
  ASSERT_EQ(installed->active_voice_count(), 1u);

  // A different topology is refused while the group is prepared.
  const SharedProgram rewired = compiled(patch(0.75f, 0.5f), [](ModularProgram& m) { m.output_node = 0; });
  const MappingReplacementRequest wrong{0, std::nullopt, MappingRequest{&p.source, &rewired, 4, kRate, false, std::nullopt}};
  auto refused = handle.prepare_mappings(std::span(&wrong, 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "mapping continuation requires the same DSP topology");

  // The second field names the generation the track is expected to have, which is 0 until the
  // first replacement is installed.
  const MappingReplacementRequest request{0, 0, MappingRequest{&p.source, &p.target, 4, kRate, false, std::nullopt}};
  auto group = handle.prepare_mappings(std::span(&request, 1));
  ASSERT_TRUE(group.has_value()) << group.error().text();
  // Publishing gives the group away; the installation itself happens inside the next rendered
  // block, which is why the counter surrounds that block.
  handle.publish(std::move(*group));
  {
    testing::AudioPathCounter counter;
    engine.render_block(left, right, {});
    EXPECT_TRUE(counter.clean()) << counter.describe();
  }
  // The same instrument plays on, its voice still sounding, now one
  // generation later; the continuation came back consumed with the old
  // program's handle.
  EXPECT_EQ(engine.tracks()[0].instrument.get(), installed);
  EXPECT_EQ(engine.tracks()[0].generation, 1u);
  EXPECT_EQ(installed->active_voice_count(), 1u);
  EXPECT_TRUE(std::any_of(left.begin(), left.end(), [](float x) { return x != 0.0f; }));
  bool consumed = false;
  const void* returned = nullptr;
  // The visitor copies out what is checked afterwards. Because the flag starts as false, the later
  // check also fails if the visitor never runs.
  EXPECT_EQ(handle.reclaim([&](const ReplacementGroup& g) {
    EXPECT_EQ(g.members[0].outcome, (MemberOutcome{kMemberAdmitted, 1, 0}));
    consumed = g.members[0].continuation->consumed;
    returned = g.members[0].continuation->program_handles[0]->block();
  }), 1u);
  EXPECT_TRUE(consumed);
  // All clones share one block, so equal addresses identify the returned handle as the old
  // source's.
  EXPECT_EQ(returned, p.source.block());

  // Installed once, the same request for the old source is refused by the
  // instrument: error 3 with its text, and nothing changes.
  auto again = handle.prepare_mappings(std::span(&request, 1));
  ASSERT_TRUE(again.has_value());
  (*again)->members[0].has_expected_generation = false;
  handle.publish(std::move(*again));
  engine.render_block(left, right, {});
  EXPECT_EQ(engine.tracks()[0].generation, 1u);
  handle.reclaim([&](const ReplacementGroup& g) {
    // The outcome carries only numbers, and the text is rebuilt from them on this side.
    EXPECT_EQ(ReplacementError::from_outcome(g.members[0].outcome).text(),
              "mapping continuation belongs to a different installed source");
  });
}

}  // namespace
}  // namespace corvina::synth
