#pragma once
// The affine reader: along an affine phase with constant controls, the
// mixed wavetable's eight Bernstein moments per sub-interval in closed form,
// cell piece by cell piece and whole aligned blocks of cells through the
// frame's moment tree, weighted over the located frames, widened by a
// certified radius and admitted against the accuracy target. A sub-interval
// the blocks leave unadmitted is read again cell by cell.
// A frame entry's cells are `dsp::CellPolynomial`s.
// Audio thread; no alloc, no lock.
#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "dsp/periodic/affine_moments/cell.hpp"
#include "dsp/periodic/moment_tree/tree.hpp"
#include "synth/phase_reconstruction/integration/affine/reader/cells.hpp"
#include "synth/phase_reconstruction/integration/mixture/panel.hpp"

namespace corvina::synth {

struct ReaderComponent {
  const dsp::CellPolynomial* cells = nullptr;
  std::uint64_t cell_count = 0;
  const dsp::MomentTree* tree = nullptr;  // optional
  Interval weight{};
};

struct ReaderComponents {
  std::array<ReaderComponent, 4> items{};
  std::uint64_t count = 0;
};

struct AffineReader {
  // Into `out` (entries [a, b) and the panel count) or `error`; the second
  // form returns them.
  static AffineTaken read(const AffineCarrierContext& context, const AffineSampleDescription& sample,
                          const GeometryLocation& location, std::uint64_t a, std::uint64_t b, double f,
                          PhaseMixtureWork& work, SampleMoments& out, PhaseMixtureIntegrationError& error) noexcept;
  static AffineCarrierOutcome read(const AffineCarrierContext& context, const AffineSampleDescription& sample,
                                   const GeometryLocation& location, std::uint64_t a, std::uint64_t b, double f,
                                   PhaseMixtureWork& work) noexcept;

  static std::optional<SubIntervalMoments> admit(const MomentSet& moments, double radius,
                                                 double accuracy_target) noexcept;
};

// The moment tables of the cell integrals, built once; the first call
// belongs on the control side.
const dsp::AffineMomentTables& affine_moment_tables() noexcept;

}  // namespace corvina::synth
