/*
 * Builds small patch documents and turns compiled programs into text for the compiler tests. A
 * test starts from nodes_of, appends cables or samples made by the other helpers, adjusts single
 * nodes in place through node_with_id, and can pass the result through the document's own
 * admission. After compiling, dump writes the program to one string, so comparing two programs
 * comes down to comparing two strings. The functions share no state and are inline so that several
 * test sources can include them.
 */
#pragma once
// Patch documents for the compiler tests: nodes by (id, kind) and cables,
// nothing else set, and a dump of a compiled program's records.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "synth/modular/patch/patch_document.hpp"
#include "synth/modular/runtime/program.hpp"

namespace corvina::synth::test {

// Nodes keep the order given and repeated ids are kept too, so a test can build a badly ordered or
// duplicate-id document on purpose. The output stays 0 unless passed, whether or not a node has
// that id.
inline PatchDocument nodes_of(std::vector<std::pair<NodeId, NodeKind>> nodes, NodeId output = 0) {
  PatchDocument document;
  for (auto [id, kind] : nodes) {
    PatchNode node;
    node.id = id;
    node.kind = kind;
    document.nodes.push_back(node);
  }
  document.output = output;
  return document;
}

// The cable belongs to no document until the caller appends it. With the defaults its scale is 1
// and its offset 0, both stored as 32-bit values.
inline PatchCable wire(NodeId from, std::uint8_t from_port, NodeId to, std::uint8_t to_port, float scale = 1.0f,
                       float offset = 0.0f) {
  return PatchCable{{from, from_port}, {to, to_port}, ParameterValue::f32(scale), ParameterValue::f32(offset)};
}

// The pointer reaches into document.nodes, so appending a node may leave it dangling. With
// duplicate ids the first node wins, and an unknown id gives null.
inline PatchNode* node_with_id(PatchDocument& document, NodeId id) {
  for (PatchNode& node : document.nodes)
    if (node.id == id) return &node;
  return nullptr;
}

inline SampleAsset sample(std::uint32_t id) {
  SampleAsset asset;
  asset.id = id;
  return asset;
}

// The admitted copy; a refusal fails the test and returns the input.
inline PatchDocument admitted(const PatchDocument& document) {
  auto copy = document.admit();
  if (!copy) {
    // ADD_FAILURE records the failure and carries on. A fatal ASSERT macro returns without a
    // value, which does not compile in a function that returns a document.
    ADD_FAILURE() << "admission refused: " << copy.error().message;
    return document;
  }
  return *copy;
}

namespace detail {
// Bits tell apart values that print or compare alike, such as 0.0 and -0.0; 1.0 comes out as
// 3ff0000000000000. The switch back to std::dec is needed because the number base sticks to the
// stream and would turn later counts and ids into hex.
inline void put(std::ostringstream& out, double v) { out << std::hex << std::bit_cast<std::uint64_t>(v) << std::dec << ' '; }
inline void put(std::ostringstream& out, float v) { out << std::hex << std::bit_cast<std::uint32_t>(v) << std::dec << ' '; }
inline void put(std::ostringstream& out, const ParameterValue& v) {
  // The letter records the width, so a 32-bit and a 64-bit value never give the same text, and
  // only the member in use is read.
  out << (v.is_binary64() ? 'd' : 'f');
  if (v.is_binary64()) put(out, v.binary64);
  else put(out, v.binary32);
}
}  // namespace detail

// Every compiled record of a program as text, floats by their bits, so two
// programs can be compared whole.
inline std::string dump(const ModularProgram& p) {
  using detail::put;
  std::ostringstream out;
  for (const CompiledNode& n : p.nodes) {
    // The int casts are needed because scoped enums have no stream operator and byte-sized
    // integers would print as characters. A missing asset index is written as "-", which keeps it
    // distinct from index 0.
    out << "node " << n.id << " kind " << int(n.kind.tag) << ',' << int(n.kind.waveform) << ',' << int(n.kind.mode)
        << ',' << int(n.kind.count) << ',' << n.kind.minimum_frequency_hz << ',' << n.kind.asset << ','
        << int(n.kind.interpolation) << " values " << int(n.values.precision) << ": ";
    for (float v : n.values.binary32) put(out, v);
    for (double v : n.values.binary64) put(out, v);
    out << "identity " << n.stochastic_identity << " need " << int(n.resource_need) << " laws "
        << int(n.source_law) << int(n.fm_numerics) << int(n.oscillator_law) << int(n.lfo_phase_law)
        << int(n.envelope_law) << n.native_filter << n.binary64_function << n.binary64_target << n.binary64_signals
        << n.binary64_parameters << " settings " << int(n.first_setting) << ',' << n.setting_word << ','
        << int(n.second_setting) << " asset " << (n.asset_index ? std::to_string(*n.asset_index) : "-")
        << " modulated " << n.modulation.has_value() << " slots " << n.first_output_slot << '+' << n.output_count
        << " option " << int(n.option) << " inputs";
    for (const CompiledInput& in : n.inputs) {
      out << " [" << int(in.fallback) << ',' << int(in.copy_index);
      for (const WideInputTerm& t : in.terms) {
        out << " (" << t.source << ' ';
        put(out, t.scale);
        put(out, t.offset);
        out << ')';
      }
      out << ']';
    }
    out << '\n';
  }
  out << "order";
  for (auto i : p.graph_order) out << ' ' << i;
  out << "\ndelays";
  for (auto i : p.unit_delays) out << ' ' << i;
  out << "\noutput " << p.output_node << " cells " << p.output_cells << ',' << p.input_cells << '\n';
  for (const ProgramMacro& m : p.macros) {
    out << "macro " << m.identity << " slot " << int(m.slot) << ' ';
    put(out, m.default_value);
    for (const CompiledMacroRoute& r : m.routes) {
      out << " (" << r.node_row << ',' << r.parameter_slot << ' ';
      put(out, r.depth);
      out << ')';
    }
    out << '\n';
  }
  for (const MacroSelection& s : p.macro_selections) {
    out << "select " << int(s.slot) << ' ';
    put(out, s.value);
  }
  out << "\nkeys " << p.keys.note_law << ' ';
  put(out, p.keys.default_reference_hz);
  // Each of the 128 keys gives its weight, then its frequency, so a difference in the text can be
  // traced back to a key.
  for (std::size_t k = 0; k < 128; ++k) {
    put(out, p.keys.weights[k]);
    put(out, p.keys.frequencies[k]);
  }
  out << "\nprecision " << int(p.control_precision) << int(p.parameter_precision) << int(p.signal_precision)
      << int(p.macro_precision) << int(p.mapping_precision) << " quality " << int(p.oversampling) << " single "
      << p.single_voice << " voices " << p.voice_configuration.glide_law << ',' << int(p.voice_configuration.note_priority) << " by_identity";
  for (auto i : p.by_identity) out << ' ' << i;
  out << '\n';
  return out.str();
}

}  // namespace corvina::synth::test
