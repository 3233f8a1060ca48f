/*
 * Opens a media file, probes its format and decodes the default track packet by packet, appending
 * to two channel vectors that grow in step; failures to open, probe or decode throw.
 */
#pragma once
// The offline reference of streamed playback: the whole file decoded through
// the same decoder the bank and the worker use, as stereo frames (mono files
// give equal channels).
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "synth/decode/audio_decoder.hpp"

namespace corvina::synth::testing {

struct StereoFrames {
  std::vector<float> left;
  std::vector<float> right;
  std::uint32_t rate = 0;
  // Counts frames, not samples: reference_decode appends equally to both sides, so left speaks for
  // right.
  std::size_t size() const { return left.size(); }
};

inline StereoFrames reference_decode(const std::filesystem::path& path) {
  using namespace corvina::synth::decode;
  auto source = MediaSource::open(path);
  if (!source) throw std::runtime_error("reference: cannot open " + path.string());
  auto reader = FormatReader::probe(std::move(*source), extension_hint(path));
  if (!reader || !reader->default_track()) throw std::runtime_error("reference: cannot probe " + path.string());
  const TrackInfo track = *reader->default_track();
  auto decoder = TrackDecoder::create(*reader, track);
  if (!decoder) throw std::runtime_error("reference: no decoder");
  StereoFrames out;
  // A rate of 0 means the track states none.
  out.rate = track.sample_rate.value_or(0);
  for (;;) {
    auto packet = reader->next_packet();
    if (!packet) {
      // A reset does not end the stream: the decoder drops its state, and frames already gathered
      // stay.
      if (packet.error().kind == ReadErrorKind::ResetRequired) {
        decoder->reset();
        continue;
      }
      return out;
    }
    if (packet->track_id != track.id) continue;
    auto planes = decoder->decode(*packet);
    if (!planes) throw std::runtime_error("reference: decode failed");
    const float* l = planes->channel(0);
    // Mono reads plane 0 twice; with six channels, only planes 0 and 1 are kept.
    const float* r = planes->channels >= 2 ? planes->channel(1) : l;
    out.left.insert(out.left.end(), l, l + planes->frames);
    out.right.insert(out.right.end(), r, r + planes->frames);
  }
}

}  // namespace corvina::synth::testing
