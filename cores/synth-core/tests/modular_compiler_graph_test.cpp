/*
 * Checks how order_graph turns a patch into a run order, and which graphs it refuses. Tables of
 * small graphs, built by graph_of, are run through it; the indices it returns are translated to
 * node ids by ids_of and compared with the expected lists. Unit delays are expected in a list of
 * their own, not in the run order. The refusal table also goes through compile_patch, which must
 * report the same message as the ordering step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "synth/modular/compiler/graph_order.hpp"
#include "synth/modular/compiler/patch_compiler.hpp"
#include "modular_compiler_fixture.hpp"

namespace corvina::synth {
namespace {

constexpr NodeKind kOsc = NodeKind::oscillator(OscillatorWaveform::Sine);
constexpr NodeKind kDelay = NodeKind::plain(NodeKindTag::UnitDelay);

struct Wire {
  NodeId from;
  NodeId to;
};

// Cables and routes are both written as from-to id pairs, and every port is 0. No id is checked
// here, so a pair may name a node that does not exist, which the refusal table relies on. A
// cable's position in the list is also its index for the timing requests further down.
PatchDocument graph_of(std::vector<std::pair<NodeId, NodeKind>> nodes, std::vector<Wire> cables,
                       std::vector<Wire> routes = {}) {
  PatchDocument document = test::nodes_of(std::move(nodes));
  for (Wire wire : cables) document.cables.push_back(PatchCable{{wire.from, 0}, {wire.to, 0}});
  for (Wire wire : routes) {
    PatchModulation route;
    route.from = {wire.from, 0};
    route.target.node = wire.to;
    document.modulations.push_back(route);
  }
  return document;
}

// Node ids in run order, for reading the table.
std::vector<NodeId> ids_of(const GraphOrder& graph, const std::vector<std::uint64_t>& indices) {
  // The order holds positions in graph.ids, not ids. With ids 1 and 2, where 2 is a delay, the
  // order {0} reads as node 1 and the delay list {0 + 1} as node 2. The at() call throws on a
  // position out of range instead of reading past the end.
  std::vector<NodeId> ids;
  for (std::uint64_t index : indices) ids.push_back(graph.ids.at(index));
  return ids;
}

// Both lists hold node ids, not indices. An empty order is a real result here: a graph made only
// of a delay has nothing else to run.
struct OrderCase {
  const char* name;
  PatchDocument document;
  std::vector<NodeId> order;
  std::vector<NodeId> unit_delays;
};

TEST(ModularCompilerGraph, OrdersTopologicallyWithSmallestIdFirst) {
  // In the diamond, 4 runs first because it alone has no input. That makes 2 and 3 ready together,
  // the smaller id goes first, and 1 waits for both, giving 4, 2, 3, 1. In the loops, cables into
  // and out of a delay do not hold back the other nodes.
  const OrderCase cases[] = {
      {"chain declared backwards", graph_of({{3, kOsc}, {2, kOsc}, {1, kOsc}}, {{3, 2}, {2, 1}}), {3, 2, 1}, {}},
      {"diamond", graph_of({{1, kOsc}, {4, kOsc}, {3, kOsc}, {2, kOsc}}, {{4, 3}, {4, 2}, {3, 1}, {2, 1}}),
       {4, 2, 3, 1}, {}},
      {"independent nodes by id", graph_of({{9, kOsc}, {5, kOsc}, {7, kOsc}}, {}), {5, 7, 9}, {}},
      // 2 becomes ready only after 8 runs, so 3 (ready from the start) goes first.
      {"tie-break among ready nodes", graph_of({{8, kOsc}, {2, kOsc}, {3, kOsc}}, {{8, 2}}), {3, 8, 2}, {}},
      {"self loop through a unit delay", graph_of({{1, kOsc}, {2, kDelay}}, {{1, 2}, {2, 1}}), {1}, {2}},
      {"three-node loop closed by a unit delay",
       graph_of({{1, kOsc}, {2, kOsc}, {3, kDelay}}, {{1, 2}, {2, 3}, {3, 1}}), {1, 2}, {3}},
      {"a delay fed back into itself", graph_of({{4, kDelay}}, {{4, 4}}), {}, {4}},
      {"modulation routes order like cables", graph_of({{1, kOsc}, {2, kOsc}}, {}, {{2, 1}}), {2, 1}, {}},
      {"several cables between one pair", graph_of({{1, kOsc}, {2, kOsc}}, {{2, 1}, {2, 1}}), {2, 1}, {}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto graph = order_graph(c.document);
    // A fatal check, because the lines below dereference the result. It ends the whole test, so
    // later rows are not run after a failure here.
    ASSERT_TRUE(graph.has_value()) << graph.error().message;
    EXPECT_EQ(ids_of(*graph, graph->order), c.order);
    EXPECT_EQ(ids_of(*graph, graph->unit_delays), c.unit_delays);
    // Ids must be ascending for the lowest index to mean the smallest id.
    EXPECT_TRUE(std::is_sorted(graph->ids.begin(), graph->ids.end()));
  }
}

// A cable that reads a step back needs nothing of this step, so it closes a
// loop as a unit delay does; one that reads the current step does not.
TEST(ModularCompilerGraph, ACableReadingEarlierStepsBreaksACycle) {
  struct Case {
    const char* name;
    PatchDocument document;
    // The first list holds pairs of cable index and delay in steps: {1, 2} makes the second cable
    // read two steps back.
    TimedLoopRequest timing;
    std::vector<NodeId> order;  // empty: refused as a cycle
  };
  // In the loop of three, cable 1 (2 to 3) is delayed and drops out of the ordering. What remains
  // is 3 to 1 and 1 to 2, hence 3, 1, 2. In the last row only one of two equal cables is delayed,
  // so the other still closes the loop.
  const Case cases[] = {
      {"two-node loop, the way back delayed", graph_of({{1, kOsc}, {2, kOsc}}, {{1, 2}, {2, 1}}), {{{1, 1}}, {}},
       {1, 2}},
      {"the same loop, the way there delayed", graph_of({{1, kOsc}, {2, kOsc}}, {{1, 2}, {2, 1}}), {{{0, 3}}, {}},
       {2, 1}},
      {"a node feeding itself a step back", graph_of({{7, kOsc}}, {{7, 7}}), {{{0, 1}}, {}}, {7}},
      {"a loop of three, one cable delayed", graph_of({{1, kOsc}, {2, kOsc}, {3, kOsc}}, {{1, 2}, {2, 3}, {3, 1}}),
       {{{1, 2}}, {}}, {3, 1, 2}},
      {"a delay of 0 reads this step", graph_of({{1, kOsc}, {2, kOsc}}, {{1, 2}, {2, 1}}), {{{1, 0}}, {}}, {}},
      {"the other cable of the pair still loops",
       graph_of({{1, kOsc}, {2, kOsc}}, {{1, 2}, {2, 1}, {2, 1}}), {{{1, 1}}, {}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto graph = order_graph(c.document, c.timing);
    if (c.order.empty()) {
      ASSERT_FALSE(graph.has_value());
      // rfind with position 0 matches only at the start of the message, so the node list that
      // follows is left open here; the refusal table compares it in full.
      EXPECT_EQ(graph.error().message.rfind("patch graph has a cycle without a unit delay", 0), 0u);
      continue;
    }
    ASSERT_TRUE(graph.has_value()) << graph.error().message;
    EXPECT_EQ(ids_of(*graph, graph->order), c.order);
  }
}

TEST(ModularCompilerGraph, DeclarationOrderDoesNotChangeTheResult) {
  PatchDocument document = graph_of({{1, kOsc}, {2, kOsc}, {3, kDelay}, {4, kOsc}, {5, kOsc}},
                                    {{5, 4}, {4, 1}, {2, 1}, {1, 3}, {3, 5}});
  auto expected = order_graph(document);
  ASSERT_TRUE(expected.has_value());
  std::reverse(document.nodes.begin(), document.nodes.end());
  // Moves the first two cables to the end, so the list starts with {2, 1}. With the nodes reversed
  // as well, neither list keeps its old order.
  std::rotate(document.cables.begin(), document.cables.begin() + 2, document.cables.end());
  auto reordered = order_graph(document);
  ASSERT_TRUE(reordered.has_value());
  // The ids are compared as well because the other two lists hold indices into them; equal indices
  // mean equal nodes only if the ids agree.
  EXPECT_EQ(reordered->ids, expected->ids);
  EXPECT_EQ(reordered->order, expected->order);
  EXPECT_EQ(reordered->unit_delays, expected->unit_delays);
}

struct RefusalCase {
  const char* name;
  PatchDocument document;
  std::string message;
};

TEST(ModularCompilerGraph, RefusesBrokenGraphsByName) {
  // The messages are compared whole, so the wording, the ascending order of the ids and the ports
  // are all fixed by this table. The duplicate id has two different kinds, which shows that the id
  // alone decides.
  const RefusalCase cases[] = {
      {"three-node cycle without a unit delay", graph_of({{1, kOsc}, {2, kOsc}, {3, kOsc}}, {{1, 2}, {2, 3}, {3, 1}}),
       "patch graph has a cycle without a unit delay through nodes 1, 2, 3"},
      // 4 only hangs below the cycle and 5 feeds it: neither is named.
      {"cycle with a tail and a feeder",
       graph_of({{5, kOsc}, {1, kOsc}, {2, kOsc}, {4, kOsc}}, {{5, 1}, {1, 2}, {2, 1}, {2, 4}}),
       "patch graph has a cycle without a unit delay through nodes 1, 2"},
      {"a node feeding itself", graph_of({{7, kOsc}}, {{7, 7}}),
       "patch graph has a cycle without a unit delay through nodes 7"},
      {"cycle closed by a modulation route", graph_of({{1, kOsc}, {2, kOsc}}, {{1, 2}}, {{2, 1}}),
       "patch graph has a cycle without a unit delay through nodes 1, 2"},
      {"cable from a missing node", graph_of({{1, kOsc}}, {{6, 1}}),
       "cable from node 6 port 0 to node 1 port 0 names a missing node"},
      {"cable to a missing node", graph_of({{1, kOsc}}, {{1, 6}}),
       "cable from node 1 port 0 to node 6 port 0 names a missing node"},
      {"modulation of a missing node", graph_of({{1, kOsc}}, {}, {{1, 3}}),
       "modulation from node 1 port 0 to node 3 names a missing node"},
      {"duplicate node id", graph_of({{2, kOsc}, {1, kOsc}, {2, kDelay}}, {}), "duplicate node id 2"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto graph = order_graph(c.document);
    ASSERT_FALSE(graph.has_value());
    EXPECT_EQ(graph.error().message, c.message);
    // The documents keep output 0, an id that no graph in the table has, yet the graph's own
    // message is the one expected from the compiler.
    auto program = compile_patch(c.document);
    ASSERT_FALSE(program.has_value());
    EXPECT_EQ(program.error().message, c.message);
  }
}

}  // namespace
}  // namespace corvina::synth
