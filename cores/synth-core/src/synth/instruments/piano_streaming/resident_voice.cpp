/*
 * Builds and checks the layer tables of the resident piano, and plays one note at a time from
 * them. A start picks a layer from key and velocity and sets the read increment; rendering then
 * reads that sample by Catmull-Rom through stage_ and adds to the caller's buffers. A replaced
 * note moves to tail_, and a tail still fading at that moment is folded into residue_, so one tail
 * at most reads a sample live. The increment is cached, so a change of key, cents, layer or
 * settings has to be followed by update_increment().
 */
#include "synth/instruments/piano_streaming/resident_voice.hpp"

#include <algorithm>
#include <cmath>

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"
#include "sync/text.hpp"
#include "synth/instrument/instrument.hpp"
#include "synth/instruments/models/catmull_rom.hpp"
#include "synth/instruments/piano_streaming/layer_routing.hpp"

namespace corvina::synth {

std::expected<std::shared_ptr<const ResidentPianoTables>, std::string> ResidentPianoTables::build(
    std::vector<ResidentLayer> layers, const std::array<std::uint16_t, 128 * 128>& routing) {
  if (layers.empty()) return std::unexpected(std::string("resident piano needs at least one layer"));
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (!layers[i].sample) return std::unexpected(sync::fill("resident piano layer {} has no sample", i));
  }
  // The voice indexes layers with these entries unchecked, so the bound is enforced here. A
  // failing cell 7690 means key 60, velocity byte 10 (60 x 128 + 10).
  for (std::size_t cell = 0; cell < routing.size(); ++cell) {
    if (routing[cell] >= layers.size()) {
      return std::unexpected(sync::fill("resident piano routing entry {} names missing layer {}", cell, routing[cell]));
    }
  }
  auto tables = std::make_shared<ResidentPianoTables>();
  tables->layers = std::move(layers);
  tables->routing = routing;
  return tables;
}

std::expected<std::shared_ptr<const ResidentPianoTables>, std::string> ResidentPianoTables::from_zones(
    std::vector<ResidentLayer> layers) {
  // Routing entries are 16 bits wide: 65536 layers use indices 0 to 65535, and one more could not
  // be named.
  if (layers.size() > 65536) return std::unexpected(sync::fill("resident piano has {} layers; maximum is {}", layers.size(), 65536));
  for (ResidentLayer& l : layers) {
    // Capping comes before the swap: a key range of 200 to 100 becomes 127 to 100, then 100 to
    // 127.
    for (std::uint8_t* b : {&l.root, &l.key_low, &l.key_high, &l.velocity_low, &l.velocity_high})
      *b = std::min<std::uint8_t>(*b, 127);
    if (l.key_low > l.key_high) std::swap(l.key_low, l.key_high);
    if (l.velocity_low > l.velocity_high) std::swap(l.velocity_low, l.velocity_high);
  }
  LayerRoutingTable routing{};
  layer_routing::route(layers, routing);
  return build(std::move(layers), routing);
}

bool ResidentPianoTables::routed_by_zones() const {
  LayerRoutingTable expected{};
  layer_routing::route(layers, expected);
  return expected == routing;
}

ResidentPianoVoice::ResidentPianoVoice(std::shared_ptr<const ResidentPianoTables> tables, const PianoSettings& settings,
                                       float rate)
    : tables_(std::move(tables)), settings_(settings), residue_(sampled_voice_rate(rate), true) {
  sync::ensure(tables_ != nullptr && !tables_->layers.empty(), "resident piano tables hold a layer");
  stage_.configure(sampled_voice_rate(rate), settings_);
  stage_.envelope.clear();
  tail_.fade = RestartFade::for_rate(stage_.rate);
  update_increment();
}

// Sums the pitch offset in cents: key 63 on a layer with root 60 and tune -10 gives 290 when the
// other terms are zero.
void ResidentPianoVoice::update_increment() noexcept {
  const ResidentLayer& layer = tables_->layers[layer_];
  const float c = (static_cast<float>(key_) - static_cast<float>(layer.root)) * 100.0f + cents_ +
                  settings_.tune_cents + layer.tune;
  increment_ = sampled_increment(c, layer.sample->sample_rate(), stage_.rate);
}

std::size_t ResidentPianoVoice::Tail::render(float* left, float* right, std::size_t frames) noexcept {
  const double length = static_cast<double>(sample->frame_count());
  std::size_t k = 0;
  for (; k < frames && fade.active(); ++k) {
    // Stopping the fade is what marks the tail as finished; left active, it would keep sounding()
    // true.
    if (position >= length) {
      fade.stop();
      break;
    }
    const float x_left = catmull_rom::read(sample->left(), position);
    const float x_right = catmull_rom::read(sample->right(), position);
    position += increment;
    stage.filter(x_left, x_right);
    float l = 0.0f, r = 0.0f;
    // No envelope runs here: the gain was frozen at the hand-over, and only the fade lowers it, by
    // one take() per frame.
    stage.place(stage.filter_left, stage.filter_right, gain * fade.take(), l, r);
    left[k] += l;
    right[k] += r;
  }
  return k;
}

void ResidentPianoVoice::hand_over_to_tail(bool fading, float fade_gain) noexcept {
  // tail_ has room for one note, so the older one is rendered ahead into the residue before it is
  // overwritten. The stop() also covers the early return below, where a fade left running would be
  // heard a second time.
  if (tail_.fade.active()) {
    const FadeResidue::Room room = residue_.begin_fold();
    residue_.end_fold(tail_.render(room.left, room.right, room.frames));
    tail_.fade.stop();
  }
  const ResidentLayer& layer = tables_->layers[layer_];
  const float gain = layer.gain * velocity_gain_ * stage_.settled_level();
  // Nothing to fade: an idle note, one at its sample's end, or one that has
  // not yet risen (started within this very frame).
  if (stage_.envelope.idle() || position_ >= static_cast<double>(layer.sample->frame_count()) || gain == 0.0f) return;
  // A plain pointer is enough, since tables_ keeps the sample alive.
  tail_.sample = layer.sample.get();
  tail_.position = position_;
  tail_.increment = increment_;
  // The copy carries the filter state along, so the low-pass continues without a jump when start()
  // clears the live one.
  tail_.stage = stage_;
  tail_.gain = gain;
  tail_.fade.begin(fading, fade_gain);
}

void ResidentPianoVoice::start(std::uint8_t key, float cents, float velocity, VoiceFade& fade) noexcept {
  const float vc = sync::finite_or_clamp(velocity, 0.0f, 0.0f, 1.0f);
  const float gain = vc * vc;
  // The test is on the square, so a velocity as small as 1e-30 underflows to zero and also only
  // releases.
  if (gain == 0.0f) {
    if (fade.active) {
      reset();
      fade.clear();
    }
    stage_.envelope.release();
    return;
  }
  // Must precede the assignments below, because the tail is taken from the old note's layer,
  // position, increment, stage and level.
  hand_over_to_tail(fade.active, fade.gain);
  fade.clear();
  stage_.envelope.level = 0.0f;
  key_ = key > 127 ? 127 : key;
  cents_ = sync::finite_or_clamp(cents, 0.0f, -1200.0f, 1200.0f);
  velocity_gain_ = gain;
  // Key 60 with velocity byte 100 reads entry 7780. The capped key keeps the index inside the
  // table.
  layer_ = tables_->routing[static_cast<std::size_t>(key_) * 128 + velocity_byte(vc)];
  position_ = 0.0;
  stage_.clear_filter();
  update_increment();
  stage_.note(velocity_gain_, key_, settings_);
  stage_.envelope.trigger();
}

void ResidentPianoVoice::reset() noexcept {
  tail_.fade.stop();
  residue_.clear();
  stage_.envelope.clear();
  position_ = 0.0;
  key_ = 60;
  layer_ = 0;
  cents_ = 0.0f;
  velocity_gain_ = 0.0f;
  stage_.clear_filter();
  update_increment();
}

void ResidentPianoVoice::apply_settings(const PianoSettings& settings) noexcept {
  settings_ = settings;
  stage_.configure(stage_.rate, settings_);
  update_increment();
  if (sounding()) stage_.note(velocity_gain_, key_, settings_);
}

void ResidentPianoVoice::render(float* left, float* right, std::size_t frames, VoiceFade& fade) noexcept {
  // The tails first, so that the voice adds in one order whatever it holds.
  if (tail_.fade.active()) tail_.render(left, right, frames);
  if (residue_.active()) residue_.add_to(left, right, frames);
  const ResidentLayer& layer = tables_->layers[layer_];
  const PreparedSample& sample = *layer.sample;
  const double length = static_cast<double>(sample.frame_count());
  for (std::size_t i = 0; i < frames; ++i) {
    // Returning here cuts off no tail, as both tails were added for the whole block above.
    if (stage_.envelope.idle()) return;
    float out_left = 0.0f;
    float out_right = 0.0f;
    if (position_ >= length) {
      // The sample is over: the note ends at once, without a release tail.
      stage_.envelope.clear();
    } else {
      const float x_left = catmull_rom::read(sample.left(), position_);
      const float x_right = catmull_rom::read(sample.right(), position_);
      position_ += increment_;
      bool release_ended = false;
      stage_.process(x_left, x_right, layer.gain, velocity_gain_, out_left, out_right, release_ended);
    }
    const bool faded = fade.apply(out_left, out_right);
    left[i] += out_left;
    right[i] += out_right;
    // The last faded frame is already in the buffers; reset() then drops the tail and residue
    // along with the note.
    if (faded) {
      reset();
      return;
    }
  }
}

}  // namespace corvina::synth
