// Seeded mutations of the seed patches, each document taken the whole way a
// user's patch goes: its JSON text, admission, both compile roads, the
// instrument, three notes, render and release. Every case is refused with a
// text or plays finite and within the voices' bound; none may end or freeze
// the process. Cases run in batches in a child process, so that an abort
// names its case and the mutations that made it.
//
// A longer run by hand:
//   CORVINA_MODULAR_FUZZ_SEED=7 CORVINA_MODULAR_FUZZ_CASES=100000 synth-core-tests --gtest_filter='ModularDocumentFuzz.*'
// and one case again: CORVINA_MODULAR_FUZZ_FIRST=<case> CORVINA_MODULAR_FUZZ_CASES=1.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/modular_document_probe.hpp"
#include "support/modular_seed_patches.hpp"

namespace corvina::synth {
namespace {

// Sized to about a minute on one core of the CI machines.
constexpr std::uint64_t kDefaultSeed = 64;
// With kBatch at 100 the default run forks 100 children when nothing fails. Every failed case
// costs one more fork, since the parent starts a fresh child after it.
constexpr std::uint64_t kDefaultCases = 10000;
// Cases in a batch share one child, which saves a fork per case. A case draws from its own
// generator, so its mutations do not depend on where a batch begins.
constexpr std::uint64_t kBatch = 100;
// A case that runs longer than this has frozen.
constexpr unsigned kCaseSeconds = 60;

// A run's figures from the environment: absent gives the default; anything
// but a decimal number fails the test instead of being guessed at.
std::optional<std::uint64_t> setting(const char* name, std::uint64_t fallback) {
  // An unset variable takes the fallback, while one set to an empty string is refused: from_chars
  // finds no digits in it and reports an error.
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const std::string_view v(text);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The end test refuses trailing text, so "10x" fails although 10 was parsed. A number too large
  // for 64 bits fails through ec, and a sign or leading space is refused because from_chars skips
  // neither.
  if (ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// The mutations of one case, written down as they are made.
class Mutator {
 public:
  // The generator depends on the seed and the case number alone. That is what lets
  // CORVINA_MODULAR_FUZZ_FIRST replay one case without running those before it.
  Mutator(std::uint64_t seed, std::uint64_t case_index) : rng_(mix(seed, case_index)) {}

  // A bound of 0 gives 0 without spending a draw. That 0 is no valid index into an empty list, so
  // mutations that index a list test it for emptiness first.
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  // True for draws 0 to percent - 1: chance(30) holds for 0 to 29 out of 0 to 99.
  bool chance(unsigned percent) { return below(100) < percent; }

  void mutate(PatchDocument& d) {
    // One to four mutations run in sequence on the same document, so a later one sees what an
    // earlier one left, such as an empty node list or a changed mapping precision.
    const std::uint64_t count = 1 + below(4);
    for (std::uint64_t i = 0; i < count; ++i) one(d);
  }

  const std::string& log() const { return log_; }

 private:
  // Spreads neighbouring case numbers over the whole 64-bit range. The xor-shifts and the
  // multiplications by odd constants can be undone, so under one seed two different cases cannot
  // get the same generator seed.
  static std::uint64_t mix(std::uint64_t seed, std::uint64_t case_index) {
    std::uint64_t z = seed * 0x9e3779b97f4a7c15ull + case_index + 1;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }

  template <class... A>
  void note(const char* format, A... a) {
    // A longer entry is cut at 159 characters by snprintf instead of overrunning the buffer. The
    // arguments pass through C varargs and must match the format, hence the casts to unsigned, int
    // and double at the calls.
    char line[160];
    std::snprintf(line, sizeof line, format, a...);
    if (!log_.empty()) log_ += "; ";
    log_ += line;
  }

  // A byte: often a named value of the smaller enums, else near the named
  // values or anywhere.
  std::uint8_t byte() {
    static constexpr std::uint8_t kNear[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 84, 127, 128, 200, 255};
    // In 45% of draws the result is 0, 1 or 2. Of the remaining 55%, four fifths come from kNear
    // and one fifth is any byte, which is 44% and 11% of all draws.
    if (chance(45)) return static_cast<std::uint8_t>(below(3));
    return chance(80) ? kNear[below(std::size(kNear))] : static_cast<std::uint8_t>(rng_());
  }
  template <class E>
  E any() {
    // The result need not match a named enumerator. Such a value has to be refused or coped with
    // by whatever reads the field.
    return static_cast<E>(byte());
  }

  double wide_value() {
    // The finite edges include 1e-310, subnormal as a double, 1e-40, subnormal as a float, the
    // largest float and the largest double. 1e6 stands beside 1.0000001e6, so both sides of that
    // value are tried.
    static constexpr double kEdges[] = {std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity(),
                                        0.0,
                                        -0.0,
                                        1e-310,
                                        1e-40,
                                        0.5,
                                        1.0,
                                        -1.0,
                                        2.0,
                                        20.0,
                                        1000.0,
                                        20000.0,
                                        1e6,
                                        -1e6,
                                        1.0000001e6,
                                        1e12,
                                        3.4028234663852886e38,
                                        1e300,
                                        std::numeric_limits<double>::max()};
    if (chance(60)) return kEdges[below(std::size(kEdges))];
    return std::uniform_real_distribution<double>(-2000.0, 2000.0)(rng_);
  }
  // Narrowing moves some of the edges: 1e-40 becomes a subnormal float, while 1e-310 is too small
  // for one and rounds to zero.
  float value() { return static_cast<float>(wide_value()); }

  // A cable, modulation or macro scalar: mostly of the document's mapping
  // precision, as admission asks.
  ParameterValue scalar(const PatchDocument& d) {
    const double v = chance(50) ? wide_value() : std::uniform_real_distribution<double>(-4.0, 4.0)(rng_);
    // In 85% of draws the precision follows the document. The other 15% toss a coin, so about 7.5%
    // of scalars carry the wrong precision and exercise that refusal, while the rest get further.
    const bool wide = chance(85) ? d.mapping_precision == GraphPrecision::Binary64 : chance(50);
    return wide ? ParameterValue::f64(v) : ParameterValue::f32(static_cast<float>(v));
  }

  NodeId some_node(const PatchDocument& d) {
    // One draw in ten ignores the node list and gives an id from 0 to 49, which may name no node.
    // This also serves a document whose nodes are all gone.
    if (d.nodes.empty() || chance(10)) return static_cast<NodeId>(below(50));
    return d.nodes[below(d.nodes.size())].id;
  }
  ParameterId some_parameter(const PatchDocument& d, NodeId id) {
    // Looks for the node by id and mostly picks a parameter its kind really has. An unknown id, an
    // empty catalog or the remaining 20% falls through to an arbitrary kind and index.
    for (const PatchNode& n : d.nodes) {
      const auto catalog = n.kind.parameter_catalog();
      if (n.id == id && !catalog.empty() && chance(80)) return catalog[below(catalog.size())].id;
    }
    return ParameterId{static_cast<std::uint8_t>(below(220)), static_cast<std::uint8_t>(below(70))};
  }
  std::uint8_t port() { return chance(85) ? static_cast<std::uint8_t>(below(6)) : byte(); }

  void one(PatchDocument& d) {
    // Cables hold two of the fifteen numbers and so come up twice as often as most other
    // mutations. The default arm is reached by 14 alone and adds a loop in 30% of its turns, which
    // is 2% of all mutations.
    switch (below(15)) {
      case 0: node_law(d); break;
      case 1: document_law(d); break;
      case 2: kind(d); break;
      case 3:
      case 4: cables(d); break;
      case 5: modulations(d); break;
      case 6: macros(d); break;
      case 7: parameters(d); break;
      case 8: nodes(d); break;
      case 9: voice(d); break;
      case 10: play_mode(d); break;
      case 11: tuning(d); break;
      case 12: assets(d); break;
      case 13: control_memory(d); break;
      default:
        if (chance(30)) structure(d);
        else node_law(d);
        break;
    }
  }

  PatchNode* some_patch_node(PatchDocument& d) {
    // Null when an earlier mutation removed the last node. Callers test for it and then return
    // without a note, so a case's log can hold fewer entries than the mutations it drew.
    return d.nodes.empty() ? nullptr : &d.nodes[below(d.nodes.size())];
  }

  void node_law(PatchDocument& d) {
    PatchNode* n = some_patch_node(d);
    if (!n) return;
    // Drawn before the field is chosen, so this draw is spent even where v goes unused, as for
    // stochastic_identity. Moving it into the arms would change what existing case numbers
    // produce.
    const std::uint8_t v = byte();
    switch (below(10)) {
      // A moment20 voice costs a hundred times its audio time: seldom.
      case 0:
        // The rule can replace v, so the note reads the stored field back instead of printing v.
        n->phase_source_law = static_cast<PhaseSourceLaw>(v == 2 && !chance(10) ? 1 : v);
        note("node %u phase_source_law %u", n->id, unsigned(n->phase_source_law));
        return;
      case 1: n->lfo_phase_law = static_cast<PhaseLaw>(v); note("node %u lfo_phase_law %u", n->id, unsigned(v)); return;
      case 2:
        n->oscillator_phase_law = static_cast<PhaseLaw>(v);
        note("node %u oscillator_phase_law %u", n->id, unsigned(v));
        return;
      case 3:
        n->oscillator_tuning_law = static_cast<OscillatorTuningLaw>(v);
        note("node %u oscillator_tuning_law %u", n->id, unsigned(v));
        return;
      case 4:
        n->oscillator_precision = static_cast<NumericsLaw>(v);
        note("node %u oscillator_precision %u", n->id, unsigned(v));
        return;
      case 5:
        n->envelope_law = static_cast<EnvelopeLawSelection>(v);
        note("node %u envelope_law %u", n->id, unsigned(v));
        return;
      case 6: {
        // The three laws share a type, so one draw picks among them. The log gives the position in
        // this array: 0 is filter_numerics, 1 function_numerics and 2 fm_numerics.
        NumericsLaw* laws[] = {&n->filter_numerics, &n->function_numerics, &n->fm_numerics};
        const std::uint64_t which = below(3);
        *laws[which] = static_cast<NumericsLaw>(v);
        note("node %u numerics %u = %u", n->id, unsigned(which), unsigned(v));
        return;
      }
      case 7:
        // The field is optional, and having no value is a state of its own, apart from any value
        // of the enum. Both are tried.
        if (chance(30)) {
          n->sync_filter.reset();
          note("node %u no sync_filter", n->id);
        } else {
          n->sync_filter = static_cast<SyncFilterLaw>(v);
          note("node %u sync_filter %u", n->id, unsigned(v));
        }
        return;
      case 8:
        n->stochastic_identity = static_cast<std::uint32_t>(rng_());
        note("node %u stochastic_identity %u", n->id, unsigned(*n->stochastic_identity));
        return;
      default:
        // Changes the precision label alone. The binary32 and binary64 lists stay as they were, so
        // the label can disagree with where the values are stored.
        n->parameters.precision = static_cast<Precision>(v);
        note("node %u parameters precision %u", n->id, unsigned(v));
        return;
    }
  }

  void document_law(PatchDocument& d) {
    const std::uint8_t v = byte();
    switch (below(8)) {
      case 0: d.control_precision = static_cast<ControlPrecision>(v); note("control_precision %u", unsigned(v)); return;
      case 1: d.signal_precision = static_cast<GraphPrecision>(v); note("signal_precision %u", unsigned(v)); return;
      case 2:
        d.parameter_precision = static_cast<GraphPrecision>(v);
        note("parameter_precision %u", unsigned(v));
        return;
      case 3: d.target_precision = static_cast<GraphPrecision>(v); note("target_precision %u", unsigned(v)); return;
      case 4:
        // Cables and modulations already in the document keep their old precision, while scalars
        // drawn later in this case follow the new one. One document can therefore mix both.
        d.mapping_precision = static_cast<GraphPrecision>(v);
        note("mapping_precision %u", unsigned(v));
        return;
      case 5:
        d.voice_envelope_law = static_cast<EnvelopeLawSelection>(v);
        note("voice_envelope_law %u", unsigned(v));
        return;
      case 6: d.quality = static_cast<OversamplingFactor>(v); note("quality %u", unsigned(v)); return;
      default:
        // Mostly a version from 0 up to two past kNewestPatchSchema, so old, current and too new
        // versions all come up. The other 30% take any 32-bit number.
        d.schema_version = chance(70) ? static_cast<std::uint32_t>(below(kNewestPatchSchema + 3))
                                      : static_cast<std::uint32_t>(rng_());
        note("schema %u", unsigned(d.schema_version));
        return;
    }
  }

  void kind(PatchDocument& d) {
    PatchNode* n = some_patch_node(d);
    if (!n) return;
    NodeKind& k = n->kind;
    switch (below(7)) {
      case 0:
        // Only the tag changes. Waveform, mode, count, asset and the node's parameters stay from
        // the former kind, and cables may still use ports the new kind does not have.
        k.tag = static_cast<NodeKindTag>(chance(90) ? below(kNodeKindCount) : byte());
        note("node %u retagged %u", n->id, unsigned(k.tag));
        return;
      case 1: k.waveform = any<OscillatorWaveform>(); note("node %u waveform %u", n->id, unsigned(k.waveform)); return;
      case 2: k.mode = byte(); note("node %u mode %u", n->id, unsigned(k.mode)); return;
      case 3:
        k.count = chance(70) ? static_cast<std::uint8_t>(below(70)) : byte();
        note("node %u count %u", n->id, unsigned(k.count));
        return;
      case 4: {
        // The list has values just below, at and just above 20 and 1000, so that a comparison off
        // by one at either place shows, and both ends of the 16-bit range.
        static constexpr std::uint16_t kHz[] = {0, 1, 10, 19, 20, 21, 999, 1000, 1001, 65535};
        k.minimum_frequency_hz = chance(70) ? kHz[below(std::size(kHz))] : static_cast<std::uint16_t>(rng_());
        note("node %u minimum_frequency_hz %u", n->id, unsigned(k.minimum_frequency_hz));
        return;
      }
      case 5:
        // Ids 0 to 4 are the range that renumbering in assets() uses too, so a reference can meet
        // an asset, miss it, or find one of another type.
        k.asset = chance(80) ? static_cast<std::uint32_t>(below(5)) : static_cast<std::uint32_t>(rng_());
        note("node %u asset %u", n->id, unsigned(k.asset));
        return;
      default:
        k.interpolation = any<SpectralInterpolation>();
        note("node %u interpolation %u", n->id, unsigned(k.interpolation));
        return;
    }
  }

  void cables(PatchDocument& d) {
    const std::uint64_t op = below(8);
    // With no cable to alter, every operation turns into an addition. Past this block the list is
    // not empty and op is 1 to 7.
    if (d.cables.empty() || op == 0) {
      // The members are drawn inside braces, which C++ evaluates from left to right. As arguments
      // in a plain function call their order would be unspecified, and a case could differ between
      // compilers.
      PatchCable c{{some_node(d), port()}, {some_node(d), port()}, scalar(d), scalar(d)};
      // Half of the added cables get a tame gain in place of the drawn scalars, which were drawn
      // all the same. These two are binary32 whatever the mapping precision is.
      if (chance(50)) c.scale = ParameterValue::f32(0.5f), c.offset = ParameterValue::f32(0.0f);
      d.cables.push_back(c);
      note("cable %u.%u -> %u.%u added", c.from.node, unsigned(c.from.port), c.to.node, unsigned(c.to.port));
      return;
    }
    const std::size_t i = below(d.cables.size());
    PatchCable& c = d.cables[i];
    switch (op) {
      case 1:
        if (chance(40)) {
          // Loud but admissible: what reaches the output is bounded.
          const double gain = std::pow(10.0, static_cast<double>(1 + below(6))) * (chance(50) ? 1.0 : -1.0);
          // The gain runs from 10 to 1000000 in powers of ten, with either sign; a draw of 5 gives
          // ten to the sixth. It takes the document's own precision, so it is not refused for its
          // type before it can sound.
          c.scale = d.mapping_precision == GraphPrecision::Binary64 ? ParameterValue::f64(gain)
                                                                    : ParameterValue::f32(static_cast<float>(gain));
        } else {
          c.scale = scalar(d);
        }
        note("cable %zu scale %g", i, c.scale.wide());
        return;
      case 2: c.offset = scalar(d); note("cable %zu offset %g", i, c.offset.wide()); return;
      case 3:
        // Only the label changes, not the stored number, so the value may now claim a precision it
        // was not made with.
        c.scale.precision = any<Precision>();
        note("cable %zu scale precision %u", i, unsigned(c.scale.precision));
        return;
      case 4:
        (chance(50) ? c.from.node : c.to.node) = some_node(d);
        note("cable %zu now %u -> %u", i, c.from.node, c.to.node);
        return;
      case 5:
        (chance(50) ? c.from.port : c.to.port) = port();
        note("cable %zu ports %u -> %u", i, unsigned(c.from.port), unsigned(c.to.port));
        return;
      case 6: {
        // Many parallel copies: the bounds per input and per patch.
        const std::size_t copies = chance(50) ? 1 + below(70) : 1 + below(1100);
        // A copy by value, because the insertion may move the vector's storage. After it c may
        // refer to freed memory, so the note uses the index and the count.
        const PatchCable copy = c;
        d.cables.insert(d.cables.end(), copies, copy);
        note("cable %zu copied %zu times", i, copies);
        return;
      }
      default:
        if (chance(20)) {
          // Swaps the nodes but leaves the port numbers where they are, so the reversed cable may
          // name a port that its new node lacks.
          std::swap(c.from.node, c.to.node);
          note("cable %zu reversed", i);
        } else {
          // From here on c no longer refers to the removed cable, which is why the note prints its
          // index.
          d.cables.erase(d.cables.begin() + static_cast<std::ptrdiff_t>(i));
          note("cable %zu removed", i);
        }
        return;
    }
  }

  void modulations(PatchDocument& d) {
    const std::uint64_t op = below(6);
    if (d.modulations.empty() || op == 0) {
      // Drawn once and used twice: the key names this node, and the parameter is looked up in the
      // same node's catalog. Two separate draws would mostly pair a node with a foreign parameter.
      const NodeId target = some_node(d);
      PatchModulation m{{some_node(d), port()}, ParameterKey{target, some_parameter(d, target)}, scalar(d), scalar(d)};
      d.modulations.push_back(m);
      note("modulation %u.%u -> %u kind %u index %u added", m.from.node, unsigned(m.from.port), target,
           unsigned(m.target.parameter.kind), unsigned(m.target.parameter.index));
      return;
    }
    const std::size_t i = below(d.modulations.size());
    PatchModulation& m = d.modulations[i];
    switch (op) {
      case 1: m.scale = scalar(d); note("modulation %zu scale %g", i, m.scale.wide()); return;
      case 2: m.offset = scalar(d); note("modulation %zu offset %g", i, m.offset.wide()); return;
      case 3:
        m.target.node = some_node(d);
        // Has to follow the line above, since the catalog searched is that of the new target.
        m.target.parameter = some_parameter(d, m.target.node);
        note("modulation %zu targets %u kind %u", i, m.target.node, unsigned(m.target.parameter.kind));
        return;
      case 4: {
        // Half of the time 1 to 70 copies, else 1 to 600, all onto one parameter. As with cables,
        // the element is copied out before the vector can grow.
        const std::size_t copies = chance(50) ? 1 + below(70) : 1 + below(600);
        const PatchModulation copy = m;
        d.modulations.insert(d.modulations.end(), copies, copy);
        note("modulation %zu copied %zu times", i, copies);
        return;
      }
      default:
        m.from = {some_node(d), port()};
        note("modulation %zu from %u.%u", i, m.from.node, unsigned(m.from.port));
        return;
    }
  }

  void macros(PatchDocument& d) {
    if (d.macros.empty() || chance(30)) {
      PatchMacro m;
      // Ids 0 to 5 make two macros with the same id likely once a document has a few.
      m.id = chance(80) ? static_cast<std::uint32_t>(below(6)) : static_cast<std::uint32_t>(rng_());
      // One name in five is a run of 0 to 299 letters, so the empty name and long ones both occur.
      m.name = chance(80) ? "macro" : std::string(below(300), 'x');
      m.value = chance(60) ? ParameterValue::f32(0.25f) : scalar(d);
      const NodeId target = some_node(d);
      // Usually 0 to 3 routes, at times up to 299. They all lead to one node, and the same
      // parameter can be drawn more than once.
      const std::size_t routes = chance(80) ? below(4) : below(300);
      for (std::size_t r = 0; r < routes; ++r)
        m.routes.push_back(MacroRoute{ParameterKey{target, some_parameter(d, target)},
                                      chance(60) ? ParameterValue::f32(1.0f) : scalar(d)});
      // Has to come before the push, which moves m away.
      note("macro %u added with %zu routes onto node %u", m.id, routes, target);
      d.macros.push_back(std::move(m));
      return;
    }
    PatchMacro& m = d.macros[below(d.macros.size())];
    if (chance(40)) {
      m.value = scalar(d);
      note("macro %u value %g", m.id, m.value.wide());
    } else if (!m.routes.empty() && chance(50)) {
      MacroRoute& r = m.routes[below(m.routes.size())];
      r.depth = scalar(d);
      note("macro %u route depth %g", m.id, r.depth.wide());
    } else {
      const std::size_t copies = 1 + below(300);
      // A macro without routes has nothing to copy. The count above is already drawn by then, and
      // the mutation ends without a note.
      if (m.routes.empty()) return;
      const MacroRoute copy = m.routes.front();
      m.routes.insert(m.routes.end(), copies, copy);
      note("macro %u route copied %zu times", m.id, copies);
    }
  }

  void parameters(PatchDocument& d) {
    PatchNode* n = some_patch_node(d);
    if (!n) return;
    const ParameterId id = some_parameter(d, n->id);
    const double v = chance(50) ? wide_value() : std::uniform_real_distribution<double>(-100.0, 20000.0)(rng_);
    // The list is chosen by a coin, not by the node's own precision label. The value is appended
    // even if the id is already there, so duplicates within a list and across both occur.
    if (chance(50)) {
      n->parameters.binary32.emplace_back(id, static_cast<float>(v));
    } else {
      n->parameters.binary64.emplace_back(id, v);
    }
    // Prints v as drawn, before any narrowing to float, and %g keeps six digits. The exact value
    // comes from running the case again, not from this text.
    note("node %u parameter kind %u index %u = %g", n->id, unsigned(id.kind), unsigned(id.index), v);
  }

  void nodes(PatchDocument& d) {
    switch (below(4)) {
      case 0: {
        if (d.nodes.empty()) return;
        const std::size_t i = below(d.nodes.size());
        note("node %u removed", d.nodes[i].id);
        // Cables, modulations, macro routes and the output that name this node are left in place
        // and now point at nothing, unless another node has the same id.
        d.nodes.erase(d.nodes.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
      case 1: {
        if (d.nodes.empty()) return;
        PatchNode copy = d.nodes[below(d.nodes.size())];
        const NodeId from = copy.id;
        // A copy mostly gets an id from 100 to 1099. In the other 30% it keeps the original's,
        // which gives two nodes with one id.
        if (chance(70)) copy.id = 100 + static_cast<NodeId>(below(1000));
        note("node %u copied as %u", from, copy.id);
        d.nodes.push_back(std::move(copy));
        return;
      }
      case 2: {
        PatchNode* n = some_patch_node(d);
        if (!n) return;
        // The new id may belong to another node already, and whatever referred to the old one is
        // not updated.
        n->id = chance(80) ? static_cast<NodeId>(below(50)) : static_cast<NodeId>(rng_());
        note("a node renumbered %u", n->id);
        return;
      }
      default:
        d.output = some_node(d);
        note("output %u", d.output);
        return;
    }
  }

  void voice(PatchDocument& d) {
    // The log names a lane by its position here, from 0 for attack_ms to 5 for gain. A new entry
    // in the middle would shift the numbers and the meaning of old cases.
    float* lanes[] = {&d.voice.envelope.attack_ms, &d.voice.envelope.decay_ms, &d.voice.envelope.sustain,
                      &d.voice.envelope.release_ms, &d.voice.velocity_amount, &d.voice.gain};
    const std::uint64_t lane = below(std::size(lanes));
    *lanes[lane] = value();
    note("voice lane %u = %g", unsigned(lane), double(*lanes[lane]));
  }

  void play_mode(PatchDocument& d) {
    MonoConfig& c = d.play_mode.config;
    switch (below(7)) {
      case 0: d.play_mode.monophonic = !d.play_mode.monophonic; note("monophonic %d", int(d.play_mode.monophonic)); return;
      case 1: c.priority = any<VoicePriority>(); note("priority %u", unsigned(c.priority)); return;
      case 2: c.velocity = any<VelocityPolicy>(); note("velocity policy %u", unsigned(c.velocity)); return;
      case 3:
        c.glide_application = any<GlideApplication>();
        note("glide application %u", unsigned(c.glide_application));
        return;
      case 4: c.glide.kind = any<GlideLaw::Kind>(); note("glide kind %u", unsigned(c.glide.kind)); return;
      case 5: c.legato = !c.legato; note("legato %d", int(c.legato)); return;
      default:
        (chance(50) ? c.glide.rise : c.glide.fall) = value();
        note("glide times %g %g", double(c.glide.rise), double(c.glide.fall));
        return;
    }
  }

  void tuning(PatchDocument& d) {
    TuningDocument& t = d.tuning;
    switch (below(6)) {
      case 0: t.kind = any<TuningDocument::Kind>(); note("tuning kind %u", unsigned(t.kind)); return;
      case 1: {
        t.kind = TuningDocument::Kind::Scale;
        t.scale.name = "fuzz";
        // Mostly 0 to 13 intervals, with the empty scale among them, and up to 1999 in one case of
        // ten.
        const std::size_t n = chance(90) ? below(14) : below(2000);
        t.scale.intervals.clear();
        for (std::size_t i = 0; i < n; ++i) {
          ScaleInterval v;
          v.kind = chance(90) ? static_cast<ScaleInterval::Kind>(below(2)) : any<ScaleInterval::Kind>();
          v.cents = chance(70) ? 100.0 * static_cast<double>(i + 1) : wide_value();
          // The usual ratio is (i + 2) / (i + 1): 2/1, then 3/2, then 4/3, so ratios fall while
          // the usual cents rise by 100. The rarer denominator is 0, 1 or 2, which brings in
          // division by zero.
          v.numerator = chance(70) ? i + 2 : rng_();
          v.denominator = chance(70) ? i + 1 : below(3);
          t.scale.intervals.push_back(v);
        }
        // The mapping has as many degrees as the scale has intervals, or in 30% of draws an
        // unrelated number from 0 to 19. Every degree is 0.
        t.mapping.degrees.assign(chance(70) ? n : below(20), std::optional<std::int32_t>{0});
        note("scale of %zu intervals", n);
        return;
      }
      case 2: {
        KeyMapping& m = t.mapping;
        // The four keys are drawn independently, so the first may lie above the last and the
        // middle key outside both. The comma operator keeps the draws in order.
        m.first_key = byte(), m.last_key = byte(), m.middle_key = byte(), m.reference_key = byte();
        m.reference_hz = wide_value();
        m.formal_octave = static_cast<std::int32_t>(rng_());
        note("mapping keys %u..%u middle %u reference %u at %g", unsigned(m.first_key), unsigned(m.last_key),
             unsigned(m.middle_key), unsigned(m.reference_key), m.reference_hz);
        return;
      }
      case 3: {
        t.kind = TuningDocument::Kind::KeyFrequencies;
        t.name = "fuzz";
        t.reference_key = byte();
        t.frequencies_hz.assign(chance(80) ? 128 : below(300), std::optional<double>{440.0});
        // Changes at most four keys, fewer when two draws hit the same one. A fifth of the changes
        // leave a key without a frequency; the others may store NaN, infinity, zero or a negative
        // number.
        for (std::size_t i = 0; i < 4 && !t.frequencies_hz.empty(); ++i)
          t.frequencies_hz[below(t.frequencies_hz.size())] =
              chance(20) ? std::optional<double>{} : std::optional<double>{wide_value()};
        note("key frequencies, %zu keys", t.frequencies_hz.size());
        return;
      }
      case 4:
        (chance(50) ? d.tuning_controls.transpose_semitones : d.tuning_controls.fine_cents) = value();
        note("tuning controls %g %g", double(d.tuning_controls.transpose_semitones),
             double(d.tuning_controls.fine_cents));
        return;
      default:
        d.tuning_controls.reference_hz = wide_value();
        note("tuning reference %g", *d.tuning_controls.reference_hz);
        return;
    }
  }

  void assets(PatchDocument& d) {
    switch (below(6)) {
      case 0:
        // The code below calls front(), so a document without wavetables is given the seed assets
        // first.
        if (d.wavetables.empty()) seed_patches::add_assets(d);
        if (!d.wavetables.front().frames.empty()) {
          auto& frame = d.wavetables.front().frames[below(d.wavetables.front().frames.size())];
          if (chance(50) && !frame.empty())
            frame[below(frame.size())] = value();
          else
            frame.resize(below(300));
        }
        note("wavetable frame changed");
        return;
      case 1:
        if (d.samples.empty()) seed_patches::add_assets(d);
        {
          SampleAsset& s = d.samples.front();
          // Zero channels is among the usual draws, as is a rate of 0 on the next line.
          s.channels = chance(70) ? static_cast<std::uint8_t>(below(4)) : byte();
          s.sample_rate = chance(70) ? static_cast<std::uint32_t>(below(200000)) : static_cast<std::uint32_t>(rng_());
          s.root_frequency = value();
          note("sample channels %u rate %u root %g", unsigned(s.channels), s.sample_rate, double(s.root_frequency));
        }
        return;
      case 2:
        if (d.samples.empty()) seed_patches::add_assets(d);
        {
          SampleAsset& s = d.samples.front();
          s.edge = any<SampleEdge>();
          s.reduction = any<SampleReduction>();
          // The length is chosen without regard to the channel count, so the values need not
          // divide evenly into frames. Zero leaves the sample empty.
          if (chance(40)) s.pcm.resize(below(5000));
          if (chance(40) && !s.pcm.empty()) s.pcm[below(s.pcm.size())] = value();
          note("sample edge %u reduction %u, %zu values", unsigned(s.edge), unsigned(s.reduction), s.pcm.size());
        }
        return;
      case 3:
        if (d.spectra.empty()) seed_patches::add_assets(d);
        if (!d.spectra.front().frames.empty()) {
          auto& frame = d.spectra.front().frames[below(d.spectra.front().frames.size())];
          // A resize to 0 to 69 partials also happens when the frame is empty, where there is no
          // partial to alter. In the other branch ratio, level and phase each have about a third
          // of the draws.
          if (!frame.empty() && chance(70)) {
            SpectrumPartial& p = frame[below(frame.size())];
            (chance(33) ? p.ratio : chance(50) ? p.level : p.phase) = value();
          } else {
            frame.resize(below(70));
          }
        }
        note("spectrum frame changed");
        return;
      case 4: {
        std::uint32_t* ids[] = {d.wavetables.empty() ? nullptr : &d.wavetables.front().id,
                                d.samples.empty() ? nullptr : &d.samples.front().id,
                                d.spectra.empty() ? nullptr : &d.spectra.front().id};
        // Null when the document has no asset of that type. Nodes that refer to the old id are not
        // updated, and the new one may already be taken.
        std::uint32_t* id = ids[below(3)];
        if (id) *id = static_cast<std::uint32_t>(below(5));
        note("an asset renumbered");
        return;
      }
      default:
        if (chance(50)) {
          d.wavetables.clear();
          d.samples.clear();
          d.spectra.clear();
          note("assets removed");
        } else {
          // Copies the first wavetable together with its id, so two assets share one. Without any,
          // it adds a wavetable with id 1 and no frames.
          d.wavetables.push_back(d.wavetables.empty() ? WavetableAsset{1, {}} : d.wavetables.front());
          note("a wavetable copied");
        }
        return;
    }
  }

  void control_memory(PatchDocument& d) {
    ControlMemory m;
    // The flag and the frequency are drawn apart, so a present reference can be NaN and an absent
    // one can still carry a number.
    m.reference_present = chance(50);
    m.reference_hz = wide_value();
    m.configuration.glide_law = chance(70) ? static_cast<std::uint32_t>(below(5)) : static_cast<std::uint32_t>(rng_());
    m.configuration.rise = value();
    m.configuration.fall = value();
    m.configuration.legato = byte();
    m.configuration.legato_velocity = byte();
    m.configuration.glide_application = byte();
    m.configuration.note_priority = byte();
    // A present field is an integer here, not a bool: the usual draws are 0, 1 and 2, and 2 is
    // neither plain answer.
    m.linear_present = chance(70) ? static_cast<std::uint32_t>(below(3)) : static_cast<std::uint32_t>(rng_());
    m.linear_rise = value();
    m.linear_fall = value();
    m.exponential_present = chance(70) ? static_cast<std::uint32_t>(below(3)) : static_cast<std::uint32_t>(rng_());
    m.exponential_rise = value();
    m.exponential_fall = value();
    // Replaces any control memory the document had as a whole, so no field of the old one
    // survives.
    d.control_memory = m;
    note("control memory law %u legato %u velocity %u application %u priority %u", m.configuration.glide_law,
         unsigned(m.configuration.legato), unsigned(m.configuration.legato_velocity),
         unsigned(m.configuration.glide_application), unsigned(m.configuration.note_priority));
  }

  // A cable back from a cable's end to its start: a loop, delayed or not.
  void structure(PatchDocument& d) {
    if (d.cables.empty()) return;
    const PatchCable& c = d.cables[below(d.cables.size())];
    d.cables.push_back(PatchCable{{c.to.node, 0}, {c.from.node, port()}, ParameterValue::f32(0.5f),
                                  ParameterValue::f32(0.0f)});
    note("loop %u -> %u", c.to.node, c.from.node);
  }

  // One stream feeds every choice of a case. Adding, dropping or reordering a draw changes all
  // that follow, and the real distributions may give other values under another standard library.
  std::mt19937_64 rng_;
  std::string log_;
};

// What a child hands its parent: the case it is on, the seed patch and
// mutations it made, and the first failure it met.
struct Shared {
  // Lies in memory that parent and child share, so it survives the child's death. Plain arrays are
  // used because the heap behind a std::string would be private to the child.
  std::uint64_t current;
  char doing[2048];
  // Holds the largest 64-bit number while no case has reported a failure; 0 would not do, being a
  // valid case number.
  std::uint64_t failed_case;
  char failure[2048];
  // Both counts add up over all children. A failed case enters neither.
  std::uint64_t played;
  std::uint64_t refused;
};

// Takes the array by reference so that sizeof gives 2048 and not the size of a pointer. A longer
// text is cut at 2047 bytes and still ends in a zero.
void copy_text(char (&to)[2048], const std::string& text) {
  const std::size_t n = std::min(text.size(), sizeof to - 1);
  std::memcpy(to, text.data(), n);
  to[n] = '\0';
}

const test::ProbePlay kFuzzPlay{.polyphony = 3, .held_frames = 256, .released_frames = 128, .block = 128};

// One case: empty when it holds, else what went wrong.
std::string run_case(const std::vector<std::pair<std::string, PatchDocument>>& seeds, std::uint64_t seed,
                     std::uint64_t index, Shared& shared) {
  Mutator mutator(seed, index);
  // The generator's first draw picks the seed patch. Adding or reordering seed patches therefore
  // changes what a case number stands for.
  const auto& [name, start] = seeds[mutator.below(seeds.size())];
  PatchDocument document = start;
  mutator.mutate(document);
  // Written before the document is saved or played, since after an abort this text is all the
  // parent has to describe the case.
  copy_text(shared.doing, name + ": " + mutator.log());
  // Saved first, as an editor would: writing any document must not end the
  // process, whatever it holds.
  (void)document.to_pretty_json();
  const std::string outcome = test::probe_document(document, kFuzzPlay);
  if (outcome.empty()) return "an empty refusal";
  if (outcome.starts_with("plays, ") && outcome != test::kPlaysFinite) return outcome;
  if (outcome.starts_with("refused apart") || outcome.starts_with("played apart")) return outcome;
  // Reached once every failing text has been sorted out above. What is left is either kPlaysFinite
  // or the text of an ordinary refusal, so a new kind of failure text needs its own test first or
  // it counts as a refusal.
  ++(outcome == test::kPlaysFinite ? shared.played : shared.refused);
  return {};
}

// The end of the child's stderr, where a fatal text stands.
std::string tail(int fd) {
  std::string text;
  char buffer[4096];
  ::lseek(fd, 0, SEEK_SET);
  // The descriptor shares its file offset with the child's stderr, which stands at the end after
  // writing, hence the seek to the start. Reading stops at the end of the file or at an error.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text.size() > 1500 ? text.substr(text.size() - 1500) : text;
}

TEST(ModularDocumentFuzz, MutatedSeedPatchesAreRefusedWithATextOrPlayFinite) {
  const auto seed = setting("CORVINA_MODULAR_FUZZ_SEED", kDefaultSeed);
  const auto cases = setting("CORVINA_MODULAR_FUZZ_CASES", kDefaultCases);
  const auto first = setting("CORVINA_MODULAR_FUZZ_FIRST", 0);
  ASSERT_TRUE(seed && cases && first) << "CORVINA_MODULAR_FUZZ_SEED, _CASES and _FIRST take decimal numbers";
  // Built once, before any fork, so the children inherit the documents instead of making them
  // again.
  const auto seeds = seed_patches::all();
  // MAP_SHARED lets the parent see what a child writes; an ordinary allocation would become a
  // separate copy at the fork. The mapping must exist before the first child.
  void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  Shared& shared = *static_cast<Shared*>(memory);
  // The sum stops at the largest 64-bit number instead of wrapping round. With first five below
  // that number and ten cases asked for, end is the number itself.
  const std::uint64_t end = *cases > UINT64_MAX - *first ? UINT64_MAX : *first + *cases;
  shared.played = shared.refused = 0;
  // Buffered output would otherwise be copied into the child by the fork, and a child that flushes
  // would print it a second time.
  std::fflush(nullptr);
  for (std::uint64_t at = *first; at < end;) {
    const std::uint64_t batch_end = std::min(end, at + kBatch);
    char path[] = "/tmp/corvina-fuzz-XXXXXX";
    // mkstemp writes the chosen name into path, which is why that is a writable array. The name is
    // removed at once, so the file lasts as long as its descriptors and nothing is left behind if
    // the test dies.
    const int log = ::mkstemp(path);
    ASSERT_GE(log, 0);
    ::unlink(path);
    // Reset for every child. A child that dies before its first case is then charged to that case
    // and does not show the text of an earlier one.
    shared.current = at;
    shared.failed_case = std::numeric_limits<std::uint64_t>::max();
    shared.doing[0] = shared.failure[0] = '\0';
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::dup2(log, STDERR_FILENO);
      // The alarm's default action kills the child, and each call replaces the one pending, so
      // every case has its full time. The child leaves by _exit, which keeps it from running the
      // parent's exit handlers or returning into the test runner.
      for (std::uint64_t c = at; c < batch_end; ++c) {
        shared.current = c;
        ::alarm(kCaseSeconds);
        const std::string failure = run_case(seeds, *seed, c, shared);
        if (!failure.empty()) {
          shared.failed_case = c;
          copy_text(shared.failure, failure);
          ::_exit(1);
        }
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!clean) {
      const std::uint64_t c = shared.current;
      // A failure the child reported itself comes first, since it also shows as exit status 1.
      // Then the time limit is told from other signals, and last comes an exit that some called
      // code made.
      std::string what = shared.failed_case == c ? std::string(shared.failure)
                         : WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM
                             ? "ran past " + std::to_string(kCaseSeconds) + " s"
                         : WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                               : "exited " + std::to_string(WEXITSTATUS(status));
      // This failure does not end the test, so the remaining cases still run and one run can
      // report several.
      ADD_FAILURE() << "seed " << *seed << ", case " << c << " (" << shared.doing << "): " << what
                    << "\nits stderr:\n"
                    << tail(log);
      // If case 237 fails in a batch from 200 to 299, the next child starts at 238 and may run up
      // to 337, as its batch end is worked out anew.
      at = c + 1;  // the rest of the batch again, in a new child
    } else {
      at = batch_end;
    }
    ::close(log);
  }
  // The second number of the range is one past the last case: a default run prints 0..10000 and
  // ends with case 9999.
  std::printf("seed %llu, cases %llu..%llu: %llu played finite, %llu refused\n",
              static_cast<unsigned long long>(*seed), static_cast<unsigned long long>(*first),
              static_cast<unsigned long long>(end), static_cast<unsigned long long>(shared.played),
              static_cast<unsigned long long>(shared.refused));
  ::munmap(memory, sizeof(Shared));
}

}  // namespace
}  // namespace corvina::synth
