// Patches compiled inside a synthesis memory budget: the reservation is
// exactly what the program and its sources hold, a pool too small refuses
// before anything large is made, the pool check finds who paid, the work of
// the largest legal patch stays bounded, and scenes and documents with a
// modular track build in a pool.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "modular_compiler_fixture.hpp"
#include "synth/documents/engine_documents.hpp"
#include "synth/documents/scene.hpp"
#include "synth/engine/engine.hpp"
#include "synth/engine/factory.hpp"
#include "synth/modular/compiler/patch_compiler.hpp"
#include "synth/modular/compiler/pooled_compile.hpp"
#include "synth/modular/compiler/prepared_sources.hpp"
#include "synth/wavetable/reconstruction/mixture/geometry_builder.hpp"

namespace corvina::synth {
namespace {

using test::nodes_of;
using test::wire;

// Compiles patches holding wavetables, samples and spectra against memory budgets with chosen
// limits. pooled_program_storage predicts a size, compile_patch_in_pool reserves it, and an
// allocation counter compares it with what the finished program holds. The same total less one
// byte or one allocation must be refused with nothing left reserved. Further tests cover the work
// bound on moment20 geometries, the pool a program or track is charged to, and engines built from
// scenes and documents. A pool reads empty again only once the programs and engines built in it
// are gone.
constexpr NodeKind kOut = NodeKind::plain(NodeKindTag::Output);

// A ceiling of 2^34 bytes (16 GiB) and 2^24 allocations, for tests where the compile has to
// succeed. Each call makes a separate pool with its own identity.
dsp::SynthesisMemoryBudget big_pool() { return dsp::SynthesisMemoryBudget({std::uint64_t{1} << 34, 1u << 24}); }

// Harmonics 1 and `partial` at amplitudes 1 and 1/partial.
std::vector<float> frame_of(std::size_t length, double partial) {
  // A frame is exactly one cycle, with sample n at phase n / length. The callers pass whole
  // numbers for `partial`, so the last sample leads back into the first without a jump.
  std::vector<float> frame(length);
  for (std::size_t n = 0; n < length; ++n) {
    const double x = 2.0 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(length);
    frame[n] = static_cast<float>(std::sin(x) + std::sin(partial * x) / partial);
  }
  return frame;
}

WavetableAsset table(std::uint32_t id, std::size_t frames, std::size_t length) {
  WavetableAsset asset{id, {}};
  // The second partial runs through 2 to 6 and starts again, so neighbouring frames differ while
  // frame 5 equals frame 0.
  for (std::size_t f = 0; f < frames; ++f) asset.frames.push_back(frame_of(length, 2.0 + static_cast<double>(f % 5)));
  return asset;
}

SampleAsset sample(std::uint32_t id, std::uint8_t channels, std::size_t frames) {
  SampleAsset asset = test::sample(id);
  asset.channels = channels;
  // `frames` counts per channel, so 300 frames of two channels push 600 values.
  for (std::size_t i = 0; i < frames * channels; ++i) asset.pcm.push_back(static_cast<float>(std::sin(0.01 * i)));
  return asset;
}

// Nodes 1.. feed the output; `kinds` say what each reads.
PatchDocument patch_of(std::vector<std::pair<NodeKind, PhaseSourceLaw>> kinds) {
  std::vector<std::pair<NodeId, NodeKind>> nodes;
  for (std::size_t i = 0; i < kinds.size(); ++i) nodes.push_back({static_cast<NodeId>(i + 1), kinds[i].first});
  // The output takes the id after the last source: four kinds give nodes 1 to 4 and output 5. An
  // empty list gives the output alone, as node 1 and without cables.
  const NodeId out = static_cast<NodeId>(kinds.size() + 1);
  nodes.push_back({out, kOut});
  PatchDocument document = nodes_of(nodes, out);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // Indexing by i relies on nodes_of keeping the order it was given. Cables go to inputs 0 and 1
    // in turn, so from the third source on an input has more than one cable.
    document.nodes[i].phase_source_law = kinds[i].second;
    document.cables.push_back(wire(static_cast<NodeId>(i + 1), 0, out, static_cast<std::uint8_t>(i % 2)));
  }
  document.name = "a patch whose name is kept on the heap";
  return document;
}

constexpr PhaseSourceLaw kPoint = PhaseSourceLaw::LegacyPoint;
constexpr PhaseSourceLaw kMoment = PhaseSourceLaw::Moment20;

PatchDocument every_source() {
  PatchDocument d = patch_of({{NodeKind::wavetable(11), kPoint},
                              {NodeKind::wavetable(12), kMoment},
                              {NodeKind::sample_player(21), kPoint},
                              {NodeKind::spectral_morph(2, 31, SpectralInterpolation::Polar), kPoint}});
  d.wavetables = {table(11, 3, 64), table(12, 2, 32)};
  // No node plays sample 22, but it is still part of the document that the program holds.
  d.samples = {sample(21, 2, 300), sample(22, 1, 2000)};
  d.spectra = {SpectrumAsset{31, {{{1.0f, 0.5f, 0.0f}, {2.0f, 0.25f, 0.5f}, {3.0f, 0.1f, 0.0f}},
                                  {{1.0f, 0.4f, 0.25f}, {2.5f, 0.3f, 0.0f}}}}};
  return d;
}

struct PatchCase {
  const char* name;
  PatchDocument document;
};

// Table 5 and sample 9 are assets that no node reads, so the prediction is also tested on
// documents that carry more than their nodes use.
std::vector<PatchCase> patch_cases() {
  PatchDocument plain = patch_of({});
  PatchDocument tables = patch_of({{NodeKind::wavetable(4), kPoint}});
  tables.wavetables = {table(4, 5, 128), table(5, 1, 4)};
  PatchDocument integrated = patch_of({{NodeKind::wavetable(6), kMoment}, {NodeKind::wavetable(6), kMoment}});
  integrated.wavetables = {table(6, 2, 64)};
  PatchDocument sampled = patch_of({{NodeKind::sample_player(8), kPoint}});
  sampled.samples = {sample(8, 2, 100), sample(9, 1, 5000)};
  PatchDocument spectral = patch_of({{NodeKind::spectral_morph(1, 3, SpectralInterpolation::Cartesian), kPoint}});
  spectral.spectra = {SpectrumAsset{3, {{{1.0f, 1.0f, 0.0f}}, {}, {{2.0f, 0.5f, 0.5f}, {3.0f, 0.2f, 0.0f}}}}};
  // The middle frame is left empty in the initialiser and gets its one partial here, so the frames
  // hold 1, 1 and 2 partials.
  spectral.spectra[0].frames[1] = {{1.0f, 0.5f, 0.0f}};
  return {{"records and the document alone", plain},     {"wavetable banks", tables},
          {"one moment20 geometry for two nodes", integrated}, {"samples and their levels", sampled},
          {"a spectral bank", spectral},                 {"every source at once", every_source()}};
}

TEST(ModularPooledCompile, ReservesExactlyWhatTheProgramHolds) {
  // The document copied in; moved in as admission gives it (the program then
  // holds the caller's own assets); and moved in while one of its vectors
  // holds room to spare (that room given back, so that the program takes the
  // document and still holds exactly its reservation).
  enum class Form { Copied, Moved, MovedWithSpareRoom };
  for (const PatchCase& c : patch_cases())
    for (const Form form : {Form::Copied, Form::Moved, Form::MovedWithSpareRoom}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(static_cast<int>(form));
      const PatchDocument admitted = test::admitted(c.document);
      // The plain compile first: it shows the patch is sound, and it fills the
      // process-wide tables (sinc kernels, catalogues) that no program owns.
      ASSERT_TRUE(compile_patch(admitted).has_value());
      const auto planned = pooled_program_storage(admitted);
      ASSERT_TRUE(planned.has_value()) << planned.error().text();
      // A fresh copy for each form, so `admitted` stays whole for the comparisons made after
      // `given` has been moved from.
      PatchDocument given = admitted;
      if (form == Form::MovedWithSpareRoom) given.cables.reserve(given.cables.size() + 1);
      // A moved vector keeps its buffer, so finding the same address in the program later tells a
      // move from a copy.
      const void* nodes = given.nodes.data();
      // What was allocated before the compile and goes to the program, or is
      // freed inside it (the spare room).
      dsp::StorageSize taken = form == Form::Copied ? dsp::StorageSize{} : document_copy_storage(admitted);
      // The spare room exists before counting starts and is freed during the compile, so without
      // this the balance would come out one PatchCable short. A document without cables had no
      // array until reserve made one, hence the extra allocation.
      if (form == Form::MovedWithSpareRoom) {
        taken.bytes += sizeof(PatchCable);
        if (admitted.cables.empty()) ++taken.allocations;
      }
      const dsp::SynthesisMemoryBudget pool = big_pool();
      std::optional<SharedProgram> program;
      testing::AudioPathCounts counts;
      {
        // Counting covers the compile call alone; the numbers are read before the assertion and
        // before the program moves out of this scope.
        testing::AudioPathCounter counter;
        auto built = form == Form::Copied ? compile_patch_in_pool(admitted, pool)
                                          : compile_patch_in_pool(std::move(given), pool);
        counts = counter.counts();
        ASSERT_TRUE(built.has_value()) << built.error().text();
        program.emplace(std::move(*built));
      }
      EXPECT_EQ(pool.reserved(), planned->total);
      // A free that does not state its size could not be subtracted from the bytes, so the balance
      // below needs there to be none.
      ASSERT_EQ(counts.unsized_frees, 0u);
      // Allocated during the compile, less what was freed, plus what the caller brought in. For a
      // copied document `taken` is zero and the whole copy shows in the counts.
      EXPECT_EQ(counts.allocated_bytes - counts.freed_bytes + taken.bytes, planned->total.bytes) << "bytes still held";
      EXPECT_EQ(counts.allocations - counts.frees + taken.allocations, planned->total.allocations)
          << "allocations still held";
      ASSERT_TRUE((*program)->reservation.has_value());
      // The reservation kept in the program is the contents figure, while the pool shows the
      // total.
      EXPECT_EQ((*program)->reservation->size(), planned->contents);
      EXPECT_EQ(program->block_budget(), pool.identity());
      EXPECT_TRUE((*program)->check_pool_admission(pool.identity()).has_value());
      EXPECT_EQ((*program)->document.name, admitted.name);
      EXPECT_EQ((*program)->document.nodes.data() == nodes, form != Form::Copied);
      EXPECT_EQ(document_copy_storage((*program)->document), document_copy_storage(admitted));
      program.reset();
      EXPECT_EQ(pool.reserved(), dsp::StorageSize{}) << "everything goes back with the program";
    }
}

TEST(ModularPooledCompile, APoolOneShortRefusesBeforeBuilding) {
  const PatchDocument admitted = test::admitted(every_source());
  const auto planned = pooled_program_storage(admitted);
  ASSERT_TRUE(planned.has_value());
  const dsp::StorageSize t = planned->total;
  {
    // Limits equal to the total must be enough, so they are inclusive and the refusals below come
    // from the one missing unit.
    const dsp::SynthesisMemoryBudget exact({t.bytes, t.allocations});
    auto built = compile_patch_in_pool(admitted, exact);
    ASSERT_TRUE(built.has_value()) << built.error().text();
    EXPECT_EQ(exact.reserved(), t);
  }
  // One limit is short at a time, which shows that bytes and allocations can each refuse alone.
  for (const dsp::ResourceLimits limits : {dsp::ResourceLimits{t.bytes - 1, t.allocations},
                                           dsp::ResourceLimits{t.bytes, t.allocations - 1}}) {
    const dsp::SynthesisMemoryBudget short_pool(limits);
    const auto refused = compile_patch_in_pool(admitted, short_pool);
    ASSERT_FALSE(refused.has_value());
    ASSERT_NE(refused.error().storage(), nullptr);
    EXPECT_EQ(refused.error().text(), "synthesis memory budget exceeded");
    EXPECT_EQ(short_pool.reserved(), dsp::StorageSize{});
  }
  // A patch fault comes first, as in the plain compile.
  PatchDocument broken = admitted;
  // The second frame of table 11 grows to 65 samples while the other two keep 64.
  broken.wavetables[0].frames[1].push_back(0.0f);
  // Nothing fits into this pool, so getting a patch fault from it proves that the document is
  // checked before the budget.
  const dsp::SynthesisMemoryBudget none({0, 0});
  const auto fault = compile_patch_in_pool(broken, none);
  ASSERT_FALSE(fault.has_value());
  ASSERT_NE(fault.error().patch(), nullptr);
  EXPECT_EQ(fault.error().text(), compile_patch(broken).error().display());
}

// Sixteen wavetables of 256 frames of 4096 samples, every one legal: the
// levels alone take about 700 MiB. Refused by a pool one byte short, the
// compile has made nothing of that size first. (bench_modular_compile
// builds it in full and reports its time.)
TEST(ModularPooledCompile, TheLargestWavetablePatchIsReservedBeforeItIsBuilt) {
  std::vector<std::pair<NodeKind, PhaseSourceLaw>> readers;
  for (std::uint32_t id = 0; id < 16; ++id) readers.push_back({NodeKind::wavetable(id), kPoint});
  PatchDocument document = patch_of(readers);
  for (std::uint32_t id = 0; id < 16; ++id)
    document.wavetables.push_back(WavetableAsset{id, std::vector<std::vector<float>>(256, frame_of(4096, 3.0))});
  const auto planned = pooled_program_storage(document);
  ASSERT_TRUE(planned.has_value()) << planned.error().text();
  // 16 tables of 11 levels, each 256 frames of 4096 four-byte samples, come to 704 MiB. The
  // program's own copy of the frames is another 64 MiB.
  const std::uint64_t levels = 16ull * 11 * 256 * 4096 * sizeof(float);
  EXPECT_GT(planned->payloads.bytes, levels) << "every level of every table is paid for";
  EXPECT_GT(planned->contents.bytes, 16ull * 256 * 4096 * sizeof(float)) << "and the program's copy of the frames";

  const dsp::SynthesisMemoryBudget short_pool({planned->total.bytes - 1, planned->total.allocations});
  testing::AudioPathCounts counts;
  {
    // Counting starts once the document and the plan exist, so their memory stays out of it.
    testing::AudioPathCounter counter;
    const auto refused = compile_patch_in_pool(document, short_pool);
    counts = counter.counts();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "synthesis memory budget exceeded");
  }
  // The frames of a single table already take 4 MiB, so even copying one table before the
  // reservation would break this limit.
  EXPECT_LT(counts.allocated_bytes, std::uint64_t{1} << 20);
}

TEST(ModularPooledCompile, MomentGeometriesAndSamplesHaveAPatchWideBound) {
  // A frame of a 256-sample "moment20" table costs `per_frame`; the bound
  // admits `most` frames in all.
  const std::uint64_t per_frame = mixture_geometry_work(1, wavetable_level_harmonics(256));
  // The division rounds down, so `most` frames stay within the bound and one more exceeds it.
  const std::uint64_t most = kMaxMixtureGeometryWork / per_frame;
  // From 2 upwards, most / 2 + 1 is no larger than `most`, so each table of the two-table case
  // would pass alone and only the sum is refused: 11 would give 6 + 6 = 12. Staying below 256
  // keeps most + 1 a legal frame count.
  ASSERT_GE(most, 2u);
  ASSERT_LT(most, 256u) << "the bound is below what a table may hold";
  // Runs the source check straight on the compiled records, with no pool and no finished program.
  const auto checked = [](const PatchDocument& document) {
    auto records = compile_records(document, {}, true);
    EXPECT_TRUE(records.has_value());
    return check_prepared_sources(document, *records);
  };
  struct Case {
    const char* name;
    std::vector<std::size_t> frames;  // of each 256-sample table
    std::vector<PhaseSourceLaw> laws;
    bool admitted;
  } cases[] = {
      {"one table at the bound", {most}, {kMoment}, true},
      {"one frame more", {most + 1}, {kMoment}, false},
      {"two tables that reach it together", {most / 2 + 1, most / 2 + 1}, {kMoment, kMoment}, false},
      {"point reads are not bound", {256, 256}, {kPoint, kPoint}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<NodeKind, PhaseSourceLaw>> readers;
    // The index doubles as the table id, which ties each node to the table pushed for it in the
    // next loop.
    for (std::size_t i = 0; i < c.frames.size(); ++i) readers.push_back({NodeKind::wavetable(static_cast<std::uint32_t>(i)), c.laws[i]});
    PatchDocument document = patch_of(readers);
    for (std::size_t i = 0; i < c.frames.size(); ++i) document.wavetables.push_back(table(static_cast<std::uint32_t>(i), c.frames[i], 256));
    const auto sources = checked(document);
    EXPECT_EQ(sources.has_value(), c.admitted);
    // The message is read only when there is an error. A patch wrongly admitted has been reported
    // just above, and reading its error would be undefined.
    if (!c.admitted && !sources) {
      EXPECT_NE(sources.error().message.find("a patch holds at most 8388608"), std::string::npos) << sources.error().message;
    }
  }

  // Samples: at most 2^25 frames in all, which admission holds.
  PatchDocument sampled = patch_of({});
  sampled.samples = {sample(1, 1, 1), sample(2, 1, 1)};
  // Growing the vectors fills them with zeros and avoids computing sines. Two mono samples of 2^24
  // frames make 2^25, exactly the bound.
  sampled.samples[0].pcm.resize(std::size_t{1} << 24);
  sampled.samples[1].pcm.resize(std::size_t{1} << 24);
  EXPECT_TRUE(checked(sampled).has_value());
}

TEST(ModularPooledCompile, ThePoolCheckNamesWhoPaid) {
  const PatchDocument admitted = test::admitted(every_source());
  const dsp::SynthesisMemoryBudget pool = big_pool();
  const dsp::SynthesisMemoryBudget other = big_pool();
  const SharedProgram pooled = *compile_patch_in_pool(admitted, pool);
  const SharedProgram plain = SharedProgram::make(*compile_patch(admitted), std::nullopt);
  const SharedProgram bare = *compile_patch_in_pool(test::admitted(patch_of({})), other);
  using R = ResourceAdmissionError::Kind;
  struct Case {
    const char* name;
    // A reference, so the three programs above have to outlive the table of cases.
    const SharedProgram& program;
    std::optional<R> program_check;  // ModularProgram::check_pool_admission against `pool`
    std::optional<R> track_check;    // the engine's check of a track playing it
  } cases[] = {
      {"built in the pool", pooled, std::nullopt, std::nullopt},
      {"built without a budget", plain, R::UnadmittedAssets, R::UnadmittedAssets},
      {"no sources, built in another pool", bare, std::nullopt, R::UnadmittedPreparation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The program's check concerns its prepared sources, and the engine's check also asks who paid
    // for the program itself. The patch without sources therefore passes here although another
    // pool built it, and fails below with UnadmittedPreparation.
    const auto assets = c.program->check_pool_admission(pool.identity());
    EXPECT_EQ(assets.has_value(), !c.program_check);
    if (!assets && c.program_check) {
      EXPECT_EQ(assets.error().kind, *c.program_check);
    }
    TrackSetSpec tracks;
    // The clone gives the track its own handle, and the case's program stays usable.
    tracks.tracks = {*instrument_factory::track(
        ModularDescription{std::make_shared<const SharedProgram>(c.program.clone()), 2})};
    const auto track = SynthEngine::check_pool_admission(tracks, pool);
    EXPECT_EQ(track.has_value(), !c.track_check);
    if (!track && c.track_check) {
      EXPECT_EQ(track.error().kind, *c.track_check);
    }
  }
  EXPECT_FALSE(pooled->check_pool_admission(other.identity()).has_value()) << "another pool's program";
}

TEST(ModularPooledCompile, ScenesAndDocumentsWithAModularTrackBuildInAPool) {
  auto patch = std::make_shared<PatchDocument>(every_source());
  SceneDocument scene;
  scene.tracks = {TrackDocument{InstrumentDescription{PluckDescription{}}, 1.0f, {}},
                  TrackDocument{ModularSource{patch, 2, 0}, 1.0f, {}}};
  const auto prepared = PreparedScene::prepare(48000, scene, {});
  ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
  const dsp::SynthesisMemoryBudget pool = big_pool();
  {
    auto engine = SynthEngine::from_scene_in_pool(*prepared, pool);
    ASSERT_TRUE(engine.has_value()) << engine.error().text();
    // Admitting the same patch again predicts the program's share. The pluck track and the engine
    // come on top, so the pool must show strictly more.
    const auto planned = pooled_program_storage(*patch->admit());
    EXPECT_GT(pool.reserved().bytes, planned->total.bytes) << "the program, then the instruments and the engine";
  }
  // The engine went with the block above. The pool is used again below, so the last check of this
  // test also depends on it being empty here.
  EXPECT_EQ(pool.reserved(), dsp::StorageSize{});

  // 4096 bytes but over a million allocations, so it is the bytes that run out.
  const dsp::SynthesisMemoryBudget small({4096, 1u << 20});
  const auto refused = SynthEngine::from_scene_in_pool(*prepared, small);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "synthesis memory budget exceeded");
  EXPECT_EQ(small.reserved(), dsp::StorageSize{});

  // Documents: the track plays a program compiled in the same pool.
  const auto track_of = [](SharedProgram program) {
    TrackSetSpec tracks;
    // The program is moved into the track, so no handle stays behind in the test to keep its
    // reservation alive.
    tracks.tracks = {*instrument_factory::track(ModularDescription{std::make_shared<const SharedProgram>(std::move(program)), 2})};
    return tracks;
  };
  const PatchDocument admitted = *patch->admit();
  {
    auto engine = SynthEngine::from_documents_in_pool({}, track_of(*compile_patch_in_pool(admitted, pool)), 48000.0f, pool);
    ASSERT_TRUE(engine.has_value()) << engine.error();
  }
  const dsp::SynthesisMemoryBudget other = big_pool();
  // The track's program was paid for in `other` while the engine is asked to build in `pool`. The
  // limits are ample in both, so the refusal is about ownership and not about size.
  EXPECT_EQ(SynthEngine::from_documents_in_pool({}, track_of(*compile_patch_in_pool(admitted, other)), 48000.0f, pool)
                .error(),
            "prepared source payloads have not been admitted to this resource pool");
  EXPECT_EQ(pool.reserved(), dsp::StorageSize{});
}

}  // namespace
}  // namespace corvina::synth
