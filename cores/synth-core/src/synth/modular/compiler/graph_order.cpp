/*
 * Turns a patch's nodes, cables and modulation routes into a run order by repeatedly taking a node
 * whose sources have all run. Ids are sorted first, because each later step addresses nodes by
 * their position in that list. Edges then raise a waiting count per target, and running a node
 * lowers the counts of its targets. If some nodes never reach zero, a second pass narrows them
 * down to those the error message should name.
 */
#include "synth/modular/compiler/graph_order.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <queue>
#include <string>

namespace corvina::synth {
namespace {

// Binary search, so `ids` must be ascending; an id that is absent gives no value rather than its
// insertion point.
std::optional<std::uint64_t> index_of(const std::vector<NodeId>& ids, NodeId id) {
  auto found = std::lower_bound(ids.begin(), ids.end(), id);
  if (found == ids.end() || *found != id) return std::nullopt;
  return static_cast<std::uint64_t>(found - ids.begin());
}

std::string port_text(const PortRef& port) {
  return "node " + std::to_string(port.node) + " port " + std::to_string(port.port);
}

}  // namespace

std::expected<GraphOrder, PatchAdmissionError> order_graph(const PatchDocument& document,
                                                           const TimedLoopRequest& timing) {
  GraphOrder graph;
  graph.ids.reserve(document.nodes.size());
  for (const PatchNode& node : document.nodes) graph.ids.push_back(node.id);
  std::sort(graph.ids.begin(), graph.ids.end());
  for (std::size_t i = 1; i < graph.ids.size(); ++i)
    if (graph.ids[i] == graph.ids[i - 1])
      return std::unexpected(PatchAdmissionError{"duplicate node id " + std::to_string(graph.ids[i])});

  const std::size_t count = graph.ids.size();
  std::vector<bool> delay(count, false);
  for (const PatchNode& node : document.nodes)
    if (node.kind.tag == NodeKindTag::UnitDelay) delay[*index_of(graph.ids, node.id)] = true;

  std::vector<std::vector<std::uint64_t>> after(count);  // edges source -> target
  std::vector<std::uint64_t> waiting(count, 0);
  auto link = [&](std::uint64_t from, std::uint64_t to) {
    // An edge at a unit delay adds no wait. Parallel edges are stored and counted once each, so
    // the counts still come down to zero; a node linked to itself waits forever and is reported as
    // a cycle.
    if (delay[from] || delay[to]) return;
    after[from].push_back(to);
    ++waiting[to];
  };
  std::vector<bool> reads_back(document.cables.size(), false);
  // A delayed cable of zero frames stays an ordinary edge, and an index past the cable list is
  // passed over here.
  for (const DelayedCable& delayed : timing.cables)
    if (delayed.cable < reads_back.size() && delayed.frames != 0) reads_back[delayed.cable] = true;
  for (std::size_t c = 0; c < document.cables.size(); ++c) {
    const PatchCable& cable = document.cables[c];
    std::optional<std::uint64_t> from = index_of(graph.ids, cable.from.node);
    std::optional<std::uint64_t> to = index_of(graph.ids, cable.to.node);
    if (!from || !to)
      return std::unexpected(PatchAdmissionError{"cable from " + port_text(cable.from) + " to " +
                                                 port_text(cable.to) + " names a missing node"});
    // The missing-node check comes first, so even a cable that reads back must name existing
    // nodes.
    if (!reads_back[c]) link(*from, *to);
  }
  for (const PatchModulation& route : document.modulations) {
    std::optional<std::uint64_t> from = index_of(graph.ids, route.from.node);
    std::optional<std::uint64_t> to = index_of(graph.ids, route.target.node);
    if (!from || !to)
      return std::unexpected(PatchAdmissionError{"modulation from " + port_text(route.from) + " to node " +
                                                 std::to_string(route.target.node) + " names a missing node"});
    link(*from, *to);
  }

  // Indices ascend with ids, so the smallest index is the smallest id.
  std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> ready;
  std::size_t runs = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (delay[i]) {
      graph.unit_delays.push_back(i);
      continue;
    }
    ++runs;
    if (waiting[i] == 0) ready.push(i);
  }
  graph.order.reserve(runs);
  // With ids 10, 20, 30 and one cable from 30 to 10, indices 1 and 2 start ready and the order
  // becomes 1, 2, 0.
  while (!ready.empty()) {
    std::uint64_t next = ready.top();
    ready.pop();
    graph.order.push_back(next);
    for (std::uint64_t target : after[next])
      if (--waiting[target] == 0) ready.push(target);
  }
  // A node on or below a cycle never enters the queue, so a short order is the sign of a cycle.
  if (graph.order.size() == runs) return graph;

  // Peel off the nodes that only hang below a cycle; what is left lies on a
  // cycle or between two.
  std::vector<bool> left(count, false);
  for (std::uint64_t i = 0; i < count; ++i) left[i] = !delay[i] && waiting[i] != 0;
  // Dropping one node can leave its source feeding nothing, so passes repeat until one changes
  // nothing. With 1 -> 2 -> 1 and 2 -> 3 -> 4, node 4 goes first, then 3, and the message names 1
  // and 2.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!left[i]) continue;
      bool feeds = std::any_of(after[i].begin(), after[i].end(), [&](std::uint64_t t) { return left[t]; });
      if (!feeds) {
        left[i] = false;
        changed = true;
      }
    }
  }
  std::string names;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!left[i]) continue;
    if (!names.empty()) names += ", ";
    names += std::to_string(graph.ids[i]);
  }
  return std::unexpected(PatchAdmissionError{"patch graph has a cycle without a unit delay through nodes " + names});
}

}  // namespace corvina::synth
