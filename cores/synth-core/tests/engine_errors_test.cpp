/*
 * Pins the wording of the engine's error types: errors are built by hand, asked for their text and
 * compared whole with a literal. No engine, audio backend or recorder runs, so a failure means
 * that a message changed, not that a check behaved differently.
 */
#include <gtest/gtest.h>

#include "synth/instrument/errors.hpp"

namespace corvina::synth {
namespace {

TEST(EngineErrors, ResourceAdmissionTexts) {
  using K = ResourceAdmissionError::Kind;
  // The storage case passes limits, retained and required, while debug() prints them in reverse
  // order. Its figures are a genuine refusal by bytes: 90 retained + 20 required = 110 > 100,
  // though 1 + 1 allocations just meet the limit of 2.
  const struct {
    ResourceAdmissionError error;
    const char* text;
    const char* debug;
  } cases[] = {
      {ResourceAdmissionError::from_layout(dsp::StorageLayoutError::CapacityOverflow),
       "synthesis storage exceeds an addressable allocation layout", "Layout(CapacityOverflow)"},
      {ResourceAdmissionError::from_layout(dsp::StorageLayoutError::InvalidShape),
       "synthesis storage does not match a valid construction shape", "Layout(InvalidShape)"},
      {ResourceAdmissionError::from_storage(
           dsp::SynthesisStorageError{dsp::StorageLimitExceeded{{100, 2}, {90, 1}, {20, 1}}}),
       "synthesis memory budget exceeded",
       "LimitExceeded { required: StorageSize { bytes: 20, allocations: 1 }, retained: StorageSize { bytes: 90, "
       "allocations: 1 }, limits: ResourceLimits { maximum_bytes: 100, maximum_allocations: 2 } }"},
      {ResourceAdmissionError::of(K::UnsupportedInstrument),
       "this instrument has no admitted synthesis storage layout", "UnsupportedInstrument"},
      {ResourceAdmissionError::of(K::UnadmittedAssets),
       "prepared source payloads have not been admitted to this resource pool", "UnadmittedAssets"},
      {ResourceAdmissionError::of(K::UnadmittedPreparation),
       "compiled patch and document have not been admitted to this resource pool", "UnadmittedPreparation"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(EngineErrors, ProbeAndBackendTexts) {
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((ProbeError{ProbeErrorKind::UnavailableAddress, 17}.text()), "graph probe address 17 is unavailable");
  EXPECT_EQ((ProbeError{ProbeErrorKind::ActivationsExhausted}.text()), "voice activation identities are exhausted");
  // The kinds share one set of fields and print different ones: here the name and the last field,
  // below the third field as the rate, then the string alone.
  AudioBackendError alloc{AudioBackendError::Kind::AllocationFailed, "tail ring", 0, 4096};
  EXPECT_EQ(alloc.text(), "audio allocation failed for tail ring (4096 bytes requested)");
  AudioBackendError rate{AudioBackendError::Kind::UnsupportedSampleRate, "", 7, 0};
  EXPECT_EQ(rate.text(), "unsupported sample rate: 7");
  AudioBackendError decode{AudioBackendError::Kind::DecodeError, "bad page", 0, 0};
  EXPECT_EQ(decode.text(), "decode failed: bad page");
}

TEST(EngineErrors, BuildErrorTexts) {
  EngineBuildError tempo;
  tempo.kind = EngineBuildError::Kind::MusicalTime;
  tempo.message = std::string(kTempoOutOfRange);
  EXPECT_EQ(tempo.text(), "invalid musical time: tempo must be finite and in (0, 1000000] BPM");
  EngineBuildError storage;
  storage.kind = EngineBuildError::Kind::Storage;
  // Default figures suffice because text() prints none. The nested error's wording comes through
  // without a prefix, unlike the tempo message above.
  storage.storage = ResourceAdmissionError::from_storage(dsp::SynthesisStorageError{dsp::StorageLimitExceeded{}});
  EXPECT_EQ(storage.text(), "synthesis memory budget exceeded");
  MappingContinuationError resource{MappingContinuationError::Kind::Resource,
                                    ResourceAdmissionError::of(ResourceAdmissionError::Kind::UnadmittedAssets)};
  EXPECT_EQ(resource.text(), "prepared source payloads have not been admitted to this resource pool");
}

TEST(EngineErrors, RecordingTextsKeepTheirSpacing) {
  // The comparison is exact, so putting a space before the 8 or the 16384 on one side alone fails
  // the test.
  EXPECT_EQ(text(PerformanceRecordingError::SampleRate), "recording sample rate must be8..=384kHz");
  EXPECT_EQ(text(PerformanceRecordingError::Capacity), "recording capacity exceeds16384 commands");
  EXPECT_EQ(text(PerformanceRecordingError::RenderingStopped),
            "DSP rendering stopped after a committed frame and command prefix");
}

}  // namespace
}  // namespace corvina::synth
