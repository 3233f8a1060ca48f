/*
 * Follows effects through their whole life in the engine: installed as track inserts and a master
 * rack during construction, adjusted by commands and control batches, and replaced while audio
 * runs. For a replacement, new runtimes are prepared outside the audio path, put in an
 * EffectHandoff that carries the engine's identity, and staged in a mailbox. The engine swaps them
 * in and the replaced objects travel back in the same record, to be collected and freed by the
 * control side. The last tests send hand-offs, control batches and owners inside a
 * ReplacementGroup, where the parts commit together or not at all.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "support/test_tracks.hpp"
#include "synth/engine/effects.hpp"
#include "synth/engine/engine.hpp"
#include "synth/output/engine_output.hpp"
#include "synth/output/render_ahead.hpp"

namespace corvina::synth {
namespace {

using testing_support::Signal;
using testing_support::TestTracks;
using P = fx::EffectParameterId;
constexpr float kRate = 48000.0f;

fx::EffectNode node(std::uint32_t id, fx::EffectNodeKind kind, std::vector<std::pair<P, double>> params = {},
                    std::vector<fx::EffectConnection> inputs = {}) {
  fx::EffectNode n;
  n.id = id;
  n.kind = kind;
  for (const auto& [k, v] : params) n.parameters[k] = v;
  n.inputs = std::move(inputs);
  return n;
}

// input 1 -> gain 2 (level, balance) -> output
fx::EffectGraph gain_graph(double level, double balance = 0.0) {
  fx::EffectGraph g;
  // The node ids are the same in each graph built here, so the tests can address the gain as node
  // 2 in any insert or rack.
  g.nodes = {node(1, fx::EffectNodeKind::plain(fx::EffectKind::input)),
             node(2, fx::EffectNodeKind::plain(fx::EffectKind::gain), {{P::level, level}, {P::pan, balance}},
                  {{1, 1.0}})};
  g.output = 2;
  return g;
}

fx::EffectBus track_bus(std::uint8_t t, fx::EffectGraph g) { return {fx::EffectBusTarget::track_bus(t), std::move(g)}; }
fx::EffectBus master_bus(fx::EffectGraph g) { return {fx::EffectBusTarget::master_bus(), std::move(g)}; }

// Two tracks of constant 0.25 (a held note on each).
struct Rig {
  TestTracks tracks;
  TrackSetSpec spec;
  Rig() {
    spec.tracks.push_back(tracks.track({.signal = Signal::Constant}));
    spec.tracks.push_back(tracks.track({.signal = Signal::Constant}));
  }
  // Each call builds a new engine from the same spec. The engine is returned by value because the
  // install and enable steps below take it by move and hand it back.
  SynthEngine engine() { return SynthEngine::ordinary(spec, kRate); }
};

struct Rendered {
  std::vector<float> left, right;
};

// Starts a 0.25 note on both tracks and renders one block under the counter.
Rendered render(SynthEngine& engine, std::size_t frames = 600) {
  // The buffers are allocated before the counter starts, so only the block itself is measured.
  Rendered out{std::vector<float>(frames), std::vector<float>(frames)};
  const ScheduledEvent events[] = {
      {EngineCommand::track_event(0, TrackEvent::note_on(60, 0.0f, 0.25f)), 0},
      {EngineCommand::track_event(1, TrackEvent::note_on(60, 0.0f, 0.25f)), 0},
  };
  corvina::testing::AudioPathCounter counter;
  const auto outcome = engine.render_block(out.left, out.right, events);
  EXPECT_TRUE(counter.clean()) << counter.describe();
  EXPECT_EQ(outcome.kind, RenderOutcome::Kind::Completed);
  return out;
}

TEST(EngineEffects, InstallsTrackInsertsAndTheMasterChain) {
  struct Case {
    const char* name;
    // A bus set may be empty, hold only inserts, only a master graph, or both; the order of its
    // buses does not matter.
    fx::EffectBusSet set;
    bool installed;
    // Each track gives 0.25, so the plain sum is 0.5. A balance of +0.5 halves only the left side
    // of track 0: 0.125 + 0.25 = 0.375. In the last case track 1 is muted and the master halves
    // the rest: 0.25 * 0.5 = 0.125.
    float left, right;
  };
  const Case cases[] = {
      {"no buses", {}, false, 0.5f, 0.5f},
      {"track 0 balance +0.5", {{track_bus(0, gain_graph(1.0, 0.5))}}, true, 0.375f, 0.5f},
      {"master level 0.5", {{master_bus(gain_graph(0.5))}}, true, 0.25f, 0.25f},
      {"both", {{master_bus(gain_graph(0.5)), track_bus(1, gain_graph(0.0))}}, true, 0.125f, 0.125f},
  };
  for (const Case& c : cases) {
    Rig rig;
    auto engine = SynthEngine::install_master_effects(rig.engine(), c.set);
    ASSERT_TRUE(engine) << c.name << ": " << engine.error().text();
    // An empty set installs no rack at all, while a set with only a track insert does create one.
    EXPECT_EQ(engine->master_effects() != nullptr, c.installed) << c.name;
    const Rendered out = render(*engine);
    // Past the level glides: the last frame holds the settled figures.
    EXPECT_NEAR(out.left.back(), c.left, 1e-5f) << c.name;
    EXPECT_NEAR(out.right.back(), c.right, 1e-5f) << c.name;
  }
}

// Effects may be installed once, and only before the first block. The two halves break these
// conditions separately, and both get the same error.
TEST(EngineEffects, InstallsOnlyOnceBeforeRendering) {
  const char* text = "invalid effect graph: effects must be installed once during cold construction";
  const fx::EffectBusSet set{{master_bus(gain_graph(1.0))}};
  Rig rig;
  auto once = SynthEngine::install_master_effects(rig.engine(), set);
  ASSERT_TRUE(once);
  EXPECT_EQ(SynthEngine::install_master_effects(std::move(*once), set).error().text(), text);

  Rig other;
  SynthEngine rendered = other.engine();
  // This engine never had effects; 16 rendered frames alone are enough to close the installation.
  render(rendered, 16);
  EXPECT_EQ(SynthEngine::install_master_effects(std::move(rendered), set).error().text(), text);
}

// 34 echoes of 5000 ms and one of 4759.75 ms: exactly 64 MiB at 48 kHz.
fx::EffectGraph full_history_graph() {
  fx::EffectGraph g;
  g.nodes.push_back(node(0, fx::EffectNodeKind::plain(fx::EffectKind::input)));
  for (std::uint32_t i = 1; i <= 35; ++i) {
    // Each echo hangs directly on the input, and only node 1 leads to the output. The other 34 are
    // not heard, but their history still counts.
    g.nodes.push_back(node(i, fx::EffectNodeKind::echo(i == 35 ? 4759.75f : 5000.0f), {}, {{0, 1.0}}));
  }
  // At 48 kHz the delays are 34 * 240000 + 228468 = 8388468 frames, or 67107744 bytes at 8 bytes a
  // frame. The 1120 bytes that remain up to 64 MiB come to 32 for each of the 35 echoes.
  g.output = 1;
  return g;
}

TEST(EngineEffects, PlanAcceptsExactly128MiBOfHistory) {
  ASSERT_EQ(full_history_graph().history_bytes(kRate).value(), 67108864u);
  // The limit on a plan covers all buses together: two graphs of 67108864 bytes make 134217728,
  // exactly 128 MiB.
  fx::EffectBusSet set{{master_bus(full_history_graph()), track_bus(0, full_history_graph())}};
  const auto plan = EffectPlan::prepare(set, 2, kRate);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->history_bytes, 134217728u);
  EXPECT_EQ(plan->scratch_bytes, 1024u);

  // A phaser needs little history, but the plan is already full, so any further bus with history
  // must tip it over.
  fx::EffectGraph phaser;
  phaser.nodes = {node(0, fx::EffectNodeKind::plain(fx::EffectKind::input)),
                  node(1, fx::EffectNodeKind::phaser(2), {}, {{0, 1.0}})};
  phaser.output = 1;
  set.buses.push_back(track_bus(1, phaser));
  EXPECT_EQ(EffectPlan::prepare(set, 2, kRate).error().text(),
            "effect graph exceeds its document/node/connection/history limit");
}

TEST(EngineEffects, CreateReportsBusAndStorageFailures) {
  Rig rig;
  EngineConfig bad;
  // The rig has only tracks 0 and 1, so bus 4 points at nothing.
  bad.effect_buses = {{track_bus(4, gain_graph(1.0))}};
  EXPECT_EQ(SynthEngine::create(bad, rig.spec, nullptr, kRate).error().text(),
            "invalid effect graph: unknown effect track");

  EngineConfig good;
  good.effect_buses = {{master_bus(gain_graph(1.0))}};
  // The allocation limit is ample here; 64 bytes are what the effects cannot fit into.
  dsp::SynthesisMemoryBudget tiny(dsp::ResourceLimits{64, 1000});
  const auto starved = SynthEngine::create(good, rig.spec, &tiny, kRate);
  ASSERT_FALSE(starved);
  EXPECT_EQ(starved.error().kind, EngineBuildError::Kind::Storage);

  dsp::SynthesisMemoryBudget roomy(dsp::ResourceLimits{1u << 30, 1000});
  auto built = SynthEngine::create(good, rig.spec, &roomy, kRate);
  ASSERT_TRUE(built) << built.error().text();
  ASSERT_NE(built->master_effects(), nullptr);
  EXPECT_TRUE(built->effect_reservation().holds_budget());
  // The tracks have equal latencies and need no delay storage, so the whole reservation belongs to
  // the effects.
  EXPECT_EQ(roomy.reserved(), built->effect_reservation().size());
}

// Construction enables replacement before it installs effects, and a budget
// refusal of either is a storage error: what the failing part finds already
// reserved tells the order.
TEST(EngineEffects, EffectsAreInstalledAfterReplacementAndBothRefuseAsStorage) {
  Rig rig;
  EngineConfig config;
  // The large latency ceiling makes replacement reserve delay storage, which gives this step a
  // size of its own, apart from that of the effects.
  config.replacement = ReplacementSettings{2, 4096.0f};
  config.effect_buses = {{master_bus(gain_graph(1.0))}};
  EngineConfig replacement_only = config;
  replacement_only.effect_buses = {};
  const auto reserved_by = [&](const EngineConfig& c) {
    dsp::SynthesisMemoryBudget roomy(dsp::ResourceLimits{1u << 30, 1000});
    auto built = SynthEngine::create(c, rig.spec, &roomy, kRate);
    EXPECT_TRUE(built) << built.error().text();
    // Read while the engine is still alive; the returned copy is made before its destructor gives
    // the storage back.
    return roomy.reserved();
  };
  const dsp::StorageSize tracks = reserved_by(EngineConfig{});
  const dsp::StorageSize both = reserved_by(config), delays = reserved_by(replacement_only);
  // Both steps must reserve something, or a budget one byte short could not tell them apart.
  ASSERT_GT(delays.bytes, tracks.bytes);
  ASSERT_GT(both.bytes, delays.bytes);
  // Builds with the given byte limit, checks the error and that nothing stays reserved, and
  // returns the limit record. Its retained part is what was already held at the moment of refusal,
  // which reveals how far construction had come.
  const auto refusal = [&](const EngineConfig& c, std::uint64_t bytes) {
    dsp::SynthesisMemoryBudget budget(dsp::ResourceLimits{bytes, 1000});
    const auto refused = SynthEngine::create(c, rig.spec, &budget, kRate);
    EXPECT_EQ(budget.reserved(), dsp::StorageSize{});
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, EngineBuildError::Kind::Storage);
    EXPECT_EQ(refused.error().text(), "synthesis memory budget exceeded");
    EXPECT_EQ(refused.error().storage.kind, ResourceAdmissionError::Kind::LimitExceeded);
    return refused.error().storage.limit;
  };
  // Short for the delays: the effects, coming later, were not reserved yet.
  EXPECT_EQ(refusal(config, delays.bytes - 1), refusal(replacement_only, delays.bytes - 1));
  // Short for the effects: every delay was already reserved.
  EXPECT_EQ(refusal(config, both.bytes - 1).retained, delays);
}

TEST(EngineEffects, CommandsReachTheirRuntime) {
  Rig rig;
  auto engine =
      SynthEngine::install_master_effects(rig.engine(), {{master_bus(gain_graph(1.0)), track_bus(0, gain_graph(1.0))}});
  ASSERT_TRUE(engine);
  EngineCommand set_level;
  set_level.kind = static_cast<std::uint32_t>(EngineCommandKind::EffectParameter);
  set_level.track = 0;
  // The fields are the value, the node id, the parameter and whether the target is a track insert.
  set_level.effect_parameter = {0.5, 2, static_cast<std::uint8_t>(P::level), true};
  engine->apply_command(set_level);
  EXPECT_EQ(engine->tracks()[0].insert_effects->node_by_id(2)->slots[0].target, 0.5);
  set_level.track = 1;  // no insert there: nothing happens
  engine->apply_command(set_level);
  // With on_track false the command goes to the master rack, although track still holds 1. The
  // value 9 is then clamped to the level's upper bound of 4.
  set_level.effect_parameter.on_track = false;
  set_level.effect_parameter.value = 9.0;
  engine->apply_command(set_level);
  EXPECT_EQ(engine->master_effects()->master.node_by_id(2)->slots[0].target, 4.0);
}

// Builds a complete hand-off record. An entry in inserts replaces that track's insert, a null
// entry removes it, and tracks past the end of the list are left alone. A null master removes the
// rack. The rate can be changed so that a test gets runtimes that do not fit the engine.
std::unique_ptr<EffectHandoff> handoff_for(SynthEngine& engine, std::vector<fx::EffectGraph*> inserts,
                                           const fx::EffectGraph* master, float rate = kRate) {
  auto h = std::make_unique<EffectHandoff>();
  // Ties the record to this engine; a record that carries another identity is refused when it is
  // taken.
  h->identity = engine.effect_handoff_identity();
  for (fx::EffectGraph* g : inserts) {
    if (!g) {
      h->inserts.emplace_back();
      continue;
    }
    // Preparing and instantiating allocate, so this must stay outside any counted section.
    h->inserts.push_back(
        std::make_unique<fx::EffectRuntime>(fx::EffectRuntime::instantiate(*fx::EffectRuntime::prepare(*g, rate))));
  }
  if (master) {
    h->rack = make_effect_rack(fx::EffectRuntime::instantiate(*fx::EffectRuntime::prepare(*master, rate)), 0);
  }
  // The token comes back to the caller when the hand-off is taken, so the tests can recognise
  // their own record by 77.
  h->completion = EffectCompletion{false, 77};
  return h;
}

SynthEngine handoff_engine(Rig& rig) {
  // Effects go in first, on the master and on both tracks, and hand-off is enabled afterwards on
  // the finished engine. Later tests depend on all three buses being present.
  auto engine = SynthEngine::install_master_effects(
      rig.engine(), {{master_bus(gain_graph(1.0)), track_bus(0, gain_graph(1.0)), track_bus(1, gain_graph(1.0))}});
  auto enabled = SynthEngine::enable_effect_handoff(std::move(*engine), 0);
  EXPECT_TRUE(enabled);
  return std::move(*enabled);
}

TEST(EngineEffects, HandOffReplacesOnlyWhatItNames) {
  Rig rig;
  SynthEngine engine = handoff_engine(rig);
  auto mailbox = engine.effect_handoff_mailbox();
  // The address is kept to prove that the insert stays the same object, not merely one with equal
  // settings.
  const fx::EffectRuntime* track1 = engine.tracks()[1].insert_effects.get();
  fx::EffectGraph quiet = gain_graph(0.0);
  mailbox->stage(handoff_for(engine, {&quiet}, nullptr));  // shorter than the track count
  {
    corvina::testing::AudioPathCounter counter;
    // The swap only exchanges ownership. Nothing may be freed here, so the old runtimes wait in
    // the record until collect() is called.
    const auto took = engine.take_effect_handoff();
    EXPECT_TRUE(counter.clean()) << counter.describe();
    ASSERT_TRUE(took);
    EXPECT_FALSE(took->refusal);
    EXPECT_EQ(took->completion_token, static_cast<unsigned __int128>(77));
  }
  EXPECT_EQ(engine.tracks()[1].insert_effects.get(), track1);  // left alone
  EXPECT_EQ(engine.master_effects(), nullptr);                 // no rack: effects removed
  // The generation counts accepted hand-offs, starting from 0, and refused ones do not move it.
  EXPECT_EQ(engine.effect_handoff_identity()->generation.load(), 1u);
  EXPECT_EQ(mailbox->collect(), 1u);  // the record came back with the replaced objects

  // An empty entry removes that track's insert; a new rack comes in.
  fx::EffectGraph master = gain_graph(0.5);
  mailbox->stage(handoff_for(engine, {nullptr, nullptr}, &master));
  ASSERT_TRUE(engine.take_effect_handoff());
  EXPECT_EQ(engine.tracks()[0].insert_effects, nullptr);
  EXPECT_EQ(engine.tracks()[1].insert_effects, nullptr);
  ASSERT_NE(engine.master_effects(), nullptr);
  const Rendered out = render(engine);
  // There was no rack whose level the new one could adopt, so it starts at 0.5 at once: (0.25 +
  // 0.25) * 0.5 = 0.25. A glide from 1 would still be visible after 600 frames.
  EXPECT_NEAR(out.left.back(), 0.25f, 1e-5f);
  EXPECT_EQ(mailbox->collect(), 1u);
}

TEST(EngineEffects, RenderBlockTakesAPendingHandOffUnlessTheRendererDid) {
  Rig rig;
  SynthEngine engine = handoff_engine(rig);
  auto mailbox = engine.effect_handoff_mailbox();
  fx::EffectGraph half = gain_graph(0.5);
  mailbox->stage(handoff_for(engine, {}, &half));
  engine.mark_handoff_taken();  // as the renderer does after its own take
  // The mark makes this block skip its own take, so the staged record stays pending and the
  // generation stays at 0.
  render(engine, 16);
  EXPECT_EQ(engine.effect_handoff_identity()->generation.load(), 0u);
  // The mark holds for one block only. The block clears it, or later hand-offs would never be
  // taken by the loop.
  EXPECT_EQ(engine.handoff_taken(), 0u);
  const Rendered out = render(engine);  // the loop's own take, under the counter
  EXPECT_EQ(engine.effect_handoff_identity()->generation.load(), 1u);
  // The new master adopted the old one's level and glides from 1 to 0.5
  // (10 ms, 600 frames); the two tracks sum to 0.5 before it.
  EXPECT_NEAR(out.left.back(), 0.5 * (0.5 + 0.5 * std::exp(-600.0 / 480.0)), 1e-4);
  EXPECT_EQ(mailbox->collect(), 1u);
}

// The output renderer takes a staged hand-off at the start of its call,
// before the call's commands: a level sent in the same call reaches the new
// master, and the block is rendered through it, without allocation or lock.
TEST(EngineEffects, OutputRendererTakesTheHandOffBeforeTheCallsCommands) {
  Rig rig;
  auto built = build_engine_output(handoff_engine(rig), OutputOptions{64});
  ASSERT_TRUE(built) << built.error().text;
  OutputRenderer& renderer = *built->feed.renderer();
  // The engine was moved into the output, so from here on it can be reached only through the
  // renderer.
  SynthEngine& engine = renderer.engine();
  auto mailbox = engine.effect_handoff_mailbox();
  for (std::uint8_t t = 0; t < 2; ++t) {
    // Commands sent here wait in the output's queue until the next render call picks them up.
    ASSERT_TRUE(built->output.try_send(EngineCommand::track_event(t, TrackEvent::note_on(60, 0.0f, 0.25f))));
  }
  std::vector<float> left(600), right(600);
  output_render_entry(built->feed, left, right);
  EXPECT_NEAR(left.back(), 0.5f, 1e-5f);  // both tracks through the master at 1

  fx::EffectGraph half = gain_graph(0.5);
  // The hand-off and the command are both waiting before a single render call, so that call alone
  // decides which comes first.
  mailbox->stage(handoff_for(engine, {}, &half));
  EngineCommand set_level;
  set_level.kind = static_cast<std::uint32_t>(EngineCommandKind::EffectParameter);
  set_level.effect_parameter = {0.25, 2, static_cast<std::uint8_t>(P::level), false};
  ASSERT_TRUE(built->output.try_send(set_level));
  {
    corvina::testing::AudioPathCounter counter;
    output_render_entry(built->feed, left, right);
    EXPECT_TRUE(counter.clean()) << counter.describe();
  }
  EXPECT_EQ(engine.effect_handoff_identity()->generation.load(), 1u);
  ASSERT_NE(engine.master_effects(), nullptr);
  // The graph itself asks for 0.5, so a target of 0.25 shows that the command came after the swap.
  // In the opposite order it would have gone to the outgoing master and been lost.
  EXPECT_EQ(engine.master_effects()->master.node_by_id(2)->slots[0].target, 0.25);
  // The new master adopted the old level and glides from 1 towards 0.25.
  EXPECT_NEAR(left.back(), 0.5 * (0.25 + 0.75 * std::exp(-600.0 / 480.0)), 1e-4);
  EXPECT_EQ(mailbox->collect(), 1u);
}

TEST(EngineEffects, HandOffRefusals) {
  Rig rig;
  SynthEngine engine = handoff_engine(rig);
  auto mailbox = engine.effect_handoff_mailbox();
  fx::EffectGraph g = gain_graph(1.0);
  auto stranger = handoff_for(engine, {&g}, nullptr);
  // A new identity object, so the record looks as if it were meant for another engine although
  // everything else in it fits.
  stranger->identity = std::make_shared<EffectHandoffIdentity>();
  mailbox->stage(std::move(stranger));
  EXPECT_EQ(engine.take_effect_handoff()->refusal, EffectHandoffRefusal::WrongEngine);
  // The identity is right this time, but the runtimes were prepared for 44.1 kHz and the engine
  // runs at 48 kHz.
  mailbox->stage(handoff_for(engine, {&g}, nullptr, 44100.0f));
  EXPECT_EQ(engine.take_effect_handoff()->refusal, EffectHandoffRefusal::Incompatible);
  EXPECT_NE(engine.master_effects(), nullptr);
  EXPECT_EQ(engine.effect_handoff_identity()->generation.load(), 0u);
  // Refused records come back through the same path as accepted ones, so the control side frees
  // both.
  EXPECT_EQ(mailbox->collect(), 2u);
  EXPECT_FALSE(engine.take_effect_handoff());  // nothing pending

  // Hand-off has to be enabled before the first block, and this block puts the engine past that
  // point.
  render(engine, 16);
  EXPECT_EQ(SynthEngine::enable_effect_handoff(std::move(engine), 8).error().text(),
            "effect handoff must be enabled before rendering");
}

TEST(EngineEffects, ControlBatchChecks) {
  Rig rig;
  SynthEngine engine = handoff_engine(rig);
  const fx::EffectGraph g = gain_graph(1.0);
  EffectControlBatch batch;
  batch.identity = engine.effect_handoff_identity();
  // A batch changes parameters only, so it lists the complete routing it was made for, and the
  // engine compares that with what is installed. All three buses have to be there.
  batch.sets = {{fx::EffectBusTarget::master_bus(), g}, {fx::EffectBusTarget::track_bus(0), g},
                {fx::EffectBusTarget::track_bus(1), g}};
  // The fields are the node, the parameter, the value, the on-track flag and the track.
  batch.updates = {{2, static_cast<std::uint32_t>(P::level), 0.25, true, 1}};
  ASSERT_TRUE(EffectControlBatch::apply(engine, batch));
  EXPECT_EQ(engine.tracks()[1].insert_effects->node_by_id(2)->slots[0].target, 0.25);
  // A successful apply marks the batch as applied, so using it again is an error and cannot set
  // the values twice.
  EXPECT_EQ(EffectControlBatch::apply(engine, batch).error().code, 12);

  struct Case {
    const char* name;
    void (*change)(EffectControlBatch&);
    const char* text;
  };
  // Each case spoils one thing in an otherwise valid batch. In the routing case only the gain of a
  // connection differs, 0.5 instead of 1.0: connection gains belong to the topology, and controls
  // cannot change them.
  const Case cases[] = {
      {"other engine", [](EffectControlBatch& b) { b.identity = std::make_shared<EffectHandoffIdentity>(); },
       "effect controls belong to a different engine"},
      {"stale", [](EffectControlBatch& b) { b.source_generation = 3; },
       "effect control source generation 3 is stale; current is 0"},
      {"missing set", [](EffectControlBatch& b) { b.sets.pop_back(); },
       "effect controls require the same complete routing topology"},
      {"other routing", [](EffectControlBatch& b) { b.sets[0].signature.nodes[1].inputs[0].gain = 0.5; },
       "effect controls require the same complete routing topology"},
      {"NaN value", [](EffectControlBatch& b) { b.updates[0].value = std::nan(""); },
       "effect control value is outside its portable physical domain"},
      {"unknown node", [](EffectControlBatch& b) { b.updates[0].node = 9; }, "effect control address is unavailable"},
      {"no such track", [](EffectControlBatch& b) { b.updates[0].track = 5; }, "effect control address is unavailable"},
  };
  for (const Case& c : cases) {
    EffectControlBatch b = batch;
    // The copy inherits the mark from the apply above; without clearing it, each case would fail
    // for that reason instead of its own.
    b.applied = false;
    c.change(b);
    // Preflight runs the checks without setting any value, so the engine is the same for each
    // case.
    const auto r = EffectControlBatch::preflight(engine, b);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
}

// The control side stages hand-offs while the audio side renders and adopts
// them: generations only grow, adopted tokens come in staging order, and
// every record comes back to be freed on the control side.
TEST(EngineEffectsThreads, HandOffsArriveInOrderAndAllComeBack) {
  Rig rig;
  SynthEngine engine = handoff_engine(rig);
  auto mailbox = engine.effect_handoff_mailbox();
  auto identity = engine.effect_handoff_identity();
  constexpr std::uint64_t kStaged = 300;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> adopted{0};
  std::atomic<bool> ordered{true};
  std::thread audio([&] {
    std::vector<float> l(64), r(64);
    unsigned __int128 last = 0;
    while (!done.load(std::memory_order_acquire)) {
      // render_block may take a staged hand-off itself, and its token is then not seen here. The
      // explicit take below catches those that arrive between blocks.
      engine.render_block(l, r, {});
      if (const auto took = engine.take_effect_handoff(); took && took->completion_token) {
        // Tokens start at 1 and last starts at 0, so the first adoption passes. Equality also
        // counts as a fault, since it would mean that one record was adopted twice.
        if (*took->completion_token <= last) ordered.store(false);
        last = *took->completion_token;
        adopted.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  std::uint64_t returned = 0;
  fx::EffectGraph g = gain_graph(1.0);
  for (std::uint64_t i = 1; i <= kStaged; ++i) {
    auto h = handoff_for(engine, {&g, &g}, &g);
    h->completion->token = i;
    mailbox->stage(std::move(h));
    // Collecting inside the loop frees the returned records on this thread while the audio thread
    // keeps running.
    returned += mailbox->collect();
    std::this_thread::yield();
  }
  while (mailbox->has_staged()) std::this_thread::yield();
  // Set only once nothing is staged any more, so the audio thread cannot leave with a record still
  // waiting.
  done.store(true, std::memory_order_release);
  audio.join();
  // The last record may have come back after the final pass of the loop. After the join no more
  // can arrive, so this collects the rest.
  returned += mailbox->collect();
  EXPECT_TRUE(ordered.load());
  // Adoptions made inside render_block raise the generation but not adopted, so the generation may
  // be the larger of the two.
  EXPECT_GE(identity->generation.load(), adopted.load());
  // Compared with the generation and not with kStaged, so the test does not depend on each staged
  // record having been taken.
  EXPECT_EQ(returned, identity->generation.load());  // every taken record came back
  EXPECT_GT(returned, 0u);
}

// ---- effects travelling with a replacement group --------------------------------

struct ReplacingRig {
  // The order of these members matters: the engine is built from the rig, and the handle is then
  // taken from the finished engine.
  Rig rig;
  SynthEngine engine;
  ReplacementHandle handle;
  ReplacingRig()
      : engine(std::move(*TrackReplacement::setup(handoff_engine(rig), 2, 0.0f))),
        handle(*engine.replacement_handle()) {}

  std::unique_ptr<ReplacementGroup> group(bool member) {
    auto g = std::make_unique<ReplacementGroup>();
    if (member) {
      // The member replaces the instrument of track 0, while batch() below addresses the insert of
      // track 1. Each part of a group can thus be checked by itself.
      ReplacementMember& m = g->members.emplace_back();
      m.instrument = std::make_unique<testing_support::TestInstrument>(kRate);
      // The new instrument has no latency, so it is delayed by the engine's full aligned latency
      // and stays in time with the other tracks.
      m.alignment = std::move(*AlignmentDelay::make(0.0f, handle.setup->aligned_latency, nullptr));
      m.engine = handle.setup.get();
      m.track = 0;
    }
    return g;
  }
  EffectControlBatch batch(double level, std::uint64_t source_generation = 0) {
    const fx::EffectGraph g = gain_graph(1.0);
    EffectControlBatch b;
    b.identity = engine.effect_handoff_identity();
    // Lists the same three buses and graphs that handoff_engine installs, so the batch fits unless
    // a test alters it. The wanted level is in the update, not in the graphs, because the graphs
    // describe routing only.
    b.sets = {{fx::EffectBusTarget::master_bus(), g}, {fx::EffectBusTarget::track_bus(0), g},
              {fx::EffectBusTarget::track_bus(1), g}};
    b.updates = {{2, static_cast<std::uint32_t>(P::level), level, true, 1}};
    b.source_generation = source_generation;
    return b;
  }
  // Publishes, commits under the counter, and hands back the record.
  std::optional<GroupCommitRecord> commit(std::unique_ptr<ReplacementGroup> g) {
    // Publishing happens before the counter starts; only the commit stands for audio-side work. An
    // empty result means that the group was not committed.
    handle.publish(std::move(g));
    corvina::testing::AudioPathCounter counter;
    auto record = engine.commit_replacements(nullptr, 256);
    EXPECT_TRUE(counter.clean()) << counter.describe();
    return record;
  }
};

TEST(ReplacementEffects, EffectPartsThatDoNotFitRefuseTheWholeGroup) {
  struct Case {
    const char* name;
    // Turns a group that would commit into one that must be refused. The member stays valid in
    // each case, so the effect parts alone are the cause.
    void (*shape)(ReplacingRig&, ReplacementGroup&);
    MemberOutcome outcome;
    const char* text;
  };
  const char* incompatible = "source publication has incompatible effects or recording owners";
  const Case cases[] = {
      {"a hand-off and a batch",
       [](ReplacingRig& r, ReplacementGroup& g) {
         // A hand-off replaces the runtimes that a batch wants to adjust, so one group may not
         // carry both.
         g.effect_handoff = handoff_for(r.engine, {}, nullptr);
         g.effect_controls = r.batch(0.25);
       },
       {1, 0, 0}, incompatible},
      {"an owner of kind 5 without a batch",
       [](ReplacingRig&, ReplacementGroup& g) { g.recording_owner = RecordingOwner{nullptr, 5, 9, false}; },
       {1, 0, 0}, incompatible},
      {"an owner of kind 5 under another identity",
       [](ReplacingRig& r, ReplacementGroup& g) {
         g.effect_controls = r.batch(0.25);
         // The owner and the batch would fit together, but the owner's identity is 9 and the
         // record below says 8.
         g.recording_owner = RecordingOwner{nullptr, 5, 9, false};
         g.record_identity = 8;
       },
       {1, 0, 0}, incompatible},
      {"another owner kind with a batch",
       [](ReplacingRig& r, ReplacementGroup& g) {
         g.effect_controls = r.batch(0.25);
         // The identities agree here, so the refusal comes from the kind: only an owner of kind 5
         // may go with a batch.
         g.recording_owner = RecordingOwner{nullptr, 3, 9, false};
         g.record_identity = 9;
       },
       {1, 0, 0}, incompatible},
      {"a stale batch", [](ReplacingRig& r, ReplacementGroup& g) { g.effect_controls = r.batch(0.25, 3); },
       {0, 3, 0, 6}, "effect control source generation 3 is stale; current is 0"},
      {"a hand-off of another engine",
       [](ReplacingRig& r, ReplacementGroup& g) {
         g.effect_handoff = handoff_for(r.engine, {}, nullptr);
         g.effect_handoff->identity = std::make_shared<EffectHandoffIdentity>();
       },
       {10, 0, 0}, "replacement belongs to another engine stream"},
      {"a hand-off whose effect state does not fit",
       [](ReplacingRig& r, ReplacementGroup& g) {
         static fx::EffectGraph g1 = gain_graph(1.0);
         // The hand-off names the right engine, so it passes the identity check and fails later,
         // on the sample rate.
         g.effect_handoff = handoff_for(r.engine, {&g1}, nullptr, 44100.0f);
       },
       {19, 0, 0}, "source publication has incompatible retained effect state"},
  };
  for (const Case& c : cases) {
    // A new rig for each case, so the generations checked below start at 0.
    ReplacingRig r;
    const Instrument* before = r.engine.tracks()[0].instrument.get();
    const fx::EffectRuntime* insert = r.engine.tracks()[1].insert_effects.get();
    const double level = insert->node_by_id(2)->slots[0].target;
    auto g = r.group(true);
    c.shape(r, *g);
    EXPECT_FALSE(r.commit(std::move(g))) << c.name;
    // All or nothing: a fault in the effect part must also hold back the valid instrument, and the
    // inserts, levels and generations stay as they were.
    EXPECT_EQ(r.engine.tracks()[0].instrument.get(), before) << c.name;
    EXPECT_EQ(r.engine.tracks()[0].generation, 0u) << c.name;
    EXPECT_EQ(r.engine.tracks()[1].insert_effects.get(), insert) << c.name;
    EXPECT_EQ(insert->node_by_id(2)->slots[0].target, level) << c.name;
    EXPECT_EQ(r.engine.effect_handoff_identity()->generation.load(), 0u) << c.name;
    std::vector<MemberOutcome> back;
    // A refused group comes back through reclaim, with the reason stored in its member. The
    // outcome is copied out in the callback, while the group can still be read.
    EXPECT_EQ(r.handle.reclaim([&](const ReplacementGroup& group) { back.push_back(group.members[0].outcome); }), 1u)
        << c.name;
    ASSERT_EQ(back.size(), 1u) << c.name;
    EXPECT_EQ(back[0], c.outcome) << c.name;
    // The numbers in an outcome are enough to rebuild the message: for the stale batch, the 3 is
    // the source generation quoted in the text.
    EXPECT_EQ(ReplacementError::from_outcome(back[0]).text(), c.text) << c.name;
  }
}

TEST(ReplacementEffects, BatchAndOwnerCommitWithTheMembers) {
  ReplacingRig r;
  auto g = r.group(true);
  g->effect_controls = r.batch(0.25);
  // This kind of owner needs a batch in the same group, and its identity, 42, must equal the
  // record identity set on the next line.
  g->recording_owner = RecordingOwner{nullptr, kOwnerWithEffectControls, 42, false};
  g->record_identity = 42;
  const auto record = r.commit(std::move(g));
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->members[0].present);
  EXPECT_TRUE(record->owner_present);
  EXPECT_EQ(record->owner_identity, static_cast<unsigned __int128>(42));
  EXPECT_FALSE(record->handoff_committed);
  EXPECT_EQ(r.engine.tracks()[0].generation, 1u);
  // The level changed in the same commit that replaced the instrument of track 0, so the two
  // cannot be heard apart.
  EXPECT_EQ(r.engine.tracks()[1].insert_effects->node_by_id(2)->slots[0].target, 0.25);
  bool recorded = false;
  bool applied = false;
  EXPECT_EQ(r.handle.reclaim([&](const ReplacementGroup& back) {
    // The commit writes both marks into the group itself, so the control side can see on return
    // that the owner and the batch took effect.
    recorded = back.recording_owner->recorded;
    applied = back.effect_controls->applied;
  }), 1u);
  EXPECT_TRUE(recorded);
  EXPECT_TRUE(applied);
}

TEST(ReplacementEffects, HandOffCommitsWithTheMembersAndReturnsTheOldEffectsWithTheGroup) {
  ReplacingRig r;
  const EffectRack* old_rack = r.engine.master_effects();
  fx::EffectGraph half = gain_graph(0.5);
  auto g = r.group(true);
  // No inserts are listed, so only the master rack is replaced.
  g->effect_handoff = handoff_for(r.engine, {}, &half);
  const auto record = r.commit(std::move(g));
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->handoff_committed);
  EXPECT_EQ(record->handoff_token, static_cast<unsigned __int128>(77));
  EXPECT_FALSE(record->owner_present);
  EXPECT_EQ(r.engine.effect_handoff_identity()->generation.load(), 1u);
  EXPECT_NE(r.engine.master_effects(), old_rack);
  const EffectRack* returned = nullptr;
  // The old rack now sits where the new one was, so it is freed with the group and not on the
  // audio side. Only its address is kept, for the comparison below.
  EXPECT_EQ(r.handle.reclaim([&](const ReplacementGroup& back) { returned = back.effect_handoff->rack.get(); }), 1u);
  EXPECT_EQ(returned, old_rack) << "the replaced rack goes back with the group";

  // Effects without a member or a publication need no lease: refused (15).
  auto lone = std::make_unique<ReplacementGroup>();
  lone->effect_controls = r.batch(0.5);
  EXPECT_FALSE(r.commit(std::move(lone)));
  // Still the level from construction, so the refused batch did not set its 0.5.
  EXPECT_EQ(r.engine.tracks()[1].insert_effects->node_by_id(2)->slots[0].target, 1.0);
  // The refused group has no member to carry a reason, but it still has to come back to be freed.
  EXPECT_EQ(r.handle.reclaim(), 1u);
}

}  // namespace
}  // namespace corvina::synth
