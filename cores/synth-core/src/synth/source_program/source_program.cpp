#include "synth/source_program/source_program.hpp"

#include <limits>

#include "sync/fatal.hpp"
#include "sync/text.hpp"
#include "synth/engine/engine.hpp"
#include "synth/schedule/scheduler.hpp"

namespace corvina::synth {

namespace {
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
}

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
  return {};
}

SourceProgramOutput::SourceProgramOutput(std::shared_ptr<SourceProgramPort> port, std::uint64_t identity)
    : port_(std::move(port)), identity_(identity) {}

bool SourceProgramOutput::touches_reserved(const EngineCommand& command) const noexcept {
  const std::uint32_t kind = command.kind;
  if (kind <= 8) return reserved(command.track);
  switch (static_cast<EngineCommandKind>(kind)) {
    case EngineCommandKind::MpeMessage:
    case EngineCommandKind::MpeReset:
      return any_reserved_;
    case EngineCommandKind::TrackEvent:
    case EngineCommandKind::TrackEnable:
      return reserved(command.track);
    default:
      return false;
  }
}

bool SourceProgramOutput::prepare_block(std::uint64_t frames, std::uint64_t room) noexcept {
  block_.reset();
  block_consumed_ = false;
  if (!current_) return true;
  if (frames > std::numeric_limits<std::uint32_t>::max()) return false;
  SourceProgram& p = *current_;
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
  port_->running.store(done->running ? 1 : 0, std::memory_order_release);
  return true;
}

bool SourceProgramOutput::sounding_tracks(std::span<const SourceMember> members, const SynthEngine& engine,
                                          std::array<bool, kReservedTrackSlots>& marked,
                                          std::uint64_t& count) const noexcept {
  marked.fill(false);
  if (current_) {
    for (const std::uint8_t t : current_->tracks) marked[t] = true;
  }
  for (const SourceMember& m : members) {
    sync::ensure(m.track < kReservedTrackSlots, "source-program member track within the reserved-track table");
    marked[m.track] = true;
  }
  count = 0;
  const auto& tracks = engine.tracks();
  for (std::size_t t = 0; t < kReservedTrackSlots; ++t) {
    if (!marked[t]) continue;
    const bool sounds = t < tracks.size() &&
                        (!tracks[t].instrument->is_idle() || tracks[t].alignment.holds_sound());
    marked[t] = sounds;
    if (sounds) ++count;
  }
  return count <= kSourceSilenceLimit;
}

std::expected<void, SourceProgramError> SourceProgramOutput::preflight(SourcePublication& publication,
                                                                        std::span<const SourceMember> members,
                                                                        std::uint64_t frames,
                                                                        const SynthEngine& engine) noexcept {
  using K = SourceProgramError::Kind;
  using PK = SourcePublication::Kind;
  if (publication.identity != identity_ || publication.port != port_.get()) {
    return std::unexpected(SourceProgramError{K::OtherEngine});
  }
  if (publication.expected_generation != generation_) {
    return std::unexpected(SourceProgramError{K::Generation, publication.expected_generation, generation_});
  }
  if (generation_ == kMaxU64 && publication.kind != PK::Stop) {
    return std::unexpected(SourceProgramError{K::GenerationExhausted});
  }
  std::uint64_t sounding = 0;
  if (publication.kind != PK::Stop) {
    std::array<bool, kReservedTrackSlots> marked;
    if (!sounding_tracks(members, engine, marked, sounding)) return std::unexpected(SourceProgramError{K::Tracks});
  }
  switch (publication.kind) {
    case PK::Remove:
      if (!members.empty() || publication.program) return std::unexpected(SourceProgramError{K::Tracks});
      return {};
    case PK::Stop:
      if (publication.program || !members.empty() || !current_) {
        return std::unexpected(SourceProgramError{K::NotEnabled});
      }
      return {};
    case PK::Publish:
      break;
  }
  if (!publication.program) return std::unexpected(SourceProgramError{K::Timeline});
  SourceProgram& p = *publication.program;
  if (members.size() != p.tracks.size()) return std::unexpected(SourceProgramError{K::Tracks});
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].track != p.tracks[i] || !members[i].has_expected_generation || !members[i].admitted) {
      return std::unexpected(SourceProgramError{K::Tracks});
    }
  }
  const std::uint64_t room = kCallbackEventBudget > sounding ? kCallbackEventBudget - sounding : 0;
  const std::size_t capacity = std::min<std::size_t>(p.event_buffer.size(), static_cast<std::size_t>(room));
  auto block = rhythm::SourceEventBlock::prepare<EngineCommand>(p.owner, p.timeline, frames,
                                                                 std::span(p.event_buffer).first(capacity));
  if (!block) return std::unexpected(SourceProgramError{K::BlockBudget});
  p.prepared = *block;
  return {};
}

std::expected<SourceSilences, SourceProgramError> SourceProgramOutput::commit(SourcePublication& publication,
                                                                               std::span<const SourceMember> members,
                                                                               SynthEngine& engine) noexcept {
  using K = SourceProgramError::Kind;
  SourceSilences silences;
  if (publication.kind == SourcePublication::Kind::Stop) {
    if (!current_) return std::unexpected(SourceProgramError{K::NotEnabled});
    SourceProgram& p = *current_;
    if (!p.stopping) {
      if (p.owner.applied_prefix == kMaxU64) return std::unexpected(SourceProgramError{K::CursorRejected});
      ++p.owner.applied_prefix;
      p.stopping = true;
      p.owner.cursor.request_stop();
    }
    publish_port();
    return silences;
  }

  std::array<bool, kReservedTrackSlots> marked;
  std::uint64_t sounding = 0;
  if (!sounding_tracks(members, engine, marked, sounding)) return std::unexpected(SourceProgramError{K::Tracks});
  for (std::size_t t = 0; t < kReservedTrackSlots; ++t) {
    if (!marked[t]) continue;
    const EngineCommand silence = EngineCommand::track_event(static_cast<std::uint8_t>(t), TrackEvent::silence());
    engine.apply_command(silence);
    silences.commands[silences.count++] = silence;
  }
  if (publication.program) {
    SourceProgram& p = *publication.program;
    for (const std::uint8_t t : p.tracks) reserved_[t] = true;
    any_reserved_ = any_reserved_ || !p.tracks.empty();
    sync::ensure(p.track_generations.size() == members.size(), "entire group admitted before source commit");
    for (std::size_t i = 0; i < members.size(); ++i) {
      sync::ensure(members[i].admitted, "entire group admitted before source commit");
      p.track_generations[i] = members[i].new_generation;
    }
  }
  std::swap(current_, publication.program);
  block_.reset();
  ++generation_;
  publish_port();
  return silences;
}

void SourceProgramOutput::publish_port() noexcept {
  port_->generation.store(generation_, std::memory_order_release);
  const std::array<std::uint64_t, 3> progress = current_ ? current_->progress() : std::array<std::uint64_t, 3>{};
  for (std::size_t i = 0; i < 3; ++i) port_->progress[i].store(progress[i], std::memory_order_release);
  port_->running.store(current_ && current_->running() ? 1 : 0, std::memory_order_release);
}

}  // namespace corvina::synth
