#pragma once
// The ALSA sequencer calls the MIDI input layer makes, gathered so that tests
// can stand in for a sequencer device this machine does not have, and the
// steps built on them.
#include <alsa/asoundlib.h>

#include <cerrno>
#include <expected>
#include <string>

#include "input/sequencer/sequencer.hpp"

namespace corvina::app {

struct SequencerCalls {
  int (*open)(snd_seq_t** seq, const char* name, int streams, int mode);
  int (*set_client_name)(snd_seq_t* seq, const char* name);
  int (*close)(snd_seq_t* seq);
  int (*client_id)(snd_seq_t* seq);
  int (*create_simple_port)(snd_seq_t* seq, const char* name, unsigned int caps, unsigned int type);
  int (*alloc_named_queue)(snd_seq_t* seq, const char* name);
  int (*subscribe_port)(snd_seq_t* seq, snd_seq_port_subscribe_t* subscription);
  int (*control_queue)(snd_seq_t* seq, int queue, int type, int value, snd_seq_event_t* event);
  int (*drain_output)(snd_seq_t* seq);
  int (*event_input)(snd_seq_t* seq, snd_seq_event_t** event);
  int (*connect_from)(snd_seq_t* seq, int my_port, int src_client, int src_port);
};
const SequencerCalls& alsa_sequencer_calls();

// Opens a named client, non-blocking, for input and output: a client that
// carries a connection writes the event that starts its timestamp queue.
std::expected<snd_seq_t*, std::string> open_sequencer(const SequencerCalls& calls, const std::string& name);

// Makes the connection's port and subscribes it to `source`, stamped in real
// time by a queue of its own, and starts the queue; the port also hears the
// system announce port (0:1), which tells when the source goes. A queue that
// cannot be made or started leaves every timestamp at 0, and without the
// announcements a lost source is found by the next listing only: both are
// logged, not fatal. Gives the connection's own address.
// Error: ALSA's text when the port or the subscription fails.
std::expected<snd_seq_addr_t, std::string> subscribe_input(const SequencerCalls& calls, snd_seq_t* seq,
                                                           const SequencerPort& source,
                                                           const std::string& connection_name);

// True for an announcement that `source` is gone: its port or its client
// exited, or the subscription from it to `self` was removed. Events from
// anywhere but the system announce port are never announcements.
bool announces_source_gone(const snd_seq_event_t& event, const SequencerPort& source, snd_seq_addr_t self);

// Takes every event waiting on `seq`, handing each to `on_event`. Gives false
// when input was lost: any error but "try again", an overflow of the
// sequencer's input buffer among them.
template <class OnEvent>
bool read_waiting_events(const SequencerCalls& calls, snd_seq_t* seq, OnEvent&& on_event) {
  for (;;) {
    snd_seq_event_t* event = nullptr;
    const int got = calls.event_input(seq, &event);
    if (got == -EAGAIN) return true;
    if (got < 0) return false;
    if (event) on_event(*event);
  }
}

}  // namespace corvina::app
