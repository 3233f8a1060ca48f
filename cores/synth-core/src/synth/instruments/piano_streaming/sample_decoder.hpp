#pragma once
// One open sample file on the streaming worker: decodes the file front to
// back, drops the frames the resident prefix already holds, and hands out
// stereo frames up to the declared frame count.
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "synth/decode/audio_decoder.hpp"
#include "synth/instruments/piano_streaming/stream_stats.hpp"
#include "synth/instruments/piano_streaming/streamed_bank.hpp"
#include "synth/instruments/piano_streaming/tail_record.hpp"
#include "synth/stereo_frame.hpp"

namespace corvina::synth {

// True on a streaming worker thread while its body runs.
bool on_stream_worker() noexcept;
void set_on_stream_worker(bool value) noexcept;

// Any thread; no alloc, no lock. Writes `n` frame records of `generation`
// from the sample planes `left` and `right` (the same plane for a mono file);
// non-finite samples are written as 0.
void write_frame_records(TailRecord* out, const float* left, const float* right, std::size_t n,
                         std::uint32_t generation) noexcept;

class SampleDecoder {
 public:
  // Worker thread; blocks on file input and allocates. `skip_frames` is the
  // asset's prefix length, so that the first frame read is the one right
  // after the prefix.
  static std::expected<SampleDecoder, StreamDecodeError> open(const StreamedAsset& asset, std::uint64_t skip_frames);

  // Worker thread. Delivers up to `n` frames into `out`; 0 means the stream
  // has ended. Each refill of the frame buffer counts one packet decode in
  // `stats` (as a worker decode on the worker thread, else as a non-worker
  // attempt).
  std::expected<std::size_t, StreamDecodeError> read(StereoFrame* out, std::size_t n, PianoStreamStats& stats);
  // The same, written straight as tail records of `generation`.
  std::expected<std::size_t, StreamDecodeError> read_records(TailRecord* out, std::size_t n, std::uint32_t generation,
                                                             PianoStreamStats& stats);

  std::uint64_t frames_read() const noexcept { return frames_read_; }
  // Whether the open jumped over the prefix rather than decoding it.
  bool jumped_prefix() const noexcept { return jumped_; }

 private:
  SampleDecoder(decode::FormatReader reader, decode::TrackDecoder decoder, std::uint32_t track_id,
                const StreamedAsset& asset, std::uint64_t skip);
  std::expected<void, StreamDecodeError> refill();
  template <typename Emit>
  std::expected<std::size_t, StreamDecodeError> deliver(std::size_t n, PianoStreamStats& stats, Emit emit);

  decode::FormatReader reader_;
  decode::TrackDecoder decoder_;
  std::uint32_t track_id_;
  // The frames of the last decoded packet still to hand out, read in place
  // from the decoder's planes (valid until the next packet is read).
  const float* pending_left_ = nullptr;
  const float* pending_right_ = nullptr;
  std::size_t pending_count_ = 0;
  std::uint64_t declared_frames_;
  std::uint32_t declared_rate_;
  std::uint16_t declared_channels_;
  std::uint64_t skip_;
  std::uint64_t frames_read_ = 0;
  bool ended_ = false;
  bool jumped_ = false;
  std::optional<StreamDecodeError> pending_error_;
};

}  // namespace corvina::synth
