#pragma once
// Small compiled programs for the runtime storage tests.
#include <vector>

#include "synth/modular/runtime/program.hpp"

namespace corvina::synth::test {

// A node of `kind` holding its catalogue defaults in `precision`.
inline CompiledNode node_of(NodeKind kind, NodeId id = 1, Precision precision = Precision::Binary32) {
  CompiledNode node;
  node.id = id;
  node.kind = kind;
  node.values.precision = precision;
  node.binary64_parameters = precision == Precision::Binary64;
  for (const ParameterSpec& spec : kind.parameter_catalog()) {
    if (precision == Precision::Binary64) node.values.binary64.push_back(spec.default_value);
    else node.values.binary32.push_back(spec.default_value);
  }
  return node;
}

inline ModularProgram program_of(std::vector<CompiledNode> nodes,
                                 GraphPrecision parameters = GraphPrecision::LegacyF32) {
  ModularProgram program;
  program.nodes = std::move(nodes);
  program.parameter_precision = parameters;
  program.finish();
  return program;
}

}  // namespace corvina::synth::test
