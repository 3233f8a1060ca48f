#pragma once
// The last stage of a modular voice: the graph's output at the internal rate
// back to one stereo frame at the output rate. The legacy law runs one
// oversampling return stage per channel, and only the left one while both
// channels have carried identical samples since the last reset.
#include <array>
#include <cstdint>
#include <span>

#include "filter/fir.hpp"
#include "synth/modular/patch/precision.hpp"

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
  // Voice reset: both stages cleared, the channels shared again.
  void reset() noexcept;
};

enum class GraphReturnLaw : std::uint8_t { Legacy = 0, Reconstructed = 1 };

class GraphReturn {
 public:
  // Control thread; allocates. The law is the program's output layout; the
  // resources must carry a reconstruction backing exactly when it is the
  // reconstructed law (fatal otherwise). The reconstructed cascades are not
  // part of this build and stop with a fixed text.
  static GraphReturn make(GraphReturnLaw law, OversamplingFactor index, bool reconstruction_backing);

  // Audio thread; no alloc, no lock.
  std::array<float, 2> render(std::span<const float> left, std::span<const float> right, float gain,
                              float level) noexcept;
  // Audio thread; no alloc. Same law, else fatal.
  static void copy_from(GraphReturn& destination, const GraphReturn& source) noexcept;

  GraphReturnLaw law() const noexcept { return law_; }
  const LegacyStereoHistory& legacy() const noexcept { return legacy_; }
  LegacyStereoHistory& legacy() noexcept { return legacy_; }

 private:
  explicit GraphReturn(LegacyStereoHistory legacy) noexcept : legacy_(std::move(legacy)) {}
  GraphReturnLaw law_ = GraphReturnLaw::Legacy;
  LegacyStereoHistory legacy_;
};

}  // namespace corvina::synth
