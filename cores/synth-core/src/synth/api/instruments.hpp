#pragma once
// What the application describes instruments with: the factory, the settings
// of the patches it ships, and the sampled piano's source and instrument.
#include "synth/engine/factory.hpp"                 // IWYU pragma: export
#include "synth/instruments/models/additive.hpp"        // IWYU pragma: export
#include "synth/instruments/models/fm.hpp"              // IWYU pragma: export
#include "synth/instruments/piano/piano_instrument.hpp" // IWYU pragma: export
#include "synth/instruments/piano/piano_settings.hpp"   // IWYU pragma: export
#include "synth/instruments/piano/piano_source.hpp"     // IWYU pragma: export
