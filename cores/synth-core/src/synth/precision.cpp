/*
 * Gives each selection the text it has in a patch document. Every overload passes named_text a
 * table whose entries stand in the order of the enum's codes, so reordering a table or an enum
 * alone would change what documents say.
 */
#include "synth/precision.hpp"

namespace corvina::synth {

namespace {
// Shared by GraphPrecision and OscillatorTuningLaw: an edit here changes the text of both.
constexpr std::string_view kLegacyBinary64[] = {"legacy_f32", "binary64"};
// Shared by EnvelopeLawSelection and PhaseLaw.
constexpr std::string_view kLegacyAccurate[] = {"legacy_f32", "accurate"};
}  // namespace

std::string_view document_text(ControlPrecision v) noexcept {
  // The array ends with the call, but its views refer to string literals, which live for the whole
  // program.
  constexpr std::string_view t[] = {"legacy_f32", "precise"};
  return named_text(t, v);
}
std::string_view document_text(GraphPrecision v) noexcept { return named_text(kLegacyBinary64, v); }
std::string_view document_text(EnvelopeLawSelection v) noexcept { return named_text(kLegacyAccurate, v); }
std::string_view document_text(PhaseLaw v) noexcept { return named_text(kLegacyAccurate, v); }
std::string_view document_text(OscillatorTuningLaw v) noexcept { return named_text(kLegacyBinary64, v); }
std::string_view document_text(NumericsLaw v) noexcept {
  constexpr std::string_view t[] = {"original", "binary64"};
  return named_text(t, v);
}
std::string_view document_text(PhaseSourceLaw v) noexcept {
  constexpr std::string_view t[] = {"legacy_point", "reconstructed20", "moment20"};
  return named_text(t, v);
}
std::string_view document_text(SyncFilterLaw v) noexcept {
  constexpr std::string_view t[] = {"triangle", "cubic"};
  return named_text(t, v);
}
std::string_view document_text(OversamplingFactor v) noexcept {
  constexpr std::string_view t[] = {"x1", "x2", "x4"};
  return named_text(t, v);
}
std::string_view document_text(SampleEdge v) noexcept {
  constexpr std::string_view t[] = {"clamp", "periodic"};
  return named_text(t, v);
}
std::string_view document_text(SampleReduction v) noexcept {
  constexpr std::string_view t[] = {"ordered_f64", "balanced_f64"};
  return named_text(t, v);
}
// Uses the enumerator's spelling, not the document's; any value but Binary64 reads as LegacyF32.
std::string_view debug_text(GraphPrecision v) noexcept { return v == GraphPrecision::Binary64 ? "Binary64" : "LegacyF32"; }

}  // namespace corvina::synth
