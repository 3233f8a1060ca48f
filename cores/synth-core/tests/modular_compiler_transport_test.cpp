// Timing-history metadata of graphs whose cables and gate inputs read
// earlier graph steps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modular_compiler_fixture.hpp"
#include "modular_runtime_fixture.hpp"
#include "synth/modular/compiler/patch_compiler.hpp"
#include "synth/modular/compiler/transport.hpp"
#include "synth/modular/storage/storage_plan.hpp"

namespace corvina::synth {
namespace {

constexpr NodeKind kConst = NodeKind::plain(NodeKindTag::Constant);
constexpr NodeKind kEnv = NodeKind::plain(NodeKindTag::Envelope);
constexpr NodeKind kOut = NodeKind::plain(NodeKindTag::Output);

// Only input 1 of the envelope can take a delayed gate in this patch: input 0 reads the gate by
// default but cable 3 is wired into it, and input 2 falls back to one. The refusal cases below
// lean on exactly this layout, as well as on the three, one and two output slots.
PortLayout layout_of(const PatchNode& node) {
  switch (node.kind.tag) {
    case NodeKindTag::Constant: return {{}, 3};
    case NodeKindTag::Envelope: return {{{InputDefault::Gate, 0}, {InputDefault::Gate, 0}, {InputDefault::One, 0}}, 1};
    default: return {{{}, {}}, 2};
  }
}

// Slots: constant 1 → 0..2, envelope 4 → 3, output 9 → 4..5. Cables:
// 0: 1.0 → 9.0, 1: 1.2 → 9.1, 2: 4.0 → 9.0, 3: 1.0 → 4.0, 4: 1.2 → 9.1.
PatchDocument document() {
  // The nodes are listed out of id order on purpose. Node indices, slots and taps are expected by
  // ascending id, so 1, 4 and 9 have indices 0, 1 and 2 whatever the order here.
  PatchDocument d = test::nodes_of({{9, kOut}, {4, kEnv}, {1, kConst}}, 9);
  auto cable = [](NodeId from, std::uint8_t port, NodeId to, std::uint8_t in) {
    return PatchCable{{from, port}, {to, in}};
  };
  // Cables 0 and 3 share one source, and cables 1 and 4 join the same two ports. That tells a
  // delay, which belongs to a cable, from a ring, which belongs to a signal.
  d.cables = {cable(1, 0, 9, 0), cable(1, 2, 9, 1), cable(4, 0, 9, 0), cable(1, 0, 4, 0), cable(1, 2, 9, 1)};
  return d;
}

struct Planned {
  GraphOrder graph;
  PortPlan ports;
};

Planned plan() {
  const PatchDocument d = document();
  GraphOrder graph = *order_graph(d);
  PortPlan ports = *plan_ports(d, graph, layout_of);
  return {std::move(graph), std::move(ports)};
}

// A tap is a slot and the base of its ring. The bases are indexed by cable number, not by the
// order of the request, and only those of delayed cables are compared.
struct TransportCase {
  const char* name;
  TimedLoopRequest request;
  std::uint64_t frames;
  std::uint64_t cells;
  std::vector<std::vector<HistoryTap>> taps;  // per node index (1, 4, 9)
  std::vector<std::uint64_t> cable_bases;
  bool gate;
  std::uint64_t gate_base;
};

// Every ring has the same length, the smallest power of two above the longest delay asked for: 5
// gives 8 and 4 also gives 8, since a delay equal to the length would land on the cell just
// written. The cells are that length times the number of rings. In the second case cables 4 and 1
// share slot 2 and cable 2 reads slot 3, so two rings of 8 make 16 cells, with bases 0 and 8.
TEST(ModularCompilerTransport, LaysOutOneRingPerDelayedSignal) {
  const std::vector<TransportCase> cases = {
      {"one step back", {{{0, 1}}, {}}, 2, 2, {{{0, 0}}, {}, {}}, {0, 0, 0, 0, 0}, false, 0},
      {"rings in slot order, shared by cables of one source",
       {{{4, 5}, {2, 3}, {1, 2}}, {}}, 8, 16, {{{2, 0}}, {{3, 8}}, {}}, {0, 0, 8, 0, 0}, false, 0},
      {"a power of two above the longest delay", {{{0, 4}}, {}}, 8, 8, {{{0, 0}}, {}, {}}, {0, 0, 0, 0, 0}, false, 0},
      {"the longest delay there is", {{{3, 65535}}, {}}, 65536, 65536, {{{0, 0}}, {}, {}}, {0, 0, 0, 0, 0}, false, 0},
      {"the gate's ring comes last", {{{2, 1}}, {{1, 1, 4}}}, 8, 16, {{}, {{3, 0}}, {}}, {0, 0, 0, 0, 0}, true, 8},
      {"the gate alone", {{}, {{1, 1, 2}}}, 4, 4, {{}, {}, {}}, {0, 0, 0, 0, 0}, true, 0},
  };
  const Planned p = plan();
  const PatchDocument d = document();
  for (const TransportCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build_transport(d, p.graph, p.ports, c.request);
    ASSERT_TRUE(built.has_value()) << built.error().message;
    ASSERT_TRUE(built->has_value());
    const TimedLoopTransport& t = **built;
    EXPECT_EQ(t.metadata.history_frames, c.frames);
    EXPECT_EQ(t.metadata.history_cells, c.cells);
    EXPECT_EQ(t.metadata.return_length, 0u);
    EXPECT_EQ(t.latency_word, 0u);
    EXPECT_EQ(t.taps, c.taps);
    EXPECT_EQ(t.gate_history, c.gate);
    EXPECT_EQ(t.gate_base, c.gate_base);
    // A delay is checked against its own cable, so cables 4 and 1 may read one ring at different
    // distances, 5 and 2.
    for (std::size_t k = 0; k < c.request.cables.size(); ++k) {
      const DelayedCable& delayed = c.request.cables[k];
      EXPECT_EQ(t.cable_bases[delayed.cable], c.cable_bases[delayed.cable]) << "cable " << delayed.cable;
      EXPECT_EQ(t.cable_delays[delayed.cable], delayed.frames);
    }

    // The storage plan sizes a binary32 voice's history from it.
    ModularProgram program = test::program_of({test::node_of(kConst, 1), test::node_of(kEnv, 4), test::node_of(kOut, 9)});
    // The program is built from bare nodes, so the timing sizes checked below can come only from
    // this metadata.
    program.transport = t.metadata;
    const auto layout = VoiceStorageLayout::build(program, 48000.0f);
    ASSERT_TRUE(layout.has_value());
    EXPECT_TRUE(layout->timing);
    EXPECT_EQ(layout->timing_cells, c.cells);
    EXPECT_EQ(layout->timing_frames, c.frames);
  }
}

// The step writes every tap at base + position and reads a delay t at
// base + ((position - t) & mask); a source may be written before it is read
// in the same step. Every delay must then see the value of t steps ago.
TEST(ModularCompilerTransport, EveryDelayReadsItsOwnPastStep) {
  const Planned p = plan();
  const PatchDocument d = document();
  // 1, 3 and 7 fill their rings exactly (a ring of delay + 1), 2 and 8 are powers of two that need
  // the next size up, and 100 falls in between, in a ring of 128.
  for (std::uint16_t delay : {1, 2, 3, 7, 8, 100}) {
    SCOPED_TRACE(delay);
    // Cable 1 starts at another slot of the constant, so each step writes a second ring beside the
    // one that is read.
    const TimedLoopRequest request{{{0, delay}, {1, 1}}, {}};
    const TimedLoopTransport t = **build_transport(d, p.graph, p.ports, request);
    // No step is numbered -1, so a read of a cell that was never written cannot pass for a past
    // step.
    std::vector<double> cells(t.metadata.history_cells, -1.0);
    // The mask works as a modulo only because the ring length is a power of two.
    const std::uint64_t mask = t.metadata.history_frames - 1;
    std::uint64_t position = 0;
    // Long enough for the position to pass the end of the ring at least once: a delay of 8 runs 29
    // steps through 16 cells.
    for (std::uint64_t step = 0; step < 3u * delay + 5; ++step) {
      for (const auto& taps : t.taps) {
        for (const HistoryTap& tap : taps) cells[tap.base + position] = static_cast<double>(step);
      }
      // The unsigned difference may wrap below zero and the mask still gives the right cell. With
      // delay 3 and 4 cells, step 5 is at position 1, and (1 - 3) & 3 is 2, where step 2 was
      // written.
      const double read = cells[t.cable_bases[0] + ((position - delay) & mask)];
      // Before this step the delay reaches back past the first write, so there is no value to
      // compare.
      if (step >= delay) {
        EXPECT_EQ(read, static_cast<double>(step - delay)) << "step " << step;
      }
      position = (position + 1) & mask;
    }
  }
}

// Delays of zero count as no delay, for a cable and for the gate alike. The result is then a
// success that holds no loop, which a caller must tell apart from a refusal.
TEST(ModularCompilerTransport, NothingDelayedBuildsNoLoop) {
  const Planned p = plan();
  for (const TimedLoopRequest& request : {TimedLoopRequest{}, TimedLoopRequest{{{0, 0}}, {{1, 1, 0}}}}) {
    auto built = build_transport(document(), p.graph, p.ports, request);
    ASSERT_TRUE(built.has_value());
    EXPECT_FALSE(built->has_value());
  }
}

// The bad cables are one past the last of five and one named twice. The bad gates are, in order, a
// connected input, an input that defaults to one, an input past the third, and a node index past
// the last.
TEST(ModularCompilerTransport, RefusesReadsTheGraphDoesNotHave) {
  const struct {
    TimedLoopRequest request;
    const char* message;
  } cases[] = {
      {{{{5, 1}}, {}}, "delayed cable 5 is not a cable of the patch"},
      {{{{1, 1}, {1, 2}}, {}}, "cable 1 is delayed twice"},
      {{{}, {{1, 0, 1}}}, "delayed gate on input 0 of node index 1 needs an unconnected input that reads the gate"},
      {{{}, {{1, 2, 1}}}, "delayed gate on input 2 of node index 1 needs an unconnected input that reads the gate"},
      {{{}, {{1, 3, 1}}}, "delayed gate on input 3 of node index 1 needs an unconnected input that reads the gate"},
      {{{}, {{7, 0, 1}}}, "delayed gate on input 0 of node index 7 needs an unconnected input that reads the gate"},
  };
  const Planned p = plan();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto built = build_transport(document(), p.graph, p.ports, c.request);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message, c.message);
  }
}

// constant 1 → mixer 2 (twice, cables 0 and 1) → mixer 4 → output 9, and an
// envelope 5 on the gate. Node indices: 0 constant, 1 mixer 2, 2 mixer 4,
// 3 envelope, 4 output.
PatchDocument compiled_document(GraphPrecision signals) {
  PatchDocument d = test::nodes_of({{9, kOut}, {4, NodeKind::plain(NodeKindTag::Mixer)}, {5, kEnv}, {1, kConst},
                                    {2, NodeKind::plain(NodeKindTag::Mixer)}},
                                   9);
  d.cables = {test::wire(1, 0, 2, 0), test::wire(1, 0, 2, 0), test::wire(2, 0, 4, 0), test::wire(4, 0, 9, 0)};
  d.signal_precision = signals;
  return d;
}

TEST(ModularCompilerTransport, TheCompiledProgramCarriesRoutesTapsAndGateDelays) {
  // Cable 1 is late by 2 and input 0 of the envelope (node index 3) reads the gate 3 steps late.
  // The longest delay, 3, sets both rings to 4 frames.
  const TimedLoopRequest request{{{1, 2}}, {{3, 0, 3}}};
  auto program = compile_patch(test::admitted(compiled_document(GraphPrecision::LegacyF32)), request);
  ASSERT_TRUE(program.has_value()) << program.error().message;
  ASSERT_TRUE(program->transport.has_value());
  const TransportMetadata& t = *program->transport;
  EXPECT_EQ(t.history_frames, 4u);
  EXPECT_EQ(t.history_cells, 8u);  // the constant's ring, then the gate's
  EXPECT_TRUE(t.gate_history);
  EXPECT_EQ(t.gate_base, 4u);
  ASSERT_EQ(t.taps.size(), 5u);
  EXPECT_EQ(t.taps[0], (std::vector<HistoryTap>{{0, 0}}));
  for (std::size_t n = 1; n < 5; ++n) EXPECT_TRUE(t.taps[n].empty()) << n;
  // Only the second cable into the mixer's first input is late.
  ASSERT_EQ(t.routes.size(), 5u);
  // Routes go by node, then input, then cable in patch order. A node with no late cable has an
  // empty table, as mixer 4 does below although cable 2 feeds it.
  ASSERT_EQ(t.routes[1].size(), 4u);
  ASSERT_EQ(t.routes[1][0].size(), 2u);
  EXPECT_EQ(t.routes[1][0][0].delay, 0u);
  EXPECT_EQ(t.routes[1][0][1].delay, 2u);
  EXPECT_EQ(t.routes[1][0][1].offset, 0u);
  EXPECT_TRUE(t.routes[2].empty());
  ASSERT_EQ(t.gate_delays.size(), 5u);
  EXPECT_EQ(t.gate_delays[3], (std::vector<std::uint16_t>{3}));
  EXPECT_TRUE(t.gate_delays[1].empty());
  // A binary32 program lays out no carrier.
  EXPECT_FALSE(program->carrier_layout.wide_carrier);
}

// In a binary64 program the history ring is part of the carrier. One delay of 2 takes 4 frames and
// one ring, so 4 cells, and nothing when no cable is late.
TEST(ModularCompilerTransport, ABinary64ProgramLaysOutItsCarrierAndRing) {
  struct Case {
    const char* name;
    TimedLoopRequest request;
    ControlPrecision controls;
    bool transport;
    std::uint8_t summation;
  };
  const Case cases[] = {
      {"plain", {}, ControlPrecision::LegacyF32, false, 0},
      {"timed", {{{1, 2}}, {}}, ControlPrecision::LegacyF32, true, 0},
      {"precise controls sum exactly", {}, ControlPrecision::Precise, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchDocument document = compiled_document(GraphPrecision::Binary64);
    document.control_precision = c.controls;
    auto program = compile_patch(test::admitted(document), c.request);
    ASSERT_TRUE(program.has_value()) << program.error().message;
    const CarrierLayoutProgram& layout = program->carrier_layout;
    EXPECT_TRUE(layout.wide_carrier);
    EXPECT_EQ(layout.signal_slots, program->output_cells);
    EXPECT_EQ(layout.second_slots, 4u);  // the mixers' inputs
    EXPECT_EQ(layout.node_cells, 2u);    // the output's pair
    EXPECT_EQ(layout.timing_kind, 3u);
    EXPECT_EQ(layout.transport, c.transport);
    EXPECT_EQ(layout.transport_cells, c.transport ? 4u : 0u);
    EXPECT_EQ(layout.transport_frames, c.transport ? 4u : 0u);
    // In these cases the summation follows the control precision alone; a timed loop leaves it at
    // 0.
    EXPECT_EQ(program->summation_law, c.summation);
    // The recipe counts the carrier, not binary32 signal cells.
    const auto recipe = StorageRecipe::build(*program, 2, false, 48000.0f);
    ASSERT_TRUE(recipe.has_value());
    EXPECT_TRUE(recipe->plan.voice_layout.wide_carrier.has_value());
    // This holds for the timed case too: its ring is already counted in the carrier, and a second
    // one among the binary32 cells would count it twice.
    EXPECT_FALSE(recipe->plan.voice_layout.timing);
    EXPECT_EQ(recipe->plan.voice_layout.output_cells, 0u);
  }
}

}  // namespace
}  // namespace corvina::synth
