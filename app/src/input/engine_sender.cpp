/*
 * Translates queued records into the engine's own commands and offers them to the running output's
 * ring, reporting an exception from the sender as an ordinary refusal.
 */
#include "input/engine_sender.hpp"

namespace corvina::app {

synth::EngineCommand to_engine_command(const EngineRecord& record) noexcept {
  using synth::EngineCommand;
  using synth::TrackEvent;
  switch (record.kind) {
    case EngineRecord::Kind::NoteOn:
      return EngineCommand::track_event(record.track, TrackEvent::note_on(record.key, 0.0f, record.value));
    case EngineRecord::Kind::NoteOff:
      return EngineCommand::track_event(record.track, TrackEvent::note_off(record.key));
    case EngineRecord::Kind::Sustain:
      return EngineCommand::track_event(record.track, TrackEvent::sustain(record.down));
    case EngineRecord::Kind::ReleaseAll:
      return EngineCommand::track_event(record.track, TrackEvent::reset());
    case EngineRecord::Kind::Silence:
      return EngineCommand::track_event(record.track, TrackEvent::silence());
    case EngineRecord::Kind::TrackLevel:
      return EngineCommand::track_level(record.track, record.value);
    case EngineRecord::Kind::MasterGain:
      return EngineCommand::master_gain(record.value);
  }
  // Reached only when kind holds a value outside the enumeration, since the switch handles each
  // named kind.
  return EngineCommand::empty();
}

// The override is noexcept, so an exception from the sender would end the program if it got out;
// the caller gets false, as for a full ring.
bool RingCommandSink::try_send(const EngineRecord& record) noexcept {
  try {
    return sender_.try_send(to_engine_command(record));
  } catch (...) {
    return false;
  }
}

}  // namespace corvina::app
