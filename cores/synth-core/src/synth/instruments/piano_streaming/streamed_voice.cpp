#include "synth/instruments/piano_streaming/streamed_voice.hpp"

#include <cmath>

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"
#include "synth/instrument/instrument.hpp"

namespace corvina::synth {

namespace {
constexpr double kWholeFrame = 1.192093e-7;
}

float sampled_velocity_gain(std::uint8_t velocity, float amp_veltrack) noexcept {
  const float u = static_cast<float>(velocity > 127 ? 127 : velocity) / 127.0f;
  const float a = sync::finite_or_clamp(amp_veltrack, 100.0f, -100.0f, 100.0f) / 100.0f;
  const float rest = 1.0f - u * u;
  return a >= 0.0f ? 1.0f - rest * a : rest * -a;
}

// ---- StreamCursor -----------------------------------------------------------

void StreamCursor::begin(const PreparedSample& prefix) noexcept {
  sync::ensure(prefix.frame_count() >= 2, "streamed piano prefix holds at least two frames");
  consumed = 0;
  previous = {prefix.left()[0], prefix.right()[0]};
  next = {prefix.left()[1], prefix.right()[1]};
  next_present = true;
  finished = false;
}

StreamCursor::Read StreamCursor::read_next(const PreparedSample& prefix, StreamEndpoint& endpoint,
                                           bool requested) noexcept {
  if (next_present) return Read::Frame;
  const std::uint64_t i = consumed + 1;
  if (i < prefix.frame_count()) {
    next = {prefix.left()[i], prefix.right()[i]};
    next_present = true;
    return Read::Frame;
  }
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
  return Read::Underrun;
}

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
  if (frac <= kWholeFrame) {
    out = previous;
    return Read::Frame;
  }
  Read r = read_next(prefix, endpoint, requested);
  if (r != Read::Frame) return r;
  const float f = static_cast<float>(frac);
  out.left = previous.left + f * (next.left - previous.left);
  out.right = previous.right + f * (next.right - previous.right);
  return Read::Frame;
}

// ---- StreamedPianoVoice -----------------------------------------------------

StreamedPianoVoice::StreamedPianoVoice(std::shared_ptr<const StreamedPianoBank> bank, const PianoSettings& settings,
                                       StreamEndpoint endpoint, float rate)
    : endpoint_(std::move(endpoint)), bank_(std::move(bank)), settings_(settings) {
  sync::ensure(endpoint_.bound() && bank_ != nullptr, "streamed piano runtime endpoint");
  stage_.configure(sampled_voice_rate(rate), settings_);
  stage_.envelope.clear();
  update_increment();
}

void StreamedPianoVoice::update_increment() noexcept {
  const StreamedLayer& layer = current_layer();
  const float c = (static_cast<float>(key_) - static_cast<float>(layer.root)) * 100.0f + cents_ +
                  settings_.tune_cents + layer.tune;
  increment_ = sampled_increment(c, current_asset().sample_rate, stage_.rate);
}

void StreamedPianoVoice::start(std::uint8_t key, float cents, float velocity) noexcept {
  const std::uint8_t v = velocity_byte(velocity);
  if (v == 0) {
    stage_.envelope.release();
    return;
  }
  key_ = key > 127 ? 127 : key;
  cents_ = sync::finite_or_clamp(cents, 0.0f, -1200.0f, 1200.0f);
  layer_ = bank_->route(key_, v);
  const StreamedLayer& layer = current_layer();
  velocity_gain_ = sampled_velocity_gain(v, layer.amp_veltrack);
  position_ = 0.0;
  stage_.clear_filter();
  const StreamedAsset& asset = current_asset();
  cursor_.begin(*asset.prefix);
  requested_ = endpoint_.start(static_cast<std::uint16_t>(layer.asset)) ? 1 : 0;
  update_increment();
  stage_.note(velocity_gain_, key_, settings_);
  stage_.envelope.trigger();
}

void StreamedPianoVoice::stop_stream() noexcept {
  if (requested_ != 0) {
    endpoint_.stop();
    requested_ = 0;
  }
}

void StreamedPianoVoice::reset() noexcept {
  stop_stream();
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

void StreamedPianoVoice::apply_settings(const PianoSettings& settings) noexcept {
  settings_ = settings;
  stage_.configure(stage_.rate, settings_);
  update_increment();
  if (sounding()) stage_.note(velocity_gain_, key_, settings_);
}

void StreamedPianoVoice::render(float* left, float* right, std::size_t frames, VoiceFade& fade) noexcept {
  const PreparedSample& prefix = *current_asset().prefix;
  const float layer_gain = current_layer().gain;
  for (std::size_t i = 0; i < frames; ++i) {
    if (stage_.envelope.idle()) return;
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
    if (fade.apply(out_left, out_right)) {
      left[i] += out_left;
      right[i] += out_right;
      reset();
      return;
    }
    left[i] += out_left;
    right[i] += out_right;
  }
}

}  // namespace corvina::synth
