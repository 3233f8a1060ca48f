// The observation probe: addresses resolved against the program, one voice
// selected, its signals and parameter values read with the instrument's
// authored and effective values. Audio thread between blocks; reads only,
// no alloc, no lock.
#include <algorithm>
#include <cmath>
#include <span>

#include "sync/fatal.hpp"
#include "synth/modular/host/instrument.hpp"

namespace corvina::synth {

namespace {

// Answers a probe request in two passes over its addresses. The first turns them into node rows
// and columns using the program alone, so a bad address is reported before any voice is looked at.
// One voice is then chosen from the mono player or the pool and must be exact and already
// rendered. The second pass reads signals from that voice, and parameters from it together with
// the instrument's authored and effective rows. probe runs the same path and then narrows the
// result to binary32.
std::optional<std::uint32_t> node_by_identity(const ModularProgram& program, NodeId id) noexcept {
  // The search relies on by_identity listing node indices in ascending order of node id.
  const auto found = std::lower_bound(program.by_identity.begin(), program.by_identity.end(), id,
                                      [&](std::uint32_t index, NodeId key) { return program.nodes[index].id < key; });
  // lower_bound stops at the first id that is not smaller, which may be a neighbour; searching for
  // 7 among 3, 5, 9 lands on 9, so the id is compared again.
  if (found == program.by_identity.end() || program.nodes[*found].id != id) return std::nullopt;
  return *found;
}

// Where an address reads: the node row, and the output or parameter column.
struct Resolved {
  std::uint32_t row = 0;
  std::uint32_t column = 0;
};

// Fills one value from three sources at the same column: what the voice's node row holds now, the
// authored row and the effective row. A column past the end of a source that must have it is
// fatal, as the address was resolved earlier.
void fill_parameter(ProbeValue& v, const ParameterRow& authored, const ParameterRow& effective,
                    const NodeStorageRow& row, std::uint32_t column) noexcept {
  if (row.has_controls64()) {
    if (column >= row.controls64.size()) sync::fatal("index out of bounds: probed binary64 parameter");
    v.sampled = row.controls64[column];
    v.sampled_binary64 = true;
    // A wide row may hold fewer binary32 controls than binary64 ones, so the mirror is present
    // only where the column exists in both.
    v.mirror_tag = column < row.controls32.size() ? 1 : 0;
    if (v.mirror_tag == 1) v.mirror = row.controls32[column];
  } else {
    if (column >= row.controls32.size()) sync::fatal("index out of bounds: probed parameter");
    v.sampled = static_cast<double>(row.controls32[column]);
    v.mirror_tag = 0;
  }
  // Each row states its own precision, so authored and effective may differ. Both widths are
  // filled, one being converted from the other: a binary64 0.1 stays as it is in v64 and is
  // rounded to the nearest float in v32.
  const auto put = [column](const ParameterRow& r, std::uint32_t& precision, float& v32, double& v64) {
    if (column >= r.size()) sync::fatal("index out of bounds: probed parameter row");
    if (r.precision == Precision::Binary64) {
      precision = kProbeBinary64;
      v64 = r.binary64[column];
      v32 = static_cast<float>(v64);
    } else {
      precision = kProbeBinary32;
      v32 = r.binary32[column];
      v64 = static_cast<double>(v32);
    }
  };
  put(authored, v.authored_precision, v.authored32, v.authored64);
  put(effective, v.effective_precision, v.effective32, v.effective64);
}

// One output of one node as the voice holds it: from the binary64 signals of
// a wide voice, else the binary32 signals widened. A musical clock's outputs
// are binary32 values; without quadrature its render leaves outputs 2 and 3
// unwritten, so they come from its stored phase.
void fill_output(ProbeValue& v, ModularVoice& voice, const CompiledNode& node, std::uint32_t row,
                 std::uint32_t output) noexcept {
  // Outputs of a node sit in consecutive slots: first slot 12 and output 3 read slot 15.
  const std::uint64_t slot = node.first_output_slot + output;
  if (WideCarrier* carrier = voice.wide()) {
    const std::span<double> signals = carrier->signals();
    if (slot >= signals.size()) sync::fatal("index out of bounds: probed binary64 signal slot");
    v.sampled = signals[slot];
    v.sampled_binary64 = true;
  } else {
    const auto& signals = voice.graph().signals;
    if (slot >= signals.size()) sync::fatal("index out of bounds: probed signal slot");
    v.sampled = static_cast<double>(signals[slot]);
  }
  v.mirror_tag = 0;
  if (node.kind.tag != NodeKindTag::MusicalClock) return;
  if (row >= voice.graph().nodes.size()) sync::fatal("index out of bounds: probed node row");
  // Rounding to float and widening again gives a wide voice's clock reading the binary32 value
  // described above.
  v.sampled = static_cast<double>(static_cast<float>(v.sampled));
  const auto* clock = std::get_if<MusicalClockNode>(&voice.graph().nodes[row].node.state);
  // Signals already written by the render are kept; only outputs 2 and 3 of a clock without
  // quadrature go on to be computed.
  if (clock == nullptr || clock->quadrature || (output != 2 && output != 3)) return;
  // Output 2 is the sine and output 3 the cosine of the stored phase, so phase 0 reads 0 and 1.
  v.sampled = static_cast<double>(static_cast<float>(output == 2 ? std::sin(clock->phase) : std::cos(clock->phase)));
}

}  // namespace

CompactProbeSnapshot narrow(const ProbeSnapshot& snapshot) noexcept {
  CompactProbeSnapshot out;
  out.header = snapshot.header;
  out.activation_count = snapshot.activation_count;
  out.quality = snapshot.quality;
  for (std::size_t i = 0; i < snapshot.values.size(); ++i) {
    const ProbeValue& v = snapshot.values[i];
    CompactProbeValue& c = out.values[i];
    // The fill functions set this tag to 0 or 1, so 2 can only belong to a slot neither of them
    // wrote; its compact value is reset to the default.
    if (v.mirror_tag == 2) {
      c = CompactProbeValue{};
      continue;
    }
    c.authored_present = v.authored_precision != kProbeNone ? 1 : 0;
    // The precision names the field to trust; a binary64 value is rounded to float here.
    c.authored = v.authored_precision == kProbeBinary64 ? static_cast<float>(v.authored64) : v.authored32;
    c.effective_present = v.effective_precision != kProbeNone ? 1 : 0;
    c.effective = v.effective_precision == kProbeBinary64 ? static_cast<float>(v.effective64) : v.effective32;
    c.sampled = static_cast<float>(v.sampled);
  }
  return out;
}

std::expected<ProbeSnapshot, ProbeError> ModularInstrument::probe_values(const ProbeRequest& request) noexcept {
  const ModularProgram& p = *program_;
  // A request that selects nothing is refused before a voice is sought.
  if (std::all_of(request.addresses.begin(), request.addresses.end(),
                  [](const ProbeAddress& a) { return a.kind == ProbeAddress::Kind::None; }))
    return std::unexpected(ProbeError{ProbeErrorKind::EmptySelection, 0});

  // Entries for None addresses stay at row 0, column 0, and the reading loop skips them by kind.
  std::array<Resolved, 8> resolved{};
  for (std::size_t i = 0; i < request.addresses.size(); ++i) {
    const ProbeAddress& a = request.addresses[i];
    // The error carries the position in the request: if the third address fails, the index is 2.
    const ProbeError unavailable{ProbeErrorKind::UnavailableAddress, static_cast<std::uint8_t>(i)};
    if (a.kind == ProbeAddress::Kind::Signal) {
      const auto row = node_by_identity(p, static_cast<NodeId>(a.node));
      // Outputs count from 0, so a node with two outputs accepts 0 and 1 and refuses 2.
      if (!row || a.output >= p.nodes[*row].output_count) return std::unexpected(unavailable);
      resolved[i] = {*row, a.output};
    } else if (a.kind == ProbeAddress::Kind::Parameter) {
      const auto found = p.resolve_parameter(a.parameter);
      if (!found) return std::unexpected(unavailable);
      resolved[i] = {found->first, found->second};
    }
  }

  ProbeHeader header;
  ModularVoice* voice = nullptr;
  if (voices_->is_mono()) {
    (void)voices_->with_mono([&](auto& mono) {
      ModularVoice& v = mono.voice();
      const auto& current = mono.current();
      // Each early return in this lambda leaves voice null, which becomes VoiceNotAudible below.
      if (!v.sounding() || !current) return;
      const bool identified = current->kind == NoteAddress::Kind::Identity;
      // The mono voice answers to newest, to index 0, or to a matching identity. A note started by
      // key has no identity, so an identity selector cannot match it.
      const bool accepted = request.voice.kind == ProbeSelector::Kind::NewestSounding ||
                            (request.voice.kind == ProbeSelector::Kind::Index && request.voice.index == 0) ||
                            (request.voice.kind == ProbeSelector::Kind::Identity && identified &&
                             current->identity == request.voice.identity);
      if (!accepted) return;
      voice = &v;
      header.note_kind = identified ? 1 : 0;
      header.identity = identified ? current->identity : 0;
      // A voice whose gate is open but which is fading out also counts as released.
      header.released = !v.gate() || v.fading_out();
    });
  } else {
    // Newest sounding is the fallback; the two tests below replace it for an index or identity
    // selector.
    VoiceAddress address = NewestSoundingVoice{};
    if (request.voice.kind == ProbeSelector::Kind::Index) address = VoiceIndex{request.voice.index};
    if (request.voice.kind == ProbeSelector::Kind::Identity) address = request.voice.identity;
    if (const auto view = voices_->pool()->voice_for(address)) {
      voice = view->voice;
      const VoiceHold& hold = voices_->pool()->hold_of(view->index);
      header.note_kind = view->identity ? 1 : 0;
      // An identity of 0 with note_kind 0 means the note has none; note_kind tells that apart from
      // a real identity of 0.
      header.identity = view->identity.value_or(0);
      header.released = !voice->gate() || voice->fading_out();
      header.hold = {hold.key_held, hold.hold_flag};
    }
  }
  if (voice == nullptr) return std::unexpected(ProbeError{ProbeErrorKind::VoiceNotAudible, 0});
  // The snapshot reports the activation count, so a voice that can no longer give it exactly is
  // refused.
  if (!voice->activation_exact()) return std::unexpected(ProbeError{ProbeErrorKind::ActivationsExhausted, 0});
  // Until the voice has rendered, its signals do not yet hold this note's output.
  if (!voice->staged_rendered()) return std::unexpected(ProbeError{ProbeErrorKind::NoteNotRendered, 0});

  ProbeSnapshot snapshot;
  snapshot.header = header;
  for (std::size_t i = 0; i < request.addresses.size(); ++i) {
    const ProbeAddress& a = request.addresses[i];
    ProbeValue& v = snapshot.values[i];
    const auto [row, column] = resolved[i];
    if (a.kind == ProbeAddress::Kind::Signal) {
      fill_output(v, *voice, p.nodes[row], row, column);
    } else if (a.kind == ProbeAddress::Kind::Parameter) {
      // The authored, effective and voice arrays are indexed by the same node row, so the row must
      // exist in all three before any is read.
      if (row >= parameter_values_.rows.size() || row >= effective_values_.rows.size() ||
          row >= voice->graph().nodes.size())
        sync::fatal("index out of bounds: probed node row");
      fill_parameter(v, parameter_values_.rows[row], effective_values_.rows[row], voice->graph().nodes[row], column);
    }
  }
  snapshot.activation_count = voice->activation_count();
  snapshot.quality = quality_index(p);
  return snapshot;
}

std::expected<CompactProbeSnapshot, ProbeError> ModularInstrument::probe(const ProbeRequest& request) noexcept {
  auto full = probe_values(request);
  if (!full) return std::unexpected(full.error());
  return narrow(*full);
}

}  // namespace corvina::synth
