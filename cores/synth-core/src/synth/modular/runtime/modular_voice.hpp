#pragma once
// One preallocated voice of a modular instrument: the per-voice rows of every
// compiled node, the graph's signal slots, the voice's pitch, expression,
// amplitude envelope, level and velocity smoothers and fade, and the graph
// return that brings the graph's output back to the output rate.
//
// Section index:
//   make            control thread: everything the voice will ever hold
//   start_note ...  audio thread: note start, release, fade, reset, targets
//   expression      audio thread: the identified-note and monophonic entries
//   layout ...      audio thread: checkpoint copies between twins
//   render          audio thread: frames added into a stereo pair
//   wide_epoch      audio thread: one binary64 graph step (ordinary or checked)
//
// A voice renders one of five ways, fixed at construction: binary64 ("wide")
// graphs through their carrier, binary32 graphs plain or timed, each with or
// without a monophonic glide. Graphs with no unit delay, history or musical
// clock render spans of steps node by node, bit for bit as frame by frame.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dsp/memory/shared.hpp"
#include "fx/smoother.hpp"
#include "synth/envelope/envelope_law.hpp"
#include "synth/envelope/voice_envelope.hpp"
#include "synth/instrument/instrument.hpp"
#include "synth/instrument/instrument.hpp"
#include "synth/modular/nodes/graph_return.hpp"
#include "synth/modular/nodes/node_inputs.hpp"
#include "synth/modular/nodes/voice_checkpoint.hpp"
#include "synth/modular/nodes/wide_carrier.hpp"
#include "synth/modular/runtime/graph_step.hpp"
#include "synth/modular/runtime/mono_glide.hpp"
#include "synth/modular/runtime/precise_pitch.hpp"
#include "synth/modular/runtime/program.hpp"
#include "synth/modular/runtime/timing_history.hpp"
#include "synth/modular/runtime/voice_pitch.hpp"
#include "synth/modular/runtime/wide_step.hpp"
#include "synth/voice/mono_voice_state.hpp"

namespace corvina::synth {

struct ParameterMatrix;
struct ResourceBundle;
struct StorageRecipe;
struct PreparedVoiceMapping;

// What one staged frame of a voice reports.
inline constexpr std::uint32_t kStagedNodeReported = 1;
inline constexpr std::uint32_t kStagedFrameRendered = 2;
struct StagedFrameResult {
  std::uint32_t status = kStagedFrameRendered;  // rendered, or the voice was idle
  bool produced = false;                        // the pair was written
  // kStagedNodeReported only: the failing node's id, its report's code and
  // the graph step (0..3) it failed in; the failure's record stays in the
  // checked resources.
  std::uint32_t node = 0;
  std::uint32_t report = 0;
  std::uint32_t sub_step = 0;
};

class ModularVoice {
 public:
  // Control thread; allocates every array the voice will use. `program` is
  // this voice's own counted handle; `effective` holds one row per node.
  static ModularVoice make(SharedProgram program, std::uint64_t voice_index, const ParameterMatrix& effective,
                           const ResourceBundle& resources, const StorageRecipe& recipe, float sample_rate);

  // ---- audio thread; no alloc, no lock ----

  // A note on key `key` (127 at most), bent by `bend_cents` (±9600), with
  // an optional initial expression.
  void start_note(std::uint8_t key, const PerformanceSignals::Initial& initial, float bend_cents,
                  float velocity) noexcept;
  void start(std::uint8_t key, float bend_cents, float velocity) noexcept {
    start_note(key, PerformanceSignals::Initial{}, bend_cents, velocity);
  }
  // The monophonic note logic's start: `overlapping` tells whether another
  // note was held. The glide (binary32 or the binary64 pitch's) takes the
  // note as its new goal and glides or jumps by its configuration.
  void start_mono_note(std::uint8_t key, const PerformanceSignals::Initial& initial, float bend_cents, float velocity,
                       bool overlapping) noexcept;
  // Note off: the gate drops (unless fading) and the envelope releases.
  void release() noexcept;
  // A 3 ms fade to −60 dB, then the voice resets itself.
  void begin_fade() noexcept;
  // Idle at once, every node back to its built state.
  void reset() noexcept;
  // One parameter target of node row `row` (fatal past the rows).
  void set_parameter_target(std::size_t row, std::size_t index, ParameterValue value) noexcept;

  // ---- expression (audio thread; no alloc, no lock) ----
  // An identified note's start with its direct expression (pitch lane in
  // semitones, then the three controls), which the note layer takes at once.
  void start_note(std::uint8_t key, const ExpressionQuad& direct, float bend_cents, float velocity) noexcept;
  // The note layer, at once.
  void set_direct_expression(const ExpressionQuad& q) noexcept;
  // The expression layer: value and target, or targets only.
  void start_smoothed_expression(const ExpressionQuad& q) noexcept;
  void glide_smoothed_expression(const ExpressionQuad& q) noexcept;
  // The monophonic state's note: a legato move changes pitch (and, unless
  // the velocity is kept, velocity) without restarting anything; otherwise
  // the note starts. Either way the glide takes the note as its goal.
  void play_mono_note(const HeldNote& note, std::uint32_t flags) noexcept;
  // New glide times and options for later notes; times the law refuses give
  // the default configuration.
  void set_glide_law(const VoiceConfiguration& settings) noexcept;

  // The instrument's four expression lanes (already sanitised): the raw
  // column values, and each lane as the target of its binary32 base lane and
  // of its first binary64 layer.
  void set_control_quad(const std::array<float, 4>& lanes) noexcept;
  // Sanitised envelope settings: the ADSR part, and the velocity amount and
  // voice gain as targets of their smoothers.
  void apply_envelope(const EnvelopeSettings& settings) noexcept;
  // A new tuning offset in semitones, reached through the tuning smoother.
  void set_tuning_offset(double offset) noexcept;
  // The transport the voice's nodes read, at the voice's internal rate.
  void set_transport(const ModularTransport& transport) noexcept { graph_.transport = transport; }

  // ---- checkpoints (audio thread; no alloc, no lock) ----
  // Voices of one program, resources and rate built to the same shape.
  struct Layout {
    const void* program = nullptr;
    const void* resources = nullptr;
    std::uint32_t sample_rate_bits = 0;
    std::size_t nodes = 0;
    std::size_t signals = 0;
    bool wide = false;
    bool timed = false;
    bool glide = false;
    friend bool operator==(const Layout&, const Layout&) = default;
  };
  Layout layout() const noexcept;
  // The whole mutable state of `other`; false (nothing copied) when the
  // layouts differ.
  bool copy_state_from(const ModularVoice& other) noexcept;
  // The note activation record: activation count and the note's pitch and
  // velocity.
  void copy_activation_from(const ModularVoice& other) noexcept;

  // Adds at most min(left, right) frames from index 0, stopping at the first
  // frame the voice is no longer sounding.
  void render(std::span<float> left, std::span<float> right) noexcept;
  // The same for a voice the caller picked as gliding (the single voice of a
  // monophonic binary32 program); without its glide the selection broke:
  // fatal "mono topology constructs one glide".
  void render_glide(std::span<float> left, std::span<float> right) noexcept;
  // The same frames, one graph step after the other, frame by frame: the
  // law `render` keeps bit for bit while it renders spans node by node.
  void render_reference(std::span<float> left, std::span<float> right) noexcept;
  // One output frame on the checked path, every graph step with `scratch`
  // (the caller clears its work record per frame): a sounding voice writes
  // its pair, a node's report ends the frame with nothing written and the
  // voice as far as it got, an idle voice does nothing.
  void render_staged_frame(StagedFrameResult& result, float& left, float& right, CheckedResources& scratch) noexcept;
  // One binary64 graph step with the voice's expression, tuning offset and
  // pitch stepped first; checked mode hands `resources` to the nodes' checked
  // sources. Fatal "construction bound wide graph" on a binary32 voice.
  WideEpochResult wide_epoch(bool checked, CheckedResources* resources = nullptr) noexcept;

  // Audio thread; no alloc, no lock. The checkpoint copy: the whole state of
  // `source` into `destination`, which then renders exactly as `source`.
  // True, and nothing copied, when the two come from different programs,
  // resources or rates.
  static bool copy_state_from(ModularVoice& destination, const ModularVoice& source) noexcept;

  // ---- mapping installs (audio thread; no alloc, no lock) ----
  // Node nodes[k] takes the mapping's overlay k (for k below the smaller of
  // the mapping's count and the list's length), its unmodulated values
  // restored first; the voice takes the mapping's program handle. What the
  // voice gives up goes into the mapping. Smoothers and targets stay.
  void install_mapping(PreparedVoiceMapping& mapping, std::span<const std::uint64_t> nodes) noexcept;
  // The overlay of node row n; null without one or past the rows.
  const ModulationOverlay* node_overlay(std::size_t n) const noexcept {
    return n < graph_.nodes.size() ? graph_.nodes[n].overlay.get() : nullptr;
  }

  // Envelope not idle, or the reconstructed return's tail still pending.
  bool sounding() const noexcept {
    return envelope_.stage() != EnvelopeStage::Idle || graph_return_.pending_output() != 0;
  }
  bool released() const noexcept { return sounding() && !gate_; }
  const GraphReturn& graph_return() const noexcept { return graph_return_; }

  // ---- reads for the instrument and the tests ----
  bool gate() const noexcept { return gate_; }
  bool fading_out() const noexcept { return fading_out_; }
  float fade_level() const noexcept { return fade_level_; }
  float fade_coefficient() const noexcept { return fade_coefficient_; }
  float note_pitch() const noexcept { return note_pitch_; }
  float velocity() const noexcept { return velocity_; }
  double key_frequency() const noexcept { return key_frequency_; }
  double tuning_offset_setting() const noexcept { return tuning_offset_setting_; }
  bool tuning_offset_active() const noexcept { return tuning_offset_active_; }
  bool staged_rendered() const noexcept { return staged_rendered_; }
  bool activation_exact() const noexcept { return activation_exact_; }
  std::uint64_t activation_count() const noexcept { return activation_count_; }
  const GraphState& graph() const noexcept { return graph_; }
  GraphState& graph() noexcept { return graph_; }
  const ModularProgram& program() const noexcept { return *program_; }
  WideCarrier* wide() noexcept { return wide_.get(); }
  const PitchDelivery& wide_pitch() const noexcept { return wide_pitch_; }
  const TimingHistory* timed_loop() const noexcept { return timed_loop_ ? &*timed_loop_ : nullptr; }
  const MonoGlide* mono_glide() const noexcept { return mono_glide_.get(); }

 private:
  ModularVoice(SharedProgram program, dsp::EmptyBacking identity, VoiceEnvelope envelope, GraphReturn graph_return)
      : program_(std::move(program)), identity_backing_(std::move(identity)), envelope_(envelope),
        graph_return_(std::move(graph_return)) {}

  template <class SubStep>
  void render_frames(std::span<float> left, std::span<float> right, SubStep sub_step) noexcept;
  // Spans of frames: the gains first (they read no graph signal), then the
  // graph steps of the frames the voice stays sounding, then the return.
  template <class Steps>
  void render_spans(std::span<float> left, std::span<float> right, Steps steps) noexcept;
  // One binary32 graph step, plain or timed by the voice's build, with the
  // glide's pitch or the note's; `checked` passes `resources` to the nodes.
  std::expected<std::array<float, 2>, CheckedSourceError> binary32_step(bool checked,
                                                                        CheckedResources* resources) noexcept;
  // One graph step's expression, pitch and performance signals.
  PerformanceInputs step_performance() noexcept;
  // The same for out.size() graph steps (BlockPlan::kSteps at most), lane
  // by lane over the span and then the pitch, with the bits of as many
  // step_performance (wide_performance) calls; span_performance tells
  // whether every step has one set of figures, which it then writes to the
  // first entry alone.
  bool span_performance(std::span<PerformanceInputs> out) noexcept;
  void span_wide_performance(std::span<WidePerformanceInputs> out) noexcept;
  // The same for one binary64 epoch: columns, tuning offset, pitch.
  WidePerformanceInputs wide_performance() noexcept;
  // The frame tail: velocity, envelope, level, graph return (which limits
  // what it takes) and fade.
  std::array<float, 2> finish_frame(std::array<float, 4> sub_left, std::array<float, 4> sub_right) noexcept;
  std::array<float, 4> step_expression() noexcept;
  float plain_pitch(float bend_column) noexcept;
  float glide_pitch(float bend_column) noexcept;
  void start_voice(std::uint8_t key, const PerformanceSignals::Initial& initial, float bend_cents, float velocity,
                   bool overlapping) noexcept;
  void set_pitch(std::uint8_t key, float bend_cents, bool overlapping) noexcept;
  void settle_voice_smoothers() noexcept;
  struct ConnectedInputs {
    std::array<bool, 128> flags;
    std::size_t count = 0;
  };
  ConnectedInputs connected(std::size_t node) const noexcept;
  VoiceCheckpointView checkpoint_view() noexcept;

  SharedProgram program_;
  dsp::EmptyBacking identity_backing_;
  bool activation_exact_ = true;
  std::uint64_t activation_count_ = 0;
  bool staged_rendered_ = false;
  bool gate_ = false;
  bool fading_out_ = false;
  float fade_level_ = 1.0f;
  float fade_coefficient_ = 0.0f;

  GraphState graph_;

  float note_pitch_ = 69.0f;
  double key_frequency_ = 440.0;
  double bend_semitones_ = 0.0;
  fx::OnePoleSmoother64 tuning_offset_{};
  double tuning_offset_setting_ = 0.0;
  bool tuning_offset_active_ = false;
  bool note_law_ = true;
  NoteLawCache note_cache_{};
  ReferenceLawCache pitch_cache_{};

  PerformanceSignals note_expression_{};

  VoiceEnvelope envelope_;
  float velocity_sensitivity_setting_ = 1.0f;
  float voice_level_setting_ = 0.5f;
  fx::OnePoleSmoother32 voice_level_{};
  fx::OnePoleSmoother32 velocity_sensitivity_{};
  float velocity_ = 0.0f;

  float sample_rate_ = 48000.0f;
  std::uint32_t factor_ = 1;
  GraphReturn graph_return_;

  // Binary64 graphs: the carrier, its pitch and the views of the history
  // routes (used only with a history ring).
  std::unique_ptr<WideCarrier> wide_;
  PitchDelivery wide_pitch_{};
  WideHistoryViews wide_history_{};
  // Binary32 timed loops.
  std::optional<TimingHistory> timed_loop_;
  // Monophonic binary32 voices.
  std::unique_ptr<MonoGlide> mono_glide_;
};

}  // namespace corvina::synth
