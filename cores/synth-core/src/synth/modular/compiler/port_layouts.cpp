/*
 * Maps a node's kind to its port layout and tells which kinds carry sound on outputs 0 and 1. Each
 * layout starts as a row of inputs reading 0, has chosen ports given other defaults, and is closed
 * by stating the output count. Kinds of variable size add the node's count to both sides. The two
 * switches keep no state but must agree: a kind listed as audio needs at least two outputs in its
 * layout.
 */
#include "synth/modular/compiler/port_layouts.hpp"

namespace corvina::synth {
namespace {

using In = PortLayout::Input;

constexpr In kZero{InputDefault::Zero, 0};
constexpr In kFrequency{InputDefault::Frequency, 0};
constexpr In kGate{InputDefault::Gate, 0};
constexpr In kOne{InputDefault::One, 0};

// `count` inputs reading 0, with the listed ports set to other defaults.
struct Ports {
  // Built up by set, then moved out by outputs, so one Ports yields one layout.
  std::vector<In> inputs;
  explicit Ports(std::size_t count) : inputs(count, kZero) {}
  // The port is not range checked, so it must lie below the count given to the constructor.
  // Returning a reference lets calls chain on the temporary within one expression.
  Ports& set(std::size_t port, In input) {
    inputs[port] = input;
    return *this;
  }
  // Must come last in a chain, because it moves the input list away; the result is a value and
  // outlives the temporary.
  PortLayout outputs(std::uint64_t outputs) { return PortLayout{std::move(inputs), outputs}; }
};

}  // namespace

// Pitched sources read the voice frequency on their base-frequency port;
// gates read the voice gate; gains, amplitudes, run and enable ports read 1
// so that an unpatched node plays. Everything else reads 0.
PortLayout port_layout(const PatchNode& node) {
  // Held as size_t, so the sums and products below are worked out at that width.
  const std::size_t n = node.kind.count;
  switch (node.kind.tag) {
    case NodeKindTag::Performance: return Ports(0).outputs(8);
    case NodeKindTag::Oscillator: return Ports(4).set(0, kFrequency).outputs(1);
    case NodeKindTag::SyncOscillator: return Ports(12).set(0, kFrequency).outputs(9);
    case NodeKindTag::MultiWaveOscillator: return Ports(12).set(0, kFrequency).outputs(11);
    case NodeKindTag::Wavefolder: return Ports(6).outputs(4);
    case NodeKindTag::CombResonator: return Ports(9).set(1, kFrequency).outputs(10);
    case NodeKindTag::Unison: return Ports(6).set(0, kFrequency).outputs(n + 2);
    case NodeKindTag::FmOperator: return Ports(4).set(0, kFrequency).outputs(1);
    case NodeKindTag::Additive: return Ports(5).set(0, kFrequency).set(4, kGate).outputs(1);
    case NodeKindTag::Wavetable: return Ports(5).set(0, kFrequency).outputs(1);
    case NodeKindTag::Lfo: return Ports(0).outputs(1);
    case NodeKindTag::Envelope: return Ports(1).set(0, kGate).outputs(1);
    case NodeKindTag::Filter: return Ports(3).outputs(1);
    case NodeKindTag::StateVariableFilter: return Ports(4).outputs(7);
    case NodeKindTag::LadderFilter: return Ports(4).outputs(8);
    case NodeKindTag::FilterBank: return Ports(18).outputs(15);
    case NodeKindTag::Mixer: return Ports(4).outputs(1);
    case NodeKindTag::Vca: return Ports(2).set(1, kOne).outputs(1);
    case NodeKindTag::Math: return Ports(2).outputs(1);
    case NodeKindTag::Noise: return Ports(0).outputs(1);
    case NodeKindTag::ColoredNoise:
    case NodeKindTag::PhysicalNoise: return Ports(6).set(5, kOne).outputs(3);
    case NodeKindTag::SampleHold: return Ports(2).set(1, kGate).outputs(1);
    // With a count of 4 this gives 3 + 12 = 15 inputs and 2 + 16 = 18 outputs. The fixed 3 keep
    // port 2 present even when the count is 0.
    case NodeKindTag::SampleHoldBank: return Ports(3 + 3 * n).set(2, kOne).outputs(2 + 4 * n);
    case NodeKindTag::TriggerDelay: return Ports(2 + 3 * n).set(1, kOne).outputs(2 + 3 * n);
    case NodeKindTag::Slew: return Ports(6).outputs(5);
    case NodeKindTag::StepSequencer: return Ports(2).set(1, kOne).outputs(2);
    case NodeKindTag::MusicalClock: return Ports(0).outputs(6);
    case NodeKindTag::SequentialSwitch: return Ports(4 + n).set(2, kOne).outputs(4 + n);
    // A count of 8 gives 15 inputs and 18 outputs.
    case NodeKindTag::ControlSequencer: return Ports(7 + n).set(2, kOne).outputs(10 + n);
    case NodeKindTag::UnitDelay: return Ports(1).outputs(1);
    case NodeKindTag::Constant: return Ports(0).outputs(1);
    // A mono patch into the left input plays on both sides.
    case NodeKindTag::Output: return Ports(2).set(1, In{InputDefault::CopyInput, 0}).outputs(2);
    case NodeKindTag::ContourEnvelope: return Ports(1).set(0, kGate).outputs(1);
    case NodeKindTag::FunctionGenerator: return Ports(5).set(0, kGate).outputs(9);
    case NodeKindTag::SpectralMorph: return Ports(6).set(0, kFrequency).set(4, kGate).outputs(1);
    case NodeKindTag::SamplePlayer: return Ports(10).set(0, kFrequency).set(5, kGate).set(8, kOne).outputs(4);
    case NodeKindTag::Granular: return Ports(12).set(0, kFrequency).set(7, kGate).set(11, kOne).outputs(5);
  }
  // Reached when the tag matches no case above; the node then gets no ports at all.
  return Ports(0).outputs(0);
}

bool outputs_audio(NodeKindTag tag) noexcept {
  switch (tag) {
    case NodeKindTag::SyncOscillator:
    case NodeKindTag::MultiWaveOscillator:
    case NodeKindTag::Wavefolder:
    case NodeKindTag::CombResonator:
    case NodeKindTag::Unison:
    case NodeKindTag::StateVariableFilter:
    case NodeKindTag::LadderFilter:
    case NodeKindTag::FilterBank:
    case NodeKindTag::ColoredNoise:
    case NodeKindTag::PhysicalNoise:
    case NodeKindTag::Output:
    case NodeKindTag::SamplePlayer:
    case NodeKindTag::Granular: return true;
    // A kind added to the enum lands here until it is listed above. Single-output kinds such as
    // Oscillator also answer false, since they have no output 1.
    default: return false;
  }
}

}  // namespace corvina::synth
