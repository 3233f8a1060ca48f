#include "synth/instruments/piano_streaming/sample_decoder.hpp"

#include <algorithm>
#include <cmath>

namespace corvina::synth {

namespace {
thread_local bool t_on_stream_worker = false;
}

bool on_stream_worker() noexcept { return t_on_stream_worker; }
void set_on_stream_worker(bool value) noexcept { t_on_stream_worker = value; }

SampleDecoder::SampleDecoder(decode::FormatReader reader, decode::TrackDecoder decoder, std::uint32_t track_id,
                             const StreamedAsset& asset, std::uint64_t skip)
    : reader_(std::move(reader)),
      decoder_(decoder),
      track_id_(track_id),
      declared_frames_(asset.frames),
      declared_rate_(asset.sample_rate),
      declared_channels_(asset.channels),
      skip_(skip) {}

std::expected<SampleDecoder, StreamDecodeError> SampleDecoder::open(const StreamedAsset& asset, std::uint64_t skip) {
  using namespace decode;
  if (!asset.path) return std::unexpected(StreamDecodeError::Open);
  auto source = MediaSource::open(*asset.path);
  if (!source) return std::unexpected(StreamDecodeError::Open);
  auto reader = FormatReader::probe(std::move(*source), extension_hint(*asset.path));
  if (!reader || !reader->default_track()) return std::unexpected(StreamDecodeError::Probe);
  const TrackInfo track = *reader->default_track();
  if ((track.sample_rate && *track.sample_rate != asset.sample_rate) ||
      (track.channel_count() && *track.channel_count() != asset.channels)) {
    return std::unexpected(StreamDecodeError::MetadataMismatch);
  }
  auto decoder = TrackDecoder::create(*reader, track);
  if (!decoder) return std::unexpected(StreamDecodeError::Decode);
  // The decoder points into the reader's heap state, which moves with it.
  return SampleDecoder(std::move(*reader), *decoder, track.id, asset, skip);
}

std::expected<void, StreamDecodeError> SampleDecoder::refill() {
  using namespace decode;
  buffer_.clear();
  buffer_index_ = 0;
  for (;;) {
    auto packet = reader_.next_packet();
    if (!packet) {
      switch (packet.error().kind) {
        case ReadErrorKind::ResetRequired:
          decoder_.reset();
          continue;
        case ReadErrorKind::UnexpectedEof:
          if (frames_read_ >= declared_frames_) {
            ended_ = true;
            return {};
          }
          return std::unexpected(StreamDecodeError::Truncated);
        case ReadErrorKind::Io:
          return std::unexpected(StreamDecodeError::Packet);
      }
    }
    if (packet->track_id != track_id_) continue;
    auto planes = decoder_.decode(*packet);
    if (!planes) return std::unexpected(StreamDecodeError::Decode);
    if (planes->rate != declared_rate_ || planes->channels != declared_channels_) {
      return std::unexpected(StreamDecodeError::MetadataMismatch);
    }
    const float* l = planes->channel(0);
    const float* r = planes->channels >= 2 ? planes->channel(1) : l;
    auto finite = [](float v) { return std::isfinite(v) ? v : 0.0f; };
    for (std::uint64_t i = 0; i < planes->frames; ++i) {
      const std::uint64_t a = frames_read_ + i;
      if (a < skip_) continue;
      if (a >= declared_frames_) {
        ended_ = true;
        break;
      }
      buffer_.push_back({finite(l[i]), finite(r[i])});
    }
    frames_read_ = frames_read_ > UINT64_MAX - planes->frames ? UINT64_MAX : frames_read_ + planes->frames;
    if (!buffer_.empty() || ended_) return {};
  }
}

std::expected<std::size_t, StreamDecodeError> SampleDecoder::read(StereoFrame* out, std::size_t n, PianoStreamStats& stats) {
  std::size_t delivered = 0;
  while (delivered < n) {
    if (buffer_index_ < buffer_.size()) {
      std::size_t take = std::min(n - delivered, buffer_.size() - buffer_index_);
      std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(buffer_index_), take, out + delivered);
      buffer_index_ += take;
      delivered += take;
      continue;
    }
    if (ended_) break;
    stats.add_decode_packet(on_stream_worker());
    if (auto ok = refill(); !ok) return std::unexpected(ok.error());
  }
  return delivered;
}

}  // namespace corvina::synth
