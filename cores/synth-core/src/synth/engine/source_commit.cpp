// The half of the source-program output that reads and silences the
// engine's tracks: it stands with the engine, which calls it while it
// commits a replacement group.
#include <limits>

#include "sync/fatal.hpp"
#include "synth/engine/engine.hpp"
#include "synth/source_program/source_program.hpp"

namespace corvina::synth {

namespace {
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
}  // namespace

// Marks the tracks of the current program and of the incoming members, then keeps only the marks
// of those that still sound. A track in both groups counts once, because a mark is a flag. False
// means more tracks sound than kSourceSilenceLimit allows; marked and count are filled in either
// way.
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
    // A slot past the engine's track list counts as silent. An idle instrument still counts as
    // sounding while its alignment delay holds sound.
    const bool sounds = t < tracks.size() &&
                        (!tracks[t].instrument->is_idle() || tracks[t].alignment.holds_sound());
    marked[t] = sounds;
    if (sounds) ++count;
  }
  return count <= kSourceSilenceLimit;
}

// Decides whether a publication can be committed, while the engine itself is only read. The checks
// run from the publication's origin to its contents, and the first that fails names the error. For
// a publish, success also leaves the prepared event block in the program.
std::expected<void, SourceProgramError> SourceProgramOutput::preflight(SourcePublication& publication,
                                                                        std::span<const SourceMember> members,
                                                                        std::uint64_t frames,
                                                                        const SynthEngine& engine) noexcept {
  using K = SourceProgramError::Kind;
  using PK = SourcePublication::Kind;
  if (publication.identity != identity_ || publication.port != port_.get()) {
    return std::unexpected(SourceProgramError{K::OtherEngine});
  }
  // Each commit that swaps programs raises generation_, so a publication built against an earlier
  // program is refused here.
  if (publication.expected_generation != generation_) {
    return std::unexpected(SourceProgramError{K::Generation, publication.expected_generation, generation_});
  }
  // A stop leaves generation_ as it is and so stays possible at the maximum, where another
  // increment would wrap to 0.
  if (generation_ == kMaxU64 && publication.kind != PK::Stop) {
    return std::unexpected(SourceProgramError{K::GenerationExhausted});
  }
  std::uint64_t sounding = 0;
  // A stop silences no tracks at commit, so it needs no count.
  if (publication.kind != PK::Stop) {
    std::array<bool, kReservedTrackSlots> marked;
    if (!sounding_tracks(members, engine, marked, sounding)) return std::unexpected(SourceProgramError{K::Tracks});
  }
  switch (publication.kind) {
    // A removal carries neither members nor a program; commit then swaps in an empty one.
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
  // Members must name the program's tracks in the same order, because commit copies their
  // generations across by index.
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].track != p.tracks[i] || !members[i].has_expected_generation || !members[i].admitted) {
      return std::unexpected(SourceProgramError{K::Tracks});
    }
  }
  // Silences share the callback's event budget with the program's events: three sounding tracks
  // leave room for three events fewer. The comparison stops the unsigned subtraction from wrapping
  // when the silences alone use up the budget.
  const std::uint64_t room = kCallbackEventBudget > sounding ? kCallbackEventBudget - sounding : 0;
  const std::size_t capacity = std::min<std::size_t>(p.event_buffer.size(), static_cast<std::size_t>(room));
  auto block = rhythm::SourceEventBlock::prepare<EngineCommand>(p.owner, p.timeline, frames,
                                                                 std::span(p.event_buffer).first(capacity));
  if (!block) return std::unexpected(SourceProgramError{K::BlockBudget});
  p.prepared = *block;
  return {};
}

// Carries out a publication in one of two ways. A stop only flags the current program and keeps it
// in place; a publish or removal silences the sounding tracks, swaps programs and raises the
// generation. The returned list holds exactly the silences applied to the engine, in track order.
std::expected<SourceSilences, SourceProgramError> SourceProgramOutput::commit(SourcePublication& publication,
                                                                               std::span<const SourceMember> members,
                                                                               SynthEngine& engine) noexcept {
  using K = SourceProgramError::Kind;
  SourceSilences silences;
  if (publication.kind == SourcePublication::Kind::Stop) {
    if (!current_) return std::unexpected(SourceProgramError{K::NotEnabled});
    SourceProgram& p = *current_;
    // Repeating a stop changes nothing in the program and only publishes the port again, so
    // applied_prefix rises once for the whole stop.
    if (!p.stopping) {
      // Tested before the first write, so a refused stop leaves the program unchanged.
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
  // Counted afresh from the engine as it stands now, and before any change, so a refusal leaves
  // both engine and programs as they were. It has to come before the swap, since it reads the
  // outgoing tracks from current_.
  if (!sounding_tracks(members, engine, marked, sounding)) return std::unexpected(SourceProgramError{K::Tracks});
  for (std::size_t t = 0; t < kReservedTrackSlots; ++t) {
    if (!marked[t]) continue;
    const EngineCommand silence = EngineCommand::track_event(static_cast<std::uint8_t>(t), TrackEvent::silence());
    engine.apply_command(silence);
    silences.commands[silences.count++] = silence;
  }
  if (publication.program) {
    SourceProgram& p = *publication.program;
    // Reservations are only added here: the tracks of a replaced or removed program keep their
    // flag.
    for (const std::uint8_t t : p.tracks) reserved_[t] = true;
    any_reserved_ = any_reserved_ || !p.tracks.empty();
    sync::ensure(p.track_generations.size() == members.size(), "entire group admitted before source commit");
    // Each track's new generation is stored at the member's index, which is why the sizes must
    // agree.
    for (std::size_t i = 0; i < members.size(); ++i) {
      sync::ensure(members[i].admitted, "entire group admitted before source commit");
      p.track_generations[i] = members[i].new_generation;
    }
  }
  // After the swap the publication holds the outgoing program, so that program leaves through the
  // caller instead of being dropped here. For a removal current_ becomes empty.
  std::swap(current_, publication.program);
  block_.reset();
  ++generation_;
  publish_port();
  return silences;
}

}  // namespace corvina::synth
