#pragma once
// Engine error types with their fixed texts (`text()`) and, where fatal
// assertions or user texts show them, their debug forms (`debug()`).
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "dsp/memory/resources.hpp"

namespace corvina::synth {

// Debug forms of the budget's errors (a unit variant prints its name, a
// record its fields in braces). Any thread; allocates the text.
std::string_view debug_form(dsp::StorageLayoutError error) noexcept;
std::string debug_form(const dsp::ResourceLimits& limits);
std::string debug_form(const dsp::StorageLimitExceeded& limit);  // LimitExceeded { required, retained, limits }
std::string debug_form(const dsp::SynthesisStorageError& error);

// Building inside a synthesis memory budget.
struct ResourceAdmissionError {
  enum class Kind : std::uint8_t {
    Layout,
    LimitExceeded,
    UnsupportedInstrument,
    UnadmittedAssets,
    UnadmittedPreparation,
  };
  Kind kind = Kind::Layout;
  dsp::StorageLayoutError layout = dsp::StorageLayoutError::InvalidShape;  // Layout only
  dsp::StorageLimitExceeded limit{};                                       // LimitExceeded only

  static ResourceAdmissionError from_layout(dsp::StorageLayoutError e) { return {Kind::Layout, e, {}}; }
  static ResourceAdmissionError from_storage(const dsp::SynthesisStorageError& e);
  static ResourceAdmissionError of(Kind k) { return {k, dsp::StorageLayoutError::InvalidShape, {}}; }

  std::string text() const;
  std::string debug() const;
  friend bool operator==(const ResourceAdmissionError&, const ResourceAdmissionError&) = default;
};

// An instrument's answer to an observation probe.
enum class ProbeErrorKind : std::uint8_t {
  Unsupported,
  EmptySelection,
  UnavailableAddress,
  VoiceNotAudible,
  NoteNotRendered,
  ActivationsExhausted,
};
struct ProbeError {
  ProbeErrorKind kind = ProbeErrorKind::Unsupported;
  std::uint8_t address = 0;  // UnavailableAddress only
  std::string text() const;
  friend bool operator==(const ProbeError&, const ProbeError&) = default;
};

// Errors of the mapping-continuation operations of an instrument.
struct MappingContinuationError {
  enum class Kind : std::uint8_t {
    UnsupportedInstrument,
    IncompatibleTopology,
    WrongSource,
    IncompatibleRuntime,
    InvalidControls,
    Resource,
  };
  Kind kind = Kind::UnsupportedInstrument;
  ResourceAdmissionError resource{};  // Resource only
  std::string text() const;
  friend bool operator==(const MappingContinuationError&, const MappingContinuationError&) = default;

  // The one-byte code of the error table: 0..4 the storage errors (a layout
  // error is 0 with its kind as payload), 5..9 the kinds above; 10 is success
  // and has no error. of_code reads a code back (any other code gives 5).
  static constexpr std::uint8_t kSuccess = 10;
  std::uint8_t code() const noexcept;
  std::uint8_t layout_kind() const noexcept { return static_cast<std::uint8_t>(resource.layout); }
  static MappingContinuationError of_code(std::uint8_t code, std::uint8_t layout_kind = 0) noexcept;
  static MappingContinuationError of(Kind kind) noexcept { return {kind, {}}; }
  static MappingContinuationError of_layout(dsp::StorageLayoutError e) noexcept {
    return {Kind::Resource, ResourceAdmissionError::from_layout(e)};
  }
};

// The 19 work dimensions; their names are also their display form.
enum class WorkDimension : std::uint8_t {
  GraphSamples,
  NodeEvaluations,
  CableEvaluations,
  ParameterSlots,
  SvfSteps,
  LadderSteps,
  FmSteps,
  WavetableSteps,
  MomentSteps,
  MomentCandidateLimit,
  MomentComponentLimit,
  AdditiveSteps,
  EnvelopeSteps,
  MorphSteps,
  SampleSteps,
  GrainSteps,
  UnisonSteps,
  SlewSteps,
  NoiseSteps,
};
inline constexpr std::size_t kWorkDimensions = 19;
std::string_view name(WorkDimension dimension) noexcept;

struct GraphWorkViolation {
  WorkDimension dimension = WorkDimension::GraphSamples;
  std::uint64_t limit = 0;
  std::uint64_t proposed = 0;
  std::string debug() const;
  friend bool operator==(const GraphWorkViolation&, const GraphWorkViolation&) = default;
};

struct WorkBudgetError {
  enum class Kind : std::uint8_t { Violation, UnmodelledTrack };
  Kind kind = Kind::Violation;
  GraphWorkViolation violation{};  // Violation only
  std::size_t track = 0;           // UnmodelledTrack only
  std::string text() const;
  friend bool operator==(const WorkBudgetError&, const WorkBudgetError&) = default;
};

// MPE zone configuration (the storage kinds 0..4 travel as their text).
struct MpeConfigError {
  enum class Kind : std::uint8_t { Storage = 0, Input = 5, RepeatedInput = 6, SharedTrack = 7, UnfitTrack = 8,
                                   MemberCounts = 9 };
  Kind kind = Kind::Input;
  std::uint64_t first = 0;   // 5, 6, 8 input; 7 track; 9 lower
  std::uint64_t second = 0;  // 8 track; 9 upper
  std::string storage{};     // 0
  std::string text() const;
};

// Errors of full engine construction. The payloads of the facilities not
// built here (effect buses, MPE zones, replacement) travel as their texts.
struct EngineBuildError {
  enum class Kind : std::uint8_t { MusicalTime, EffectBus, Mpe, Budget, Replacement, Storage };
  Kind kind = Kind::MusicalTime;
  std::string message;              // MusicalTime, EffectBus, Mpe, Replacement
  WorkBudgetError budget{};         // Budget
  ResourceAdmissionError storage{};  // Storage
  std::string text() const;
};

inline constexpr std::string_view kTempoOutOfRange = "tempo must be finite and in (0, 1000000] BPM";
inline constexpr std::string_view kPositionOutOfRange = "quarter-note position outside the supported finite range";

// Failures of the audio-file and audio-buffer utilities.
struct AudioBackendError {
  enum class Kind : std::uint8_t {
    IoError,
    DecodeError,
    EncodeError,
    UnsupportedSampleRate,
    InvalidInput,
    AllocationFailed,
    BackendUnavailable,
  };
  Kind kind = Kind::IoError;
  std::string message;            // text payload, or the context of AllocationFailed
  std::uint32_t rate = 0;         // UnsupportedSampleRate
  std::uint64_t requested_bytes = 0;  // AllocationFailed
  std::string text() const;
};

// Performance recordings and their replay; the value is the text's index.
enum class PerformanceRecordingError : std::uint8_t {
  SampleRate,
  Capacity,
  WriterActive,
  UnreadCommands,
  InvalidTake,
  RecordingGap,
  PortableLimit,
  InvalidFile,
  UnsupportedVersion,
  ReplayRate,
  ReplayBlock,
  ReplaySlots,
  ReplacementRefused,
  RenderingStopped,
};
std::string_view text(PerformanceRecordingError error) noexcept;

}  // namespace corvina::synth
