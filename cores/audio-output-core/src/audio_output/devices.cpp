/*
 * Lists, finds and describes output devices through the output layer, and reads ALSA's
 * configuration to tell whether a PCM name leads directly to hardware. Listing and lookup by name
 * share one filter for usable devices, so a name refused by the filter is not found by the lookup
 * either. ALSA's error output is silenced for the length of a listing, a named lookup or a probe.
 */
#include "audio_output/devices.hpp"

#include <alsa/asoundlib.h>

#include <algorithm>

#include "sync/text.hpp"
#include "sync/utf8.hpp"

extern "C" {
void* corvina_alsa_silence_push(void);
void corvina_alsa_silence_pop(void* previous);
}

namespace corvina::audio {

// Keeps the handler that was active before, so nested silencers restore correctly when destroyed
// in reverse order. ALSA keeps this handler per thread, so creation and destruction belong on the
// same thread.
AlsaErrorSilencer::AlsaErrorSilencer() : previous_(corvina_alsa_silence_push()) {}

AlsaErrorSilencer::~AlsaErrorSilencer() { corvina_alsa_silence_pop(previous_); }

// Bytes that are not UTF-8 are not white space, so such a name is never blank.
bool is_blank_name(std::string_view name) { return sync::utf8::trim(name).empty(); }

// A device in use counts without its configurations being asked for. Otherwise a failed query and
// an empty list both rule it out.
bool is_output_device(const OutputDevice& device) {
  if (device.in_use()) return true;
  auto configs = device.supported_output_configs();
  return configs.has_value() && !configs->empty();
}

// Gives unique, non-blank names with the default first and the rest in byte order: b, a, c with
// default c becomes c, a, b. A missing default is no error, but a failed listing is.
std::expected<std::vector<OutputDeviceEntry>, AudioOutputError> enumerate_output_devices(const OutputLayer& layer) {
  AlsaErrorSilencer quiet;
  std::optional<std::string> default_name;
  if (auto device = layer.default_output_device()) {
    if (auto name = device->name()) default_name = *name;
  }
  auto devices = layer.devices();
  if (!devices) {
    return std::unexpected(AudioOutputError::device(sync::fill("could not enumerate output devices: {}", devices.error())));
  }
  std::vector<std::string> names;
  for (const auto& device : *devices) {
    if (!is_output_device(*device)) continue;
    if (auto name = device->name()) names.push_back(*name);
  }
  // Added even when the listing lacks it or the filter dropped it; a duplicate goes away below.
  if (default_name) names.push_back(*default_name);
  std::erase_if(names, [](const std::string& name) { return is_blank_name(name); });
  std::sort(names.begin(), names.end());  // std::string compares by unsigned bytes
  // unique removes only neighbouring duplicates, so the sort must come first.
  names.erase(std::unique(names.begin(), names.end()), names.end());

  std::vector<OutputDeviceEntry> entries;
  for (auto& name : names) {
    // Compared before the name is moved into the entry. With duplicates gone, at most one name
    // matches.
    bool is_default = default_name && *default_name == name;
    OutputDeviceEntry entry{std::move(name), is_default};
    if (is_default) {
      entries.insert(entries.begin(), std::move(entry));
    } else {
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

// Names at most eight devices, which keeps the message short, and leaves the list out when there
// is none.
std::string device_not_found_message(std::string_view wanted, std::span<const std::string> available) {
  if (available.empty()) return sync::fill("output device not found: {}", wanted);
  std::string joined;
  for (std::size_t i = 0; i < available.size() && i < 8; ++i) {
    if (i) joined += ", ";
    joined += available[i];
  }
  return sync::fill("output device not found: {}; available output devices: {}", wanted, joined);
}

// Without a name the layer's default is returned unfiltered. With one, the first usable device
// whose name matches exactly wins; devices whose name cannot be read are skipped.
std::expected<std::shared_ptr<OutputDevice>, AudioOutputError> find_output_device(
    const OutputLayer& layer, const std::optional<std::string>& name) {
  if (!name) {
    auto device = layer.default_output_device();
    if (!device) return std::unexpected(AudioOutputError::device("no default output device available"));
    return device;
  }
  AlsaErrorSilencer quiet;
  auto devices = layer.devices();
  if (!devices) {
    return std::unexpected(AudioOutputError::device(sync::fill("could not enumerate output devices: {}", devices.error())));
  }
  std::vector<std::string> seen;
  for (const auto& device : *devices) {
    if (!is_output_device(*device)) continue;
    auto device_name = device->name();
    if (!device_name) continue;
    if (*device_name == *name) return device;
    if (seen.size() < 8) seen.push_back(*device_name);
  }
  return std::unexpected(AudioOutputError::device(device_not_found_message(*name, seen)));
}

// The preferred rate is a wish, so callers must use the rate in the result. With a default of 2
// channels at 44100 and a wish for 96000, an entry covering 96000 with the same channels and
// sample format is taken at once. Failing that, the first entry covering the rate is used with its
// own channels and format, and failing that the default.
std::expected<OutputFormat, AudioOutputError> default_output_format(const OutputDevice& device,
                                                                    std::optional<std::uint32_t> preferred_rate) {
  auto fallback = device.default_output_config();
  if (!fallback) {
    return std::unexpected(AudioOutputError::device(sync::fill("could not read the default output format: {}", fallback.error())));
  }
  if (!preferred_rate || *preferred_rate == fallback->sample_rate) return *fallback;
  auto configs = device.supported_output_configs();
  // Unreadable configurations are no error here, since the default format is already known.
  if (!configs) return *fallback;
  const std::uint32_t rate = *preferred_rate;
  std::optional<SupportedOutputConfig> remembered;
  for (const auto& entry : *configs) {
    if (entry.min_rate > rate || entry.max_rate < rate) continue;
    if (entry.channels == fallback->channels && entry.sample_format == fallback->sample_format) {
      return OutputFormat{fallback->channels, rate, entry.buffer_size, fallback->sample_format};
    }
    if (!remembered) remembered = entry;
  }
  if (remembered) return OutputFormat{remembered->channels, rate, remembered->buffer_size, remembered->sample_format};
  return *fallback;
}

// True for a PCM of type hw, or a plug whose slave is of type hw. A failed lookup or any other
// type gives false.
bool probe_alsa_pcm_type(std::string_view name) {
  // The C string below would end at the NUL, and a different, shorter name would be looked up.
  if (name.find('\0') != std::string_view::npos) return false;
  std::string text(name);
  AlsaErrorSilencer quiet;
  snd_config_t* top = nullptr;
  // Takes a reference on the global configuration, which keeps the tree alive until the unref at
  // the end.
  if (snd_config_update_ref(&top) < 0 || !top) return false;
  snd_config_t* definition = nullptr;
  bool direct = false;
  if (snd_config_search_definition(top, "pcm", text.c_str(), &definition) >= 0 && definition) {
    // Copies the text, because the string belongs to the node and goes away with the definition. A
    // missing or non-string key gives no value, which compares unequal to any type.
    auto read_string = [&](const char* key) -> std::optional<std::string> {
      snd_config_t* node = nullptr;
      if (snd_config_search(definition, key, &node) < 0 || !node) return std::nullopt;
      const char* value = nullptr;
      if (snd_config_get_string(node, &value) < 0 || !value) return std::nullopt;
      return std::string(value);
    };
    auto type = read_string("type");
    if (type == "hw") {
      direct = true;
    } else if (type == "plug") {
      direct = read_string("slave.pcm.type") == "hw";
    }
    // The search returns a definition owned by the caller, so it is deleted apart from the
    // reference on the tree.
    snd_config_delete(definition);
  }
  snd_config_unref(top);
  return direct;
}

}  // namespace corvina::audio
