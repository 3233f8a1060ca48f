// Effect block processing: each node in the compiled order over a stretch of
// frames, reading its sources' frames of the same stretch.
#include <bit>
#include <cmath>

#include "fx/graph/runtime.hpp"
#include "fx/smoother.hpp"

namespace corvina::fx {
namespace {

// Every stored node output: non-finite to 0, else clamped to ±1e6.
float sanitise(double v) noexcept {
  // Infinity also becomes 0 rather than the limit, so this test must come before the clamps.
  if (!std::isfinite(v)) return 0.0f;
  if (v > 1e6) v = 1e6;
  if (v < -1e6) v = -1e6;
  return static_cast<float>(v);
}

// Comparing bits lets a NaN equal itself, which a plain comparison would report as a change on
// every step. N may be at most 6, the size of the record.
template <std::size_t N>
bool same_bits(const std::array<double, 6>& applied, const std::array<double, N>& values) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (std::bit_cast<std::uint64_t>(applied[i]) != std::bit_cast<std::uint64_t>(values[i])) return false;
  }
  return true;
}

template <std::size_t N>
void remember(std::array<double, 6>& applied, const std::array<double, N>& values) noexcept {
  for (std::size_t i = 0; i < N; ++i) applied[i] = values[i];
}

// The smoothed values of this frame handed to the kind's state.
void apply(EffectRuntimeNode& node, const double* v) noexcept {
  switch (node.kind.kind) {
    case EffectKind::equalizer: {
      // Two slots mean frequency and quality, with no gain; three mean frequency, gain and
      // quality. The slot count therefore decides whether v[1] is the quality or the gain.
      const bool pass = node.slots.size() == 2;
      std::get<std::unique_ptr<EqSection>>(node.processor)
          ->apply_parameters(v[0], pass ? 0.0 : v[1], pass ? v[1] : v[2], node.kind.mode_eq);
      break;
    }
    case EffectKind::echo: {
      // The sixth value is compared as a number but handed on as a switch, on from 0.5 upwards.
      const std::array<double, 6> now{v[0], v[1], v[2], v[3], v[4], v[5]};
      if (!same_bits(node.applied, now)) {
        std::get<std::unique_ptr<EchoState>>(node.processor)
            ->apply_parameters({v[0], v[1], v[2], v[3], v[4], v[5] >= 0.5});
        remember(node.applied, now);
      }
      break;
    }
    case EffectKind::reverb: {
      const std::array<double, 4> now{v[0], v[1], v[2], v[3]};
      if (!same_bits(node.applied, now)) {
        std::get<std::unique_ptr<ReverbState>>(node.processor)->apply_parameters(v[0], v[1], v[2], v[3]);
        remember(node.applied, now);
      }
      break;
    }
    // A width of 0 gives mono, 1 leaves the frame as it is and 2 doubles the side signal. NaN ends
    // up as 0, because fmax returns its other argument.
    case EffectKind::stereo_width:
      *std::get<std::unique_ptr<float>>(node.processor) = static_cast<float>(std::fmin(std::fmax(v[0], 0.0), 2.0));
      break;
    // No comparison is needed here: this state, like the compressor and the clipper, compares the
    // bits itself.
    case EffectKind::linked_bus_dynamics:
      std::get<std::unique_ptr<StereoBusState>>(node.processor)
          ->apply_parameters({v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]});
      break;
    case EffectKind::compressor:
      std::get<std::unique_ptr<CompressorState>>(node.processor)
          ->apply_parameters({v[0], v[1], v[2], v[3], v[4], v[5], v[6]});
      break;
    case EffectKind::soft_clipper:
      std::get<std::unique_ptr<SoftClipperState>>(node.processor)->apply_parameters(v[0], v[1]);
      break;
    case EffectKind::chorus:
      std::get<std::unique_ptr<ChorusState>>(node.processor)->apply_parameters({v[0], v[1], v[2], v[3], v[4], v[5], v[6]});
      break;
    case EffectKind::phaser:
      std::get<std::unique_ptr<PhaserState>>(node.processor)->apply_parameters({v[0], v[1], v[2], v[3]});
      break;
    // These kinds keep no processor state; run reads gain and mixer values straight from the node.
    case EffectKind::input:
    case EffectKind::gain:
    case EffectKind::mixer: break;
  }
}

// The sanitising of a binary32 value widened to binary64 gives the same
// result computed in binary32: ±1e6 is exact there.
float sanitise(float v) noexcept {
  if (!std::isfinite(v)) return 0.0f;
  return v > 1e6f ? 1e6f : (v < -1e6f ? -1e6f : v);
}

// One parameter step with its hand-over; settles the node when no slot moved.
void step(EffectRuntimeNode& node) noexcept {
  // Nine is the most values apply reads, for linked_bus_dynamics.
  const std::size_t count = node.slots.size() < 9 ? node.slots.size() : 9;
  bool moved = false;
  for (std::size_t s = 0; s < count; ++s) {
    EffectParameterSlot& slot = node.slots[s];
    // Movement is judged by bits, so a slot stuck at NaN can still settle.
    const std::uint64_t before = std::bit_cast<std::uint64_t>(slot.current);
    step_parameter(slot);
    moved = moved || std::bit_cast<std::uint64_t>(slot.current) != before;
    node.values[s] = slot.current;
  }
  // The hand-over happens even when nothing moved, so a node whose settled flag was cleared gets
  // its values at least once before it settles again. Once settled, process_stretch no longer
  // calls step, and a new slot target has no effect until the flag is cleared.
  apply(node, node.values.data());
  node.settled = !moved;
}

template <typename State>
void each_frame(State& state, float* l, float* r, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) state.process(l[i], r[i]);
}

// The kind's processing of `count` frames in place, with the node's current
// values standing still over them; every output is sanitised.
void run(EffectRuntimeNode& node, float* l, float* r, std::size_t count) noexcept {
  const double* v = node.values.data();
  switch (node.kind.kind) {
    case EffectKind::input: return;  // the external frame is sanitised already
    case EffectKind::gain: {
      const double level = v[0];
      // A positive balance lowers only the left side and a negative one only the right: 0.25
      // scales left by 0.75 and leaves right at the level.
      const double balance = v[1];
      for (std::size_t i = 0; i < count; ++i) {
        l[i] = sanitise(static_cast<double>(l[i]) * level * (1.0 - std::fmax(balance, 0.0)));
        r[i] = sanitise(static_cast<double>(r[i]) * level * (1.0 + std::fmin(balance, 0.0)));
      }
      return;
    }
    case EffectKind::mixer:
      for (std::size_t i = 0; i < count; ++i) {
        l[i] = sanitise(static_cast<double>(l[i]) * v[0]);
        r[i] = sanitise(static_cast<double>(r[i]) * v[0]);
      }
      return;
    case EffectKind::stereo_width: {
      const float width = *std::get<std::unique_ptr<float>>(node.processor);
      for (std::size_t i = 0; i < count; ++i) {
        // With left 1, right 0 and width 2, mid is 0.5 and side is 1, giving 1.5 and -0.5.
        const float mid = (l[i] + r[i]) * 0.5f;
        const float side = (l[i] - r[i]) * 0.5f * width;
        l[i] = mid + side;
        r[i] = mid - side;
      }
      break;
    }
    case EffectKind::equalizer: each_frame(*std::get<std::unique_ptr<EqSection>>(node.processor), l, r, count); break;
    case EffectKind::echo: {
      EchoState& echo = *std::get<std::unique_ptr<EchoState>>(node.processor);
      for (std::size_t i = 0; i < count; ++i) echo.process_frame(l[i], r[i]);
      break;
    }
    case EffectKind::reverb: std::get<std::unique_ptr<ReverbState>>(node.processor)->process(l, r, count); break;
    case EffectKind::linked_bus_dynamics:
      each_frame(*std::get<std::unique_ptr<StereoBusState>>(node.processor), l, r, count);
      break;
    case EffectKind::compressor:
      each_frame(*std::get<std::unique_ptr<CompressorState>>(node.processor), l, r, count);
      break;
    case EffectKind::soft_clipper:
      each_frame(*std::get<std::unique_ptr<SoftClipperState>>(node.processor), l, r, count);
      break;
    case EffectKind::chorus: each_frame(*std::get<std::unique_ptr<ChorusState>>(node.processor), l, r, count); break;
    case EffectKind::phaser: each_frame(*std::get<std::unique_ptr<PhaserState>>(node.processor), l, r, count); break;
  }
  // Reached by the kinds that broke out of the switch; gain and mixer have sanitised their frames
  // already. Later nodes rely on this, since copied lanes are not checked again.
  for (std::size_t i = 0; i < count; ++i) {
    l[i] = sanitise(l[i]);
    r[i] = sanitise(r[i]);
  }
}

// Frames processed node by node. A node's state and its slots depend only on
// its own input frames, and the order is topological, so running each node
// over a stretch of frames before the next node gives the results of running
// every node frame by frame.
constexpr std::size_t kStretch = 32;

// One node's stereo output for the current stretch, also used as its working buffer.
struct Lane {
  float left[kStretch];
  float right[kStretch];
};

}  // namespace

// The stretch's node outputs live on the stack: nothing is allocated.
struct EffectRuntime::Lanes {
  // Indexed by node, not by position in the order, so the graph may hold at most kGraphNodeLimit
  // nodes. The lanes take 64 * 2 * 32 floats, 16 KiB of stack with four-byte floats, and start
  // uninitialised: only the processing order ensures that a lane is written before it is read.
  Lane lane[kGraphNodeLimit];
};

// Fills each node's lane from its inputs, then processes that lane in place. The count must lie
// between 1 and kStretch: the lanes hold no more, and the last frame is read at count - 1.
void EffectRuntime::process_stretch(const float* in_left, const float* in_right, std::size_t count,
                                    Lanes& lanes) noexcept {
  for (const std::size_t n : order_) {
    EffectRuntimeNode& node = nodes_[n];
    Lane& out = lanes.lane[n];
    switch (node.input_plan) {
      case EffectInputPlan::external:
        for (std::size_t i = 0; i < count; ++i) {
          out.left[i] = sanitise(in_left[i]);
          out.right[i] = sanitise(in_right[i]);
        }
        break;
      // The node still runs below on the zeros, so its parameters keep moving and a delay or
      // filter can ring out.
      case EffectInputPlan::silent:
        for (std::size_t i = 0; i < count; ++i) out.left[i] = out.right[i] = 0.0f;
        break;
      case EffectInputPlan::copy: {
        // 0 + 1 × x is x, except that a negative zero becomes a positive one.
        const Lane& src = lanes.lane[node.input_source];
        // No sanitising is needed, as the source lane was finished earlier in the order and holds
        // sanitised values.
        for (std::size_t i = 0; i < count; ++i) {
          out.left[i] = src.left[i] + 0.0f;
          out.right[i] = src.right[i] + 0.0f;
        }
        break;
      }
      case EffectInputPlan::mix: {
        // The sum is limited only once complete, so large parts can cancel. Two sources at 1e6
        // with gains 2 and -1.5 give 5e5; limiting after the first would give -5e5.
        double l[kStretch];
        double r[kStretch];
        for (std::size_t i = 0; i < count; ++i) l[i] = r[i] = 0.0;
        for (const CompiledEffectGraph::Input& c : inputs_[n]) {
          const Lane& src = lanes.lane[c.source];
          for (std::size_t i = 0; i < count; ++i) {
            l[i] += c.gain * static_cast<double>(src.left[i]);
            r[i] += c.gain * static_cast<double>(src.right[i]);
          }
        }
        for (std::size_t i = 0; i < count; ++i) {
          out.left[i] = sanitise(l[i]);
          out.right[i] = sanitise(r[i]);
        }
        break;
      }
    }
    std::size_t i = 0;
    // While parameters move, each frame gets its own step before it is processed. If the fifth
    // step of a full stretch moves nothing, frames 0 to 4 run singly and the other 27 go through
    // one call with fixed values.
    for (; i < count && !node.settled; ++i) {
      step(node);
      run(node, out.left + i, out.right + i, 1);
    }
    if (i < count) run(node, out.left + i, out.right + i, count - i);
    // Keeps the last frame of the stretch for each node; process_frame takes its result from here.
    frames_[n] = {out.left[count - 1], out.right[count - 1]};
  }
}

// Works in place. Unequal lengths are refused before any sample or state changes, and a runtime
// without nodes leaves the audio as it was.
std::expected<void, EffectGraphError> EffectRuntime::process_block(std::span<float> left,
                                                                   std::span<float> right) noexcept {
  if (left.size() != right.size()) {
    return std::unexpected(EffectGraphError::of(EffectGraphErrorKind::UnequalStereoLengths));
  }
  if (nodes_.empty()) return {};
  Lanes lanes;
  // A block of 70 frames is split into 32, 32 and 6. An empty block never enters the loop, so the
  // count is at least 1.
  for (std::size_t at = 0; at < left.size(); at += kStretch) {
    const std::size_t count = left.size() - at < kStretch ? left.size() - at : kStretch;
    process_stretch(left.data() + at, right.data() + at, count, lanes);
    // The caller's samples are overwritten only after the whole stretch has run, because every
    // external node reads them.
    const Lane& out = lanes.lane[output_];
    for (std::size_t i = 0; i < count; ++i) {
      left[at + i] = out.left[i];
      right[at + i] = out.right[i];
    }
  }
  return {};
}

// Runs a stretch of one frame through the same path, so node state advances as in process_block
// and both calls can be mixed.
EffectFrame EffectRuntime::process_frame(float left, float right) noexcept {
  if (nodes_.empty()) return {left, right};
  Lanes lanes;
  process_stretch(&left, &right, 1, lanes);
  return frames_[output_];
}

// Asks only the kinds listed here; the others, both compressors included, count as silent.
// Parameters still in motion are not considered, and a runtime without nodes is silent.
bool EffectRuntime::is_silent() const noexcept {
  for (const EffectRuntimeNode& node : nodes_) {
    bool quiet = true;
    switch (node.kind.kind) {
      case EffectKind::equalizer: quiet = std::get<std::unique_ptr<EqSection>>(node.processor)->is_silent(); break;
      case EffectKind::echo: quiet = std::get<std::unique_ptr<EchoState>>(node.processor)->is_silent(); break;
      case EffectKind::reverb: quiet = std::get<std::unique_ptr<ReverbState>>(node.processor)->is_silent(); break;
      case EffectKind::soft_clipper:
        quiet = std::get<std::unique_ptr<SoftClipperState>>(node.processor)->is_quiet();
        break;
      case EffectKind::chorus: quiet = std::get<std::unique_ptr<ChorusState>>(node.processor)->is_silent(); break;
      case EffectKind::phaser: quiet = std::get<std::unique_ptr<PhaserState>>(node.processor)->is_silent(); break;
      default: break;
    }
    if (!quiet) return false;
  }
  return true;
}

// Clears signal state but leaves the parameter slots where they are, so a value in motion carries
// on from its current position. The clipper and the width are left out because they store only
// parameters.
void EffectRuntime::reset() noexcept {
  for (EffectRuntimeNode& node : nodes_) {
    switch (node.kind.kind) {
      case EffectKind::equalizer: std::get<std::unique_ptr<EqSection>>(node.processor)->reset(); break;
      case EffectKind::echo: std::get<std::unique_ptr<EchoState>>(node.processor)->reset(); break;
      case EffectKind::reverb: std::get<std::unique_ptr<ReverbState>>(node.processor)->reset(); break;
      case EffectKind::linked_bus_dynamics: std::get<std::unique_ptr<StereoBusState>>(node.processor)->reset(); break;
      case EffectKind::compressor: std::get<std::unique_ptr<CompressorState>>(node.processor)->reset(); break;
      case EffectKind::chorus: std::get<std::unique_ptr<ChorusState>>(node.processor)->reset(); break;
      case EffectKind::phaser: std::get<std::unique_ptr<PhaserState>>(node.processor)->reset(); break;
      default: break;
    }
  }
  for (EffectFrame& f : frames_) f = {};
  // A kind's reset may forget what it was handed: hand it on again.
  for (EffectRuntimeNode& node : nodes_) node.settled = false;
}

}  // namespace corvina::fx
