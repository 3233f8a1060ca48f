#pragma once
// Patch documents for the compiler tests: nodes by (id, kind), nothing else set.
#include <utility>
#include <vector>

#include "synth/modular/patch/patch_document.hpp"

namespace corvina::synth::test {

inline PatchDocument nodes_of(std::vector<std::pair<NodeId, NodeKind>> nodes, NodeId output = 0) {
  PatchDocument document;
  for (auto [id, kind] : nodes) {
    PatchNode node;
    node.id = id;
    node.kind = kind;
    document.nodes.push_back(node);
  }
  document.output = output;
  return document;
}

}  // namespace corvina::synth::test
