#include "synth/modular/compiler/pooled_compile.hpp"

#include "sync/fatal.hpp"
#include "synth/modular/compiler/patch_compiler.hpp"
#include "synth/modular/compiler/prepared_sources.hpp"

namespace corvina::synth {
namespace {

// Every heap part of a document, each string and vector once: `text(s)`
// and `array(v)`. A copy holds exactly what they hold. `Document` is
// PatchDocument, const or not.
template <class Document, class Text, class Array>
void for_each_heap_part(Document& d, Text&& text, Array&& array) {
  text(d.name);
  array(d.nodes);
  for (auto& node : d.nodes) {
    array(node.parameters.binary32);
    array(node.parameters.binary64);
  }
  array(d.cables);
  array(d.modulations);
  array(d.macros);
  for (auto& macro : d.macros) {
    text(macro.name);
    array(macro.routes);
  }
  array(d.wavetables);
  for (auto& asset : d.wavetables) {
    array(asset.frames);
    for (auto& frame : asset.frames) array(frame);
  }
  text(d.tuning.scale.name);
  array(d.tuning.scale.intervals);
  array(d.tuning.mapping.degrees);
  text(d.tuning.name);
  array(d.tuning.frequencies_hz);
  array(d.spectra);
  for (auto& asset : d.spectra) {
    array(asset.frames);
    for (auto& frame : asset.frames) array(frame);
  }
  array(d.samples);
  for (auto& asset : d.samples) array(asset.pcm);
}

// A string keeps its characters in place up to this length.
std::size_t in_place_length() noexcept {
  static const std::size_t in_place = std::string().capacity();
  return in_place;
}

// Whether the document holds exactly what a copy of it would hold, so that
// moving it in takes the reservation a copy would: every vector and every
// string on the heap at its own size.
bool holds_exactly(const PatchDocument& d) {
  bool exact = true;
  for_each_heap_part(
      d,
      [&](const std::string& s) {
        if (s.capacity() > in_place_length() && s.capacity() != s.size()) exact = false;
      },
      [&](const auto& v) {
        if (v.capacity() != v.size()) exact = false;
      });
  return exact;
}

// Gives back the room of every part that holds more than its contents, so
// that the document holds what a copy would. Only the parts with room to
// spare move (a list of lists moves its lists, not their elements), which
// costs far less than copying the whole.
void fit_exactly(PatchDocument& d) {
  for_each_heap_part(
      d,
      [](std::string& s) {
        if (s.capacity() > in_place_length() && s.capacity() != s.size()) s.shrink_to_fit();
      },
      [](auto& v) {
        if (v.capacity() != v.size()) v.shrink_to_fit();
      });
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
  // A copied string allocates its length and terminator once it is longer
  // than what it keeps in place; a copied vector exactly its elements.
  for_each_heap_part(
      d,
      [&](const std::string& s) {
        if (s.size() > in_place_length()) t.block(s.size() + 1);
      },
      [&](const auto& v) { t.array(v.size(), sizeof(v[0])); });
  return t.total().value_or(dsp::StorageSize{UINT64_MAX, UINT64_MAX});
}

std::expected<PooledProgramStorage, PooledCompileError> pooled_program_storage(const PatchDocument& admitted,
                                                                               const TimedLoopRequest& timing) {
  auto planned = plan(admitted, timing);
  if (!planned) return std::unexpected(std::move(planned.error()));
  return planned->storage;
}

namespace {

// The pooled compile of `admitted`; with `movable` (the same document, the
// caller's to give up) the program takes it instead of a copy when it holds
// exactly what a copy would.
std::expected<SharedProgram, PooledCompileError> compile_in_pool(const PatchDocument& admitted,
                                                                 PatchDocument* movable,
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
  if (movable) fit_exactly(*movable);
  if (movable && holds_exactly(*movable))
    program.document = std::move(*movable);
  else
    program.document = PatchDocument(admitted);  // copy-constructed: every copy holds exactly its elements
  // The sources are built from the program's own document: `admitted` may
  // have been moved into it.
  if (auto sources = build_prepared_sources(program.document, program, planned->sources, std::move(*paid)); !sources)
    return std::unexpected(PooledCompileError{std::move(sources.error())});
  program.reservation.emplace(std::move(contents));
  return SharedProgram::make(std::move(program), std::move(block));
}

}  // namespace

std::expected<SharedProgram, PooledCompileError> compile_patch_in_pool(const PatchDocument& admitted,
                                                                       const dsp::SynthesisMemoryBudget& pool,
                                                                       const TimedLoopRequest& timing) {
  return compile_in_pool(admitted, nullptr, pool, timing);
}

std::expected<SharedProgram, PooledCompileError> compile_patch_in_pool(PatchDocument&& admitted,
                                                                       const dsp::SynthesisMemoryBudget& pool,
                                                                       const TimedLoopRequest& timing) {
  return compile_in_pool(admitted, &admitted, pool, timing);
}

}  // namespace corvina::synth
