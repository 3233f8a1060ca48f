/*
 * Renders one note from a resident prefix and a ring of tail frames, while a note it replaced
 * fades out beneath it. A start copies the old note's coming frames, routes key and velocity to a
 * layer, sets the cursor on the new prefix and asks the endpoint for the rest. Rendering adds the
 * old sounds first, then runs the note in spans over a window of source frames, or frame by frame
 * where the window allows no span. Both paths share cursor, position, envelope and filter state,
 * so either must leave them as the other would.
 */
#include "synth/instruments/piano_streaming/streamed_voice.hpp"

#include <algorithm>
#include <cmath>

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"
#include "synth/instrument/instrument.hpp"

namespace corvina::synth {

// Velocity 64 gives u^2 = 0.254. Tracking of 100 then yields 0.254, 50 yields 0.627 and -100
// yields 0.746.
float sampled_velocity_gain(std::uint8_t velocity, float amp_veltrack) noexcept {
  const float u = static_cast<float>(velocity > 127 ? 127 : velocity) / 127.0f;
  const float a = sync::finite_or_clamp(amp_veltrack, 100.0f, -100.0f, 100.0f) / 100.0f;
  const float rest = 1.0f - u * u;
  return a >= 0.0f ? 1.0f - rest * a : rest * -a;
}

// ---- StreamCursor -----------------------------------------------------------

void StreamCursor::begin(const PreparedSample& prefix) noexcept {
  // Both interpolation endpoints are loaded here without asking the endpoint, so a shorter prefix
  // would be read out of bounds.
  sync::ensure(prefix.frame_count() >= 2, "streamed piano prefix holds at least two frames");
  consumed = 0;
  previous = {prefix.left()[0], prefix.right()[0]};
  next = {prefix.left()[1], prefix.right()[1]};
  next_present = true;
  finished = false;
}

// A frame already in `next` is kept until frame_at moves it to `previous`, so repeated calls take
// nothing more from the ring. Otherwise source frame consumed + 1 comes from the prefix while it
// lasts, then from the ring.
StreamCursor::Read StreamCursor::read_next(const PreparedSample& prefix, StreamEndpoint& endpoint,
                                           bool requested) noexcept {
  if (next_present) return Read::Frame;
  const std::uint64_t i = consumed + 1;
  if (i < prefix.frame_count()) {
    next = {prefix.left()[i], prefix.right()[i]};
    next_present = true;
    return Read::Frame;
  }
  // Without a stream the end of the prefix is the end of the note, not something to wait for.
  if (!requested || !endpoint.requested()) {
    finished = true;
    return Read::Finished;
  }
  switch (endpoint.next_frame(next)) {
    case TailRead::Frame:
      next_present = true;
      return Read::Frame;
    case TailRead::Finished:
      finished = true;
      return Read::Finished;
    case TailRead::Underrun:
      break;
  }
  // The cursor is unchanged here, so the same read can be tried again on a later output frame.
  return Read::Underrun;
}

// Position 2.25 with consumed 0 steps `previous` to frame 2, reads frame 3 as `next` and yields
// frame 2 plus a quarter of the difference. If an underrun interrupts the steps, those already
// made stay counted in `consumed`, and a call with the same position resumes there.
StreamCursor::Read StreamCursor::frame_at(double position, const PreparedSample& prefix, StreamEndpoint& endpoint,
                                          bool requested, StereoFrame& out) noexcept {
  // Positions start at 0 and only grow, so truncation is floor here (and
  // avoids a library call per frame).
  const auto whole = static_cast<std::uint64_t>(position);
  while (consumed < whole) {
    Read r = read_next(prefix, endpoint, requested);
    if (r != Read::Frame) return r;
    previous = next;
    next_present = false;
    consumed += 1;
  }
  const double frac = position - static_cast<double>(consumed);
  // A whole position needs no following frame, so the sample's last frame can still sound instead
  // of reporting Finished.
  if (frac <= kWholeFrame) {
    out = previous;
    return Read::Frame;
  }
  Read r = read_next(prefix, endpoint, requested);
  if (r != Read::Frame) return r;
  out = between(previous, next, frac);
  return Read::Frame;
}

void StreamCursor::gather(Window& window, const PreparedSample& prefix, StreamEndpoint& endpoint,
                          bool requested) noexcept {
  window.base = consumed;
  const std::uint64_t p = prefix.frame_count();
  // At least `previous` and `next` lie in the prefix. The window stops at the prefix end, so no
  // span over it can touch the ring.
  if (consumed + 1 < p) {
    window.left_at = prefix.left().data() + consumed;
    window.right_at = prefix.right().data() + consumed;
    window.count = static_cast<std::size_t>(p - consumed);
    window.tail_start = p;
    return;
  }
  // From the last prefix frame on, the frames are copied so that those the cursor holds and those
  // waiting in the ring become contiguous.
  window.left_at = window.left;
  window.right_at = window.right;
  window.left[0] = previous.left;
  window.right[0] = previous.right;
  std::size_t k = 1;
  if (next_present) {
    window.left[1] = next.left;
    window.right[1] = next.right;
    k = 2;
  }
  std::uint64_t u = consumed + k;
  if (u < p) {
    const std::uint64_t take = std::min<std::uint64_t>(p - u, kWindow - k);
    const float* l = prefix.left().data() + u;
    const float* r = prefix.right().data() + u;
    for (std::uint64_t j = 0; j < take; ++j) {
      window.left[k + j] = l[j];
      window.right[k + j] = r[j];
    }
    k += take;
    u += take;
  }
  // `previous` and `next` may be tail frames too, but they have already left the ring. tail_start
  // lies after them so that commit does not skip them a second time.
  window.tail_start = u;
  if (u >= p && k < kWindow && requested && endpoint.requested()) {
    k += endpoint.peek_frames(window.left + k, window.right + k, kWindow - k);
  }
  window.count = k;
}

void StreamCursor::commit(const Window& window, std::uint64_t whole, std::uint64_t highest,
                          StreamEndpoint& endpoint) noexcept {
  // Only frames the span read leave the ring: with tail_start 1000 and highest 1004, five are
  // skipped. Frames peeked beyond that stay for the next window.
  if (highest >= window.tail_start) endpoint.skip_frames(highest + 1 - window.tail_start);
  consumed = whole;
  previous = {window.left_at[whole - window.base], window.right_at[whole - window.base]};
  next_present = highest > whole;
  if (next_present) next = {window.left_at[whole + 1 - window.base], window.right_at[whole + 1 - window.base]};
}

// ---- StreamedTail -----------------------------------------------------------

std::size_t StreamedTail::frames_for(const StreamedPianoBank& bank, float rate) noexcept {
  // The note's pitch offset and the settings' tuning at their highest.
  constexpr float kHighestCents = 1200.0f + 100.0f;
  double highest = 0.0;
  std::uint64_t longest_prefix = 0;
  for (const StreamedAsset& asset : bank.assets())
    longest_prefix = std::max<std::uint64_t>(longest_prefix, asset.prefix->frame_count());
  // Every key and velocity pair is tried because the routed layer decides root, tuning and sample
  // rate together; the highest key alone need not give the highest increment.
  for (unsigned key = 0; key < 128; ++key) {
    for (unsigned v = 0; v < 128; ++v) {
      const StreamedLayer& layer = bank.layers()[bank.route(static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(v))];
      const float c = (static_cast<float>(key) - static_cast<float>(layer.root)) * 100.0f + layer.tune + kHighestCents;
      highest = std::max(highest, sampled_increment(c, bank.assets()[layer.asset].sample_rate, rate));
    }
  }
  const double needed = StreamedTail::frames_needed(highest, rate);
  // No more than this can be at hand at a steal: the longest prefix, a full ring, and the two
  // frames the cursor holds outside the ring.
  const double most = static_cast<double>(longest_prefix + stream_ring_capacity(bank.config().tail_ring_frames_per_voice) + 2);
  return static_cast<std::size_t>(std::min(needed, most));
}

// A longest fade of 144 output frames at increment 2.0 needs 145 x 2 + 3 = 293 source frames.
double StreamedTail::frames_needed(double increment, float rate) noexcept {
  // From a position up to 2 frames past the copy's first, one frame spare.
  return std::ceil((static_cast<double>(RestartFade::longest(rate)) + 1.0) * increment) + 3.0;
}

std::uint32_t StreamedTail::frames_at_hand() const noexcept {
  if (count == 0) return 0;
  const double last = static_cast<double>(count - 1);
  if (!(position <= last) || !(increment > 0.0)) return 0;
  const double n = std::floor((last - position) / increment) + 1.0;
  return n >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(n);
}

std::size_t StreamedTail::render(float* out_left, float* out_right, std::size_t frames) noexcept {
  const double last = static_cast<double>(count - 1);
  std::size_t k = 0;
  for (; k < frames && fade.active(); ++k) {
    // From the last copied frame on, that frame is held, so whole + 1 stays inside the copy.
    StereoFrame x{left[count - 1], right[count - 1]};
    if (position < last) {
      const auto whole = static_cast<std::size_t>(position);
      x = StreamCursor::between({left[whole], right[whole]}, {left[whole + 1], right[whole + 1]},
                                position - static_cast<double>(whole));
    }
    position += increment;
    stage.filter(x.left, x.right);
    float l = 0.0f, r = 0.0f;
    stage.place(stage.filter_left, stage.filter_right, gain * fade.take(), l, r);
    out_left[k] += l;
    out_right[k] += r;
  }
  return k;
}

// ---- StreamedPianoVoice -----------------------------------------------------

StreamedPianoVoice::StreamedPianoVoice(std::shared_ptr<const StreamedPianoBank> bank, const PianoSettings& settings,
                                       StreamEndpoint endpoint, float rate)
    : endpoint_(std::move(endpoint)),
      bank_((sync::ensure(endpoint_.bound() && bank != nullptr, "streamed piano runtime endpoint"), std::move(bank))),
      settings_(settings),
      tail_(StreamedTail::frames_for(*bank_, sampled_voice_rate(rate)), sampled_voice_rate(rate)),
      residue_(sampled_voice_rate(rate), true) {
  // The stage is configured before update_increment, which reads its rate. tail_ can size itself
  // from *bank_ because bank_ is declared earlier in the class.
  stage_.configure(sampled_voice_rate(rate), settings_);
  stage_.envelope.clear();
  update_increment();
}

// Must run again whenever key_, layer_, cents_ or settings_ change. Key 64 on root 60 with a layer
// tuning of -5 and no other offset gives 395 cents.
void StreamedPianoVoice::update_increment() noexcept {
  const StreamedLayer& layer = current_layer();
  const float c = (static_cast<float>(key_) - static_cast<float>(layer.root)) * 100.0f + cents_ +
                  settings_.tune_cents + layer.tune;
  increment_ = sampled_increment(c, current_asset().sample_rate, stage_.rate);
}

void StreamedPianoVoice::hand_over_to_tail(bool fading, float fade_gain) noexcept {
  // Uses the old layer and the envelope level at this moment. The level is frozen into the tail's
  // gain, and from here only the fade shapes it.
  const float gain = current_layer().gain * velocity_gain_ * stage_.settled_level();
  // Nothing to fade: an idle note, one whose sample has ended, or one that
  // has not yet risen (started within this very frame).
  if (stage_.envelope.idle() || cursor_.finished || gain == 0.0f) return;
  const PreparedSample& prefix = *current_asset().prefix;
  const std::uint64_t prefix_frames = prefix.frame_count();
  std::size_t k = 0;
  tail_.left[k] = cursor_.previous.left;
  tail_.right[k++] = cursor_.previous.right;
  if (cursor_.next_present) {
    tail_.left[k] = cursor_.next.left;
    tail_.right[k++] = cursor_.next.right;
  }
  // What this note's fade reads, as far as the copy's room allows.
  const double needed = StreamedTail::frames_needed(increment_, stage_.rate);
  // Copying stops at what this pitch needs, which keeps the work on the audio thread small for low
  // notes although the buffers are sized for the highest.
  const std::size_t room =
      needed < static_cast<double>(tail_.left.size()) ? static_cast<std::size_t>(needed) : tail_.left.size();
  std::uint64_t source = cursor_.consumed + k;
  for (; k < room && source < prefix_frames; ++k, ++source) {
    tail_.left[k] = prefix.left()[source];
    tail_.right[k] = prefix.right()[source];
  }
  // The ring continues the prefix, so it may be read only once the prefix is copied to its end;
  // otherwise the copy would have a gap. An empty ring ends the loop and leaves a shorter copy.
  if (source >= prefix_frames && requested_ != 0) {
    while (k < room) {
      const std::size_t n = endpoint_.peek_frames(tail_.left.data() + k, tail_.right.data() + k, room - k);
      if (n == 0) break;
      endpoint_.skip_frames(n);
      k += n;
    }
  }
  tail_.count = k;
  // Rebased to the copy's first frame: position 1000.5 with consumed 999 becomes 1.5.
  tail_.position = position_ - static_cast<double>(cursor_.consumed);
  tail_.increment = increment_;
  tail_.stage = stage_;
  tail_.gain = gain;
  // Comes last because frames_at_hand reads the count, position and increment just set.
  tail_.fade.begin_within(fading, fade_gain, tail_.frames_at_hand());
}

void StreamedPianoVoice::start(std::uint8_t key, float cents, float velocity, VoiceFade& fade) noexcept {
  const std::uint8_t v = velocity_byte(velocity);
  if (v == 0) {
    if (fade.active) {
      reset();
      fade.clear();
    }
    stage_.envelope.release();
    return;
  }
  // hand_over_to_tail overwrites the tail's buffers, so a tail still fading has to be rendered
  // into the residue first.
  if (tail_.fade.active()) {
    // Taken again within the tail's fade: the tail plays on in the residue.
    const FadeResidue::Room room = residue_.begin_fold();
    residue_.end_fold(tail_.render(room.left, room.right, room.frames));
    tail_.fade.stop();
  }
  // Has to precede the changes to layer, key, cursor and endpoint below, since it reads all of the
  // old note's state.
  hand_over_to_tail(fade.active, fade.gain);
  fade.clear();
  stage_.envelope.level = 0.0f;
  // Clamped here because route() masks instead: key 200 would otherwise play the layer of key 72.
  key_ = key > 127 ? 127 : key;
  cents_ = sync::finite_or_clamp(cents, 0.0f, -1200.0f, 1200.0f);
  layer_ = bank_->route(key_, v);
  const StreamedLayer& layer = current_layer();
  velocity_gain_ = sampled_velocity_gain(v, layer.amp_veltrack);
  position_ = 0.0;
  stage_.clear_filter();
  const StreamedAsset& asset = current_asset();
  cursor_.begin(*asset.prefix);
  // If the request is refused, requested_ stays 0 and the note plays its prefix, then finishes
  // there.
  requested_ = endpoint_.start(static_cast<std::uint16_t>(layer.asset)) ? 1 : 0;
  update_increment();
  stage_.note(velocity_gain_, key_, settings_);
  stage_.envelope.trigger();
}

// The flag makes repeated calls harmless, as a release end, a sample end and a reset may each
// arrive here for one note.
void StreamedPianoVoice::stop_stream() noexcept {
  if (requested_ != 0) {
    endpoint_.stop();
    requested_ = 0;
  }
}

// Clearing the cursor also marks it finished, so nothing is read until the next start. Layer 0 and
// key 60 keep update_increment on a valid layer.
void StreamedPianoVoice::reset() noexcept {
  stop_stream();
  tail_.fade.stop();
  residue_.clear();
  stage_.envelope.clear();
  layer_ = 0;
  position_ = 0.0;
  key_ = 60;
  cursor_.clear();
  cents_ = 0.0f;
  velocity_gain_ = 0.0f;
  stage_.clear_filter();
  update_increment();
}

// A playing note changes pitch from its current position on. The tail holds its own stage and
// increment, so a replaced note fades out with the old settings.
void StreamedPianoVoice::apply_settings(const PianoSettings& settings) noexcept {
  settings_ = settings;
  stage_.configure(stage_.rate, settings_);
  update_increment();
  if (sounding()) stage_.note(velocity_gain_, key_, settings_);
}

// The position advances only when a frame was read. The fade is applied in every case, even to the
// silence of an underrun, so a fading voice still ends when its stream has run dry.
bool StreamedPianoVoice::render_frame(float& left, float& right, const PreparedSample& prefix, float layer_gain,
                                      VoiceFade& fade) noexcept {
  float out_left = 0.0f;
  float out_right = 0.0f;
  StereoFrame x;
  StreamCursor::Read read =
      cursor_.finished ? StreamCursor::Read::Finished : cursor_.frame_at(position_, prefix, endpoint_, requested_ != 0, x);
  if (read == StreamCursor::Read::Frame) {
    position_ += increment_;
    bool release_ended = false;
    stage_.process(x.left, x.right, layer_gain, velocity_gain_, out_left, out_right, release_ended);
    if (release_ended) stop_stream();
  } else if (read == StreamCursor::Read::Finished) {
    // The sample has no more frames: the note ends here, without a fade.
    stage_.envelope.clear();
    stop_stream();
  }
  // An underrun leaves position and envelope where they are.
  const bool faded_out = fade.apply(out_left, out_right);
  left += out_left;
  right += out_right;
  if (faded_out) reset();
  return faded_out;
}

// Frames whose source frames are all in the window, each as render_frame
// computes it: filter, the envelope's level, the stereo stage and the fade's
// gain. Only the low-pass and the envelope are recurrences, so they alone run
// frame after frame, in locals the output stores cannot alias; the stereo
// stage and the mix follow over the span, several frames at a time, with
// the same operations in the same order.
template <StreamedPianoVoice::SpanGain kGain>
std::size_t StreamedPianoVoice::span_frames(float* left, float* right, std::size_t frames,
                                            const StreamCursor::Window& window, float layer_gain,
                                            const float* levels, const float* gains, std::uint64_t& whole,
                                            std::uint64_t& highest) noexcept {
  float filtered_left[kSpanFrames];
  float filtered_right[kSpanFrames];
  float frame_gain[kGain == SpanGain::Settled ? 1 : kSpanFrames];
  float fl = stage_.filter_left;
  float fr = stage_.filter_right;
  const float step = stage_.filter_step;
  const float lv = layer_gain * velocity_gain_;
  // A local copy that only the Stepped case advances and writes back. In the Faded case
  // run_voice_span has already moved the stage's own envelope.
  ModelEnvelope envelope = stage_.envelope;
  const std::size_t n = StreamCursor::walk(
      window, position_, increment_, frames < kSpanFrames ? frames : kSpanFrames, whole, highest,
      [&](std::size_t k, float xl, float xr) {
        fl = SampledVoiceStage::low_pass(fl, step, xl);
        fr = SampledVoiceStage::low_pass(fr, step, xr);
        filtered_left[k] = fl;
        filtered_right[k] = fr;
        if constexpr (kGain == SpanGain::Stepped) {
          // A release that ends gives level 0 on its last frame.
          frame_gain[k] = lv * envelope.next_level();
          // The note ended, or arrived where the settled loop takes over.
          return !(envelope.idle() || SampledVoiceStage::sustain_settled(envelope));
        } else if constexpr (kGain == SpanGain::Faded) {
          frame_gain[k] = lv * levels[k];
        }
        return true;
      });
  if constexpr (kGain == SpanGain::Settled) {
    stage_.place_add(filtered_left, filtered_right, n, lv * stage_.settled_level(), left, right);
  } else {
    stage_.place_add_each(filtered_left, filtered_right, n, frame_gain, kGain == SpanGain::Faded ? gains : nullptr,
                          left, right);
  }
  if constexpr (kGain == SpanGain::Stepped) stage_.envelope = envelope;
  stage_.filter_left = fl;
  stage_.filter_right = fr;
  return n;
}

std::size_t StreamedPianoVoice::render_span(float* left, float* right, std::size_t frames, const PreparedSample& prefix,
                                            float layer_gain, VoiceFade& fade, bool& ended) noexcept {
  if (!(position_ < 9007199254740992.0)) return 0;  // 2^53: see StreamCursor::walk
  StreamCursor::Window window;
  cursor_.gather(window, prefix, endpoint_, requested_ != 0);
  std::uint64_t whole = cursor_.consumed;
  std::uint64_t highest = cursor_.highest_read();
  // Noted before the span, because afterwards an idle envelope no longer tells that a release has
  // just ended.
  const bool was_releasing = stage_.envelope.in_release();
  bool faded_out = false;
  std::size_t n = 0;
  if (!fade.active) {
    n = stage_.sustain_settled()
            ? span_frames<SpanGain::Settled>(left, right, frames, window, layer_gain, nullptr, nullptr, whole, highest)
            : span_frames<SpanGain::Stepped>(left, right, frames, window, layer_gain, nullptr, nullptr, whole, highest);
  } else {
    // The envelope and the fade step ahead over the frames the window
    // holds, as far as the frame loop would take them.
    float levels[kSpanFrames];
    float gains[kSpanFrames];
    // Counted before the envelope and fade step ahead, since they could not be taken back if the
    // window then held fewer frames.
    n = StreamCursor::window_frames(window, position_, increment_, frames < kSpanFrames ? frames : kSpanFrames);
    if (n == 0) return 0;
    n = run_voice_span(stage_.envelope, fade, levels, gains, n, faded_out);
    n = span_frames<SpanGain::Faded>(left, right, n, window, layer_gain, levels, gains, whole, highest);
  }
  // Must come before stop_stream and reset, as it still takes the frames read from the current
  // stream and sets the cursor that reset clears.
  if (n > 0) cursor_.commit(window, whole, highest, endpoint_);
  if (was_releasing && stage_.envelope.idle()) stop_stream();
  if (faded_out) {
    reset();
    ended = true;
  }
  return n;
}

void StreamedPianoVoice::render(float* left, float* right, std::size_t frames, VoiceFade& fade) noexcept {
  // Prefix and gain can be read once per call: only a reset changes the layer in here, and each
  // reset ends the call.
  const PreparedSample& prefix = *current_asset().prefix;
  const float layer_gain = current_layer().gain;
  // The tails first, in both render modes, so that they add in one order.
  if (tail_.fade.active()) tail_.render(left, right, frames);
  if (residue_.active()) residue_.add_to(left, right, frames);
  std::size_t i = 0;
  while (i < frames) {
    if (stage_.envelope.idle()) return;
    // Spans run over the frames at hand; underruns and the sample's end go
    // frame by frame.
    if (!frame_by_frame_ && !cursor_.finished) {
      bool ended = false;
      const std::size_t n = render_span(left + i, right + i, frames - i, prefix, layer_gain, fade, ended);
      if (ended) return;
      i += n;
      if (n > 0) continue;
    }
    // Handles what a span cannot. With a prefix of 12000 frames, position 11999.5 and an empty
    // ring, the window holds one frame and the span gives 0; this call then finds an underrun or
    // the end. Moving on by one output frame either way keeps the loop finite.
    if (render_frame(left[i], right[i], prefix, layer_gain, fade)) return;
    ++i;
  }
}

}  // namespace corvina::synth
