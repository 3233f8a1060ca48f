/*
 * Decodes the opening frames of a piano sample file into a stereo sample held in memory. The two
 * public decode functions differ only in how they open the file, and pass that step as a callable
 * to one shared routine. It checks the declared metadata and the caller's limits, opens and probes
 * the file, compares the container with the declaration, and decodes packets until it has enough
 * frames. Failures come back as text.
 */
#include "synth/instruments/piano_streaming/prefix.hpp"

#include <cmath>
#include <vector>

#include "sync/text.hpp"
#include "synth/decode/audio_decoder.hpp"

namespace corvina::synth::prefix {

using sync::fill;

std::expected<std::uint64_t, std::string> attack_prefix_frames(std::uint32_t sample_rate) {
  if (sample_rate < kMinSourceRate || sample_rate > kMaxSourceRate) {
    return std::unexpected(fill("streamed piano source rate {} is outside {}..={}", sample_rate, kMinSourceRate, kMaxSourceRate));
  }
  // Widened before multiplying so the product cannot wrap in 32 bits. The division then rounds up,
  // so the prefix is not shorter than the set time: 11025500 gives 11026.
  std::uint64_t scaled = static_cast<std::uint64_t>(sample_rate) * kPrefixMilliseconds;
  return scaled / 1000 + (scaled % 1000 != 0 ? 1 : 0);
}

std::expected<void, std::string> check_asset_sample_rate(std::uint64_t frames, std::uint32_t sample_rate,
                                                         std::uint16_t channels) {
  // Only the error matters here; calling the frame calculation keeps the accepted rate range
  // identical in both places.
  if (auto rate = attack_prefix_frames(sample_rate); !rate) return std::unexpected(rate.error());
  if (channels == 0) return std::unexpected(std::string("streamed piano asset has zero channels"));
  if (frames == 0) return std::unexpected(std::string("streamed piano asset has zero total frames"));
  return {};
}

namespace {

using OpenSource = std::expected<decode::MediaSource, std::error_code>;

// The checks come before the open, so a refused request touches no file.
template <typename Open>
std::expected<SharedPreparedSample, std::string> decode_prefix(Open open, const std::filesystem::path& name,
                                                               std::uint64_t declared_frames, std::uint32_t declared_rate,
                                                               std::uint16_t declared_channels,
                                                               std::uint64_t requested_frames, std::uint64_t frame_limit,
                                                               std::uint64_t byte_limit) {
  using namespace decode;
  if (auto ok = check_asset_sample_rate(declared_frames, declared_rate, declared_channels); !ok) {
    return std::unexpected(ok.error());
  }
  // Dereferenced without a test because the check above has just accepted the same rate.
  const std::uint64_t required = *attack_prefix_frames(declared_rate);
  if (requested_frames < required) {
    return std::unexpected(fill("piano attack request has {} frames; at {} Hz at least {} frames are required",
                                requested_frames, declared_rate, required));
  }
  // Without this test the addition below would wrap to zero frames.
  if (requested_frames == UINT64_MAX) return std::unexpected(std::string("piano attack-prefix frame count overflow"));
  // The extra frame gives interpolation at the last requested frame a neighbour to read. A request
  // for 24000 frames therefore decodes 24001, and the file must declare at least that many.
  const std::uint64_t n = requested_frames + 1;
  if (n > declared_frames) {
    return std::unexpected(fill("piano attack prefix plus interpolation guard needs {} frames but metadata declares {}",
                                n, declared_frames));
  }
  // Each frame takes two 4-byte floats, even for mono, which is copied to both sides. The bound
  // keeps n * 8 within 64 bits.
  if (n > (std::uint64_t{1} << 61) - 1) return std::unexpected(std::string("piano attack-prefix byte count overflow"));
  const std::uint64_t bytes = n * 8;
  if (n > frame_limit || bytes > byte_limit) {
    return std::unexpected(fill("piano attack prefix needs {} frames/{} bytes but limits are {}/{}", n, bytes,
                                frame_limit, byte_limit));
  }

  OpenSource source = open();
  if (!source) return std::unexpected(source.error().message());
  auto reader = FormatReader::probe(std::move(*source), extension_hint(name));
  if (!reader) return std::unexpected(fill("prefix probe failed: {}", reader.error().text));
  if (!reader->default_track()) return std::unexpected(std::string("prefix source has no default track"));
  const TrackInfo track = *reader->default_track();
  {
    // A container that omits its rate or channel count passes with the declared value; the decoded
    // planes are compared again below.
    const std::uint32_t rate = track.sample_rate.value_or(declared_rate);
    const std::uint32_t channels = track.channel_count().value_or(declared_channels);
    if (rate != declared_rate || channels != declared_channels) {
      return std::unexpected(fill(
          "piano asset metadata mismatch: expected {} Hz/{} channels, container reports {} Hz/{} channels",
          declared_rate, declared_channels, rate, channels));
    }
  }
  auto decoder = TrackDecoder::create(*reader, track);
  if (!decoder) return std::unexpected(fill("prefix decoder creation failed: {}", decoder.error().text));

  std::vector<float> left;
  std::vector<float> right;
  // n has already passed the caller's limits, so they bound this allocation, and the appends below
  // need no regrowth.
  left.reserve(n);
  right.reserve(n);
  // Non-finite samples become silence, so they cannot spread into whatever is mixed with them.
  auto finite = [](float v) { return std::isfinite(v) ? v : 0.0f; };
  while (left.size() < n) {
    auto packet = reader->next_packet();
    if (!packet) {
      switch (packet.error().kind) {
        case ReadErrorKind::ResetRequired:
          // The frames gathered so far are kept, and the continue moves the outer loop on to the
          // next packet.
          decoder->reset();
          continue;
        case ReadErrorKind::UnexpectedEof:
          // A file that ends early is refused, not padded, even though its declared length passed
          // the check above.
          return std::unexpected(fill("piano prefix truncated at {} of {} frames", left.size(), n));
        case ReadErrorKind::Io:
          return std::unexpected(fill("piano prefix packet failed: {}", packet.error().text));
      }
    }
    // Packets of other tracks are skipped before they reach this track's decoder.
    if (packet->track_id != track.id) continue;
    auto planes = decoder->decode(*packet);
    if (!planes) return std::unexpected(fill("piano prefix decode failed: {}", planes.error().text));
    if (planes->rate != declared_rate || planes->channels != declared_channels) {
      return std::unexpected(fill(
          "piano decoded metadata mismatch: expected {} Hz/{} channels, decoded {} Hz/{} channels", declared_rate,
          declared_channels, planes->rate, planes->channels));
    }
    // The last packet is cut to fit: with 23808 of 24001 frames gathered, a packet of 1152
    // supplies only 193.
    const std::uint64_t take = std::min<std::uint64_t>(planes->frames, n - left.size());
    const float* l = planes->channel(0);
    // Mono feeds both sides, and channels beyond the second are ignored.
    const float* r = planes->channels >= 2 ? planes->channel(1) : l;
    for (std::uint64_t i = 0; i < take; ++i) {
      left.push_back(finite(l[i]));
      right.push_back(finite(r[i]));
    }
  }
  auto sample = PreparedSample::from_stereo(std::move(left), std::move(right), declared_rate);
  if (!sample) return std::unexpected(sample.error().text());
  return *sample;
}

}  // namespace

std::expected<SharedPreparedSample, std::string> decode_attack_prefix(
    const sync::FileDescriptor& root, std::string_view relative, std::uint64_t declared_frames,
    std::uint32_t declared_rate, std::uint16_t declared_channels, std::uint64_t requested_frames,
    std::uint64_t frame_limit, std::uint64_t byte_limit) {
  // The callable runs before decode_prefix returns, so capturing the arguments by reference holds.
  // The relative path also serves as the name for the extension hint.
  return decode_prefix([&] { return decode::MediaSource::open_beneath(root, relative); }, std::filesystem::path(relative),
                       declared_frames, declared_rate, declared_channels, requested_frames, frame_limit, byte_limit);
}

std::expected<SharedPreparedSample, std::string> decode_attack_prefix(
    const std::filesystem::path& path, std::uint64_t declared_frames, std::uint32_t declared_rate,
    std::uint16_t declared_channels, std::uint64_t requested_frames, std::uint64_t frame_limit,
    std::uint64_t byte_limit) {
  // Opens the path directly, with no root directory; the checks and decoding are the same as
  // above.
  return decode_prefix([&] { return decode::MediaSource::open(path); }, path, declared_frames, declared_rate,
                       declared_channels, requested_frames, frame_limit, byte_limit);
}

}  // namespace corvina::synth::prefix
