#pragma once
// Which outputs can be offered, which device a stream opens on, in which
// format, and whether a name is a direct hardware device.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio_output/layer.hpp"
#include "audio_output/output_error.hpp"

namespace corvina::audio {

struct OutputDeviceEntry {
  std::string name;
  bool is_default = false;
  bool operator==(const OutputDeviceEntry&) const = default;
};

// control thread; may allocate
std::expected<std::vector<OutputDeviceEntry>, AudioOutputError> enumerate_output_devices(const OutputLayer& layer);
std::expected<std::shared_ptr<OutputDevice>, AudioOutputError> find_output_device(
    const OutputLayer& layer, const std::optional<std::string>& name);
std::expected<OutputFormat, AudioOutputError> default_output_format(const OutputDevice& device,
                                                                    std::optional<std::uint32_t> preferred_rate);
std::string device_not_found_message(std::string_view wanted, std::span<const std::string> available);

// True when ALSA's configuration expands the name to a "hw" PCM, or a "plug"
// whose slave is one. Reads only the configuration; never fails.
bool probe_alsa_pcm_type(std::string_view name);

// Empty or made only of Unicode White_Space characters.
bool is_blank_name(std::string_view name);

// Silences ALSA's error printing on the calling thread while it lives.
class AlsaErrorSilencer {
 public:
  AlsaErrorSilencer();
  ~AlsaErrorSilencer();
  AlsaErrorSilencer(const AlsaErrorSilencer&) = delete;
  AlsaErrorSilencer& operator=(const AlsaErrorSilencer&) = delete;

 private:
  void* previous_;
};

}  // namespace corvina::audio
