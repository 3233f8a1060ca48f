/*
 * Plays one-shot samples for note-offs and pedal moves, adding them into the caller's buffers. The
 * section turns an event into layers or a pedal sample, works out a gain, asks the matching pool
 * for a voice and starts it. The voice then reads the prefix and its stream through a cursor until
 * the sample finishes, and silences itself. Pools prefer an idle voice and otherwise restart a
 * playing one in rotation. The voices share one bank, and a section's pools occupy consecutive
 * stream slots.
 */
#include "synth/instruments/piano_streaming/aux_voices.hpp"

#include <cmath>

#include "sync/float_rules.hpp"

namespace corvina::synth {

// ---- PianoAuxVoice ----------------------------------------------------------

PianoAuxVoice::PianoAuxVoice(std::shared_ptr<const StreamedPianoBank> bank, StreamEndpoint endpoint, float rate)
    : endpoint_(std::move(endpoint)), bank_(std::move(bank)), rate_(sampled_voice_rate(rate)) {
  // The check reads the members because the parameters have already been moved from.
  sync::ensure(endpoint_.bound() && bank_ != nullptr, "streamed piano runtime endpoint");
}

void PianoAuxVoice::start(std::uint64_t asset, std::uint8_t key, std::uint8_t root, float keytrack, float cents,
                          float gain) noexcept {
  const auto& assets = bank_->assets();
  // Rendering dereferences the asset's prefix without a test of its own, so this one must pass
  // before active_ is set.
  if (asset >= assets.size() || !assets[asset].prefix || assets[asset].prefix->frame_count() < 2) {
    silence();
    return;
  }
  // A voice chosen again while playing restarts with the new sample; the new
  // generation retires its old stream.
  const StreamedAsset& a = assets[asset];
  asset_ = asset;
  position_ = 0.0;
  cursor_.begin(*a.prefix);
  if (!std::isfinite(keytrack)) keytrack = 100.0f;
  if (!std::isfinite(cents)) cents = 0.0f;
  // Both bytes are capped before the subtraction, which is done in int so that keys below the root
  // count negative. Key 72 on root 60 with keytrack 100 is 12 keys, 1200 cents and a ratio of 2.
  const int keys = static_cast<int>(key > 127 ? 127 : key) - static_cast<int>(root > 127 ? 127 : root);
  float c = keytrack * static_cast<float>(keys) + cents;
  double ratio;
  // Finite inputs can still overflow in the product, so the result is tested again. The pitch
  // range is eight octaves each way: -9600 cents gives 1/256, and anything above 9600 gives 256.
  if (!std::isfinite(c)) c = 0.0f;
  if (c < -9600.0f) c = -9600.0f;
  ratio = c > 9600.0f ? 256.0 : std::exp2(static_cast<double>(c) / 1200.0);
  // Source frames to advance per output frame: a 44100 Hz sample at 48000 Hz with ratio 1 moves by
  // 0.91875.
  increment_ = static_cast<double>(a.sample_rate) / static_cast<double>(rate_) * ratio;
  gain_ = sync::finite_or_clamp(gain, 0.0f, 0.0f, 4.0f);
  // The voice becomes active whether or not the endpoint accepts the request; requested_ keeps the
  // answer so that silence() stops only a stream that was granted.
  requested_ = endpoint_.start(static_cast<std::uint16_t>(asset)) ? 1 : 0;
  active_ = 1;
}

void PianoAuxVoice::silence() noexcept {
  // requested_ is cleared below, so silencing an idle voice again leaves the endpoint alone.
  if (requested_ != 0) endpoint_.stop();
  position_ = 0.0;
  gain_ = 0.0f;
  cursor_.clear();
  active_ = 0;
  requested_ = 0;
}

std::size_t PianoAuxVoice::render_span(float* left, float* right, std::size_t frames,
                                       const PreparedSample& prefix) noexcept {
  // The negated comparison also turns away a NaN position.
  if (!(position_ < 9007199254740992.0)) return 0;  // 2^53: see StreamCursor::walk
  StreamCursor::Window window;
  cursor_.gather(window, prefix, endpoint_, requested_ != 0);
  // These start as copies of the cursor's counters and go back to it only through commit, which is
  // skipped when the span produced no frame.
  std::uint64_t whole = cursor_.consumed;
  std::uint64_t highest = cursor_.highest_read();
  const float gain = gain_;
  const std::size_t n = StreamCursor::walk(window, position_, increment_, frames, whole, highest,
                                           [&](std::size_t k, float xl, float xr) {
                                             left[k] += xl * gain;
                                             right[k] += xr * gain;
                                             return true;
                                           });
  if (n > 0) cursor_.commit(window, whole, highest, endpoint_);
  return n;
}

void PianoAuxVoice::render(float* left, float* right, std::size_t frames) noexcept {
  if (active_ == 0) return;
  const PreparedSample& prefix = *bank_->assets()[asset_].prefix;
  std::size_t i = 0;
  while (i < frames) {
    // Spans over the frames at hand; an underrun or the sample's end goes
    // frame by frame.
    if (!frame_by_frame_) {
      const std::size_t n = render_span(left + i, right + i, frames - i, prefix);
      i += n;
      // An empty span falls through to the single-frame read, which either advances i or returns,
      // so the loop cannot stall.
      if (n > 0) continue;
    }
    StereoFrame x;
    const StreamCursor::Read read = cursor_.frame_at(position_, prefix, endpoint_, requested_ != 0, x);
    if (read == StreamCursor::Read::Finished) {
      silence();
      return;
    }
    // An underrun adds nothing and keeps the position for the next frame.
    if (read == StreamCursor::Read::Frame) {
      position_ += increment_;
      left[i] += x.left * gain_;
      right[i] += x.right * gain_;
    }
    ++i;
  }
}

// ---- PianoAuxPool -----------------------------------------------------------

PianoAuxVoice* PianoAuxPool::choose() noexcept {
  const std::uint64_t c = voices_.size();
  if (c == 0) return nullptr;
  // Used only when no voice is idle. With three busy voices and an index of 2, voice 2 is taken
  // and the index wraps to 0. The modulo also brings an index set too high back into range.
  std::uint64_t chosen = round_robin_ % c;
  for (std::uint64_t i = 0; i < c; ++i) {
    if (!voices_[i].active()) {
      chosen = i;
      break;
    }
  }
  round_robin_ = (chosen + 1) % c;
  return &voices_[chosen];
}

void PianoAuxPool::render(float* left, float* right, std::size_t frames) noexcept {
  for (auto& voice : voices_) voice.render(left, right, frames);
}

void PianoAuxPool::silence_all() noexcept {
  for (auto& voice : voices_) voice.silence();
  round_robin_ = 0;
}

std::uint64_t PianoAuxPool::active_count() const noexcept {
  std::uint64_t n = 0;
  for (const auto& voice : voices_) n += voice.active() ? 1 : 0;
  return n;
}

// ---- PianoAuxSection --------------------------------------------------------

float aux_layer_gain(const PianoAuxLayer& layer, float u, double held_seconds) noexcept {
  // The longer the key was held, the quieter the layer: volume -6 with rt_decay 3 after 2 seconds
  // gives -12 dB, a linear factor of about 0.251.
  float db = layer.volume - layer.rt_decay * static_cast<float>(held_seconds);
  if (!std::isfinite(db) || db < -144.0f) db = -144.0f;
  float a = std::isfinite(layer.amp_veltrack) ? layer.amp_veltrack : 100.0f;
  if (a < -100.0f) a = -100.0f;
  a = a > 100.0f ? 1.0f : a / 100.0f;
  const float linear = db > 6.0f ? 1.9952624f : std::pow(10.0f, db / 20.0f);
  // Positive tracking blends from a constant 1 at a = 0 to u squared at a = 1, while negative
  // tracking favours soft notes. For u = 0.5, rest is 0.75, so a = 1 gives 0.25 and a = -1 gives
  // 0.75.
  const float rest = 1.0f - u * u;
  return (a >= 0.0f ? 1.0f - rest * a : rest * -a) * linear;
}

PianoAuxSection::PianoAuxSection(std::shared_ptr<const StreamedPianoBank> bank, const PianoStreamingRuntime& runtime,
                                 std::uint64_t first_slot, float rate)
    : bank_(std::move(bank)) {
  // The bank must carry auxiliaries: the pointer is dereferenced here and again by each later
  // bank() call.
  const PianoAuxiliaries& aux = *bank_->auxiliaries();
  std::uint64_t slot = first_slot;
  // The slot counter runs on across the three calls, so their order fixes the slot layout. From
  // first_slot 64 with counts 4, 2 and 2, release gets 64 to 67, resonance 68 and 69, pedal 70 and
  // 71.
  auto build = [&](std::uint64_t count) {
    std::vector<PianoAuxVoice> voices;
    voices.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) voices.emplace_back(bank_, runtime.endpoint(slot++), rate);
    return PianoAuxPool(std::move(voices));
  };
  release_ = build(aux.release_voices());
  resonance_ = build(aux.resonance_voices());
  pedal_ = build(aux.pedal_voices());
}

void PianoAuxSection::start_layers(PianoAuxPool& pool, const std::vector<PianoAuxLayer>& layers, const AuxCell& cell,
                                   std::uint8_t key, float u, double held_seconds, float tune_cents) noexcept {
  for (std::uint8_t i = 0; i < cell.count; ++i) {
    const PianoAuxLayer& layer = layers[cell.layers[i]];
    const float gain = aux_layer_gain(layer, u, held_seconds);
    // A layer with zero gain must not claim a voice, since that could cut off one still sounding.
    // Velocity 0 with full tracking is such a case.
    if (gain > 0.0f) {
      if (PianoAuxVoice* voice = pool.choose()) {
        voice->start(layer.asset, key, layer.root, layer.pitch_keytrack, layer.tune + tune_cents, gain);
      }
    }
  }
}

void PianoAuxSection::note_off(std::uint8_t key, std::uint8_t velocity, double held_seconds, float tune_cents) noexcept {
  const PianoAuxiliaries& aux = bank();
  const std::uint8_t v = velocity > 127 ? 127 : velocity;
  key = key > 127 ? 127 : key;
  // With both bytes capped at 127 the largest cell is 127 x 128 + 127 = 16383, the last entry of
  // the table.
  const std::size_t cell = static_cast<std::size_t>(key) * 128 + v;
  const float u = static_cast<float>(v) / 127.0f;
  // Negative, NaN and infinite times all count as zero seconds, which means no decay.
  if (!(held_seconds > 0.0) || !std::isfinite(held_seconds)) held_seconds = 0.0;
  start_layers(release_, aux.release_layers(), aux.release_routing()[cell], key, u, held_seconds, tune_cents);
  start_layers(resonance_, aux.resonance_layers(), aux.resonance_routing()[cell], key, u, held_seconds, tune_cents);
}

void PianoAuxSection::pedal(bool down, float tune_cents) noexcept {
  const PianoAuxiliaries& aux = bank();
  const std::vector<PedalSample>& list = down ? aux.pedal_down() : aux.pedal_up();
  // Returning here avoids a modulo by zero below. It also means that a pedal-up without samples
  // leaves the pedal pool playing.
  if (list.empty()) return;
  std::uint64_t& counter = down ? pedal_down_rotation_ : pedal_up_rotation_;
  const PedalSample& sample = list[counter % list.size()];
  counter = (counter + 1) % list.size();
  // A pedal-up cuts the pedal noises still sounding, and does so before choose() so that its own
  // noise survives.
  if (!down) pedal_.silence_all();
  float db = std::isfinite(sample.volume) ? sample.volume : -144.0f;
  db = sync::clamp_keep_nan(db, -144.0f, 6.0f);
  const float gain = std::pow(10.0f, db / 20.0f);
  if (gain > 0.0f) {
    // Equal key and root with zero keytrack leave tune_cents as the only pitch change.
    if (PianoAuxVoice* voice = pedal_.choose()) voice->start(sample.asset, 60, 60, 0.0f, tune_cents, gain);
  }
}

void PianoAuxSection::silence_all() noexcept {
  release_.silence_all();
  resonance_.silence_all();
  pedal_.silence_all();
  pedal_down_rotation_ = 0;
  pedal_up_rotation_ = 0;
}

void PianoAuxSection::render(float* left, float* right, std::size_t frames) noexcept {
  release_.render(left, right, frames);
  resonance_.render(left, right, frames);
  pedal_.render(left, right, frames);
}

bool PianoAuxSection::any_active() const noexcept { return active_count() != 0; }

std::uint64_t PianoAuxSection::active_count() const noexcept {
  return release_.active_count() + resonance_.active_count() + pedal_.active_count();
}

}  // namespace corvina::synth
