#pragma once
// Source programs: note sequences the engine plays by itself on tracks it
// owns. While a program owns tracks they are reserved: control-side input
// that would change them refuses the render call, scheduled records for them
// are dropped. The output renderer holds the program state; each call takes
// an event block from the current program's timeline (prepared before the
// call, committed by the scheduler after it).
//
// Section index:
//   errors       SourceProgramError and its texts
//   port         SourceProgramPort (shared with the control side)
//   program      SourceProgram (built on the control side)
//   output side  SourceProgramOutput: reserved tracks, block slot, publication
//                preflight and commit (audio thread; no alloc, no lock)
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rhythm/timeline.hpp"
#include "synth/instrument/commands.hpp"

namespace corvina::synth {

class SynthEngine;

inline constexpr std::size_t kReservedTrackSlots = 256;
inline constexpr std::size_t kSourceSilenceLimit = 64;

// Tags 0..19 are the track replacement errors; these are the source
// program's own.
struct SourceProgramError {
  enum class Kind : std::uint8_t {
    CallbackLimits = 20,
    EngineRate = 21,
    Tracks = 22,
    CommandOutsideTracks = 23,
    LegacyNotes = 24,
    Timeline = 25,
    RecordingPreparation = 26,
    OtherEngine = 27,
    Generation = 28,
    GenerationExhausted = 29,
    BlockBudget = 30,
    ReservedTrack = 31,
    CursorRejected = 32,
    NotEnabled = 33,
    OutputStopped = 34,
    Superseded = 35,
  };
  Kind kind = Kind::NotEnabled;
  std::uint64_t expected = 0;  // Generation
  std::uint64_t actual = 0;    // Generation
  std::string text() const;
  bool operator==(const SourceProgramError&) const = default;
};

// The port status values the renderer sets; once set they stay.
enum class SourcePortStatus : std::uint8_t { Running = 0, BlockBudget = 1, CursorRejected = 2, ReservedTrack = 3 };

// The text of the error a status stands for (30, 32, 31); none while running.
std::optional<std::string_view> port_status_text(SourcePortStatus status) noexcept;

// Shared with the control side: single writer (the audio side), release
// stores; readers load with acquire.
struct SourceProgramPort {
  std::atomic<std::uint64_t> generation{0};
  std::array<std::atomic<std::uint64_t>, 3> progress{};
  std::atomic<std::uint8_t> running{0};
  std::atomic<std::uint8_t> status{0};

  SourcePortStatus current_status() const noexcept {
    return static_cast<SourcePortStatus>(status.load(std::memory_order_acquire));
  }
  // Sticky: the first non-zero status stays.
  void set_status(SourcePortStatus s) noexcept {
    std::uint8_t zero = 0;
    status.compare_exchange_strong(zero, static_cast<std::uint8_t>(s), std::memory_order_acq_rel);
  }
};

using SourceEvent = rhythm::BlockEvent<EngineCommand>;
using SourceTimeline = rhythm::SourceTimeline<EngineCommand>;

// Built on the control side with its event buffer; owned by the output while
// current. The three progress figures are the cursor's absolute frame, its
// completed passes and its position in the pass.
struct SourceProgram {
  std::vector<std::uint8_t> tracks;
  std::vector<std::uint64_t> track_generations;
  SourceTimeline timeline;
  rhythm::CursorOwner owner;
  std::vector<SourceEvent> event_buffer = std::vector<SourceEvent>(256);
  std::optional<rhythm::SourceEventBlock> prepared;
  bool stopping = false;

  std::array<std::uint64_t, 3> progress() const noexcept {
    return {owner.cursor.absolute_frame, owner.cursor.cycles, owner.cursor.position};
  }
  bool running() const noexcept { return !owner.cursor.finished(); }
};

// What a replacement group carries for source programs.
struct SourcePublication {
  enum class Kind : std::uint8_t { Publish = 0, Remove = 1, Stop = 2 };
  std::uint64_t identity = 0;
  const SourceProgramPort* port = nullptr;
  std::uint64_t expected_generation = 0;
  std::unique_ptr<SourceProgram> program;  // after commit: the replaced one
  Kind kind = Kind::Publish;
};

// The parts of a group member a publication is checked against.
struct SourceMember {
  std::uint64_t track = 0;
  bool has_expected_generation = false;
  bool admitted = false;  // the member's own preflight passed
  std::uint64_t new_generation = 0;
};

struct SourceSilences {
  std::array<EngineCommand, kSourceSilenceLimit> commands{};
  std::uint64_t count = 0;
};

// The output renderer's source-program part.
class SourceProgramOutput {
 public:
  // control thread; allocates
  SourceProgramOutput(std::shared_ptr<SourceProgramPort> port, std::uint64_t identity);

  // audio thread; no alloc, no lock ---------------------------------------
  bool reserved(std::size_t track) const noexcept { return track < kReservedTrackSlots && reserved_[track]; }
  bool any_reserved() const noexcept { return any_reserved_; }
  // Whether applying `command` would change a reserved track.
  bool touches_reserved(const EngineCommand& command) const noexcept;
  const std::array<bool, kReservedTrackSlots>& reserved_table() const noexcept { return reserved_; }

  // The block of this call from the current program (none without one).
  // False when preparation failed; the port status is then set.
  bool prepare_block(std::uint64_t frames, std::uint64_t room) noexcept;
  bool block_pending() const noexcept { return block_ && !block_consumed_; }
  bool has_block() const noexcept { return block_.has_value(); }
  std::span<const SourceEvent> block_events() const noexcept;
  // After the call: moves the program's cursor over what was rendered and
  // applied, and publishes its progress. False when the cursor refused.
  bool commit_block(std::uint64_t completed_frames, std::uint64_t applied) noexcept;

  // Publication through a replacement group.
  std::expected<void, SourceProgramError> preflight(SourcePublication& publication,
                                                    std::span<const SourceMember> members, std::uint64_t frames,
                                                    const SynthEngine& engine) noexcept;
  std::expected<SourceSilences, SourceProgramError> commit(SourcePublication& publication,
                                                           std::span<const SourceMember> members,
                                                           SynthEngine& engine) noexcept;

  const std::shared_ptr<SourceProgramPort>& port() const noexcept { return port_; }
  std::uint64_t identity() const noexcept { return identity_; }
  std::uint64_t generation() const noexcept { return generation_; }
  const SourceProgram* current() const noexcept { return current_.get(); }

 private:
  // Marks the current program's and the members' tracks that still sound;
  // false when more than 64 do.
  bool sounding_tracks(std::span<const SourceMember> members, const SynthEngine& engine,
                       std::array<bool, kReservedTrackSlots>& marked, std::uint64_t& count) const noexcept;
  void publish_port() noexcept;

  std::array<bool, kReservedTrackSlots> reserved_{};
  bool any_reserved_ = false;
  std::shared_ptr<SourceProgramPort> port_;
  std::uint64_t identity_;
  std::uint64_t generation_ = 0;
  std::unique_ptr<SourceProgram> current_;
  std::optional<rhythm::SourceEventBlock> block_;
  bool block_consumed_ = false;
};

}  // namespace corvina::synth
