/*
 * Checks the layer and pedal lists of the incidental sounds and packs them into an immutable set
 * with two lookup tables. The build step tests voice counts and list sizes, cleans the values,
 * routes the release and resonance layers, and returns the first error it meets. Pedal samples get
 * no table, as they do not depend on key or velocity.
 */
#include "synth/instruments/piano_streaming/auxiliaries.hpp"

#include <algorithm>

#include "sync/float_rules.hpp"
#include "sync/text.hpp"

namespace corvina::synth {

namespace {

// Capping comes before the swap, so 200 and 40 become 127 and 40, then 40 and 127.
void order(std::uint8_t& low, std::uint8_t& high) {
  low = std::min<std::uint8_t>(low, 127);
  high = std::min<std::uint8_t>(high, 127);
  if (low > high) std::swap(low, high);
}

std::expected<std::shared_ptr<const AuxRoutingTable>, std::string> route(const std::vector<PianoAuxLayer>& layers) {
  auto table = std::make_shared<AuxRoutingTable>();
  for (std::size_t index = 0; index < layers.size(); ++index) {
    const PianoAuxLayer& layer = layers[index];
    // Both ranges include their upper ends. A layer covering key 60 and velocity 100 is entered in
    // cell 60 x 128 + 100 = 7780.
    for (unsigned k = layer.key_low; k <= layer.key_high; ++k) {
      for (unsigned v = layer.velocity_low; v <= layer.velocity_high; ++v) {
        AuxCell& cell = (*table)[k * 128 + v];
        // Tested before the write, which would otherwise run past the cell's array. One overfull
        // cell fails the whole build instead of dropping a layer.
        if (cell.count == kAuxCellLayers) {
          return std::unexpected(
              sync::fill("more than {} auxiliary layers overlap at pitch {}/velocity {}", kAuxCellLayers, k, v));
        }
        // The index fits 16 bits because build refuses longer lists before it routes.
        cell.layers[cell.count++] = static_cast<std::uint16_t>(index);
      }
    }
  }
  return table;
}

}  // namespace

PianoAuxLayer PianoAuxLayer::sanitized() const noexcept {
  using sync::finite_or_clamp;
  PianoAuxLayer out = *this;
  out.tune = finite_or_clamp(tune, 0.0f, -100.0f, 100.0f);
  out.pitch_keytrack = finite_or_clamp(pitch_keytrack, 100.0f, -1200.0f, 1200.0f);
  out.volume = finite_or_clamp(volume, 0.0f, -144.0f, 6.0f);
  out.amp_veltrack = finite_or_clamp(amp_veltrack, 100.0f, -100.0f, 100.0f);
  out.rt_decay = finite_or_clamp(rt_decay, 0.0f, 0.0f, 200.0f);
  out.root = std::min<std::uint8_t>(root, 127);
  order(out.key_low, out.key_high);
  order(out.velocity_low, out.velocity_high);
  return out;
}

std::expected<PianoAuxiliaries, std::string> PianoAuxiliaries::build(std::vector<PianoAuxLayer> release_layers,
                                                                     std::vector<PianoAuxLayer> resonance_layers,
                                                                     std::vector<PedalSample> pedal_down,
                                                                     std::vector<PedalSample> pedal_up,
                                                                     PianoAuxVoiceCounts voices) {
  struct Category {
    const char* name;
    bool empty;
    std::uint64_t count;
  } categories[] = {
      {"release", release_layers.empty(), voices.release},
      {"resonance", resonance_layers.empty(), voices.resonance},
      {"pedal", pedal_down.empty() && pedal_up.empty(), voices.pedal},
  };
  // A category must have voices exactly when it has samples. The pedal category is empty only when
  // both of its lists are, so down samples alone still require a voice.
  for (const Category& c : categories) {
    if (!c.empty && (c.count < 1 || c.count > kMaxAuxVoices)) {
      return std::unexpected(sync::fill("{} auxiliary voice count must be 1..={}", c.name, kMaxAuxVoices));
    }
    if (c.empty && c.count != 0) {
      return std::unexpected(sync::fill("{} auxiliary voices must be zero when its bank is empty", c.name));
    }
  }
  // Each count is at most 64 here, so the sum cannot overflow.
  if (voices.release + voices.resonance + voices.pedal > kMaxAuxVoices) {
    return std::unexpected(sync::fill("total auxiliary voice count exceeds {}", kMaxAuxVoices));
  }
  if (release_layers.size() > 65535 || resonance_layers.size() > 65535) {
    return std::unexpected(std::string("an auxiliary category exceeds 65535 layers"));
  }
  // This must precede route, which uses the key and velocity bounds as table indices without
  // checking them.
  for (auto& layer : release_layers) layer = layer.sanitized();
  for (auto& layer : resonance_layers) layer = layer.sanitized();
  for (auto* list : {&pedal_down, &pedal_up}) {
    for (auto& sample : *list) sample.volume = sync::finite_or_clamp(sample.volume, 0.0f, -144.0f, 6.0f);
  }
  auto release_routing = route(release_layers);
  if (!release_routing) return std::unexpected(release_routing.error());
  auto resonance_routing = route(resonance_layers);
  if (!resonance_routing) return std::unexpected(resonance_routing.error());

  // Filled only after the last step that can fail. The lists are moved now because both route
  // calls had to read them first, and copies of the result share this storage.
  PianoAuxiliaries out;
  out.release_layers_ = std::make_shared<const std::vector<PianoAuxLayer>>(std::move(release_layers));
  out.resonance_layers_ = std::make_shared<const std::vector<PianoAuxLayer>>(std::move(resonance_layers));
  out.pedal_down_ = std::make_shared<const std::vector<PedalSample>>(std::move(pedal_down));
  out.pedal_up_ = std::make_shared<const std::vector<PedalSample>>(std::move(pedal_up));
  out.release_routing_ = *release_routing;
  out.resonance_routing_ = *resonance_routing;
  out.voices_ = voices;
  return out;
}

}  // namespace corvina::synth
