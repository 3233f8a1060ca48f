#pragma once
// Audio-file decoding for the piano bank's Ogg Vorbis samples, in the shape the
// streaming code reads: open a media source, probe its container, take the
// default track, create the track's decoder, then read packets one at a time
// and decode each into float channel planes. The end of the file is reported
// as a read error of kind UnexpectedEof, so callers decide whether an end is
// natural (all declared frames seen) or a truncation.
//
// Everything here blocks on file input and allocates: control threads and the
// streaming worker only, never the audio thread.
//
// Sections: MediaSource (buffered file), FormatReader (container, tracks,
// packets), TrackDecoder (packets to planes).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "sync/open_beneath.hpp"

namespace corvina::synth::decode {

// Read buffer of a media source.
inline constexpr std::size_t kMediaBufferBytes = 64 * 1024;

// ---- MediaSource ---------------------------------------------------------

// A file opened for sequential reading behind a 64 KiB buffer. Bank files are
// reopened long after the bank was verified, so the open follows the rules of
// sync/open_beneath.hpp: regular files only, opened without blocking, and no
// symbolic link on the way.
class MediaSource {
 public:
  // control or worker thread; may allocate. `relative` beneath the checked
  // directory `root`, every component without following a link.
  static std::expected<MediaSource, std::error_code> open_beneath(const sync::FileDescriptor& root,
                                                                  std::string_view relative);
  // The same for a plain path: its directories resolve as the system does,
  // the file itself must be a regular file and no link.
  static std::expected<MediaSource, std::error_code> open(const std::filesystem::path& path);

  MediaSource(MediaSource&& other) noexcept;
  MediaSource& operator=(MediaSource&& other) noexcept;
  MediaSource(const MediaSource&) = delete;
  MediaSource& operator=(const MediaSource&) = delete;
  ~MediaSource();

  // Copies up to `bytes` into `out`; 0 at the end of the file. -1 on a read
  // error, whose code is then in last_error().
  std::int64_t read(void* out, std::size_t bytes) noexcept;
  std::error_code last_error() const noexcept { return last_error_; }
  // Moves the read position (whence as for lseek); -1 on failure.
  std::int64_t seek(std::int64_t offset, int whence) noexcept;
  // The position of the next byte read(), or -1.
  std::int64_t tell() const noexcept;

 private:
  MediaSource(int fd);
  int fd_ = -1;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::error_code last_error_;
};

// ---- Errors --------------------------------------------------------------

// A container or codec failure, with a short English text.
struct DecodeFailure {
  std::string text;
};

enum class ReadErrorKind : std::uint8_t {
  // No further packet: the file has ended.
  UnexpectedEof = 0,
  // The underlying file or the container framing failed.
  Io = 1,
  // The stream's parameters changed: reset the decoder, then read on.
  // Callers honour it; an Ogg Vorbis file read front to back ends at the end
  // of its first logical stream, so this layer does not produce it today.
  ResetRequired = 2,
};

struct ReadError {
  ReadErrorKind kind;
  std::string text;
};

// ---- FormatReader --------------------------------------------------------

struct TrackInfo {
  std::uint32_t id = 0;
  // What the container states; absent when it does not say.
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> channel_mask;

  // Number of channels in the mask, or absent.
  std::optional<std::uint32_t> channel_count() const noexcept;
};

// One packet as read from the container. Its samples stay valid until the
// next call of next_packet on the same reader.
struct Packet {
  std::uint32_t track_id = 0;
  std::uint64_t frames = 0;
  // Opaque to callers; interpreted by TrackDecoder.
  float** planes = nullptr;
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
};

enum class SourceAccess : std::uint8_t {
  // Front to back only: the open reads the headers and nothing else.
  Sequential,
  // The open also reads the end of the file, so that seek_to_frame works.
  Seekable,
};

class FormatReader {
 public:
  // Probes the container. `extension_hint` is the file's extension without
  // the dot; only Ogg Vorbis is known, so the hint never excludes a file.
  static std::expected<FormatReader, DecodeFailure> probe(MediaSource source, std::string_view extension_hint,
                                                          SourceAccess access = SourceAccess::Sequential);

  // Seekable readers only: the next packet's first frame is `frame` of the
  // default track, decoded exactly as reading from the start would give it.
  std::expected<void, DecodeFailure> seek_to_frame(std::uint64_t frame);

  FormatReader(FormatReader&&) noexcept;
  FormatReader& operator=(FormatReader&&) noexcept;
  ~FormatReader();

  // The container's default track (the first logical stream); absent when
  // the container has none.
  const std::optional<TrackInfo>& default_track() const noexcept { return default_track_; }

  std::expected<Packet, ReadError> next_packet();

  struct State;

 private:
  explicit FormatReader(std::unique_ptr<State> state);
  friend class TrackDecoder;
  std::unique_ptr<State> state_;
  std::optional<TrackInfo> default_track_;
};

// ---- TrackDecoder --------------------------------------------------------

// Decoded audio of one packet: `channels` planes of `frames` samples.
struct AudioPlanes {
  const float* const* planes = nullptr;
  std::uint32_t channels = 0;
  std::uint64_t frames = 0;
  std::uint32_t rate = 0;

  const float* channel(std::uint32_t index) const noexcept { return planes[index]; }
};

// Decodes the packets of one track of a reader. It must not outlive that
// reader.
class TrackDecoder {
 public:
  static std::expected<TrackDecoder, DecodeFailure> create(FormatReader& reader, const TrackInfo& track);

  // The planes stay valid until the reader reads the next packet.
  std::expected<AudioPlanes, DecodeFailure> decode(const Packet& packet);
  void reset() noexcept;

 private:
  explicit TrackDecoder(FormatReader::State* state, std::uint32_t track_id) : state_(state), track_id_(track_id) {}
  FormatReader::State* state_;
  std::uint32_t track_id_;
};

// The extension of `path` without its dot ("ogg"), or "" when it has none.
std::string extension_hint(const std::filesystem::path& path);

}  // namespace corvina::synth::decode
