#pragma once
// The actor's FIFO of engine commands in front of the engine's command ring,
// with its recovery policy: when records are lost (FIFO overflow, or the ring
// refusing twelve pushes in a row) the FIFO is thrown away and the engine is
// resynchronised from the merged input state. Actor thread only.
#include <bitset>
#include <cstdint>
#include <vector>
#include <type_traits>

#include "input/command.hpp"
#include "midi/state/batch.hpp"

namespace corvina::performance {
struct PerformanceState;
}

namespace corvina::app {

// One record for the engine. Fixed size, trivially copyable; the sender of
// the running output translates it into the engine's own command record.
struct EngineRecord {
  enum class Kind : std::uint8_t { NoteOn, NoteOff, Sustain, ReleaseAll, Silence, TrackLevel, MasterGain };
  Kind kind = Kind::Silence;
  std::uint8_t track = 0;  // 0..3, the PatchId
  std::uint8_t key = 0;    // note-on, note-off
  bool down = false;       // sustain
  float value = 0.0f;      // note-on velocity 0..1, track level, master gain
  std::uint32_t identity = 0;

  friend bool operator==(const EngineRecord&, const EngineRecord&) = default;
  static EngineRecord note_on(std::uint8_t track, std::uint8_t key, float velocity) {
    return {Kind::NoteOn, track, key, false, velocity, 0};
  }
  static EngineRecord note_off(std::uint8_t track, std::uint8_t key) { return {Kind::NoteOff, track, key, false, 0, 0}; }
  static EngineRecord sustain(std::uint8_t track, bool down) { return {Kind::Sustain, track, 0, down, 0, 0}; }
  static EngineRecord release_all(std::uint8_t track) { return {Kind::ReleaseAll, track, 0, false, 0, 0}; }
  static EngineRecord silence(std::uint8_t track) { return {Kind::Silence, track, 0, false, 0, 0}; }
  static EngineRecord track_level(std::uint8_t track, float level) { return {Kind::TrackLevel, track, 0, false, level, 0}; }
  static EngineRecord master_gain(float gain) { return {Kind::MasterGain, 0, 0, false, gain, 0}; }
};
static_assert(std::is_trivially_copyable_v<EngineRecord>);
static_assert(sizeof(EngineRecord) == 12);

// The running output's command sender: copies one record into the engine's
// ring; false when the ring is full or its lock is busy. Never waits.
class EngineCommandSink {
 public:
  virtual ~EngineCommandSink() = default;
  virtual bool try_send(const EngineRecord& record) noexcept = 0;
};

// Fixed-capacity FIFO; its storage is reserved once, nothing is allocated per record.
class EngineRecordFifo {
 public:
  explicit EngineRecordFifo(std::size_t capacity) : slots_(capacity) {}
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  bool full() const noexcept { return size_ == slots_.size(); }
  const EngineRecord& front() const noexcept { return slots_[head_]; }
  const EngineRecord& at(std::size_t i) const noexcept { return slots_[(head_ + i) % slots_.size()]; }
  void push_back(const EngineRecord& record) noexcept {
    slots_[(head_ + size_) % slots_.size()] = record;
    ++size_;
  }
  void pop_front() noexcept {
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }
  void clear() noexcept { head_ = size_ = 0; }

 private:
  std::vector<EngineRecord> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// One flag per MIDI note.
using KeySet = std::bitset<128>;

class PendingEngineQueue {
 public:
  static constexpr std::uint64_t kLimit = 1024;
  static constexpr std::uint32_t kFlushPerCall = 256;
  static constexpr std::uint8_t kStallRefusals = 12;

  PendingEngineQueue();

  void push_change(midi::InputChange change, PatchId selected, const performance::PerformanceState& state);
  void push_master_gain(MasterGain gain, PatchId selected, const performance::PerformanceState& state);
  void flush(PatchId selected, const performance::PerformanceState& state, EngineCommandSink& output);
  void resync(PatchId selected, const performance::PerformanceState& state);
  void switch_patch(PatchId from, PatchId to, const performance::PerformanceState& state);
  // Records thrown away by the caller (the panic path counts the FIFO first).
  void add_dropped(std::uint64_t count) noexcept;
  // The notes these keys sound now never reach the engine: every later
  // replay leaves them out (and their pedal note-offs) until the key is
  // struck again. For notes that waited too long for an output to be heard.
  void leave_unheard(const KeySet& keys) noexcept { unheard_ |= keys; }
  const KeySet& unheard() const noexcept { return unheard_; }

  std::uint64_t length() const noexcept { return commands_.size(); }
  const EngineRecordFifo& records() const noexcept { return commands_; }
  std::uint64_t resync_countdown() const noexcept { return resync_countdown_; }
  std::uint64_t failed_pushes() const noexcept { return failed_pushes_; }
  std::uint64_t dropped_commands() const noexcept { return dropped_commands_; }
  std::uint64_t resyncs() const noexcept { return resyncs_; }
  std::uint64_t resyncs_delivered() const noexcept { return resyncs_delivered_; }
  std::uint8_t consecutive_failures() const noexcept { return consecutive_failures_; }

 private:
  void append(const EngineRecord& record, PatchId selected, const performance::PerformanceState& state);
  void replay(std::uint8_t track, PatchId selected, const performance::PerformanceState& state, bool may_resync);

  EngineRecordFifo commands_{kLimit};
  std::uint64_t limit_ = kLimit;
  std::uint64_t resync_countdown_ = 0;
  std::uint64_t failed_pushes_ = 0;
  std::uint64_t dropped_commands_ = 0;
  std::uint64_t resyncs_ = 0;
  std::uint64_t resyncs_delivered_ = 0;
  std::uint8_t consecutive_failures_ = 0;
  KeySet unheard_;
};

}  // namespace corvina::app
