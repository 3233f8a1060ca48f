#pragma once
// Fourteen-band analysis bank: a lowpass band, twelve bandpass bands and a
// highpass band, each a cascade of two Svf32 sections, all fed the same
// input. The edge bands are fourth-order Butterworth (Q 0.5411961 and
// 1.306563); each bandpass stage is normalised by 1/Q.
#include <array>
#include <cstdint>

#include "filter/svf.hpp"

namespace corvina::filter {

inline constexpr std::size_t kFilterBankBands = 14;
inline constexpr std::size_t kFilterBankCentres = 12;

struct FilterBankParams {
  std::array<float, kFilterBankCentres> centres{125.0f, 175.0f, 250.0f, 350.0f, 500.0f, 700.0f,
                                                1000.0f, 1400.0f, 2000.0f, 2800.0f, 4000.0f, 5600.0f};
  float shift = 0.0f;    // semitones
  float q = 7.0f;
  float spacing = 1.0f;  // exponent of the spacing around 1 kHz
  float low_cutoff = 100.0f;
  float high_cutoff = 7500.0f;

  // Non-finite → default, then each range (frequencies 20..0.45·rate).
  FilterBankParams sanitized(float rate) const noexcept;
  // Bitwise, so that a NaN field compares equal to itself.
  bool same_bits(const FilterBankParams& other) const noexcept;
};

enum class FilterBankKind : std::uint8_t { Lowpass = 0, Bandpass = 1, Highpass = 2 };

struct FilterBankSection {
  float gain = 1.0f;
  Svf32 first{};
  Svf32 second{};
  FilterBankKind kind = FilterBankKind::Bandpass;
};

using FilterBankOutputs = std::array<float, kFilterBankBands>;

class FilterBank {
 public:
  // any thread; no alloc. Non-finite rate 48000, clamped 8000..1536000.
  static FilterBank make(float rate) noexcept;

  // audio thread; no alloc, no lock. Retunes only what changed.
  void update(const FilterBankParams& params) noexcept;
  FilterBankOutputs process(float x) noexcept;
  // Gains limited to ±4, a non-finite gain counting 0.
  static FilterBankOutputs apply_gains(const FilterBankOutputs& outputs,
                                       const std::array<float, kFilterBankBands>& gains) noexcept;
  static float sum(const FilterBankOutputs& outputs) noexcept;
  void reset() noexcept;
  void copy_state_from(const FilterBank& source) noexcept { *this = source; }

  const std::array<FilterBankSection, kFilterBankBands>& sections() const noexcept { return sections_; }
  const std::array<float, kFilterBankBands>& section_cutoffs() const noexcept { return section_cutoffs_; }
  const FilterBankParams& params() const noexcept { return params_; }
  float rate() const noexcept { return rate_; }

 private:
  void retune(const FilterBankParams& next, bool force_all) noexcept;

  std::array<FilterBankSection, kFilterBankBands> sections_{};
  float rate_ = 48000.0f;
  FilterBankParams params_{};
  std::array<float, kFilterBankBands> section_cutoffs_{};
};

}  // namespace corvina::filter
