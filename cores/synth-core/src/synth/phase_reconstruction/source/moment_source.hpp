#pragma once
// The "moment20" state of a wavetable source and its one-sample proposal:
// certified integration of the mixed wavetable along the sample's
// trajectory, the prefilter, the dense alignment, then point and certified
// decimation, all on copies. The caller commits a successful proposal; a
// failed one leaves the source exactly as it was.
// Built on the control side (allocates); proposals on the audio thread
// without allocation or lock.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "synth/phase_reconstruction/decimator/bound_decimator.hpp"
#include "synth/phase_reconstruction/decimator/point_decimator.hpp"
#include "synth/phase_reconstruction/geometry/mixture_geometry.hpp"
#include "synth/phase_reconstruction/prefilter/prefilter.hpp"
#include "synth/phase_reconstruction/source/dense_alignment.hpp"
#include "synth/phase_reconstruction/source/reconstructed_oscillator.hpp"

namespace corvina::synth {

// A failing stage of the return: 0..5 the PhaseReturnStage of a decimation,
// 6 the interval prefilter, 7 the dense alignment, 8 the consistency check.
struct MomentStageFailure {
  std::uint8_t stage = 0;
  std::uint64_t lane = 0;
  friend bool operator==(const MomentStageFailure&, const MomentStageFailure&) = default;
};
inline constexpr std::uint8_t kPrefilterStage = 6;
inline constexpr std::uint8_t kAlignmentStage = 7;
inline constexpr std::uint8_t kConsistencyStage = 8;

struct MomentSampleFailure {
  enum class Code : std::uint8_t {
    UnsupportedArithmetic = 9,
    LookupRateMismatch = 10,
    Prefilter = 12,
    Return = 13,
    Bounds = 14,
  };
  // 0..8: the integration error's failure kind; else one of Code.
  std::uint8_t code = 0;
  PhaseMixtureIntegrationError integration{};  // code 0..8
  double expected = 0.0;                       // code 10
  double actual = 0.0;
  std::uint64_t interval_index = 0;  // code 12
  MomentStageFailure stage{};        // codes 13, 14
  PhaseMixtureWork work{};           // codes 12..14

  static MomentSampleFailure of(Code code) noexcept { return {static_cast<std::uint8_t>(code)}; }
};
// "Name { field: value, ... }", as the other reconstruction records.
std::string debug_form(const MomentSampleFailure& failure);

struct MomentSampleSuccess {
  bool alignment_updated = false;
  AlignmentHistory alignment{};
  PhaseHistoryBlock history{};
  PrefilterResult prefilter{};
  PointDecimator point{};
  double value = 0.0;
  BoundDecimatorStep bound_step{};  // the certified decimator's new state, as written into the old
  double lower = 0.0;
  double upper = 0.0;
  dsp::Interval hull{};
  double radius = 0.0;
  PhaseMixtureWork work{};
};

struct MomentSampleProposal {
  std::variant<MomentSampleSuccess, MomentSampleFailure> result;
};

struct MomentSourceState {
  ReconstructedOscillator oscillator;
  Prefilter prefilter;  // the shared kernel handle, then the binary64 ring
  std::unique_ptr<BoundDecimator> bound_decimator;
  PrefilterHistory prefilter_history{};
  std::unique_ptr<AlignmentHistory> alignment;

  // Renders one sample on copies; the source is left untouched. The
  // proposal is large: callers keep it in their working storage.
  // Audio thread; no alloc, no lock.
  static void propose_sample(const MomentSourceState& source, const MomentSampleControls& controls,
                             const PhaseMixtureBudget& budget, const RateBoundGeometry& geometry,
                             MomentSampleProposal& proposal) noexcept;
  // Writes back a successful proposal made from this source as it stands
  // (only what the sample changed). Audio thread; no alloc.
  static void commit(MomentSourceState& source, const MomentSampleSuccess& success) noexcept;
  // Checkpoint copy between twins over the same tables: the optional
  // alignment history must exist in both or neither. Audio thread; no alloc.
  static void copy_state(MomentSourceState& destination, const MomentSourceState& source) noexcept;
};

// What the wavetable source checks before a proposal: the arithmetic
// environment (code 9) and the geometry's rate against 32 x rate (code 10).
std::optional<MomentSampleFailure> moment_preconditions(const MomentSourceState& source,
                                                        const RateBoundGeometry& geometry) noexcept;

}  // namespace corvina::synth
