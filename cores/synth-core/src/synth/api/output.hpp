#pragma once
// The output handle over a running engine, the feed the device callback
// renders from, and the command ring between them.
#include "synth/output/command_ring.hpp"   // IWYU pragma: export
#include "synth/output/engine_output.hpp"  // IWYU pragma: export
#include "synth/output/render_ahead.hpp"   // IWYU pragma: export
