#pragma once
// The last stage of a modular voice: the graph's output at the internal rate
// back to one stereo frame at the output rate. The legacy law runs one
// oversampling return stage per channel, and only the left one while both
// channels have carried identical samples since the last reset. The
// reconstructed law (programs with reconstructed sources) delays the gain
// through a ring, decimates in binary64 through the halfband cascade and
// keeps the voice sounding until its tail has drained.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "filter/fir.hpp"
#include "synth/phase_reconstruction/decimator/halfband_cascade.hpp"
#include "synth/precision.hpp"

namespace corvina::synth {

struct LegacyStereoHistory {
  filter::Oversampler left;
  filter::Oversampler right;
  std::uint32_t factor = 1;  // sub-samples per output frame
  bool fresh = true;         // both channels identical since the reset

  // Control thread; allocates the two stages' kernels.
  static LegacyStereoHistory make(OversamplingFactor index);
  // Audio thread; no alloc, no lock. The first `factor` sub-samples of each
  // channel give one output frame, times gain.
  std::array<float, 2> read(std::span<const float> left_samples, std::span<const float> right_samples,
                            float gain) noexcept;
  // Audio thread; no alloc, no lock. read for `frames` frames at a factor
  // of 2 or 4, frame k's pair times gains[k] × levels[k] added into the
  // outputs, which overlap neither input.
  void add_span(const float* left_samples, const float* right_samples, const float* gains, const float* levels,
                std::size_t frames, float* out_left, float* out_right) noexcept;
  // Voice reset: both stages cleared, the channels shared again.
  void reset() noexcept;
};

// The reconstructed law's record (one block per voice; the gain ring is a
// second one when it is not empty).
struct ReconstructedReturn {
  ReturnCoefficientsBacking coefficients;  // shared with every voice
  HalfbandCascade left;
  HalfbandCascade right;
  std::vector<float> gain_ring;
  std::uint64_t ring_position = 0;
  std::uint8_t code = 0;      // oversampling code 0, 1, 2
  std::uint32_t factor = 1;   // sub-samples per output frame
  std::uint64_t latency = 0;  // output frames
  std::uint64_t tail = 0;     // frames of output still pending
  bool shared_channels = true;

  // Audio thread; no alloc, no lock. The sub-samples of one frame (at least
  // `factor` per channel; more than 4 is fatal).
  std::array<float, 2> render(std::span<const float> left_samples, std::span<const float> right_samples, float gain,
                              float level) noexcept;
  // Voice reset: cascades, ring and tail cleared, the channels shared again.
  void reset() noexcept;
};

// The cascade's latency in internal-rate samples for an oversampling code:
// 0, H or 2H + F, H and F the ages of the last nonzero taps of the lowpass
// and the halfband stage, so that an input has left the output after it.
std::uint64_t return_cascade_latency(const ReturnCoefficients& c, std::uint8_t code) noexcept;

enum class GraphReturnLaw : std::uint8_t { Legacy = 0, Reconstructed = 1 };

class GraphReturn {
 public:
  // What the return takes from the graph, per channel: the output node's
  // gain ceiling over a full-scale signal. Signals inside a graph may reach
  // ±1e6 (cable scales go that far); a voice then stays within its gain of
  // this, as a model voice stays within its gain of its unit sources. Every
  // sub-sample entering the return is held to ±kInputLimit, NaN giving 0
  // (sync::clamp_nan_to_zero).
  static constexpr float kInputLimit = 4.0f;

  // Control thread; allocates. The law is the program's output layout; the
  // resources must carry the return coefficients exactly when it is the
  // reconstructed law (fatal otherwise). `ring_length` cells delay the gain.
  static GraphReturn make(GraphReturnLaw law, OversamplingFactor index,
                          const ReturnCoefficientsBacking* coefficients, std::uint64_t ring_length = 0);

  // Audio thread; no alloc, no lock. One frame from its sub-samples (at
  // least the factor's; at most 4 are read).
  std::array<float, 2> render(std::span<const float> left, std::span<const float> right, float gain,
                              float level) noexcept;
  // Audio thread; no alloc, no lock. out_left.size() frames of render added
  // into the pairs: frame k takes the sub-samples from k × factor, gains[k]
  // and levels[k]. Fatal when the spans are shorter.
  void add_span(std::span<const float> left, std::span<const float> right, std::span<const float> gains,
                std::span<const float> levels, std::span<float> out_left, std::span<float> out_right) noexcept;
  // Audio thread; no alloc. Same law, else fatal.
  static void copy_from(GraphReturn& destination, const GraphReturn& source) noexcept;
  // Audio thread; no alloc. Voice reset.
  void reset() noexcept;
  // Output frames still to come after the gain fell to 0 (reconstructed law).
  std::uint64_t pending_output() const noexcept { return reconstructed_ ? reconstructed_->tail : 0; }

  GraphReturnLaw law() const noexcept { return law_; }
  // The legacy law only.
  const LegacyStereoHistory& legacy() const noexcept { return *legacy_; }
  LegacyStereoHistory& legacy() noexcept { return *legacy_; }
  // The reconstructed law only, else null.
  const ReconstructedReturn* reconstructed() const noexcept { return reconstructed_.get(); }

  // The bytes of the reconstructed record the storage plan counts.
  static constexpr std::uint64_t kReconstructedRecordBytes = sizeof(ReconstructedReturn);
  static constexpr std::uint64_t kLegacyRecordBytes = sizeof(LegacyStereoHistory);

 private:
  GraphReturn() = default;
  // render over sub-samples already within the limit.
  std::array<float, 2> render_limited(std::span<const float> left, std::span<const float> right, float gain,
                                      float level) noexcept;

  GraphReturnLaw law_ = GraphReturnLaw::Legacy;
  // Either form is its own block, as the storage plan counts the return stage.
  std::unique_ptr<LegacyStereoHistory> legacy_;
  std::unique_ptr<ReconstructedReturn> reconstructed_;
};

}  // namespace corvina::synth
