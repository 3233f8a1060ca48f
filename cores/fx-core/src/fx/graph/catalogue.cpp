/*
 * Holds the parameter ranges of every effect kind in one constant table and hands out copies
 * fitted to a use. effect_parameters cuts a kind's rows out of the table and adjusts them to the
 * node's settings, at_rate then narrows a descriptor to a sample rate, and fit brings a single
 * value into the resulting range. The table itself is never changed, so the adjustments live only
 * in the returned copies.
 */
#include "fx/graph/catalogue.hpp"

#include <array>
#include <cmath>

namespace corvina::fx {
namespace {

using Id = EffectParameterId;
// Equals 0.45 * 384000, the cap at_rate applies at the highest rate effect_rate_valid accepts, so
// the table bound does not cut below that cap at a lower rate.
constexpr double kNyquistRow = 172800.0;

// Lets the table be written as one line per parameter; stepped is named only by rows that take
// whole numbers.
constexpr EffectParameterDescriptor row(std::string_view name, std::string_view unit, double min, double max,
                                        double def, double smoothing, Id id, bool stepped = false) {
  return {name, unit, min, max, def, smoothing, id, stepped};
}

// Row positions of each kind's list in the table below.
constexpr std::array<EffectParameterDescriptor, 45> kTable{{
    // gain (0..1), mixer uses row 0 alone
    row("Level", "linear", 0, 4, 1, 10, Id::level),
    row("Stereo balance", "linear", -1, 1, 0, 10, Id::pan),
    // equalizer (2..4)
    row("Frequency", "Hz", 20, kNyquistRow, 1000, 5, Id::frequency),
    row("Gain", "dB", -24, 24, 0, 5, Id::gain_db),
    row("Q", "Q", 0.1, 24, 0.707, 5, Id::q),
    // echo (5..10)
    row("Delay", "ms", 0, 5000, 350, 0, Id::delay_ms),
    row("Feedback", "linear", 0, 0.98, 0.35, 15, Id::feedback),
    row("Dry/wet", "linear", 0, 1, 0.25, 15, Id::mix),
    row("Feedback lowpass", "Hz", 200, kNyquistRow, 4500, 5, Id::damping_hz),
    row("Delay time constant", "ms", 0, 5000, 80, 0, Id::slew_ms),
    row("Ping pong", "boolean", 0, 1, 0, 0, Id::ping_pong, true),
    // reverb (11..14)
    row("Feedback decay", "linear", 0, 0.999, 0.8, 10, Id::decay),
    row("Damping", "linear", 0, 0.999, 0.4, 10, Id::damping),
    row("Dry/wet", "linear", 0, 1, 0.3, 10, Id::mix),
    row("Predelay", "ms", 0, 200, 20, 10, Id::predelay_ms),
    // stereo_width (15)
    row("Stereo width", "linear", 0, 2, 1, 10, Id::width),
    // linked_bus_dynamics (16..24)
    row("Compressor", "boolean", 0, 1, 0, 0, Id::compressor_enabled, true),
    row("Threshold", "dBFS", -120, 0, -20, 0, Id::threshold_db),
    row("Ratio", "ratio", 1, 100, 4, 0, Id::ratio),
    row("Attack", "ms", 0.01, 1000, 10, 0, Id::attack_ms),
    row("Compressor release", "ms", 1, 5000, 120, 0, Id::release_ms),
    row("Knee", "dB", 0, 48, 6, 0, Id::knee_db),
    row("Makeup", "dB", -24, 48, 0, 0, Id::makeup_db),
    row("Sample ceiling", "linear", 0.01, 1, 0.95, 0, Id::ceiling),
    row("Peak-guard release", "ms", 1, 5000, 60, 0, Id::peak_release_ms),
    // compressor (25..31)
    row("Threshold", "dBFS", -120, 0, -20, 0, Id::threshold_db),
    row("Ratio", "ratio", 1, 100, 4, 0, Id::ratio),
    row("Attack", "ms", 0.01, 1000, 10, 0, Id::attack_ms),
    row("Compressor release", "ms", 1, 5000, 120, 0, Id::release_ms),
    row("Knee", "dB", 0, 48, 6, 0, Id::knee_db),
    row("Makeup", "dB", -24, 48, 0, 0, Id::makeup_db),
    row("Parallel dry/wet", "linear", 0, 1, 1, 10, Id::mix),
    // soft_clipper (32..33)
    row("Drive", "dB", -24, 60, 0, 0, Id::drive_db),
    row("Output gain", "linear", 0, 4, 1, 0, Id::level),
    // chorus (34..40)
    row("Voices", "voices", 1, 4, 3, 0, Id::voices, true),
    row("LFO rate", "Hz", 0.01, 16, 0.8, 0, Id::lfo_rate_hz),
    row("Depth", "linear", 0, 1, 0.5, 0, Id::depth),
    row("Voice phase spread", "linear", 0, 1, 0.7, 0, Id::spread),
    row("Dry/wet", "linear", 0, 1, 0.35, 0, Id::mix),
    row("Base delay", "ms", 1, 30, 14, 0, Id::base_delay_ms),
    row("Maximum excursion", "ms", 0, 12, 6, 0, Id::max_depth_ms),
    // phaser (41..44)
    row("LFO rate", "Hz", 0.01, 16, 0.3, 0, Id::lfo_rate_hz),
    row("Depth", "linear", 0, 1, 0.8, 0, Id::depth),
    row("Feedback", "linear", -0.95, 0.95, 0.5, 0, Id::feedback),
    row("Dry/wet", "linear", 0, 1, 0.6, 0, Id::mix),
}};

// A slice of kTable: count rows starting at first. Inserting or removing a row shifts the start of
// every later slice, so the ranges below have to be changed together with the table. Slices may
// overlap, as gain and mixer do on row 0.
struct Rows {
  std::size_t first = 0;
  std::size_t count = 0;
};

// One entry per kind, in kind index order.
constexpr std::array<Rows, kEffectKindCount> kKindRows{{
    {0, 0},   // input
    {0, 2},   // gain
    {0, 1},   // mixer
    {2, 3},   // equalizer
    {5, 6},   // echo
    {11, 4},  // reverb
    {15, 1},  // stereo_width
    {16, 9},  // linked_bus_dynamics
    {25, 7},  // compressor
    {32, 2},  // soft_clipper
    {34, 7},  // chorus
    {41, 4},  // phaser
}};
static_assert(kKindRows.size() == kEffectKindCount, "one row range per effect kind");

}  // namespace

// The span views constant storage, so it stays valid for the life of the program.
std::span<const EffectParameterDescriptor> effect_parameter_table() noexcept { return kTable; }

// Copies the kind's slice, then edits the copy by position. The edits therefore depend on the row
// order: Gain has to stay second in the equalizer rows and Delay first in the echo rows.
std::vector<EffectParameterDescriptor> effect_parameters(const EffectNodeKind& kind) {
  const Rows rows = kKindRows[static_cast<std::size_t>(kind.kind)];
  std::vector<EffectParameterDescriptor> list(kTable.begin() + static_cast<std::ptrdiff_t>(rows.first),
                                              kTable.begin() + static_cast<std::ptrdiff_t>(rows.first + rows.count));
  if (kind.kind == EffectKind::equalizer &&
      (kind.mode_eq == EqBandKind::lowpass || kind.mode_eq == EqBandKind::highpass)) {
    // Leaves Frequency and Q, so a Gain given to such a node is not found in the list and compile
    // refuses it.
    list.erase(list.begin() + 1);  // no Gain for the pass shapes
  }
  if (kind.kind == EffectKind::echo) {
    const double capacity = static_cast<double>(kind.maximum_delay_ms);
    list[0].max = capacity;
    // The default must not exceed the new maximum: a capacity of 200 ms gives a default of 200,
    // one of 2000 keeps 350.
    list[0].default_value = capacity < 350.0 ? capacity : 350.0;
  }
  return list;
}

// Works on a copy and fails for a bad rate or an empty range. The limits are moved first and the
// default is clamped last, since the new limits can exclude it: at 8000 Hz the cap is 3600, so the
// echo's lowpass default of 4500 becomes 3600.
std::expected<EffectParameterDescriptor, EffectGraphError> EffectParameterDescriptor::at_rate(
    float sample_rate) const {
  if (!effect_rate_valid(sample_rate)) return std::unexpected(EffectGraphError::of(EffectGraphErrorKind::InvalidSampleRate));
  EffectParameterDescriptor fitted = *this;
  const double rate = static_cast<double>(sample_rate);
  if (id == Id::frequency || id == Id::damping_hz) {
    const double cap = 0.45 * rate;
    // A NaN maximum fails every comparison, so it is tested for separately and replaced by the
    // cap.
    if (std::isnan(fitted.max) || fitted.max > cap) fitted.max = cap;
  }
  // One frame in milliseconds, 0.125 at 8000 Hz.
  if (id == Id::delay_ms) fitted.min = 1000.0 / rate;
  if (!std::isfinite(fitted.max) || fitted.max < fitted.min) {
    return std::unexpected(EffectGraphError::invalid("invalid physical parameter range"));
  }
  double d = fitted.default_value;
  if (d < fitted.min) d = fitted.min;
  if (d > fitted.max) d = fitted.max;
  fitted.default_value = d;
  return fitted;
}

// Clamps before rounding. The stepped rows have whole-number limits, so the rounded result stays
// in range: with 1..4 voices, 2.6 gives 3 and 7 gives 4.
double EffectParameterDescriptor::fit(double value) const noexcept {
  const double v = std::fmin(max, std::fmax(min, value));
  return stepped ? std::round(v) : v;
}

}  // namespace corvina::fx
