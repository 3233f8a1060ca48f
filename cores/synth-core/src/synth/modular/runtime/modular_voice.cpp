/*
 * Runs one voice of a compiled patch: it builds the voice's state around a shared program, starts,
 * fades and resets notes, and mixes rendered frames into the caller's stereo buffers. Each output
 * frame takes factor_ graph steps, and the return stage turns their sub-samples into one frame
 * scaled by envelope, level, velocity and fade. Frames are rendered either in spans, which work
 * out all gains first, or one at a time. Both routes advance the same members, so a change to the
 * order of steps or products in one must be repeated in the other. A finished fade ends in
 * reset().
 */
#include "synth/modular/runtime/modular_voice.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "sync/fatal.hpp"
#include "synth/modular/nodes/control_state.hpp"
#include "synth/modular/nodes/note_start.hpp"
#include "synth/modular/nodes/voice_checkpoint.hpp"
#include "synth/modular/runtime/modulation.hpp"
#include "synth/modular/runtime/node_rows.hpp"
#include "synth/modular/runtime/note_expression.hpp"
#include "synth/modular/storage/parameter_rows.hpp"
#include "synth/modular/storage/resource_bundle.hpp"
#include "synth/modular/storage/storage_plan.hpp"

namespace corvina::synth {

namespace {

// Binary32 one-pole coefficient of a 10 ms time at the output rate.
float ten_ms_coefficient(float sample_rate) noexcept {
  // A rate of 1 or less, or NaN, counts as 1. At 48000 x is 480 frames and the coefficient is 1 -
  // exp(-1/480), about 0.00208.
  const float x = (sample_rate > 1.0f ? sample_rate : 1.0f) * 0.01f;
  return x > 0x1p-23f ? 1.0f - std::exp(-1.0f / x) : 1.0f;
}

// The node rate: the output rate rounded within 8000..384000 (48000 when not
// finite), times the oversampling factor.
double node_rate(float sample_rate, std::uint32_t factor) noexcept {
  // Infinity also gives 48000, not the upper limit. A rate of 44100 at factor 4 gives 176400.
  double rate = 48000.0;
  if (std::isfinite(sample_rate)) {
    const float clamped = sample_rate < 8000.0f ? 8000.0f : (sample_rate > 384000.0f ? 384000.0f : sample_rate);
    rate = static_cast<double>(std::round(clamped));
  }
  return rate * static_cast<double>(factor);
}

// Transposition plus fine tuning plus the reference's offset, in semitones.
double tuning_offset_of(const ModularProgram& program) noexcept {
  // For example, 2 semitones, 50 cents and a reference of 432 against 440 give 2.5 - 0.318, about
  // 2.18. A reference of zero gives minus infinity and a negative one NaN, which is why
  // start_voice and reset() test the setting before they take it over.
  const TuningControls& tuning = program.document.tuning_controls;
  const double standard = program.keys.default_reference_hz;
  const double reference = tuning.reference_hz ? *tuning.reference_hz : standard;
  const double ratio = reference / standard;
  return (static_cast<double>(tuning.transpose_semitones) + static_cast<double>(tuning.fine_cents) / 100.0) +
         12.0 * std::log2(ratio);
}

// Writing current and target together leaves nothing to glide. A setting that is not finite leaves
// the smoother as it was.
void snap(fx::OnePoleSmoother32& smoother, float setting) noexcept {
  if (std::isfinite(setting)) smoother.current = smoother.target = setting;
}

// A binary32 smoother through a span of frames or steps: its step is a
// function of its three fields, so once one leaves the value's bits as they
// were every later one would too.
class SettlingSmoother {
 public:
  // Works on the caller's smoother through a reference, so its steps outlast this object. settled_
  // is never cleared, so nothing else may change the smoother's fields while the object is in use.
  explicit SettlingSmoother(fx::OnePoleSmoother32& smoother) noexcept : s_(smoother) {}
  float step() noexcept {
    if (settled_) return s_.current;
    const float next = fx::one_pole_step(s_.current, s_.target, s_.coefficient);
    // Bits are compared because a NaN never equals itself and would never settle, while 0.0 and
    // -0.0 compare equal although the value would still change.
    settled_ = std::bit_cast<std::uint32_t>(next) == std::bit_cast<std::uint32_t>(s_.current);
    s_.current = next;
    return next;
  }
  // Whether every later step returns the current value; steps nothing.
  bool at_rest() noexcept {
    // The trial step is not stored. If it shows a settled value, storing it would change no bit,
    // and the finding is kept so that later calls cost nothing.
    if (!settled_)
      settled_ = std::bit_cast<std::uint32_t>(fx::one_pole_step(s_.current, s_.target, s_.coefficient)) ==
                 std::bit_cast<std::uint32_t>(s_.current);
    return settled_;
  }
  float current() const noexcept { return s_.current; }
  // Steps until the value settles and fills the rest with it. If the third of 8 steps settles,
  // three values come from step() and five from the fill.
  void fill(std::span<float> out) noexcept {
    std::size_t i = 0;
    for (; i < out.size() && !settled_; ++i) out[i] = step();
    envelope_detail::fill(out.data() + i, out.size() - i, s_.current);
  }

 private:
  fx::OnePoleSmoother32& s_;
  bool settled_ = false;
};

// out[k] = (in[k] × a) × b, four at a time: the products of the frame loop.
void scale_span(const float* in, float* out, std::size_t n, float a, float b) noexcept {
  // The two factors must not be merged into a × b first: that rounds differently and would part
  // from the per-frame product. memcpy allows buffers of any alignment, and with n = 10 two
  // vectors cover eight values and the last loop covers two.
  typedef float f32x4 __attribute__((vector_size(16)));
  const f32x4 a4 = {a, a, a, a}, b4 = {b, b, b, b};
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    f32x4 x;
    std::memcpy(&x, in + k, sizeof x);
    x = (x * a4) * b4;
    std::memcpy(out + k, &x, sizeof x);
  }
  for (; k < n; ++k) out[k] = in[k] * a * b;
}

// NaN and both infinities become 0, so plus infinity does not end up at full velocity.
float clamped_velocity(float velocity) noexcept {
  if (!std::isfinite(velocity)) return 0.0f;
  return velocity < 0.0f ? 0.0f : (velocity > 1.0f ? 1.0f : velocity);
}

}  // namespace

ModularVoice ModularVoice::make(SharedProgram program, std::uint64_t voice_index, const ParameterMatrix& effective,
                                const ResourceBundle& resources, const StorageRecipe& recipe, float sample_rate) {
  // A reference to the program itself, not to the handle, because the handle is moved into the
  // voice further down.
  const ModularProgram& p = *program;
  const VoiceStorageLayout& layout = recipe.plan.voice_layout;

  std::array<float, 4> envelope_controls{p.envelope.attack_ms, p.envelope.decay_ms, p.envelope.sustain,
                                         p.envelope.release_ms};
  const VoiceEnvelope envelope = VoiceEnvelope::make(
      envelope_controls, p.document.voice_envelope_law != EnvelopeLawSelection::LegacyF32, sample_rate);

  // The rows and cells below are sized from the layout, so a layout planned for another program
  // must stop here, before anything is built from it.
  if (layout.node_count != p.nodes.size())
    sync::fatal("voice layout counts " + std::to_string(layout.node_count) + " nodes, the program " +
                std::to_string(p.nodes.size()));
  // Programs with reconstructed sources return through the reconstructed law.
  const bool reconstructed = layout.shared_kernels;
  // The legacy law is given a length of 0, and a bundle without a kernel companion passes null.
  GraphReturn graph_return = GraphReturn::make(
      reconstructed ? GraphReturnLaw::Reconstructed : GraphReturnLaw::Legacy, p.oversampling,
      resources.kernel_companion ? &*resources.kernel_companion : nullptr, reconstructed ? layout.return_length : 0);
  ModularVoice voice(std::move(program), resources.identity.clone(), envelope, std::move(graph_return));
  const ModularProgram& prog = *voice.program_;

  GraphState& graph = voice.graph_;
  graph.graph_rate = resources.internal_rate;
  graph.nodes = build_node_rows(prog, static_cast<std::uint32_t>(voice_index), resources.internal_rate, effective,
                                resources, layout);
  graph.signals.assign(layout.output_cells, 0.0f);
  graph.input_scratch.assign(layout.input_cells, 0.0f);
  // The history views are built only for a carrier with transport, and wide_epoch passes them on
  // under the same condition.
  if (layout.wide_carrier) {
    const CarrierLayoutProgram& carrier = prog.carrier_layout;
    voice.wide_ = WideCarrier::make(carrier, {carrier.signal_slots, carrier.second_slots, carrier.transport},
                                    resources.internal_rate);
    if (carrier.transport) voice.wide_history_ = WideHistoryViews::make(prog);
  }
  if (layout.timing) {
    if (!prog.transport) sync::fatal("compiled transport metadata");
    voice.timed_loop_ = TimingHistory::make(layout.timing_cells, layout.timing_frames, prog.transport->history_cells,
                                            prog.transport->history_frames);
  }
  const std::optional<VoiceConfiguration> configuration =
      prog.voice_configuration.present() ? std::optional(prog.voice_configuration) : std::nullopt;
  // A wide voice gets its pitch delivery even without a configuration, and never a MonoGlide.
  // Other voices get a MonoGlide only with a configuration, so mono_glide_ being set is what
  // selects glide_pitch over plain_pitch later.
  if (voice.wide_) voice.wide_pitch_ = PitchDelivery::make(configuration, resources.internal_rate);
  else if (configuration)
    voice.mono_glide_ = std::make_unique<MonoGlide>(MonoGlide::make(*configuration, resources.internal_rate));

  voice.tuning_offset_setting_ = tuning_offset_of(prog);
  voice.note_law_ = prog.keys.note_law;
  voice.note_expression_ = PerformanceSignals::make(resources.internal_rate);

  voice.factor_ = static_cast<std::uint32_t>(prog.oversampling_factor());
  // factor_ has to be set first, since the transport's rate includes it. With 48000 and factor 2
  // the rate is 96000, so at 120 bpm 48000 transport frames make one beat.
  graph.transport = ModularTransport{0, 0.0, 120.0, node_rate(sample_rate, voice.factor_), true};
  for (const CompiledNode& node : prog.nodes) {
    if (node.kind.tag == NodeKindTag::MusicalClock) {
      graph.has_musical_clock = true;
      break;
    }
  }
  // Whether spans of steps can run node by node.
  graph_step::plan_blocks(prog, graph, voice.wide_ ? voice.wide_->signals().size() : 0);

  // This smoother takes the internal rate because it advances once per graph step, while the level
  // and sensitivity smoothers below advance once per output frame and take their coefficient from
  // the output rate.
  voice.tuning_offset_ = fx::OnePoleSmoother64::make(voice.tuning_offset_setting_, 5.0, resources.internal_rate);
  voice.velocity_sensitivity_setting_ = prog.envelope.velocity_amount;
  voice.voice_level_setting_ = prog.envelope.voice_gain;
  const float k = ten_ms_coefficient(sample_rate);
  voice.voice_level_ = {voice.voice_level_setting_, voice.voice_level_setting_, k};
  voice.velocity_sensitivity_ = {voice.velocity_sensitivity_setting_, voice.velocity_sensitivity_setting_, k};
  // While this is false, the pitch code neither steps nor adds the offset. A program without the
  // note law keeps it true, because plain_pitch then has to go through the reference law even at
  // offset 0.
  voice.tuning_offset_active_ = !voice.note_law_ || voice.tuning_offset_setting_ != 0.0 ||
                                std::isnan(voice.tuning_offset_setting_);
  // The exponent is ln 1000 spread over 3 ms of frames, so the fade falls from 1 to the 0.001
  // limit at which the voice resets. At 48000 that takes about 144 frames with a coefficient near
  // 0.953.
  voice.fade_coefficient_ = std::exp(-6.9077554f / (sample_rate * 0.003f));
  voice.sample_rate_ = sample_rate;
  return voice;
}

// Which input ports of a node have a cable: read from the shared program, so
// a voice keeps no copy of its own beyond what the storage plan counts.
ModularVoice::ConnectedInputs ModularVoice::connected(std::size_t node) const noexcept {
  ConnectedInputs out;
  const std::vector<CompiledInput>& inputs = program_->nodes[node].inputs;
  // The flags have a fixed size, so a node with more ports must stop here before the loop writes
  // past them.
  sync::ensure(inputs.size() <= out.flags.size(), "index out of bounds: node input port");
  out.count = inputs.size();
  for (std::size_t i = 0; i < out.count; ++i) out.flags[i] = !inputs[i].terms.empty();
  return out;
}

// Used when a note starts from silence and on reset, where a jump in gain cannot be heard. A
// sounding voice keeps gliding towards its settings instead.
void ModularVoice::settle_voice_smoothers() noexcept {
  snap(voice_level_, voice_level_setting_);
  snap(velocity_sensitivity_, velocity_sensitivity_setting_);
}

void ModularVoice::start_note(std::uint8_t key, const PerformanceSignals::Initial& initial, float bend_cents,
                              float velocity) noexcept {
  start_voice(key, initial, bend_cents, velocity, false);
}

void ModularVoice::start_mono_note(std::uint8_t key, const PerformanceSignals::Initial& initial, float bend_cents,
                                   float velocity, bool overlapping) noexcept {
  start_voice(key, initial, bend_cents, velocity, overlapping);
  // The glide starts after start_voice because set_pitch, called in there, writes the key
  // frequency and bend that it reads.
  if (mono_glide_) mono_glide_->start_note(key_frequency_, bend_semitones_, overlapping);
}

void ModularVoice::start_voice(std::uint8_t key, const PerformanceSignals::Initial& initial, float bend_cents,
                               float velocity, bool overlapping) noexcept {
  staged_rendered_ = false;
  // The test comes before the addition: at 2^64 - 1 the count wraps to 0 and the flag turns false.
  // Being combined with its old value, it then stays false for later notes.
  activation_exact_ = activation_exact_ && activation_count_ != ~std::uint64_t{0};
  activation_count_ += 1;

  // Read before the gate and envelope stage change below, so it describes the voice up to this
  // note. Only a silent voice has its smoothers, overlays and control recurrences settled at once;
  // a sounding one carries them on, which avoids a jump on a retrigger.
  const bool was_sounding = sounding();
  note_expression_.start_note(was_sounding, initial);
  if (!was_sounding) {
    if (std::isfinite(tuning_offset_setting_)) tuning_offset_.current = tuning_offset_.target = tuning_offset_setting_;
    // Both value and setting are tested because a setting that is not finite was not taken over
    // above, and the smoother may still hold an older offset.
    tuning_offset_active_ = tuning_offset_.current != 0.0 || tuning_offset_setting_ != 0.0 || !note_law_;
    for (NodeStorageRow& row : graph_.nodes) {
      if (row.overlay) row.overlay->clear_applied();
      ControlRecurrence::settle(row);
    }
    settle_voice_smoothers();
  }

  set_pitch(key, bend_cents, overlapping);
  velocity_ = clamped_velocity(velocity);
  gate_ = true;
  // A note started during a fade returns to full fade level at once. Without this the fade would
  // run on and its reset() would cut the new note.
  fading_out_ = false;
  fade_level_ = 1.0f;
  envelope_.set_stage(EnvelopeStage::Attack);

  const std::size_t count = std::min(graph_.nodes.size(), program_->nodes.size());
  for (std::size_t i = 0; i < count; ++i) {
    NodeStorageRow& row = graph_.nodes[i];
    if (row.overlay && program_->nodes[i].modulation) {
      const ModulationPlan& plan = *program_->nodes[i].modulation;
      // Overlaid controls return to their bases before the node starts. Where a row holds binary64
      // controls, those are written first and the binary32 ones are narrowed from them, so both
      // sets agree; other rows restore the binary32 controls directly.
      if (row.has_controls64()) {
        PreciseParameters::write_bases(*row.overlay, row.controls64, plan);
        for (std::size_t k = 0; k < row.controls32.size() && k < row.controls64.size(); ++k)
          row.controls32[k] = static_cast<float>(row.controls64[k]);
      } else {
        row.overlay->restore(row.controls32, plan);
      }
    }
    // The span passed below points into this local copy, so it is valid only during the call.
    const ConnectedInputs ports = connected(i);
    note_start_node(row, std::span<const bool>(ports.flags.data(), ports.count));
  }
}

void ModularVoice::set_pitch(std::uint8_t key, float bend_cents, bool overlapping) noexcept {
  // The key used from here on is the one note_start returns, not the argument.
  const voice_pitch::NoteStartPitch pitch = voice_pitch::note_start(key, bend_cents);
  note_pitch_ = pitch.note_pitch;
  bend_semitones_ = pitch.bend_semitones;
  const double frequency = program_->keys.frequencies[pitch.key];
  // Written as a negated comparison so that NaN is caught along with the 0 that the key table
  // holds for an unmapped key.
  if (!(frequency > 0.0)) sync::fatal("host accepts only mapped keys");
  key_frequency_ = frequency;
  // A wide voice gets the new note through this call, including whether it overlaps the last one.
  // Other voices have their glide started by the caller.
  if (wide_) precise_pitch::deliver_note(wide_pitch_, pitch.key, overlapping, frequency, bend_semitones_);
}

namespace {

// Fixes the column order used throughout: 0 is pitch, 1 pressure, 2 modulation, 3 timbre. Column 0
// goes into the frequency, and all four are handed to the graph.
std::array<float, 4> columns_of(const ExpressionQuad& q) noexcept {
  const ExpressionQuad s = q.sanitized();
  return {s.pitch, s.pressure, s.modulation, s.timbre};
}

}  // namespace

void ModularVoice::start_note(std::uint8_t key, const ExpressionQuad& direct, float bend_cents,
                              float velocity) noexcept {
  start_voice(key, PerformanceSignals::Initial{true, columns_of(direct)}, bend_cents, velocity, false);
}

void ModularVoice::set_direct_expression(const ExpressionQuad& q) noexcept {
  const std::array<float, 4> values = columns_of(q);
  // Without this flag step_expression and span_performance would return the base lanes alone.
  // Setting current along with target makes the values apply at once, without a glide.
  note_expression_.note_layer_set = true;
  for (std::size_t c = 0; c < 4; ++c) note_expression_.note[c].current = note_expression_.note[c].target = values[c];
}

// The expression layer sums in only while the note's layers are in use.
void ModularVoice::start_smoothed_expression(const ExpressionQuad& q) noexcept {
  note_expression_.note_layer_set = true;
  note_expression_.set_expression(columns_of(q), true);
}

void ModularVoice::glide_smoothed_expression(const ExpressionQuad& q) noexcept {
  note_expression_.note_layer_set = true;
  note_expression_.set_expression(columns_of(q), false);
}

void ModularVoice::play_mono_note(const HeldNote& note, std::uint32_t flags) noexcept {
  const bool overlapping = (flags & kMonoOverlap) != 0;
  // A legato note on a sounding voice changes only pitch and, unless told to keep it, velocity:
  // the envelope, gate and activation count run on. On a silent voice the legato flag has no
  // effect and the note takes a full start.
  if ((flags & kMonoLegato) != 0 && sounding()) {
    set_pitch(note.key, note.cents, overlapping);
    if ((flags & kMonoKeepVelocity) == 0) velocity_ = clamped_velocity(note.velocity);
    if (mono_glide_) mono_glide_->start_note(key_frequency_, bend_semitones_, overlapping);
  } else if (note.direct_expression_set) {
    start_voice(note.key, PerformanceSignals::Initial{true, columns_of(note.direct_expression)}, note.cents,
                note.velocity, overlapping);
    if (mono_glide_) mono_glide_->start_note(key_frequency_, bend_semitones_, overlapping);
  } else {
    start_mono_note(note.key, {}, note.cents, note.velocity, overlapping);
  }
}

void ModularVoice::set_glide_law(const VoiceConfiguration& settings) noexcept {
  // The settings are admitted once and then given to whichever glide the voice has; make builds at
  // most one of the two.
  const VoiceConfiguration admitted = precise_pitch::admitted_configuration(settings);
  const auto adopt = [&](VoiceConfiguration& configuration, GlideState& state) {
    configuration = admitted;
    const GlideKind kind = admitted.glide_law == kGlideExponential ? GlideKind::Exponential : GlideKind::Linear;
    // Off is not a kind of its own: it runs as the linear kind with fixed figures in place of the
    // configured rise and fall.
    const GlideSettings times = admitted.glide_law == kGlideOff ? GlideSettings{24.0f, 36.0f, 0.0f}
                                                                : GlideSettings{admitted.rise, admitted.fall, 0.0f};
    glide_law::update_if_kind(state, kind, times);
  };
  if (mono_glide_) adopt(mono_glide_->configuration, mono_glide_->state);
  if (PreciseGlide* g = wide_pitch_.glide.get()) adopt(g->configuration, g->law);
}

// Two voices match only if they share the very same program and resource blocks, not merely equal
// ones. The rate is compared by its bits, so a NaN rate still matches itself.
ModularVoice::Layout ModularVoice::layout() const noexcept {
  return Layout{program_.block(),   identity_backing_.block(), std::bit_cast<std::uint32_t>(sample_rate_),
                graph_.nodes.size(), graph_.signals.size(),     wide_ != nullptr,
                timed_loop_.has_value(), mono_glide_ != nullptr};
}

bool ModularVoice::copy_state_from(const ModularVoice& other) noexcept {
  // The equal layouts are what allow the code below to use the other voice's wide carrier, timing
  // history and glide after testing only its own.
  if (!(layout() == other.layout())) return false;
  VoiceCheckpointView into = checkpoint_view();
  // Only read: the view's spans are mutable for the destination's sake.
  if (state_copy::copy_voice_state(into, const_cast<ModularVoice&>(other).checkpoint_view())) return false;
  if (wide_) PitchDelivery::copy_checkpoint(wide_pitch_, other.wide_pitch_);
  if (timed_loop_) {
    // The cells are copied into the storage this voice already has, so the copy allocates nothing.
    std::copy(other.timed_loop_->cells.begin(), other.timed_loop_->cells.end(), timed_loop_->cells.begin());
    timed_loop_->position = other.timed_loop_->position;
  }
  // Copies the glide's contents, not the pointer, so each voice keeps an object of its own.
  if (mono_glide_) *mono_glide_ = *other.mono_glide_;
  graph_.transport = other.graph_.transport;
  copy_activation_from(other);
  staged_rendered_ = other.staged_rendered_;
  gate_ = other.gate_;
  fading_out_ = other.fading_out_;
  fade_level_ = other.fade_level_;
  tuning_offset_ = other.tuning_offset_;
  tuning_offset_active_ = other.tuning_offset_active_;
  note_cache_ = other.note_cache_;
  pitch_cache_ = other.pitch_cache_;
  voice_level_ = other.voice_level_;
  velocity_sensitivity_ = other.velocity_sensitivity_;
  // What the instrument's updates change on a playing voice.
  fade_coefficient_ = other.fade_coefficient_;
  tuning_offset_setting_ = other.tuning_offset_setting_;
  note_law_ = other.note_law_;
  velocity_sensitivity_setting_ = other.velocity_sensitivity_setting_;
  voice_level_setting_ = other.voice_level_setting_;
  return true;
}

// Takes over the note's own figures only. Gate, fade and envelope stage are not included, and
// copy_state_from copies those separately.
void ModularVoice::copy_activation_from(const ModularVoice& other) noexcept {
  activation_exact_ = other.activation_exact_;
  activation_count_ = other.activation_count_;
  note_pitch_ = other.note_pitch_;
  key_frequency_ = other.key_frequency_;
  bend_semitones_ = other.bend_semitones_;
  velocity_ = other.velocity_;
}

void ModularVoice::release() noexcept {
  // During a fade the gate is already off, so only the stage is left to change. An idle envelope
  // must stay idle, since moving it to Release would wake a finished voice.
  if (!fading_out_) gate_ = false;
  if (envelope_.stage() != EnvelopeStage::Idle) envelope_.set_stage(EnvelopeStage::Release);
}

// The fade multiplies on top of the envelope, whose stage is left alone. fade_level_ is not set
// here, so a second call during a fade continues from the level reached instead of starting over.
void ModularVoice::begin_fade() noexcept {
  gate_ = false;
  fading_out_ = true;
}

// Clears what sounding has built up and allocates nothing. The settings, the transport, the
// activation count and the last note's note_pitch_, key_frequency_ and velocity_ stay as they are.
void ModularVoice::reset() noexcept {
  staged_rendered_ = false;
  for (NodeStorageRow& row : graph_.nodes) reset_node(row);
  for (float& s : graph_.signals) s = 0.0f;
  if (wide_) {
    for (double& s : wide_->signals()) s = 0.0;
    if (wide_->has_transport()) {
      for (double& c : wide_->transport_cells()) c = 0.0;
      wide_->transport().cursor = 0;
    }
    // The wide pitch returns to key 69 at 440 Hz, and its glide below takes the same frequency as
    // anchor, with no movement left to run.
    wide_pitch_.frequency = 440.0;
    wide_pitch_.offset_semitones = 0.0;
    wide_pitch_.note_pitch = 69.0;
    wide_pitch_.cached_base = wide_pitch_.cached_semitones = ~std::uint64_t{0};
    if (PreciseGlide* g = wide_pitch_.glide.get()) {
      g->law.value = static_cast<double>(g->law.reset);
      g->law.compensation = 0.0;
      g->anchor = 440.0;
      g->current = g->start = 0.0;
      g->legato = g->started = false;
      g->settled = true;
    }
  }
  if (timed_loop_) timed_loop_->clear();
  graph_return_.reset();
  envelope_.reset();
  if (mono_glide_) mono_glide_->reset();
  gate_ = false;
  fading_out_ = false;
  fade_level_ = 1.0f;
  settle_voice_smoothers();
  note_expression_.clear(false);
  // Follows start_voice: a setting that is not finite leaves the old offset in place, and the flag
  // below accounts for it.
  if (std::isfinite(tuning_offset_setting_)) tuning_offset_.current = tuning_offset_.target = tuning_offset_setting_;
  tuning_offset_active_ = tuning_offset_.current != 0.0 || tuning_offset_setting_ != 0.0 || !note_law_;
}

void ModularVoice::set_parameter_target(std::size_t row, std::size_t index, ParameterValue value) noexcept {
  sync::ensure(row < graph_.nodes.size(), "index out of bounds: voice node row");
  synth::set_parameter_target(graph_.nodes[row], index, value);
}

std::array<float, 4> ModularVoice::step_expression() noexcept {
  std::array<float, 4> columns{};
  // The base lanes advance even when the layered columns replace their result, so they are up to
  // date if a later note does not use the note layer.
  for (std::size_t c = 0; c < 4; ++c) columns[c] = note_expression_.base32[c].step();
  if (note_expression_.note_layer_set)
    for (std::size_t c = 0; c < 4; ++c)
      columns[c] = static_cast<float>(performance_signals::advance_column(note_expression_, c));
  return columns;
}

// Three cases: with no active offset the note law alone gives the frequency, so n = 81 gives 880
// Hz; with an offset that result is moved by o semitones; without the note law the key's own table
// frequency is moved by offset, expression and bend together.
float ModularVoice::plain_pitch(float bend_column) noexcept {
  const float n = bend_column + note_pitch_;
  if (!tuning_offset_active_) return voice_pitch::note_law(note_cache_, n);
  // Exactly one smoother step per graph step, taken before the cases part.
  const double o = tuning_offset_.step();
  if (!note_law_)
    return voice_pitch::reference_law(pitch_cache_, key_frequency_,
                                      o + (static_cast<double>(bend_column) + bend_semitones_));
  const float fn = voice_pitch::note_law(note_cache_, n);
  if (o != 0.0 || std::isnan(o)) return voice_pitch::reference_law(pitch_cache_, static_cast<double>(fn), o);
  // The smoother has reached exactly 0. If the setting is 0 too, later steps can skip it, and the
  // flag stays false until something such as start_voice, reset() or a state copy sets it again.
  tuning_offset_active_ = tuning_offset_setting_ != 0.0 || std::isnan(tuning_offset_setting_);
  return fn;
}

float ModularVoice::glide_pitch(float bend_column) noexcept {
  if (!mono_glide_) sync::fatal("mono topology constructs one glide");
  // The glide counts in semitones from 440 Hz, which is why 440 is the reference below and not the
  // key's frequency. A position of 12 without bend or offset gives 880 Hz.
  const double current = mono_glide_->step();
  const double o = tuning_offset_active_ ? tuning_offset_.step() : 0.0;
  return voice_pitch::reference_law(pitch_cache_, 440.0, (current + static_cast<double>(bend_column)) + o);
}

std::expected<std::array<float, 2>, CheckedSourceError> ModularVoice::binary32_step(
    bool checked, CheckedResources* resources) noexcept {
  // Called once per step, ahead of the branches, because it advances the expression, glide and
  // tuning smoothers. Calling it again for the same step would run them too fast. The unchecked
  // routes do not use resources, so null is fine there.
  const PerformanceInputs performance = step_performance();
  if (timed_loop_) {
    TimingHistory* history = &*timed_loop_;
    if (checked) return graph_step::run_timed_checked(*program_, graph_, history, performance, resources);
    return graph_step::run_timed(*program_, graph_, history, performance);
  }
  if (checked) return graph_step::run_checked(*program_, graph_, performance, resources);
  return graph_step::run(*program_, graph_, performance);
}

WidePerformanceInputs ModularVoice::wide_performance() noexcept {
  std::array<double, 4> column{};
  for (std::size_t c = 0; c < 4; ++c) column[c] = performance_signals::advance_column(note_expression_, c);
  const double o = tuning_offset_active_ ? tuning_offset_.step() : 0.0;
  // Tested after the step, so the offset is dropped only once it has really arrived at 0, not when
  // the setting alone becomes 0.
  if (o == 0.0 && tuning_offset_setting_ == 0.0 && note_law_) tuning_offset_active_ = false;
  if (!wide_) sync::fatal("construction bound wide graph");
  const double frequency = wide_pitch_.step(column[0], o);
  return WidePerformanceInputs{&graph_.transport, frequency,  wide_pitch_.note_pitch,
                               gate_ ? 1.0 : 0.0,  velocity_, column[1],
                               column[2],         column[0],  column[3]};
}

WideEpochResult ModularVoice::wide_epoch(bool checked, CheckedResources* resources) noexcept {
  const WidePerformanceInputs performance = wide_performance();
  return wide_step::run(*program_, graph_, *wide_, performance, wide_->has_transport() ? &wide_history_ : nullptr,
                        checked, resources);
}

void ModularVoice::render(std::span<float> left, std::span<float> right) noexcept {
  // A timing history, or a wide graph that cannot run in blocks, needs frame-by-frame rendering. A
  // binary32 graph that cannot run in blocks still takes the span route below and fills each span
  // one step at a time.
  if (timed_loop_ || (wide_ && !graph_.block.eligible)) {
    render_reference(left, right);
    return;
  }
  const bool before = sounding();
  if (wide_) {
    // One array for every span of the call: each span writes all the steps it passes on.
    std::array<WidePerformanceInputs, BlockPlan::kSteps> performance;
    render_spans(left, right, [this, &performance](std::span<float> sub_left, std::span<float> sub_right) {
      const std::size_t steps = sub_left.size();
      span_wide_performance(std::span(performance.data(), steps));
      wide_step::run_block(*program_, graph_, *wide_,
                           std::span<const WidePerformanceInputs>(performance.data(), steps), sub_left, sub_right);
    });
  } else if (graph_.block.eligible) {
    std::array<PerformanceInputs, BlockPlan::kSteps> performance;
    render_spans(left, right, [this, &performance](std::span<float> sub_left, std::span<float> sub_right) {
      const std::size_t steps = sub_left.size();
      // When this is true only performance[0] holds figures for this span; the other entries are
      // unset or left over from an earlier one, so run_block has to be told.
      const bool one = span_performance(std::span(performance.data(), steps));
      graph_step::run_block(*program_, graph_, std::span<const PerformanceInputs>(performance.data(), steps),
                            sub_left, sub_right, one);
    });
  } else {
    render_spans(left, right, [this](std::span<float> sub_left, std::span<float> sub_right) {
      for (std::size_t k = 0; k < sub_left.size(); ++k) {
        const std::array<float, 2> sample = *binary32_step(false, nullptr);
        sub_left[k] = sample[0];
        sub_right[k] = sample[1];
      }
    });
  }
  // Marks the voice only if it was sounding both before and after a call with room for output. A
  // voice whose fade ended inside the call has been reset, and the mark must stay cleared.
  if (before && !left.empty() && !right.empty() && sounding()) staged_rendered_ = true;
}

void ModularVoice::render_glide(std::span<float> left, std::span<float> right) noexcept {
  if (!mono_glide_) sync::fatal("mono topology constructs one glide");
  render(left, right);
}

// Each turn works in three stages: the gains and fades of up to a span of frames, then the graph
// steps for exactly that many frames, then the return stage, which adds them to the output. The
// gains can come first because they depend on envelope, smoothers and fade, not on the graph's
// samples.
template <class Steps>
void ModularVoice::render_spans(std::span<float> left, std::span<float> right, Steps steps) noexcept {
  constexpr std::size_t kSteps = BlockPlan::kSteps;
  const std::size_t frames = std::min(left.size(), right.size());
  // The step arrays hold kSteps sub-samples, so at factor 4 a span covers only a quarter as many
  // frames as at factor 1.
  const std::size_t span_frames = kSteps / factor_;
  const ReconstructedReturn* reconstructed = graph_return_.reconstructed();
  std::array<float, kSteps> envelopes, gains, fades, sub_left, sub_right;
  // No event reaches the voice inside a render: settled smoothers stay so.
  SettlingSmoother sensitivity(velocity_sensitivity_), level(voice_level_);
  const float velocity = velocity_;
  // All ones is the bit pattern of a NaN, so no ordinary sensitivity matches it and the first
  // frame computes the factor. After that it is recomputed only when the sensitivity's bits
  // change, also across spans.
  std::uint32_t factor_sensitivity = ~std::uint32_t{0};
  float velocity_factor = 0.0f;
  std::size_t i = 0;
  while (i < frames) {
    // The frames the voice stays sounding, as the frame loop would find
    // them: the return's tail follows the gain alone.
    std::uint64_t tail = graph_return_.pending_output();
    const std::size_t limit = std::min(span_frames, frames - i);
    // The envelope's levels of every frame the span may take: the frames
    // past a stop below are idle steps or undone by the reset.
    const std::size_t idle_from = envelope_.next_levels(std::span<float>(envelopes.data(), limit));
    std::size_t n = 0;
    bool reset_after = false;
    float fade = fade_level_;
    // The reconstructed return is left out because its tail has to be followed frame by frame. The
    // at_rest tests take no step, so the loop below loses nothing if one of them fails.
    const bool steady = !fading_out_ && !reconstructed && sensitivity.at_rest() && level.at_rest();
    if (steady) {
      // Steady gains: the frame loop below with every factor but the
      // envelope's held, the tail standing and no fade step.
      const float s = sensitivity.current();
      if (std::bit_cast<std::uint32_t>(s) != factor_sensitivity) {
        factor_sensitivity = std::bit_cast<std::uint32_t>(s);
        velocity_factor = voice_pitch::velocity_factor(s, velocity);
      }
      // With limit 32, the envelope idle from frame 20 and no tail, 20 frames are rendered. With a
      // tail pending, all 32 are, so that the return can play out what it still holds.
      n = tail == 0 ? std::min(limit, idle_from) : limit;
      scale_span(envelopes.data(), gains.data(), n, level.current(), velocity_factor);
      envelope_detail::fill(fades.data(), n, fade);
    }
    while (!steady && n < limit && !reset_after) {
      // Envelope idle and nothing left in the return: this is where the frame loop would find the
      // voice silent.
      if (n >= idle_from && tail == 0) break;
      const float s = sensitivity.step();
      if (std::bit_cast<std::uint32_t>(s) != factor_sensitivity) {
        factor_sensitivity = std::bit_cast<std::uint32_t>(s);
        velocity_factor = voice_pitch::velocity_factor(s, velocity);
      }
      // The factors are multiplied in the same order as in finish_frame, so that both routes round
      // alike.
      gains[n] = envelopes[n] * level.step() * velocity_factor;
      // A nonzero gain refills the tail and a zero one uses up a frame of it. With a latency of 3,
      // gains of 0.5, 0, 0, 0 leave tails of 3, 2, 1, 0.
      if (reconstructed) tail = gains[n] != 0.0f ? reconstructed->latency : (tail != 0 ? tail - 1 : 0);
      // Stored before the fade steps: each frame uses the level reached before it, and the frame
      // that takes the fade to the limit is still heard.
      fades[n] = fade;
      if (fading_out_) {
        fade = fade_coefficient_ * fade;
        reset_after = fade <= 0.001f;
      }
      ++n;
    }
    // Kept before the return below and before the next span, which starts from this member.
    fade_level_ = fade;
    if (n == 0) return;
    steps(std::span<float>(sub_left.data(), n * factor_), std::span<float>(sub_right.data(), n * factor_));
    graph_return_.add_span(std::span<const float>(sub_left.data(), n * factor_),
                           std::span<const float>(sub_right.data(), n * factor_),
                           std::span<const float>(gains.data(), n), std::span<const float>(fades.data(), n),
                           left.subspan(i, n), right.subspan(i, n));
    i += n;
    // The reset has to wait until add_span has used the return's state, since it clears that
    // state. It also puts the smoothers back, so no further span may follow in this call.
    if (reset_after) {
      reset();
      return;
    }
    // A short span means the voice fell silent within it. The rest of the caller's buffer keeps
    // what other voices have put there.
    if (n < limit) return;
  }
}

void ModularVoice::render_reference(std::span<float> left, std::span<float> right) noexcept {
  const bool before = sounding();
  if (wide_) {
    render_frames(left, right, [this] {
      const WideEpochResult r = wide_epoch(false);
      if (r.kind != WideEpochResult::Kind::Sample) sync::fatal("ordinary graphs contain no checked source");
      return std::array<float, 2>{r.left, r.right};
    });
  } else {
    render_frames(left, right, [this] { return *binary32_step(false, nullptr); });
  }
  if (before && !left.empty() && !right.empty() && sounding()) staged_rendered_ = true;
}

template <class SubStep>
void ModularVoice::render_frames(std::span<float> left, std::span<float> right, SubStep sub_step) noexcept {
  const std::size_t frames = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < frames; ++i) {
    // Asked anew for every frame, because finish_frame can end the envelope or reset the voice.
    // Frames after that are left as the caller passed them.
    if (!sounding()) return;
    // Cleared for every frame, so the entries above factor_ reach finish_frame as zeros.
    std::array<float, 4> sub_left{}, sub_right{};
    for (std::uint32_t k = 0; k < factor_; ++k) {
      const std::array<float, 2> sample = sub_step();
      sub_left[k] = sample[0];
      sub_right[k] = sample[1];
    }
    const std::array<float, 2> out = finish_frame(sub_left, sub_right);
    left[i] = out[0] + left[i];
    right[i] = out[1] + right[i];
  }
}

// Returns true when out[0] alone stands for the whole span; otherwise every entry is filled.
// Either way the smoothers end up where n single steps would have left them.
bool ModularVoice::span_performance(std::span<PerformanceInputs> out) noexcept {
  constexpr std::size_t kSteps = BlockPlan::kSteps;
  const std::size_t n = out.size();
  sync::ensure(n <= kSteps, "index out of bounds: graph step span");
  const float gate = gate_ ? 1.0f : 0.0f;
  // Only the slow path lets go of the tuning offset: a voice without one
  // keeps the note law for the whole span.
  const bool note_law_only = !mono_glide_ && !tuning_offset_active_;
  std::array<SettlingSmoother, 4> lanes{SettlingSmoother(note_expression_.base32[0]),
                                        SettlingSmoother(note_expression_.base32[1]),
                                        SettlingSmoother(note_expression_.base32[2]),
                                        SettlingSmoother(note_expression_.base32[3])};
  // The note layer rules this out because its columns advance separately from these lanes. The
  // tests only try a step, so lanes not at rest go on to the general path unchanged.
  if (note_law_only && !note_expression_.note_layer_set && lanes[0].at_rest() && lanes[1].at_rest() &&
      lanes[2].at_rest() && lanes[3].at_rest()) {
    // Every lane at rest: each step would read the same bits, so one step's
    // figures serve the whole span.
    const float bend = lanes[0].current();
    const PerformanceInputs p{&graph_.transport, voice_pitch::note_law(note_cache_, bend + note_pitch_),
                              note_pitch_,       gate,
                              velocity_,         lanes[1].current(),
                              lanes[2].current(), bend,
                              lanes[3].current()};
    // The graph's span reads no other entry.
    if (!out.empty()) out[0] = p;
    return true;
  }
  std::array<std::array<float, kSteps>, 4> columns;
  for (std::size_t c = 0; c < 4; ++c) lanes[c].fill(std::span(columns[c].data(), n));
  // Overwrites the base lanes' columns, which were still filled above so that those lanes advance
  // by n steps, as in step_expression.
  if (note_expression_.note_layer_set)
    for (std::size_t c = 0; c < 4; ++c)
      performance_signals::advance_column_span(note_expression_, c, std::span(columns[c].data(), n));
  // Pitch goes step by step since glide and tuning offset may move at each one. plain_pitch can
  // drop the offset in mid-span, after which its later calls take the short path.
  for (std::size_t k = 0; k < n; ++k) {
    const float bend = columns[0][k];
    const float frequency = note_law_only ? voice_pitch::note_law(note_cache_, bend + note_pitch_)
                            : mono_glide_ ? glide_pitch(bend)
                                          : plain_pitch(bend);
    out[k] = PerformanceInputs{&graph_.transport, frequency,     note_pitch_, gate,         velocity_,
                               columns[1][k],     columns[2][k], bend,        columns[3][k]};
  }
  // With a single step, or none, out[0] is the whole span, so the caller may treat it as uniform.
  return n <= 1;
}

void ModularVoice::span_wide_performance(std::span<WidePerformanceInputs> out) noexcept {
  constexpr std::size_t kSteps = BlockPlan::kSteps;
  const std::size_t n = out.size();
  sync::ensure(n <= kSteps, "index out of bounds: graph step span");
  if (!wide_) sync::fatal("construction bound wide graph");
  // Left unset because the loop below writes the first n entries of every column, and only those
  // are read.
  std::array<std::array<double, kSteps>, 4> columns;
  for (std::size_t c = 0; c < 4; ++c)
    performance_signals::advance_column_span(note_expression_, c, std::span(columns[c].data(), n));
  const double gate = gate_ ? 1.0 : 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    // Tested inside the loop because the offset may come to rest in mid-span. The steps after that
    // use 0 without moving the smoother, as repeated calls of wide_performance would.
    const double o = tuning_offset_active_ ? tuning_offset_.step() : 0.0;
    if (o == 0.0 && tuning_offset_setting_ == 0.0 && note_law_) tuning_offset_active_ = false;
    const double frequency = wide_pitch_.step(columns[0][k], o);
    out[k] = WidePerformanceInputs{&graph_.transport, frequency,     wide_pitch_.note_pitch,
                                   gate,              velocity_,     columns[1][k],
                                   columns[2][k],     columns[0][k], columns[3][k]};
  }
}

PerformanceInputs ModularVoice::step_performance() noexcept {
  // The expression has to step first, since its pitch column goes into the frequency below.
  const std::array<float, 4> column = step_expression();
  const float frequency = mono_glide_ ? glide_pitch(column[0]) : plain_pitch(column[0]);
  return PerformanceInputs{&graph_.transport, frequency, note_pitch_, gate_ ? 1.0f : 0.0f, velocity_,
                           column[1], column[2], column[0], column[3]};
}

// The per-frame counterpart of the gain loop in render_spans: one step each of sensitivity,
// envelope and level, then the return, then the fade.
std::array<float, 2> ModularVoice::finish_frame(std::array<float, 4> sub_left, std::array<float, 4> sub_right) noexcept {
  const float velocity_factor = voice_pitch::velocity_factor(velocity_sensitivity_.step(), velocity_);
  const float envelope = envelope_.next_level();
  const float level = voice_level_.step();
  const float gain = envelope * level * velocity_factor;
  const std::array<float, 2> out = graph_return_.render(sub_left, sub_right, gain, fade_level_);
  if (fading_out_) {
    fade_level_ = fade_coefficient_ * fade_level_;
    // Comes after the return has rendered, since it clears the return's history and sets the fade
    // level back to 1. The frame itself is already held in out.
    if (fade_level_ <= 0.001f) reset();
  }
  return out;
}

void ModularVoice::render_staged_frame(StagedFrameResult& result, float& left, float& right,
                                       CheckedResources& scratch) noexcept {
  // Cleared first, so that a silent voice reports no frame. In that case left and right are not
  // written.
  result = StagedFrameResult{};
  if (!sounding()) return;
  std::array<float, 4> sub_left{}, sub_right{};
  for (std::uint32_t k = 0; k < factor_; ++k) {
    std::expected<std::array<float, 2>, CheckedSourceError> sample;
    // Both graph kinds are brought to one form, a stereo sample or the reporting node with its
    // reason, so the failure handling below serves both.
    if (wide_) {
      const WideEpochResult epoch = wide_epoch(true, &scratch);
      if (epoch.kind == WideEpochResult::Kind::CheckedReport)
        sample = std::unexpected(CheckedSourceError{epoch.node, epoch.report.reason});
      else
        sample = std::array<float, 2>{epoch.left, epoch.right};
    } else {
      sample = binary32_step(true, &scratch);
    }
    if (!sample) {
      // The voice stays as far as it got; the staged block restores it.
      result.status = kStagedNodeReported;
      result.node = sample.error().node;
      result.report = sample.error().reason;
      // Counts from 0, so a report in the third of four steps gives 2. finish_frame has not run by
      // then: the envelope, level, fade and return are still at the previous frame, while the
      // graph and pitch have moved on.
      result.sub_step = k;
      return;
    }
    sub_left[k] = (*sample)[0];
    sub_right[k] = (*sample)[1];
  }
  const std::array<float, 2> out = finish_frame(sub_left, sub_right);
  // Assigned, not added as in render, so the caller has to do any mixing itself.
  left = out[0];
  right = out[1];
  result.produced = true;
  if (sounding()) staged_rendered_ = true;
}

// Holds pointers and spans into this voice, not copies, so it must not outlive the voice or a
// change in the size of its storage. carrier is null without a wide graph. Timing history,
// transport, gate, fade and gain smoothers are not in it, and copy_state_from copies those itself.
VoiceCheckpointView ModularVoice::checkpoint_view() noexcept {
  VoiceCheckpointView view;
  view.program = program_.get();
  view.resources = identity_backing_.block();
  view.sample_rate = graph_.graph_rate;
  view.output_rate = sample_rate_;
  view.rows = graph_.nodes;
  view.signals32 = graph_.signals;
  view.work32 = graph_.input_scratch;
  view.carrier = wide_.get();
  view.graph_return = &graph_return_;
  view.envelope = &envelope_;
  view.performance = &note_expression_;
  return view;
}

// The result is the reverse of the member function's: true means that the copy was refused.
bool ModularVoice::copy_state_from(ModularVoice& destination, const ModularVoice& source) noexcept {
  return !destination.copy_state_from(source);
}

}  // namespace corvina::synth
