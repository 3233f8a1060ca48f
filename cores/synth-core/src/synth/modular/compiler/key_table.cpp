/*
 * Builds a 128-key table of weights and frequencies from one of three kinds of tuning. Equal
 * temperament and explicit frequencies are filled in directly, while a scale goes from key to
 * degree, from degree to cents and from cents to hertz relative to the reference key. A key that
 * gets no usable frequency is skipped and keeps its table defaults, whereas a bad scale or
 * reference refuses the whole tuning.
 */
#include "synth/modular/compiler/key_table.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvina::synth {
namespace {

// Rounds towards minus infinity, where C++ division truncates: -1 over 12 gives -1, not 0. With a
// positive divisor the remainder a - q * b then stays in 0..b-1, which the callers use as an
// index.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool reference_in_range(double hz) { return std::isfinite(hz) && hz >= 1e-6 && hz <= 1e6; }

PatchAdmissionError refusal(std::string text) { return PatchAdmissionError{std::move(text)}; }

// The scale degree key `key` maps to, ignoring the retuned key range.
std::optional<std::int64_t> degree_of(const KeyMapping& mapping, int key) {
  const std::int64_t offset = static_cast<std::int64_t>(key) - mapping.middle_key;
  if (mapping.degrees.empty()) return offset;
  const std::int64_t size = static_cast<std::int64_t>(mapping.degrees.size());
  const std::int64_t repeat = floor_div(offset, size);
  // With 12 entries, a formal octave of 7 and middle key 60, key 59 has offset -1, repeat -1 and
  // entry 11; if that entry is 6, the degree is -7 + 6 = -1.
  const std::optional<std::int32_t>& entry = mapping.degrees[static_cast<std::size_t>(offset - repeat * size)];
  if (!entry) return std::nullopt;
  return repeat * mapping.formal_octave + *entry;
}

std::expected<KeyTable, PatchAdmissionError> scale_table(const TuningScale& scale, const KeyMapping& mapping) {
  if (scale.intervals.empty()) return std::unexpected(refusal("tuning scale has no intervals"));
  std::vector<double> cents;
  cents.reserve(scale.intervals.size());
  for (const ScaleInterval& interval : scale.intervals) {
    double value = interval.cents;
    if (interval.kind == ScaleInterval::Kind::Ratio) {
      if (interval.numerator == 0 || interval.denominator == 0)
        return std::unexpected(refusal("tuning scale ratio must have a non-zero numerator and denominator"));
      // Ratios become cents so that both interval kinds add up alike: 3/2 is about 701.96 cents.
      value = 1200.0 * std::log2(static_cast<double>(interval.numerator) / static_cast<double>(interval.denominator));
    }
    if (!std::isfinite(value)) return std::unexpected(refusal("tuning scale interval is not finite"));
    cents.push_back(value);
  }
  const double period = cents.back();
  if (!(period > 0.0)) return std::unexpected(refusal("tuning scale period must rise"));
  const std::int64_t steps = static_cast<std::int64_t>(cents.size());
  // Step 0 is the start of a period and is not in the list, hence the shift by one. With twelve
  // steps of 100 cents, degree -1 is period -1, step 11: -1200 + 1100 = -100.
  auto cents_of = [&](std::int64_t degree) {
    const std::int64_t periods = floor_div(degree, steps);
    const std::int64_t step = degree - periods * steps;
    return static_cast<double>(periods) * period + (step == 0 ? 0.0 : cents[static_cast<std::size_t>(step - 1)]);
  };

  if (!reference_in_range(mapping.reference_hz))
    return std::unexpected(refusal("tuning reference frequency must lie within 1e-6..1e6 Hz"));
  // The reference key needs a degree but need not lie within first_key..last_key, so a key that
  // does not play can still anchor the pitch.
  const std::optional<std::int64_t> reference = degree_of(mapping, mapping.reference_key);
  if (!reference)
    return std::unexpected(
        refusal("tuning reference key " + std::to_string(mapping.reference_key) + " has no scale degree"));
  const double reference_cents = cents_of(*reference);

  KeyTable table;
  table.default_reference_hz = mapping.reference_hz;
  for (int key = mapping.first_key; key <= mapping.last_key && key < 128; ++key) {
    const std::optional<std::int64_t> degree = degree_of(mapping, key);
    if (!degree) continue;
    // The reference key itself gets an exponent of 0 and so exactly reference_hz; a key 1200 cents
    // above a 440 Hz reference gets 880.
    const double hz = mapping.reference_hz * std::exp2((cents_of(*degree) - reference_cents) / 1200.0);
    // An extreme degree can overflow to infinity or underflow to zero; only that key is dropped,
    // not the tuning.
    if (!std::isfinite(hz) || !(hz > 0.0)) continue;
    table.weights[static_cast<std::size_t>(key)] = 1.0;
    table.frequencies[static_cast<std::size_t>(key)] = hz;
  }
  return table;
}

}  // namespace

std::expected<KeyTable, PatchAdmissionError> build_key_table(const TuningDocument& tuning) {
  KeyTable table;
  switch (tuning.kind) {
    case TuningDocument::Kind::EqualTemperament:
      table.note_law = true;
      for (int key = 0; key < 128; ++key) {
        table.weights[static_cast<std::size_t>(key)] = 1.0;
        // Key 69 is 440 Hz; key 60 gives 440 * 2^(-9/12), about 261.63 Hz.
        table.frequencies[static_cast<std::size_t>(key)] = 440.0 * std::exp2((key - 69) / 12.0);
      }
      return table;
    case TuningDocument::Kind::Scale:
      return scale_table(tuning.scale, tuning.mapping);
    case TuningDocument::Kind::KeyFrequencies:
      // A list shorter than 128 leaves the remaining upper keys unmapped.
      for (std::size_t key = 0; key < 128 && key < tuning.frequencies_hz.size(); ++key) {
        const std::optional<double>& hz = tuning.frequencies_hz[key];
        if (!hz || !std::isfinite(*hz) || !(*hz > 0.0)) continue;
        table.weights[key] = 1.0;
        table.frequencies[key] = *hz;
      }
      // The range test must come first, since it guards the index into the weights.
      if (tuning.reference_key >= 128 || table.weights[tuning.reference_key] == 0.0)
        return std::unexpected(
            refusal("tuning reference key " + std::to_string(tuning.reference_key) + " has no frequency"));
      table.default_reference_hz = table.frequencies[tuning.reference_key];
      if (!reference_in_range(table.default_reference_hz))
        return std::unexpected(refusal("tuning reference frequency must lie within 1e-6..1e6 Hz"));
      return table;
  }
  // Reached only when the kind holds a value outside the three enumerators.
  return std::unexpected(refusal("unknown tuning kind"));
}

}  // namespace corvina::synth
