/*
 * Fills a node's input values before it runs and keeps the smoothed performance layers of a voice.
 * Each port either sums its cables, scale × signal + offset, or takes its default when it has
 * none; ports are handled in order because a default may refer to another input. The binary64 path
 * adds delayed reads from a history ring and an optional precise sum over prepared terms.
 * PerformanceSignals holds base, note and expression layers, with a binary32 copy of the base from
 * which the wide one can take over.
 */
#include "synth/modular/nodes/node_inputs.hpp"

#include <cmath>

#include "sync/fatal.hpp"

namespace corvina::synth {

namespace {

// A NaN or infinite sum becomes 0 instead of a limit, so one bad cable silences the port rather
// than driving it to 1e6.
template <class F>
F sanitize(F sum) noexcept {
  if (!std::isfinite(sum)) return F(0);
  return sum < F(-1e6) ? F(-1e6) : (sum > F(1e6) ? F(1e6) : sum);
}

// Kind 4 repeats another input of the same node. The check covers the span's bounds but not the
// order, so the argument has to name a lower port to get this frame's value; a higher one has yet
// to be written.
template <class F, class Figures>
F port_default(PortDefault d, const Figures& figures, std::span<const F> inputs) noexcept {
  switch (d.kind) {
    case 0: return F(0);
    case 1: return static_cast<F>(figures[0]);
    case 2: return static_cast<F>(figures[2]);
    case 3: return F(1);
    case 4:
      sync::ensure(d.argument < inputs.size(), "internal error: entered unreachable code: input default index");
      return inputs[d.argument];
    default: sync::fatal("internal error: entered unreachable code: input default kind");
  }
}

}  // namespace

namespace state_input {

void gather_signals(std::span<const InputPort> ports, std::span<const float> signals, const FrameContext32& context,
                    std::span<float> inputs) noexcept {
  sync::ensure(ports.size() <= inputs.size(), "internal error: entered unreachable code: node input span");
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const InputPort& port = ports[i];
    if (port.cables.empty()) {
      inputs[i] = port_default<float>(port.fallback, context.figures, inputs);
      continue;
    }
    // Adding to -0.0 leaves any first term unchanged, a negative zero included, whereas +0.0 would
    // turn -0.0 into +0.0.
    float sum = -0.0f;
    for (const InputCable& cable : port.cables) {
      sync::ensure(cable.source < signals.size(), "internal error: entered unreachable code: cable source slot");
      sum = sum + (cable.scale.value() * signals[cable.source] + cable.offset.value());
    }
    inputs[i] = sanitize(sum);
  }
}

}  // namespace state_input

namespace wide_input {

namespace {

// Both binary64 gathers; `transport` absent: no delayed reads and a -0.0
// seed, present: delayed cables read the ring and the first term seeds.
void gather64(std::span<const InputPort> ports, std::span<const double> signals, const FrameContext& context,
              std::span<double> inputs, const WideTransportResources* transport,
              std::span<const std::span<const WideInputTerm>> terms, bool precise) noexcept {
  sync::ensure(ports.size() <= inputs.size(), "internal error: entered unreachable code: node input span");
  std::size_t current = 0;
  // The context points at `current` instead of copying it, so the loop must set it before each
  // port's delayed reads, which otherwise would use the previous port's routes.
  const WideHistoryContext history{transport ? transport->transport : nullptr,
                                   transport ? transport->routes : std::span<const std::span<const WideRoute>>{},
                                   &current, signals};
  for (std::size_t i = 0; i < ports.size(); ++i) {
    current = i;
    const InputPort& port = ports[i];
    if (port.cables.empty()) {
      if (transport && port.fallback.kind == 2 && port.fallback.gate_delay != 0) {
        sync::ensure(transport->transport != nullptr, "compiled wide transport");
        sync::ensure(transport->gate_history, "gate history");
        const WideTransport& ring = *transport->transport;
        // The mask wraps the distance back from the cursor: with mask 7, cursor 2 and delay 5, 2 -
        // 5 lands on cell 5 of the gate's region, which starts at gate_base.
        const std::uint64_t cell = transport->gate_base + ((ring.cursor - port.fallback.gate_delay) & ring.mask);
        sync::ensure(cell < ring.cells.size(), "wide history cell index in bounds");
        inputs[i] = ring.cells[cell];
      } else {
        inputs[i] = port_default<double>(port.fallback, context.figures, inputs);
      }
      continue;
    }
    // The precise path takes its sum from the prepared terms, not from the cables, and ends in
    // input_value in place of sanitize.
    if (precise) {
      sync::ensure(i < terms.size(), "internal error: entered unreachable code: compensated input terms");
      inputs[i] = input_value(transport ? scaled_transport_value(terms[i], history) : scaled_value(terms[i], signals));
      continue;
    }
    double sum = -0.0;
    for (std::size_t k = 0; k < port.cables.size(); ++k) {
      const InputCable& cable = port.cables[k];
      double source;
      // Only cables with a delay go to the ring; k is the cable's place within the port, by which
      // the route is found. Undelayed cables read the current signals.
      if (transport && cable.delay != 0) {
        source = WideTransport::read(history, k, cable.source);
      } else {
        sync::ensure(cable.source < signals.size(), "internal error: entered unreachable code: cable source slot");
        source = signals[cable.source];
      }
      const double term = static_cast<double>(cable.offset.value()) + cable.scale.value() * source;
      sum = transport && k == 0 ? term : sum + term;
    }
    inputs[i] = sanitize(sum);
  }
}

}  // namespace

void gather_signals(std::span<const InputPort> ports, std::span<const double> signals, const FrameContext& context,
                    std::span<double> inputs, std::span<const std::span<const WideInputTerm>> terms,
                    bool precise) noexcept {
  // Without transport, cable and gate delays are ignored and every cable reads the current
  // signals.
  gather64(ports, signals, context, inputs, nullptr, terms, precise);
}

void gather_with_transport(std::span<const InputPort> ports, std::span<const double> signals,
                           const FrameContext& context, std::span<double> inputs,
                           const WideTransportResources& transport,
                           std::span<const std::span<const WideInputTerm>> terms, bool precise) noexcept {
  gather64(ports, signals, context, inputs, &transport, terms, precise);
}

}  // namespace wide_input

PerformanceSignals PerformanceSignals::make(float sample_rate) noexcept {
  PerformanceSignals p;
  // A rate of 1 or less, or NaN, counts as 1. At 48000 Hz, 5 ms is 240 frames, so the binary32
  // coefficient is 1 - exp(-1/240), about 0.0042.
  const float frames = (sample_rate > 1.0f ? sample_rate : 1.0f) * 0.005f;
  const float c = frames <= 0x1p-23f ? 1.0f : 1.0f - std::exp(-1.0f / frames);
  for (std::size_t i = 0; i < 4; ++i) {
    p.base[i] = p.note[i] = p.expression[i] = fx::OnePoleSmoother64::make(0.0, 5.0, sample_rate);
    p.base32[i] = fx::OnePoleSmoother32{0.0f, 0.0f, c};
  }
  return p;
}

// Zeroes the note and expression layers in any case. The base layers jump to the authored values
// only when nothing is retained, and a non-finite authored value leaves its channel alone.
void PerformanceSignals::clear(bool retain) noexcept {
  expression_active = false;
  note_layer_set = false;
  for (std::size_t i = 0; i < 4; ++i) {
    note[i].current = note[i].target = 0.0;
    expression[i].current = expression[i].target = 0.0;
    if (!retain && std::isfinite(authored[i])) {
      base32[i].current = base32[i].target = authored[i];
      base[i].current = base[i].target = authored[i];
    }
  }
}

// Expression restarts from zero even on a retained note. Without initial values the rest is left
// to clear, which also drops the note layer.
void PerformanceSignals::start_note(bool retain, const Initial& initial) noexcept {
  expression_active = false;
  for (fx::OnePoleSmoother64& e : expression) e.current = e.target = 0.0;
  if (!initial.present) {
    clear(retain);
    return;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (retain) {
      // Once the note layer is in use, or the base is held, the wide base is already in charge;
      // reloading it from the binary32 smoother would make it jump.
      if (note_layer_set || base_hold) continue;
      // The base layer glides from where the binary32 smoother was.
      if (std::isfinite(base32[i].current)) base[i].current = base[i].target = base32[i].current;
      // Moving just the target gives the glide: with the binary32 smoother at 0.2 and an authored
      // 0.5, the base starts at 0.2 and heads for 0.5.
      if (std::isfinite(authored[i])) base[i].target = authored[i];
    } else if (std::isfinite(authored[i])) {
      base32[i].current = base32[i].target = authored[i];
      base[i].current = base[i].target = authored[i];
    }
  }
  note_layer_set = true;
  for (std::size_t i = 0; i < 4; ++i)
    if (std::isfinite(initial.values[i])) note[i].current = note[i].target = initial.values[i];
}

// An immediate change sets current and target together and marks the layer active only if some
// value isn't zero. A gliding change marks it active even for all zeros, since the smoothers may
// still be on their way down. Non-finite values leave their channel as it was.
void PerformanceSignals::set_expression(const std::array<float, 4>& values, bool immediate) noexcept {
  if (immediate) {
    expression_active = false;
    for (std::size_t i = 0; i < 4; ++i) {
      expression_active |= values[i] != 0.0f;
      if (std::isfinite(values[i])) expression[i].current = expression[i].target = values[i];
    }
    return;
  }
  expression_active = true;
  for (std::size_t i = 0; i < 4; ++i)
    if (std::isfinite(values[i])) expression[i].target = values[i];
}

}  // namespace corvina::synth
