/*
 * Lists the MIDI sources of the ALSA sequencer and delivers the messages of one of them to a
 * callback. A client is opened first and can list ports; connecting consumes it, and its sequencer
 * handle moves into the connection, so one handle serves both stages and is closed once. The
 * connection's own thread polls the handle, turns events into MIDI bytes and runs the callback.
 * Destroying the connection stops that thread, then frees the decoder and the handle.
 */
#include "audio/sequencer.hpp"

#include <alsa/asoundlib.h>
#include <poll.h>

#include <utility>

#include <atomic>
#include <vector>

#include "audio/devices.hpp"
#include "sync/text.hpp"
#include "sync/thread.hpp"

namespace corvina::audio {

namespace {

class AlsaSequencerClient final : public SequencerClient {
 public:
  explicit AlsaSequencerClient(snd_seq_t* seq) : seq_(seq) {}
  ~AlsaSequencerClient() override {
    if (seq_) snd_seq_close(seq_);
  }
  // Gives the handle away and leaves null behind, so the destructor closes nothing. The client
  // must not list ports after this.
  snd_seq_t* release() { return std::exchange(seq_, nullptr); }
  snd_seq_t* handle() const { return seq_; }

  std::vector<SequencerPort> input_ports() override {
    std::vector<SequencerPort> ports;
    snd_seq_client_info_t* client;
    snd_seq_port_info_t* port;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    // The queries return the next id after the one stored, so -1 starts at the first client; the
    // same holds for the ports below.
    snd_seq_client_info_set_client(client, -1);
    const int self = snd_seq_client_id(seq_);
    while (snd_seq_query_next_client(seq_, client) >= 0) {
      const int id = snd_seq_client_info_get_client(client);
      // Our own client is left out, so that it is never offered as its own source.
      if (id == self) continue;
      snd_seq_port_info_set_client(port, id);
      snd_seq_port_info_set_port(port, -1);
      while (snd_seq_query_next_port(seq_, port) >= 0) {
        const unsigned caps = snd_seq_port_info_get_capability(port);
        const unsigned wanted = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
        // Both bits are needed: the port must produce events and also allow others to subscribe to
        // it.
        if ((caps & wanted) != wanted) continue;
        const char* client_name = snd_seq_client_info_get_name(client);
        const char* port_name = snd_seq_port_info_get_name(port);
        if (!client_name || !port_name) continue;
        const auto number = static_cast<std::uint32_t>(snd_seq_port_info_get_port(port));
        // A client "Synth" with a port "Out" at address 20:0 is labelled "Synth:Out 20:0"; the
        // address keeps two devices of the same name apart.
        ports.push_back({static_cast<std::uint32_t>(id), number,
                         sync::fill("{}:{} {}:{}", client_name, port_name, id, number)});
      }
    }
    return ports;
  }

 private:
  snd_seq_t* seq_;
};

// Owns the sequencer handle from construction on, so a failed start also closes it through the
// destructor.
class AlsaSequencerConnection final : public SequencerConnection {
 public:
  AlsaSequencerConnection(snd_seq_t* seq, MidiMessageCallback callback) : seq_(seq), callback_(std::move(callback)) {}
  ~AlsaSequencerConnection() override {
    stop_.store(true, std::memory_order_release);
    // The thread uses both the decoder and the handle, so it has to end before either is freed.
    thread_.join();
    if (decoder_) snd_midi_event_free(decoder_);
    snd_seq_close(seq_);
  }

  std::expected<void, std::string> start() {
    if (int code = snd_midi_event_new(16, &decoder_); code < 0) return std::unexpected(std::string(snd_strerror(code)));
    snd_midi_event_no_status(decoder_, 1);  // whole messages, no running status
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
    while (!stop_.load(std::memory_order_acquire)) {
      // The 50 ms timeout bounds how long the destructor waits for a silent source, because the
      // stop flag is read between polls.
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      snd_seq_event_t* event = nullptr;
      // Empties the queue after each wake-up. The handle is nonblocking, so an empty queue returns
      // an error and leads back to the poll.
      while (snd_seq_event_input(seq_, &event) >= 0 && event) {
        if (event->type == SND_SEQ_EVENT_SYSEX) continue;
        long n = snd_midi_event_decode(decoder_, bytes, sizeof bytes, event);
        // Events with no MIDI byte form, such as subscription notices, decode to nothing or to an
        // error and are passed over.
        if (n <= 0) continue;
        const auto stamp = std::chrono::seconds(event->time.time.tv_sec) + std::chrono::nanoseconds(event->time.time.tv_nsec);
        // At most three bytes go out: a program change has two, a note-on three. The span points
        // into the local array that the next event overwrites, so the callback must copy what it
        // wants to keep.
        callback_(stamp, std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(n < 3 ? n : 3)));
      }
    }
  }

  snd_seq_t* seq_;
  MidiMessageCallback callback_;
  snd_midi_event_t* decoder_ = nullptr;
  std::atomic<bool> stop_{false};
  sync::NamedThread thread_;
};

}  // namespace

std::expected<std::unique_ptr<SequencerClient>, std::string> open_sequencer_client(const std::string& name) {
  AlsaErrorSilencer quiet;
  snd_seq_t* seq = nullptr;
  // Nonblocking mode matters to the input loop: a blocking read would hold the thread on an empty
  // queue, where it could not see the stop flag.
  if (int code = snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK); code < 0) {
    return std::unexpected(std::string(snd_strerror(code)));
  }
  snd_seq_set_client_name(seq, name.c_str());
  return std::unique_ptr<SequencerClient>(new AlsaSequencerClient(seq));
}

// Takes the client by value: every early return before the handover destroys it, and closing its
// handle also removes the port and queue made here.
std::expected<std::unique_ptr<SequencerConnection>, std::string> SequencerClient::connect(
    std::unique_ptr<SequencerClient> client, const SequencerPort& source, const std::string& connection_name,
    MidiMessageCallback callback) {
  auto* alsa = dynamic_cast<AlsaSequencerClient*>(client.get());
  if (!alsa) return std::unexpected(std::string("not a sequencer client"));
  snd_seq_t* seq = alsa->handle();
  // The port is writable and open to subscriptions because the source's events are written into
  // it.
  const int port = snd_seq_create_simple_port(seq, connection_name.c_str(), SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                              SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (port < 0) return std::unexpected(std::string(snd_strerror(port)));
  // Real-time stamps on every event from the source.
  const int queue = snd_seq_alloc_named_queue(seq, connection_name.c_str());
  snd_seq_port_subscribe_t* subscription;
  snd_seq_port_subscribe_alloca(&subscription);
  // Sequencer addresses are one byte for the client and one for the port.
  snd_seq_addr_t sender{static_cast<unsigned char>(source.client), static_cast<unsigned char>(source.port)};
  snd_seq_addr_t dest{static_cast<unsigned char>(snd_seq_client_id(seq)), static_cast<unsigned char>(port)};
  snd_seq_port_subscribe_set_sender(subscription, &sender);
  snd_seq_port_subscribe_set_dest(subscription, &dest);
  if (queue >= 0) {
    snd_seq_port_subscribe_set_queue(subscription, queue);
    snd_seq_port_subscribe_set_time_update(subscription, 1);
    snd_seq_port_subscribe_set_time_real(subscription, 1);
  }
  if (int code = snd_seq_subscribe_port(seq, subscription); code < 0) return std::unexpected(std::string(snd_strerror(code)));
  if (queue >= 0) {
    snd_seq_start_queue(seq, queue, nullptr);
    snd_seq_drain_output(seq);
  }
  // From here the connection owns the handle, and the emptied client is destroyed harmlessly on
  // return.
  auto connection = std::make_unique<AlsaSequencerConnection>(alsa->release(), std::move(callback));
  if (auto started = connection->start(); !started) return std::unexpected(started.error());
  return std::unique_ptr<SequencerConnection>(std::move(connection));
}

}  // namespace corvina::audio
