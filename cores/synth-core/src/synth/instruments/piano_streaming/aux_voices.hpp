#pragma once
// The streamed piano's auxiliary voices: one-shot release noises, string
// resonances and pedal noises. Each plays its sample's resident prefix and
// then its tail through its own stream slot, at a fixed gain and pitch, with
// no envelope, until the sample ends. They are never released.
#include <cstdint>
#include <memory>
#include <vector>

#include "synth/instruments/piano_streaming/streamed_voice.hpp"

namespace corvina::synth {

class PianoAuxVoice {
 public:
  // Control thread; may allocate.
  PianoAuxVoice(std::shared_ptr<const StreamedPianoBank> bank, StreamEndpoint endpoint, float rate);

  // Audio thread; no alloc, no lock. An asset that does not exist (or whose
  // prefix is shorter than two frames) silences the voice instead.
  void start(std::uint64_t asset, std::uint8_t key, std::uint8_t root, float keytrack, float cents, float gain) noexcept;
  void silence() noexcept;
  // Adds up to `frames` frames into the scratch pair.
  void render(float* left, float* right, std::size_t frames) noexcept;
  // Tests: render one frame at a time, the reference the spans must match
  // bit for bit.
  void set_frame_by_frame(bool on) noexcept { frame_by_frame_ = on; }

  bool active() const noexcept { return active_ != 0; }
  std::uint64_t asset() const noexcept { return asset_; }
  float gain() const noexcept { return gain_; }
  double increment() const noexcept { return increment_; }
  const StreamEndpoint& endpoint() const noexcept { return endpoint_; }
  double position() const noexcept { return position_; }

 private:
  // As many frames as the window at hand allows; 0 when it allows none.
  std::size_t render_span(float* left, float* right, std::size_t frames, const PreparedSample& prefix) noexcept;

  StreamEndpoint endpoint_;
  std::uint64_t asset_ = 0;
  double position_ = 0.0;
  double increment_ = 1.0;
  StreamCursor cursor_{};
  std::shared_ptr<const StreamedPianoBank> bank_;
  float rate_ = 48000.0f;
  float gain_ = 0.0f;
  std::uint8_t active_ = 0;
  std::uint8_t requested_ = 0;
  bool frame_by_frame_ = false;
};

// A fixed list of auxiliary voices with a round-robin index.
class PianoAuxPool {
 public:
  PianoAuxPool() = default;
  explicit PianoAuxPool(std::vector<PianoAuxVoice> voices) : voices_(std::move(voices)) {}

  // Audio thread; no alloc, no lock. The first inactive voice, else the one
  // at the round-robin index; the index then moves past the chosen voice.
  // Null for an empty pool.
  PianoAuxVoice* choose() noexcept;
  void render(float* left, float* right, std::size_t frames) noexcept;
  void silence_all() noexcept;
  std::uint64_t active_count() const noexcept;
  bool any_active() const noexcept { return active_count() != 0; }

  std::uint64_t round_robin() const noexcept { return round_robin_; }
  void set_round_robin(std::uint64_t value) noexcept { round_robin_ = value; }
  std::vector<PianoAuxVoice>& voices() noexcept { return voices_; }
  const std::vector<PianoAuxVoice>& voices() const noexcept { return voices_; }

 private:
  std::vector<PianoAuxVoice> voices_;
  std::uint64_t round_robin_ = 0;
};

// What the piano adds for a streamed bank with auxiliaries: the three pools,
// their indices and the pedal rotation counters.
class PianoAuxSection {
 public:
  // Control thread; may allocate. Endpoints are taken from `runtime` from
  // slot `first_slot` on: release, then resonance, then pedal.
  PianoAuxSection(std::shared_ptr<const StreamedPianoBank> bank, const PianoStreamingRuntime& runtime,
                  std::uint64_t first_slot, float rate);

  // Audio thread; no alloc, no lock. Starts the release and then the
  // resonance layers of the key's cell (velocity byte, seconds held).
  void note_off(std::uint8_t key, std::uint8_t velocity, double held_seconds, float tune_cents) noexcept;
  // The pedal noise of a pedal change (the caller checks that it changed).
  void pedal(bool down, float tune_cents) noexcept;
  void silence_all() noexcept;
  void render(float* left, float* right, std::size_t frames) noexcept;
  bool any_active() const noexcept;
  std::uint64_t active_count() const noexcept;

  const PianoAuxiliaries& bank() const noexcept { return *bank_->auxiliaries(); }
  const PianoAuxPool& release_pool() const noexcept { return release_; }
  const PianoAuxPool& resonance_pool() const noexcept { return resonance_; }
  const PianoAuxPool& pedal_pool() const noexcept { return pedal_; }
  std::uint64_t pedal_down_rotation() const noexcept { return pedal_down_rotation_; }
  std::uint64_t pedal_up_rotation() const noexcept { return pedal_up_rotation_; }

 private:
  void start_layers(PianoAuxPool& pool, const std::vector<PianoAuxLayer>& layers, const AuxCell& cell, std::uint8_t key,
                    float u, double held_seconds, float tune_cents) noexcept;

  std::shared_ptr<const StreamedPianoBank> bank_;
  PianoAuxPool release_;
  PianoAuxPool resonance_;
  PianoAuxPool pedal_;
  std::uint64_t pedal_down_rotation_ = 0;
  std::uint64_t pedal_up_rotation_ = 0;
};

// Velocity factor and level of one auxiliary layer: dB = volume - rt_decay x
// held (non-finite -144, at least -144), 10^(dB/20) or +6 dB above 6; the
// velocity factor as the main voices' with amp_veltrack.
float aux_layer_gain(const PianoAuxLayer& layer, float u, double held_seconds) noexcept;

}  // namespace corvina::synth
