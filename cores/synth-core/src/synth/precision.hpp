/*
 * Describes each selection in three places that must agree: the enum fixes the codes, the
 * NamedValues specialization states how many there are, and a document_text overload supplies the
 * text. A new value needs a change in all three, with its text placed at the index of its code.
 */
#pragma once
// The precision and law selections a patch document carries; the first value
// of each is its default (code 0), which documents omit.
#include <cstdint>
#include <string_view>

#include "synth/named_values.hpp"

namespace corvina::synth {

enum class ControlPrecision : std::uint8_t { LegacyF32 = 0, Precise = 1 };
enum class GraphPrecision : std::uint8_t { LegacyF32 = 0, Binary64 = 1 };
// The voice and node envelope law ("legacy_f32", "accurate").
enum class EnvelopeLawSelection : std::uint8_t { LegacyF32 = 0, Accurate = 1 };
enum class PhaseLaw : std::uint8_t { LegacyF32 = 0, Accurate = 1 };
enum class OscillatorTuningLaw : std::uint8_t { LegacyF32 = 0, Binary64 = 1 };
// The default's text here is "original", where the other numeric selections start from
// "legacy_f32".
enum class NumericsLaw : std::uint8_t { Original = 0, Binary64 = 1 };
enum class PhaseSourceLaw : std::uint8_t { LegacyPoint = 0, Reconstructed20 = 1, Moment20 = 2 };
enum class SyncFilterLaw : std::uint8_t { Triangle = 0, Cubic = 1 };
// The code is not the factor: X4 has code 2 and the text "x4".
enum class OversamplingFactor : std::uint8_t { X1 = 0, X2 = 1, X4 = 2 };
enum class SampleEdge : std::uint8_t { Clamp = 0, Periodic = 1 };
enum class SampleReduction : std::uint8_t { OrderedF64 = 0, BalancedF64 = 1 };

// The count must equal the number of enumerators, whose codes run from 0 without gaps: 2 covers
// codes 0 and 1.
template <> struct NamedValues<ControlPrecision> : Counted<ControlPrecision, 2> {};
template <> struct NamedValues<GraphPrecision> : Counted<GraphPrecision, 2> {};
template <> struct NamedValues<EnvelopeLawSelection> : Counted<EnvelopeLawSelection, 2> {};
template <> struct NamedValues<PhaseLaw> : Counted<PhaseLaw, 2> {};
template <> struct NamedValues<OscillatorTuningLaw> : Counted<OscillatorTuningLaw, 2> {};
template <> struct NamedValues<NumericsLaw> : Counted<NumericsLaw, 2> {};
// Three values, codes 0 to 2.
template <> struct NamedValues<PhaseSourceLaw> : Counted<PhaseSourceLaw, 3> {};
template <> struct NamedValues<SyncFilterLaw> : Counted<SyncFilterLaw, 2> {};
template <> struct NamedValues<OversamplingFactor> : Counted<OversamplingFactor, 3> {};
template <> struct NamedValues<SampleEdge> : Counted<SampleEdge, 2> {};
template <> struct NamedValues<SampleReduction> : Counted<SampleReduction, 2> {};

// Document texts ("legacy_f32", "precise", "moment20", "x4", ...).
std::string_view document_text(ControlPrecision v) noexcept;
// The enum type picks the overload. A text alone does not identify its selection: "legacy_f32" is
// the default of five of these enums.
std::string_view document_text(GraphPrecision v) noexcept;
std::string_view document_text(EnvelopeLawSelection v) noexcept;
std::string_view document_text(PhaseLaw v) noexcept;
std::string_view document_text(OscillatorTuningLaw v) noexcept;
std::string_view document_text(NumericsLaw v) noexcept;
std::string_view document_text(PhaseSourceLaw v) noexcept;
std::string_view document_text(SyncFilterLaw v) noexcept;
std::string_view document_text(OversamplingFactor v) noexcept;
std::string_view document_text(SampleEdge v) noexcept;
std::string_view document_text(SampleReduction v) noexcept;

// "LegacyF32" or "Binary64".
std::string_view debug_text(GraphPrecision v) noexcept;

}  // namespace corvina::synth
