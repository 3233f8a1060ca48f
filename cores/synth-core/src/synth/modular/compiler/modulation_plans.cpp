/*
 * Gathers the modulation routes of a patch by target node and folds each node's routes into a
 * plan. build_modulation_plans checks every route and turns its source port into an output slot;
 * fold then merges routes to the same parameter into one expression, shares equal expressions
 * between parameters and lays the targets out as a sparse list or as dense groups. The route order
 * of the document is carried along, so the terms of a sum keep it. One bad route refuses all
 * plans.
 */
#include "synth/modular/compiler/modulation_plans.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "synth/modular/compiler/node_index.hpp"

namespace corvina::synth {
namespace {

// Bit for bit, so that sharing never changes what a target computes.
bool same_value(const ParameterValue& a, const ParameterValue& b) {
  return a.precision == b.precision && std::bit_cast<std::uint32_t>(a.binary32) == std::bit_cast<std::uint32_t>(b.binary32) &&
         std::bit_cast<std::uint64_t>(a.binary64) == std::bit_cast<std::uint64_t>(b.binary64);
}

std::string route_text(const PatchModulation& route) {
  return "modulation from node " + std::to_string(route.from.node) + " port " + std::to_string(route.from.port);
}

struct Routed {
  std::uint32_t slot = 0;
  WideInputTerm term;
  std::size_t order = 0;  // position in the route list
};

ModulationPlan fold(std::vector<Routed> routed, bool native) {
  // Sorting by slot makes the routes of one parameter adjacent, which the grouping loop below
  // depends on.
  std::stable_sort(routed.begin(), routed.end(),
                   [](const Routed& a, const Routed& b) { return a.slot != b.slot ? a.slot < b.slot : a.order < b.order; });
  ModulationPlan plan;
  plan.native = native ? 1 : 0;
  std::vector<std::uint32_t> slots;
  std::vector<std::uint64_t> chosen;  // expression index per target
  for (std::size_t i = 0; i < routed.size();) {
    std::size_t end = i;
    std::vector<WideInputTerm> terms;
    while (end < routed.size() && routed[end].slot == routed[i].slot) terms.push_back(routed[end++].term);
    // Routes to slots 5, 2, 5 become a single term for slot 2 and a sum of the first and third
    // route for slot 5.
    ModulationExpression expression = terms.size() == 1 ? ModulationExpression::single(terms[0])
                                                        : ModulationExpression::summed(std::move(terms));
    auto shared = std::find_if(plan.expressions.begin(), plan.expressions.end(),
                               [&](const ModulationExpression& e) { return same_expression(e, expression); });
    // Taken before the push: when nothing matches, this is the current size, the very index the
    // new expression is about to get.
    chosen.push_back(static_cast<std::uint64_t>(shared - plan.expressions.begin()));
    if (shared == plan.expressions.end()) plan.expressions.push_back(std::move(expression));
    slots.push_back(routed[i].slot);
    i = end;
  }
  // Slots are now unique and ascending, so a step of exactly one continues a run. Slots 2, 3, 4, 9
  // have a longest run of 3.
  std::uint64_t longest = 0;
  for (std::size_t i = 0; i < slots.size();) {
    std::size_t end = i + 1;
    while (end < slots.size() && slots[end] == slots[end - 1] + 1) ++end;
    longest = std::max<std::uint64_t>(longest, end - i);
    i = end;
  }
  // One long enough run switches the whole plan to groups; otherwise all targets are listed one by
  // one.
  if (longest < kDenseRunLength) {
    for (std::size_t t = 0; t < slots.size(); ++t) plan.targets.push_back({slots[t], chosen[t]});
    return plan;
  }
  // Every target goes into a group, isolated ones too: slots 2, 3, 4, 9 give a group of length 3
  // at 2 and one of length 1 at 9.
  for (std::size_t i = 0; i < slots.size();) {
    DenseTargetGroup group;
    group.first = slots[i];
    std::size_t end = i;
    do group.expressions.push_back(chosen[end++]);
    while (end < slots.size() && slots[end] == slots[end - 1] + 1);
    group.length = group.expressions.size();
    plan.groups.push_back(std::move(group));
    i = end;
  }
  return plan;
}

}  // namespace

// Terms are compared position by position, so the same terms in another order do not match;
// floating-point sums can depend on the order.
bool same_expression(const ModulationExpression& a, const ModulationExpression& b) noexcept {
  if (a.sum != b.sum || a.terms.size() != b.terms.size()) return false;
  for (std::size_t i = 0; i < a.terms.size(); ++i)
    if (a.terms[i].source != b.terms[i].source || !same_value(a.terms[i].scale, b.terms[i].scale) ||
        !same_value(a.terms[i].offset, b.terms[i].offset))
      return false;
  return true;
}

std::expected<std::vector<std::optional<ModulationPlan>>, PatchAdmissionError> build_modulation_plans(
    const PatchDocument& document, const GraphOrder& graph, const PortPlan& ports) {
  auto refuse = [](std::string message) { return std::unexpected(PatchAdmissionError{std::move(message)}); };
  // Nodes by index in the sorted ids, so a route's target index leads straight to its kind.
  std::vector<const PatchNode*> nodes(graph.ids.size(), nullptr);
  for (const PatchNode& node : document.nodes)
    if (auto i = node_index(graph.ids, node.id)) nodes[*i] = &node;

  std::vector<std::vector<Routed>> routed(graph.ids.size());
  for (std::size_t r = 0; r < document.modulations.size(); ++r) {
    const PatchModulation& route = document.modulations[r];
    const std::optional<std::uint64_t> from = node_index(graph.ids, route.from.node);
    const std::optional<std::uint64_t> to = node_index(graph.ids, route.target.node);
    if (!from || !to || !nodes[*to] || *from >= ports.nodes.size())
      return refuse(route_text(route) + " to node " + std::to_string(route.target.node) + " names a missing node");
    const NodePorts& source = ports.nodes[*from];
    if (route.from.port >= source.output_count) return refuse(route_text(route) + " names a missing output port");
    const NodeKind& kind = nodes[*to]->kind;
    const std::string target = "parameter " + route.target.parameter.document_name() + " of node " +
                               std::to_string(route.target.node) + " (" + std::string(kind.type_name()) + ")";
    const std::optional<std::uint32_t> slot = kind.parameter_slot(route.target.parameter);
    if (!slot) return refuse(route_text(route) + " targets " + target + ", which it does not have");
    // The slot also indexes the parameter catalog, so this test has to follow the check that the
    // slot exists.
    if (kind.parameter_catalog()[*slot].scale == kScaleStepped)
      return refuse(route_text(route) + " targets " + target + ", a stepped parameter that cannot be modulated");
    // A source whose outputs start at slot 12 feeds port 1 from slot 13. The route index goes
    // along as the tie-breaker for fold.
    routed[*to].push_back({*slot, WideInputTerm{route.scale, route.offset, source.first_output_slot + route.from.port}, r});
  }

  // Both the mapping and the parameters must be binary64; one of them alone leaves the plans
  // non-native.
  const bool native = document.mapping_precision == GraphPrecision::Binary64 &&
                      document.parameter_precision == GraphPrecision::Binary64;
  std::vector<std::optional<ModulationPlan>> plans(graph.ids.size());
  // A node without routes keeps an empty optional rather than an empty plan.
  for (std::size_t i = 0; i < routed.size(); ++i)
    if (!routed[i].empty()) plans[i] = fold(std::move(routed[i]), native);
  return plans;
}

}  // namespace corvina::synth
