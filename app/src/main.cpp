// Process entry: a diagnostic switch runs its mode and ends the process;
// without one the window opens. Either way the process ends through
// `sync::end_process`, never by returning from main.
//
// The route of a note, key to device, and who owns each step:
//   window thread   ui/computer_keyboard, ui/keybed_layout: a key or pointer
//                   becomes a PerformanceCommand on the bounded CommandChannel
//                   (MIDI: the sequencer thread writes input/ring/midi_ring).
//   actor thread    input/actor: PerformanceState turns it into EngineRecords
//                   in the PendingEngineQueue; input/engine_sender makes each
//                   an EngineCommand and pushes it into the engine's command
//                   ring (input/output_start owns the output and its engine).
//   output worker   audio/output_worker (audio-output-core) runs the ALSA
//                   stream; its callback renders through audio/engine_feed
//                   (the app's CallbackFeed), i.e. synth's OutputRenderer, which
//                   applies the commands and renders the SynthEngine
//                   (synth/engine/engine.hpp) into the device's buffer.
// Settings and the window live on the window thread; the actor alone starts
// and stops outputs (through opener threads) and MIDI (its lifecycle worker).
#include "entry.hpp"
#include "app/runtime_gui.hpp"
#include "input/device_services.hpp"

int main(int argc, char** argv) {
  corvina::app::run_diagnostic_mode(argc, argv);
  corvina::app::end_window_process(corvina::app::run_gui(corvina::app::performance_services()));
}
