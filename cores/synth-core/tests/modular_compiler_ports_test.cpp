/*
 * Checks how plan_ports gives each node its range of output slots and gathers the cables into
 * terms on each input port. Documents go through order_graph first and then plan_ports, which gets
 * its layouts from a callback, so these tests supply small layouts of their own instead of the
 * real ones. Slots and node indices follow ascending node ids, while the terms on one port follow
 * the order of the cables. The refusal cases compare whole messages, so rewording an error means
 * changing the table too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "synth/modular/compiler/node_ports.hpp"
#include "modular_compiler_fixture.hpp"

namespace corvina::synth {
namespace {

// A made-up layout per kind, enough to exercise slot numbering and defaults.
PortLayout layout_of(const PatchNode& node) {
  using In = PortLayout::Input;
  // The slot numbers expected below add up these output counts: Constant has 3, Oscillator and
  // Envelope 1 each, and Output 2. Changing a count shifts the slots of the nodes with higher ids.
  switch (node.kind.tag) {
    case NodeKindTag::Oscillator:  // pitch, then a copy of it
      return {{In{InputDefault::Frequency, 0}, In{InputDefault::CopyInput, 0}}, 1};
    case NodeKindTag::Envelope:
      return {{In{InputDefault::Gate, 0}}, 1};
    case NodeKindTag::Output:
      return {{In{}, In{InputDefault::One, 0}}, 2};
    case NodeKindTag::Constant:
      return {{}, 3};
    default:
      return {{In{}}, 1};
  }
}

constexpr NodeKind kOsc = NodeKind::oscillator(OscillatorWaveform::Sine);
constexpr NodeKind kEnv = NodeKind::plain(NodeKindTag::Envelope);
constexpr NodeKind kOut = NodeKind::plain(NodeKindTag::Output);
constexpr NodeKind kConst = NodeKind::plain(NodeKindTag::Constant);

PatchDocument document_of(std::vector<std::pair<NodeId, NodeKind>> nodes, NodeId output) {
  return test::nodes_of(std::move(nodes), output);
}

// The offset is fixed at 0, so a term differs from its neighbours just by source and scale.
PatchCable cable(NodeId from, std::uint8_t from_port, NodeId to, std::uint8_t to_port, float scale = 1.0f) {
  return PatchCable{{from, from_port}, {to, to_port}, ParameterValue::f32(scale), ParameterValue::f32(0.0f)};
}

// An error from order_graph is passed on in the same form as one from plan_ports, so a caller
// comparing messages need not know which step refused the document.
std::expected<PortPlan, PatchAdmissionError> plan_of(const PatchDocument& document) {
  auto graph = order_graph(document);
  if (!graph) return std::unexpected(graph.error());
  return plan_ports(document, *graph, layout_of);
}

TEST(ModularCompilerPorts, NumbersSlotsByIdAndGathersCablesPerPort) {
  // Declared out of id order: slots follow ids (const 2: 0..2, osc 5: 3,
  // env 7: 4, out 9: 5..6).
  PatchDocument document = document_of({{9, kOut}, {5, kOsc}, {2, kConst}, {7, kEnv}}, 9);
  // The two cables into port 0 of node 5 are the first and the last, with the cables into node 9
  // between them. The plan therefore has to gather terms by target port and can't rely on them
  // being neighbours.
  document.cables = {cable(2, 2, 5, 0, 0.5f), cable(5, 0, 9, 0), cable(7, 0, 9, 0, -1.0f), cable(2, 1, 5, 0)};
  auto plan = plan_of(document);
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  // 3 + 1 + 1 + 2 output slots.
  EXPECT_EQ(plan->signal_count, 7u);
  // An index into the nodes sorted by id, not an id: node 9 is the fourth of 2, 5, 7, 9.
  EXPECT_EQ(plan->output_node, 3u);
  const std::vector<std::uint64_t> first = {0, 3, 4, 5};
  const std::vector<std::uint64_t> count = {3, 1, 1, 2};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(plan->nodes[i].first_output_slot, first[i]);
    EXPECT_EQ(plan->nodes[i].output_count, count[i]);
  }

  const NodePorts& osc = plan->nodes[1];
  ASSERT_EQ(osc.inputs.size(), 2u);
  ASSERT_EQ(osc.inputs[0].terms.size(), 2u);  // cable order kept
  // A source is the slot of the cable's origin: the first slot of node 2 is 0, plus port 2. The
  // other term comes from port 1 of the same node and so reads slot 1.
  EXPECT_EQ(osc.inputs[0].terms[0].source, 2u);
  EXPECT_EQ(osc.inputs[0].terms[0].scale.binary32, 0.5f);
  EXPECT_EQ(osc.inputs[0].terms[1].source, 1u);
  EXPECT_TRUE(osc.inputs[1].terms.empty());
  EXPECT_EQ(osc.inputs[1].fallback, InputDefault::CopyInput);
  EXPECT_EQ(osc.inputs[1].copy_index, 0u);

  const NodePorts& env = plan->nodes[2];
  ASSERT_EQ(env.inputs.size(), 1u);
  EXPECT_TRUE(env.inputs[0].terms.empty());
  EXPECT_EQ(env.inputs[0].fallback, InputDefault::Gate);

  const NodePorts& out = plan->nodes[3];
  ASSERT_EQ(out.inputs.size(), 2u);
  ASSERT_EQ(out.inputs[0].terms.size(), 2u);
  // Slot 3 is the single output of node 5 and slot 4 that of node 7, in the order in which their
  // cables were listed.
  EXPECT_EQ(out.inputs[0].terms[0].source, 3u);
  EXPECT_EQ(out.inputs[0].terms[1].source, 4u);
  EXPECT_EQ(out.inputs[0].terms[1].scale.binary32, -1.0f);
  EXPECT_EQ(out.inputs[1].fallback, InputDefault::One);
}

// Swapping the first and third declarations turns the ids 9, 5, 2 into 2, 5, 9. The cables stay as
// they are, since their order decides the order of the terms on a port.
TEST(ModularCompilerPorts, DeclarationOrderDoesNotChangeThePlan) {
  PatchDocument document = document_of({{9, kOut}, {5, kOsc}, {2, kConst}}, 9);
  document.cables = {cable(2, 0, 5, 0), cable(5, 0, 9, 1)};
  auto expected = plan_of(document);
  std::swap(document.nodes[0], document.nodes[2]);
  auto reordered = plan_of(document);
  ASSERT_TRUE(expected.has_value() && reordered.has_value());
  ASSERT_EQ(reordered->nodes.size(), expected->nodes.size());
  for (std::size_t i = 0; i < expected->nodes.size(); ++i) {
    EXPECT_EQ(reordered->nodes[i].first_output_slot, expected->nodes[i].first_output_slot);
    // The size checks stop the test before the nested loops index both plans with the bounds of
    // the expected one.
    ASSERT_EQ(reordered->nodes[i].inputs.size(), expected->nodes[i].inputs.size());
    for (std::size_t p = 0; p < expected->nodes[i].inputs.size(); ++p) {
      ASSERT_EQ(reordered->nodes[i].inputs[p].terms.size(), expected->nodes[i].inputs[p].terms.size());
      for (std::size_t t = 0; t < expected->nodes[i].inputs[p].terms.size(); ++t)
        EXPECT_EQ(reordered->nodes[i].inputs[p].terms[t].source, expected->nodes[i].inputs[p].terms[t].source);
    }
  }
}

TEST(ModularCompilerPorts, RefusesMissingPortsAndOutputs) {
  struct Case {
    const char* name;
    PatchDocument document;
    std::string message;
  };
  // Takes the document by value, so each row gets its own copy of `base` with one more cable and
  // the rows don't affect each other.
  auto with = [](PatchDocument document, PatchCable c) {
    document.cables.push_back(c);
    return document;
  };
  const PatchDocument base = document_of({{1, kOsc}, {2, kOut}}, 2);
  PatchDocument routed = base;
  PatchModulation route;
  // The oscillator layout above has one output, port 0, so port 1 is the first that doesn't exist.
  // The rows about cables use the same edge: port 2 on an output node with inputs 0 and 1.
  route.from = {1, 1};
  route.target.node = 2;
  routed.modulations.push_back(route);
  const Case cases[] = {
      {"cable to a missing input port", with(base, cable(1, 0, 2, 2)),
       "cable from node 1 port 0 to node 2 port 2 names a missing input port"},
      {"cable from a missing output port", with(base, cable(1, 1, 2, 0)),
       "cable from node 1 port 1 to node 2 port 0 names a missing output port"},
      {"modulation from a missing output port", routed, "modulation from node 1 port 1 names a missing output port"},
      {"missing output node", document_of({{1, kOsc}}, 4), "output node 4 is missing"},
      {"output node without a stereo pair", document_of({{1, kOsc}}, 1), "output node 1 has fewer than two outputs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_of(c.document);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().message, c.message);
  }

  // Input 1 names itself as the input to copy. A copy has to point to a lower index, so that the
  // value it takes is already known when the inputs are worked out in order; equal indices are the
  // nearest case that breaks this.
  auto copies_itself = [](const PatchNode&) {
    return PortLayout{{PortLayout::Input{}, PortLayout::Input{InputDefault::CopyInput, 1}}, 2};
  };
  PatchDocument single = document_of({{3, kOut}}, 3);
  // The layout callback is replaced for this one call. The document has one node and no cables, so
  // there is nothing for the ordering step to refuse and its result is used directly.
  auto plan = plan_ports(single, *order_graph(single), copies_itself);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().message, "input 1 of node 3 copies an input that is not before it");
}

}  // namespace
}  // namespace corvina::synth
