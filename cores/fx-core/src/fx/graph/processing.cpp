// Effect block processing: one pass over the compiled order per frame, each
// node reading its sources' frames of the same frame.
#include <bit>
#include <cmath>

#include "fx/graph/runtime.hpp"
#include "fx/smoother.hpp"

namespace corvina::fx {
namespace {

// Every stored node output: non-finite to 0, else clamped to ±1e6.
float sanitise(double v) noexcept {
  if (!std::isfinite(v)) return 0.0f;
  if (v > 1e6) v = 1e6;
  if (v < -1e6) v = -1e6;
  return static_cast<float>(v);
}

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
      const bool pass = node.slots.size() == 2;
      std::get<std::unique_ptr<EqSection>>(node.processor)
          ->apply_parameters(v[0], pass ? 0.0 : v[1], pass ? v[1] : v[2], node.kind.mode_eq);
      break;
    }
    case EffectKind::echo: {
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
    case EffectKind::stereo_width:
      *std::get<std::unique_ptr<float>>(node.processor) = static_cast<float>(std::fmin(std::fmax(v[0], 0.0), 2.0));
      break;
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
    case EffectKind::input:
    case EffectKind::gain:
    case EffectKind::mixer: break;
  }
}

EffectFrame run(EffectRuntimeNode& node, const double* v, float l, float r) noexcept {
  const double L = l;
  const double R = r;
  switch (node.kind.kind) {
    case EffectKind::input: return {l, r};
    case EffectKind::gain: {
      const double level = v[0];
      const double balance = v[1];
      return {sanitise(L * level * (1.0 - std::fmax(balance, 0.0))),
              sanitise(R * level * (1.0 + std::fmin(balance, 0.0)))};
    }
    case EffectKind::mixer: return {sanitise(L * v[0]), sanitise(R * v[0])};
    case EffectKind::stereo_width: {
      const float width = *std::get<std::unique_ptr<float>>(node.processor);
      const float mid = (l + r) * 0.5f;
      const float side = (l - r) * 0.5f * width;
      return {mid + side, mid - side};
    }
    case EffectKind::equalizer: std::get<std::unique_ptr<EqSection>>(node.processor)->process(l, r); break;
    case EffectKind::echo: std::get<std::unique_ptr<EchoState>>(node.processor)->process_frame(l, r); break;
    case EffectKind::reverb: std::get<std::unique_ptr<ReverbState>>(node.processor)->process(l, r); break;
    case EffectKind::linked_bus_dynamics:
      std::get<std::unique_ptr<StereoBusState>>(node.processor)->process(l, r);
      break;
    case EffectKind::compressor: std::get<std::unique_ptr<CompressorState>>(node.processor)->process(l, r); break;
    case EffectKind::soft_clipper: std::get<std::unique_ptr<SoftClipperState>>(node.processor)->process(l, r); break;
    case EffectKind::chorus: std::get<std::unique_ptr<ChorusState>>(node.processor)->process(l, r); break;
    case EffectKind::phaser: std::get<std::unique_ptr<PhaserState>>(node.processor)->process(l, r); break;
  }
  return {l, r};
}

}  // namespace

std::expected<void, EffectGraphError> EffectRuntime::process_block(std::span<float> left,
                                                                   std::span<float> right) noexcept {
  if (left.size() != right.size()) {
    return std::unexpected(EffectGraphError::of(EffectGraphErrorKind::UnequalStereoLengths));
  }
  for (std::size_t i = 0; i < left.size(); ++i) {
    const EffectFrame out = process_frame(left[i], right[i]);
    left[i] = out.left;
    right[i] = out.right;
  }
  return {};
}

EffectFrame EffectRuntime::process_frame(float left, float right) noexcept {
  if (nodes_.empty()) return {left, right};
  const EffectFrame external{sanitise(left), sanitise(right)};
  for (const std::size_t n : order_) {
    EffectRuntimeNode& node = nodes_[n];
    EffectFrame in{};
    if (node.kind.kind == EffectKind::input) {
      in = external;
    } else if (!inputs_[n].empty()) {
      double l = 0.0;
      double r = 0.0;
      for (const CompiledEffectGraph::Input& c : inputs_[n]) {
        l += c.gain * static_cast<double>(frames_[c.source].left);
        r += c.gain * static_cast<double>(frames_[c.source].right);
      }
      in = {sanitise(l), sanitise(r)};
    }
    std::array<double, 9> values{};
    const std::size_t count = node.slots.size() < 9 ? node.slots.size() : 9;
    for (std::size_t s = 0; s < count; ++s) {
      step_parameter(node.slots[s]);
      values[s] = node.slots[s].current;
    }
    apply(node, values.data());
    const EffectFrame out = run(node, values.data(), in.left, in.right);
    frames_[n] = {sanitise(out.left), sanitise(out.right)};
  }
  return frames_[output_];
}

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
}

}  // namespace corvina::fx
