#pragma once
// The two parameter matrices of a modular instrument (admitted values, each
// clamped by its descriptor, and effective values after the control law and
// the macros), one row per node, and the readers and seeds taken from a row.
// Control threads; allocates exactly the planned rows. Every failure is a
// broken invariant of the program or the plan and is fatal.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "synth/modular/laws/control_law.hpp"
#include "synth/modular/nodes/function_segment.hpp"
#include "synth/parameter.hpp"

namespace corvina::synth {

class ModularProgram;

struct ParameterRow {
  Precision precision = Precision::Binary32;
  std::vector<float> binary32;
  std::vector<double> binary64;

  std::size_t size() const noexcept { return precision == Precision::Binary64 ? binary64.size() : binary32.size(); }
  ParameterValue at(std::size_t j) const noexcept;  // fatal past the end
};

inline constexpr std::size_t kMatrixRows = 128;

// One compiled row of the storage plan; rows past the last node are absent.
struct MatrixRow {
  bool present = false;
  Precision precision = Precision::Binary32;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const MatrixRow&, const MatrixRow&) = default;
};
using MatrixRows = std::array<MatrixRow, kMatrixRows>;

struct ParameterMatrix {
  std::vector<ParameterRow> rows;

  static constexpr std::uint64_t kRowHeaderBytes = sizeof(ParameterRow);

  static ParameterMatrix admitted_rows(std::size_t node_count, const MatrixRows& plan, const ModularProgram& program,
                                       float output_rate);
  static ParameterMatrix effective_rows(std::size_t node_count, const MatrixRows& plan, const ModularProgram& program,
                                        const ParameterMatrix& admitted, const MacroValues& macros, float output_rate);
  static ParameterMatrix copy_rows(std::size_t node_count, const MatrixRows& plan, const ParameterMatrix& source);
};

// A node's authored values in one domain (binary64 when the flag is set).
struct AuthoredParameters {
  bool binary64 = false;
  std::vector<ParameterValue> values;

  struct Layout {
    bool binary64 = false;
    std::size_t count = 0;
  };
  // control thread; allocates the copy. Fatal when the source's domain or
  // count differs from the planned layout.
  static AuthoredParameters copy_checked(Layout planned, const AuthoredParameters& source);
};

namespace parameter_values {
// The first `count` values, narrowed or widened; fatal past the row.
std::vector<float> collect_f32(std::size_t count, const ParameterRow& row);
std::vector<double> collect_f64(std::size_t count, const ParameterRow& row);
}  // namespace parameter_values

// The program's macro selections in its macro precision; later selections of
// a slot win. A binary64 value under binary32 precision, or a slot of 8 or
// more, is fatal.
MacroValues build_macro_values(const ModularProgram& program) noexcept;

namespace function_segments {
// Segment k from parameters 10 + 3k, 11 + 3k, 12 + 3k of a row, clamped in
// binary64; fatal when the row is too short.
std::vector<FunctionSegment<double>> collect_clamped(std::size_t count, const ParameterRow& values);
}  // namespace function_segments
namespace mseg_node {
std::vector<FunctionSegment<float>> collect_clamped_segments(std::size_t count, std::span<const float> values);
}  // namespace mseg_node

}  // namespace corvina::synth
