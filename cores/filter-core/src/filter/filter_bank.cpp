/*
 * Splits a signal into parallel bands, each made of two filter stages in series. Parameters are
 * sanitized, compared with the stored set and turned into cutoffs and gains only where something
 * changed. Audio then runs sample by sample through the sections, whose filter state carries over
 * between calls. A bank comes from make, which tunes all sections before first use.
 */
#include "filter/filter_bank.hpp"

#include <cmath>
#include <cstring>
#include "sync/float_rules.hpp"

namespace corvina::filter {

namespace {

// Two equal band stages in series narrow the band by this factor, so lowering each stage's Q by it
// restores the requested width. A q of 7 becomes about 4.5 per stage.
constexpr float kBandQScale = 0.64359426f;  // sqrt(√2 − 1)
// These two Q values in series give a fourth-order Butterworth response for the outer sections.
constexpr float kButterworthQ1 = 0.5411961f;
constexpr float kButterworthQ2 = 1.306563f;
constexpr float kLimit = 1e6f;

float band_frequency(const FilterBankParams& p, std::size_t section) noexcept {
  if (section == 0) return p.low_cutoff;
  if (section == kFilterBankBands - 1) return p.high_cutoff;
  return p.centres[section - 1];
}

float limited(float v) noexcept {
  // This test comes first because NaN fails both comparisons below and would pass through.
  if (!std::isfinite(v)) return 0.0f;
  return v < -kLimit ? -kLimit : (v > kLimit ? kLimit : v);
}

void flush(Svf32& s) noexcept {
  // Decaying state is zeroed well before it reaches the subnormal floats below about 1.2e-38,
  // which can be slow to compute with.
  if (std::fabs(s.ic1) < 1e-30f) s.ic1 = 0.0f;
  if (std::fabs(s.ic2) < 1e-30f) s.ic2 = 0.0f;
}

float section_tick(FilterBankSection& section, float x) noexcept {
  auto pick = [&](const SvfOutputs<float>& o) {
    switch (section.kind) {
      case FilterBankKind::Lowpass:
        return o.low;
      case FilterBankKind::Bandpass:
        return section.gain * o.band;
      case FilterBankKind::Highpass:
        return o.high;
    }
    return o.low;
  };
  // The gain is applied in both stages, so a band section carries it squared.
  const float a = pick(section.first.tick(x));
  flush(section.first);
  const float b = pick(section.second.tick(a));
  flush(section.second);
  return b;
}

}  // namespace

FilterBankParams FilterBankParams::sanitized(float rate) const noexcept {
  const FilterBankParams defaults{};
  // The ceiling follows the rate: 21600 at 48000, but 3600 at 8000.
  const float top = 0.45f * rate;
  FilterBankParams out;
  for (std::size_t i = 0; i < kFilterBankCentres; ++i) {
    out.centres[i] = sync::finite_or_clamp(centres[i], defaults.centres[i], 20.0f, top);
  }
  out.shift = sync::finite_or_clamp(shift, 0.0f, -192.0f, 192.0f);
  out.q = sync::finite_or_clamp(q, 7.0f, 0.5f, 32.0f);
  out.spacing = sync::finite_or_clamp(spacing, 1.0f, 0.25f, 4.0f);
  out.low_cutoff = sync::finite_or_clamp(low_cutoff, 100.0f, 20.0f, top);
  out.high_cutoff = sync::finite_or_clamp(high_cutoff, 7500.0f, 20.0f, top);
  return out;
}

bool FilterBankParams::same_bits(const FilterBankParams& other) const noexcept {
  // Comparing bits lets a NaN equal itself, but tells 0.0 from -0.0.
  return std::memcmp(this, &other, sizeof(FilterBankParams)) == 0;
}

FilterBank FilterBank::make(float rate) noexcept {
  FilterBank bank;
  bank.rate_ = std::isfinite(rate) ? (rate < 8000.0f ? 8000.0f : (rate > 1536000.0f ? 1536000.0f : rate)) : 48000.0f;
  for (std::size_t i = 0; i < kFilterBankBands; ++i) {
    auto& s = bank.sections_[i];
    s.first = Svf32::make(bank.rate_);
    s.second = Svf32::make(bank.rate_);
    s.kind = i == 0 ? FilterBankKind::Lowpass
                    : (i == kFilterBankBands - 1 ? FilterBankKind::Highpass : FilterBankKind::Bandpass);
  }
  const FilterBankParams sane = FilterBankParams{}.sanitized(bank.rate_);
  // Forced, because no cutoff has been computed yet and a plain comparison with params_ could skip
  // sections.
  bank.retune(sane, true);
  bank.params_ = sane;
  return bank;
}

void FilterBank::update(const FilterBankParams& params) noexcept {
  if (params.same_bits(params_)) return;
  const FilterBankParams sane = params.sanitized(rate_);
  // Different input can sanitize to the stored values, such as a shift of 500 when 192 is already
  // set.
  if (sane.same_bits(params_)) return;
  // Shift and spacing move all sections. params_ is stored afterwards because retune compares
  // against the old values.
  retune(sane, sane.shift != params_.shift || sane.spacing != params_.spacing);
  params_ = sane;
}

void FilterBank::retune(const FilterBankParams& next, bool force_all) noexcept {
  const double t = std::exp2(static_cast<double>(next.shift) / 12.0);
  const bool q_changed = next.q != params_.q;
  for (std::size_t i = 0; i < kFilterBankBands; ++i) {
    const float f_next = band_frequency(next, i);
    const bool moved = f_next != band_frequency(params_, i);
    const bool band = i != 0 && i != kFilterBankBands - 1;
    // A change of q alone retunes just the band sections and reuses their stored cutoffs.
    if (!force_all && !moved && !(band && q_changed)) continue;
    if (force_all || moved) {
      double f = static_cast<double>(f_next);
      // Spacing stretches distances from 1000 on a log scale: with spacing 2, 2000 becomes 4000. A
      // shift of 12 then doubles it to 8000, before the clamp.
      if (next.spacing != 1.0f) f = 1000.0 * std::pow(f / 1000.0, static_cast<double>(next.spacing));
      const double top = 0.45 * static_cast<double>(rate_);
      double c = f * t;
      c = c < 20.0 ? 20.0 : (c > top ? top : c);
      section_cutoffs_[i] = static_cast<float>(c);
    }
    auto& s = sections_[i];
    const float c = section_cutoffs_[i];
    if (band) {
      const float q = kBandQScale * next.q;
      s.gain = 1.0f / q;
      s.first.set_cutoff_q(c, q);
      s.second.set_cutoff_q(c, q);
    } else {
      s.first.set_cutoff_q(c, kButterworthQ1);
      s.second.set_cutoff_q(c, kButterworthQ2);
    }
  }
}

FilterBankOutputs FilterBank::process(float x) noexcept {
  // Limiting the input first keeps a NaN or infinity out of the recursive state, where it could
  // persist.
  x = limited(x);
  FilterBankOutputs out{};
  for (std::size_t i = 0; i < kFilterBankBands; ++i) out[i] = limited(section_tick(sections_[i], x));
  return out;
}

FilterBankOutputs FilterBank::apply_gains(const FilterBankOutputs& outputs,
                                          const std::array<float, kFilterBankBands>& gains) noexcept {
  FilterBankOutputs out{};
  for (std::size_t i = 0; i < kFilterBankBands; ++i) out[i] = outputs[i] * sync::finite_or_clamp(gains[i], 0.0f, -4.0f, 4.0f);
  return out;
}

float FilterBank::sum(const FilterBankOutputs& outputs) noexcept {
  float s = 0.0f;
  for (float v : outputs) s += v;
  return s;
}

void FilterBank::reset() noexcept {
  for (auto& s : sections_) {
    s.first.reset();
    s.second.reset();
  }
}

}  // namespace corvina::filter
