// Effect controls on a running runtime and the hand-over of retained state to
// a replacement. All audio thread, exclusive access, no allocation.
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>

#include "fx/graph/runtime.hpp"

namespace corvina::fx {
namespace {

// Stricter than ==: 0.0 and -0.0 differ, while a NaN equals another with the same bits.
bool bits_equal(double a, double b) noexcept { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Accepts a null node, so the result of node_by_id can be passed on unchecked.
const EffectParameterSlot* find_slot(const EffectRuntimeNode* node, EffectParameterId id) noexcept {
  if (!node) return nullptr;
  for (const EffectParameterSlot& s : node->slots) {
    if (s.descriptor.id == id) return &s;
  }
  return nullptr;
}

// A missing slot or a non-finite value gives no result, whereas a finite value out of range is
// clamped and accepted.
std::optional<double> converted(const EffectParameterSlot* slot, double value) noexcept {
  if (!slot || !std::isfinite(value)) return std::nullopt;
  return slot->descriptor.fit(value);
}

// The first node of `in` with the same id and the same kind and settings.
template <typename Nodes>
auto counterpart(Nodes& in, const EffectRuntimeNode& node) noexcept -> decltype(&in[0]) {
  // Parameter values are not part of the match, so a node whose controls alone changed still finds
  // its counterpart. Changed settings, such as another echo capacity, mean no match and therefore
  // no hand-over.
  for (auto& other : in) {
    if (other.id == node.id && other.kind.same_settings(node.kind)) return &other;
  }
  return nullptr;
}

// What a processor holds now, in the terms of its recorded signature.
bool consistent(const EffectRuntimeNode& node) noexcept {
  // Checks the recorded signature against the live processor, because layout_compatible compares
  // signatures and that proves something only while they describe what is really held.
  const ProcessorSignature& s = node.signature;
  if (s.kind != node.kind.kind) return false;
  return std::visit(
      [&s](const auto& p) -> bool {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::monostate>) {
          // A node without a processor must have recorded a size of zero.
          return s.record_size == 0;
        } else {
          using T = typename P::element_type;
          if (!p || s.record_size != sizeof(T) || s.record_align != alignof(T)) return false;
          if constexpr (std::is_same_v<T, EchoState>) {
            return p->history_left.size() == s.lengths[0] && p->history_right.size() == s.lengths[1];
          } else if constexpr (std::is_same_v<T, ChorusState>) {
            return p->left.history.size() == s.lengths[0] && p->right.history.size() == s.lengths[1];
          } else if constexpr (std::is_same_v<T, PhaserState>) {
            return p->left.stages == s.lengths[0] && p->right.stages == s.lengths[4];
          } else if constexpr (std::is_same_v<T, ReverbState>) {
            // k runs through the lengths in a fixed order: predelay, diffusers, lines, line
            // allpasses, then the four outputs. The recorded signature has to use the same order.
            std::size_t k = 0;
            if (p->predelay_buffer.z.size() != s.lengths[k++]) return false;
            for (const auto* group : {&p->diffusers, &p->lines, &p->line_allpasses}) {
              for (const ReverbBuffer& b : *group) {
                if (b.z.size() != s.lengths[k++]) return false;
              }
            }
            const std::array<std::size_t, 4> outs{0, 1, 2, 3};
            for (std::size_t o : outs) {
              if (p->outputs[o].z.size() != s.lengths[k++]) return false;
            }
            return true;
          } else {
            return true;
          }
        }
      },
      node.processor);
}

bool same_descriptor(const EffectParameterDescriptor& a, const EffectParameterDescriptor& b) noexcept {
  return a.id == b.id && a.name == b.name && a.unit == b.unit && bits_equal(a.min, b.min) &&
         bits_equal(a.max, b.max) && bits_equal(a.default_value, b.default_value) &&
         bits_equal(a.smoothing_ms, b.smoothing_ms) && a.stepped == b.stepped;
}

}  // namespace

// Gives the value set_parameter would store for the same arguments, without changing anything.
std::optional<double> EffectRuntime::resolve_parameter(std::uint32_t node, EffectParameterId parameter,
                                                       double value) const noexcept {
  return converted(find_slot(node_by_id(node), parameter), value);
}

// Writes only the slot's target and leaves current alone. An unknown node yields a null slot and
// then no value, so the early return comes before owner is dereferenced. The const_cast only
// undoes the const that find_slot adds.
bool EffectRuntime::set_parameter(std::uint32_t node, EffectParameterId parameter, double value) noexcept {
  EffectRuntimeNode* owner = node_by_id(node);
  auto* slot = const_cast<EffectParameterSlot*>(find_slot(owner, parameter));
  const auto v = converted(slot, value);
  if (!v) return false;
  slot->target = *v;
  owner->settled = false;
  return true;
}

// Tells whether a document has the structure this runtime was built from. Nodes and connections
// are compared in document order, so a reordered graph does not match; parameter values are
// ignored.
bool EffectRuntime::matches_controls(const EffectGraph& graph) const noexcept {
  if (graph.schema_version != schema_version_) return false;
  if (graph.nodes.size() != nodes_.size()) return false;
  // The empty test has to come first, as output_ indexes nodes_.
  if (nodes_.empty() || nodes_[output_].id != graph.output) return false;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const EffectRuntimeNode& mine = nodes_[i];
    const EffectNode& doc = graph.nodes[i];
    if (!mine.kind.same_settings(doc.kind) || mine.id != doc.id) return false;
    if (inputs_[i].size() != doc.inputs.size()) return false;
    for (std::size_t j = 0; j < doc.inputs.size(); ++j) {
      const CompiledEffectGraph::Input& in = inputs_[i][j];
      // The runtime stores a source as a node index and the document as an id, so the index is
      // translated before comparing.
      if (nodes_[in.source].id != doc.inputs[j].source || !bits_equal(in.gain, doc.inputs[j].gain)) return false;
    }
  }
  return true;
}

// Nodes without a counterpart are skipped, so graphs that differ in structure can still be
// compatible. Each matched pair needs equal signatures and equal slots in the same order.
bool EffectRuntime::layout_compatible(const EffectRuntime& other) const noexcept {
  if (std::bit_cast<std::uint32_t>(sample_rate_) != std::bit_cast<std::uint32_t>(other.sample_rate_)) return false;
  if (nodes_.empty() || other.nodes_.empty()) return true;
  for (const EffectRuntimeNode& node : nodes_) {
    const EffectRuntimeNode* peer = counterpart(other.nodes_, node);
    if (!peer) continue;
    if (!consistent(node) || !consistent(*peer) || !(node.signature == peer->signature)) return false;
    if (node.slots.size() != peer->slots.size()) return false;
    for (std::size_t s = 0; s < node.slots.size(); ++s) {
      if (!same_descriptor(node.slots[s].descriptor, peer->slots[s].descriptor) ||
          !bits_equal(node.slots[s].smoothing_ms, peer->slots[s].smoothing_ms)) {
        return false;
      }
    }
  }
  return true;
}

bool EffectRuntime::adopt_state_from(EffectRuntime& other) noexcept {
  // Every check is done before the first swap, so a false return leaves both runtimes untouched.
  if (!layout_compatible(other)) return false;
  for (EffectRuntimeNode& node : nodes_) {
    EffectRuntimeNode* peer = counterpart(other.nodes_, node);
    if (!peer) continue;
    // Swapping neither allocates nor frees on the audio thread; the other runtime is left owning
    // this node's former processor.
    std::swap(node.processor, peer->processor);
    // The adopted state was last given the old values: hand it this node's
    // values afresh at the next frame.
    node.applied.fill(std::numeric_limits<double>::quiet_NaN());
    node.settled = false;
    peer->settled = false;
    for (EffectParameterSlot& slot : node.slots) {
      for (EffectParameterSlot& theirs : peer->slots) {
        if (theirs.descriptor.id != slot.descriptor.id) continue;
        std::swap(slot.current, theirs.current);
        std::swap(slot.target, theirs.target);
        std::swap(slot.coefficient, theirs.coefficient);
        // current stays the adopted one, so the control carries on from where it was. With an
        // adopted current of 0.5 and a value of 2.0 here, the slot holds current 0.5 and target
        // 2.0; without a finite value the adopted target stands.
        if (std::isfinite(slot.value)) slot.target = slot.value;
        break;
      }
    }
  }
  return true;
}

}  // namespace corvina::fx
