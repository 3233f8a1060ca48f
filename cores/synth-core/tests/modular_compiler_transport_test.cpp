// Timing-history metadata of graphs whose cables and gate inputs read
// earlier graph steps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modular_compiler_fixture.hpp"
#include "modular_runtime_fixture.hpp"
#include "synth/modular/compiler/transport.hpp"
#include "synth/modular/storage/storage_plan.hpp"

namespace corvina::synth {
namespace {

constexpr NodeKind kConst = NodeKind::plain(NodeKindTag::Constant);
constexpr NodeKind kEnv = NodeKind::plain(NodeKindTag::Envelope);
constexpr NodeKind kOut = NodeKind::plain(NodeKindTag::Output);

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
  PatchDocument d = test::nodes_of({{9, kOut}, {4, kEnv}, {1, kConst}}, 9);
  auto cable = [](NodeId from, std::uint8_t port, NodeId to, std::uint8_t in) {
    return PatchCable{{from, port}, {to, in}};
  };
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
    for (std::size_t k = 0; k < c.request.cables.size(); ++k) {
      const DelayedCable& delayed = c.request.cables[k];
      EXPECT_EQ(t.cable_bases[delayed.cable], c.cable_bases[delayed.cable]) << "cable " << delayed.cable;
      EXPECT_EQ(t.cable_delays[delayed.cable], delayed.frames);
    }

    // The storage plan sizes a binary32 voice's history from it.
    ModularProgram program = test::program_of({test::node_of(kConst, 1), test::node_of(kEnv, 4), test::node_of(kOut, 9)});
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
  for (std::uint16_t delay : {1, 2, 3, 7, 8, 100}) {
    SCOPED_TRACE(delay);
    const TimedLoopRequest request{{{0, delay}, {1, 1}}, {}};
    const TimedLoopTransport t = **build_transport(d, p.graph, p.ports, request);
    std::vector<double> cells(t.metadata.history_cells, -1.0);
    const std::uint64_t mask = t.metadata.history_frames - 1;
    std::uint64_t position = 0;
    for (std::uint64_t step = 0; step < 3u * delay + 5; ++step) {
      for (const auto& taps : t.taps) {
        for (const HistoryTap& tap : taps) cells[tap.base + position] = static_cast<double>(step);
      }
      const double read = cells[t.cable_bases[0] + ((position - delay) & mask)];
      if (step >= delay) {
        EXPECT_EQ(read, static_cast<double>(step - delay)) << "step " << step;
      }
      position = (position + 1) & mask;
    }
  }
}

TEST(ModularCompilerTransport, NothingDelayedBuildsNoLoop) {
  const Planned p = plan();
  for (const TimedLoopRequest& request : {TimedLoopRequest{}, TimedLoopRequest{{{0, 0}}, {{1, 1, 0}}}}) {
    auto built = build_transport(document(), p.graph, p.ports, request);
    ASSERT_TRUE(built.has_value());
    EXPECT_FALSE(built->has_value());
  }
}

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

}  // namespace
}  // namespace corvina::synth
