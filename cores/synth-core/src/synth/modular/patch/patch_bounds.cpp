// The count bounds of a patch document: the whole lists first, then what
// shares one input or one parameter, then each list inside its owner.
#include "synth/modular/patch/patch_bounds.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "sync/text.hpp"
#include "synth/modular/patch/patch_document.hpp"

namespace corvina::synth {
namespace {

using Refusal = std::optional<PatchAdmissionError>;

// Leaves every field but the message at its default, so the kind stays Kind::Invalid. An engaged
// Refusal means the document is refused; nullopt means the check passed.
Refusal invalid(std::string text) { return PatchAdmissionError{std::move(text)}; }
// Counts about samples refuse through this factory, so they carry a different kind of error from
// the other bounds.
Refusal sampled(std::string text) { return PatchAdmissionError::invalid_sampled_source(std::move(text)); }

// The largest number of entries sharing one key, and that key.
template <class Key>
std::pair<Key, std::size_t> most_shared(std::vector<Key> keys) {
  // Sorting puts equal keys side by side, so one pass over the runs can count them. The vector is
  // taken by value, so the order of the caller's data is not disturbed.
  std::sort(keys.begin(), keys.end());
  // Value-initialised, so an empty list yields a count of 0, which passes any bound.
  std::pair<Key, std::size_t> most{};
  // Each turn handles one run of equal keys: for {5, 2, 5, 7}, sorted to {2, 5, 5, 7}, i goes 0,
  // 1, 3 and the result is key 5 with count 2.
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t end = i;
    while (end < keys.size() && keys[end] == keys[i]) ++end;
    // The strict comparison keeps the smallest key on a tie, so the refusal names the same key
    // whatever order the document lists its entries in.
    if (end - i > most.second) most = {keys[i], end - i};
    i = end;
  }
  return most;
}

// A route's target: the node and its parameter as the parameter map keys it
// (kind << 8 | index, the index only for the indexed kinds).
using ParameterTarget = std::pair<NodeId, std::uint16_t>;

ParameterTarget target_of(const ParameterKey& key) {
  const ParameterId id = key.parameter;
  // Kind 3 with index 5 packs to 0x0305 if the kind is indexed and to 0x0300 if not. Dropping the
  // index there makes routes that differ only in an unused index count as one target.
  return {key.node, static_cast<std::uint16_t>((id.kind << 8) | (id.indexed() ? id.index : 0))};
}

// Undoes the packing of target_of for the message: 0x0305 gives back kind 3 and index 5.
std::string parameter_text(const ParameterTarget& target) {
  const ParameterId id{static_cast<std::uint8_t>(target.second >> 8), static_cast<std::uint8_t>(target.second & 0xff)};
  return sync::fill("parameter {} of node {}", id.document_name(), target.first);
}

// Reads sizes only and returns the first excess. A list exactly at its bound passes.
Refusal list_lengths(const PatchDocument& d) {
  if (d.nodes.size() > kMaxPatchNodes)
    return invalid(sync::fill("patch has {} nodes; a voice holds at most {}", d.nodes.size(), kMaxPatchNodes));
  if (d.cables.size() > kMaxPatchCables)
    return invalid(sync::fill("patch has {} cables; a voice evaluates at most {}", d.cables.size(), kMaxPatchCables));
  if (d.modulations.size() > kMaxPatchModulations)
    return invalid(sync::fill("patch has {} modulation routes; a voice evaluates at most {}", d.modulations.size(),
                              kMaxPatchModulations));
  if (d.macros.size() > kMaxPatchMacros)
    return invalid(sync::fill("patch has {} macros; at most {} fit the macro slots", d.macros.size(), kMaxPatchMacros));
  // Macro routes are bounded as a sum over all macros: eight macros of 32 routes reach 256 and
  // pass, one route more is refused. The macro count is checked first, which keeps this loop
  // short.
  std::size_t macro_routes = 0;
  for (const PatchMacro& macro : d.macros) macro_routes += macro.routes.size();
  if (macro_routes > kMaxPatchMacroRoutes)
    return invalid(
        sync::fill("patch has {} macro routes; a voice follows at most {}", macro_routes, kMaxPatchMacroRoutes));
  if (d.wavetables.size() > kMaxPatchWavetables)
    return invalid(
        sync::fill("patch has {} wavetables; a patch holds at most {}", d.wavetables.size(), kMaxPatchWavetables));
  if (d.spectra.size() > kMaxPatchSpectra)
    return invalid(sync::fill("patch has {} spectra; a patch holds at most {}", d.spectra.size(), kMaxPatchSpectra));
  if (d.samples.size() > kMaxPatchSamples)
    return sampled(sync::fill("patch has {} samples; a patch holds at most {}", d.samples.size(), kMaxPatchSamples));
  return std::nullopt;
}

// Builds temporary key lists as long as the cables and routes, so it relies on list_lengths having
// bounded those already.
Refusal shared_terms(const PatchDocument& d) {
  std::vector<std::pair<NodeId, std::uint8_t>> inputs;
  inputs.reserve(d.cables.size());
  for (const PatchCable& cable : d.cables) inputs.emplace_back(cable.to.node, cable.to.port);
  // The most loaded input decides for all: if it has 64 cables or fewer, so has every other.
  if (const auto [input, n] = most_shared(std::move(inputs)); n > kMaxTermsPerInput)
    return invalid(sync::fill("input {} of node {} has {} cables; at most {} feed one input", input.second, input.first,
                              n, kMaxTermsPerInput));
  std::vector<ParameterTarget> targets;
  for (const PatchModulation& route : d.modulations) targets.push_back(target_of(route.target));
  if (const auto [target, n] = most_shared(std::move(targets)); n > kMaxTermsPerInput)
    return invalid(sync::fill("{} has {} modulation routes; at most {} reach one parameter", parameter_text(target), n,
                              kMaxTermsPerInput));
  // The vector was moved from above; clearing it makes sure it is empty before reuse. Modulation
  // and macro routes are counted apart, so one parameter may take 64 of each.
  targets.clear();
  for (const PatchMacro& macro : d.macros)
    for (const MacroRoute& route : macro.routes) targets.push_back(target_of(route.target));
  // Routes are pooled across macros: eight macros with nine routes each to one parameter make 72
  // and are refused, though no single macro exceeds 64.
  if (const auto [target, n] = most_shared(std::move(targets)); n > kMaxTermsPerInput)
    return invalid(sync::fill("{} has {} macro routes; at most {} reach one parameter", parameter_text(target), n,
                              kMaxTermsPerInput));
  return std::nullopt;
}

Refusal owned_lists(const PatchDocument& d) {
  // Both precisions' entries are added whatever precision the node declares, so neither list can
  // hide an excess in the other.
  for (const PatchNode& n : d.nodes)
    if (const std::size_t entries = n.parameters.binary32.size() + n.parameters.binary64.size();
        entries > kMaxParameterEntries)
      return invalid(sync::fill("node {} ({}) has {} parameter entries; a node holds at most {}", n.id,
                                n.kind.type_name(), entries, kMaxParameterEntries));
  // The frame count is checked before the frame lengths, so the inner loop runs at most 256 times
  // per table. Only the upper limit of a length is tested here: a frame of 5 samples passes.
  for (const WavetableAsset& asset : d.wavetables) {
    if (asset.frames.size() > kMaxWavetableFrames)
      return invalid(sync::fill("wavetable {} has {} frames; a wavetable holds at most {}", asset.id,
                                asset.frames.size(), kMaxWavetableFrames));
    for (std::size_t f = 0; f < asset.frames.size(); ++f)
      if (asset.frames[f].size() > kMaxWavetableFrameLength)
        return invalid(sync::fill("wavetable {} frame {} has {} samples; a frame holds a power of two from 4 to {}",
                                  asset.id, f, asset.frames[f].size(), kMaxWavetableFrameLength));
  }
  for (const SpectrumAsset& asset : d.spectra) {
    if (asset.frames.size() > kMaxSpectralFrames)
      return invalid(sync::fill("spectrum {} has {} frames; a spectrum holds at most {}", asset.id, asset.frames.size(),
                                kMaxSpectralFrames));
    for (std::size_t f = 0; f < asset.frames.size(); ++f)
      if (asset.frames[f].size() > kMaxSpectralPartials)
        return invalid(sync::fill("spectrum {} frame {} has {} partials; a frame holds at most {}", asset.id, f,
                                  asset.frames[f].size(), kMaxSpectralPartials));
  }
  // Frames count only in whole frames of one or two channels; any other
  // layout is refused where the sample is prepared.
  std::size_t sample_frames = 0;
  for (const SampleAsset& asset : d.samples) {
    // Skipping other channel counts also keeps a count of 0 out of the division below. Such a
    // sample adds nothing to the total.
    if (asset.channels != 1 && asset.channels != 2) continue;
    // Integer division drops an incomplete last frame: 7 values in two channels count as 3 frames.
    const std::size_t frames = asset.pcm.size() / asset.channels;
    if (frames > kMaxSampleFrames)
      return sampled(sync::fill("sample {} has {} frames; a sample holds at most {}", asset.id, frames,
                                kMaxSampleFrames));
    sample_frames += frames;  // each is at most 2^25
    // Checked after each addition, so the sum never passes 2^26 and cannot overflow. The message
    // gives the running total: with three samples of 20,000,000 frames, the second is refused at
    // 40,000,000.
    if (sample_frames > kMaxSampleFrames)
      return sampled(sync::fill("the patch's samples hold {} frames; a patch holds at most {}", sample_frames,
                                kMaxSampleFrames));
  }
  // The three tuning lists are checked whatever the tuning's kind, including those that kind does
  // not use.
  const TuningDocument& t = d.tuning;
  if (t.scale.intervals.size() > kMaxTuningEntries)
    return invalid(sync::fill("tuning scale has {} intervals; a scale holds at most {}", t.scale.intervals.size(),
                              kMaxTuningEntries));
  if (t.mapping.degrees.size() > kMaxTuningEntries)
    return invalid(sync::fill("tuning mapping has {} degrees; a mapping holds at most {}", t.mapping.degrees.size(),
                              kMaxTuningEntries));
  if (t.frequencies_hz.size() > kMaxTuningEntries)
    return invalid(sync::fill("tuning has {} key frequencies; a table holds at most {}", t.frequencies_hz.size(),
                              kMaxTuningEntries));
  return std::nullopt;
}

}  // namespace

namespace patch_gates {

// The order matters: list_lengths limits the work of the two later passes. Only the first refusal
// is returned, so a document with several excesses reports one at a time.
std::optional<PatchAdmissionError> bounds(const PatchDocument& d) {
  if (Refusal r = list_lengths(d)) return r;
  if (Refusal r = shared_terms(d)) return r;
  return owned_lists(d);
}

}  // namespace patch_gates
}  // namespace corvina::synth
