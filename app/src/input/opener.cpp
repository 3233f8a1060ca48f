/*
 * Runs one output open on its own thread and brings the result back through a mutex-guarded cell.
 * `spawn` moves the request and the retired outputs into shared storage, and the thread frees the
 * old outputs before starting the new one. `poll` or `finish` then moves the result from the cell
 * through `slot_` to the caller. The `receiver_alive` flag decides, under the cell's lock, whether
 * the thread or the opener disposes of an uncollected result.
 */
#include "input/opener.hpp"

#include "sync/text.hpp"

namespace corvina::app {

namespace {
// Kept outside the thread's closure so that `spawn` can hand the outputs back when the thread
// cannot be started.
struct RetiredCell {
  std::mutex mutex;
  std::vector<OutputPtr> outputs;
};
}  // namespace

std::expected<AudioOutputOpener, AudioOutputOpener::SpawnFailure> AudioOutputOpener::spawn(
    std::uint64_t attempt, OpenRequest request, std::shared_ptr<OutputStarter> starter,
    std::vector<OutputPtr> retired) {
  auto retired_cell = std::make_shared<RetiredCell>();
  retired_cell->outputs = std::move(retired);
  auto cell = std::make_shared<OpenerCell>();
  auto shared_request = std::make_shared<OpenRequest>(std::move(request));
  auto thread = sync::NamedThread::spawn("corvina audio opener", [retired_cell, cell, shared_request, starter] {
    std::vector<OutputPtr> old;
    {
      std::lock_guard lock(retired_cell->mutex);
      old = std::move(retired_cell->outputs);
    }
    old.clear();  // stops each retired stream and frees its engine here
    OpenResult result = starter->start(*shared_request);
    {
      // The destructor clears the flag under this same mutex, so a result is either posted in time
      // for it to collect or stays with this thread.
      std::lock_guard lock(cell->mutex);
      if (cell->receiver_alive) cell->result.emplace(std::move(result));
    }
    // When nobody will take the result, `result` still holds it and a
    // running output is stopped here, on this thread.
  });
  if (!thread) {
    SpawnFailure failure{OutputError::output(AudioOutputError::device(
                             sync::fill("cannot start audio output opener: {}", thread.error()))),
                         {}};
    std::lock_guard lock(retired_cell->mutex);
    failure.retired = std::move(retired_cell->outputs);
    return std::unexpected(std::move(failure));
  }
  AudioOutputOpener opener;
  opener.attempt_ = attempt;
  opener.cell_ = std::move(cell);
  opener.thread_ = std::move(*thread);
  return opener;
}

AudioOutputOpener::~AudioOutputOpener() {
  // An opener that was moved from has no cell and nothing to release.
  if (!cell_) return;
  std::optional<OpenResult> late = std::move(slot_);
  {
    std::lock_guard lock(cell_->mutex);
    cell_->receiver_alive = false;
    if (!late) late = std::move(cell_->result);
    cell_->result.reset();
  }
  if (thread_ && thread_->joinable()) thread_->detach();
  // A result already posted but never collected: release it in the
  // background, never on the actor thread.
  if (late && *late) {
    auto orphan = std::make_shared<OutputPtr>(std::move(**late));
    auto releaser = sync::NamedThread::spawn("corvina audio opener", [orphan] { orphan->reset(); });
    if (releaser) releaser->detach();
  }
}

std::optional<OpenResult> AudioOutputOpener::take_from_cell() {
  std::lock_guard lock(cell_->mutex);
  std::optional<OpenResult> result = std::move(cell_->result);
  // Moving from an optional leaves it engaged, so without the reset a second take would return a
  // hollow result.
  cell_->result.reset();
  return result;
}

// Gives a result only once the thread has finished. The result is handed out once; polling again
// after that yields the "exited without a result" error.
AudioOutputOpener::Poll AudioOutputOpener::poll() {
  if (!slot_) slot_ = take_from_cell();
  if (thread_) {
    if (!thread_->finished()) return Pending{};
    panicked_ = thread_->end() == sync::ThreadEnd::Exception;
    thread_->join();
    thread_.reset();
    // The thread may post and end between the first take and the `finished()` check, so the cell
    // is read again after the join.
    if (!slot_) slot_ = take_from_cell();
  } else if (!slot_) {
    slot_ = take_from_cell();
  }
  if (slot_) {
    OpenResult result = std::move(*slot_);
    slot_.reset();
    return result;
  }
  return OpenResult(std::unexpected(OutputError::output(AudioOutputError::device(
      panicked_ ? "audio output opener panicked" : "audio output opener exited without a result"))));
}

OpenResult AudioOutputOpener::finish() {
  if (thread_) {
    thread_->join();
    panicked_ = thread_->end() == sync::ThreadEnd::Exception;
    thread_.reset();
  }
  // After the join nothing more can be posted, so one look at the cell is enough.
  if (!slot_) slot_ = take_from_cell();
  if (slot_) {
    OpenResult result = std::move(*slot_);
    slot_.reset();
    return result;
  }
  return std::unexpected(OutputError::output(AudioOutputError::device(
      panicked_ ? "audio output opener panicked during shutdown"
                : "audio output opener exited without a result during shutdown")));
}

}  // namespace corvina::app
