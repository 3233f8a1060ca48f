#pragma once
// The performance actor's real devices: the ALSA output starter and lister,
// the ALSA sequencer MIDI backend; bank discovery is the actor's default.
#include "input/actor.hpp"

namespace corvina::app {

ActorServices performance_services();

}  // namespace corvina::app
