#pragma once
// One short-lived "corvina audio device scan" thread per scan: it lists the
// outputs once and posts the result into a one-slot cell that the actor polls.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "input/actor_devices.hpp"
#include "sync/thread.hpp"

namespace corvina::app {

using ScanResult = std::expected<std::vector<OutputDeviceEntry>, AudioOutputError>;

class DeviceScan {
 public:
  struct Pending {};
  using Poll = std::variant<Pending, ScanResult>;

  static std::expected<DeviceScan, AudioOutputError> spawn(std::uint64_t generation,
                                                           std::shared_ptr<AudioDeviceLister> lister);
  DeviceScan(DeviceScan&&) noexcept = default;
  DeviceScan& operator=(DeviceScan&&) noexcept = default;
  // Finishing a scan: joins the thread and discards any result.
  ~DeviceScan();

  // actor thread; never blocks.
  Poll poll();
  std::uint64_t generation() const noexcept { return generation_; }

 private:
  struct Cell {
    std::mutex mutex;
    std::optional<ScanResult> result;
  };
  DeviceScan() = default;
  std::optional<ScanResult> take_from_cell();

  std::optional<ScanResult> slot_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<Cell> cell_;
  std::optional<sync::NamedThread> thread_;
};

}  // namespace corvina::app
