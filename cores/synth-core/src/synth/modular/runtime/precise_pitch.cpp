/*
 * Carries a voice's pitch from the delivered note to a frequency in binary64. PitchDelivery::make
 * decides once whether a glide record exists, deliver_note stores the note and sets up the glide,
 * and step advances it, adds bend and tuning, and returns a clamped frequency. A moving glide is
 * measured in semitones from its anchor; a settled pitch comes from the note's own frequency and
 * offset. The settled flag says which form holds, and both deliver_note and step rely on it.
 */
#include "synth/modular/runtime/precise_pitch.hpp"

#include <bit>
#include <cmath>
#include <numbers>

#include "dsp/numerics/float_bits.hpp"
#include "sync/fatal.hpp"

namespace corvina::synth {

namespace {

// Rise and fall must both be in range, and NaN or infinity is refused. Laws other than linear and
// exponential pass without a look at their times.
bool times_admitted(const VoiceConfiguration& c) noexcept {
  const auto within = [](float v, float lo, float hi) { return std::isfinite(v) && v >= lo && v <= hi; };
  switch (c.glide_law) {
    case kGlideLinear:
      return within(c.rise, 0.0f, 1e9f) && within(c.fall, 0.0f, 1e9f);
    case kGlideExponential:
      return within(c.rise, 0.01f, 60000.0f) && within(c.fall, 0.01f, 60000.0f);
    default:
      return true;
  }
}

// 2^(s/12) times the base, skipping the power for s = 0.
double transposed(double base, double semitones) noexcept {
  return semitones == 0.0 ? base : base * std::exp2(semitones / 12.0);
}

// 12·log2(n/anchor); near the anchor through log1p, which keeps an octave exact.
double semitones_between(double n, double anchor) noexcept {
  // Equal frequencies give exactly 0, which deliver_note takes as nothing to glide. For n = 880
  // and anchor = 440 the argument is 1, so the result is 12.
  if (n >= anchor / 2.0 && n <= 2.0 * anchor) return 12.0 * std::log1p((n - anchor) / anchor) / std::numbers::ln2;
  return 12.0 * std::log2(n / anchor);
}

double finite_or_zero(double x) noexcept { return std::isfinite(x) ? x : 0.0; }

}  // namespace

namespace precise_pitch {

VoiceConfiguration admitted_configuration(const VoiceConfiguration& configuration) noexcept {
  return times_admitted(configuration) ? configuration : VoiceConfiguration::defaults();
}

GlideState glide_state(const VoiceConfiguration& c, float graph_rate) noexcept {
  const GlideKind kind = c.glide_law == kGlideExponential ? GlideKind::Exponential : GlideKind::Linear;
  const GlideSettings times = c.glide_law == kGlideOff ? GlideSettings{24.0f, 36.0f, 0.0f}
                                                       : GlideSettings{c.rise, c.fall, 0.0f};
  return SlewNode::make(kind, times, graph_rate);
}

double compensated_sum3(double a, double b, double c) noexcept {
  // Adding the error terms could turn a sum of negative zeros into +0.0, hence the early return.
  if (a == 0.0 && b == 0.0 && c == 0.0) return a + b + c;
  // For 1e16 + 1 - 1e16 the first head is 1e16 and its tail 1; the second head is 0, so the result
  // is 1 where the plain sum gives 0.
  const dsp::TwoTerm first = dsp::two_sum(a, b);
  const dsp::TwoTerm second = dsp::two_sum(first.head, c);
  return second.head + (first.tail + second.tail);
}

double deliver_note(PitchDelivery& state, std::uint8_t key, bool legato, double frequency,
                    double offset_semitones) noexcept {
  // An unusable frequency is replaced by 440 and not clamped, whereas a finite offset is clamped
  // to ±96 and only a non-finite one becomes 0.
  const double f = std::isfinite(frequency) && frequency >= 1e-6 && frequency <= 1e6 ? frequency : 440.0;
  const double o = std::isfinite(offset_semitones) ? std::fmin(96.0, std::fmax(-96.0, offset_semitones)) : 0.0;
  if (PreciseGlide* g = state.glide.get()) {
    // Where the pitch stands now, without bend or tuning. It must be read before the glide and
    // note fields are overwritten: state still holds the previous note here.
    const double previous =
        g->settled ? transposed(state.frequency, state.offset_semitones) : transposed(g->anchor, g->current);
    g->legato = legato;
    const double n = transposed(f, o);
    // The first note has nothing to glide from. After that, application 0 glides on every note and
    // any other value only on legato ones.
    const bool glides = g->started && g->configuration.glide_law != kGlideOff &&
                        (legato || g->configuration.glide_application == 0);
    if (glides) {
      // From 440 to 880 the anchor is 440 and start is 12. If a new note arrives at current = 6,
      // its anchor becomes about 622.25, so the pitch continues without a jump.
      g->anchor = previous;
      g->start = semitones_between(n, g->anchor);
      g->settled = g->start == 0.0;
    } else {
      g->anchor = n;
      g->start = 0.0;
      g->settled = true;
    }
    // The distance now counts from the new anchor, so the law restarts at 0 and drops the rounding
    // compensation of its old value.
    g->current = 0.0;
    g->law.value = 0.0;
    g->law.compensation = 0.0;
    g->started = true;
  }
  state.frequency = f;
  state.offset_semitones = o;
  state.note_pitch = static_cast<double>(key < 127 ? key : 127) + o;
  return state.note_pitch;
}

}  // namespace precise_pitch

PitchDelivery PitchDelivery::make(std::optional<VoiceConfiguration> configuration, float graph_rate) {
  PitchDelivery state;
  // Without a glide record, deliver_note only stores the note and step treats the pitch as
  // settled.
  if (!configuration || !configuration->present()) return state;
  auto glide = std::make_unique<PreciseGlide>();
  // Must precede glide_state, which derives the law's state from the admitted times.
  glide->configuration = precise_pitch::admitted_configuration(*configuration);
  glide->law = precise_pitch::glide_state(glide->configuration, graph_rate);
  state.glide = std::move(glide);
  return state;
}

double PitchDelivery::step(double bend, double tuning) noexcept {
  bend = finite_or_zero(bend);
  tuning = finite_or_zero(tuning);
  double base = frequency;
  double semitones = 0.0;
  bool settled_pitch = true;
  if (PreciseGlide* g = glide.get()) {
    const bool off = g->configuration.glide_law == kGlideOff;
    const bool idle = off || (g->configuration.glide_application == 1 && !g->legato);
    const double goal = std::isfinite(g->start) ? std::fmin(1e6, std::fmax(-1e6, g->start)) : 0.0;
    if (idle) {
      g->law.compensation = 0.0;
      g->law.value = goal;
    } else {
      // The direction is chosen anew at each step: a goal of 12 from 0 uses the rise coefficient,
      // a goal of -12 the fall.
      const double k = goal >= g->law.value ? g->law.rise_coefficient : g->law.fall_coefficient;
      g->law.value = glide_law::step(k, g->law.kind, g->law.compensation, g->law.value, goal);
    }
    g->current = g->law.value;
    // A glide ends only when the law lands on start bit for bit. From then on the note's own
    // frequency is the base, so no rounding from the anchor form remains.
    g->settled = off || idle || std::bit_cast<std::uint64_t>(g->current) == std::bit_cast<std::uint64_t>(g->start);
    if (!g->settled) {
      base = g->anchor;
      semitones = precise_pitch::compensated_sum3(g->current, bend, tuning);
      settled_pitch = false;
    }
  }
  if (settled_pitch) semitones = precise_pitch::compensated_sum3(offset_semitones, bend, tuning);
  const std::uint64_t b = std::bit_cast<std::uint64_t>(base), s = std::bit_cast<std::uint64_t>(semitones);
  // The all-ones initial key is a NaN pattern, which a finite base cannot match, so the first step
  // computes.
  if (b == cached_base && s == cached_semitones) return cached_frequency;
  cached_base = b;
  cached_semitones = s;
  const double f = std::isfinite(semitones) ? transposed(base, semitones) : base;
  // A non-finite sum falls back to the base alone. The clamp then bounds overflow at 1e6 and
  // underflow at 1e-6.
  cached_frequency = std::isnan(f) ? 1e-6 : std::fmin(1e6, std::fmax(1e-6, f));
  return cached_frequency;
}

void PitchDelivery::copy_checkpoint(PitchDelivery& d, const PitchDelivery& s) noexcept {
  // The glide is copied into the record the destination already owns, which avoids an allocation
  // but requires both sides to have one or both to have none.
  if ((d.glide != nullptr) != (s.glide != nullptr))
    sync::fatal("internal error: entered unreachable code: one pitch topology owns the cold checkpoint shape");
  d.frequency = s.frequency;
  d.offset_semitones = s.offset_semitones;
  d.note_pitch = s.note_pitch;
  d.cached_base = s.cached_base;
  d.cached_semitones = s.cached_semitones;
  d.cached_frequency = s.cached_frequency;
  if (s.glide) *d.glide = *s.glide;
}

}  // namespace corvina::synth
