/*
 * Turns an instrument description into a built instrument, either with ordinary allocation or
 * charged against a memory budget. A description is first checked for the data it needs, then its
 * rate and voice count are normalised, and a visitor constructs the matching model. Under a
 * budget, the models other than the modular one have their samples checked and their storage
 * reserved before construction, while the modular one draws on the budget inside its own build.
 * For the engine, a description is packed into a track whose stored callbacks share one immutable
 * copy of it, so checking and building can happen later than describing.
 */
#include "synth/engine/factory.hpp"

#include <algorithm>
#include <cmath>

#include "sync/fatal.hpp"
#include "sync/log.hpp"
#include "sync/text.hpp"
#include "synth/instrument/sustain_pedal_wrapper.hpp"
#include "synth/instruments/models/subtractive.hpp"
#include "synth/instruments/piano/piano_instrument.hpp"
#include "synth/instruments/piano_streaming/aux_voices.hpp"
#include "synth/instruments/piano_streaming/resident_voice.hpp"
#include "synth/instruments/piano_streaming/streamed_bank.hpp"
#include "synth/instruments/piano_streaming/tail_record.hpp"
#include "synth/modular/host/instrument.hpp"

namespace corvina::synth {

namespace {

// Joins several lambdas into one visitor, and overload resolution picks the arm for the held
// alternative. An exact arm wins over a generic `const auto&` arm. A visitor without a generic arm
// stops compiling when the variant gains an unhandled alternative; voice_count and unavailable
// have one, so a new model would fall into their defaults unnoticed.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

constexpr std::uint64_t kMaxVoices = 64;

// Zero means the description leaves the count open and takes the model's fallback; other requests
// are cut at kMaxVoices. With a fallback of 16, a request of 0 gives 16, 5 gives 5 and 100 gives
// 64. The fallback itself is not cut, so it has to lie within the limit.
std::uint64_t capped(std::uint64_t polyphony, std::uint64_t fallback) noexcept {
  return polyphony == 0 ? fallback : std::min(polyphony, kMaxVoices);
}

std::unique_ptr<Instrument> wrapped(std::unique_ptr<Instrument> inner) {
  return std::make_unique<SustainPedalWrapper>(std::move(inner));
}

}  // namespace

// A piano reports its source kind's own number, so its sources count as separate kinds; the other
// models have fixed numbers. The numbers go into TrackDescription::kind, and build tests for 3
// literally, so renumbering the modular arm means changing that test too.
std::uint64_t instrument_kind(const InstrumentDescription& description) noexcept {
  return std::visit(Overloaded{
                        [](const PianoDescription& d) { return static_cast<std::uint64_t>(d.source.kind); },
                        [](const ModularDescription&) { return std::uint64_t{3}; },
                        [](const SubtractiveDescription&) { return std::uint64_t{4}; },
                        [](const AdditiveDescription&) { return std::uint64_t{5}; },
                        [](const FmDescription&) { return std::uint64_t{6}; },
                        [](const PluckDescription&) { return std::uint64_t{7}; },
                        [](const GuitarDescription&) { return std::uint64_t{8}; },
                        [](const SamplerDescription&) { return std::uint64_t{9}; },
                        [](const GuitarStringDescription&) { return std::uint64_t{11}; },
                    },
                    description);
}

// The last form is filled with the label chosen by unavailable, so a sampler without a sample
// reads "the sampler instrument is not available in this build". New labels there have to fit this
// sentence.
std::string InstrumentBuildError::text() const {
  if (kind == Kind::Admission) return admission.text();
  if (kind == Kind::Construction) return construction;
  return sync::fill("the {} instrument is not available in this build", instrument);
}

namespace instrument_factory {

// The finite test comes first because a NaN would pass through std::clamp unchanged. Infinity
// therefore gives 48000, not the upper bound. Both bounds are whole numbers, so rounding after the
// clamp cannot leave the range: 1000 gives 8000 and 44100.4 gives 44100.
float clamp_sample_rate(float sample_rate) noexcept {
  if (!std::isfinite(sample_rate)) return 48000.0f;
  const float clamped = std::clamp(sample_rate, 8000.0f, 384000.0f);
  return std::round(clamped);
}

// An absent count marks the one model that has no polyphony setting. Callers turn it into 0, which
// that model's build and storage arms do not read. build and storage_size both take the count from
// here, so the reserved size matches the voices constructed.
std::optional<std::uint64_t> voice_count(const InstrumentDescription& description) noexcept {
  return std::visit(Overloaded{
                        [](const PianoDescription& d) -> std::optional<std::uint64_t> { return capped(d.polyphony, 32); },
                        [](const AdditiveDescription& d) -> std::optional<std::uint64_t> { return capped(d.polyphony, 8); },
                        [](const GuitarStringDescription&) -> std::optional<std::uint64_t> { return std::nullopt; },
                        [](const auto& d) -> std::optional<std::uint64_t> { return capped(d.polyphony, 16); },
                    },
                    description);
}

// An empty result means the description can be built; otherwise it names what is missing. The
// labels are string literals, so the returned view stays valid after the description is gone.
std::optional<std::string_view> unavailable(const InstrumentDescription& description) noexcept {
  return std::visit(Overloaded{
                        [](const PianoDescription& d) -> std::optional<std::string_view> {
                          // A sampled source is built from its shared data;
                          // without it there is nothing to build.
                          switch (d.source.kind) {
                            case PianoSourceKind::Modal:
                              return std::nullopt;
                            case PianoSourceKind::Resident:
                              return d.source.resident ? std::nullopt : std::optional<std::string_view>("resident piano");
                            case PianoSourceKind::Streamed:
                              return d.source.streamed ? std::nullopt : std::optional<std::string_view>("streamed piano");
                          }
                          // Reached only when the kind holds none of the three enumerators handled
                          // above.
                          return "piano";
                        },
                        // Every compiled program builds; a description
                        // without one has nothing to build.
                        [](const ModularDescription& d) -> std::optional<std::string_view> {
                          // Both levels are tested, the outer pointer and the program it leads to,
                          // because build and track later dereference them without a check of
                          // their own.
                          if (!d.program || !*d.program) return "modular";
                          return std::nullopt;
                        },
                        // Like a sampled piano source: the shared sample is
                        // what the instrument is built from.
                        [](const SamplerDescription& d) -> std::optional<std::string_view> {
                          return d.sample ? std::nullopt : std::optional<std::string_view>("sampler");
                        },
                        [](const auto&) -> std::optional<std::string_view> { return std::nullopt; },
                    },
                    description);
}

// Builds one instrument at the clamped rate. A non-null pool is accepted for the modular model
// only, so build_in_budget passes null for the others after reserving their storage itself.
InstrumentBuildResult build(const InstrumentDescription& description, const ResourcePool* pool, float sample_rate) {
  const std::uint64_t kind = instrument_kind(description);
  if (pool != nullptr && kind != 3) {
    return std::unexpected(
        InstrumentBuildError::of(ResourceAdmissionError::of(ResourceAdmissionError::Kind::UnsupportedInstrument)));
  }
  // Has to stay ahead of the visitor, whose modular arm dereferences the program pointer
  // unconditionally.
  if (auto missing = unavailable(description)) return std::unexpected(InstrumentBuildError::unavailable(*missing));
  const float rate = clamp_sample_rate(sample_rate);
  const std::uint64_t voices = voice_count(description).value_or(0);

  return std::visit(
      Overloaded{
          [&](const PianoDescription& d) -> InstrumentBuildResult {
            if (d.source.kind != PianoSourceKind::Modal) {
              // A sampled piano that cannot start (its streaming worker, a
              // thread or memory limit) is a build error the caller reports
              // and falls back from, not a fatal assertion.
              auto piano = PianoInstrument::create(voices, d.source, d.settings, rate);
              // This error kind is what the build callback made by track looks for when it
              // replaces a sampled piano with the modal one.
              if (!piano) return std::unexpected(InstrumentBuildError::construction_failed(std::move(piano.error())));
              return std::unique_ptr<Instrument>(std::move(*piano));
            }
            // The piano handles its own pedal: no wrapper.
            return PianoInstrument::from_description(voices, d.source, d.settings, rate);
          },
          [&](const FmDescription& d) -> InstrumentBuildResult {
            return wrapped(std::make_unique<FmInstrument>(voices, d.settings, rate));
          },
          [&](const AdditiveDescription& d) -> InstrumentBuildResult {
            return wrapped(std::make_unique<AdditiveInstrument>(voices, d.settings, rate));
          },
          [&](const SubtractiveDescription& d) -> InstrumentBuildResult {
            return wrapped(std::make_unique<SubtractiveInstrument>(voices, d.settings, rate));
          },
          [&](const PluckDescription& d) -> InstrumentBuildResult {
            return wrapped(std::make_unique<PluckInstrument>(voices, d.settings, rate));
          },
          [&](const GuitarDescription& d) -> InstrumentBuildResult {
            return wrapped(std::make_unique<GuitarInstrument>(voices, d.settings, rate));
          },
          [&](const SamplerDescription& d) -> InstrumentBuildResult {
            return wrapped(std::make_unique<SamplerInstrument>(voices, d.sample, d.settings, rate));
          },
          [&](const GuitarStringDescription& d) -> InstrumentBuildResult {
            // It handles the pedal itself; the wrapper forwards it untouched.
            return wrapped(std::make_unique<GuitarStringInstrument>(d.settings, rate));
          },
          [&](const ModularDescription& d) -> InstrumentBuildResult {
            // The description is const and may be built again, so each build works from a clone of
            // its program.
            const SharedProgram& program = *d.program;
            if (pool == nullptr) return wrapped(std::make_unique<ModularInstrument>(
                                     ModularInstrument::build(program.clone(), voices, rate)));
            auto built = ModularInstrument::build_in_pool(program.clone(), voices, *pool, false, rate);
            if (!built)
              return std::unexpected(InstrumentBuildError::of(ResourceAdmissionError::from_storage(built.error())));
            return wrapped(std::make_unique<ModularInstrument>(std::move(*built)));
          },
      },
      description);
}

namespace {

// Prepared samples name the budget they were admitted to; the samples a
// track plays must all name this one.
bool in_budget(const SharedPreparedSample& sample, const dsp::SynthesisMemoryBudget& budget) {
  // A null sample counts as outside the budget, so callers need no separate null test.
  return sample && sample->budget_identity() == reinterpret_cast<std::uintptr_t>(budget.identity());
}

// Saturating, so that an absurd figure is refused by the budget, not wrapped.
struct Figure {
  dsp::StorageSize size{};
  Figure& add(std::uint64_t bytes, std::uint64_t allocations) {
    // The builtin stores the wrapped sum even when it reports overflow, so the maximum has to be
    // written over it.
    if (__builtin_add_overflow(size.bytes, bytes, &size.bytes)) size.bytes = UINT64_MAX;
    if (__builtin_add_overflow(size.allocations, allocations, &size.allocations)) size.allocations = UINT64_MAX;
    return *this;
  }
  // The multiplication applies to the bytes only; `allocations` is already the total. A count of
  // 16 with 100 bytes each and 5 allocations adds 1600 bytes and 5 allocations.
  Figure& add_times(std::uint64_t count, std::uint64_t each_bytes, std::uint64_t allocations) {
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, each_bytes, &bytes)) bytes = UINT64_MAX;
    return add(bytes, allocations);
  }
};

constexpr std::uint64_t kScratchBytes = 2 * 256 * sizeof(float);
// One term for each of the pool's four side tables. A further table needs a term here and a higher
// allocation count in both model_storage and piano_storage, where 5 stands for the voices plus
// these four.
constexpr std::uint64_t kPoolBytesPerVoice =
    sizeof(std::uint8_t) + sizeof(std::optional<NoteIdentity>) + sizeof(std::uint64_t) + sizeof(VoiceHold);

// The model frame: its box, the pedal wrapper's box, the voices and the
// pool's four side tables, the two scratch buffers.
template <class Model, class Voice>
dsp::StorageSize model_storage(std::uint64_t voices) {
  // The allocation count does not depend on polyphony: 2 boxes, 5 arrays and 2 scratch buffers
  // make 9, while the bytes grow with the voices.
  Figure f;
  f.add(sizeof(Model) + sizeof(SustainPedalWrapper), 2);
  f.add_times(voices, sizeof(Voice) + kPoolBytesPerVoice, 5);
  f.add(kScratchBytes, 2);
  return f.size;
}

// The piano has no pedal wrapper, so its base is 8 allocations instead of 9. A streamed source
// adds one ring for each main and auxiliary voice, one command ring, and four auxiliary arrays if
// there are auxiliary voices. With 32 voices and 4 auxiliaries that is 8 + 36 + 1 + 4 = 49
// allocations.
dsp::StorageSize piano_storage(const PianoDescription& d, std::uint64_t voices) {
  Figure f;
  f.add(sizeof(PianoInstrument), 1);
  f.add_times(voices, sizeof(PianoVoice) + kPoolBytesPerVoice, 5);
  f.add(kScratchBytes, 2);
  if (d.source.kind == PianoSourceKind::Streamed && d.source.streamed) {
    const StreamedPianoBank& bank = *d.source.streamed;
    const std::uint64_t aux = bank.auxiliaries() ? bank.auxiliaries()->total_voices() : 0;
    const std::uint64_t slots = voices + aux;
    std::uint64_t ring_records = 0;
    // Saturated before it reaches add_times, which saturates again, so an overflowing record count
    // ends as the largest byte figure and not as a small wrapped one.
    if (__builtin_mul_overflow(slots, stream_ring_capacity(bank.config().tail_ring_frames_per_voice), &ring_records))
      ring_records = UINT64_MAX;
    f.add_times(ring_records, sizeof(TailRecord), slots);
    f.add_times(stream_ring_capacity(bank.config().command_capacity), sizeof(std::uint64_t), 1);
    // Without auxiliary voices the arrays are not charged at all, neither bytes nor allocations.
    f.add_times(aux, sizeof(PianoAuxVoice), aux == 0 ? 0 : 4);
  }
  return f.size;
}

}  // namespace

// build_in_budget reserves exactly this figure before constructing, so a model that gains an
// allocation or a larger voice table needs its entry changed along with it.
dsp::StorageSize storage_size(const InstrumentDescription& description) noexcept {
  const std::uint64_t voices = voice_count(description).value_or(0);
  return std::visit(Overloaded{
                        [&](const PianoDescription& d) { return piano_storage(d, voices); },
                        [&](const SubtractiveDescription&) { return model_storage<SubtractiveInstrument, SubtractiveVoice>(voices); },
                        [&](const AdditiveDescription&) { return model_storage<AdditiveInstrument, AdditiveVoice>(voices); },
                        [&](const FmDescription&) { return model_storage<FmInstrument, FmVoice>(voices); },
                        [&](const PluckDescription&) { return model_storage<PluckInstrument, PluckVoice>(voices); },
                        [&](const GuitarDescription&) { return model_storage<GuitarInstrument, GuitarVoice>(voices); },
                        [&](const SamplerDescription&) { return model_storage<SamplerInstrument, SamplerVoice>(voices); },
                        [](const GuitarStringDescription&) {
                          return Figure{}.add(sizeof(GuitarStringInstrument) + sizeof(SustainPedalWrapper), 2).size;
                        },
                        // Its storage is the modular runtime's own reservation.
                        [](const ModularDescription&) { return dsp::StorageSize{}; },
                    },
                    description);
}

// Confirms that the samples a description plays were admitted to this very budget. Descriptions
// that carry no samples pass, including the modal piano.
std::expected<void, ResourceAdmissionError> check_admitted(const InstrumentDescription& description,
                                                           const ResourcePool& pool) {
  const auto unadmitted = std::unexpected(ResourceAdmissionError::of(ResourceAdmissionError::Kind::UnadmittedAssets));
  if (const auto* sampler = std::get_if<SamplerDescription>(&description)) {
    if (!in_budget(sampler->sample, pool)) return unadmitted;
    return {};
  }
  const auto* piano = std::get_if<PianoDescription>(&description);
  if (!piano || piano->source.kind == PianoSourceKind::Modal) return {};
  // Counted so that a sampled piano whose bank is absent or empty is refused; without the count,
  // both loops would simply find nothing to object to.
  std::size_t samples = 0;
  if (piano->source.resident) {
    for (const ResidentLayer& layer : piano->source.resident->layers) {
      if (!in_budget(layer.sample, pool)) return unadmitted;
      ++samples;
    }
  }
  if (piano->source.streamed) {
    for (const StreamedAsset& asset : piano->source.streamed->assets()) {
      if (!in_budget(asset.prefix, pool)) return unadmitted;
      ++samples;
    }
  }
  if (samples == 0) return unadmitted;
  return {};
}

// Missing data is reported before admission is judged, and the reservation precedes construction,
// so an instrument too large for the budget is refused before its model is built.
InstrumentBuildResult build_in_budget(const InstrumentDescription& description, const ResourcePool& pool,
                                      float sample_rate) {
  if (std::holds_alternative<ModularDescription>(description)) return build(description, &pool, sample_rate);
  if (auto missing = unavailable(description)) return std::unexpected(InstrumentBuildError::unavailable(*missing));
  if (auto admitted = check_admitted(description, pool); !admitted)
    return std::unexpected(InstrumentBuildError::of(admitted.error()));
  const dsp::StorageSize size = storage_size(description);
  auto reservation = pool.reserve(size.bytes, size.allocations);
  if (!reservation) return std::unexpected(InstrumentBuildError::of(ResourceAdmissionError::from_storage(reservation.error())));
  // The pool is left out because build refuses one for these models; the reservation made above
  // covers them and is handed to the finished instrument.
  auto built = build(description, nullptr, sample_rate);
  if (!built) return built;  // the reservation goes back with it
  (*built)->keep_storage(std::move(*reservation));
  return built;
}

namespace {

// Returns the check to run against a budget before building, or an empty function for models with
// nothing to admit, so a caller has to test it before calling. Capturing the shared description
// also keeps the raw `modular` pointer valid for as long as the callback lives.
std::function<std::expected<void, ResourceAdmissionError>(const dsp::SynthesisMemoryBudget&)> pool_admission(
    const std::shared_ptr<const InstrumentDescription>& shared) {
  using Check = std::function<std::expected<void, ResourceAdmissionError>(const dsp::SynthesisMemoryBudget&)>;
  // A modular program built inside a budget: its source payloads, then its
  // contents and its block, each carry a reservation of it.
  if (const auto* modular = std::get_if<ModularDescription>(shared.get()))
    return Check([shared, modular](const dsp::SynthesisMemoryBudget& budget) -> std::expected<void, ResourceAdmissionError> {
      const SharedProgram& program = *modular->program;
      if (auto assets = program->check_pool_admission(budget.identity()); !assets) return assets;
      // The program's contents and its block are tested separately; a reservation that is absent
      // or belongs to another budget refuses the whole program.
      if (!program->reservation || program->reservation->budget_identity() != budget.identity() ||
          program.block_budget() != budget.identity())
        return std::unexpected(ResourceAdmissionError::of(ResourceAdmissionError::Kind::UnadmittedPreparation));
      return {};
    });
  if (!std::holds_alternative<SamplerDescription>(*shared) && !std::holds_alternative<PianoDescription>(*shared))
    return {};
  return Check([shared](const dsp::SynthesisMemoryBudget& budget) { return check_admitted(*shared, budget); });
}

}  // namespace

// Missing data is refused here, when the track is described, so the build callback later meets
// only admission and construction errors.
std::expected<TrackDescription, InstrumentBuildError> track(InstrumentDescription description, float level,
                                                            std::optional<std::vector<ScheduledNote>> notes) {
  if (auto missing = unavailable(description)) return std::unexpected(InstrumentBuildError::unavailable(*missing));
  TrackDescription out;
  out.kind = static_cast<std::uint32_t>(instrument_kind(description));
  out.level = level;
  out.notes = std::move(notes);
  // Has to run before the description is moved into shared storage below, since it reads the
  // program through it.
  if (const auto* modular = std::get_if<ModularDescription>(&description)) {
    const ModularProgram& program = **modular->program;
    out.oversampling_quality = ModularInstrument::quality_index(program);
    out.oversampling_delay = ModularInstrument::latency_word(program);
  }
  auto shared = std::make_shared<const InstrumentDescription>(std::move(description));
  // Shared between the track and its build callback, so that whoever holds the track can read,
  // after a build, why the modal piano took the place of the sampled one. Empty means no
  // replacement happened.
  auto substitute = std::make_shared<std::optional<std::string>>();
  out.substitute = substitute;
  out.pool_admission = pool_admission(shared);
  out.build = [shared, substitute](float rate, const dsp::SynthesisMemoryBudget* budget) -> TrackInstrumentResult {
    // The callback may run more than once, and a reason left by an earlier build must not describe
    // this one.
    substitute->reset();
    auto built = budget ? build_in_budget(*shared, *budget, rate) : build(*shared, nullptr, rate);
    if (built) return std::move(*built);
    // The engine's track builder carries admission errors only. A sampled
    // piano that could not start (its streaming worker hit a thread or
    // memory limit) must not take the process down: the track gets the
    // modal piano with the same settings, and the reason is logged.
    if (built.error().kind == InstrumentBuildError::Kind::Construction) {
      if (const auto* piano = std::get_if<PianoDescription>(shared.get())) {
        sync::log::warn("corvina::synth::instrument::factory",
                        sync::fill("{}; building the modal piano for this track", built.error().text()));
        // Copied because the shared description is const. Only the source changes, so a later call
        // of the callback tries the sampled piano again.
        PianoDescription modal = *piano;
        modal.source = PianoSource::modal();
        const InstrumentDescription modal_description(modal);
        // Inside a budget the modal piano gets a fresh reservation sized for its own storage; the
        // one for the sampled piano was released when its failed build returned.
        auto fallback = budget ? build_in_budget(modal_description, *budget, rate) : build(modal_description, nullptr, rate);
        if (fallback) {
          *substitute = built.error().text();
          return std::move(*fallback);
        }
      }
    }
    sync::ensure(built.error().kind == InstrumentBuildError::Kind::Admission,
                 "track instrument kind was checked when the track was described");
    return std::unexpected(built.error().admission);
  };
  return out;
}

}  // namespace instrument_factory

}  // namespace corvina::synth
