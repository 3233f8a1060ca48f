#pragma once
// The synthesis core as the application sees it: the engine, its commands and
// the track set it is built from. The application includes only the headers
// of this folder; everything else under synth/ is the core's own.
#include "synth/engine/budget_refusal_log.hpp"  // IWYU pragma: export
#include "synth/engine/engine.hpp"       // IWYU pragma: export
#include "synth/engine/track_set.hpp"    // IWYU pragma: export
#include "synth/instrument/commands.hpp"     // IWYU pragma: export
