/*
 * Lists readable ALSA sequencer ports and turns one of them into a running MIDI input. A client
 * owns the sequencer handle while ports are listed; connect subscribes through that handle, then
 * moves it into a connection whose thread polls, decodes and calls the handlers. Source events and
 * system announcements arrive at the same port, and the thread tells them apart by sender. Losing
 * timestamps or announcements is only logged, while a failed port or subscription ends the
 * attempt.
 */
#include "input/sequencer/sequencer.hpp"

#include <alsa/asoundlib.h>
#include <poll.h>

#include <utility>

#include <atomic>
#include <vector>

#include "audio_output/devices.hpp"
#include "input/sequencer/sequencer_calls.hpp"
#include "sync/log.hpp"
#include "sync/text.hpp"
#include "sync/thread.hpp"

namespace corvina::app {

namespace {

// Owns the handle until release gives it away; after that the pointer is null and the destructor
// closes nothing.
class AlsaSequencerClient final : public SequencerClient {
 public:
  explicit AlsaSequencerClient(snd_seq_t* seq) : seq_(seq) {}
  ~AlsaSequencerClient() override {
    if (seq_) snd_seq_close(seq_);
  }
  snd_seq_t* release() { return std::exchange(seq_, nullptr); }
  snd_seq_t* handle() const { return seq_; }

  std::vector<SequencerPort> input_ports() override {
    std::vector<SequencerPort> ports;
    snd_seq_client_info_t* client;
    snd_seq_port_info_t* port;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    // The query looks for the next id above the one stored, so -1 starts the walk at client 0. The
    // port walk below restarts the same way for each client.
    snd_seq_client_info_set_client(client, -1);
    const int self = snd_seq_client_id(seq_);
    while (snd_seq_query_next_client(seq_, client) >= 0) {
      const int id = snd_seq_client_info_get_client(client);
      if (id == self) continue;
      snd_seq_port_info_set_client(port, id);
      snd_seq_port_info_set_port(port, -1);
      while (snd_seq_query_next_port(seq_, port) >= 0) {
        const unsigned caps = snd_seq_port_info_get_capability(port);
        const unsigned wanted = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
        // Both bits are needed: a port that can be read but not subscribed to is skipped.
        if ((caps & wanted) != wanted) continue;
        const char* client_name = snd_seq_client_info_get_name(client);
        const char* port_name = snd_seq_port_info_get_name(port);
        if (!client_name || !port_name) continue;
        const auto number = static_cast<std::uint32_t>(snd_seq_port_info_get_port(port));
        ports.push_back({static_cast<std::uint32_t>(id), number,
                         sync::fill("{}:{} {}:{}", client_name, port_name, id, number)});
      }
    }
    return ports;
  }

 private:
  snd_seq_t* seq_;
};

class AlsaSequencerConnection final : public SequencerConnection {
 public:
  AlsaSequencerConnection(snd_seq_t* seq, MidiInputHandlers handlers, SequencerPort source, snd_seq_addr_t self)
      : seq_(seq), handlers_(std::move(handlers)), source_(std::move(source)), self_(self) {}
  ~AlsaSequencerConnection() override {
    // The order matters: the thread uses the decoder and the handle, so both are released only
    // after the join. An idle thread sees the flag within one 50 ms poll timeout.
    stop_.store(true, std::memory_order_release);
    thread_.join();
    if (decoder_) snd_midi_event_free(decoder_);
    snd_seq_close(seq_);
  }

  std::expected<void, std::string> start() {
    if (int code = snd_midi_event_new(16, &decoder_); code < 0) return std::unexpected(std::string(snd_strerror(code)));
    // With running status, a second note-on in a row on one channel would come out as two bytes
    // without its status, and each handler call has to stand alone.
    snd_midi_event_no_status(decoder_, 1);  // whole messages, no running status
    // The thread keeps this pointer, so the connection must stay at one address while it runs;
    // connect holds it by unique_ptr.
    auto spawned = sync::NamedThread::spawn("corvina midi input", [this] { run(); });
    if (!spawned) return std::unexpected(spawned.error());
    thread_ = std::move(*spawned);
    return {};
  }

 private:
  void run() {
    const int count = snd_seq_poll_descriptors_count(seq_, POLLIN);
    std::vector<pollfd> fds(static_cast<std::size_t>(count > 0 ? count : 1));
    snd_seq_poll_descriptors(seq_, fds.data(), static_cast<unsigned>(fds.size()), POLLIN);
    std::uint8_t bytes[16];
    const SequencerCalls& calls = alsa_sequencer_calls();
    while (!stop_.load(std::memory_order_acquire)) {
      // A timeout or an interrupted wait goes back to test the stop flag.
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      const bool whole = read_waiting_events(calls, seq_, [&](const snd_seq_event_t& event) {
        // Announcements are handled here and never reach the decoder or the message handler.
        if (event.source.client == SND_SEQ_CLIENT_SYSTEM) {
          if (handlers_.gone && announces_source_gone(event, source_, self_)) handlers_.gone();
          return;
        }
        if (event.type == SND_SEQ_EVENT_SYSEX) return;
        long n = snd_midi_event_decode(decoder_, bytes, sizeof bytes, &event);
        // Events with no MIDI byte form give an error or no bytes, and are dropped.
        if (n <= 0) return;
        // Time since the connection's queue started, not wall-clock time: 2 s and 500000000 ns
        // give 2.5 s. Reading the seconds and nanoseconds relies on subscribe_input having asked
        // for real-time stamps.
        const auto stamp = std::chrono::seconds(event.time.time.tv_sec) + std::chrono::nanoseconds(event.time.time.tv_nsec);
        // The span points into a buffer the next event overwrites, so a handler must copy what it
        // keeps. A longer decode is cut to its first three bytes.
        handlers_.message(stamp, std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(n < 3 ? n : 3)));
      });
      // Reported once per pass, after the events read before the loss have been delivered.
      if (!whole && handlers_.lost) handlers_.lost();
    }
  }

  snd_seq_t* seq_;
  MidiInputHandlers handlers_;
  SequencerPort source_;
  snd_seq_addr_t self_;
  snd_midi_event_t* decoder_ = nullptr;
  std::atomic<bool> stop_{false};
  sync::NamedThread thread_;
};

constexpr std::string_view kLogTarget = "corvina::app::sequencer";

}  // namespace

const SequencerCalls& alsa_sequencer_calls() {
  // Filled by position, so the order must match the members of SequencerCalls. Several share a
  // type, such as close, client_id and drain_output, and swapping those would still compile.
  static const SequencerCalls calls{
      &snd_seq_open,       &snd_seq_set_client_name, &snd_seq_close,         &snd_seq_client_id,
      &snd_seq_create_simple_port, &snd_seq_alloc_named_queue, &snd_seq_subscribe_port, &snd_seq_control_queue,
      &snd_seq_drain_output, &snd_seq_event_input, &snd_seq_connect_from,
  };
  return calls;
}

std::expected<snd_seq_t*, std::string> open_sequencer(const SequencerCalls& calls, const std::string& name) {
  snd_seq_t* seq = nullptr;
  // Non-blocking mode is what ends read_waiting_events: an empty queue gives -EAGAIN instead of
  // holding the input thread, which could then not see its stop flag. The caller owns the returned
  // handle.
  if (int code = calls.open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK); code < 0) {
    return std::unexpected(std::string(snd_strerror(code)));
  }
  calls.set_client_name(seq, name.c_str());
  return seq;
}

// The port comes first because both subscriptions need its number. An error return leaves the
// handle open for the caller to close.
std::expected<snd_seq_addr_t, std::string> subscribe_input(const SequencerCalls& calls, snd_seq_t* seq,
                                                           const SequencerPort& source,
                                                           const std::string& connection_name) {
  const int port = calls.create_simple_port(seq, connection_name.c_str(), SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                            SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (port < 0) return std::unexpected(std::string(snd_strerror(port)));
  // Real-time stamps on every event from the source.
  const int queue = calls.alloc_named_queue(seq, connection_name.c_str());
  if (queue < 0) {
    sync::log::warn(kLogTarget, sync::fill("MIDI timestamps unavailable: could not create the sequencer queue: {}",
                                           snd_strerror(queue)));
  }
  snd_seq_port_subscribe_t* subscription;
  snd_seq_port_subscribe_alloca(&subscription);
  snd_seq_addr_t sender{static_cast<unsigned char>(source.client), static_cast<unsigned char>(source.port)};
  const snd_seq_addr_t dest{static_cast<unsigned char>(calls.client_id(seq)), static_cast<unsigned char>(port)};
  snd_seq_port_subscribe_set_sender(subscription, &sender);
  snd_seq_port_subscribe_set_dest(subscription, &dest);
  if (queue >= 0) {
    snd_seq_port_subscribe_set_queue(subscription, queue);
    // Time update has the sequencer stamp events from this queue; time real selects seconds and
    // nanoseconds instead of ticks.
    snd_seq_port_subscribe_set_time_update(subscription, 1);
    snd_seq_port_subscribe_set_time_real(subscription, 1);
  }
  if (int code = calls.subscribe_port(seq, subscription); code < 0) return std::unexpected(std::string(snd_strerror(code)));
  if (queue >= 0) {
    int code = calls.control_queue(seq, queue, SND_SEQ_EVENT_START, 0, nullptr);
    // The start event is only buffered until drained; without this the queue would stand still and
    // stamps would stay at 0.
    if (code >= 0) code = calls.drain_output(seq);
    if (code < 0) {
      sync::log::warn(kLogTarget, sync::fill("MIDI timestamps unavailable: could not start the sequencer queue: {}",
                                             snd_strerror(code)));
    }
  }
  if (int code = calls.connect_from(seq, port, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE); code < 0) {
    sync::log::warn(kLogTarget,
                    sync::fill("MIDI port removal notices unavailable: could not subscribe to the sequencer's "
                               "announcements: {}",
                               snd_strerror(code)));
  }
  return dest;
}

bool announces_source_gone(const snd_seq_event_t& event, const SequencerPort& source, snd_seq_addr_t self) {
  if (event.source.client != SND_SEQ_CLIENT_SYSTEM || event.source.port != SND_SEQ_PORT_SYSTEM_ANNOUNCE) return false;
  auto is = [](const snd_seq_addr_t& a, std::uint32_t client, std::uint32_t port) {
    return a.client == client && a.port == port;
  };
  // For source 20:0, the exit of client 20 or of port 20:0 counts, but the exit of port 20:1 does
  // not. An unsubscription must match both ends, since another program may drop its own
  // subscription to the same source.
  switch (event.type) {
    case SND_SEQ_EVENT_CLIENT_EXIT: return event.data.addr.client == source.client;
    case SND_SEQ_EVENT_PORT_EXIT: return is(event.data.addr, source.client, source.port);
    case SND_SEQ_EVENT_PORT_UNSUBSCRIBED:
      return is(event.data.connect.sender, source.client, source.port) &&
             is(event.data.connect.dest, self.client, self.port);
    default: return false;
  }
}

std::expected<std::unique_ptr<SequencerClient>, std::string> open_sequencer_client(const std::string& name) {
  audio::AlsaErrorSilencer quiet;
  auto seq = open_sequencer(alsa_sequencer_calls(), name);
  if (!seq) return std::unexpected(seq.error());
  return std::unique_ptr<SequencerClient>(new AlsaSequencerClient(*seq));
}

std::expected<std::unique_ptr<SequencerConnection>, std::string> SequencerClient::connect(
    std::unique_ptr<SequencerClient> client, const SequencerPort& source, const std::string& connection_name,
    MidiInputHandlers handlers) {
  auto* alsa = dynamic_cast<AlsaSequencerClient*>(client.get());
  if (!alsa) return std::unexpected(std::string("not a sequencer client"));
  auto subscribed = subscribe_input(alsa_sequencer_calls(), alsa->handle(), source, connection_name);
  if (!subscribed) return std::unexpected(subscribed.error());
  auto connection =
      std::make_unique<AlsaSequencerConnection>(alsa->release(), std::move(handlers), source, *subscribed);
  if (auto started = connection->start(); !started) return std::unexpected(started.error());
  return std::unique_ptr<SequencerConnection>(std::move(connection));
}

}  // namespace corvina::app
