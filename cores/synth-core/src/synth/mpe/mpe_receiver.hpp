#pragma once
// One MPE input: raw MIDI channel messages in, identified notes, per-note
// expression and global expression out to the two zone tracks.
//
// Channel 0 is the lower zone's master and the channels above it its
// members; channel 15 is the upper zone's master and the channels below it
// its members. Every accepted note gets an identity (the input with bit 7 set
// in the top byte, a counter in the low 56 bits) and a route from which its
// note-off and its channel's expression find it again. A note whose note-on
// never sounded leaves a count in the (channel, note) history, so its
// note-off is swallowed rather than ending another note.
//
// Audio thread for everything but `make`; no alloc, no lock.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "synth/instrument/instrument.hpp"
#include "synth/mpe/mpe_zone.hpp"

namespace corvina::synth {

// What the receiver does to the engine's tracks.
class MpeTrackSink {
 public:
  // rendering thread; no alloc, no lock
  virtual bool note_event(std::uint32_t track, const InstrumentNoteEvent& event) = 0;
  virtual bool holds_note(std::uint32_t track, NoteIdentity identity) const = 0;
  virtual void sustain(std::uint32_t track, bool down) = 0;
  virtual void silence(std::uint32_t track) = 0;
  // Accepted global expression is remembered by the track.
  virtual void global_expression(std::uint32_t track, const ExpressionQuad& quad) = 0;

 protected:
  ~MpeTrackSink() = default;
};

// The packed channel message: byte 0 kind, byte 1 channel, bytes 2 and 3 the
// data bytes; a pitch bend carries its 14-bit value in bits 16..31.
enum class MpeMessageKind : std::uint8_t {
  NoteOff = 0, NoteOn = 1, PolyPressure = 2, ControlChange = 3, ProgramChange = 4, ChannelPressure = 5,
  PitchBend = 6, Invalid = 7,
};
constexpr std::uint32_t pack_mpe_message(MpeMessageKind kind, std::uint8_t channel, std::uint8_t first,
                                         std::uint8_t second) noexcept {
  return static_cast<std::uint32_t>(kind) | (std::uint32_t{channel} << 8) | (std::uint32_t{first} << 16) |
         (std::uint32_t{second} << 24);
}
constexpr std::uint32_t pack_pitch_bend(std::uint8_t channel, std::uint16_t value) noexcept {
  return static_cast<std::uint32_t>(MpeMessageKind::PitchBend) | (std::uint32_t{channel} << 8) |
         (std::uint32_t{value} << 16);
}

struct MpeInputStatus {
  std::uint64_t refused_note_ons = 0;
  std::uint64_t unmatched_note_offs = 0;
  std::uint8_t lower_members = 0;
  std::uint8_t upper_members = 0;
  std::array<std::uint8_t, 2> member_ranges{};  // lower, upper
  std::array<std::uint8_t, 2> master_ranges{};  // lower, upper
  std::uint16_t active_routes = 0;
  std::uint8_t reset = 0;
  friend bool operator==(const MpeInputStatus&, const MpeInputStatus&) = default;
};

struct MpeRoute {
  NoteIdentity identity = 0;  // also the age: larger is newer
  std::uint64_t saved_history = 0;
  std::uint32_t track = 0;
  std::uint8_t channel = 0;
  std::uint8_t note = 0;
  std::uint8_t zone = 2;  // 0 lower, 1 upper, 2 empty
};

inline constexpr std::size_t kMpeRoutes = 128;
inline constexpr std::size_t kMpeHistoryCells = 16 * 128;

class MpeReceiver {
 public:
  // The initial state for the zone layout, its note history in `history`, which
  // must hold exactly 2048 cells. control thread
  MpeReceiver(const MpeZoneSpec& spec, std::vector<std::uint64_t> history);

  // Applies one packed message; whether it was recognised.
  // rendering thread; no alloc, no lock
  bool handle_message(std::uint32_t message, MpeTrackSink& sink) noexcept;
  // Silences both zone tracks and returns to the configured layout; the note
  // counter and the reset flag stay. rendering thread; no alloc, no lock
  void reset(MpeTrackSink& sink) noexcept;

  MpeInputStatus status() const noexcept;
  const MpeZoneSpec& spec() const noexcept { return spec_; }
  const std::array<MpeRoute, kMpeRoutes>& routes() const noexcept { return routes_; }
  std::uint64_t note_counter() const noexcept { return note_counter_; }

 private:
  struct Rpn {
    std::uint8_t selected = 1;  // 1 an RPN, 0 an NRPN
    std::uint8_t msb = 127;
    std::uint8_t lsb = 127;
  };
  struct ChannelExpression {
    std::uint16_t bend = 8192;
    std::uint8_t pressure = 0;
    std::uint8_t modulation = 0;
    std::uint8_t timbre = 0;
  };
  enum class Role : std::uint8_t { None, LowerMaster, LowerMember, UpperMaster, UpperMember };
  static bool is_master(Role r) noexcept { return r == Role::LowerMaster || r == Role::UpperMaster; }
  static std::uint8_t zone_of(Role r) noexcept {
    return r == Role::LowerMaster || r == Role::LowerMember ? 0 : 1;
  }

  Role role(std::uint8_t channel) const noexcept { return role_in(channel, lower_members_, upper_members_); }
  static Role role_in(std::uint8_t channel, std::uint8_t lower, std::uint8_t upper) noexcept;
  std::uint32_t zone_track(std::uint8_t zone) const noexcept {
    return zone == 0 ? spec_.lower_track : spec_.upper_track;
  }
  std::uint64_t& cell(std::uint8_t channel, std::uint8_t note) noexcept { return history_[channel * 128u + note]; }

  ExpressionQuad expression(std::uint8_t channel) const noexcept;
  void send_expression(std::uint8_t channel, MpeTrackSink& sink) noexcept;
  void control_change(std::uint8_t channel, std::uint8_t controller, std::uint8_t value, MpeTrackSink& sink) noexcept;
  void data_entry(std::uint8_t channel, std::uint8_t value, MpeTrackSink& sink) noexcept;
  void note_on(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity, MpeTrackSink& sink) noexcept;
  void note_off(std::uint8_t channel, std::uint8_t note, MpeTrackSink& sink) noexcept;
  void refuse(std::uint8_t channel, std::uint8_t note) noexcept;
  void purge(MpeTrackSink& sink) noexcept;
  void overflow(std::uint8_t channel, std::uint8_t note, MpeTrackSink& sink) noexcept;
  void layout(std::uint8_t zone, std::uint8_t requested, MpeTrackSink& sink) noexcept;
  void release_routes(bool (*matches)(const MpeRoute&, std::uint8_t), std::uint8_t arg, MpeTrackSink& sink) noexcept;
  void reset_controllers(std::uint8_t zone, MpeTrackSink& sink) noexcept;
  void restore_configuration() noexcept;
  void channel_defaults(std::uint8_t channel) noexcept;

  std::array<Rpn, 16> rpn_{};
  std::array<MpeRoute, kMpeRoutes> routes_{};
  std::vector<std::uint64_t> history_;
  std::array<ChannelExpression, 16> channels_{};
  std::uint64_t note_counter_ = 1;
  std::uint64_t refused_note_ons_ = 0;
  std::uint64_t unmatched_note_offs_ = 0;
  std::uint8_t lower_master_range_ = 2;
  std::uint8_t lower_member_range_ = 48;
  std::uint8_t upper_master_range_ = 2;
  std::uint8_t upper_member_range_ = 48;
  std::uint8_t lower_members_ = 0;
  std::uint8_t upper_members_ = 0;
  std::uint8_t reset_flag_ = 0;
  MpeZoneSpec spec_{};
};

}  // namespace corvina::synth
