/*
 * Runs one device listing on its own thread and lets the actor collect the outcome by polling. The
 * thread and the scan share a cell; poll answers Pending until the thread has finished, then joins
 * it and gives the outcome once. Destruction joins a thread still running, so it can wait for the
 * listing.
 */
#include "input/scanner.hpp"

#include "sync/text.hpp"

namespace corvina::app {

std::expected<DeviceScan, AudioOutputError> DeviceScan::spawn(std::uint64_t generation,
                                                              std::shared_ptr<AudioDeviceLister> lister) {
  auto cell = std::make_shared<Cell>();
  auto thread = sync::NamedThread::spawn("corvina audio device scan", [cell, lister] {
    ScanResult result = lister->list_outputs();
    std::lock_guard lock(cell->mutex);
    cell->result = std::move(result);
  });
  if (!thread) {
    return std::unexpected(AudioOutputError::device(sync::fill("cannot start audio output device scanner: {}",
                                                               thread.error())));
  }
  DeviceScan scan;
  scan.generation_ = generation;
  scan.cell_ = std::move(cell);
  scan.thread_ = std::move(*thread);
  return scan;
}

DeviceScan::~DeviceScan() {
  if (thread_) thread_->join();
}

std::optional<ScanResult> DeviceScan::take_from_cell() {
  std::lock_guard lock(cell_->mutex);
  std::optional<ScanResult> result = std::move(cell_->result);
  // Moving out of an optional leaves it engaged; without the reset a later take would return an
  // emptied result.
  cell_->result.reset();
  return result;
}

DeviceScan::Poll DeviceScan::poll() {
  if (!slot_) slot_ = take_from_cell();
  bool panicked = false;
  if (thread_) {
    if (!thread_->finished()) return Pending{};
    panicked = thread_->end() == sync::ThreadEnd::Exception;
    thread_->join();
    thread_.reset();
  }
  // The thread may post between the first look and the finished check, so an empty slot is filled
  // from the cell again.
  if (!slot_) slot_ = take_from_cell();
  if (slot_) {
    ScanResult result = std::move(*slot_);
    slot_.reset();
    return result;
  }
  return ScanResult(std::unexpected(AudioOutputError::device(
      panicked ? "audio output device scanner panicked" : "audio output device scanner exited without a result")));
}

}  // namespace corvina::app
