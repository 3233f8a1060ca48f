#pragma once
// The observation probe of a modular instrument: up to eight graph signals
// and node parameters of one selected voice, with the authored and effective
// values of those parameters. Plain values; the reads are on the instrument.
// The instrument contract carries them, so this header stays free of it:
// identities are the contract's 64-bit note identities.
#include <array>
#include <cstdint>

namespace corvina::synth {

struct ProbeSelector {
  enum class Kind : std::uint8_t { NewestSounding = 0, Index = 1, Identity = 2 };
  Kind kind = Kind::NewestSounding;
  std::uint8_t index = 0;  // Index: the single voice is 0
  std::uint64_t identity = 0;  // Identity: the note identity
};

struct ProbeAddress {
  enum class Kind : std::uint8_t { None = 0, Signal = 1, Parameter = 2 };
  Kind kind = Kind::None;
  std::int32_t node = 0;         // Signal: the node's id
  std::uint8_t output = 0;       // Signal: its output port
  std::uint64_t parameter = 0;   // Parameter: the packed parameter key

  static constexpr ProbeAddress signal(std::int32_t node, std::uint8_t output) noexcept {
    return {Kind::Signal, node, output, 0};
  }
  static constexpr ProbeAddress of_parameter(std::uint64_t packed) noexcept { return {Kind::Parameter, 0, 0, packed}; }
};

struct ProbeRequest {
  ProbeSelector voice{};
  std::array<ProbeAddress, 8> addresses{};
};

// Precision codes of the authored and effective values.
inline constexpr std::uint32_t kProbeBinary32 = 0;
inline constexpr std::uint32_t kProbeBinary64 = 1;
inline constexpr std::uint32_t kProbeNone = 2;

struct ProbeValue {
  std::uint32_t mirror_tag = 2;  // 2: empty address; 1: a binary64 node with a binary32 mirror entry; else 0
  float mirror = 0.0f;
  std::uint32_t authored_precision = kProbeNone;
  float authored32 = 0.0f;
  double authored64 = 0.0;
  std::uint32_t effective_precision = kProbeNone;
  float effective32 = 0.0f;
  double effective64 = 0.0;
  double sampled = 0.0;
  bool sampled_binary64 = false;
};

struct ProbeHeader {
  std::uint8_t note_kind = 0;  // 0 key note, 1 identified note
  std::uint64_t identity = 0;  // the identified note's identity
  bool released = false;
  std::array<std::uint8_t, 2> hold{};  // key held, hold flag
};

struct ProbeSnapshot {
  ProbeHeader header{};
  std::array<ProbeValue, 8> values{};
  std::uint64_t activation_count = 0;
  std::uint8_t quality = 0;
};

// The binary32 narrowing: presence words (2 in the first for an empty
// address), authored, effective and sampled values.
struct CompactProbeValue {
  std::uint32_t authored_present = 2;
  float authored = 0.0f;
  std::uint32_t effective_present = 0;
  float effective = 0.0f;
  float sampled = 0.0f;
};

struct CompactProbeSnapshot {
  ProbeHeader header{};
  std::array<CompactProbeValue, 8> values{};
  std::uint64_t activation_count = 0;
  std::uint8_t quality = 0;
};

CompactProbeSnapshot narrow(const ProbeSnapshot& snapshot) noexcept;

}  // namespace corvina::synth
