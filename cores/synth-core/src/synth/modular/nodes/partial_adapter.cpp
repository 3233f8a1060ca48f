/*
 * Renders one audio sample by summing sine partials, for an additive voice and for one that reads
 * its partials from a bank of spectral frames. Both render functions take a flat parameter list:
 * the node's own values first (7 or 11), then a block per partial. They find the fundamental, then
 * call step_partial, which advances a partial's phase and envelope and returns the phase from
 * before the step. The sine uses that older phase but the envelope level from after the step.
 * Notes start through start_note, which leaves the phases alone; clear zeroes them.
 */
#include "synth/modular/nodes/partial_adapter.hpp"

#include <cmath>
#include <numbers>

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"
#include "sync/saturating.hpp"
#include "synth/modular/nodes/contour_adapter.hpp"

namespace corvina::synth {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr std::size_t kP = PartialAdapter::kPartialParameters;

double wrap(double x) noexcept { return point_phase::start(x); }

// Within a block: 0 is the frequency ratio, 1 the level, 2 a phase offset in cycles, 3 the
// envelope amount, 4 to 12 the contour controls, and 13 a flag, on from 0.5, passed to the
// envelope's gate calls. Partial 2 starts at index 28. The subspan is unchecked, so callers bound
// i first.
std::span<const float> partial_block(std::span<const float> block, std::size_t i) noexcept {
  return block.subspan(i * kP, kP);
}

}  // namespace

PartialAdapter PartialAdapter::make(std::size_t partial_count, bool shared_cache, std::span<const float> block,
                                    float sample_rate) {
  sync::ensure(block.size() >= kP * partial_count, "compiled partial controls match storage layout");
  const float rate = sync::finite_or_clamp(sample_rate, 48000.0f, 8000.0f, 1536000.0f);
  PartialAdapter a;
  a.partials_.reserve(partial_count);
  for (std::size_t i = 0; i < partial_count; ++i)
    a.partials_.push_back({0.0, ContourEnvelope::make(rate, ContourControls::sanitized(partial_block(block, i).subspan(4, 9)))});
  if (shared_cache) a.shared_ = std::make_unique<PartialEnvelopes>();
  return a;
}

void PartialAdapter::apply(ContourEnvelope& envelope, std::span<const float> controls) noexcept {
  if (shared_) shared_->apply_contour(envelope, controls);
  else envelope.apply_controls(controls);
}

void PartialAdapter::start_note(std::span<const float> block) noexcept {
  const std::size_t n = std::min(partials_.size(), block.size() / kP);
  for (std::size_t i = 0; i < n; ++i) {
    const std::span<const float> p = partial_block(block, i);
    ContourEnvelope& e = partials_[i].envelope;
    // New controls go in before the gate, so the note begins with this block's contour and not the
    // previous one.
    if (contour_adapter::controls_differ(e.controls(), p.subspan(4, 9))) apply(e, p.subspan(4, 9));
    e.gate_on(p[13] >= 0.5f, cache());
    // Records the gate as already high, so the next step does not take this note's held gate for a
    // new edge.
    e.previous_gate = true;
  }
}

// The tuning cache and the shared envelope cache are left as they are.
void PartialAdapter::clear() noexcept {
  for (PartialState& p : partials_) {
    p.phase = 0.0;
    p.envelope.reset();
  }
}

void PartialAdapter::copy_checkpoint(PartialAdapter& d, const PartialAdapter& s) noexcept {
  sync::ensure(d.partials_.size() == s.partials_.size(), "checkpoint construction shape");
  sync::ensure((d.shared_ != nullptr) == (s.shared_ != nullptr),
               "internal error: entered unreachable code: checkpoint construction shape");
  for (std::size_t i = 0; i < s.partials_.size(); ++i) {
    d.partials_[i] = s.partials_[i];
    // The copied envelope comes from a voice with a cache of its own, so it is bound to the
    // destination's cache, or to null when none is shared.
    d.partials_[i].envelope.adopt_cache(d.cache());
  }
  d.frequency_cache = s.frequency_cache;
  // Copies the contents and not the pointer, so the address just given to the envelopes stays
  // valid.
  if (s.shared_) *d.shared_ = *s.shared_;
}

double PartialAdapter::step_partial(std::size_t i, double increment, std::span<const float> p, bool controls_changed,
                                    bool gate) noexcept {
  PartialState& state = partials_[i];
  const double old = state.phase;
  state.phase = point_phase::step(old, increment);
  // Controls are compared only when the caller flags a change; without the flag, different values
  // wait for a later flagged step or start_note.
  if (controls_changed && contour_adapter::controls_differ(state.envelope.controls(), p.subspan(4, 9)))
    apply(state.envelope, p.subspan(4, 9));
  contour_adapter::gate_and_step(state.envelope, gate, p[13] >= 0.5f, cache());
  return old;
}

namespace partial_adapter {

// Example: an increment of 0.44 gives u = 0.2 and a fade of 0.04 × 2.6 = 0.104; 0.425 gives
// exactly half way, 0.5. The sign is dropped, so negative ratios fade alike.
double alias_fade(double increment) noexcept {
  const double x = std::fabs(increment);
  if (x <= 0.4) return 1.0;
  // Written as a negated comparison so that NaN also lands here and the partial is silent.
  if (!(x < 0.45)) return 0.0;
  const double u = (0.45 - x) / 0.05;
  return u * u * (3.0 - 2.0 * u);
}

// Example: level 0.5 with amount 0.25 gives 0.125 + 0.75 = 0.875, so a small amount only dips the
// partial slightly.
double envelope_factor(const ContourEnvelope& envelope, float amount) noexcept {
  if (amount == 0.0f) return 1.0;
  const double e = amount;
  return static_cast<double>(static_cast<float>(envelope.level())) * e + (1.0 - e);
}

float render(PartialAdapter& adapter, std::span<const float> inputs, std::span<const float> p, bool controls_changed,
             float sample_rate) noexcept {
  sync::ensure(p.size() >= 7 && inputs.size() >= 5, "index out of bounds: additive node ports");
  const double f0 = tuning_law::frequency_hz(adapter.frequency_cache, inputs, p);
  const float pm = p[4] * inputs[3];
  const bool gate = inputs[4] >= 0.5f;
  const std::span<const float> block = p.subspan(7);
  const std::size_t n = std::min(block.size() / kP, adapter.partials().size());
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::span<const float> q = partial_block(block, i);
    const double ratio = q[0];
    const double x = f0 * ratio / static_cast<double>(sample_rate);
    // Must come before the skip below, so a partial at level 0 also keeps its phase and envelope
    // moving and returns in step.
    const double old = adapter.step_partial(i, x, q, controls_changed, gate);
    const double fade = alias_fade(x);
    if (q[1] == 0.0f || fade == 0.0) continue;
    const double factor = envelope_factor(adapter.partials()[i].envelope, q[3]);
    // The modulation is in radians of the fundamental and is multiplied by the ratio, so all
    // partials shift by the same time and the waveform keeps its shape. The phase and offset are
    // in cycles, hence the 2π.
    sum += factor * std::sin(ratio * static_cast<double>(pm) + kTwoPi * (old + static_cast<double>(q[2]))) *
           static_cast<double>(q[1]) * fade;
  }
  return static_cast<float>(static_cast<double>(p[3]) * sum);
}

}  // namespace partial_adapter

SpectralMorphNode SpectralMorphNode::make(const SpectralBankHandle* bank, SpectralRepresentation representation,
                                          std::size_t partial_count, std::span<const float> p, float sample_rate) {
  sync::ensure(bank != nullptr && !bank->is_absent(), "prepared spectral bank");
  sync::ensure(p.size() >= 11, "index out of bounds: spectral morph parameters");
  SpectralMorphNode node;
  node.adapter = PartialAdapter::make(partial_count, partial_count >= 4, p.subspan(11), sample_rate);
  node.bank = bank->clone();
  node.representation = representation;
  node.start_phase = p[5];
  // Start phases depend on the ratios at the current scan position, which is known only in render,
  // so setting them is deferred to the first sample.
  node.phase_pending = 1;
  return node;
}

void SpectralMorphNode::copy_checkpoint(SpectralMorphNode& d, const SpectralMorphNode& s) noexcept {
  sync::ensure(d.bank.get() == s.bank.get() && d.representation == s.representation,
               "internal error: entered unreachable code: checkpoint spectral bank");
  PartialAdapter::copy_checkpoint(d.adapter, s.adapter);
  d.phase_pending = s.phase_pending;
  d.start_phase = s.start_phase;
}

namespace spectral_adapter {

namespace {

// The end points return one side untouched, which keeps them exact and stops a non-finite value on
// the unused side from leaking in.
double mix(double a, double b, double t) noexcept {
  if (t == 0.0) return a;
  if (t == 1.0) return b;
  return a * (1.0 - t) + b * t;
}

}  // namespace

float render(SpectralMorphNode& node, std::span<const float> inputs, std::span<const float> p, bool controls_changed,
             float sample_rate) noexcept {
  sync::ensure(inputs.size() >= 6 && p.size() >= 11, "index out of bounds: spectral morph ports");
  const SpectralBank* bank = node.bank.get();
  sync::ensure(bank != nullptr && !bank->frames.empty(), "index out of bounds: spectral bank frames");
  // A NaN sum becomes 0 here, because fmax returns its other argument.
  const double m = std::fmin(1.0, std::fmax(0.0, static_cast<double>(p[7]) + static_cast<double>(p[8]) * inputs[5]));
  const double scan_raw = (1.0 - m) * static_cast<double>(p[9]) + m * static_cast<double>(p[10]);
  const double scan = std::isfinite(scan_raw) ? std::fmin(1.0, std::fmax(0.0, scan_raw)) : 0.0;
  const std::size_t frames = bank->frames.size();
  // Example: 5 frames at scan 0.6 give position 2.4, so frames 2 and 3 mix with t = 0.4. At scan 1
  // both indices are 4 and t is 0.
  const double position = static_cast<double>(frames - 1) * scan;
  const std::size_t k = std::min(sync::sat_cast<std::size_t>(std::floor(position)), frames - 1);
  const std::size_t next = std::min(frames - 1, k + 1);
  const double t = position - static_cast<double>(k);
  const std::vector<SpectralEntry>& cur = bank->frames[k];
  const std::vector<SpectralEntry>& nxt = bank->frames[next];
  const std::span<const float> block = p.subspan(11);
  const std::size_t described = block.size() / kP;
  std::span<PartialState> partials = node.adapter.partials();
  if (node.phase_pending != 0) {
    node.phase_pending = 0;
    const std::size_t n = std::min(std::min(cur.size(), nxt.size()), std::min(described, partials.size()));
    for (std::size_t i = 0; i < n; ++i) {
      const double ratio = mix(cur[i].ratio, nxt[i].ratio, t);
      // Example: start phase 0.25 with a combined ratio of 3 gives 0.75, and with 5 gives 1.25,
      // wrapped to 0.25. The partials line up as if all had run from zero for a quarter of the
      // fundamental's cycle.
      partials[i].phase = wrap(static_cast<double>(partial_block(block, i)[0]) * ratio * node.start_phase);
    }
  }
  const double f0 = tuning_law::frequency_hz(node.adapter.frequency_cache, inputs, p);
  const float pm = p[4] * inputs[3];
  const bool gate = inputs[4] >= 0.5f;
  const std::size_t n = std::min(described, partials.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // Both frames need an entry for each stepped partial; the phase setup above merely stops at
    // the shorter one.
    sync::ensure(i < cur.size() && i < nxt.size(), "compiled spectral bank matches partial controls");
    const std::span<const float> q = partial_block(block, i);
    const double multiplier = q[0];
    const double ratio = mix(cur[i].ratio, nxt[i].ratio, t);
    const double x = multiplier * ratio * f0 / static_cast<double>(sample_rate);
    const double old = node.adapter.step_partial(i, x, q, controls_changed, gate);
    const double fade = partial_adapter::alias_fade(x);
    const double level = q[1];
    const double factor = partial_adapter::envelope_factor(partials[i].envelope, q[3]);
    const double turn = multiplier * ratio * static_cast<double>(pm);
    // The two forms differ between frames: a going from 1 to −1 cancels to 0 half way, while the
    // polar form mixes magnitude and phase separately, so equal magnitudes stay constant.
    if (node.representation == SpectralRepresentation::Cartesian) {
      const double a = mix(cur[i].a, nxt[i].a, t) * level, b = mix(cur[i].b, nxt[i].b, t) * level;
      if ((a == 0.0 && b == 0.0) || fade == 0.0) continue;
      const double angle = turn + kTwoPi * (old + static_cast<double>(q[2]));
      sum += factor * (a * std::sin(angle) + b * std::cos(angle)) * fade;
    } else {
      const double amplitude = level * mix(cur[i].magnitude, nxt[i].magnitude, t);
      if (amplitude == 0.0 || fade == 0.0) continue;
      const double phase = mix(cur[i].phase, nxt[i].phase, t);
      sum += factor * amplitude * std::sin(turn + kTwoPi * (old + (phase + static_cast<double>(q[2])))) * fade;
    }
  }
  return static_cast<float>(static_cast<double>(p[3]) * sum);
}

}  // namespace spectral_adapter

}  // namespace corvina::synth
