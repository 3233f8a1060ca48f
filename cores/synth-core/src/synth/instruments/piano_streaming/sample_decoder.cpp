#include "synth/instruments/piano_streaming/sample_decoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

struct Opened {
  decode::FormatReader reader;
  decode::TrackDecoder decoder;
  std::uint32_t track_id;
};

std::expected<Opened, StreamDecodeError> open_track(const StreamedAsset& asset, decode::SourceAccess access) {
  using namespace decode;
  const std::filesystem::path name = asset.root ? std::filesystem::path(asset.relative) : *asset.path;
  auto source = asset.root ? MediaSource::open_beneath(*asset.root, asset.relative) : MediaSource::open(name);
  if (!source) return std::unexpected(StreamDecodeError::Open);
  auto reader = FormatReader::probe(std::move(*source), extension_hint(name), access);
  if (!reader || !reader->default_track()) return std::unexpected(StreamDecodeError::Probe);
  const TrackInfo track = *reader->default_track();
  if ((track.sample_rate && *track.sample_rate != asset.sample_rate) ||
      (track.channel_count() && *track.channel_count() != asset.channels)) {
    return std::unexpected(StreamDecodeError::MetadataMismatch);
  }
  auto decoder = TrackDecoder::create(*reader, track);
  if (!decoder) return std::unexpected(StreamDecodeError::Decode);
  // The decoder points into the reader's heap state, which moves with it.
  return Opened{std::move(*reader), *decoder, track.id};
}

}  // namespace

std::expected<SampleDecoder, StreamDecodeError> SampleDecoder::open(const StreamedAsset& asset, std::uint64_t skip) {
  if (!asset.path) return std::unexpected(StreamDecodeError::Open);
  // Jumping over the prefix instead of decoding it is what lets a 48-note
  // chord reach its first tail records early. The decoded frames are the
  // same either way; whenever the jump cannot be made (an odd or damaged
  // file) the stream is opened again and decoded from its start, so that
  // errors are found and reported exactly as in a plain front-to-back read.
  if (skip > 0 && skip < asset.frames) {
    auto seekable = open_track(asset, decode::SourceAccess::Seekable);
    if (seekable && seekable->reader.seek_to_frame(skip)) {
      SampleDecoder out(std::move(seekable->reader), seekable->decoder, seekable->track_id, asset, skip);
      out.frames_read_ = skip;
      out.jumped_ = true;
      return out;
    }
  }
  auto opened = open_track(asset, decode::SourceAccess::Sequential);
  if (!opened) return std::unexpected(opened.error());
  return SampleDecoder(std::move(opened->reader), opened->decoder, opened->track_id, asset, skip);
}

std::expected<void, StreamDecodeError> SampleDecoder::refill() {
  using namespace decode;
  pending_count_ = 0;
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
    // File frames a = frames_read_ + i: those below the skip count are the
    // prefix's, those at or past the declared count do not exist.
    const std::uint64_t frames = planes->frames;
    const std::uint64_t first = skip_ > frames_read_ ? std::min(skip_ - frames_read_, frames) : 0;
    std::uint64_t last = frames;
    if (declared_frames_ <= frames_read_) {
      last = 0;
      ended_ = true;
    } else if (declared_frames_ - frames_read_ < frames) {
      last = declared_frames_ - frames_read_;
      ended_ = true;
    }
    if (last > first) {
      pending_left_ = l + first;
      pending_right_ = r + first;
      pending_count_ = static_cast<std::size_t>(last - first);
    }
    frames_read_ = frames_read_ > UINT64_MAX - planes->frames ? UINT64_MAX : frames_read_ + planes->frames;
    if (pending_count_ > 0 || ended_) return {};
  }
}

template <typename Emit>
std::expected<std::size_t, StreamDecodeError> SampleDecoder::deliver(std::size_t n, PianoStreamStats& stats, Emit emit) {
  if (pending_error_) return std::unexpected(*pending_error_);
  std::size_t delivered = 0;
  while (delivered < n) {
    if (pending_count_ > 0) {
      const std::size_t take = std::min(n - delivered, pending_count_);
      emit(pending_left_, pending_right_, take, delivered);
      pending_left_ += take;
      pending_right_ += take;
      pending_count_ -= take;
      delivered += take;
      continue;
    }
    if (ended_) break;
    stats.add_decode_packet(on_stream_worker());
    if (auto ok = refill(); !ok) {
      // Frames decoded before the failure are real: hand them out first and
      // report the failure on the next read.
      if (delivered == 0) return std::unexpected(ok.error());
      pending_error_ = ok.error();
      break;
    }
  }
  return delivered;
}

namespace {
// Non-finite samples are played as silence.
inline float finite_or_zero(float v) noexcept { return std::isfinite(v) ? v : 0.0f; }
}  // namespace

std::expected<std::size_t, StreamDecodeError> SampleDecoder::read(StereoFrame* out, std::size_t n, PianoStreamStats& stats) {
  return deliver(n, stats, [out](const float* l, const float* r, std::size_t count, std::size_t at) {
    for (std::size_t i = 0; i < count; ++i) out[at + i] = {finite_or_zero(l[i]), finite_or_zero(r[i])};
  });
}

void write_frame_records(TailRecord* out, const float* left, const float* right, std::size_t n,
                         std::uint32_t generation) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Every decoded frame passes through here on its way to a voice: four
  // records are built in registers and each is stored whole (status Frame and
  // the padding as zero bytes) rather than field by field. |v| < inf is false
  // exactly for NaN and the infinities, so the mask keeps every finite sample,
  // signed zeros and subnormals included, bit for bit.
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 infinity = _mm_set1_ps(INFINITY);
  const __m128 gen = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(generation)));
  const __m128 zero = _mm_setzero_ps();
  auto* dst = reinterpret_cast<float*>(out);
  for (; i + 4 <= n; i += 4) {
    __m128 l = _mm_loadu_ps(left + i);
    __m128 r = _mm_loadu_ps(right + i);
    l = _mm_and_ps(l, _mm_cmplt_ps(_mm_and_ps(l, magnitude), infinity));
    r = _mm_and_ps(r, _mm_cmplt_ps(_mm_and_ps(r, magnitude), infinity));
    const __m128 gl_low = _mm_unpacklo_ps(gen, l);   // g l0 g l1
    const __m128 gl_high = _mm_unpackhi_ps(gen, l);  // g l2 g l3
    const __m128 rz_low = _mm_unpacklo_ps(r, zero);  // r0 0 r1 0
    const __m128 rz_high = _mm_unpackhi_ps(r, zero); // r2 0 r3 0
    float* at = dst + 4 * i;
    _mm_storeu_ps(at, _mm_movelh_ps(gl_low, rz_low));
    _mm_storeu_ps(at + 4, _mm_movehl_ps(rz_low, gl_low));
    _mm_storeu_ps(at + 8, _mm_movelh_ps(gl_high, rz_high));
    _mm_storeu_ps(at + 12, _mm_movehl_ps(rz_high, gl_high));
  }
#endif
  for (; i < n; ++i) {
    out[i] = {generation, finite_or_zero(left[i]), finite_or_zero(right[i]), static_cast<std::uint8_t>(TailStatus::Frame)};
  }
}

std::expected<std::size_t, StreamDecodeError> SampleDecoder::read_records(TailRecord* out, std::size_t n,
                                                                          std::uint32_t generation,
                                                                          PianoStreamStats& stats) {
  return deliver(n, stats, [out, generation](const float* l, const float* r, std::size_t count, std::size_t at) {
    write_frame_records(out + at, l, r, count, generation);
  });
}

}  // namespace corvina::synth
