/*
 * Turns a validated bank into the streamed piano bank. build_streamed_bank decodes an attack
 * prefix for each sample and numbers the samples as it goes; build_routing_tables then sorts the
 * regions into tables that refer to samples by those numbers. The auxiliaries are built from the
 * tables, and the bank from assets, tables and auxiliaries together. The opcode readers turn
 * region text into checked numbers for the tables. The file index must cover the bank's samples,
 * as verify_audio_files ensures.
 */
#include "audio/bank.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "audio/paths.hpp"
#include "audio/pinned.hpp"
#include "sync/text.hpp"

namespace corvina::app {

namespace sfz_opcodes {
namespace {

// Takes the whole text or fails, so 1.5dB is refused. The words inf and nan do parse here;
// read_f32 turns them away.
std::expected<float, std::string> parse_f32(const std::string& text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars takes no leading plus, so one is skipped. A second sign after it is refused: +-3
  // would otherwise read as -3.
  if (*first == '+') ++first;
  if (first == last || *first == '+' || (*first == '-' && first != text.data()))
    return std::unexpected(std::string("invalid float literal"));
  float value = 0.0f;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ptr != last) return std::unexpected(std::string("invalid float literal"));
  if (ec == std::errc::result_out_of_range) {
    // Beyond the float range: the value rounds to an infinity or a zero.
    const double wide = std::strtod(text.c_str(), nullptr);
    // from_chars leaves value untouched when the number is out of range, hence the second parse.
    // 1e-60 ends as 0, while 1e50 ends as an infinity that read_f32 rejects with its range
    // message.
    value = static_cast<float>(wide);
  } else if (ec != std::errc()) {
    return std::unexpected(std::string("invalid float literal"));
  }
  return value;
}

std::expected<std::int16_t, std::string> parse_i16(const std::string& text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::unexpected(std::string("invalid digit found in string"));
  std::int32_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    value = value * 10 + (c - '0');
    // Checked after each digit, so the 32-bit accumulator cannot overflow: at most 32768 goes into
    // the next step. The negative side reaches one further, so -32768 passes and 32768 does not.
    if (!negative && value > 32767) return std::unexpected(std::string("number too large to fit in target type"));
    if (negative && value > 32768) return std::unexpected(std::string("number too small to fit in target type"));
  }
  return static_cast<std::int16_t>(negative ? -value : value);
}

}  // namespace

// An absent opcode gives the fallback without a range check, so the caller must pass a suitable
// one. A present opcode must parse and lie within min and max, both included; bad text is an error
// and does not bring back the fallback.
std::expected<float, std::string> read_f32(const RegionDescriptor& region, const std::string& name, float fallback,
                                           float min, float max) {
  auto it = region.opcodes.find(name);
  if (it == region.opcodes.end()) return fallback;
  auto value = parse_f32(it->second);
  if (!value) return std::unexpected(sync::fill("region {} opcode {}={}: {}", region.index, name, it->second, value.error()));
  // NaN compares false with both bounds, so only the finite test catches it.
  if (!std::isfinite(*value) || *value < min || *value > max)
    return std::unexpected(sync::fill("region {} opcode {}={} is outside {}..={}", region.index, name, it->second, min, max));
  return *value;
}

// Has no fallback, unlike read_f32: a missing opcode is an error.
std::expected<std::int16_t, std::string> read_int(const RegionDescriptor& region, const std::string& name) {
  auto it = region.opcodes.find(name);
  if (it == region.opcodes.end()) return std::unexpected(sync::fill("region {} is missing opcode {}", region.index, name));
  auto value = parse_i16(it->second);
  if (!value) return std::unexpected(sync::fill("region {} opcode {}={}: {}", region.index, name, it->second, value.error()));
  return *value;
}

}  // namespace sfz_opcodes

namespace audio_files {

// The fallbacks passed below repeat the defaults of AuxRegion and must stay in step with them. The
// volume stays in decibels here, whereas a sustain route stores a linear gain.
std::expected<AuxRegion, std::string> build_aux_region(const RegionDescriptor& region, std::size_t asset) {
  const KeyRange keys = region.key_range.value_or(KeyRange{});
  AuxRegion out;  // defaults: tune 0, keytrack 100, volume 0, veltrack 100, rt_decay 0
  out.asset = asset;
  out.root = std::min<std::uint8_t>(keys.root, 127);
  out.key_low = keys.low;
  out.key_high = keys.high;
  out.velocity_low = region.velocity.low;
  out.velocity_high = region.velocity.high;
  auto tune = sfz_opcodes::read_f32(region, "tune", 0.0f, -100.0f, 100.0f);
  if (!tune) return std::unexpected(tune.error());
  auto keytrack = sfz_opcodes::read_f32(region, "pitch_keytrack", 100.0f, -1200.0f, 1200.0f);
  if (!keytrack) return std::unexpected(keytrack.error());
  auto volume = sfz_opcodes::read_f32(region, "volume", 0.0f, -144.0f, 6.0f);
  if (!volume) return std::unexpected(volume.error());
  auto veltrack = sfz_opcodes::read_f32(region, "amp_veltrack", 100.0f, -100.0f, 100.0f);
  if (!veltrack) return std::unexpected(veltrack.error());
  auto decay = sfz_opcodes::read_f32(region, "rt_decay", 0.0f, 0.0f, 200.0f);
  if (!decay) return std::unexpected(decay.error());
  out.tune = *tune;
  out.pitch_keytrack = *keytrack;
  out.volume = *volume;
  out.amp_veltrack = *veltrack;
  out.rt_decay = *decay;
  return out;
}

}  // namespace audio_files

namespace bank {

// Regions keep their order within each table, and the first bad one ends the build. The pinned
// counts for sustain, release and resonance only size the reservations; those for the pedal lists
// are enforced at the end. A region of another category adds no route.
std::expected<RoutingTables, std::string> build_routing_tables(const ValidatedBank& bank,
                                                               const std::map<std::string, std::size_t>& asset_of) {
  RoutingTables t;
  t.sustain.reserve(pinned::kSustainRegions);
  t.release.reserve(pinned::kReleaseRegions);
  t.resonance.reserve(pinned::kResonanceRegions);
  t.pedal_down.reserve(pinned::kPedalDownSamples);
  t.pedal_up.reserve(pinned::kPedalUpSamples);
  for (const RegionDescriptor& r : bank.regions) {
    const auto found = asset_of.find(r.sample);
    if (found == asset_of.end()) return std::unexpected(sync::fill("region sample is undeclared: {}", r.sample));
    const std::size_t asset = found->second;
    if (r.category == "sustain") {
      auto keytrack = sfz_opcodes::read_f32(r, "pitch_keytrack", 100.0f, -1200.0f, 1200.0f);
      if (!keytrack) return std::unexpected(keytrack.error());
      // SustainRoute has no field for key tracking, so a value other than 100 would be lost.
      // Floats near 100 lie 2^-17 apart, so a tolerance of 2^-23 admits 100 alone.
      if (std::fabs(*keytrack - 100.0f) > std::ldexp(1.0f, -23))
        return std::unexpected(sync::fill("sustain region {} requires unsupported pitch_keytrack={}", r.index, *keytrack));
      auto tune = sfz_opcodes::read_f32(r, "tune", 0.0f, -100.0f, 100.0f);
      if (!tune) return std::unexpected(tune.error());
      auto volume = sfz_opcodes::read_f32(r, "volume", 0.0f, -144.0f, 6.0f);
      if (!volume) return std::unexpected(volume.error());
      auto veltrack = sfz_opcodes::read_f32(r, "amp_veltrack", 100.0f, -100.0f, 100.0f);
      if (!veltrack) return std::unexpected(veltrack.error());
      const KeyRange keys = r.key_range.value_or(KeyRange{});
      // Converts decibels to a linear factor once, at load: 0 dB gives 1.0, -6 dB about 0.501 and
      // the upper limit of 6 dB about 1.995.
      t.sustain.push_back(SustainRoute{asset, *tune, std::pow(10.0f, *volume / 20.0f), *veltrack, keys.root, keys.low,
                                       keys.high, r.velocity.low, r.velocity.high});
    } else if (r.category == "release" || r.category == "resonance") {
      auto aux = audio_files::build_aux_region(r, asset);
      if (!aux) return std::unexpected(aux.error());
      (r.category == "release" ? t.release : t.resonance).push_back(*aux);
    } else if (r.category == "pedal") {
      auto volume = sfz_opcodes::read_f32(r, "volume", 0.0f, -144.0f, 6.0f);
      if (!volume) return std::unexpected(volume.error());
      // Both bounds are required, as they alone tell the two pedal lists apart: 126..127 goes to
      // pedal_down, 0..1 to pedal_up, and a range such as 64..127 is an error.
      auto lo = sfz_opcodes::read_int(r, "on_locc64");
      if (!lo) return std::unexpected(lo.error());
      auto hi = sfz_opcodes::read_int(r, "on_hicc64");
      if (!hi) return std::unexpected(hi.error());
      if (*lo == 126 && *hi == 127) t.pedal_down.push_back(PedalSample{asset, *volume});
      else if (*lo == 0 && *hi == 1) t.pedal_up.push_back(PedalSample{asset, *volume});
      else return std::unexpected(sync::fill("pedal region {} has unsupported CC64 range {}..={}", r.index, *lo, *hi));
    }
  }
  if (t.pedal_down.size() != pinned::kPedalDownSamples || t.pedal_up.size() != pinned::kPedalUpSamples)
    return std::unexpected(std::string("pedal mechanism must contain two deterministic down and two up samples"));
  return t;
}

// Cancelling works only while prefixes are decoded; once the routing tables begin, the build runs
// on to its result or an error.
std::expected<StreamedBank, std::string> build_streamed_bank(const std::string& sample_dir, const AudioFileIndex& index,
                                                             const ValidatedBank& bank, const BankProgress& progress,
                                                             const CancelToken& cancel) {
  // Every later open of a sample, here and on the piano's streaming worker,
  // walks from this descriptor of the checked directory.
  auto opened_root = paths::open_real_directory(sample_dir);
  if (!opened_root) return std::unexpected(opened_root.error());
  // Shared by the asset inputs, so the directory stays open for as long as one of them holds it.
  const auto root = std::make_shared<const sync::FileDescriptor>(std::move(*opened_root));
  std::vector<StreamedAssetInput> assets;
  assets.reserve(bank.samples.size());
  std::map<std::string, std::size_t> asset_of;
  const std::size_t n = bank.samples.size();
  std::size_t k = 0;
  for (const std::string& sample : bank.samples) {
    ++k;
    if (cancel && cancel()) return std::unexpected(std::string(kCancelledText));
    // at() throws for an unknown sample instead of returning an error, so the index must come from
    // a check against this same bank.
    const AudioFileEntry& entry = index.at(sample);
    auto p = streamed_link::attack_prefix_frames(entry.sample_rate);
    if (!p) return std::unexpected(sync::fill("invalid attack-prefix rate for {}: {}", sample, p.error()));
    std::uint64_t capacity = 0, budget = 0;
    // Leaves room for one frame beyond the prefix and allows 8 bytes a frame: 12000 frames give a
    // capacity of 12001 and a budget of 96008 bytes.
    if (__builtin_add_overflow(*p, std::uint64_t{1}, &capacity)) return std::unexpected(std::string("attack-prefix frame count overflow"));
    if (__builtin_mul_overflow(capacity, std::uint64_t{8}, &budget)) return std::unexpected(std::string("attack-prefix byte count overflow"));
    const std::string path = paths::join(sample_dir, sample);
    auto prefix = streamed_link::decode_attack_prefix(*root, sample, entry.frames, entry.sample_rate, entry.channels, *p, capacity, budget);
    if (!prefix) return std::unexpected(sync::fill("cannot decode bounded prefix for {}: {}", sample, prefix.error()));
    // Compares the decoded prefix with the declared metadata. It reads prefix by reference, so it
    // has to run before the prefix is moved into the asset below.
    auto prepare = [&]() -> std::expected<void, std::string> {
      if (path.empty()) return std::unexpected(std::string("streamed piano asset path is empty"));
      if (auto ok = streamed_link::check_asset_sample_rate(entry.frames, entry.sample_rate, entry.channels); !ok) return ok;
      if (prefix->sample_rate != entry.sample_rate)
        return std::unexpected(sync::fill("attack prefix rate {} does not match asset metadata rate {}", prefix->sample_rate, entry.sample_rate));
      if (prefix->frames > entry.frames)
        return std::unexpected(sync::fill("attack prefix has {} frames but asset metadata declares {} total frames", prefix->frames, entry.frames));
      return {};
    };
    if (auto ok = prepare(); !ok) return std::unexpected(sync::fill("cannot prepare streamed asset {}: {}", sample, ok.error()));
    assets.push_back(StreamedAssetInput{path, root, sample, std::move(*prefix), entry.frames, entry.sample_rate, entry.channels});
    // The number is the asset's position in assets, which the routes store. The push above and
    // this entry must stay in step, or regions would play other samples.
    asset_of.emplace(sample, k - 1);
    if ((k - 1) % 8 == 0 || k == n) {
      // Carries on from the file check's 44 %: with 641 samples, k = 1 gives 45, k = 321 gives 68
      // and k = 641 gives 92.
      const std::size_t percent = std::min<std::size_t>(k * 47 / n + 45, 92);
      if (progress) progress(static_cast<std::uint8_t>(percent), "decoding 250 ms attack prefixes");
    }
  }

  if (progress) progress(93, "building immutable SFZ routing tables");
  auto routes = build_routing_tables(bank, asset_of);
  if (!routes) return std::unexpected(routes.error());

  // Comes before build_bank, which takes the auxiliaries along with the assets; both are moved in
  // and must not be used afterwards.
  auto auxiliaries = streamed_link::build_auxiliaries(*routes);
  if (!auxiliaries) return std::unexpected(sync::fill("cannot build bounded piano auxiliaries: {}", auxiliaries.error()));
  auto built = streamed_link::build_bank(std::move(assets), *routes, std::move(*auxiliaries));
  if (!built) return std::unexpected(sync::fill("cannot build streamed piano bank: {}", built.error()));
  // Reported only after build_bank has succeeded; a failure in the last steps leaves the progress
  // at 93.
  if (progress) progress(99, "allocating bounded stream voice tables");
  return built;
}

}  // namespace bank

}  // namespace corvina::app
