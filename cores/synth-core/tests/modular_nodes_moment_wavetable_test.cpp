// The "moment20" wavetable node through the row builder and the checked
// dispatcher: its samples against the moment source's own proposals, its
// outcome codes, the work it adds, its note start and checkpoint copy, and
// the paths that must never reach it.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <bit>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "support/wave_table_fixture.hpp"
#include "synth/modular/nodes/note_start.hpp"
#include "synth/modular/nodes/persist.hpp"
#include "synth/modular/runtime/graph_work.hpp"

namespace corvina::synth {
namespace {

using testfix::Harmonics;

// Renders a Moment20 wavetable node one sample at a time and checks what comes back. Tables owns
// the kernels, prefilter and bound bank, and its row method turns them and a control list into a
// node row. The frame helper pushes one sample through that row, while CheckedResources gathers
// failure details and work counts from call to call. Reference runs the same source without a
// node, giving the expected samples, and state_bytes takes snapshots for before-and-after
// comparisons. Rendering needs checked resources, and the death tests confirm that it stops
// without them.
constexpr float kRate = 48000.0f;

NodePlanRecord moment_plan() {
  // The law is stored twice, in the storage laws and again as setting1, so a change to one must be
  // made to the other. The parameter counts come from the kind's own catalog, and the mirror count
  // is kept equal to the parameter count.
  const NodeKind kind = NodeKind::wavetable(0);
  NodePlanRecord p;
  p.laws = NodeStorageLaws{kind, PhaseSourceLaw::Moment20, 0, 0, 0};
  p.parameter_count = static_cast<std::uint32_t>(kind.parameter_catalog().size());
  p.mirror_count = p.parameter_count;
  p.runtime_kind = NodeVariant::WavetableSource;
  p.setting1 = static_cast<std::uint8_t>(PhaseSourceLaw::Moment20);
  return p;
}

// ratio 1, no transposition, level, frame position, note start phase, no
// restart, modulation index.
std::vector<ParameterValue> controls(float level, float position, float start, float index) {
  // The order is what the rest of the tests index by: 3 is level, 4 position, 5 start phase, 6 the
  // restart switch and 7 the modulation index. Inserting a value in the middle would shift all the
  // later ones.
  std::vector<ParameterValue> v;
  for (const float x : {1.0f, 0.0f, 0.0f, level, position, start, 0.0f, index}) v.push_back(ParameterValue::f32(x));
  return v;
}

// The shared tables and a bank of one table bound at `rate` (32 × the node
// rate unless a test says otherwise).
struct Tables {
  KernelTablesHandle kernels{new_kernel_tables(std::nullopt)};
  PrefilterKernelHandle prefilter{new_prefilter_kernel(std::nullopt)};
  testfix::WaveTable table;
  CompiledMomentBank bank;

  // The default rate is the fixture's constant, not the 48000 Hz kRate above. For this node rate
  // the bank has to be bound at 32 × 48000 = 1536000 Hz, and another rate makes the node refuse
  // its samples with code 10.
  explicit Tables(std::vector<Harmonics> frames, double rate = testfix::kRate) : table(std::move(frames)) {
    auto bound = MixtureGeometry::bind_rate({table.geometry, rate, 1, sizeof(RateBinding)}, {});
    EXPECT_TRUE(bound);
    bank.geometry = MomentBankHandle(std::make_shared<const RateBoundGeometry>(std::move(*bound)));
  }

  // A null `b` means this object's own bank. Passing another bank swaps that part alone, so a
  // failure case still shares the good kernels and prefilter and its outcome can be put down to
  // the bank. The resources hold addresses of members here, so the tests declare their Tables
  // before any row.
  NodeStorageRow row(const std::vector<ParameterValue>& values, const CompiledMomentBank* b = nullptr) const {
    const NodePlanRecord plan = moment_plan();
    NodeBuildResources resources;
    resources.kernel_tables = &kernels;
    resources.moment_prefilter = &prefilter;
    resources.moment_bank = b != nullptr ? b : &bank;
    return persist::build_node_storage(CompiledNodeView{plan.laws, 0, false}, 1, values, resources, plan, kRate);
  }
};

// The variant is read by index, so a row holding some other node kind throws instead of being
// misread. The result is a reference into the row, which lets tests change the node's budget in
// place.
WavetableNode& node_of(NodeStorageRow& row) {
  return std::get<static_cast<std::size_t>(NodeVariant::WavetableSource)>(row.node.state);
}

// One checked frame: base frequency, modulator and position offset on
// inputs 0, 3 and 4; output 0 before widening.
struct Frame {
  FrameResult result;
  float value = 0.0f;
};
Frame frame(NodeStorageRow& row, CheckedResources& resources, float hz, float modulator = 0.0f, float offset = 0.0f) {
  const float in[5] = {hz, 0.0f, 0.0f, modulator, offset};
  // Both slots start at 7, a value the tests can tell from a cleared output. The span passed below
  // covers just the first slot, so a write beyond it shows up as a changed second slot.
  float out[2] = {7.0f, 7.0f};
  // Braced initialisers are evaluated left to right, so the render has finished before `out[0]` is
  // copied. Swapping the two members of Frame would read the output too early and report 7.
  Frame f{render_frame_checked(row, in, false, {}, kRate, false, std::span<float>(out, 1), &resources), out[0]};
  EXPECT_EQ(out[1], 7.0f);  // nothing past the node's one output
  return f;
}

// The moment source driven by hand the way the node must drive it.
struct Reference {
  // This state is separate from the node's, so the two can agree only by doing the same arithmetic
  // over the same sequence of samples. It has to be rendered once for each good node frame, in
  // step with it.
  MomentSourceState state;
  TuningCache32 cache;
  std::unique_ptr<MomentSampleProposal> proposal = std::make_unique<MomentSampleProposal>();
  PhaseMixtureWork total_first{};  // candidate panels summed, for the work check

  Reference(const Tables& t, double start)
      : state(ReconstructedOscillator::with_tables(t.kernels, t.prefilter, true, kRate, start)) {}

  float render(const Tables& t, const std::vector<ParameterValue>& values, float hz, float modulator, float offset) {
    std::vector<float> c;
    for (const ParameterValue& v : values) c.push_back(v.binary32);
    // Same input layout as in `frame`, so one set of arguments can feed both sides.
    const float in[5] = {hz, 0.0f, 0.0f, modulator, offset};
    const float f = tuning_law::clamped_frequency_hz(cache, in, c, kRate);
    // The modulation product is formed in double, while position and offset are added in float;
    // doing either in the other width could change the last bits and fail the bitwise check. In
    // the last frame of the equality test the index 2 meets a modulator near 2.4, giving about
    // 4.8, and position 0.25 meets offset 0.08, giving about 0.33.
    const MomentSampleControls controls{static_cast<double>(c[7]) * static_cast<double>(in[3]), f, c[3], c[4] + in[4]};
    PhaseMixtureBudget budget;
    budget.avx2 = __builtin_cpu_supports("avx2") != 0;
    // A sample takes two steps: the proposal is computed into its own object, then commit applies
    // the successful result to the state. Leaving out the commit would propose the next sample
    // from the old state.
    MomentSourceState::propose_sample(state, controls, budget, *t.bank.geometry.get(), *proposal);
    // Throws if the proposal holds a failure, so a failed reference sample ends the test and never
    // passes as an expected value.
    const auto& s = std::get<MomentSampleSuccess>(proposal->result);
    MomentSourceState::commit(state, s);
    total_first.candidate_panels += s.work.candidate_panels;
    total_first.affine_attempts += s.work.affine_attempts;
    // The value is narrowed from double just once, at the very end, to be comparable with the
    // node's 32-bit output.
    return static_cast<float>(s.value);
  }
};

TEST(ModularMomentWavetable, SamplesEqualTheMomentSourceProposalsBitForBit) {
  const Tables t({testfix::sine_wave(), testfix::square_ish()});
  const std::vector<ParameterValue> values = controls(0.75f, 0.25f, 0.125f, 2.0f);
  NodeStorageRow row = t.row(values);
  Reference reference(t, 0.125);
  auto resources = std::make_unique<CheckedResources>();
  double peak = 0.0;
  // Constant controls, then a moving modulator and frame position.
  for (int n = 0; n < 56; ++n) {
    // Frames 0 to 47 keep modulator and offset at zero. From frame 48 they climb by 0.3 and 0.01 a
    // frame, reaching about 2.4 and 0.08 at frame 55.
    const float modulator = n < 48 ? 0.0f : 0.3f * static_cast<float>(n - 47);
    const float offset = n < 48 ? 0.0f : 0.01f * static_cast<float>(n - 47);
    const Frame f = frame(row, *resources, 1500.0f, modulator, offset);
    ASSERT_TRUE(f.result.has_value()) << n << ": " << debug_form(resources->failure);
    const float expected = reference.render(t, values, 1500.0f, modulator, offset);
    // Comparing bit patterns is stricter than comparing floats: +0 and -0 count as different here,
    // though `==` would accept them.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(f.value), std::bit_cast<std::uint32_t>(expected)) << n;
    peak = std::max(peak, std::fabs(static_cast<double>(f.value)));
  }
  // Guards against an empty pass, since two silent outputs would also match bit for bit.
  EXPECT_GT(peak, 0.05);
  EXPECT_EQ(node_of(row).phase(), reference.state.oscillator.phase());
  // Every sample's counters land in GraphWork counters 1..32; counter 0
  // (node steps) is the voice's.
  EXPECT_EQ(resources->work.counters[0], 0u);
  EXPECT_EQ(resources->work.counters[1], reference.total_first.candidate_panels);
  EXPECT_EQ(resources->work.counters[12], reference.total_first.affine_attempts);
  EXPECT_GE(resources->work.counters[12], 48u);  // the constant samples took the carrier
  EXPECT_FALSE(resources->work.overflow);
}

// The bytes of everything a sample may advance.
std::vector<unsigned char> state_bytes(const WavetableNode& node) {
  const MomentWavetableState& m = *node.moment();
  std::vector<unsigned char> out;
  // Copies the raw bytes of a value, so whatever is handed to it must hold its contents directly.
  // A pointer would add its address, which differs between two nodes that are otherwise equal.
  auto put = [&](const auto& v) {
    const auto* p = reinterpret_cast<const unsigned char*>(&v);
    out.insert(out.end(), p, p + sizeof(v));
  };
  const PhaseHistoryBlock h = m.source.oscillator.history_block();
  put(h.phase);
  put(h.history);
  put(h.primed);
  put(m.source.oscillator.decimator());
  put(m.source.prefilter.state);
  put(m.source.prefilter_history);
  // This member and the alignment below are dereferenced so that their contents enter the
  // snapshot, not the members that hold them.
  put(*m.source.bound_decimator);
  put(*m.source.alignment);
  return out;
}

TEST(ModularMomentWavetable, FailuresReportTheirCodesAndLeaveTheSourceAsItWas) {
  const Tables t({testfix::sine_wave()});
  // Bound at 32 × 44100 = 1411200 Hz, while the node at 48000 Hz expects 1536000 Hz.
  const Tables misbound({testfix::sine_wave()}, 32.0 * 44100.0);
  // A bank with no geometry and a stored failure code of 3. The node reports reason 15, and the 3
  // comes back separately in `bank_failure`.
  const CompiledMomentBank failed{MomentBankHandle(), 3};
  // Far below the binary32 limit such a table already defeats the
  // enclosures, so a reconstruction failure is what passes through.
  Harmonics huge = testfix::sine_wave();
  huge[1].sine = -1e20;
  const Tables loud({huge});
  struct Case {
    const char* name;
    const CompiledMomentBank* bank;
    void (*before)(WavetableNode&);
    std::uint32_t code;
  };
  // `before` acts on a node that is already built, just ahead of the failing frame. The lambdas
  // capture nothing, which is what lets them convert to plain function pointers. Bit 0x8000 of the
  // SSE control register turns on flush to zero.
  const std::vector<Case> cases = {
      {"stored preparation failure", &failed, nullptr, 15},
      {"rate binding", &misbound.bank, nullptr, 10},
      {"flush to zero", &t.bank, [](WavetableNode&) { _mm_setcsr(_mm_getcsr() | 0x8000u); }, 9},
      {"candidate panel budget 0", &t.bank,
       [](WavetableNode& n) { n.moment()->budget.candidate_panel_budget = 0; },
       static_cast<std::uint32_t>(PhaseMixtureFailure::WorkBudgetExceeded)},
      {"table beyond the enclosures", &loud.bank, nullptr, static_cast<std::uint32_t>(PhaseMixtureFailure::DepthLimit)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeStorageRow row = t.row(controls(1.0f, 0.0f, 0.0f, 1.0f), c.bank);
    auto resources = std::make_unique<CheckedResources>();
    if (c.bank == &t.bank) {
      // Twelve good samples first give the source some history, so an unwanted change has
      // something to disturb. Cases with another bank skip this because their very first frame is
      // expected to fail.
      for (int n = 0; n < 12; ++n) ASSERT_TRUE(frame(row, *resources, 2000.0f).result.has_value());
    }
    // Taken before the case's own change. The budget is not among the bytes collected, so setting
    // it to 0 cannot by itself upset the later comparison.
    const std::vector<unsigned char> before = state_bytes(node_of(row));
    const GraphWork work_before = resources->work;
    const unsigned int csr = _mm_getcsr();
    if (c.before) c.before(node_of(row));
    const Frame f = frame(row, *resources, 2000.0f);
    // Restored ahead of the assertions, because a failing ASSERT returns from the test and would
    // leave flush to zero on for whatever runs next on this thread.
    _mm_setcsr(csr);
    ASSERT_FALSE(f.result.has_value());
    EXPECT_EQ(f.result.error().reason, c.code);
    EXPECT_EQ(f.value, 0.0f);  // cleared, not left at its last step's value
    EXPECT_EQ(state_bytes(node_of(row)), before);
    switch (c.code) {
      case 15:
        EXPECT_EQ(resources->bank_failure, 3u);
        break;
      case 10:
        EXPECT_EQ(resources->failure.expected, 32.0 * 48000.0);
        EXPECT_EQ(resources->failure.actual, 32.0 * 44100.0);
        break;
      case 3:
        // The refused sample's work still counts.
        EXPECT_EQ(resources->failure.integration.work.affine_attempts, 1u);
        EXPECT_EQ(resources->work.counters[12], work_before.counters[12] + 1);
        break;
      default:
        break;
    }
    if (c.code == 15 || c.code == 10 || c.code == 9) {
      // Refused before any integration: an all-zero tally.
      for (int i = 0; i < 33; ++i) EXPECT_EQ(resources->work.counters[i], work_before.counters[i]) << i;
    }
  }
}

// A failed sample followed by good ones plays exactly as if the failure had
// never happened.
TEST(ModularMomentWavetable, AFailedSampleThenGoodOnesPlayAsOnlyTheGoodOnes) {
  const Tables t({testfix::sine_wave()});
  NodeStorageRow failing = t.row(controls(1.0f, 0.0f, 0.0f, 1.0f));
  NodeStorageRow plain = t.row(controls(1.0f, 0.0f, 0.0f, 1.0f));
  auto resources = std::make_unique<CheckedResources>();
  for (int n = 0; n < 30; ++n) {
    // The failing row gets one extra frame here, then rejoins the other for the normal frame 14.
    // Both end with 30 good samples, so any trace of the refused one would show as a difference
    // from here on.
    if (n == 14) {
      node_of(failing).moment()->budget.candidate_panel_budget = 0;
      ASSERT_FALSE(frame(failing, *resources, 3000.0f).result.has_value());
      // The budget persists in the node, so without this line the following frames would be
      // refused too. The value comes from a default-constructed budget.
      node_of(failing).moment()->budget.candidate_panel_budget = PhaseMixtureBudget{}.candidate_panel_budget;
    }
    const Frame a = frame(failing, *resources, 3000.0f);
    const Frame b = frame(plain, *resources, 3000.0f);
    ASSERT_TRUE(a.result.has_value() && b.result.has_value());
    ASSERT_EQ(std::bit_cast<std::uint32_t>(a.value), std::bit_cast<std::uint32_t>(b.value)) << n;
  }
}

TEST(ModularMomentWavetable, NoteStartAndCheckpointCopyGiveTwinsThatPlayAlike) {
  const Tables t({testfix::sine_wave(), testfix::square_ish()});
  const std::vector<ParameterValue> values = controls(1.0f, 0.5f, 0.25f, 1.0f);
  NodeStorageRow played = t.row(values);
  NodeStorageRow twin = t.row(values);
  NodeStorageRow fresh = t.row(values);
  auto resources = std::make_unique<CheckedResources>();
  for (int n = 0; n < 20; ++n) ASSERT_TRUE(frame(played, *resources, 2500.0f).result.has_value());

  testing::AudioPathCounter counter;
  state_copy::copy_node_row(twin, played);
  // Read straight after the copy, because `state_bytes` below builds vectors and would itself
  // allocate while the counter is alive.
  EXPECT_TRUE(counter.clean()) << counter.describe();
  EXPECT_EQ(state_bytes(node_of(twin)), state_bytes(node_of(played)));
  // Playing on covers whatever the byte snapshot leaves out: a part missed by the copy would make
  // the twins drift apart.
  for (int n = 0; n < 8; ++n) {
    const Frame a = frame(played, *resources, 2500.0f);
    const Frame b = frame(twin, *resources, 2500.0f);
    ASSERT_TRUE(a.result.has_value() && b.result.has_value());
    ASSERT_EQ(std::bit_cast<std::uint32_t>(a.value), std::bit_cast<std::uint32_t>(b.value)) << n;
  }

  // A voice reset restarts at the note start phase and clears every
  // history: the source is as one just built; so is a note start with
  // "Restart phase on note" on.
  reset_node(played);
  EXPECT_EQ(state_bytes(node_of(played)), state_bytes(node_of(fresh)));
  std::vector<ParameterValue> restarting = values;
  restarting[6] = ParameterValue::f32(1.0f);
  NodeStorageRow restarted = t.row(restarting);
  // Moves the source away from its start, otherwise the note start below would have nothing to
  // undo.
  for (int n = 0; n < 6; ++n) ASSERT_TRUE(frame(restarted, *resources, 2500.0f).result.has_value());
  note_start_node(restarted, {});
  EXPECT_EQ(state_bytes(node_of(restarted)), state_bytes(node_of(fresh)));
  // A non-finite start phase counts as 0.
  node_of(twin).set_start_phase(NAN);
  // The phase reads 0 at once, with no reset or rendered frame in between.
  EXPECT_EQ(node_of(twin).phase(), 0.0);
}

// One rule for a failed sample on both dispatchers: the node's output reads
// zero afterwards, whatever it held.
TEST(ModularMomentWavetable, AFailedSampleLeavesZeroOnBothDispatchers) {
  const Tables t({testfix::sine_wave()});
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "binary64" : "binary32");
    NodeStorageRow row = t.row(controls(1.0f, 0.0f, 0.0f, 1.0f));
    auto resources = std::make_unique<CheckedResources>();
    for (int n = 0; n < 12; ++n) ASSERT_TRUE(frame(row, *resources, 2000.0f).result.has_value());
    // Set after the good frames, so the next call fails on a node that has just been producing
    // output.
    node_of(row).moment()->budget.candidate_panel_budget = 0;
    if (wide) {
      const double in[5] = {2000.0, 0.0, 0.0, 0.0, 0.0};
      double out[1] = {7.0};
      float in32[5], out32[1];
      // The wide call takes double buffers plus 32-bit scratch arrays, and its last argument asks
      // for checked rendering. Starting `out` at 7 separates a cleared output from an untouched
      // one.
      EXPECT_FALSE(render_frame(row, in, false, {}, kRate, false, out, in32, out32, resources.get(), true));
      EXPECT_EQ(out[0], 0.0);
    } else {
      const float in[5] = {2000.0f, 0.0f, 0.0f, 0.0f, 0.0f};
      float out[1] = {7.0f};
      EXPECT_FALSE(render_frame_checked(row, in, false, {}, kRate, false, out, resources.get()));
      EXPECT_EQ(out[0], 0.0f);
    }
  }
}

TEST(ModularMomentWavetable, CheckedFramesNeitherAllocateNorLock) {
  const Tables t({testfix::sine_wave()});
  NodeStorageRow row = t.row(controls(1.0f, 0.0f, 0.0f, 1.0f));
  NodeStorageRow failing = t.row(controls(1.0f, 0.0f, 0.0f, 1.0f));
  node_of(failing).moment()->budget.candidate_panel_budget = 0;
  auto resources = std::make_unique<CheckedResources>();
  const double in[5] = {1000.0, 0.0, 0.0, 0.0, 0.0};
  double out[1];
  float in32[5], out32[1];
  // Created after the rows and the resources, whose construction allocates. The refused frames and
  // the phase change are counted along with the good frames.
  testing::AudioPathCounter counter;
  for (int n = 0; n < 4; ++n) {
    EXPECT_TRUE(render_frame(row, in, false, {}, kRate, false, out, in32, out32, resources.get(), true));
    EXPECT_FALSE(render_frame(failing, in, false, {}, kRate, false, out, in32, out32, resources.get(), true));
  }
  node_of(row).set_start_phase(0.5);
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

TEST(ModularMomentWavetableDeathTest, OffTheCheckedPathAndIncompleteBuildsStop) {
  const Tables t({testfix::sine_wave()});
  // The ordinary dispatch, and the checked one without checked resources.
  const auto ordinary = [&] {
    // The row is built inside the lambda, so it exists only in the process that is expected to
    // die. Using lambdas also keeps the commas of the array initialisers out of the death macro's
    // argument list.
    NodeStorageRow row = t.row(controls(1.0f, 0.0f, 0.0f, 1.0f));
    const double in[5] = {1000.0, 0.0, 0.0, 0.0, 0.0};
    double out[1];
    float in32[5], out32[1];
    (void)render_frame(row, in, false, {}, kRate, false, out, in32, out32, nullptr, false);
  };
  const auto unresourced = [&] {
    NodeStorageRow row = t.row(controls(1.0f, 0.0f, 0.0f, 1.0f));
    const float in[5] = {1000.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    float out[1];
    (void)render_frame_checked(row, in, false, {}, kRate, false, out, nullptr);
  };
  EXPECT_DEATH(ordinary(), "internal error: entered unreachable code: Moment20 uses checked graph rendering");
  EXPECT_DEATH(unresourced(), "internal error: entered unreachable code: Moment20 uses checked graph rendering");

  // Each call below leaves out exactly one resource, so the message matched must come from the
  // check for that one.
  const auto build = [&](bool kernels, bool prefilter, bool bank) {
    const NodePlanRecord plan = moment_plan();
    NodeBuildResources resources;
    resources.kernel_tables = kernels ? &t.kernels : nullptr;
    resources.moment_prefilter = prefilter ? &t.prefilter : nullptr;
    resources.moment_bank = bank ? &t.bank : nullptr;
    (void)persist::build_node_storage(CompiledNodeView{plan.laws, 0, false}, 1, controls(1, 0, 0, 1), resources, plan,
                                      kRate);
  };
  EXPECT_DEATH(build(false, true, true), "prepared source reconstruction");
  EXPECT_DEATH(build(true, false, true), "prepared moment prefilter");
  EXPECT_DEATH(build(true, true, false), "compiled moment bank");
}

}  // namespace
}  // namespace corvina::synth
