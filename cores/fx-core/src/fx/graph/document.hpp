#pragma once
// Effect graph documents: a bus set of buses, each a small directed acyclic
// graph of effect nodes with weighted connections, and their validation
// ("compilation") into a processing order. Control side only: everything here
// may allocate and is never called on the audio thread.
//
// Sections: errors · kinds and settings · the document · compilation
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/memory/resources.hpp"

namespace corvina::fx {

// ---- errors -----------------------------------------------------------------

enum class EffectGraphErrorKind : std::uint8_t {
  Storage,
  Layout,
  Invalid,
  LimitExceeded,
  UnsupportedSchema,
  InvalidSampleRate,
  UnequalStereoLengths,
};

// The error of the whole effects path. `message` holds the Invalid message
// (a static text); `layout` and `storage` the wrapped causes.
struct EffectGraphError {
  EffectGraphErrorKind kind = EffectGraphErrorKind::Invalid;
  std::string_view message{};
  dsp::StorageLayoutError layout = dsp::StorageLayoutError::InvalidShape;
  dsp::SynthesisStorageError storage{};

  static EffectGraphError invalid(std::string_view message) { return {EffectGraphErrorKind::Invalid, message}; }
  static EffectGraphError of(EffectGraphErrorKind kind) { return {kind, {}}; }
  static EffectGraphError of_layout(dsp::StorageLayoutError error) {
    return {EffectGraphErrorKind::Layout, {}, error};
  }
  std::string text() const;
  friend bool operator==(const EffectGraphError& a, const EffectGraphError& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
      case EffectGraphErrorKind::Invalid: return a.message == b.message;
      case EffectGraphErrorKind::Layout: return a.layout == b.layout;
      case EffectGraphErrorKind::Storage: return a.storage == b.storage;
      default: return true;
    }
  }
};

// ---- kinds and settings -----------------------------------------------------

enum class EffectKind : std::uint8_t {
  input = 0,
  gain = 1,
  mixer = 2,
  equalizer = 3,
  echo = 4,
  reverb = 5,
  stereo_width = 6,
  linked_bus_dynamics = 7,
  compressor = 8,
  soft_clipper = 9,
  chorus = 10,
  phaser = 11,
};
inline constexpr std::size_t kEffectKindCount = 12;

enum class EqBandKind : std::uint8_t { peak = 0, low_shelf = 1, high_shelf = 2, lowpass = 3, highpass = 4 };
enum class SoftClipMode : std::uint8_t { cubic = 0, tanh = 1, hard = 2, asymmetric = 3 };

// A node kind with its settings; only the settings of `kind` are meaningful.
struct EffectNodeKind {
  EffectKind kind = EffectKind::input;
  EqBandKind mode_eq = EqBandKind::peak;
  SoftClipMode mode_clip = SoftClipMode::cubic;
  float maximum_delay_ms = 0.0f;
  std::uint32_t stages = 0;

  static EffectNodeKind plain(EffectKind k) { return {k}; }
  static EffectNodeKind equalizer(EqBandKind mode) { return {EffectKind::equalizer, mode}; }
  static EffectNodeKind echo(float maximum_delay_ms) {
    return {EffectKind::echo, EqBandKind::peak, SoftClipMode::cubic, maximum_delay_ms};
  }
  static EffectNodeKind soft_clipper(SoftClipMode mode) {
    return {EffectKind::soft_clipper, EqBandKind::peak, mode};
  }
  static EffectNodeKind phaser(std::uint32_t stages) {
    return {EffectKind::phaser, EqBandKind::peak, SoftClipMode::cubic, 0.0f, stages};
  }
  // Same kind and settings, the echo capacity compared bit for bit.
  bool same_settings(const EffectNodeKind& other) const noexcept;
};

// The kind's name as documents write it ("linked_bus_dynamics").
std::string_view kind_name(EffectKind kind) noexcept;
// Oldest schema version that may contain the kind.
std::uint32_t minimum_schema(EffectKind kind) noexcept;

enum class EffectParameterId : std::uint8_t {
  level = 0, pan = 1, frequency = 2, gain_db = 3, q = 4, delay_ms = 5, feedback = 6, mix = 7,
  damping_hz = 8, slew_ms = 9, ping_pong = 10, decay = 11, damping = 12, predelay_ms = 13,
  width = 14, compressor_enabled = 15, threshold_db = 16, ratio = 17, attack_ms = 18,
  release_ms = 19, knee_db = 20, makeup_db = 21, ceiling = 22, peak_release_ms = 23,
  drive_db = 24, lfo_rate_hz = 25, depth = 26, spread = 27, voices = 28, base_delay_ms = 29,
  max_depth_ms = 30,
};
inline constexpr std::size_t kEffectParameterIdCount = 31;
// The document key of an id ("predelay_ms").
std::string_view parameter_key(EffectParameterId id) noexcept;

// ---- the document -------------------------------------------------------------

struct EffectConnection {
  std::uint32_t source = 0;
  double gain = 1.0;
};

struct EffectNode {
  std::uint32_t id = 0;
  EffectNodeKind kind{};
  std::map<EffectParameterId, double> parameters{};
  std::vector<EffectConnection> inputs{};
};

inline constexpr std::size_t kGraphNodeLimit = 64;
inline constexpr std::uint64_t kGraphHistoryLimit = 67'108'864;    // 64 MiB
inline constexpr std::uint64_t kBusSetHistoryLimit = 134'217'728;  // 128 MiB

struct CompiledEffectGraph {
  struct Input {
    std::size_t source = 0;
    double gain = 0.0;
  };
  std::vector<std::size_t> order{};
  std::vector<std::vector<Input>> inputs{};
  std::size_t output = 0;
};

struct EffectGraph {
  std::uint32_t schema_version = 3;
  std::vector<EffectNode> nodes{};
  std::uint32_t output = 0;

  // control thread; may allocate
  std::expected<CompiledEffectGraph, EffectGraphError> compile() const;
  // Delay-line history bytes at a rate; called on a graph that compiled.
  // control thread; may allocate
  std::expected<std::uint64_t, EffectGraphError> history_bytes(float sample_rate) const;
};

struct EffectBusTarget {
  bool master = true;
  std::uint8_t track = 0;
  static EffectBusTarget master_bus() { return {true, 0}; }
  static EffectBusTarget track_bus(std::uint8_t index) { return {false, index}; }
  friend bool operator==(const EffectBusTarget&, const EffectBusTarget&) = default;
  // Master first, then tracks by index.
  friend bool operator<(const EffectBusTarget& a, const EffectBusTarget& b) {
    if (a.master != b.master) return a.master;
    return a.track < b.track;
  }
};

struct EffectBus {
  EffectBusTarget bus{};
  EffectGraph graph{};
};

struct EffectBusSet {
  std::vector<EffectBus> buses{};

  // control thread; may allocate
  std::expected<void, EffectGraphError> validate(std::size_t track_count) const;
  // validate, then the history of the whole set; the total history bytes.
  // control thread; may allocate
  std::expected<std::uint64_t, EffectGraphError> validate_storage(std::size_t track_count,
                                                                  float sample_rate) const;
};

// Rate rule shared by history sizing and descriptor fitting: finite and
// within 8000..=384000 Hz.
bool effect_rate_valid(float sample_rate) noexcept;

}  // namespace corvina::fx
