/*
 * Checks the effect graph's compilation, its history size, the validation of bus sets and the
 * parameter descriptors, mostly at the exact edges of their limits. The fixture builders make a
 * small valid graph, a test changes one thing in it, and the returned value or error is compared.
 * Errors are matched by kind, by full text or by both, so a change of wording in the library shows
 * up here. The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "effect_fixtures.hpp"
#include "fx/graph/catalogue.hpp"
#include "fx/graph/document.hpp"

namespace corvina::fx {
namespace {

using namespace test;
using K = EffectGraphErrorKind;
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

EffectNodeKind plain(EffectKind k) { return EffectNodeKind::plain(k); }

// The graph is stored as a builder and made when the loop reaches the case, so one case cannot
// alter another's graph. The message leaves out the common prefix, which the loop adds.
struct CompileCase {
  const char* name;
  std::function<EffectGraph()> graph;
  K kind;
  const char* message;  // Invalid only
};

// In a chain, nodes[0] is the input and nodes[1] the effect, whose single connection comes from
// that input.
EffectGraph with_gain(double gain) {
  EffectGraph g = chain(plain(EffectKind::gain));
  g.nodes[1].inputs[0].gain = gain;
  return g;
}

// Builds n nodes with ids 0 to n - 1, each gain fed directly from the input, so 64 nodes have just
// 63 connections and stay clear of the connection limit. The output keeps the graph's default. The
// input is added even for n = 0.
EffectGraph many(std::size_t n) {
  EffectGraph g;
  g.nodes.push_back(input(0));
  for (std::uint32_t i = 1; i < n; ++i) g.nodes.push_back(node(i, plain(EffectKind::gain), {}, {{0, 1.0}}));
  return g;
}

// Every failure of compilation, each fed the smallest graph that shows it.
TEST(EffectGraphCompile, RefusesEachFaultWithItsError) {
  // Some cases also fix the order of the checks: 65 nodes with a duplicated id must report the
  // node limit, not the duplicate. The schema cases pair with the accepted ones in the next test,
  // where stereo width passes at schema 2 after being refused at 1.
  const CompileCase cases[] = {
      {"schema 0", [] { auto g = chain(plain(EffectKind::gain)); g.schema_version = 0; return g; },
       K::UnsupportedSchema, ""},
      {"schema 4", [] { auto g = chain(plain(EffectKind::gain)); g.schema_version = 4; return g; },
       K::UnsupportedSchema, ""},
      {"stereo width in schema 1", [] { return chain(plain(EffectKind::stereo_width), {}, 1); },
       K::UnsupportedSchema, ""},
      {"compressor in schema 2", [] { return chain(plain(EffectKind::compressor), {}, 2); }, K::UnsupportedSchema,
       ""},
      {"no nodes", [] { return EffectGraph{}; }, K::LimitExceeded, ""},
      {"65 nodes, the first duplicated", [] { auto g = many(65); g.nodes[1].id = 0; return g; },
       K::LimitExceeded, ""},
      {"duplicate id", [] { auto g = chain(plain(EffectKind::gain)); g.nodes[1].id = 1; return g; },
       K::Invalid, "duplicate node identity"},
      {"echo capacity 0.5", [] { return chain(EffectNodeKind::echo(0.5f)); }, K::Invalid,
       "echo capacity must be1..=5000ms"},
      {"echo capacity NaN", [] { return chain(EffectNodeKind::echo(std::nanf(""))); }, K::Invalid,
       "echo capacity must be1..=5000ms"},
      {"echo capacity 5001", [] { return chain(EffectNodeKind::echo(5001.0f)); }, K::Invalid,
       "echo capacity must be1..=5000ms"},
      {"phaser 1 stage", [] { return chain(EffectNodeKind::phaser(1)); }, K::Invalid, "phaser stages must be 2..=12"},
      {"phaser 13 stages", [] { return chain(EffectNodeKind::phaser(13)); }, K::Invalid,
       "phaser stages must be 2..=12"},
      {"gain_db on a lowpass", [] { return chain(EffectNodeKind::equalizer(EqBandKind::lowpass), {{P::gain_db, 0}}); },
       K::Invalid, "parameter does not belong to node"},
      {"echo delay beyond capacity",
       [] { return chain(EffectNodeKind::echo(100.0f), {{P::delay_ms, 150}}); }, K::Invalid,
       "physical parameter outside domain"},
      {"fractional voices", [] { return chain(plain(EffectKind::chorus), {{P::voices, 2.5}}); }, K::Invalid,
       "physical parameter outside domain"},
      {"NaN level", [] { return chain(plain(EffectKind::gain), {{P::level, kNan}}); }, K::Invalid,
       "physical parameter outside domain"},
      {"input with a connection", [] { auto g = chain(plain(EffectKind::gain)); g.nodes[0].inputs = {{2, 1.0}}; return g; },
       K::Invalid, "input node cannot receive connections"},
      {"257 connections", [] {
         EffectGraph g;
         g.nodes = {input(0), node(1, plain(EffectKind::mixer)), node(2, plain(EffectKind::mixer))};
         // 200 + 57 = 257, split over two mixers so that the limit is seen to apply to the whole
         // graph; a single node with 256 connections is accepted below.
         g.nodes[1].inputs.assign(200, {0, 1.0});
         g.nodes[2].inputs.assign(57, {0, 1.0});
         g.output = 2;
         return g;
       }, K::LimitExceeded, ""},
      {"two inputs", [] { auto g = chain(plain(EffectKind::gain)); g.nodes.push_back(input(3)); return g; },
       K::Invalid, "graph requires exactly one stereo input"},
      {"no input", [] { auto g = chain(plain(EffectKind::gain)); g.nodes[0] = node(1, plain(EffectKind::mixer)); return g; },
       K::Invalid, "graph requires exactly one stereo input"},
      {"unknown output", [] { auto g = chain(plain(EffectKind::gain)); g.output = 7; return g; }, K::Invalid,
       "unknown output identity"},
      {"gain 4.000001", [] { return with_gain(4.000001); }, K::Invalid, "connection gain outside-4..=4"},
      {"gain NaN", [] { return with_gain(kNan); }, K::Invalid, "connection gain outside-4..=4"},
      {"unknown source", [] { auto g = chain(plain(EffectKind::gain)); g.nodes[1].inputs[0].source = 9; return g; },
       K::Invalid, "unknown connection source"},
      {"self connection", [] { auto g = chain(plain(EffectKind::gain)); g.nodes[1].inputs.push_back({2, 1.0}); return g; },
       K::Invalid, "graph contains a cycle"},
      {"two-node cycle", [] {
         EffectGraph g;
         // Node 2 keeps a valid feed from the input, and the ids and output all resolve, which
         // leaves the loop between 2 and 3 as the fault to find.
         g.nodes = {input(1), node(2, plain(EffectKind::gain), {}, {{1, 1.0}, {3, 1.0}}),
                    node(3, plain(EffectKind::gain), {}, {{2, 1.0}})};
         g.output = 3;
         return g;
       }, K::Invalid, "graph contains a cycle"},
  };
  for (const auto& c : cases) {
    const auto result = c.graph().compile();
    // A fatal assertion, because the lines below read the error, which exists only when
    // compilation failed. It ends the whole test, so later cases are not run.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
    // The other kinds carry an empty message in the table, so their text is not compared.
    if (c.kind == K::Invalid) {
      EXPECT_EQ(result.error().text(), std::string("invalid effect graph: ") + c.message) << c.name;
    }
  }
}

TEST(EffectGraphCompile, AcceptsTheEdgesOfEveryLimit) {
  // Counterparts of the refusals above, each sitting on the last accepted value: 64 nodes, gains
  // of -4 and 4, a delay equal to the echo's capacity, and 256 connections.
  const std::function<EffectGraph()> passing[] = {
      [] { return many(64); },
      [] { return with_gain(-4.0); },
      [] { return with_gain(4.0); },
      [] { return chain(plain(EffectKind::stereo_width), {}, 2); },
      [] { return chain(plain(EffectKind::chorus), {{P::voices, 2.0}}, 2); },
      [] { return chain(EffectNodeKind::echo(100.0f), {{P::delay_ms, 100}}); },
      [] {  // 256 connections, plus duplicates between the same two nodes
        EffectGraph g;
        g.nodes = {input(0), node(1, plain(EffectKind::mixer))};
        g.nodes[1].inputs.assign(256, {0, 0.5});
        g.output = 1;
        return g;
      },
  };
  for (std::size_t i = 0; i < std::size(passing); ++i) {
    const auto r = passing[i]().compile();
    // These cases have no names, so a failure prints the index and, when there is one, the error
    // text.
    EXPECT_TRUE(r.has_value()) << "case " << i << ": " << (r ? "" : r.error().text());
  }
}

TEST(EffectGraphCompile, OrdersTiesBySmallestIdWhateverTheDocumentOrder) {
  EffectGraph g;
  // Once input 9 is placed, ids 5 and 2 are both ready, and 2 goes first although 5 is listed
  // earlier. Id 1 is the smallest but waits for both of its sources.
  g.nodes = {node(5, EffectNodeKind::plain(EffectKind::gain), {}, {{9, 1.0}}), input(9),
             node(2, EffectNodeKind::plain(EffectKind::gain), {}, {{9, 1.0}}),
             node(1, EffectNodeKind::plain(EffectKind::mixer), {}, {{5, 1.0}, {2, -1.0}})};
  g.output = 1;
  const auto c = g.compile();
  ASSERT_TRUE(c) << c.error().text();
  // ids 9, 2, 5, 1 at positions 1, 2, 0, 3
  EXPECT_EQ(c->order, (std::vector<std::size_t>{1, 2, 0, 3}));
  EXPECT_EQ(c->output, 3u);
  ASSERT_EQ(c->inputs[3].size(), 2u);
  // Source 0 is the position of id 5 in g.nodes; its place in the order would be 2. Compiled
  // connections therefore index the document's nodes and keep the sequence in which they were
  // listed.
  EXPECT_EQ(c->inputs[3][0].source, 0u);
  EXPECT_EQ(c->inputs[3][1].gain, -1.0);
}

TEST(EffectGraphHistory, SizesEachKindAtTheRate) {
  struct Case {
    EffectNodeKind kind;
    std::uint64_t bytes;
  };
  // Echo sizes follow the capacity: 5000 ms at 48 kHz is 240000 frames and 1 ms is 48, each plus
  // 4, at 8 bytes a frame. The reverb's terms are the lengths ReverbLayout::make gives at this
  // rate, 4 bytes each and 113388 in total, so a change to that table must be repeated here.
  const Case cases[] = {
      {EffectNodeKind::echo(5000.0f), (240000 + 4) * 8},
      {EffectNodeKind::echo(1.0f), (48 + 4) * 8},
      {EffectNodeKind::phaser(12), 384},
      {EffectNodeKind::plain(EffectKind::chorus), (2880 + 8) * 8},
      {EffectNodeKind::plain(EffectKind::gain), 0},
      // predelay 3072 + 9600, the diffusers, lines, line allpasses (b + 4 + 1) and outputs
      {EffectNodeKind::plain(EffectKind::reverb),
       (3072 + 9600 + 147 + 112 + 384 + 282 + 672 + 4453 + 1800 + 3720 + (142 + 5) + (107 + 5) + (379 + 5) +
        (277 + 5) + 2 * 677 + 2 * 913) * 4},
  };
  for (const Case& c : cases) {
    const auto bytes = chain(c.kind).history_bytes(48000.0f);
    ASSERT_TRUE(bytes) << kind_name(c.kind.kind);
    EXPECT_EQ(*bytes, c.bytes) << kind_name(c.kind.kind);
  }
  // One step outside each end of the range, and NaN. The graph refuses these rates, whereas
  // ReverbLayout::make would clamp or replace them.
  for (float rate : {7999.0f, std::nanf(""), 384001.0f}) {
    const auto r = chain(EffectNodeKind::echo(10.0f)).history_bytes(rate);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "effect graph sample rate must be finite8..=384kHz");
  }
}

TEST(EffectGraphHistory, RefusesMoreThan64MiBInOneGraph) {
  // 5000 ms at 384 kHz: (1920000 + 4) * 8 bytes per echo; 4 fit, 5 do not.
  EffectGraph g;
  g.nodes.push_back(input(0));
  for (std::uint32_t i = 1; i <= 5; ++i) g.nodes.push_back(node(i, EffectNodeKind::echo(5000.0f), {}, {{0, 1.0}}));
  // The echoes run side by side and only the first reaches the output, yet the expected total
  // counts all of them. Four take 61440128 bytes, under the 67108864 of 64 MiB; five take
  // 76800160.
  g.output = 1;
  EXPECT_EQ(g.history_bytes(384000.0f).error().kind, K::LimitExceeded);
  g.nodes.pop_back();
  EXPECT_EQ(g.history_bytes(384000.0f).value(), 4u * (1920000 + 4) * 8);
}

EffectBus bus(EffectBusTarget target) { return {target, chain(EffectNodeKind::plain(EffectKind::gain))}; }

TEST(EffectBusSetValidate, ChecksBusesInOrder) {
  EffectBusSet full;
  full.buses.push_back(bus(EffectBusTarget::master_bus()));
  // One master and 256 tracks make 257 buses, the fullest set accepted here. Track numbers run
  // from 0 to 255, so the cast to eight bits loses nothing.
  for (int t = 0; t < 256; ++t) full.buses.push_back(bus(EffectBusTarget::track_bus(static_cast<std::uint8_t>(t))));
  EXPECT_TRUE(full.validate(256));

  EffectBusSet over = full;
  // This bus also repeats the master, so the expected kind shows that the number of buses is
  // checked before duplicates.
  over.buses.push_back({EffectBusTarget::master_bus(), EffectGraph{}});  // never looked at
  EXPECT_EQ(over.validate(256).error().kind, K::LimitExceeded);

  EffectBusSet twice{{bus(EffectBusTarget::master_bus()), bus(EffectBusTarget::master_bus())}};
  EXPECT_EQ(twice.validate(4).error().text(), "invalid effect graph: duplicate effect bus");

  // With 4 tracks the valid numbers are 0 to 3, so 4 is the first one refused.
  EffectBusSet beyond{{bus(EffectBusTarget::track_bus(4))}};
  EXPECT_EQ(beyond.validate(4).error().text(), "invalid effect graph: unknown effect track");

  // The graph's own failure comes through: an empty graph exceeds a limit here just as it does in
  // compilation.
  EffectBusSet broken{{{EffectBusTarget::master_bus(), EffectGraph{}}}};
  EXPECT_EQ(broken.validate(4).error().kind, K::LimitExceeded);

  // 17 graphs of 64 nodes: 1088 nodes in all
  EffectBusSet crowded;
  // Each graph is within its own limit of 64 nodes and sits on a distinct, existing track, so the
  // refusal comes from the sum. Removing one leaves 16 * 64 = 1024 nodes, which pass.
  for (int t = 0; t < 17; ++t) crowded.buses.push_back({EffectBusTarget::track_bus(static_cast<std::uint8_t>(t)), many(64)});
  crowded.buses[0].graph.output = 1;
  EXPECT_EQ(crowded.validate(32).error().kind, K::LimitExceeded);
  crowded.buses.pop_back();
  EXPECT_TRUE(crowded.validate(32));
}

TEST(EffectBusSetValidate, TotalsHistoryUpTo128MiB) {
  // Two graphs of four 5000 ms echoes at 384 kHz stay under 128 MiB; a third does not.
  EffectGraph g;
  g.nodes.push_back(input(0));
  for (std::uint32_t i = 1; i <= 4; ++i) g.nodes.push_back(node(i, EffectNodeKind::echo(5000.0f), {}, {{0, 1.0}}));
  g.output = 1;
  // Each graph holds 61440128 bytes, within the limit for one graph. Two make 122880256, below the
  // 134217728 of 128 MiB, and three make 184320384.
  EffectBusSet set{{{EffectBusTarget::master_bus(), g}, {EffectBusTarget::track_bus(0), g}}};
  EXPECT_EQ(set.validate_storage(2, 384000.0f).value(), 2u * 4 * (1920000 + 4) * 8);
  set.buses.push_back({EffectBusTarget::track_bus(1), g});
  EXPECT_EQ(set.validate_storage(2, 384000.0f).error().kind, K::LimitExceeded);
  // The set is still too large at this point, so the result shows that a bad rate is reported
  // ahead of the storage total.
  EXPECT_EQ(set.validate_storage(2, 7999.0f).error().kind, K::InvalidSampleRate);
}

TEST(EffectParameterCatalogue, ListsAndFitsDescriptors) {
  EXPECT_EQ(effect_parameter_table().size(), 45u);
  EXPECT_TRUE(effect_parameters(EffectNodeKind::plain(EffectKind::input)).empty());
  const auto mixer = effect_parameters(EffectNodeKind::plain(EffectKind::mixer));
  // Fatal, so that a wrong size stops the test before the element is indexed.
  ASSERT_EQ(mixer.size(), 1u);
  EXPECT_EQ(mixer[0].name, "Level");
  const auto gain = effect_parameters(EffectNodeKind::plain(EffectKind::gain));
  ASSERT_EQ(gain.size(), 2u);
  EXPECT_EQ(gain[1].name, "Stereo balance");
  const auto lowpass = effect_parameters(EffectNodeKind::equalizer(EqBandKind::lowpass));
  ASSERT_EQ(lowpass.size(), 2u);
  EXPECT_EQ(lowpass[1].id, EffectParameterId::q);

  const auto short_echo = effect_parameters(EffectNodeKind::echo(200.0f));
  // The capacity limits both the maximum and the default: at 200 ms the usual default of 350 comes
  // down to 200.
  EXPECT_EQ(short_echo[0].max, 200.0);
  EXPECT_EQ(short_echo[0].default_value, 200.0);
  EXPECT_EQ(effect_parameters(EffectNodeKind::echo(5000.0f))[0].default_value, 350.0);

  const auto echo = effect_parameters(EffectNodeKind::echo(5000.0f));
  const auto frequency = effect_parameters(EffectNodeKind::equalizer(EqBandKind::peak))[0];
  // The upper frequency follows the rate at 0.45 of it: 3600 at 8 kHz and 21600 at 48 kHz. A
  // default above that is lowered too, so 4500 becomes 3600 at 8 kHz.
  EXPECT_EQ(frequency.at_rate(8000.0f)->max, 3600.0);
  EXPECT_EQ(echo[3].at_rate(8000.0f)->default_value, 3600.0);
  EXPECT_EQ(echo[3].at_rate(48000.0f)->default_value, 4500.0);
  EXPECT_EQ(frequency.at_rate(48000.0f)->max, 21600.0);
  // The shortest delay is one frame, expressed in milliseconds.
  EXPECT_EQ(echo[0].at_rate(48000.0f)->min, 1000.0 / 48000.0);
  EXPECT_EQ(frequency.at_rate(7999.0f).error().kind, K::InvalidSampleRate);
  EXPECT_EQ(frequency.at_rate(std::nanf("")).error().kind, K::InvalidSampleRate);
  EffectParameterDescriptor empty = frequency;
  // A minimum of 30000 lies above the 21600 that the maximum becomes at 48 kHz, so no value is
  // left in the range.
  empty.min = 30000.0;
  EXPECT_EQ(empty.at_rate(48000.0f).error().text(), "invalid effect graph: invalid physical parameter range");
}

}  // namespace
}  // namespace corvina::fx
