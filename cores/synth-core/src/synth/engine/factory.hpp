#pragma once
// One track's instrument description and the factory that turns it into a
// ready Instrument on the control thread. Every kind but the piano comes back
// inside the sustain-pedal wrapper.
//
// Kinds (the first word of a description): 0..2 piano by source (modal,
// resident, streamed), 3 modular, 4 subtractive, 5 additive, 6 FM, 7 pluck,
// 8 guitar, 9 sampler, 11 guitar string (10 is reserved, never built).
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "dsp/memory/resources.hpp"
#include "synth/engine/track_set.hpp"
#include "synth/instrument/errors.hpp"
#include "synth/instrument/instrument.hpp"
#include "synth/instruments/guitar/guitar.hpp"
#include "synth/instruments/guitar_string/guitar_string.hpp"
#include "synth/instruments/models/additive.hpp"
#include "synth/instruments/models/fm.hpp"
#include "synth/instruments/models/pluck.hpp"
#include "synth/instruments/models/sampler.hpp"
#include "synth/instruments/models/subtractive_settings.hpp"
#include "synth/instruments/piano/piano_settings.hpp"
#include "synth/instruments/piano/piano_source.hpp"
#include "synth/sample/prepared_sample.hpp"

namespace corvina::synth {

// Owned by the modular runtime; only held here.
class ModularProgram;
template <class T>
class Shared;
using SharedProgram = Shared<ModularProgram>;
// What a modular instrument reserves its storage against when it is built
// inside one (the engine passes its synthesis memory budget).
using ResourcePool = dsp::SynthesisMemoryBudget;

struct PianoDescription {  // kinds 0..2: the source says which
  PianoSource source{};
  std::uint64_t polyphony = 0;
  PianoSettings settings{};
};
struct ModularDescription {  // kind 3: a compiled program's counted handle, cloned per build
  std::shared_ptr<const SharedProgram> program;
  std::uint64_t polyphony = 0;  // used only when the program asks for a voice pool
};
struct SubtractiveDescription {  // kind 4
  std::uint64_t polyphony = 0;
  SubtractiveSettings settings{};
};
struct AdditiveDescription {  // kind 5
  AdditiveSettings settings{};
  std::uint64_t polyphony = 0;
};
struct FmDescription {  // kind 6
  std::uint64_t polyphony = 0;
  FmSettings settings{};
};
struct PluckDescription {  // kind 7
  std::uint64_t polyphony = 0;
  PluckSettings settings{};
};
struct GuitarDescription {  // kind 8
  std::uint64_t polyphony = 0;
  GuitarSettings settings{};
};
struct SamplerDescription {  // kind 9: without its sample there is nothing to play
  SharedPreparedSample sample;
  std::uint64_t polyphony = 0;
  SamplerSettings settings{};
};
struct GuitarStringDescription {  // kind 11: the model has its own voice structure
  GuitarStringSettings settings{};
};

using InstrumentDescription =
    std::variant<PianoDescription, ModularDescription, SubtractiveDescription, AdditiveDescription, FmDescription,
                 PluckDescription, GuitarDescription, SamplerDescription, GuitarStringDescription>;

// The kind word of a description (0..11).
std::uint64_t instrument_kind(const InstrumentDescription& description) noexcept;

// Why a build failed: a storage admission result (layout, budget, a pool for
// a kind that cannot use one, unadmitted payloads or patch), or a kind whose
// instrument is not part of this build.
struct InstrumentBuildError {
  enum class Kind : std::uint8_t { Admission, Unavailable, Construction };
  Kind kind = Kind::Admission;
  ResourceAdmissionError admission{};  // Admission only
  std::string_view instrument;         // Unavailable only: "subtractive", "streamed piano", ...
  std::string construction;            // Construction only: the instrument's own text

  static InstrumentBuildError of(ResourceAdmissionError e) { return {Kind::Admission, e, {}, {}}; }
  static InstrumentBuildError unavailable(std::string_view name) { return {Kind::Unavailable, {}, name, {}}; }
  // An instrument that could not be built with what the machine allows (a
  // streamed piano whose worker could not start): reported, never fatal.
  static InstrumentBuildError construction_failed(std::string text) {
    return {Kind::Construction, {}, {}, std::move(text)};
  }
  // The admission error's own text, or "the {} instrument is not available in this build".
  std::string text() const;
};

using InstrumentBuildResult = std::expected<std::unique_ptr<Instrument>, InstrumentBuildError>;

namespace instrument_factory {

// Control thread; may allocate. The description is read, never consumed:
// shared handles are cloned. A pool is only meaningful for the modular kind.
InstrumentBuildResult build(const InstrumentDescription& description, const ResourcePool* pool, float sample_rate);

// A track built inside a synthesis memory budget. The modular kind takes the
// pooled path of `build`. Every other kind: its prepared samples (the
// sampler's sample, every layer or prefix of a sampled piano) must have been
// admitted to this budget (else UnadmittedAssets); then the instrument's
// storage figure (`storage_size`) is reserved (a refusal is LimitExceeded or
// Layout), the instrument is built as without a budget, and it holds the
// reservation until it goes.
InstrumentBuildResult build_in_budget(const InstrumentDescription& description, const ResourcePool& pool,
                                      float sample_rate);

// Whether the description's prepared samples were all admitted to the budget
// (a sampled piano without any sample was not). Other kinds pass.
std::expected<void, ResourceAdmissionError> check_admitted(const InstrumentDescription& description,
                                                           const ResourcePool& pool);

// What an instrument of the description takes when it is built: the boxed
// instrument and its wrapper, its voices with the pool's side tables, its
// scratch buffers and, for a streamed piano, its stream rings and auxiliary
// voices. Shared data (samples, banks, programs) is not counted: it was paid
// for when it was prepared.
dsp::StorageSize storage_size(const InstrumentDescription& description) noexcept;

// Non-finite → 48000, else clamped to 8000..384000 and rounded half away from zero.
float clamp_sample_rate(float sample_rate) noexcept;

// The voices a description gets: polyphony 0 → the kind's default (16; 8
// for additive; 32 for the piano), anything else capped at 64. None for the
// guitar string.
std::optional<std::uint64_t> voice_count(const InstrumentDescription& description) noexcept;

// The name of the instrument a description asks for when that instrument is
// not part of this build ("subtractive", "streamed piano", ...); none otherwise.
std::optional<std::string_view> unavailable(const InstrumentDescription& description) noexcept;

// The engine's view of one track over a description: its kind word, level
// and scheduled notes, and a builder that runs the factory at the engine's
// rate (inside the engine's budget when it has one). A description whose
// instrument is not part of this build is refused here, before any engine
// work starts. The builder keeps its own copy of the description.
std::expected<TrackDescription, InstrumentBuildError> track(InstrumentDescription description, float level = 1.0f,
                                                            std::optional<std::vector<ScheduledNote>> notes = {});

}  // namespace instrument_factory

}  // namespace corvina::synth
