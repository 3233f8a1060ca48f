/*
 * Builds a patch document in which a wavetable node under the Moment20 law feeds the output
 * directly.
 */
#pragma once
// A patch whose program forces staged rendering.
#include <cmath>
#include <numbers>
#include <vector>

#include "modular_compiler_fixture.hpp"

namespace corvina::synth::test {

// wavetable 1 (one sine frame, "moment20") → output 2.
inline PatchDocument moment_patch() {
  std::vector<float> sine(64);
  // Dividing by 64 ends sample 63 one step short of the full cycle, so the frame wraps without a
  // repeated zero.
  for (std::size_t n = 0; n < sine.size(); ++n)
    sine[n] = static_cast<float>(std::sin(2.0 * std::numbers::pi * static_cast<double>(n) / 64.0));
  PatchDocument document = nodes_of({{1, NodeKind::wavetable(5)}, {2, NodeKind::plain(NodeKindTag::Output)}}, 2);
  document.nodes[0].phase_source_law = PhaseSourceLaw::Moment20;
  document.cables = {wire(1, 0, 2, 0)};
  // Asset id 5 must match the id in NodeKind::wavetable(5), not the node's id 1.
  document.wavetables = {WavetableAsset{5, {sine}}};
  document.voice.envelope = AdsrSettings{0.5f, 1.0f, 1.0f, 30000.0f};
  return document;
}

}  // namespace corvina::synth::test
