#pragma once
// The main voice of the streamed piano. On note-on it picks the layer for key
// and velocity, plays the layer's resident attack prefix at once and asks the
// streaming worker for the rest; it reads the file's frames at a fractional
// rate with linear interpolation, through the shared sampled stages. When
// the prefix is used up it reads on from its tail ring; when the ring runs
// dry it waits in silence without losing its place.
#include <cstdint>
#include <memory>
#include <vector>

#include "synth/instruments/models/voice_fade.hpp"
#include "synth/instruments/piano/piano_settings.hpp"
#include "synth/instruments/piano_streaming/sampled_stage.hpp"
#include "synth/instruments/piano_streaming/streamed_bank.hpp"
#include "synth/instruments/piano_streaming/streaming_runtime.hpp"

namespace corvina::synth {

// Reads a sample as the streamed voices do: the resident prefix first, then
// the tail records of the endpoint's current note.
struct StreamCursor {
  std::uint64_t consumed = 0;
  StereoFrame previous{};
  StereoFrame next{};
  bool next_present = false;
  bool finished = true;

  enum class Read : std::uint8_t { Frame, Finished, Underrun };
  // A fraction this small reads the frame under the position alone.
  static constexpr double kWholeFrame = 1.192093e-7;
  // The frame `frac` of the way from `a` to `b`, per channel in single
  // precision: every reader of source frames interpolates through here.
  static StereoFrame between(StereoFrame a, StereoFrame b, double frac) noexcept {
    const float f = static_cast<float>(frac);
    const StereoFrame mixed{a.left + f * (b.left - a.left), a.right + f * (b.right - a.right)};
    return frac <= kWholeFrame ? a : mixed;
  }

  // Audio thread; no alloc, no lock. Makes `next` present if it can.
  Read read_next(const PreparedSample& prefix, StreamEndpoint& endpoint, bool requested) noexcept;
  // Moves to floor(position) and yields the interpolated frame there.
  Read frame_at(double position, const PreparedSample& prefix, StreamEndpoint& endpoint, bool requested,
                StereoFrame& out) noexcept;
  void begin(const PreparedSample& prefix) noexcept;
  void clear() noexcept { *this = StreamCursor{}; }

  // The source frames at hand from `previous` on, planar: frame consumed + k
  // is left[k], right[k] for k < count. Prefix frames, then the tail frames
  // of the current note already taken from the ring (none when no stream was
  // requested), so a span can read them without a branch on ring state.
  // While `previous` and `next` are still prefix frames the window is the
  // prefix itself from `consumed` on, up to its end: nothing is copied.
  static constexpr std::size_t kWindow = 2 + StreamEndpoint::kBatch;
  struct Window {
    float left[kWindow];
    float right[kWindow];
    const float* left_at = nullptr;  // the frames: `left`, or the prefix
    const float* right_at = nullptr;
    std::size_t count = 0;
    std::uint64_t base = 0;        // source frame of left[0]
    std::uint64_t tail_start = 0;  // first source frame that came from the tail
  };
  // Audio thread; no alloc, no lock. Reads nothing: the window only looks.
  void gather(Window& window, const PreparedSample& prefix, StreamEndpoint& endpoint, bool requested) noexcept;
  // Audio thread. The span moved `consumed` to `whole` and read source
  // frames up to `highest` (whole or whole + 1): the cursor ends where
  // frame-by-frame reads would have left it, tail frames taken as read.
  void commit(const Window& window, std::uint64_t whole, std::uint64_t highest, StreamEndpoint& endpoint) noexcept;
  // The last source frame read so far (`previous`, or `next` when present).
  std::uint64_t highest_read() const noexcept { return consumed + (next_present ? 1 : 0); }

  // Audio thread. Output frames from `position` on (at most `frames`) whose
  // source frames all lie in the window.
  static std::size_t window_frames(const Window& window, double position, double increment,
                                   std::size_t frames) noexcept;
  // Audio thread. Reads those frames as frame_at would, moving `position`
  // and tracking `whole` and `highest` for commit, and hands each one to
  // emit(k, left, right), which returns false to stop after that frame.
  // Positions must be below 2^53.
  template <class Emit>
  static std::size_t walk(const Window& window, double& position, double increment, std::size_t frames,
                          std::uint64_t& whole, std::uint64_t& highest, Emit&& emit) noexcept;
};

inline std::size_t StreamCursor::window_frames(const Window& window, double position, double increment,
                                               std::size_t frames) noexcept {
  const std::uint64_t end = window.base + window.count;
  std::size_t n = 0;
  for (; n < frames; ++n) {
    if (static_cast<std::uint64_t>(static_cast<std::int64_t>(position)) + 1 >= end) break;
    position += increment;
  }
  return n;
}

template <class Emit>
std::size_t StreamCursor::walk(const Window& window, double& position, double increment, std::size_t frames,
                               std::uint64_t& whole, std::uint64_t& highest, Emit&& emit) noexcept {
  // Below 2^53 the signed conversions give the unsigned ones' values without
  // their extra steps; truncation is floor for these positions.
  const float* wl = window.left_at;
  const float* wr = window.right_at;
  const std::uint64_t base = window.base;
  const std::uint64_t end = base + window.count;
  double p = position;
  std::uint64_t w = whole;
  std::uint64_t hi = highest;
  std::size_t n = 0;
  for (; n < frames; ++n) {
    const auto at_whole = static_cast<std::uint64_t>(static_cast<std::int64_t>(p));
    if (at_whole + 1 >= end) break;
    const double frac = p - static_cast<double>(static_cast<std::int64_t>(at_whole));
    const std::size_t at = static_cast<std::size_t>(at_whole - base);
    const StereoFrame x = between({wl[at], wr[at]}, {wl[at + 1], wr[at + 1]}, frac);
    const std::uint64_t read = at_whole + (frac <= kWholeFrame ? 0 : 1);
    hi = read > hi ? read : hi;
    w = at_whole;
    p += increment;
    if (!emit(n, x.left, x.right)) {
      ++n;
      break;
    }
  }
  position = p;
  whole = w;
  highest = hi;
  return n;
}

// The sound a steal replaced: the source frames the stolen note had next,
// copied at the steal (the restart discards the ring's frames of the old
// note), read on at its increment through its own low-pass and stereo stage
// at the gain it last had, fading out over 3 ms while the new note attacks
// from silence. The copy holds what the fade needs at the highest pitch the
// bank can play; when fewer frames were at hand (a stream running behind)
// the fade is shorter and ends with them.
struct StreamedTail {
  std::vector<float> left;
  std::vector<float> right;
  std::size_t count = 0;
  double position = 0.0;  // source frames from left[0]
  double increment = 1.0;
  SampledVoiceStage stage{};  // the stolen note's filter, pan and width
  float gain = 0.0f;
  RestartFade fade{};

  // Control thread; may allocate. Room for `frames` source frames.
  StreamedTail(std::size_t frames, float rate) : left(frames), right(frames), fade(RestartFade::for_rate(rate)) {}
  // The source frames a fade at `rate` reads at the highest increment any
  // key, velocity and tuning can give on `bank`, within what the prefix and
  // a full tail ring could ever hold.
  static std::size_t frames_for(const StreamedPianoBank& bank, float rate) noexcept;
  // The source frames a fade at `rate` reads at `increment`.
  static double frames_needed(double increment, float rate) noexcept;

  // Output frames from `position` on that the copied frames cover.
  std::uint32_t frames_at_hand() const noexcept;
  // Audio thread; no alloc, no lock. Adds the tail to up to `frames`
  // frames; returns the frames it added (it ends with its fade).
  std::size_t render(float* out_left, float* out_right, std::size_t frames) noexcept;
};

class StreamedPianoVoice {
 public:
  // Control thread; may allocate. A voice without an endpoint is a broken
  // invariant ("streamed piano runtime endpoint").
  StreamedPianoVoice(std::shared_ptr<const StreamedPianoBank> bank, const PianoSettings& settings,
                     StreamEndpoint endpoint, float rate);

  // Audio thread; no alloc, no lock. A voice sounds while its note or the
  // tail of a note it replaced does.
  bool sounding() const noexcept { return !stage_.envelope.idle() || tail_.fade.active() || residue_.active(); }
  bool released() const noexcept { return stage_.envelope.in_release() || stage_.envelope.idle(); }
  // A sounding voice hands its sound to the tail, still fading at `fade`'s
  // gain when `fade` runs, and the new note attacks from silence; `fade` is
  // cleared. A tail still fading goes on in the residue. Velocity 0 only
  // releases (a fading voice is reset first).
  void start(std::uint8_t key, float cents, float velocity, VoiceFade& fade) noexcept;
  void start(std::uint8_t key, float cents, float velocity) noexcept {
    VoiceFade none;
    start(key, cents, velocity, none);
  }
  void release() noexcept { stage_.envelope.release(); }
  void silence() noexcept { reset(); }
  void reset() noexcept;
  void apply_settings(const PianoSettings& settings) noexcept;
  void render(float* left, float* right, std::size_t frames, VoiceFade& fade) noexcept;
  // Tests: render one frame at a time, the reference the spans must match
  // bit for bit.
  void set_frame_by_frame(bool on) noexcept { frame_by_frame_ = on; }

  // Inspection (owner thread).
  double increment() const noexcept { return increment_; }
  double position() const noexcept { return position_; }
  float velocity_gain() const noexcept { return velocity_gain_; }
  std::uint64_t layer() const noexcept { return layer_; }
  bool finished() const noexcept { return cursor_.finished; }
  bool requested() const noexcept { return requested_ != 0; }
  // Whether a sound a steal replaced is still fading out.
  bool tail_sounding() const noexcept { return tail_.fade.active() || residue_.active(); }
  std::uint8_t key() const noexcept { return key_; }
  const SampledVoiceStage& stage() const noexcept { return stage_; }
  const StreamEndpoint& endpoint() const noexcept { return endpoint_; }

 private:
  void stop_stream() noexcept;
  // Hands the sounding note to the tail (before the endpoint restarts).
  void hand_over_to_tail(bool fading, float fade_gain) noexcept;
  void update_increment() noexcept;
  // One output frame the long way; true when the fade ended (voice reset).
  bool render_frame(float& left, float& right, const PreparedSample& prefix, float layer_gain, VoiceFade& fade) noexcept;
  // As many frames as the window at hand allows; 0 when it allows none.
  // `ended` when the fade ended the note (the voice is reset).
  std::size_t render_span(float* left, float* right, std::size_t frames, const PreparedSample& prefix,
                          float layer_gain, VoiceFade& fade, bool& ended) noexcept;
  // How a span's frames get their gain: one settled level; the envelope
  // stepped frame by frame in the loop (until it ends or settles); levels
  // and fade gains stepped ahead.
  enum class SpanGain : std::uint8_t { Settled, Stepped, Faded };
  // The most frames one span renders: its per-frame scratch is on the stack.
  static constexpr std::size_t kSpanFrames = 256;
  template <SpanGain kGain>
  std::size_t span_frames(float* left, float* right, std::size_t frames, const StreamCursor::Window& window,
                          float layer_gain, const float* levels, const float* gains, std::uint64_t& whole,
                          std::uint64_t& highest) noexcept;
  const StreamedLayer& current_layer() const noexcept { return bank_->layers()[layer_]; }
  const StreamedAsset& current_asset() const noexcept { return bank_->assets()[current_layer().asset]; }

  StreamEndpoint endpoint_;
  std::uint64_t layer_ = 0;
  double position_ = 0.0;
  double increment_ = 1.0;
  StreamCursor cursor_{};
  std::shared_ptr<const StreamedPianoBank> bank_;
  SampledVoiceStage stage_{};
  PianoSettings settings_{};
  float cents_ = 0.0f;
  float velocity_gain_ = 0.0f;
  std::uint8_t key_ = 60;
  std::uint8_t requested_ = 0;
  bool frame_by_frame_ = false;
  StreamedTail tail_;
  FadeResidue residue_;
};

// u = v / 127 for the velocity byte v; a = amp_veltrack / 100 (non-finite
// 100, clamped -100..100): 1 - (1 - u^2) a when a >= 0, else (1 - u^2)(-a).
float sampled_velocity_gain(std::uint8_t velocity, float amp_veltrack) noexcept;

}  // namespace corvina::synth
