// One digest over the renders whose bits must never move when the render
// paths are made faster: FM operators on the point and reconstructed laws,
// "moment20" wavetable samples (value, both bounds and every work counter),
// a moment20 voice, and modular subtractive-like and four-operator FM voices
// at x1 and x2 with binary32 and binary64 signals. Each group has its own
// digest so that a change names the path it moved.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dsp/numerics/cpu_features.hpp"
#include "support/bits_digest.hpp"
#include "support/built_table_fixture.hpp"
#include "support/harmonic_table_fixture.hpp"
#include "support/modular_moment_fixture.hpp"
#include "support/modular_seed_patches.hpp"
#include "support/moment_reference.hpp"
#include "support/modular_voice_fixture.hpp"
#include "support/reconstruction_fixture.hpp"
#include "synth/modular/nodes/fm_operator_node.hpp"
#include "synth/phase_reconstruction/source/moment_source.hpp"

namespace corvina::synth {
namespace {

using Digest = testfix::BitsDigest;

// A moment20 success: its value, bounds, radius and work counters.
void add_sample(Digest& d, const MomentSampleSuccess& s) {
  d.add(s.value);
  d.add(s.lower);
  d.add(s.upper);
  d.add(s.radius);
  for (std::size_t i = 0; i < PhaseMixtureWork::kCounters; ++i) d.add(s.work.counter(i));
}

// A modulated FM operator sample by sample, as the reconstructed bench plays it.
std::string fm_node_digest(PhaseSourceLaw law, SimdLevel level) {
  const KernelTablesHandle kernels = testfix::handle_at(level);
  FmOperatorNode node = FmOperatorNode::make(law, &kernels, 48000.0f, 0.0f);
  const std::vector<float> controls = {1, 0, 0, 1, 2, 0, 0};
  Digest d;
  float modulator = 0.0f;
  for (int i = 0; i < 3000; ++i) {
    modulator = modulator > 1.0f ? -1.0f : modulator + 0.01f;
    const float inputs[4] = {i < 1500 ? 440.0f : 3520.0f, 0.0f, 0.0f, modulator};
    d.add(node.render_sample(inputs, controls));
  }
  return d.hex();
}

// `samples` moment20 samples of `table` at `hz` (the position sweeping when
// `sweep`), each success's value, bounds and counters, each failure's kind.
void moment_samples(Digest& d, const RateBoundGeometry& table, float hz, bool sweep, int samples, bool avx2,
                    const KernelTablesHandle& kernels = testfix::handle_at(SimdLevel::Scalar)) {
  MomentSourceState source = ReconstructedOscillator::with_tables(
      kernels, PrefilterKernelHandle(new_prefilter_kernel(std::nullopt)), true, 48000.0f, 0.0);
  PhaseMixtureBudget budget;
  budget.avx2 = avx2;
  auto proposal = std::make_unique<MomentSampleProposal>();
  float position = 0.1f, step = 0.003f;
  for (int n = 0; n < samples; ++n) {
    if (sweep) {
      if (position + step > 0.9f || position + step < 0.1f) step = -step;
      position += step;
    }
    MomentSourceState::propose_sample(source, MomentSampleControls{0.0, hz, 1.0f, sweep ? position : 0.0f}, budget,
                                      table, *proposal);
    if (const auto* s = std::get_if<MomentSampleSuccess>(&proposal->result)) {
      add_sample(d, *s);
      MomentSourceState::commit(source, *s);
    } else {
      const std::string why = debug_form(std::get<MomentSampleFailure>(proposal->result));
      d.add(why.data(), why.size());
    }
  }
}

std::string moment_digest(bool avx2) {
  const testfix::BuiltTable sine("sine", {testfix::sine_frame()}, 1);
  const testfix::BuiltTable saw("saw64", {testfix::saw_frame(64)}, 64);
  const testfix::BuiltTable morph("morph", {testfix::sine_frame(), testfix::saw_frame(64)}, 64);
  Digest d;
  for (float hz : {1000.0f, 5000.0f, 10000.0f}) {
    moment_samples(d, sine.bound, hz, false, 96, avx2);
    moment_samples(d, saw.bound, hz, false, 24, avx2);
    moment_samples(d, morph.bound, hz, true, 24, avx2);
  }
  return d.hex();
}

// Linear control ramps through the mixture completion, from a fresh source:
// tremolo (the amplitude), sweep (the table position) and both, in steps a
// binary32 holds exactly, so that the trajectory's channels are lines once
// the ramp fills the history. Each sample's value, bounds and counters go
// into the digest, and its certified enclosure must hold the exact output:
// the true moments of its trajectory through the binary128 chain.
struct Ramp {
  const char* name;
  float hz;
  float amplitude_step, position_step;
  static constexpr int kSamples = 28;

  MomentSampleControls at(int n) const {
    return {0.0, hz, 0.25f + amplitude_step * static_cast<float>(n), 0.125f + position_step * static_cast<float>(n)};
  }
};
constexpr Ramp kRamps[] = {{"tremolo", 1000.0f, 1.0f / 64, 0.0f},
                           {"sweep", 5000.0f, 0.0f, 1.0f / 128},
                           {"both", 10000.0f, 1.0f / 64, 1.0f / 128}};

const testfix::BuiltTable& ramp_table() {
  static const testfix::BuiltTable morph("morph", {testfix::sine_frame(), testfix::saw_frame(8)}, 8);
  return morph;
}

MomentSourceState fresh_source() {
  return ReconstructedOscillator::with_tables(testfix::handle_at(SimdLevel::Scalar),
                                              PrefilterKernelHandle(new_prefilter_kernel(std::nullopt)), true, 48000.0f,
                                              0.0);
}

// The exact outputs of each ramp (the trajectories depend on the controls
// alone), worked out once for both digests.
const std::vector<std::vector<testfix::Quad>>& exact_ramp_outputs() {
  static const std::vector<std::vector<testfix::Quad>> outputs = [] {
    const testfix::TrueMoments truth(ramp_table());
    std::vector<std::vector<testfix::Quad>> all;
    for (const Ramp& r : kRamps) {
      MomentSourceState source = fresh_source();
      testfix::QuadChain exact(source.oscillator.kernels(), false);
      PhaseHistoryBlock block = source.oscillator.history_block();
      all.emplace_back();
      for (int n = 0; n < Ramp::kSamples; ++n) {
        const double increment = ReconstructedOscillator::advance32(block, source.oscillator.rate(), r.at(n));
        all.back().push_back(exact.push(truth.of(ReconstructedOscillator::moment_trajectory(block, increment))));
      }
    }
    return all;
  }();
  return outputs;
}

std::string ramp_digest(bool avx2) {
  const std::vector<std::vector<testfix::Quad>>& exact = exact_ramp_outputs();
  Digest d;
  for (std::size_t k = 0; k < std::size(kRamps); ++k) {
    SCOPED_TRACE(kRamps[k].name);
    MomentSourceState source = fresh_source();
    PhaseMixtureBudget budget;
    budget.avx2 = avx2;
    auto proposal = std::make_unique<MomentSampleProposal>();
    for (int n = 0; n < Ramp::kSamples; ++n) {
      MomentSourceState::propose_sample(source, kRamps[k].at(n), budget, ramp_table().bound, *proposal);
      const auto* s = std::get_if<MomentSampleSuccess>(&proposal->result);
      if (s == nullptr) {
        ADD_FAILURE() << n << ": " << debug_form(std::get<MomentSampleFailure>(proposal->result));
        return "failed";
      }
      const testfix::Quad out = exact[k][static_cast<std::size_t>(n)];
      EXPECT_TRUE(s->lower <= out && out <= s->upper)
          << n << ": " << static_cast<double>(out) << " outside [" << s->lower << ", " << s->upper << "]";
      // The first sample primes the history with its controls: it is steady.
      if (n > 0) {
        EXPECT_EQ(s->work.affine_attempts, 0u) << n << ": a moving control takes the completion";
      }
      add_sample(d, *s);
      MomentSourceState::commit(source, *s);
    }
  }
  return d.hex();
}

// The moment tables as the builder makes them, with their cells dropped so
// that steady samples take the spectral sum.
testfix::HarmonicTable spectral_table(std::vector<testfix::Frame> frames, std::uint64_t harmonics) {
  return testfix::HarmonicTable(std::move(frames), harmonics, testfix::TableRoute::SpectralSum);
}

// The spectral sum's samples with the given kernels and packed steps.
std::string spectral_digest(const KernelTablesHandle& kernels, bool avx2) {
  const testfix::HarmonicTable sine = spectral_table({testfix::sine_frame()}, 1);
  const testfix::HarmonicTable saw = spectral_table({testfix::saw_frame(64)}, 64);
  const testfix::HarmonicTable morph = spectral_table({testfix::sine_frame(), testfix::saw_frame(64)}, 64);
  Digest d;
  for (float hz : {1000.0f, 5000.0f, 10000.0f}) {
    moment_samples(d, sine.bound, hz, false, 48, avx2, kernels);
    moment_samples(d, saw.bound, hz, false, 12, avx2, kernels);
    moment_samples(d, morph.bound, hz, true, 12, avx2, kernels);
  }
  return d.hex();
}

// A built patch's voices, struck, rendered, released and rendered again.
void voice_renders(Digest& d, const test::BuiltPatch& built, std::uint64_t voices) {
  std::vector<float> left(256), right(256);
  float peak = 0.0f;
  for (std::uint64_t v = 0; v < voices; ++v) {
    ModularVoice voice = built.voice(v);
    voice.start(static_cast<std::uint8_t>(40 + 7 * v), v == 1 ? 30.0f : 0.0f, 0.5f + 0.1f * static_cast<float>(v));
    for (int block = 0; block < 12; ++block) {
      if (block == 8) voice.release();
      voice.render(left, right);
      for (float x : left) peak = std::max(peak, std::fabs(x));
      d.add(left.data(), left.size());
      d.add(right.data(), right.size());
    }
  }
  EXPECT_GT(peak, 0.05f);  // the digest is of sound, not of silence
}

PatchDocument subtractive_like(GraphPrecision precision, OversamplingFactor quality) {
  PatchDocument d = seed_patches::subtractive(precision, quality);
  d.voice.envelope.release_ms = 30.0f;
  return d;
}

// Operators 5 → 4 → 3 → 2 (ratios 1, 2, 3, 1 from cable scales) → output.
PatchDocument fm_stack(GraphPrecision precision, OversamplingFactor quality, PhaseSourceLaw law) {
  PatchDocument d = test::nodes_of({{1, NodeKind::plain(NodeKindTag::Performance)},
                                    {2, NodeKind::plain(NodeKindTag::FmOperator)},
                                    {3, NodeKind::plain(NodeKindTag::FmOperator)},
                                    {4, NodeKind::plain(NodeKindTag::FmOperator)},
                                    {5, NodeKind::plain(NodeKindTag::FmOperator)},
                                    {6, NodeKind::plain(NodeKindTag::Output)}},
                                   6);
  d.cables = {test::wire(1, 0, 2, 0),       test::wire(1, 0, 3, 0, 2.0f), test::wire(1, 0, 4, 0, 3.0f),
              test::wire(1, 0, 5, 0),       test::wire(5, 0, 4, 3, 0.7f), test::wire(4, 0, 3, 3, 0.5f),
              test::wire(3, 0, 2, 3, 0.9f), test::wire(2, 0, 6, 0)};
  for (PatchNode& n : d.nodes) n.phase_source_law = n.kind.tag == NodeKindTag::FmOperator ? law : n.phase_source_law;
  d.voice.envelope = AdsrSettings{2.0f, 100.0f, 0.8f, 30.0f};
  d.signal_precision = precision;
  d.quality = quality;
  return d;
}

using seed_patches::full_binary64;

std::string patch_digest(const PatchDocument& document) {
  const auto built = test::build_patch(document, 3, 48000.0f);
  if (!built) return "not built";
  Digest d;
  voice_renders(d, *built, 3);
  return d.hex();
}

// The node's path byte forced to `avx2`.
std::string moment_voice_digest(bool avx2) {
  const auto built = test::build_patch(test::moment_patch(), 1, 48000.0f);
  if (!built) return "not built";
  ModularVoice voice = built->voice();
  std::get<WavetableNode>(voice.graph().nodes[0].node.state).moment()->budget.avx2 = avx2;
  auto scratch = std::make_unique<CheckedResources>();
  StagedFrameResult result;
  Digest d;
  voice.start(93, 0.0f, 1.0f);
  for (int n = 0; n < 160; ++n) {
    scratch->work = GraphWork{};
    float left = 0.0f, right = 0.0f;
    voice.render_staged_frame(result, left, right, *scratch);
    d.add(result.status);
    d.add(left);
    d.add(right);
    d.add(scratch->work.counters, std::size(scratch->work.counters));
  }
  return d.hex();
}

struct Row {
  const char* name;
  std::string (*digest)();
  const char* expected;
  bool packed = false;  // the packed cell reader's own bits, on AVX2 hosts only
};

constexpr GraphPrecision F32 = GraphPrecision::LegacyF32, F64 = GraphPrecision::Binary64;
constexpr OversamplingFactor X1 = OversamplingFactor::X1, X2 = OversamplingFactor::X2;
constexpr PhaseSourceLaw Point = PhaseSourceLaw::LegacyPoint, Rec = PhaseSourceLaw::Reconstructed20;

const Row kRows[] = {
    {"legacy_point operator", [] { return fm_node_digest(Point, SimdLevel::Scalar); },
     "be86dee216ee3c84a57a558f5751af126301c9c86f02c08fbb70395f12a3e35f"},
    {"reconstructed20 operator", [] { return fm_node_digest(Rec, SimdLevel::Scalar); },
     "f997ed775e85fcd1b7c22648fb44e45e5bd2439ad081eaecf10dccd515237080"},
    {"moment20 samples", [] { return moment_digest(false); },
     "95135ff2fe330c8b4a3c01d2ab902f25fb3717c81088ed4a217ce164f0ff4394"},
    {"moment20 spectral sum", [] { return spectral_digest(testfix::handle_at(SimdLevel::Scalar), false); },
     "3df8a198b9eb9964636b8ce1aa737c67676d01694ce8f38b41e39867b243bd62"},
    {"moment20 linear ramps", [] { return ramp_digest(false); },
     "f8c794dc16f4340a1e3cb498c7f6add27ba43b3dce8a2b8becc9de378671444f"},
    {"moment20 voice", [] { return moment_voice_digest(false); },
     "52b7442d181af77f94ec6abfd8c9beb225577d9651ba68504fb903ef78e4817d"},
    // The packed cell reader encloses the same moments with bits of its own.
    {"moment20 samples, packed reader", [] { return moment_digest(true); },
     "1429ca25112e75076d7593c259bc2a67ecbd4996984f49e7de55058793a80673", true},
    {"moment20 linear ramps, packed steps", [] { return ramp_digest(true); },
     "7e503eb8ca64f5009fa1b2b50efc835beed7cea7777284357429e265cd1203c9", true},
    {"moment20 voice, packed reader", [] { return moment_voice_digest(true); },
     "52b7442d181af77f94ec6abfd8c9beb225577d9651ba68504fb903ef78e4817d", true},
    {"subtractive-like binary32 x1", [] { return patch_digest(subtractive_like(F32, X1)); },
     "6e1288145750dd5cdc0df1357991221cae5407ebbe1f8a9be9809538d5e3e3a8"},
    {"subtractive-like binary32 x2", [] { return patch_digest(subtractive_like(F32, X2)); },
     "b0f3d135197477199c408cbbc6f44ce7d940ac7f6650e4272d81836414eaa1d5"},
    {"subtractive-like binary64 x1", [] { return patch_digest(subtractive_like(F64, X1)); },
     "e9f1f5ed3d25e9a0fb6c082c3c40b3a005ade6a0ab13a86514397b6fd84d7419"},
    {"subtractive-like binary64 x2", [] { return patch_digest(subtractive_like(F64, X2)); },
     "8560c25ace972cf2e9b9fa6ad90f7582e1971134ee73c8382938f4d14b9a70a5"},
    {"subtractive-like full binary64 x1", [] { return patch_digest(full_binary64(subtractive_like(F64, X1))); },
     "d21452219531d24f92e03ce04a9cc8016368f0a3e325dab400f193c980cb0635"},
    {"fm stack binary32 x1", [] { return patch_digest(fm_stack(F32, X1, Point)); },
     "208ce2ec6d6527cc1e0ae658802a87524b49c573e2c002c53f6b997d2e7e1e00"},
    {"fm stack binary32 x2", [] { return patch_digest(fm_stack(F32, X2, Point)); },
     "e1e25372caad2ba7c80fea6b850bfdc30c7891a2f0e8579a00f8b90195890e25"},
    {"fm stack binary64 x1", [] { return patch_digest(fm_stack(F64, X1, Point)); },
     "997fc0fa5e5b8905c12582fe31176a77ea15bf30975b3b13990313e987c64399"},
    {"fm stack binary64 x2", [] { return patch_digest(fm_stack(F64, X2, Point)); },
     "dd4c6ffa13df19fd422ac031f669695950291c6a2cb046c1eee64eea97352f20"},
    {"fm stack full binary64 x1", [] { return patch_digest(full_binary64(fm_stack(F64, X1, Point))); },
     "5b20aad807edda83e01856637f5c8e7d4125edf7a91a2fda9a1f5749f9778f8f"},
    {"fm stack reconstructed20 x1", [] { return patch_digest(fm_stack(F32, X1, Rec)); },
     "3c1ba0eaaf540c0e2a236786cd87d6085a874c4a0c536e6c7df46d8f41652ffd"},
    {"fm stack reconstructed20 x2", [] { return patch_digest(fm_stack(F64, X2, Rec)); },
     "e621c3e1a598744c7ce900b241d667dfc06135f7e4cf4d62b2e1641d94f61b71"},
};

TEST(RenderHash, EveryRenderKeepsItsRecordedBits) {
  for (const Row& row : kRows) {
    if (!row.packed || dsp::cpu_features().avx2) {
      EXPECT_EQ(row.digest(), row.expected) << row.name;
    }
  }
}

// The kernel forms this host runs give the scalar digests.
TEST(RenderHash, EveryKernelFormGivesTheScalarBits) {
  for (SimdLevel level : {SimdLevel::Wide256, SimdLevel::Wide512}) {
    if (!testfix::host_runs(level)) continue;
    for (PhaseSourceLaw law : {Point, Rec})
      EXPECT_EQ(fm_node_digest(law, level), fm_node_digest(law, SimdLevel::Scalar)) << static_cast<int>(level);
  }
}

// The spectral sum, its packed steps and the decimators' forms on this host
// give the scalar bits.
TEST(RenderHash, TheHostsMomentFormsGiveTheScalarBits) {
  const KernelTablesHandle host = plain_kernel_tables(kernel_paths(dsp::cpu_features()));
  EXPECT_EQ(spectral_digest(host, dsp::cpu_features().avx2),
            spectral_digest(testfix::handle_at(SimdLevel::Scalar), false));
}

}  // namespace
}  // namespace corvina::synth
