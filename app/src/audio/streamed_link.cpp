// The bank build's calls into the streamed piano, and the conversions from
// the routing tables into its records.
#include "audio/streamed_link.hpp"

#include "audio/bank.hpp"
#include "synth/api/streaming.hpp"

namespace corvina::app::streamed_link {
namespace {

// Copies field by field, so a field added to both records must be added here too or it keeps its
// default. `asset` passes through unchanged and keeps the numbering of the routing tables.
synth::PianoAuxLayer aux_layer(const AuxRegion& r) {
  synth::PianoAuxLayer out;
  out.asset = r.asset;
  out.tune = r.tune;
  out.pitch_keytrack = r.pitch_keytrack;
  out.volume = r.volume;
  out.amp_veltrack = r.amp_veltrack;
  out.rt_decay = r.rt_decay;
  out.root = r.root;
  out.key_low = r.key_low;
  out.key_high = r.key_high;
  out.velocity_low = r.velocity_low;
  out.velocity_high = r.velocity_high;
  return out;
}

std::vector<synth::PianoAuxLayer> aux_layers(const std::vector<AuxRegion>& regions) {
  std::vector<synth::PianoAuxLayer> out;
  out.reserve(regions.size());
  for (const auto& r : regions) out.push_back(aux_layer(r));
  return out;
}

std::vector<synth::PedalSample> pedal_samples(const std::vector<PedalSample>& samples) {
  std::vector<synth::PedalSample> out;
  out.reserve(samples.size());
  // The braces fill the target by position, so this line depends on `synth::PedalSample` declaring
  // the asset before the volume. The unqualified name in the parameter is the routing tables' own
  // type.
  for (const auto& s : samples) out.push_back(synth::PedalSample{s.asset, s.volume_db});
  return out;
}

}  // namespace

std::expected<std::uint64_t, std::string> attack_prefix_frames(std::uint32_t sample_rate) {
  return synth::prefix::attack_prefix_frames(sample_rate);
}

std::expected<void, std::string> check_asset_sample_rate(std::uint64_t frames, std::uint32_t sample_rate,
                                                         std::uint16_t channels) {
  return synth::prefix::check_asset_sample_rate(frames, sample_rate, channels);
}

std::expected<DecodedPrefix, std::string> decode_attack_prefix(const sync::FileDescriptor& root,
                                                               const std::string& relative, std::uint64_t frames,
                                                               std::uint32_t sample_rate, std::uint16_t channels,
                                                               std::uint64_t prefix_frames, std::uint64_t capacity,
                                                               std::uint64_t byte_budget) {
  auto decoded = synth::prefix::decode_attack_prefix(root, relative, frames, sample_rate, channels, prefix_frames, capacity, byte_budget);
  if (!decoded) return std::unexpected(decoded.error());
  DecodedPrefix out;
  // Both figures are read through `*decoded` before the move below empties it. `frames` is what
  // the decoded prefix really holds, which is not simply the requested `prefix_frames`.
  out.frames = (*decoded)->frame_count();
  out.sample_rate = (*decoded)->sample_rate();
  out.samples = std::move(*decoded);
  return out;
}

std::expected<synth::PianoAuxiliaries, std::string> build_auxiliaries(const RoutingTables& routes) {
  // Release and resonance lists have the same type, as do the two pedal lists, so the compiler
  // would not notice swapped arguments. The voice counts are fixed here and do not depend on the
  // routes.
  return synth::PianoAuxiliaries::build(aux_layers(routes.release), aux_layers(routes.resonance),
                                        pedal_samples(routes.pedal_down), pedal_samples(routes.pedal_up),
                                        synth::PianoAuxVoiceCounts{8, 4, 2});
}

// Only `routes.sustain` is read here. The release, resonance and pedal tables have to go through
// `build_auxiliaries` first, and its result is passed in and consumed. The inputs are taken by
// value because their parts are moved out.
std::expected<StreamedBank, std::string> build_bank(std::vector<StreamedAssetInput> inputs, const RoutingTables& routes,
                                                    synth::PianoAuxiliaries auxiliaries) {
  std::vector<synth::StreamedAsset> assets;
  assets.reserve(inputs.size());
  // A non-const reference, since the samples, the root and the relative path are moved out of each
  // input. Assets are appended in input order, so callers must supply the inputs in the order that
  // the asset numbers in the routes assume.
  for (auto& a : inputs) {
    assets.push_back(synth::StreamedAsset{std::make_shared<const std::filesystem::path>(a.path), std::move(a.prefix.samples),
                                          a.frames, a.sample_rate, a.channels, std::move(a.root), std::move(a.relative)});
  }
  std::vector<synth::StreamedLayer> layers;
  layers.reserve(routes.sustain.size());
  for (const auto& r : routes.sustain) {
    synth::StreamedLayer l;
    l.asset = r.asset;
    l.tune = r.tune;
    l.gain = r.gain;
    l.amp_veltrack = r.amp_veltrack;
    l.root = r.root;
    l.key_low = r.key_low;
    l.key_high = r.key_high;
    l.velocity_low = r.velocity_low;
    l.velocity_high = r.velocity_high;
    layers.push_back(l);
  }
  auto built = synth::StreamedPianoBank::build(std::move(assets), std::move(layers), std::move(auxiliaries),
                                               synth::StreamedPianoConfig{});
  if (!built) return std::unexpected(built.error());

  StreamedBank out;
  // The bank moves into its shared, constant home before the reference below is taken, so the
  // reference stays valid while the figures are gathered. Those figures come from the built bank,
  // not from the inputs, and so show what the build actually stored.
  out.piano = std::make_shared<const synth::StreamedPianoBank>(std::move(*built));
  const synth::StreamedPianoBank& bank = *out.piano;
  StreamedBankFigures& f = out.figures;
  f.assets = bank.assets().size();
  f.sustain_layers = bank.layers().size();
  // A bank without auxiliaries leaves these four counts at their default of 0.
  if (const auto& aux = bank.auxiliaries()) {
    f.release_layers = aux->release_layers().size();
    f.resonance_layers = aux->resonance_layers().size();
    f.pedal_down_samples = aux->pedal_down().size();
    f.pedal_up_samples = aux->pedal_up().size();
  }
  f.max_voices = bank.max_voices();
  // What is really allocated: the prefixes, and the tail rings of the
  // instruments that stream from this bank (none while it is only verified).
  f.resident_bytes = bank.resident_bytes();
  f.attack_prefix_bytes = bank.memory().prefix_bytes;
  f.tail_ring_bytes = bank.allocated_ring_bytes();
  // Read back from the bank and not from `routes.sustain`, so the views follow the order in which
  // the bank keeps its layers.
  for (const auto& l : bank.layers())
    out.sustain_regions.push_back(SustainRegionView{l.asset, l.tune, l.root, l.key_low, l.key_high, l.velocity_low, l.velocity_high});
  // An asset without a prefix still adds a 0, which keeps positions aligned with the assets: if
  // the second of three has none, the list holds three entries with 0 in the middle.
  for (const auto& a : bank.assets()) out.prefix_frames.push_back(a.prefix ? a.prefix->frame_count() : 0);
  return out;
}

}  // namespace corvina::app::streamed_link
