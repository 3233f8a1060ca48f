/*
 * Turns engine error values into text and converts mapping errors to and from a one-byte code. An
 * error record holds a kind plus payload fields, and its text() reads just the payload that
 * belongs to that kind. Storage failures travel outwards: from_storage turns one into a
 * ResourceAdmissionError, which mapping and engine-build errors embed and whose text they return
 * unchanged. The switches in text() and debug() have no default, so a kind without a case ends in
 * the empty string after the switch, and compilers can warn when a new kind is left out.
 */
#include "synth/instrument/errors.hpp"

#include "sync/text.hpp"

namespace corvina::synth {

std::string debug_form(const dsp::StorageLimitExceeded& limit) {
  return sync::fill("LimitExceeded { required: {}, retained: {}, limits: {} }", dsp::debug_form(limit.required),
                    dsp::debug_form(limit.retained), debug_form(limit.limits));
}

std::string_view debug_form(dsp::StorageLayoutError error) noexcept {
  return error == dsp::StorageLayoutError::CapacityOverflow ? "CapacityOverflow" : "InvalidShape";
}

std::string debug_form(const dsp::ResourceLimits& limits) {
  return sync::fill("ResourceLimits { maximum_bytes: {}, maximum_allocations: {} }", limits.maximum_bytes,
                    limits.maximum_allocations);
}

// A layout cause is wrapped as Layout(InvalidShape), while a limit cause is returned bare because
// its own form already starts with LimitExceeded. std::get throws if the variant holds neither
// alternative, so a new cause type needs its own branch here and in from_storage.
std::string debug_form(const dsp::SynthesisStorageError& error) {
  if (const auto* layout = std::get_if<dsp::StorageLayoutError>(&error.cause))
    return sync::fill("Layout({})", debug_form(*layout));
  return debug_form(std::get<dsp::StorageLimitExceeded>(error.cause));
}

ResourceAdmissionError ResourceAdmissionError::from_storage(const dsp::SynthesisStorageError& e) {
  if (const auto* layout = std::get_if<dsp::StorageLayoutError>(&e.cause)) return from_layout(*layout);
  // InvalidShape is only a filler here. It matches the filler used by of(), which matters because
  // the defaulted operator== compares layout for every kind, not just for Layout.
  return {Kind::LimitExceeded, dsp::StorageLayoutError::InvalidShape, std::get<dsp::StorageLimitExceeded>(e.cause)};
}

std::string ResourceAdmissionError::text() const {
  switch (kind) {
    case Kind::Layout:
      return std::string(dsp::text(layout));
    case Kind::LimitExceeded:
      return "synthesis memory budget exceeded";
    case Kind::UnsupportedInstrument:
      return "this instrument has no admitted synthesis storage layout";
    case Kind::UnadmittedAssets:
      return "prepared source payloads have not been admitted to this resource pool";
    case Kind::UnadmittedPreparation:
      return "compiled patch and document have not been admitted to this resource pool";
  }
  return {};
}

std::string ResourceAdmissionError::debug() const {
  switch (kind) {
    case Kind::Layout:
      return layout == dsp::StorageLayoutError::InvalidShape ? "Layout(InvalidShape)" : "Layout(CapacityOverflow)";
    case Kind::LimitExceeded:
      // Unlike text(), which gives a fixed sentence, this prints the required, retained and
      // maximum figures.
      return debug_form(limit);
    case Kind::UnsupportedInstrument:
      return "UnsupportedInstrument";
    case Kind::UnadmittedAssets:
      return "UnadmittedAssets";
    case Kind::UnadmittedPreparation:
      return "UnadmittedPreparation";
  }
  return {};
}

std::string ProbeError::text() const {
  switch (kind) {
    case ProbeErrorKind::Unsupported:
      return "instrument does not support modular probes";
    case ProbeErrorKind::EmptySelection:
      return "select at least one graph signal or parameter";
    case ProbeErrorKind::UnavailableAddress:
      return sync::fill("graph probe address {} is unavailable", address);
    case ProbeErrorKind::VoiceNotAudible:
      return "selected voice is not audible";
    case ProbeErrorKind::NoteNotRendered:
      return "selected note has not rendered yet";
    case ProbeErrorKind::ActivationsExhausted:
      return "voice activation identities are exhausted";
  }
  return {};
}

std::string MappingContinuationError::text() const {
  switch (kind) {
    case Kind::UnsupportedInstrument:
      return "mapping continuation requires a modular instrument";
    case Kind::IncompatibleTopology:
      return "mapping continuation requires the same DSP topology";
    case Kind::WrongSource:
      return "mapping continuation belongs to a different installed source";
    case Kind::IncompatibleRuntime:
      return "mapping continuation has an incompatible runtime owner or layout";
    case Kind::InvalidControls:
      return "mapping continuation contains invalid authored control updates";
    // The storage error speaks for itself, with no prefix to say that a mapping operation raised
    // it.
    case Kind::Resource:
      return resource.text();
  }
  return {};
}

std::uint8_t MappingContinuationError::code() const noexcept {
  // Kinds 0..4 become codes 5..9, so WrongSource (2) gives 7. Resource must be kept out of this
  // sum: its value 5 would give 10, which is kSuccess. Reordering Kind changes the codes and
  // breaks the match with of_code.
  if (kind != Kind::Resource) return static_cast<std::uint8_t>(5 + static_cast<std::uint8_t>(kind));
  switch (resource.kind) {
    case ResourceAdmissionError::Kind::Layout: return 0;
    case ResourceAdmissionError::Kind::LimitExceeded: return 1;
    case ResourceAdmissionError::Kind::UnsupportedInstrument: return 2;
    case ResourceAdmissionError::Kind::UnadmittedAssets: return 3;
    case ResourceAdmissionError::Kind::UnadmittedPreparation: return 4;
  }
  return 0;
}

// Inverse of code() for the kinds, but not for every payload: code 1 comes back with a zeroed
// limit record, so the byte figures are lost and the result may compare unequal to the original
// error.
MappingContinuationError MappingContinuationError::of_code(std::uint8_t code, std::uint8_t layout_kind) noexcept {
  using R = ResourceAdmissionError::Kind;
  switch (code) {
    case 0:
      // layout_kind counts for code 0 alone. 1 selects CapacityOverflow and any other value
      // InvalidShape.
      return of_layout(layout_kind == 1 ? dsp::StorageLayoutError::CapacityOverflow
                                        : dsp::StorageLayoutError::InvalidShape);
    case 1: return {Kind::Resource, ResourceAdmissionError::of(R::LimitExceeded)};
    case 2: return {Kind::Resource, ResourceAdmissionError::of(R::UnsupportedInstrument)};
    case 3: return {Kind::Resource, ResourceAdmissionError::of(R::UnadmittedAssets)};
    case 4: return {Kind::Resource, ResourceAdmissionError::of(R::UnadmittedPreparation)};
    case 6: return of(Kind::IncompatibleTopology);
    case 7: return of(Kind::WrongSource);
    case 8: return of(Kind::IncompatibleRuntime);
    case 9: return of(Kind::InvalidControls);
    // Code 5 lands here on purpose, together with unknown codes. So does 10, so a caller has to
    // test for kSuccess before calling.
    default: return of(Kind::UnsupportedInstrument);
  }
}

std::string_view name(WorkDimension dimension) noexcept {
  static constexpr std::string_view kNames[] = {
      "GraphSamples", "NodeEvaluations", "CableEvaluations", "ParameterSlots", "SvfSteps",
      "LadderSteps", "FmSteps", "WavetableSteps", "MomentSteps", "MomentCandidateLimit",
      "MomentComponentLimit", "AdditiveSteps", "EnvelopeSteps", "MorphSteps", "SampleSteps",
      "GrainSteps", "UnisonSteps", "SlewSteps", "NoiseSteps",
  };
  // This checks the count, not the order. Two swapped names would still compile and mislabel both
  // dimensions, so the table must follow the enum.
  static_assert(std::size(kNames) == kWorkDimensions, "one name per work dimension");
  const auto i = static_cast<std::size_t>(dimension);
  // A value outside the enum, such as 19, reads as GraphSamples instead of indexing past the
  // table.
  return i < kWorkDimensions ? kNames[i] : std::string_view("GraphSamples");
}

std::string GraphWorkViolation::debug() const {
  return sync::fill("GraphWorkViolation { dimension: {}, limit: {}, proposed: {} }", name(dimension), limit,
                    proposed);
}

std::string WorkBudgetError::text() const {
  if (kind == Kind::UnmodelledTrack) return sync::fill("track {} has no immutable graph work model", track);
  // The violation appears in its debug form, for example "GraphWorkViolation { dimension: FmSteps,
  // limit: 100, proposed: 150 }" after the colon.
  return sync::fill("current graph work already exceeds the proposed budget: {}", violation.debug());
}

std::string EngineBuildError::text() const {
  switch (kind) {
    case Kind::MusicalTime:
      return sync::fill("invalid musical time: {}", message);
    // These three kinds share one field and add no prefix, so message must already be a complete
    // sentence.
    case Kind::EffectBus:
    case Kind::Mpe:
    case Kind::Replacement:
      return message;
    case Kind::Budget:
      return budget.text();
    case Kind::Storage:
      return storage.text();
  }
  return {};
}

std::string AudioBackendError::text() const {
  switch (kind) {
    case Kind::IoError:
      return sync::fill("io error: {}", message);
    case Kind::DecodeError:
      return sync::fill("decode failed: {}", message);
    case Kind::EncodeError:
      return sync::fill("encode failed: {}", message);
    case Kind::UnsupportedSampleRate:
      return sync::fill("unsupported sample rate: {}", rate);
    case Kind::InvalidInput:
      return sync::fill("invalid input: {}", message);
    case Kind::AllocationFailed:
      // message names what the memory was for: "mix buffer" with 4096 gives "audio allocation
      // failed for mix buffer (4096 bytes requested)".
      return sync::fill("audio allocation failed for {} ({} bytes requested)", message, requested_bytes);
    case Kind::BackendUnavailable:
      return sync::fill("backend unavailable: {}", message);
  }
  return {};
}

// first and second change meaning with the kind. For UnfitTrack, 3 and 7 mean input 3 and track 7,
// while for MemberCounts they are the lower and upper counts.
std::string MpeConfigError::text() const {
  switch (kind) {
    case Kind::Storage: return storage;
    case Kind::Input: return sync::fill("MPE input {} is outside 0..16", first);
    case Kind::RepeatedInput: return sync::fill("MPE input {} is configured more than once", first);
    case Kind::SharedTrack: return sync::fill("MPE track {} is shared by multiple zones or inputs", first);
    case Kind::UnfitTrack:
      return sync::fill("MPE input {} track {} does not support independent notes and global expression", first,
                        second);
    case Kind::MemberCounts: return sync::fill("invalid MPE member counts: lower {}, upper {}", first, second);
  }
  return {};
}

std::string_view text(PerformanceRecordingError error) noexcept {
  // The texts are kept byte for byte, missing spaces included.
  static constexpr std::string_view kTexts[] = {
      "recording sample rate must be8..=384kHz",
      "recording capacity exceeds16384 commands",
      "recording writer is still active",
      "recording queue has unread commands",
      "take metadata, frame order or execution order is invalid",
      "take contains an explicit recording gap",
      "take exceeds the portable command/byte limit",
      "invalid or truncated performance file",
      "unsupported performance file version",
      "replay engine sample rate does not match the take",
      "replay block extends beyond the take or exhausts its frame clock",
      "replay block needs more preallocated command slots",
      "a saved graph replacement was refused; project replay cannot continue",
      "DSP rendering stopped after a committed frame and command prefix",
  };
  // The count is tied to RenderingStopped, value 13, hence 14 texts. An enumerator appended after
  // it would pass this check without a text and fall back to the first one, so move the assertion
  // to the new last value.
  static_assert(std::size(kTexts) == static_cast<std::size_t>(PerformanceRecordingError::RenderingStopped) + 1,
                "one text per recording error");
  const auto i = static_cast<std::size_t>(error);
  return i < std::size(kTexts) ? kTexts[i] : kTexts[0];
}

}  // namespace corvina::synth
