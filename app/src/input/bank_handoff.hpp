#pragma once
// Bank discovery as the performance actor receives it. Kept apart from both
// the discovery and the actor headers, whose progress and cancel types share
// names, so each side is included by one translation unit only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "synth/instruments/piano/piano_source.hpp"

namespace corvina::app {

struct DiscoveredPiano {
  enum class Status : std::uint8_t { Loading = 0, Ready = 1, Degraded = 2, Invalid = 3 };
  synth::PianoSource source;  // modal when the bank is missing or refused
  std::string label;
  Status status = Status::Loading;
  std::string stage;  // Loading
  std::uint8_t progress_percent = 0;
  std::string reason;  // Degraded, Invalid
  std::string root;    // Invalid
  bool external = false;  // Ready, Degraded: from a manifest on disk
  std::string source_root;
  std::string source_manifest;
};

// discovery thread; blocking. None: cancelled.
std::optional<DiscoveredPiano> discover_piano(const std::function<void(std::uint8_t, std::string_view)>& progress,
                                              const std::function<bool()>& cancelled);

}  // namespace corvina::app
