// The sync, multi-wave and filter kinds through the frame dispatcher: every
// port written and sanitised without allocating, the binary64 filter entries,
// and the voice's note reaching key tracking on both paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/modular/nodes/node_runtime.hpp"

namespace corvina::synth {
namespace {

// Drives eight oscillator and filter variants through render_frame and checks what arrives in the
// port spans. row_of pairs a variant's runtime state with the control storage its path reads; the
// wide filters also get a binary64 copy, without which they cannot enter the binary64 path. The
// first test renders 2000 frames per variant and checks each port, the second reads the cutoff
// back out of the node state, and the last expects the process to end when controls or ports are
// missing. The caller supplies the scratch spans.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fifteen values shared by both sync-type oscillators. row_of uses the list twice, once for the
// node's make and once for the row, so the state is built from the same numbers it is rendered
// with.
std::vector<float> sync_controls() { return {1, 0, 0, 1, 0.5f, 0, 1, 2.5f, 0, 0, 0, 1, 0, 1, 0}; }
std::vector<float> svf_controls() { return {1200, 0.707107f, 0, 1, 0.5f, 0.25f, 0, 0}; }
std::vector<float> ladder_controls() { return {1200, 0.2f, 0, 0, 1, 0, 24, 0}; }
// The bank takes 34 controls: 8 leading values, 14 at 1 and 12 frequencies, in that order. A value
// added or dropped shifts everything behind it.
std::vector<float> bank_controls() {
  std::vector<float> c = {0, 7, 1, 100, 7500, 0, 1, 0};
  c.insert(c.end(), 14, 1.0f);
  for (const float f : {125, 175, 250, 350, 500, 700, 1000, 1400, 2000, 2800, 4000, 5600}) c.push_back(f);
  return c;
}
// Widening float to double is exact, so both copies hold the same numbers.
std::vector<double> wide(const std::vector<float>& c) { return {c.begin(), c.end()}; }

// Builds a fresh row, and so fresh node state, on each call. A variant without a case of its own
// falls to the default branch and is built as a FilterBank, so a new kind needs its case here
// before it joins a test table.
NodeStorageRow row_of(NodeVariant v) {
  switch (v) {
    case NodeVariant::SyncOscillator:
      return {sync_controls(), {},
              NodeRuntime::of<NodeVariant::SyncOscillator>(SyncOscillatorNode::make(
                  Waveform::Saw, SyncFilterLaw::Triangle, sync_controls(), 48000.0f, {})),
              false};
    case NodeVariant::MultiWaveOscillator:
      return {sync_controls(), {},
              NodeRuntime::of<NodeVariant::MultiWaveOscillator>(
                  MultiWaveOscillatorNode::make(SyncFilterLaw::Cubic, sync_controls(), 48000.0f, {})),
              false};
    case NodeVariant::Filter:
      return {{1200, 0.2f, 0}, {},
              NodeRuntime::of<NodeVariant::Filter>(FilterNode::make(FilterMode::Lowpass, 48000.0f)), false};
    case NodeVariant::StateVariableFilter:
      return {svf_controls(), {},
              NodeRuntime::of<NodeVariant::StateVariableFilter>(StateVariableFilterNode::make(48000.0f)), false};
    case NodeVariant::WideStateVariableFilter:
      return {svf_controls(), wide(svf_controls()),
              NodeRuntime::of<NodeVariant::WideStateVariableFilter>(StateVariableFilterNode::make(48000.0f)), false};
    case NodeVariant::LadderFilter:
      return {ladder_controls(), {},
              NodeRuntime::of<NodeVariant::LadderFilter>(LadderFilterNode::make(LadderMode::Lowpass, 48000.0f)),
              false};
    case NodeVariant::WideLadderFilter:
      return {ladder_controls(), wide(ladder_controls()),
              NodeRuntime::of<NodeVariant::WideLadderFilter>(LadderFilterNode::make(LadderMode::Highpass, 48000.0f)),
              false};
    default:
      return {bank_controls(), {}, NodeRuntime::of<NodeVariant::FilterBank>(FilterBankNode::make(48000.0f)), false};
  }
}

TEST(ModularNodeDispatchKinds, EveryPortWrittenWithoutAllocating) {
  struct Case {
    NodeVariant variant;
    std::size_t inputs, outputs;
  };
  const Case cases[] = {{NodeVariant::SyncOscillator, 12, 9},         {NodeVariant::MultiWaveOscillator, 12, 11},
                        {NodeVariant::Filter, 3, 1},                  {NodeVariant::StateVariableFilter, 4, 7},
                        {NodeVariant::WideStateVariableFilter, 4, 7}, {NodeVariant::LadderFilter, 4, 8},
                        {NodeVariant::WideLadderFilter, 4, 8},        {NodeVariant::FilterBank, 18, 15}};
  for (const Case& c : cases) {
    NodeStorageRow row = row_of(c.variant);
    // Sized for the largest case, the filter bank's 18 inputs and 15 outputs; the other variants
    // get the same, longer scratch.
    std::vector<float> in32(18), out32(15);
    std::vector<double> out(c.outputs);
    std::vector<double> maxima(c.outputs, 0.0);
    FrameContext context{};
    // Made after the row and the vectors, so that their allocations come before the frames it
    // watches.
    testing::AudioPathCounter counter;
    for (int n = 0; n < 2000; ++n) {
      // A 440 Hz base for the oscillators, a signal for the filters; the
      // last frames feed NaN and huge values, which the outputs never show.
      double in[18] = {};
      const bool oscillator = c.variant == NodeVariant::SyncOscillator || c.variant == NodeVariant::MultiWaveOscillator;
      // Frames 1901 to 1950 scale the filters' sine to 1e30, while the oscillators stay at 440;
      // frames 1951 to 1999 feed NaN to both groups.
      in[0] = oscillator ? 440.0 : std::sin(0.05 * n) * (n > 1900 ? 1e30 : 1.0);
      if (n > 1950) in[0] = kNaN;
      // Refilled before each frame: a port left unwritten keeps its NaN and fails isfinite, where
      // a stale value from the frame before would pass.
      std::fill(out.begin(), out.end(), kNaN);
      ASSERT_TRUE(render_frame(row, std::span<const double>(in, c.inputs), false, context, 48000.0f, false, out,
                               in32, out32, nullptr, false));
      for (std::size_t k = 0; k < c.outputs; ++k) {
        ASSERT_TRUE(std::isfinite(out[k]) && std::fabs(out[k]) <= 1e6) << static_cast<int>(c.variant) << " " << k;
        // Peaks are taken before the extreme input begins, so a port that reacts only to huge
        // values does not count as driven.
        if (n < 1900) maxima[k] = std::max(maxima[k], std::fabs(out[k]));
      }
    }
    EXPECT_TRUE(counter.clean()) << counter.describe();
    // Every port is driven (the sync oscillators' event ports included).
    for (std::size_t k = 0; k < c.outputs; ++k) EXPECT_GT(maxima[k], 0.0) << static_cast<int>(c.variant) << " " << k;
  }
}

TEST(ModularNodeDispatchKinds, TheVoiceNoteReachesKeyTracking) {
  // Binary32 path: the narrowed note; binary64 entry: the note as it is.
  NodeStorageRow filter = row_of(NodeVariant::Filter);
  filter.controls32[2] = 1.0f;
  NodeStorageRow svf = row_of(NodeVariant::WideStateVariableFilter);
  // Tracking is set in the binary64 copy alone; controls32[2] stays 0, so a node reading the wrong
  // copy would keep its cutoff at 1200.
  svf.controls64[2] = 1.0;
  std::vector<float> in32(4), out32(8);
  FrameContext context{};
  context.note = 72.5;
  const double in[4] = {0.0, 0.0, 0.0, 0.0};
  double out[8];
  render_frame(filter, in, false, context, 48000.0f, false, std::span<double>(out, 1), in32, out32, nullptr, false);
  render_frame(svf, in, false, context, 48000.0f, false, std::span<double>(out, 7), in32, out32, nullptr, false);
  // The variant's enumerator value is also the index of its alternative in the state. Note 72.5
  // lies 12.5 semitones above 60, which gives 1200 × 2^(12.5/12), about 2470.
  EXPECT_EQ(std::get<static_cast<std::size_t>(NodeVariant::Filter)>(filter.node.state).svf().cutoff,
            1200.0f * std::exp2f(12.5f / 12.0f));
  EXPECT_DOUBLE_EQ(std::get<static_cast<std::size_t>(NodeVariant::WideStateVariableFilter)>(svf.node.state).svf().cutoff,
                   1200.0 * std::exp2(12.5 / 12.0));
}

TEST(ModularNodeDispatchKindsDeathTest, WideFiltersNeedBinary64Controls) {
  // Without binary64 controls the wide filters fall to the binary32 switch.
  for (const NodeVariant v : {NodeVariant::WideLadderFilter, NodeVariant::WideStateVariableFilter}) {
    NodeStorageRow row = row_of(v);
    row.controls64.clear();
    std::vector<float> in32(4), out32(8);
    const double in[4] = {};
    double out[8];
    EXPECT_DEATH(render_frame(row, in, false, {}, 48000.0f, false, std::span<double>(out, 7), in32, out32, nullptr,
                              false),
                 "internal error: entered unreachable code: native wide filter cannot enter binary32 dispatcher");
  }
  NodeStorageRow sync = row_of(NodeVariant::SyncOscillator);
  std::vector<float> in32(12), out32(12);
  const double in[12] = {};
  double out[8];
  // The sync oscillator drives nine output ports and gets a span of eight, while its twelve inputs
  // and the scratch are long enough.
  EXPECT_DEATH(render_frame(sync, in, false, {}, 48000.0f, false, out, in32, out32, nullptr, false),
               "internal error: entered unreachable code: sync oscillator port index");
  NodeStorageRow filter = row_of(NodeVariant::Filter);
  double one[1];
  // Two inputs where the node needs three; this count is reported as an index error with the
  // node's own text.
  EXPECT_DEATH(render_frame(filter, std::span<const double>(in, 2), false, {}, 48000.0f, false, one, in32, out32,
                            nullptr, false),
               "index out of bounds: the filter node needs three ports");
}

}  // namespace
}  // namespace corvina::synth
