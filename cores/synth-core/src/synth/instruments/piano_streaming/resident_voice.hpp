#pragma once
// The main voice of the resident piano: samples held whole in memory, so
// nothing streams. It is the streamed voice without the cursor: routing
// through a 128 x 128 table, a Catmull-Rom read at a fractional position, and
// the same low-pass, envelope and stereo stages. Its velocity response is
// fixed: gain = velocity squared.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "synth/instruments/models/voice_fade.hpp"
#include "synth/instruments/piano/piano_settings.hpp"
#include "synth/instruments/piano_streaming/sampled_stage.hpp"
#include "synth/sample/prepared_sample.hpp"

namespace corvina::synth {

// One sample with the keys and velocities it covers (a zone). The ranges
// only matter to a table routed from them (`from_zones`).
struct ResidentLayer {
  SharedPreparedSample sample;
  float tune = 0.0f;  // cents
  float gain = 1.0f;  // linear
  std::uint8_t root = 60;
  std::uint8_t key_low = 0;
  std::uint8_t key_high = 127;
  std::uint8_t velocity_low = 0;
  std::uint8_t velocity_high = 127;
};

struct ResidentPianoTables {
  std::vector<ResidentLayer> layers;
  // Entry key x 128 + velocity byte: the layer index.
  std::array<std::uint16_t, 128 * 128> routing{};

  // Control thread; may allocate. At least one layer, every layer with a
  // sample, every routing entry naming a layer.
  static std::expected<std::shared_ptr<const ResidentPianoTables>, std::string> build(
      std::vector<ResidentLayer> layers, const std::array<std::uint16_t, 128 * 128>& routing);
  // The same checks, with the routing made from the layers' own ranges (the
  // streamed bank's nearest-layer rule; ties go to the earlier layer). Bytes
  // are capped at 127 and reversed ranges swapped; the order is kept.
  static std::expected<std::shared_ptr<const ResidentPianoTables>, std::string> from_zones(
      std::vector<ResidentLayer> layers);
  // Whether the routing is the one the layers' ranges give: only then do
  // the layers alone describe the table.
  bool routed_by_zones() const;
};

class ResidentPianoVoice {
 public:
  // Control thread. The tables must hold a layer (a broken invariant otherwise).
  ResidentPianoVoice(std::shared_ptr<const ResidentPianoTables> tables, const PianoSettings& settings, float rate);

  // Audio thread; no alloc, no lock. A voice sounds while its note or the
  // tail of a note it replaced does; the tail alone counts as released.
  bool sounding() const noexcept { return !stage_.envelope.idle() || tail_.fade.active() || residue_.active(); }
  bool released() const noexcept { return stage_.envelope.in_release() || stage_.envelope.idle(); }
  // A sounding voice hands its note to the tail, still fading at `fade`'s
  // gain when `fade` runs, and the new note attacks from silence; `fade` is
  // cleared. A tail still fading plays on in the residue. Velocity 0 only
  // releases (a fading voice is reset first).
  void start(std::uint8_t key, float cents, float velocity, VoiceFade& fade) noexcept;
  void start(std::uint8_t key, float cents, float velocity) noexcept {
    VoiceFade none;
    start(key, cents, velocity, none);
  }
  void release() noexcept { stage_.envelope.release(); }
  void silence() noexcept { reset(); }
  void reset() noexcept;
  void apply_settings(const PianoSettings& settings) noexcept;
  void render(float* left, float* right, std::size_t frames, VoiceFade& fade) noexcept;

  double increment() const noexcept { return increment_; }
  double position() const noexcept { return position_; }
  float velocity_gain() const noexcept { return velocity_gain_; }
  std::uint64_t layer() const noexcept { return layer_; }
  // Whether a note a steal replaced is still fading out.
  bool tail_sounding() const noexcept { return tail_.fade.active() || residue_.active(); }

 private:
  // The note a steal replaced: its sample read on from where it was, at its
  // increment, through its own low-pass and stereo stage at the gain it
  // last had, fading out over 3 ms while the new note attacks. The sample's
  // end ends it, as it would have ended the note.
  struct Tail {
    const PreparedSample* sample = nullptr;
    double position = 0.0;
    double increment = 1.0;
    SampledVoiceStage stage{};
    float gain = 0.0f;
    RestartFade fade{};

    // Adds up to `frames` frames; returns those it added.
    std::size_t render(float* left, float* right, std::size_t frames) noexcept;
  };

  void update_increment() noexcept;
  void hand_over_to_tail(bool fading, float fade_gain) noexcept;

  std::shared_ptr<const ResidentPianoTables> tables_;
  std::uint64_t layer_ = 0;
  double position_ = 0.0;
  double increment_ = 1.0;
  SampledVoiceStage stage_{};
  PianoSettings settings_{};
  float cents_ = 0.0f;
  float velocity_gain_ = 0.0f;
  std::uint8_t key_ = 60;
  Tail tail_{};
  FadeResidue residue_;
};

}  // namespace corvina::synth
