#pragma once
// Builds engine tracks over test instruments and keeps a pointer to each
// instrument so tests can inspect what reached it.
#include <memory>
#include <vector>

#include "test_instrument.hpp"
#include "synth/engine/track_set.hpp"

namespace corvina::synth::testing_support {

struct TestTracks {
  // Filled when the engine builds the tracks (the engine owns the instruments).
  std::vector<TestInstrument*> instruments;

  TrackDescription track(TestInstrumentOptions options = {}, float level = 1.0f, std::uint32_t kind = 6) {
    const std::size_t index = slots_++;
    instruments.resize(slots_, nullptr);
    TrackDescription d;
    d.kind = kind;
    d.level = level;
    d.build = [this, index, options](float rate, const dsp::SynthesisMemoryBudget*) -> TrackInstrumentResult {
      auto instrument = std::make_unique<TestInstrument>(rate, options);
      instruments[index] = instrument.get();
      return std::unique_ptr<Instrument>(std::move(instrument));
    };
    return d;
  }

  TestInstrument& operator[](std::size_t i) const { return *instruments.at(i); }

 private:
  std::size_t slots_ = 0;
};

}  // namespace corvina::synth::testing_support
