#pragma once
// Building one node row through the row builder from a kind's catalogue
// defaults (with overrides), and running it through the frame dispatcher.
#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "synth/modular/nodes/persist.hpp"

namespace corvina::synth::row_fixture {

struct RowSpec {
  NodeKind kind{};
  NodeVariant variant = NodeVariant::UnitDelay;
  std::uint8_t setting1 = 0;
  std::uint64_t size = 0;
  std::vector<std::pair<std::size_t, float>> overrides{};
  std::vector<std::uint32_t> connected{};
  float rate = 48000.0f;
  NodeBuildResources resources{};
  bool binary64 = false;  // binary64 parameters and signals
};

inline std::vector<ParameterValue> values_of(const RowSpec& s) {
  std::vector<ParameterValue> v;
  const auto value = [&](float x) { return s.binary64 ? ParameterValue::f64(x) : ParameterValue::f32(x); };
  for (const ParameterSpec& p : s.kind.parameter_catalog()) v.push_back(value(p.default_value));
  for (const auto& [slot, x] : s.overrides) v.at(slot) = value(x);
  return v;
}

inline NodeStorageRow build(const RowSpec& s) {
  NodePlanRecord p;
  const std::uint8_t wide = s.binary64 ? 1 : 0;
  p.laws = NodeStorageLaws{s.kind, PhaseSourceLaw::LegacyPoint, 0, wide, wide};
  p.binary64_parameters = s.binary64;
  p.smoother_layout = s.binary64 ? SmootherLayout::Binary64 : SmootherLayout::Binary32;
  p.parameter_count = static_cast<std::uint32_t>(s.kind.parameter_catalog().size());
  p.mirror_count = p.parameter_count;
  p.runtime_kind = s.variant;
  p.setting1 = s.setting1;
  p.size = s.size;
  CompiledNodeView view{p.laws, 0, false, s.connected};
  return persist::build_node_storage(view, 7, values_of(s), s.resources, p, s.rate);
}

// One frame on the binary64 entry into caller storage (allocates nothing;
// at most 16 inputs and outputs).
inline void frame_into(NodeStorageRow& row, std::span<const double> in, std::span<double> out,
                       const FrameContext& context = {}, bool controls_changed = false) {
  float s_in[16], s_out[16];
  EXPECT_TRUE(render_frame(row, in, controls_changed, context, 48000.0f, false, out,
                           std::span<float>(s_in, in.size()), std::span<float>(s_out, out.size()), nullptr, false));
}

// One frame on the binary64 entry; returns the outputs.
inline std::vector<double> frame(NodeStorageRow& row, std::initializer_list<double> inputs, std::size_t outputs,
                                 const FrameContext& context = {}, bool controls_changed = false) {
  std::vector<double> in(inputs), out(outputs);
  std::vector<float> s_in(in.size()), s_out(outputs);
  EXPECT_TRUE(render_frame(row, in, controls_changed, context, 48000.0f, false, out, s_in, s_out, nullptr, false));
  return out;
}

}  // namespace corvina::synth::row_fixture
