/*
 * Turns the MIDI messages of one input into note, expression and sustain calls on the tracks of a
 * lower and an upper MPE zone. The member counts give each channel its role, and the role decides
 * which messages count and which track they reach. Sounding notes sit in a fixed route table,
 * where zone 2 marks a free entry. A history cell per channel and key counts note-offs still to be
 * swallowed, so the note-off of a refused or already ended note cannot stop another one. Counts
 * move between cells and routes as notes start and end.
 */
#include "synth/mpe/mpe_receiver.hpp"

#include "sync/fatal.hpp"
#include "sync/saturating.hpp"

namespace corvina::synth {

namespace {

// A cell at this value has lost its exact count, so it is never decremented and swallows every
// further note-off until it is cleared.
constexpr std::uint64_t kSaturated = ~std::uint64_t{0};
constexpr std::uint64_t kLastCounter = (std::uint64_t{1} << 56) - 1;

enum Controller : std::uint8_t {
  kModulation = 1, kDataEntry = 6, kDataEntryLsb = 38, kSustain = 64, kTimbre = 74, kNrpnLsb = 98, kNrpnMsb = 99,
  kRpnLsb = 100, kRpnMsb = 101, kResetControllers = 121, kAllNotesOff = 123,
};

}  // namespace

MpeReceiver::MpeReceiver(const MpeZoneSpec& spec, std::vector<std::uint64_t> history)
    : history_(std::move(history)), spec_(spec) {
  sync::ensure(history_.size() == kMpeHistoryCells, "MIDI channel/pitch history has a fixed shape");
  lower_members_ = spec.lower_members;
  upper_members_ = spec.upper_members;
  // The defaults depend on the channel's role, so the member counts have to be set first.
  for (std::uint8_t c = 0; c < 16; ++c) channel_defaults(c);
}

// The lower zone takes channels 0 to its count, the upper zone 15 minus its count to 15. Counts 10
// and 4 give 0..10 and 11..15. The lower zone is tested first and wins any overlap; a count of 0
// means no zone.
MpeReceiver::Role MpeReceiver::role_in(std::uint8_t c, std::uint8_t lower, std::uint8_t upper) noexcept {
  if (lower >= 1 && c <= lower) return c == 0 ? Role::LowerMaster : Role::LowerMember;
  if (upper >= 1 && c + upper >= 15) return c == 15 ? Role::UpperMaster : Role::UpperMember;
  return Role::None;
}

void MpeReceiver::channel_defaults(std::uint8_t c) noexcept {
  rpn_[c] = Rpn{};
  const Role r = role(c);
  channels_[c] = ChannelExpression{};
  channels_[c].timbre = (r == Role::LowerMember || r == Role::UpperMember) ? 64 : 0;
}

ExpressionQuad MpeReceiver::expression(std::uint8_t c) const noexcept {
  const ChannelExpression& e = channels_[c];
  const Role r = role(c);
  std::uint8_t range = 0;
  switch (r) {
    case Role::LowerMaster: range = lower_master_range_; break;
    case Role::LowerMember: range = lower_member_range_; break;
    case Role::UpperMaster: range = upper_master_range_; break;
    case Role::UpperMember: range = upper_member_range_; break;
    case Role::None: break;
  }
  const float offset = static_cast<float>(static_cast<int>(e.bend) - 8192);
  // The two halves differ in length, so each has its own divisor and both ends reach the full
  // range: at range 48, bend 0 gives -48, 8192 gives 0 and 16383 gives +48.
  const float unit = e.bend < 8192 ? offset / 8192.0f : offset / 8191.0f;
  return {unit * static_cast<float>(range), e.pressure / 127.0f, e.modulation / 127.0f, e.timbre / 127.0f};
}

void MpeReceiver::send_expression(std::uint8_t c, MpeTrackSink& sink) noexcept {
  const Role r = role(c);
  if (r == Role::None) return;
  const ExpressionQuad q = expression(c);
  if (is_master(r)) {
    sink.global_expression(zone_track(zone_of(r)), q);
    return;
  }
  // A member channel speaks only for its own notes, so each route on it gets the values; with no
  // note sounding they are just kept for the next note-on.
  for (const MpeRoute& route : routes_) {
    if (route.zone != 2 && route.channel == c)
      sink.note_event(route.track, InstrumentNoteEvent::direct_expression(route.identity, q));
  }
}

bool MpeReceiver::handle_message(std::uint32_t message, MpeTrackSink& sink) noexcept {
  // The low byte is the kind, then channel, first and second data byte. Pitch bend instead reads
  // the upper 16 bits as one value below 16384, so it is handled before the 7-bit checks.
  const auto kind = static_cast<MpeMessageKind>(message & 0xff);
  const auto channel = static_cast<std::uint8_t>((message >> 8) & 0xff);
  const auto first = static_cast<std::uint8_t>((message >> 16) & 0xff);
  const auto second = static_cast<std::uint8_t>(message >> 24);
  if (channel >= 16) return false;
  if (kind == MpeMessageKind::PitchBend) {
    const auto value = static_cast<std::uint16_t>(message >> 16);
    if (value >= 16384 || role(channel) == Role::None) return false;
    channels_[channel].bend = value;
    send_expression(channel, sink);
    return true;
  }
  if (first >= 128 || second >= 128) return false;
  const bool in_zone = role(channel) != Role::None;
  switch (kind) {
    case MpeMessageKind::NoteOn:
      if (!in_zone) return false;
      if (second == 0)
        note_off(channel, first, sink);
      else
        note_on(channel, first, second, sink);
      return true;
    case MpeMessageKind::NoteOff:
      if (!in_zone) return false;
      note_off(channel, first, sink);
      return true;
    case MpeMessageKind::ChannelPressure:
      if (!in_zone) return false;
      channels_[channel].pressure = first;
      send_expression(channel, sink);
      return true;
    case MpeMessageKind::ControlChange:
      control_change(channel, first, second, sink);
      return true;
    default:
      return false;
  }
}

void MpeReceiver::control_change(std::uint8_t c, std::uint8_t controller, std::uint8_t value,
                                 MpeTrackSink& sink) noexcept {
  // Parameter selection and data entry work on any channel.
  switch (controller) {
    case kRpnLsb: rpn_[c].lsb = value; rpn_[c].selected = 1; return;
    case kRpnMsb: rpn_[c].msb = value; rpn_[c].selected = 1; return;
    case kNrpnLsb:
    // Selecting a non-registered parameter deselects the registered one; otherwise the data entry
    // that follows would change a bend range or the zone layout.
    case kNrpnMsb: rpn_[c].selected = 0; return;
    case kDataEntryLsb: return;
    case kDataEntry: data_entry(c, value, sink); return;
    default: break;
  }
  const Role r = role(c);
  if (r == Role::None) return;
  const std::uint8_t zone = zone_of(r);
  if (controller == kTimbre) {
    channels_[c].timbre = value;
    send_expression(c, sink);
    return;
  }
  if (controller == kAllNotesOff && !is_master(r)) {
    // On a member channel only that channel's notes end. Its history is cleared too, so no later
    // note-off is swallowed for them.
    release_routes([](const MpeRoute& route, std::uint8_t ch) { return route.channel == ch; }, c, sink);
    for (std::uint8_t n = 0; n < 128; ++n) cell(c, n) = 0;
    return;
  }
  if (!is_master(r)) return;
  switch (controller) {
    case kModulation:
      channels_[c].modulation = value;
      send_expression(c, sink);
      return;
    case kSustain:
      sink.sustain(zone_track(zone), value >= 64);
      return;
    case kResetControllers:
      reset_controllers(zone, sink);
      return;
    case kAllNotesOff:
      release_routes([](const MpeRoute& route, std::uint8_t z) { return route.zone == z; }, zone, sink);
      for (std::uint8_t ch = 0; ch < 16; ++ch) {
        if (role(ch) != Role::None && zone_of(role(ch)) == zone)
          for (std::uint8_t n = 0; n < 128; ++n) cell(ch, n) = 0;
      }
      return;
    default:
      return;
  }
}

void MpeReceiver::data_entry(std::uint8_t c, std::uint8_t value, MpeTrackSink& sink) noexcept {
  if (rpn_[c].selected != 1 || rpn_[c].msb != 0) return;
  if (rpn_[c].lsb == 6) {
    // A zone's member count is accepted only on channel 0 for the lower zone and 15 for the upper,
    // whatever role the channel has now.
    if (c == 0) layout(0, value, sink);
    if (c == 15) layout(1, value, sink);
    return;
  }
  if (rpn_[c].lsb != 0 || value > 96) return;
  const Role r = role(c);
  switch (r) {
    case Role::None: return;
    case Role::LowerMaster: lower_master_range_ = value; break;
    case Role::UpperMaster: upper_master_range_ = value; break;
    case Role::LowerMember: lower_member_range_ = value; break;
    case Role::UpperMember: upper_member_range_ = value; break;
  }
  if (is_master(r)) {
    send_expression(c, sink);
    return;
  }
  // The member range is shared by the zone, so a change sent on one member channel rescales the
  // bend of the notes on all of them.
  for (std::uint8_t ch = 0; ch < 16; ++ch) {
    const Role other = role(ch);
    if (!is_master(other) && other != Role::None && zone_of(other) == zone_of(r)) send_expression(ch, sink);
  }
}

void MpeReceiver::refuse(std::uint8_t c, std::uint8_t note) noexcept {
  refused_note_ons_ = sync::sat_add(refused_note_ons_, std::uint64_t{1});
  std::uint64_t& h = cell(c, note);
  // The sender will still send a note-off for the refused note. Counting it here keeps it from
  // ending an older note on the same channel and key.
  h = sync::sat_add(h, std::uint64_t{1});
}

void MpeReceiver::note_on(std::uint8_t c, std::uint8_t note, std::uint8_t velocity, MpeTrackSink& sink) noexcept {
  // The counter must fit the low 56 bits of an identity. Once it runs out the flag stays set and
  // further note-ons are refused, so no identity is used twice.
  if (reset_flag_ != 0 || note_counter_ > kLastCounter) {
    reset_flag_ = 1;
    refuse(c, note);
    return;
  }
  // A new note here could not be ended by its note-off, which a saturated cell swallows.
  if (cell(c, note) == kSaturated) {
    refuse(c, note);
    return;
  }
  const Role r = role(c);
  const std::uint8_t zone = zone_of(r);
  const std::uint32_t track = zone_track(zone);
  IdentifiedNote n;
  // The top byte holds the input with its high bit set, so input 3 gives 0x83 and receivers on
  // different inputs cannot produce the same identity.
  n.identity = (std::uint64_t{spec_.input ^ 0x80u} << 56) | note_counter_;
  note_counter_ += 1;
  // Master channel values reach the track through global_expression, so a note on that channel
  // starts from neutral instead of carrying them twice.
  n.expression = is_master(r) ? ExpressionQuad{} : expression(c);
  n.velocity = static_cast<float>(velocity) / 127.0f;
  n.key = note;
  if (!sink.note_event(track, InstrumentNoteEvent::note_on(n))) {
    refuse(c, note);
    return;
  }
  // Taking the new note may have ended older ones in the sink. Purging now frees their routes
  // before one is searched for, and puts what they owe on this key into the cell that the new
  // route takes over.
  purge(sink);
  for (MpeRoute& route : routes_) {
    if (route.zone != 2) continue;
    std::uint64_t& h = cell(c, note);
    route = MpeRoute{n.identity, h, track, c, note, zone};
    // The owed count moves into the route, so the next note-off ends this note first. With 2 owed,
    // the first note-off ends it and the two after that are swallowed.
    h = 0;
    return;
  }
  overflow(c, note, sink);
}

// Every route is taken by a sounding note: start over from the configured
// layout, and swallow the note-off of the note just started.
void MpeReceiver::overflow(std::uint8_t c, std::uint8_t note, MpeTrackSink& sink) noexcept {
  sink.silence(spec_.lower_track);
  sink.silence(spec_.upper_track);
  restore_configuration();
  unmatched_note_offs_ = 0;
  refused_note_ons_ = 1;
  cell(c, note) += 1;
}

// Owed note-offs are used up first. After that the newest note on the channel and key ends, and
// its saved count goes back to the cell for the note-offs still to come.
void MpeReceiver::note_off(std::uint8_t c, std::uint8_t note, MpeTrackSink& sink) noexcept {
  std::uint64_t& h = cell(c, note);
  if (h == kSaturated) return;
  if (h > 0) {
    h -= 1;
    return;
  }
  MpeRoute* newest = nullptr;
  for (MpeRoute& route : routes_) {
    if (route.zone == 2 || route.channel != c || route.note != note) continue;
    if (!newest || route.identity > newest->identity) newest = &route;
  }
  if (!newest) {
    unmatched_note_offs_ = sync::sat_add(unmatched_note_offs_, std::uint64_t{1});
    return;
  }
  const MpeRoute ended = *newest;
  *newest = MpeRoute{};
  h = ended.saved_history;
  sink.note_event(ended.track, InstrumentNoteEvent::note_off(ended.identity));
}

// A route whose note ended in the instrument still owes a note-off: hand that
// note-off, with the ones it was already owed, to the next newer note on the
// same channel and key, or to the history.
void MpeReceiver::purge(MpeTrackSink& sink) noexcept {
  for (MpeRoute& route : routes_) {
    if (route.zone == 2 || sink.holds_note(route.track, route.identity)) continue;
    const std::uint64_t owed = sync::sat_add(route.saved_history, std::uint64_t{1});
    MpeRoute* newer = nullptr;
    for (MpeRoute& other : routes_) {
      if (other.zone == 2 || &other == &route || other.channel != route.channel || other.note != route.note) continue;
      // The nearest newer note is chosen because note-offs end the newest first: the debt must
      // come due only after that note has ended.
      if (other.identity > route.identity && (!newer || other.identity < newer->identity)) newer = &other;
    }
    std::uint64_t& target = newer ? newer->saved_history : cell(route.channel, route.note);
    target = sync::sat_add(target, owed);
    route = MpeRoute{};
  }
}

void MpeReceiver::release_routes(bool (*matches)(const MpeRoute&, std::uint8_t), std::uint8_t arg,
                                 MpeTrackSink& sink) noexcept {
  for (MpeRoute& route : routes_) {
    if (route.zone == 2 || !matches(route, arg)) continue;
    const MpeRoute ended = route;
    route = MpeRoute{};
    sink.note_event(ended.track, InstrumentNoteEvent::note_off(ended.identity));
  }
}

void MpeReceiver::layout(std::uint8_t zone, std::uint8_t requested, MpeTrackSink& sink) noexcept {
  if (requested >= 16) return;
  // Both zones with their masters must fit 16 channels. If the lower zone asks for 10, the upper
  // one may keep at most 4, so a count of 7 shrinks to 4.
  const std::uint8_t room = requested >= 15 ? 0 : static_cast<std::uint8_t>(14 - requested);
  const std::array<std::uint8_t, 2> old{lower_members_, upper_members_};
  std::array<std::uint8_t, 2> next = old;
  next[zone] = requested;
  std::uint8_t& other = next[1 - zone];
  if (other != 0 && requested != 0 && other > room) other = room;
  for (std::uint8_t z = 0; z < 2; ++z) {
    // The requested zone starts afresh even when its count is unchanged; the other one is left
    // alone unless it had to shrink.
    if (z != zone && next[z] == old[z]) continue;
    sink.silence(zone_track(z));
    for (MpeRoute& route : routes_) {
      if (route.zone == z) route = MpeRoute{};
    }
    (z == 0 ? lower_master_range_ : upper_master_range_) = 2;
    (z == 0 ? lower_member_range_ : upper_member_range_) = 48;
    for (std::uint8_t ch = 0; ch < 16; ++ch) {
      const Role before = role_in(ch, old[0], old[1]);
      const Role after = role_in(ch, next[0], next[1]);
      // Channels the zone had before or has afterwards are both cleared, so no owed note-off
      // survives on a channel that changes hands.
      const bool belongs = (before != Role::None && zone_of(before) == z) || (after != Role::None && zone_of(after) == z);
      if (belongs)
        for (std::uint8_t n = 0; n < 128; ++n) cell(ch, n) = 0;
    }
  }
  lower_members_ = next[0];
  upper_members_ = next[1];
}

void MpeReceiver::reset_controllers(std::uint8_t zone, MpeTrackSink& sink) noexcept {
  const std::uint32_t track = zone_track(zone);
  sink.sustain(track, false);
  for (std::uint8_t ch = 0; ch < 16; ++ch) {
    const Role r = role(ch);
    if (r == (zone == 0 ? Role::LowerMember : Role::UpperMember)) {
      // Defaults are restored before sending, so notes still sounding on the channel receive the
      // neutral values.
      channel_defaults(ch);
      send_expression(ch, sink);
    }
  }
  // The master channel, while the zone has one: channel 15 belongs to the
  // lower zone when that covers it.
  const std::uint8_t master = zone == 0 ? 0 : 15;
  if (role(master) != (zone == 0 ? Role::LowerMaster : Role::UpperMaster)) return;
  rpn_[master] = Rpn{};
  channels_[master].bend = 8192;
  channels_[master].timbre = 0;
  sink.global_expression(track, ExpressionQuad{});
}

// The configured layout with no notes, no history and every channel and
// range at its default.
void MpeReceiver::restore_configuration() noexcept {
  lower_members_ = spec_.lower_members;
  upper_members_ = spec_.upper_members;
  for (MpeRoute& route : routes_) route = MpeRoute{};
  for (std::uint64_t& h : history_) h = 0;
  for (std::uint8_t c = 0; c < 16; ++c) channel_defaults(c);
  lower_master_range_ = 2;
  lower_member_range_ = 48;
  upper_master_range_ = 2;
  upper_member_range_ = 48;
}

// Uses the configured tracks, not the current layout. The note counter is left as it is, so
// identities from before the reset do not come back.
void MpeReceiver::reset(MpeTrackSink& sink) noexcept {
  for (const std::uint32_t track : {std::uint32_t{spec_.lower_track}, std::uint32_t{spec_.upper_track}}) {
    sink.silence(track);
    sink.global_expression(track, ExpressionQuad{});
  }
  restore_configuration();
  refused_note_ons_ = 0;
  unmatched_note_offs_ = 0;
}

MpeInputStatus MpeReceiver::status() const noexcept {
  MpeInputStatus s;
  s.refused_note_ons = refused_note_ons_;
  s.unmatched_note_offs = unmatched_note_offs_;
  s.lower_members = lower_members_;
  s.upper_members = upper_members_;
  s.member_ranges = {lower_member_range_, upper_member_range_};
  s.master_ranges = {lower_master_range_, upper_master_range_};
  for (const MpeRoute& route : routes_) s.active_routes += route.zone != 2 ? 1 : 0;
  s.reset = reset_flag_;
  return s;
}

}  // namespace corvina::synth
