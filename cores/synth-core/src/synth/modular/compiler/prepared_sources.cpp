#include "synth/modular/compiler/prepared_sources.hpp"

#include <bit>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <type_traits>
#include <vector>

#include "dsp/sample_sinc/kernel_table.hpp"
#include "sync/text.hpp"
#include "synth/wavetable/reconstruction/mixture/geometry_builder.hpp"

namespace corvina::synth {
namespace {

PatchAdmissionError wavetable_error(const WavetableAsset& asset, const std::string& what) {
  return PatchAdmissionError{sync::fill("wavetable {} {}", asset.id, what)};
}

std::expected<void, PatchAdmissionError> check_frames(const WavetableAsset& asset) {
  if (asset.frames.empty()) return std::unexpected(wavetable_error(asset, "has no frames"));
  if (asset.frames.size() > kMaxWavetableFrames)
    return std::unexpected(
        wavetable_error(asset, sync::fill("has {} frames; a wavetable holds at most 256", asset.frames.size())));
  const std::size_t length = asset.frames[0].size();
  for (std::size_t f = 0; f < asset.frames.size(); ++f) {
    const std::vector<float>& frame = asset.frames[f];
    if (frame.size() != length)
      return std::unexpected(wavetable_error(
          asset, sync::fill("frame {} has {} samples and frame 0 has {}", f, frame.size(), length)));
    if (length < 4 || length > kMaxWavetableFrameLength || !std::has_single_bit(length))
      return std::unexpected(wavetable_error(
          asset, sync::fill("frame {} has {} samples; a frame holds a power of two from 4 to 4096", f, length)));
    for (std::size_t n = 0; n < length; ++n)
      if (!std::isfinite(frame[n]))
        return std::unexpected(wavetable_error(asset, sync::fill("frame {} sample {} is not finite", f, n)));
  }
  return {};
}

// One period of the mean plus harmonics 1 .. `harmonics` of `spectrum`.
std::vector<float> resynthesise(double mean, const SpectralFrame& spectrum, std::uint64_t harmonics,
                                std::span<const double> cos_table, std::span<const double> sin_table) {
  const std::size_t length = cos_table.size();
  const std::size_t count = std::min<std::size_t>(harmonics, spectrum.harmonics.size());
  std::vector<float> out(length);
  for (std::size_t n = 0; n < length; ++n) {
    double sum = mean;
    for (std::size_t k = 1; k <= count; ++k) {
      const std::size_t r = (k * n) & (length - 1);
      const HarmonicCoefficients& a = spectrum.harmonics[k - 1];
      sum += 2.0 * (a.cosine * cos_table[r] - a.sine * sin_table[r]);
    }
    out[n] = static_cast<float>(sum);
  }
  return out;
}

PatchAdmissionError spectrum_error(const SpectrumAsset& asset, const std::string& what) {
  return PatchAdmissionError{sync::fill("spectrum {} {}", asset.id, what)};
}

}  // namespace

std::expected<SpectralBank, PatchAdmissionError> build_spectral_bank(const SpectrumAsset& asset) {
  if (asset.frames.empty()) return std::unexpected(spectrum_error(asset, "has no frames"));
  SpectralBank bank;
  bank.frames.resize(asset.frames.size());
  for (std::size_t f = 0; f < asset.frames.size(); ++f) {
    for (std::size_t i = 0; i < asset.frames[f].size(); ++i) {
      const SpectrumPartial& partial = asset.frames[f][i];
      if (!std::isfinite(partial.ratio) || !std::isfinite(partial.level) || !std::isfinite(partial.phase))
        return std::unexpected(spectrum_error(asset, sync::fill("frame {} partial {} is not finite", f, i)));
      const double angle = 2.0 * std::numbers::pi * static_cast<double>(partial.phase);
      const double level = partial.level;
      bank.frames[f].push_back(
          SpectralEntry{level * std::cos(angle), level * std::sin(angle), partial.ratio, partial.level, partial.phase});
    }
  }
  return bank;
}

std::expected<WavetableBank, PatchAdmissionError> build_wavetable_bank(const WavetableAsset& asset) {
  if (auto checked = check_frames(asset); !checked) return std::unexpected(std::move(checked.error()));
  const std::size_t length = asset.frames[0].size();
  std::vector<double> cos_table(length), sin_table(length);
  for (std::size_t i = 0; i < length; ++i) {
    const double angle = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(length);
    cos_table[i] = std::cos(angle);
    sin_table[i] = std::sin(angle);
  }
  std::vector<std::uint64_t> counts;
  for (std::uint64_t h = length / 2 - 1; h >= 1; h /= 2) counts.push_back(h);

  WavetableBank bank;
  bank.levels.resize(counts.size());
  for (std::size_t v = 0; v < counts.size(); ++v) bank.levels[v].harmonics = counts[v];
  for (const std::vector<float>& frame : asset.frames) {
    long double total = 0.0L;
    for (float x : frame) total += x;
    const double mean = static_cast<double>(total / static_cast<long double>(length));
    auto spectrum = frame_spectrum(frame, counts[0]);
    // The frames were checked above, so the transform cannot refuse them.
    if (!spectrum) return std::unexpected(wavetable_error(asset, std::string(text(spectrum.error()))));
    for (std::size_t v = 0; v < counts.size(); ++v)
      bank.levels[v].frames.push_back(resynthesise(mean, *spectrum, counts[v], cos_table, sin_table));
  }
  return bank;
}

namespace {

// One plain shared bank per asset, in asset order, or the first refusal.
template <class Asset, class Build>
auto shared_banks(const std::vector<Asset>& assets, Build build)
    -> std::expected<std::vector<dsp::SharedHandle<typename std::invoke_result_t<Build, const Asset&>::value_type>>,
                     PatchAdmissionError> {
  using Bank = typename std::invoke_result_t<Build, const Asset&>::value_type;
  std::vector<dsp::SharedHandle<Bank>> banks;
  banks.reserve(assets.size());
  for (const Asset& asset : assets) {
    auto bank = build(asset);
    if (!bank) return std::unexpected(std::move(bank.error()));
    banks.emplace_back(std::make_shared<const Bank>(std::move(*bank)));
  }
  return banks;
}

}  // namespace

std::expected<PreparedSampleEntry, PatchAdmissionError> build_sample_entry(const SampleAsset& asset) {
  const auto refuse = [&](const std::string& what) {
    return std::unexpected(PatchAdmissionError::invalid_sampled_source(sync::fill("sample {} {}", asset.id, what)));
  };
  if (asset.channels != 1 && asset.channels != 2)
    return refuse(sync::fill("has {} channels; a sample has 1 or 2", static_cast<unsigned>(asset.channels)));
  if (asset.pcm.size() % asset.channels != 0)
    return refuse(sync::fill("has {} values, not a whole number of {}-channel frames", asset.pcm.size(),
                             static_cast<unsigned>(asset.channels)));
  const std::size_t frames = asset.pcm.size() / asset.channels;
  if (frames > kMaxSampleFrames)
    return refuse(sync::fill("has {} frames; a sample holds at most 33554432", frames));
  if (!(std::isfinite(asset.root_frequency) && asset.root_frequency > 0.0f))
    return refuse("has a root frequency that is not a finite positive number");
  std::vector<float> left(frames), right(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    left[i] = asset.pcm[i * asset.channels];
    right[i] = asset.pcm[i * asset.channels + asset.channels - 1];
  }
  auto base = PreparedSample::from_stereo(std::move(left), std::move(right), asset.sample_rate);
  if (!base) return refuse(sync::fill("cannot be prepared: {}", base.error().text()));
  return PreparedSampleEntry{
      sample_reduction::prepare(std::move(*base), asset.edge, asset.reduction, dsp::windowed_sinc_kernels()),
      static_cast<double>(asset.root_frequency)};
}

std::expected<void, PatchAdmissionError> build_prepared_sources(const PatchDocument& admitted,
                                                                ModularProgram& program) {
  std::vector<PreparedSampleEntry> samples;
  samples.reserve(admitted.samples.size());
  for (const SampleAsset& asset : admitted.samples) {
    auto entry = build_sample_entry(asset);
    if (!entry) return std::unexpected(std::move(entry.error()));
    samples.push_back(std::move(*entry));
  }
  if (admitted.wavetables.size() > kPlanMaxWavetables)
    return std::unexpected(PatchAdmissionError{
        sync::fill("patch has {} wavetables; a patch holds at most 16", admitted.wavetables.size())});
  auto built_banks = shared_banks(admitted.wavetables, build_wavetable_bank);
  if (!built_banks) return std::unexpected(std::move(built_banks.error()));
  std::vector<WavetableBankHandle>& banks = *built_banks;
  // Only the "moment20" law integrates the table, so only its assets pay for
  // a geometry.
  std::vector<std::shared_ptr<const MixtureGeometry>> geometries(admitted.wavetables.size());
  for (const CompiledNode& node : program.nodes) {
    if (node.kind.tag != NodeKindTag::Wavetable || node.source_law != PhaseSourceLaw::Moment20) continue;
    if (!node.asset_index || *node.asset_index >= banks.size())
      return std::unexpected(PatchAdmissionError{sync::fill("node {} names no wavetable", node.id)});
    const std::uint64_t slot = *node.asset_index;
    if (geometries[slot]) continue;
    auto geometry = build_mixture_geometry(*banks[slot].get());
    if (!geometry)
      return std::unexpected(wavetable_error(admitted.wavetables[slot],
                                             sync::fill("has no mixture geometry: {}", text(geometry.error()))));
    geometries[slot] = std::move(*geometry);
  }
  auto built_spectra = shared_banks(admitted.spectra, build_spectral_bank);
  if (!built_spectra) return std::unexpected(std::move(built_spectra.error()));
  std::vector<SpectralBankHandle>& spectra = *built_spectra;
  // A morph node reads its partial count from every frame it passes.
  for (const CompiledNode& node : program.nodes) {
    if (node.kind.tag != NodeKindTag::SpectralMorph) continue;
    if (!node.asset_index || *node.asset_index >= spectra.size())
      return std::unexpected(PatchAdmissionError{sync::fill("node {} names no spectrum", node.id)});
    const SpectrumAsset& asset = admitted.spectra[*node.asset_index];
    for (std::size_t f = 0; f < asset.frames.size(); ++f)
      if (asset.frames[f].size() < node.kind.count)
        return std::unexpected(spectrum_error(
            asset, sync::fill("frame {} holds {} of the {} partials node {} plays", f, asset.frames[f].size(),
                              static_cast<unsigned>(node.kind.count), node.id)));
  }
  program.resources.samples = std::move(samples);
  program.resources.spectral_banks = std::move(spectra);
  program.resources.wavetable_banks = std::move(banks);
  program.resources.wavetable_geometries = std::move(geometries);
  program.template_count = admitted.wavetables.size();
  return {};
}

}  // namespace corvina::synth
