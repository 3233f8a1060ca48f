/*
 * Reads Ogg Vorbis files through libvorbisfile. A buffered file descriptor feeds the library
 * through C callbacks, and the library's decoded float planes are passed on without a copy.
 * Opening a source and probing it yields a reader with at most one track; a decoder made for that
 * track then checks each packet and relabels it as planes. Decoding itself happens while the
 * packet is read. Reader and decoder share one heap-allocated state, so the reader must outlive
 * the decoder, and samples must be used before the next packet is read.
 */
#include "synth/decode/audio_decoder.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <vorbis/vorbisfile.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace corvina::synth::decode {

// ---- MediaSource ---------------------------------------------------------

MediaSource::MediaSource(int fd) : fd_(fd), buffer_(new std::uint8_t[kMediaBufferBytes]) {}

std::expected<MediaSource, std::error_code> MediaSource::open_beneath(const sync::FileDescriptor& root,
                                                                     std::string_view relative) {
  auto opened = sync::open_beneath(root.get(), relative);
  if (!opened) return std::unexpected(opened.error().code());
  return MediaSource(opened->fd.release());
}

std::expected<MediaSource, std::error_code> MediaSource::open(const std::filesystem::path& path) {
  auto fd = sync::open_regular_file(path.string());
  if (!fd) return std::unexpected(fd.error().code());
  return MediaSource(fd->release());
}

// The source's descriptor becomes -1, so its destructor closes nothing. The buffer travels with
// its begin and end marks, so bytes read from the file but not yet handed out survive the move.
MediaSource::MediaSource(MediaSource&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      begin_(other.begin_),
      end_(other.end_),
      last_error_(other.last_error_) {}

MediaSource& MediaSource::operator=(MediaSource&& other) noexcept {
  // On self-assignment the code below would close the descriptor that the object has to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    begin_ = other.begin_;
    end_ = other.end_;
    last_error_ = other.last_error_;
  }
  return *this;
}

MediaSource::~MediaSource() {
  if (fd_ >= 0) ::close(fd_);
}

// Serves the request from the buffer and refills it whenever it runs dry, so one call can span
// several refills. A short count therefore means the end of the file or an error, not just an
// empty buffer.
std::int64_t MediaSource::read(void* out, std::size_t bytes) noexcept {
  auto* dst = static_cast<std::uint8_t*>(out);
  std::size_t done = 0;
  while (done < bytes) {
    if (begin_ == end_) {
      ssize_t got;
      // A signal can interrupt the read before any data arrives; that is not an error, so the call
      // is repeated.
      do {
        got = ::read(fd_, buffer_.get(), kMediaBufferBytes);
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        last_error_ = std::error_code(errno, std::system_category());
        // Bytes already copied are reported ahead of the error, since the caller would otherwise
        // lose them. last_error_ is set in both cases, but only -1 tells the caller of the
        // failure.
        return done > 0 ? static_cast<std::int64_t>(done) : -1;
      }
      if (got == 0) break;
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
    }
    std::size_t take = std::min(bytes - done, end_ - begin_);
    std::memcpy(dst + done, buffer_.get() + begin_, take);
    begin_ += take;
    done += take;
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t MediaSource::seek(std::int64_t offset, int whence) noexcept {
  // The descriptor stands at the end of the buffered data, ahead of the reader by the unread
  // bytes. With 65536 bytes loaded and 1000 consumed, 64536 are unread, so a relative seek of +10
  // becomes -64526 and lands on 1010.
  if (whence == SEEK_CUR) offset -= static_cast<std::int64_t>(end_ - begin_);
  off_t at = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (at < 0) {
    last_error_ = std::error_code(errno, std::system_category());
    return -1;
  }
  // The buffer now holds data from the old position, so it is dropped and the next read refills
  // it. After a failed seek it is kept, because the descriptor has not moved.
  begin_ = end_ = 0;
  return static_cast<std::int64_t>(at);
}

std::int64_t MediaSource::tell() const noexcept {
  off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return -1;
  // Subtracts the unread bytes: a descriptor at 65536 with 64536 bytes unread gives position 1000.
  return static_cast<std::int64_t>(at) - static_cast<std::int64_t>(end_ - begin_);
}

// ---- FormatReader --------------------------------------------------------

struct FormatReader::State {
  MediaSource source;
  OggVorbis_File file{};
  // Set only after a successful open, so the destructor never clears a handle that the library has
  // already cleared.
  bool file_open = false;
  // Set by the read callback and never reset, so after one read error each later next_packet on
  // this reader fails too.
  bool read_failed = false;
  int link = 0;

  explicit State(MediaSource s) : source(std::move(s)) {}
  ~State() {
    // Runs before the members are destroyed, so the source is still alive while the library lets
    // go of its handle.
    if (file_open) ov_clear(&file);
  }
};

namespace {

// Follows the fread contract: the result counts items of `size` bytes, not bytes.
std::size_t read_callback(void* out, std::size_t size, std::size_t count, void* datasource) {
  auto* state = static_cast<FormatReader::State*>(datasource);
  if (size == 0 || count == 0) return 0;
  std::int64_t got = state->source.read(out, size * count);
  if (got < 0) {
    state->read_failed = true;
    // vorbisfile takes a zero return as the end of the file unless errno is set, so the saved code
    // is put back for it to see.
    errno = state->source.last_error().value();
    return 0;
  }
  return static_cast<std::size_t>(got) / size;
}

int seek_callback(void* datasource, ogg_int64_t offset, int whence) {
  auto* state = static_cast<FormatReader::State*>(datasource);
  return state->source.seek(offset, whence) < 0 ? -1 : 0;
}

long tell_callback(void* datasource) {
  auto* state = static_cast<FormatReader::State*>(datasource);
  return static_cast<long>(state->source.tell());
}

std::string vorbis_text(int code) {
  switch (code) {
    case OV_EREAD: return "read error";
    case OV_EFAULT: return "internal decoder fault";
    case OV_EIMPL: return "unsupported stream feature";
    case OV_EINVAL: return "invalid argument";
    case OV_ENOTVORBIS: return "not an Ogg Vorbis stream";
    case OV_EBADHEADER: return "invalid Vorbis header";
    case OV_EVERSION: return "unsupported Vorbis version";
    case OV_ENOTAUDIO: return "packet is not audio";
    case OV_EBADPACKET: return "invalid packet";
    case OV_EBADLINK: return "invalid stream link";
    case OV_ENOSEEK: return "stream is not seekable";
    case OV_HOLE: return "interruption in the stream data";
    default: return "decoder error " + std::to_string(code);
  }
}

// Sets one low bit per channel: 2 channels give binary 11, 6 give 0x3F. From 32 up the mask is
// full, because shifting a 32-bit value by 32 is undefined; channel_count then reports 32.
std::uint32_t mask_for(int channels) {
  if (channels <= 0) return 0;
  if (channels >= 32) return 0xFFFFFFFFu;
  return (1u << channels) - 1u;
}

}  // namespace

std::optional<std::uint32_t> TrackInfo::channel_count() const noexcept {
  if (!channel_mask) return std::nullopt;
  return static_cast<std::uint32_t>(std::popcount(*channel_mask));
}

FormatReader::FormatReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
FormatReader::FormatReader(FormatReader&&) noexcept = default;
FormatReader& FormatReader::operator=(FormatReader&&) noexcept = default;
FormatReader::~FormatReader() = default;

std::expected<FormatReader, DecodeFailure> FormatReader::probe(MediaSource source, std::string_view,
                                                                SourceAccess access) {
  // The library keeps the address of this state as its callback argument. Holding it on the heap
  // keeps that address fixed when the reader is moved.
  auto state = std::make_unique<State>(std::move(source));
  // Stream-only callbacks read the file front to back once, with no pass
  // over the end of the file at open.
  ov_callbacks callbacks{read_callback, nullptr, nullptr, nullptr};
  // Without a seek callback the library treats the stream as unseekable, and seek_to_frame
  // refuses. The close callback stays null in both sets because MediaSource closes the descriptor
  // itself.
  if (access == SourceAccess::Seekable) callbacks = {read_callback, seek_callback, nullptr, tell_callback};
  int result = ov_open_callbacks(state.get(), &state->file, nullptr, 0, callbacks);
  if (result != 0) {
    // ov_open_callbacks clears the handle itself on failure.
    if (state->read_failed) return std::unexpected(DecodeFailure{"read error: " + state->source.last_error().message()});
    return std::unexpected(DecodeFailure{vorbis_text(result)});
  }
  state->file_open = true;
  FormatReader reader(std::move(state));
  const vorbis_info* info = ov_info(&reader.state_->file, -1);
  if (info != nullptr) {
    TrackInfo track;
    track.id = static_cast<std::uint32_t>(ov_serialnumber(&reader.state_->file, -1));
    if (info->rate > 0) track.sample_rate = static_cast<std::uint32_t>(info->rate);
    if (info->channels > 0) track.channel_mask = mask_for(info->channels);
    reader.default_track_ = track;
  }
  return reader;
}

std::expected<Packet, ReadError> FormatReader::next_packet() {
  State& s = *state_;
  {
    float** pcm = nullptr;
    int link = s.link;
    // Yields at most 4096 frames per channel. `pcm` then points into the library's own buffers,
    // which the next read reuses.
    long got = ov_read_float(&s.file, &pcm, 4096, &link);
    // Checked before the result, because a failed file read could otherwise pass for a plain end
    // of file.
    if (s.read_failed) return std::unexpected(ReadError{ReadErrorKind::Io, "read error: " + s.source.last_error().message()});
    if (got == 0) return std::unexpected(ReadError{ReadErrorKind::UnexpectedEof, "unexpected end of file"});
    if (got == OV_HOLE || got == OV_EBADLINK || got == OV_EINVAL || got < 0) {
      return std::unexpected(ReadError{ReadErrorKind::Io, vorbis_text(static_cast<int>(got))});
    }
    // Asked after the read, since that read may have entered another logical stream; -1 selects
    // the current one.
    const vorbis_info* info = ov_info(&s.file, -1);
    Packet packet;
    packet.track_id = static_cast<std::uint32_t>(ov_serialnumber(&s.file, -1));
    packet.frames = static_cast<std::uint64_t>(got);
    packet.planes = pcm;
    packet.rate = info ? static_cast<std::uint32_t>(info->rate) : 0;
    packet.channels = info ? static_cast<std::uint32_t>(info->channels) : 0;
    s.link = link;
    return packet;
  }
}

std::expected<void, DecodeFailure> FormatReader::seek_to_frame(std::uint64_t frame) {
  if (!ov_seekable(&state_->file)) return std::unexpected(DecodeFailure{"stream is not seekable"});
  // Sample-accurate, unlike the library's page seek, which may land earlier than asked.
  int result = ov_pcm_seek(&state_->file, static_cast<ogg_int64_t>(frame));
  if (result != 0) return std::unexpected(DecodeFailure{vorbis_text(result)});
  return {};
}

// ---- TrackDecoder --------------------------------------------------------

std::expected<TrackDecoder, DecodeFailure> TrackDecoder::create(FormatReader& reader, const TrackInfo& track) {
  if (!reader.state_) return std::unexpected(DecodeFailure{"reader is closed"});
  if (!reader.default_track_ || reader.default_track_->id != track.id) {
    return std::unexpected(DecodeFailure{"unknown track"});
  }
  // The container may leave these fields out, and a decoder is refused unless both are present and
  // the mask names at least one channel.
  if (!track.sample_rate || !track.channel_mask || *track.channel_mask == 0) {
    return std::unexpected(DecodeFailure{"track does not state its sample rate and channels"});
  }
  return TrackDecoder(reader.state_.get(), track.id);
}

// Only checks the packet and copies its pointers and counts; the samples stay in the library's
// buffers.
std::expected<AudioPlanes, DecodeFailure> TrackDecoder::decode(const Packet& packet) {
  if (packet.track_id != track_id_) return std::unexpected(DecodeFailure{"packet belongs to another track"});
  if (packet.channels == 0 || packet.planes == nullptr) return std::unexpected(DecodeFailure{"packet carries no channels"});
  AudioPlanes planes;
  planes.planes = packet.planes;
  planes.channels = packet.channels;
  planes.frames = packet.frames;
  planes.rate = packet.rate;
  return planes;
}

void TrackDecoder::reset() noexcept {
  // The codec state is rebuilt by the container at each new link; nothing of
  // ours carries over from one link to the next.
}

// Keeps the letter case and takes only the last suffix: "a.b.OGG" gives "OGG". A name such as
// ".ogg" counts as having no extension and gives "".
std::string extension_hint(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  return ext;
}

}  // namespace corvina::synth::decode
