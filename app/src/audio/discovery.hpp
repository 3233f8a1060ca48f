#pragma once
// Piano bank discovery: find the bank on disk, check it completely and build
// the streamed piano, or hand back the built-in piano with the reason.
// Runs entirely on the caller's thread; nothing survives between calls.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "audio/progress.hpp"
#include "audio/streamed_link.hpp"
#include "synth/api/instruments.hpp"

namespace corvina::app {

struct PianoSource {
  enum class Kind { BuiltIn, ResidentSampled, Streamed };
  Kind kind = Kind::BuiltIn;
  std::shared_ptr<const StreamedBank> streamed;  // set for Streamed only

  // The instrument factory's form: the streamed bank shared, else the
  // built-in modal piano.
  synth::PianoSource synth_source() const;
};

struct ExternalManifestSource {
  std::string root;
  std::string manifest;
};
struct BuiltInSource {};
using BankSource = std::variant<ExternalManifestSource, BuiltInSource>;

struct BankLoading {
  std::string stage;
  std::uint8_t progress_percent = 0;
};
struct BankReady {
  BankSource source;
};
struct BankDegraded {
  std::string reason;
  BankSource source;
};
struct BankInvalid {
  std::string root;
  std::string reason;
};
using BankStatus = std::variant<BankLoading, BankReady, BankDegraded, BankInvalid>;

struct BankOutcome {
  PianoSource bank;
  std::string label;
  BankStatus status;

  // Ready from an external manifest, with the streamed bank.
  bool is_ready_streamed() const;
};

inline constexpr std::string_view kFallbackLabel = "velmora modal piano fallback";
// The real manifest is under 1 MiB; a larger one is refused unread, so a
// huge (or sparse) file cannot exhaust memory at every start.
inline constexpr std::uint64_t kMaxManifestBytes = 64u * 1024u * 1024u;
inline constexpr std::string_view kNotInstalledReason = "Salamander Grand V3 is not installed; using the built-in piano";

namespace bank_discovery {

// discovery thread; blocking. nullopt: cancelled.
std::optional<BankOutcome> resolve_bank_location(const BankProgress& progress, const CancelToken& cancel);
std::optional<BankOutcome> load_bank(std::string root, const BankProgress& progress, const CancelToken& cancel);

}  // namespace bank_discovery

}  // namespace corvina::app
