#pragma once
// The streamed piano's incidental sounds: release noises and string
// resonances started at note-off, and pedal noises started when the sustain
// pedal moves. Built once with the streamed bank, immutable afterwards.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace corvina::synth {

// One release or resonance region.
struct PianoAuxLayer {
  std::uint64_t asset = 0;
  float tune = 0.0f;              // cents, -100..100
  float pitch_keytrack = 100.0f;  // cents per key from the root, -1200..1200
  float volume = 0.0f;            // dB, -144..6
  float amp_veltrack = 100.0f;    // percent, -100..100
  float rt_decay = 0.0f;          // dB per second held, 0..200
  std::uint8_t root = 60;
  std::uint8_t key_low = 0;
  std::uint8_t key_high = 127;
  std::uint8_t velocity_low = 0;
  std::uint8_t velocity_high = 127;

  // Non-finite fields take their defaults, then everything is clamped; the
  // bytes are capped at 127 and each range swapped when reversed.
  PianoAuxLayer sanitized() const noexcept;
};

struct PedalSample {
  std::uint64_t asset = 0;
  float volume = 0.0f;  // dB, -144..6, non-finite 0
};

inline constexpr std::size_t kAuxCellLayers = 8;
inline constexpr std::uint64_t kMaxAuxVoices = 64;

// The layers covering one key and velocity, in list order.
struct AuxCell {
  std::array<std::uint16_t, kAuxCellLayers> layers{};
  std::uint8_t count = 0;
};

// Cell key x 128 + velocity.
using AuxRoutingTable = std::array<AuxCell, 128 * 128>;

struct PianoAuxVoiceCounts {
  std::uint64_t release = 0;
  std::uint64_t resonance = 0;
  std::uint64_t pedal = 0;
};

class PianoAuxiliaries {
 public:
  // Control thread; may allocate. Error texts: "{} auxiliary voice count must
  // be 1..={}", "{} auxiliary voices must be zero when its bank is empty",
  // "total auxiliary voice count exceeds {}", "an auxiliary category exceeds
  // 65535 layers", "more than {} auxiliary layers overlap at pitch
  // {}/velocity {}".
  static std::expected<PianoAuxiliaries, std::string> build(std::vector<PianoAuxLayer> release_layers,
                                                            std::vector<PianoAuxLayer> resonance_layers,
                                                            std::vector<PedalSample> pedal_down,
                                                            std::vector<PedalSample> pedal_up,
                                                            PianoAuxVoiceCounts voices);

  // Any thread; reads of immutable data.
  const std::vector<PianoAuxLayer>& release_layers() const noexcept { return *release_layers_; }
  const std::vector<PianoAuxLayer>& resonance_layers() const noexcept { return *resonance_layers_; }
  const std::vector<PedalSample>& pedal_down() const noexcept { return *pedal_down_; }
  const std::vector<PedalSample>& pedal_up() const noexcept { return *pedal_up_; }
  const AuxRoutingTable& release_routing() const noexcept { return *release_routing_; }
  const AuxRoutingTable& resonance_routing() const noexcept { return *resonance_routing_; }
  std::uint64_t release_voices() const noexcept { return voices_.release; }
  std::uint64_t resonance_voices() const noexcept { return voices_.resonance; }
  std::uint64_t pedal_voices() const noexcept { return voices_.pedal; }
  std::uint64_t total_voices() const noexcept { return voices_.release + voices_.resonance + voices_.pedal; }

 private:
  PianoAuxiliaries() = default;
  std::shared_ptr<const std::vector<PianoAuxLayer>> release_layers_;
  std::shared_ptr<const std::vector<PianoAuxLayer>> resonance_layers_;
  std::shared_ptr<const std::vector<PedalSample>> pedal_down_;
  std::shared_ptr<const std::vector<PedalSample>> pedal_up_;
  std::shared_ptr<const AuxRoutingTable> release_routing_;
  std::shared_ptr<const AuxRoutingTable> resonance_routing_;
  PianoAuxVoiceCounts voices_;
};

}  // namespace corvina::synth
