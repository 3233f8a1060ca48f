#pragma once
// The checkpoint copy of a whole voice into its twin: every node row, the
// signal slots, the binary64 carrier, transport cells, glide, the voice's
// own scalar record, the graph return, the envelope and the performance
// signals. The voice record itself belongs to the runtime, which hands its
// parts over in a VoiceCheckpointView.
#include <cstddef>
#include <cstdint>
#include <span>

#include "synth/envelope/voice_envelope.hpp"
#include "synth/modular/nodes/graph_return.hpp"
#include "synth/modular/nodes/node_inputs.hpp"
#include "synth/modular/nodes/node_runtime.hpp"
#include "synth/modular/nodes/wide_carrier.hpp"
#include "synth/voice/glide.hpp"

namespace corvina::synth {

// The voice's binary64 transport storage: its ring cells and two positions.
struct VoiceTransportCells {
  std::span<double> cells;
  std::uint64_t cursor = 0;
  std::uint64_t gate_cursor = 0;
};

struct VoiceCheckpointView {
  const void* program = nullptr;    // the compiled program the voice was built from
  const void* resources = nullptr;  // the shared resources it reads
  float sample_rate = 0.0f;         // the voice's two rate fields
  float output_rate = 0.0f;
  std::span<NodeStorageRow> rows;
  std::span<float> signals32;  // the binary32 signal slots
  std::span<float> work32;     // the second binary32 work span
  WideCarrier* carrier = nullptr;             // binary64 graphs only
  VoiceTransportCells* transport = nullptr;   // programs with a transport only
  GlideState* glide = nullptr;                // the voice's play-mode glide
  std::span<std::byte> scalars;               // the voice's own scalar record, positions and flags
  GraphReturn* graph_return = nullptr;
  VoiceEnvelope* envelope = nullptr;
  PerformanceSignals* performance = nullptr;
};

namespace state_copy {
// Audio thread; no alloc, no lock. True (and nothing copied) when the voices
// differ in program, resources or a rate; else copies and returns false.
// Every other difference is a fatal broken invariant.
bool copy_voice_state(VoiceCheckpointView& destination, const VoiceCheckpointView& source) noexcept;
}  // namespace state_copy

}  // namespace corvina::synth
