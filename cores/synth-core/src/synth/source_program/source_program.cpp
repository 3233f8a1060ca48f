/*
 * Turns the current source program's timeline into one event block per render call and moves its
 * cursor afterwards. prepare_block fills the program's own buffer, block_events exposes it for
 * merging, and commit_block advances the cursor and spends the block, so they run in that order
 * within a call. Progress and failures reach the control side through the atomics of the port.
 */
#include "synth/source_program/source_program.hpp"

#include <limits>

#include "sync/text.hpp"

namespace corvina::synth {

namespace {

constexpr std::string_view kBlockBudgetText = "source program event block exceeds the shared callback budget";
constexpr std::string_view kReservedTrackText = "legacy input attempted to mutate a track reserved by source programs";
constexpr std::string_view kCursorRejectedText = "source program cursor rejected its applied prefix";

}  // namespace

std::optional<std::string_view> port_status_text(SourcePortStatus status) noexcept {
  switch (status) {
    case SourcePortStatus::BlockBudget: return kBlockBudgetText;
    case SourcePortStatus::CursorRejected: return kCursorRejectedText;
    case SourcePortStatus::ReservedTrack: return kReservedTrackText;
    case SourcePortStatus::Running: break;
  }
  // Reached while running, and also by a byte outside the enum, since current_status casts the
  // stored value without a check.
  return std::nullopt;
}

std::string SourceProgramError::text() const {
  switch (kind) {
    case Kind::CallbackLimits: return "invalid source-program callback limits";
    case Kind::EngineRate: return "source program does not match the supplying engine rate";
    case Kind::Tracks: return "source program needs distinct, generation-bound physical tracks";
    case Kind::CommandOutsideTracks: return "source program contains a command outside its owned note tracks";
    case Kind::LegacyNotes: return "source-program tracks must have empty legacy note sequences";
    case Kind::Timeline: return "source program timeline or cursor preparation is invalid";
    case Kind::RecordingPreparation: return "source program structural recording preparation was refused";
    case Kind::OtherEngine: return "source program belongs to another engine";
    case Kind::Generation:
      return "source program generation differs: expected " + std::to_string(expected) + ", actual " +
             std::to_string(actual);
    case Kind::GenerationExhausted: return "source program generation is exhausted";
    case Kind::BlockBudget: return std::string(kBlockBudgetText);
    case Kind::ReservedTrack: return std::string(kReservedTrackText);
    case Kind::CursorRejected: return std::string(kCursorRejectedText);
    case Kind::NotEnabled: return "source programs were not enabled for this supplying output";
    case Kind::OutputStopped: return "the source program output has stopped";
    case Kind::Superseded: return "a later source publication superseded this request";
  }
  // A kind with no case above, such as a replacement error tag 0..19 cast to this type, gives an
  // empty text.
  return {};
}

SourceProgramOutput::SourceProgramOutput(std::shared_ptr<SourceProgramPort> port, std::uint64_t identity)
    : port_(std::move(port)), identity_(identity) {}

bool SourceProgramOutput::touches_reserved(const EngineCommand& command) const noexcept {
  const std::uint32_t kind = command.kind;
  // The raw number is compared before the cast, so kinds 0..8 are judged by their track field
  // alone; a track of 256 or more is not reserved.
  if (kind <= 8) return reserved(command.track);
  switch (static_cast<EngineCommandKind>(kind)) {
    case EngineCommandKind::MpeMessage:
    case EngineCommandKind::MpeReset:
      // An MPE command counts as touching as soon as one track is reserved, whatever its track
      // field holds.
      return any_reserved_;
    case EngineCommandKind::TrackEvent:
    case EngineCommandKind::TrackEnable:
      return reserved(command.track);
    default:
      return false;
  }
}

bool SourceProgramOutput::prepare_block(std::uint64_t frames, std::uint64_t room) noexcept {
  // The slot is cleared before any exit, so an earlier call's block can't be merged or committed
  // after a failed or empty preparation.
  block_.reset();
  block_consumed_ = false;
  if (!current_) return true;
  if (frames > std::numeric_limits<std::uint32_t>::max()) return false;
  SourceProgram& p = *current_;
  // The block is bounded by both the event buffer and the room left in the call: 256 slots with
  // room for 100 give 100.
  const std::size_t capacity = std::min<std::size_t>(p.event_buffer.size(), static_cast<std::size_t>(room));
  auto block = rhythm::SourceEventBlock::prepare<EngineCommand>(p.owner, p.timeline, frames,
                                                                 std::span(p.event_buffer).first(capacity));
  if (!block) {
    port_->set_status(SourcePortStatus::BlockBudget);
    return false;
  }
  block_ = *block;
  return true;
}

std::span<const SourceEvent> SourceProgramOutput::block_events() const noexcept {
  if (!block_ || !current_) return {};
  return std::span<const SourceEvent>(current_->event_buffer).first(static_cast<std::size_t>(block_->count));
}

bool SourceProgramOutput::commit_block(std::uint64_t completed_frames, std::uint64_t applied) noexcept {
  const bool pending = block_pending();
  // The block is spent before the cursor is tried, so a second commit in the same call returns
  // false without moving the cursor again.
  block_consumed_ = true;
  if (!pending || !current_) return false;
  SourceProgram& p = *current_;
  auto done = rhythm::SourceEventBlock::commit<EngineCommand>(p.owner, p.timeline, *block_, completed_frames, applied);
  if (!done) {
    port_->set_status(SourcePortStatus::CursorRejected);
    return false;
  }
  const auto progress = p.progress();
  for (std::size_t i = 0; i < 3; ++i) port_->progress[i].store(progress[i], std::memory_order_release);
  // Stored last, so a reader that acquires this value also sees the progress stored above. The
  // three figures are separate atomics and can be read halfway through an update.
  port_->running.store(done->running ? 1 : 0, std::memory_order_release);
  return true;
}

void SourceProgramOutput::publish_port() noexcept {
  port_->generation.store(generation_, std::memory_order_release);
  // Without a program the progress becomes 0, 0, 0 and running 0, which clears what a removed
  // program left in the port.
  const std::array<std::uint64_t, 3> progress = current_ ? current_->progress() : std::array<std::uint64_t, 3>{};
  for (std::size_t i = 0; i < 3; ++i) port_->progress[i].store(progress[i], std::memory_order_release);
  port_->running.store(current_ && current_->running() ? 1 : 0, std::memory_order_release);
}

}  // namespace corvina::synth
