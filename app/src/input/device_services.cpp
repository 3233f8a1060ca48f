#include "input/device_services.hpp"

#include "input/midi_backend.hpp"
#include "input/output_start.hpp"

namespace corvina::app {

ActorServices performance_services() {
  ActorServices services;
  services.starter = std::make_shared<PerformanceOutputStarter>();
  services.lister = std::make_shared<AlsaDeviceLister>();
  services.midi = std::make_shared<SequencerMidiBackendFactory>();
  services.discover_bank = bank_discovery_service();
  return services;
}

}  // namespace corvina::app
