#pragma once
// The compiler of a patch inside a synthesis memory budget: the program's
// records are planned, then everything it will hold is counted and reserved
// in one request before the document is copied and the sources are built,
// and each part keeps its own exact piece of that reservation.
#include <expected>
#include <string>
#include <variant>

#include "dsp/memory/resources.hpp"
#include "synth/modular/compiler/transport.hpp"
#include "synth/modular/patch/patch_document.hpp"
#include "synth/modular/runtime/program.hpp"

namespace corvina::synth {

// A fault of the patch (as `compile_patch` finds it), or the budget's
// refusal of its storage.
struct PooledCompileError {
  std::variant<PatchAdmissionError, dsp::SynthesisStorageError> cause;

  const PatchAdmissionError* patch() const noexcept { return std::get_if<PatchAdmissionError>(&cause); }
  const dsp::SynthesisStorageError* storage() const noexcept { return std::get_if<dsp::SynthesisStorageError>(&cause); }
  // The patch fault's display text, or the storage error's text.
  std::string text() const;
};

// What a copy of the document holds on the heap (copies hold exactly their
// elements). Any thread; no alloc.
dsp::StorageSize document_copy_storage(const PatchDocument& document) noexcept;

// The program's parts: its contents (records, the document's copy and the
// lists of its sources), its shared block, and the source payloads.
struct PooledProgramStorage {
  dsp::StorageSize contents{};
  dsp::StorageSize block{};
  dsp::StorageSize payloads{};
  dsp::StorageSize total{};
};

// What `compile_patch_in_pool` reserves for `admitted`, or the patch's first
// fault. Control thread; allocates the plan's records and drops them.
std::expected<PooledProgramStorage, PooledCompileError> pooled_program_storage(const PatchDocument& admitted,
                                                                               const TimedLoopRequest& timing = {});

// The program of an admitted patch, built inside `pool`: its contents and
// its block each hold their own reservation, and every prepared source
// payload holds its own, all of that budget, so the program passes
// `ModularProgram::check_pool_admission` for it. The same faults as
// `compile_patch` come first; nothing large is allocated before the budget
// has granted the whole. Control thread; allocates.
std::expected<SharedProgram, PooledCompileError> compile_patch_in_pool(const PatchDocument& admitted,
                                                                       const dsp::SynthesisMemoryBudget& pool,
                                                                       const TimedLoopRequest& timing = {});
// The same, the program taking the document itself rather than a copy, so
// that its assets are not held twice: first every vector and string of it
// that holds room beyond its contents gives that room back, so that it holds
// exactly what a copy would (should one still hold more, the program keeps a
// copy as above). Either way it reserves what `pooled_program_storage` says.
// Control thread; allocates.
std::expected<SharedProgram, PooledCompileError> compile_patch_in_pool(PatchDocument&& admitted,
                                                                       const dsp::SynthesisMemoryBudget& pool,
                                                                       const TimedLoopRequest& timing = {});

}  // namespace corvina::synth
