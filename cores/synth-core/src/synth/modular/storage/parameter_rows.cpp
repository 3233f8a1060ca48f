/*
 * Builds parameter rows by walking nodes 0 to node_count - 1 against the planned rows, so row i of
 * a matrix belongs to node i. Admitted rows come first, from the program's stored values;
 * effective rows are then computed from them with the control law and the result of
 * build_macro_values. Copying and collecting read finished rows without changing them. Each row
 * built here fills just one of its two vectors, chosen by its planned precision.
 */
#include "synth/modular/storage/parameter_rows.hpp"

#include <cmath>

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"
#include "sync/text.hpp"
#include "synth/modular/runtime/program.hpp"
#include "synth/modular/storage/plan_checks.hpp"

namespace corvina::synth {

namespace {

// The range test has to come before plan[i], because std::array indexing checks nothing. The
// present test then catches a node count larger than the plan was built for: with 5 planned nodes,
// index 5 is in range but absent.
const MatrixRow& plan_row(const MatrixRows& plan, std::size_t i) noexcept {
  sync::ensure(i < kMatrixRows, "index out of bounds: node row beyond the 128 planned rows");
  sync::ensure(plan[i].present, "compiled matrix row");
  return plan[i];
}

// Reserves only in the vector that matches the precision, so the row.count values added later fit
// without growing it.
ParameterRow empty_row(const MatrixRow& row) {
  ParameterRow out{row.precision, {}, {}};
  if (row.precision == Precision::Binary64) out.binary64.reserve(row.count);
  else out.binary32.reserve(row.count);
  return out;
}

void store(ParameterRow& row, ParameterValue value) noexcept {
  if (row.precision == Precision::Binary64) {
    row.binary64.push_back(value.wide());
    return;
  }
  // A binary32 row refuses a binary64 value instead of narrowing it, so precision is not lost
  // silently on the way into a matrix.
  sync::ensure(!value.is_binary64(), "a binary32 parameter row holds binary32 values only");
  row.binary32.push_back(value.binary32);
}

// Callers loop up to the planned row count, not the catalogue size, so j is checked against the
// catalogue itself.
const ParameterSpec& spec_at(const CompiledNode& node, std::size_t j) noexcept {
  const auto specs = node.kind.parameter_catalog();
  sync::ensure(j < specs.size(), "index out of bounds: parameter descriptor");
  return specs[j];
}

}  // namespace

// size() and the read both select by precision, so the check covers the very vector that is
// indexed. The value comes back in the row's precision and can be stored in another row of that
// precision.
ParameterValue ParameterRow::at(std::size_t j) const noexcept {
  sync::ensure(j < size(), "index out of bounds: parameter row");
  return precision == Precision::Binary64 ? ParameterValue::f64(binary64[j]) : ParameterValue::f32(binary32[j]);
}

ParameterMatrix ParameterMatrix::admitted_rows(std::size_t node_count, const MatrixRows& plan,
                                               const ModularProgram& program, float output_rate) {
  ParameterMatrix out;
  out.rows.reserve(node_count);
  for (std::size_t i = 0; i < node_count; ++i) {
    const MatrixRow& row = plan_row(plan, i);
    sync::ensure(i < program.nodes.size(), "index out of bounds: compiled node");
    const CompiledNode& node = program.nodes[i];
    ParameterRow values = empty_row(row);
    // The value, its descriptor and its place in the row share the index j. Clamping comes before
    // store, so the precision check applies to the clamped value.
    for (std::uint64_t j = 0; j < row.count; ++j)
      store(values, spec_at(node, j).clamp_value(node.values.at(j), output_rate));
    out.rows.push_back(std::move(values));
  }
  return out;
}

ParameterMatrix ParameterMatrix::effective_rows(std::size_t node_count, const MatrixRows& plan,
                                                const ModularProgram& program, const ParameterMatrix& admitted,
                                                const MacroValues& macros, float output_rate) {
  // One view of the law serves the whole matrix; the node and parameter indices passed with each
  // value place it within the law, so admitted rows must be in program node order.
  const ControlLawProgram law = program.control_law_view();
  ParameterMatrix out;
  out.rows.reserve(node_count);
  for (std::size_t i = 0; i < node_count; ++i) {
    const MatrixRow& row = plan_row(plan, i);
    sync::ensure(i < admitted.rows.size(), "index out of bounds: admitted parameter row");
    ParameterRow values = empty_row(row);
    for (std::uint64_t j = 0; j < row.count; ++j) {
      const ParameterValue value = admitted.rows[i].at(j);
      // The cast of i loses nothing, since plan_row has already held it below 128.
      store(values, ControlLaw::effective_value(law, value, macros, static_cast<std::uint32_t>(i),
                                                static_cast<std::uint32_t>(j), output_rate));
    }
    out.rows.push_back(std::move(values));
  }
  return out;
}

ParameterMatrix ParameterMatrix::copy_rows(std::size_t node_count, const MatrixRows& plan,
                                           const ParameterMatrix& source) {
  ParameterMatrix out;
  out.rows.reserve(node_count);
  for (std::size_t i = 0; i < node_count; ++i) {
    const MatrixRow& row = plan_row(plan, i);
    sync::ensure(i < source.rows.size(), "index out of bounds: source parameter row");
    const ParameterRow& from = source.rows[i];
    // Length and precision are both checked before copying. assign would accept another length
    // without complaint, and a precision mismatch would read the source's unused vector and leave
    // the copy empty.
    plan_checks::equal(from.size(), row.count, "copied parameter row length");
    sync::ensure(from.precision == row.precision, "a copied parameter row keeps its planned precision");
    ParameterRow values = empty_row(row);
    if (row.precision == Precision::Binary64) values.binary64.assign(from.binary64.begin(), from.binary64.end());
    else values.binary32.assign(from.binary32.begin(), from.binary32.end());
    out.rows.push_back(std::move(values));
  }
  return out;
}

AuthoredParameters AuthoredParameters::copy_checked(Layout planned, const AuthoredParameters& source) {
  sync::ensure(source.binary64 == planned.binary64, "authored parameter domain must match planned layout");
  sync::ensure(source.values.size() == planned.count, "authored parameter layout must match its source");
  AuthoredParameters copy{source.binary64, {}};
  // The sizes are already known to be equal, so this reservation holds everything assign puts in.
  copy.values.reserve(planned.count);
  copy.values.assign(source.values.begin(), source.values.end());
  return copy;
}

namespace parameter_values {

std::vector<float> collect_f32(std::size_t count, const ParameterRow& row) {
  // This one check covers the unchecked indexing in the loop. A count below the row size is
  // allowed and takes a prefix.
  sync::ensure(count <= row.size(), "index out of bounds: parameter values");
  std::vector<float> out(count);
  for (std::size_t j = 0; j < count; ++j)
    out[j] = row.precision == Precision::Binary64 ? static_cast<float>(row.binary64[j]) : row.binary32[j];
  return out;
}

std::vector<double> collect_f64(std::size_t count, const ParameterRow& row) {
  sync::ensure(count <= row.size(), "index out of bounds: parameter values");
  std::vector<double> out(count);
  for (std::size_t j = 0; j < count; ++j)
    out[j] = row.precision == Precision::Binary64 ? row.binary64[j] : static_cast<double>(row.binary32[j]);
  return out;
}

}  // namespace parameter_values

MacroValues build_macro_values(const ModularProgram& program) noexcept {
  const bool wide = program.macro_precision == GraphPrecision::Binary64;
  MacroValues out{wide ? Precision::Binary64 : Precision::Binary32, {}};
  // Every slot first gets a zero of the macro precision, so a slot without a selection still holds
  // a value of the right kind. Selections (2, 0.3) and then (2, 0.7) leave slot 2 at 0.7 and the
  // others at zero.
  for (ParameterValue& value : out.values) value = wide ? ParameterValue::f64(0.0) : ParameterValue::f32(0.0f);
  for (const MacroSelection& selection : program.macro_selections) {
    sync::ensure(selection.slot < 8, "index out of bounds: macro slot beyond the eight macro values");
    if (wide) {
      out.values[selection.slot] = ParameterValue::f64(selection.value.wide());
    } else {
      sync::ensure(!selection.value.is_binary64(), "assertion failed: matches!(value, MappingValue::Binary32(_))");
      out.values[selection.slot] = selection.value;
    }
  }
  return out;
}

namespace function_segments {

// Bounds are left to values.at: for count 2 the indices run from 10 to 15, so a row of 15 values
// is fatal on the last read.
std::vector<FunctionSegment<double>> collect_clamped(std::size_t count, const ParameterRow& values) {
  std::vector<FunctionSegment<double>> out;
  out.reserve(count);
  for (std::size_t k = 0; k < count; ++k)
    out.push_back(clamp_function_segment(values.at(10 + 3 * k).wide(), values.at(11 + 3 * k).wide(),
                                values.at(12 + 3 * k).wide()));
  return out;
}

}  // namespace function_segments

namespace mseg_node {

std::vector<FunctionSegment<float>> collect_clamped_segments(std::size_t count, std::span<const float> values) {
  // Span indexing is unchecked, so the highest index is tested up front: count 2 reads up to 15
  // and needs 16 values. Zero is let through first, because the unsigned formula would wrap to 9
  // and demand ten values for nothing.
  sync::ensure(count == 0 || 12 + 3 * (count - 1) < values.size(), "index out of bounds: segment controls");
  std::vector<FunctionSegment<float>> out;
  out.reserve(count);
  for (std::size_t k = 0; k < count; ++k)
    out.push_back(clamp_function_segment(values[10 + 3 * k], values[11 + 3 * k], values[12 + 3 * k]));
  return out;
}

}  // namespace mseg_node
}  // namespace corvina::synth
