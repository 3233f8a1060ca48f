#pragma once
// Small graph builders for the effect tests.
#include <initializer_list>
#include <utility>

#include "fx/graph/document.hpp"

namespace corvina::fx::test {

using P = EffectParameterId;

inline EffectNode node(std::uint32_t id, EffectNodeKind kind, std::initializer_list<std::pair<P, double>> params = {},
                       std::initializer_list<EffectConnection> inputs = {}) {
  EffectNode n;
  n.id = id;
  n.kind = kind;
  for (const auto& [k, v] : params) n.parameters[k] = v;
  n.inputs = inputs;
  return n;
}

inline EffectNode input(std::uint32_t id) { return node(id, EffectNodeKind::plain(EffectKind::input)); }

// input 1 -> `middle` (id 2, fed by the input at gain 1) -> output 2.
inline EffectGraph chain(EffectNodeKind kind, std::initializer_list<std::pair<P, double>> params = {},
                         std::uint32_t schema = 3) {
  EffectGraph g;
  g.schema_version = schema;
  g.nodes = {input(1), node(2, kind, params, {{1, 1.0}})};
  g.output = 2;
  return g;
}

}  // namespace corvina::fx::test
