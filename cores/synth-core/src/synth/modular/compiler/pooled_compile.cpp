#include "synth/modular/compiler/pooled_compile.hpp"

#include "sync/fatal.hpp"
#include "synth/modular/compiler/patch_compiler.hpp"
#include "synth/modular/compiler/prepared_sources.hpp"

namespace corvina::synth {
namespace {

// A copied string allocates its length and terminator once it is longer
// than what it keeps in place.
void add_string(dsp::StorageTally& t, const std::string& s) {
  static const std::size_t in_place = std::string().capacity();
  if (s.size() > in_place) t.block(s.size() + 1);
}

template <class T>
void add_vector(dsp::StorageTally& t, const std::vector<T>& v) {
  t.array(v.size(), sizeof(T));
}

struct Plan {
  ModularProgram program;
  PreparedSourceStorage sources;
  PooledProgramStorage storage;
};

std::expected<Plan, PooledCompileError> plan(const PatchDocument& admitted, const TimedLoopRequest& timing) {
  auto program = compile_records(admitted, timing, true);
  if (!program) return std::unexpected(PooledCompileError{std::move(program.error())});
  auto sources = check_prepared_sources(admitted, *program);
  if (!sources) return std::unexpected(PooledCompileError{std::move(sources.error())});
  PooledProgramStorage storage;
  const auto contents = dsp::StorageTally{}
                            .add(program->records_storage())
                            .add(document_copy_storage(admitted))
                            .add(sources->lists)
                            .total();
  if (!contents) return std::unexpected(PooledCompileError{dsp::SynthesisStorageError{contents.error()}});
  storage.contents = *contents;
  storage.block = SharedProgram::block_layout;
  storage.payloads = sources->payloads;
  const auto total = dsp::StorageTally{}.add(storage.contents).add(storage.block).add(storage.payloads).total();
  if (!total) return std::unexpected(PooledCompileError{dsp::SynthesisStorageError{total.error()}});
  storage.total = *total;
  return Plan{std::move(*program), std::move(*sources), storage};
}

dsp::SynthesisReservation cut(dsp::SynthesisReservation& from, dsp::StorageSize size) {
  auto piece = from.split_off(size.bytes, size.allocations);
  if (!piece) sync::fatal("consumed resource layout split");
  return std::move(*piece);
}

}  // namespace

std::string PooledCompileError::text() const {
  if (const PatchAdmissionError* e = patch()) return e->display();
  return storage()->text();
}

dsp::StorageSize document_copy_storage(const PatchDocument& d) noexcept {
  dsp::StorageTally t;
  add_string(t, d.name);
  add_vector(t, d.nodes);
  for (const PatchNode& node : d.nodes) {
    add_vector(t, node.parameters.binary32);
    add_vector(t, node.parameters.binary64);
  }
  add_vector(t, d.cables);
  add_vector(t, d.modulations);
  add_vector(t, d.macros);
  for (const PatchMacro& macro : d.macros) {
    add_string(t, macro.name);
    add_vector(t, macro.routes);
  }
  add_vector(t, d.wavetables);
  for (const WavetableAsset& asset : d.wavetables) {
    add_vector(t, asset.frames);
    for (const std::vector<float>& frame : asset.frames) add_vector(t, frame);
  }
  add_string(t, d.tuning.scale.name);
  add_vector(t, d.tuning.scale.intervals);
  add_vector(t, d.tuning.mapping.degrees);
  add_string(t, d.tuning.name);
  add_vector(t, d.tuning.frequencies_hz);
  add_vector(t, d.spectra);
  for (const SpectrumAsset& asset : d.spectra) {
    add_vector(t, asset.frames);
    for (const std::vector<SpectrumPartial>& frame : asset.frames) add_vector(t, frame);
  }
  add_vector(t, d.samples);
  for (const SampleAsset& asset : d.samples) add_vector(t, asset.pcm);
  return t.total().value_or(dsp::StorageSize{UINT64_MAX, UINT64_MAX});
}

std::expected<PooledProgramStorage, PooledCompileError> pooled_program_storage(const PatchDocument& admitted,
                                                                               const TimedLoopRequest& timing) {
  auto planned = plan(admitted, timing);
  if (!planned) return std::unexpected(std::move(planned.error()));
  return planned->storage;
}

std::expected<SharedProgram, PooledCompileError> compile_patch_in_pool(const PatchDocument& admitted,
                                                                       const dsp::SynthesisMemoryBudget& pool,
                                                                       const TimedLoopRequest& timing) {
  auto planned = plan(admitted, timing);
  if (!planned) return std::unexpected(std::move(planned.error()));
  const PooledProgramStorage& storage = planned->storage;
  auto paid = pool.reserve(storage.total.bytes, storage.total.allocations);
  if (!paid) return std::unexpected(PooledCompileError{paid.error()});
  dsp::SynthesisReservation contents = cut(*paid, storage.contents);
  dsp::SynthesisReservation block = cut(*paid, storage.block);
  ModularProgram& program = planned->program;
  // Copy-constructed, so that every copy holds exactly its elements.
  program.document = PatchDocument(admitted);
  if (auto sources = build_prepared_sources(admitted, program, planned->sources, std::move(*paid)); !sources)
    return std::unexpected(PooledCompileError{std::move(sources.error())});
  program.reservation.emplace(std::move(contents));
  return SharedProgram::make(std::move(program), std::move(block));
}

}  // namespace corvina::synth
