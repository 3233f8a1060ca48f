#pragma once
// The noise generators: a 32-bit xorshift for white noise and xoshiro256++
// seeded through SplitMix64 for the shaped kinds. Any thread; no alloc.
#include <cstdint>

namespace corvina::synth {

// SplitMix64's finaliser.
constexpr std::uint64_t splitmix64_mix(std::uint64_t z) noexcept {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ULL;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
inline constexpr std::uint64_t kSplitMixGamma = 0x9e3779b97f4a7c15ULL;

// SplitMix64 as a stream: state += γ, then the finaliser.
struct SplitMix64 {
  std::uint64_t state = 0;
  constexpr std::uint64_t next() noexcept { return splitmix64_mix(state += kSplitMixGamma); }
};

struct Xoshiro256PlusPlus {
  std::uint64_t s[4] = {0, 0, 0, 0};

  // s_i = mix(seed + i·γ), i = 1..4 (the first four SplitMix64 outputs).
  static constexpr Xoshiro256PlusPlus seeded(std::uint64_t seed) noexcept {
    SplitMix64 sm{seed};
    Xoshiro256PlusPlus g;
    for (auto& word : g.s) word = sm.next();
    return g;
  }
  static constexpr std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }
  constexpr std::uint64_t next() noexcept {
    const std::uint64_t r = rotl(s[0] + s[3], 23) + s[0];
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return r;
  }
  // White sample in [−1, 1): the top 24 bits.
  float white() noexcept { return static_cast<float>(next() >> 40) * 0x1p-23f - 1.0f; }
};

// The white-noise node's generator: 32-bit xorshift (13, 17, 5).
struct WhiteNoiseNode {
  std::uint32_t state = 0;
  std::uint32_t identity = 0;

  static WhiteNoiseNode make(std::uint32_t identity) noexcept { return {identity, identity}; }
  void reset() noexcept { state = identity; }
  // Audio thread; no alloc, no lock. ((s >> 8)·2^−23 − 1) × level.
  float step(float level) noexcept {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return (static_cast<float>(state >> 8) * 0x1p-23f - 1.0f) * level;
  }
};

}  // namespace corvina::synth
