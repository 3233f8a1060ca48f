#pragma once
// Where a piano's voices get their sound. Each source has its own voice kind;
// the instrument around them is the same.
//   Modal    — the built-in modal piano, no data at all;
//   Resident — sampled layers held whole in memory (shared tables);
//   Streamed — the sample bank, attack prefixes resident, tails streamed.
// Cloning a source clones the shared handles, never the data.
#include <cstdint>
#include <memory>
#include <string_view>

namespace corvina::synth {

enum class PianoSourceKind : std::uint64_t { Modal = 0, Resident = 1, Streamed = 2 };

// Owned by the sampled-piano paths; only held here.
struct ResidentPianoTables;
class StreamedPianoBank;

struct PianoSource {
  PianoSourceKind kind = PianoSourceKind::Modal;
  std::shared_ptr<const ResidentPianoTables> resident;  // Resident only
  std::shared_ptr<const StreamedPianoBank> streamed;    // Streamed only

  static PianoSource modal() { return {}; }
  static PianoSource from_resident(std::shared_ptr<const ResidentPianoTables> tables) {
    return {PianoSourceKind::Resident, std::move(tables), nullptr};
  }
  static PianoSource from_streamed(std::shared_ptr<const StreamedPianoBank> bank) {
    return {PianoSourceKind::Streamed, nullptr, std::move(bank)};
  }
  // Sampled sources give every note-on a fresh voice; the modal piano
  // restarts the key's own voice.
  bool new_voice_per_note() const noexcept { return kind != PianoSourceKind::Modal; }
};

inline std::string_view piano_source_name(PianoSourceKind kind) noexcept {
  switch (kind) {
    case PianoSourceKind::Modal:
      return "modal";
    case PianoSourceKind::Resident:
      return "resident";
    case PianoSourceKind::Streamed:
      return "streamed";
  }
  return "unknown";
}

}  // namespace corvina::synth
