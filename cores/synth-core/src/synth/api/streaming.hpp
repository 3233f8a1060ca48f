#pragma once
// The streamed piano as the application links a bank to it and reads its
// figures: the bank, its attack prefixes and auxiliaries, prepared samples
// and the stream statistics.
#include "synth/instruments/piano_streaming/auxiliaries.hpp"    // IWYU pragma: export
#include "synth/instruments/piano_streaming/prefix.hpp"         // IWYU pragma: export
#include "synth/instruments/piano_streaming/stream_stats.hpp"   // IWYU pragma: export
#include "synth/instruments/piano_streaming/streamed_bank.hpp"  // IWYU pragma: export
#include "synth/sample/prepared_sample.hpp"                     // IWYU pragma: export
