/*
 * Copies the running state of one voice into another voice's existing storage, part by part.
 * Identity and rates are compared first, and a difference there ends the call before anything is
 * written. Past that point both sides are expected to have the same shape, so differing sizes or
 * optional parts are treated as broken invariants, not as an ordinary refusal.
 */
#include "synth/modular/nodes/voice_checkpoint.hpp"

#include <algorithm>
#include <bit>

#include "sync/fatal.hpp"
#include "synth/modular/nodes/persist.hpp"

namespace corvina::synth {

namespace {

// Writes into storage the destination already has, so sizes must match exactly; a shorter source
// is not accepted as a partial copy.
template <class T>
void copy_span(std::span<T> destination, std::span<const T> source, std::string_view text) noexcept {
  sync::ensure(destination.size() == source.size(), text);
  std::copy(source.begin(), source.end(), destination.begin());
}

// Checking presence on both sides lets the caller test the source pointer alone before
// dereferencing both.
template <class T>
bool same_presence(const T* a, const T* b) noexcept {
  return (a == nullptr) == (b == nullptr);
}

// Compares bits, not values: identical NaN patterns match, while 0.0 and −0.0 differ.
bool same_rate(float a, float b) noexcept { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

}  // namespace

namespace state_copy {

// Returns true when the voices are incompatible and nothing was copied, and false after a full
// copy, so callers must not read true as success.
bool copy_voice_state(VoiceCheckpointView& destination, const VoiceCheckpointView& source) noexcept {
  if (destination.program != source.program || destination.resources != source.resources ||
      !same_rate(destination.sample_rate, source.sample_rate) || !same_rate(destination.output_rate, source.output_rate))
    return true;
  copy_node_rows(destination.rows, source.rows);
  copy_span<float>(destination.signals32, source.signals32, "checkpoint signal slots");
  copy_span<float>(destination.work32, source.work32, "checkpoint work span");

  sync::ensure(same_presence(destination.carrier, source.carrier),
               "internal error: entered unreachable code: same program binds graph signal domain");
  if (source.carrier) WideCarrier::copy_from(*destination.carrier, *source.carrier);

  sync::ensure(same_presence(destination.transport, source.transport),
               "internal error: entered unreachable code: same program and resources bind transport shape");
  if (source.transport) {
    copy_span<double>(destination.transport->cells, source.transport->cells, "checkpoint transport cells");
    destination.transport->cursor = source.transport->cursor;
    destination.transport->gate_cursor = source.transport->gate_cursor;
  }

  sync::ensure(same_presence(destination.glide, source.glide),
               "internal error: entered unreachable code: same program binds play mode");
  if (source.glide) *destination.glide = *source.glide;

  copy_span<std::byte>(destination.scalars, source.scalars, "checkpoint voice scalars");
  sync::ensure(same_presence(destination.graph_return, source.graph_return),
               "internal error: entered unreachable code: same program and resources bind return law");
  if (source.graph_return) GraphReturn::copy_from(*destination.graph_return, *source.graph_return);

  // The presence test must come first: once it passes, a non-null source means a non-null
  // destination, so binary64() can be called on both. Two null envelopes also count as the same.
  const bool same_envelope = same_presence(destination.envelope, source.envelope) &&
                             (!source.envelope || destination.envelope->binary64() == source.envelope->binary64());
  sync::ensure(same_envelope,
               "internal error: entered unreachable code: checkpoint envelope law is bound by its Program");
  if (source.envelope) *destination.envelope = *source.envelope;  // same alternative: assigned in place

  sync::ensure(same_presence(destination.performance, source.performance), "checkpoint performance signals");
  if (source.performance) *destination.performance = *source.performance;
  return false;
}

}  // namespace state_copy

}  // namespace corvina::synth
