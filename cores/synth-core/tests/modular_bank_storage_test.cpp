// The storage size record of the modular voice bank.
#include <gtest/gtest.h>

#include <array>

#include "synth/modular/voice_bank/bank_storage.hpp"

namespace corvina::synth {
namespace {

TEST(ModularVoiceBankStorage, Sizes) {
  EXPECT_EQ(voice_storage::size_bytes_mono(4096), (VoiceStorageSize{4096, 1, false}));
  const std::array<std::uint64_t, 5> parts = {100, 0, 20, 3, 0};
  EXPECT_EQ(voice_storage::size_bytes_poly(parts), (VoiceStorageSize{123, 3, false}));
  const std::array<std::uint64_t, 5> huge = {~0ull, 1, 0, 0, 0};
  EXPECT_TRUE(voice_storage::size_bytes_poly(huge).overflow);
}

}  // namespace
}  // namespace corvina::synth
