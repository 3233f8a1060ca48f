#pragma once
// The per-key tables of a patch's tuning: which keys play (weight > 0) and
// the frequency each plays at. The tuning controls (transpose, fine tune,
// reference override) are not folded in: the instrument applies them as the
// voices' tuning offset against `default_reference_hz`.
#include <expected>

#include "synth/modular/patch/patch_document.hpp"
#include "synth/modular/runtime/key_table.hpp"

namespace corvina::synth {

// Equal temperament; a scale with a keyboard mapping (a key's degree is its
// distance from the middle key through the mapping, repeating every mapping
// size by the formal octave; degree d sounds at the interval of d mod N
// above d div N periods, the period being the last interval); or explicit
// per-key frequencies. Keys outside first..last, null entries and keys whose
// frequency is not a positive finite number are unmapped. Refuses an empty or
// non-positive scale, a reference key without a degree or frequency, and a
// reference outside 1e-6..1e6 Hz.
// Control thread.
std::expected<KeyTable, PatchAdmissionError> build_key_table(const TuningDocument& tuning);

}  // namespace corvina::synth
