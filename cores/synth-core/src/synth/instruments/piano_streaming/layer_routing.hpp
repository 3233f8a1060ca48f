#pragma once
// The 128 x 128 routing table of a sampled piano: every key and velocity
// reaches the nearest layer by key range, then velocity range, then root,
// then velocity centre; equal scores go to the layer earlier in the list.
// Control thread only (16384 x layers scores).
#include <array>
#include <cstdint>
#include <vector>

namespace corvina::synth {

using LayerRoutingTable = std::array<std::uint16_t, 128 * 128>;

namespace layer_routing {

inline std::uint64_t distance_outside(unsigned value, unsigned low, unsigned high) noexcept {
  if (value < low) return low - value;
  if (value > high) return value - high;
  return 0;
}

// A layer: root, key_low, key_high, velocity_low, velocity_high bytes.
template <class Layer>
std::uint64_t score(const Layer& layer, unsigned k, unsigned v) noexcept {
  const std::uint64_t key = distance_outside(k, layer.key_low, layer.key_high);
  const std::uint64_t velocity = distance_outside(v, layer.velocity_low, layer.velocity_high);
  const std::uint64_t root = layer.root > k ? layer.root - k : k - layer.root;
  const unsigned centre = (static_cast<unsigned>(layer.velocity_low) + layer.velocity_high) / 2;
  const std::uint64_t centre_distance = centre > v ? centre - v : v - centre;
  return key * 1000000 + velocity * 10000 + root * 100 + centre_distance;
}

// At most 65536 layers, at least one (entries name layer 0 otherwise).
template <class Layer>
void route(const std::vector<Layer>& layers, LayerRoutingTable& table) noexcept {
  for (unsigned k = 0; k < 128; ++k) {
    for (unsigned v = 0; v < 128; ++v) {
      std::size_t best = 0;
      std::uint64_t best_score = UINT64_MAX;
      for (std::size_t i = 0; i < layers.size(); ++i) {
        const std::uint64_t s = score(layers[i], k, v);
        if (s < best_score) {
          best_score = s;
          best = i;
        }
      }
      table[k * 128 + v] = static_cast<std::uint16_t>(best);
    }
  }
}

}  // namespace layer_routing

}  // namespace corvina::synth
