#include "input/device_services.hpp"

#include "input/midi_backend.hpp"
#include "input/output_start.hpp"

namespace corvina::app {

ActorServices performance_services() {
  ActorServices services;
  services.starter = std::make_shared<PerformanceOutputStarter>();
  services.lister = std::make_shared<AlsaDeviceLister>();
  services.midi = std::make_shared<SequencerMidiBackendFactory>();
  // Bank discovery: the actor's default, the bank search on disk.
  return services;
}

}  // namespace corvina::app
