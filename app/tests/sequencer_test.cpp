// The MIDI input layer's sequencer steps, against a stand-in for the ALSA
// sequencer calls: this machine has no sequencer device.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "input/sequencer/sequencer_calls.hpp"

using namespace corvina::app;

namespace {

// What the stand-in sequencer was asked, and how it answers. Like the kernel,
// it takes the event that starts a queue only from a client opened for output.
struct FakeSequencer {
  int streams = 0;
  std::string client_name;
  int queue_result = 3;     // alloc_named_queue
  int control_result = 0;   // control_queue, when the client may send
  int drain_result = 0;     // drain_output, when the client may send
  int announce_result = 0;  // connect_from
  std::vector<std::pair<int, int>> heard_from;  // sources connect_from subscribed the port to
  std::vector<int> started_queues;
  int drains = 0;
  bool subscribed_with_queue = false;
  std::deque<int> inputs;   // event_input results, in order; -EAGAIN when empty
  snd_seq_event_t event{};
};
FakeSequencer* fake = nullptr;
snd_seq_t* const kHandle = reinterpret_cast<snd_seq_t*>(0x1000);

bool may_send() { return (fake->streams & SND_SEQ_OPEN_OUTPUT) != 0; }

const SequencerCalls kFakeCalls{
    [](snd_seq_t** seq, const char*, int streams, int) {
      fake->streams = streams;
      *seq = kHandle;
      return 0;
    },
    [](snd_seq_t*, const char* name) {
      fake->client_name = name;
      return 0;
    },
    [](snd_seq_t*) { return 0; },
    [](snd_seq_t*) { return 128; },
    [](snd_seq_t*, const char*, unsigned int, unsigned int) { return 2; },
    [](snd_seq_t*, const char*) { return fake->queue_result; },
    [](snd_seq_t*, snd_seq_port_subscribe_t* subscription) {
      fake->subscribed_with_queue = snd_seq_port_subscribe_get_time_real(subscription) != 0;
      return 0;
    },
    [](snd_seq_t*, int queue, int type, int, snd_seq_event_t*) {
      if (!may_send()) return -ENXIO;
      if (type == SND_SEQ_EVENT_START) fake->started_queues.push_back(queue);
      return fake->control_result;
    },
    [](snd_seq_t*) {
      if (!may_send()) return -ENXIO;
      ++fake->drains;
      return fake->drain_result;
    },
    [](snd_seq_t*, snd_seq_event_t** event) {
      if (fake->inputs.empty()) return -EAGAIN;
      const int result = fake->inputs.front();
      fake->inputs.pop_front();
      *event = result >= 0 ? &fake->event : nullptr;
      return result;
    },
    [](snd_seq_t*, int my_port, int client, int port) {
      if (my_port != 2) return -EINVAL;
      fake->heard_from.emplace_back(client, port);
      return fake->announce_result;
    },
};

const SequencerPort kSource{20, 0, "Keys:Keys MIDI 1 20:0"};

}  // namespace

// The connection's client can send, so its queue starts and stamps events.
TEST(SequencerInput, TheConnectionQueueStarts) {
  FakeSequencer seq;
  fake = &seq;
  auto opened = open_sequencer(kFakeCalls, "Corvina input");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(seq.client_name, "Corvina input");
  testing::internal::CaptureStderr();
  auto subscribed = subscribe_input(kFakeCalls, *opened, kSource, "corvina-performance");
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(subscribed.has_value()) << subscribed.error();
  EXPECT_EQ(subscribed->client, 128);
  EXPECT_EQ(subscribed->port, 2);
  EXPECT_TRUE(seq.subscribed_with_queue);
  EXPECT_EQ(seq.started_queues, std::vector<int>{3});
  EXPECT_EQ(seq.drains, 1);
  EXPECT_EQ(seq.heard_from, (std::vector<std::pair<int, int>>{{0, 1}})) << "the system announce port";
  EXPECT_EQ(log, "");
  fake = nullptr;
}

// A queue that cannot be made or started leaves the timestamps at 0, and
// without the announcements a lost keyboard is found by the next listing
// only: the connection still works, and the log says why.
TEST(SequencerInput, WhatDoesNotStartIsLogged) {
  struct Case {
    int queue_result, control_result, drain_result, announce_result;
    const char* logged;
  } cases[] = {
      {-ENOMEM, 0, 0, 0, "MIDI timestamps unavailable: could not create the sequencer queue: Cannot allocate memory"},
      {3, -EPERM, 0, 0, "MIDI timestamps unavailable: could not start the sequencer queue: Operation not permitted"},
      {3, 0, -EIO, 0, "MIDI timestamps unavailable: could not start the sequencer queue: Input/output error"},
      {3, 0, 0, -EPERM,
       "MIDI port removal notices unavailable: could not subscribe to the sequencer's announcements: Operation not "
       "permitted"},
  };
  for (const auto& c : cases) {
    FakeSequencer seq;
    seq.queue_result = c.queue_result;
    seq.control_result = c.control_result;
    seq.drain_result = c.drain_result;
    seq.announce_result = c.announce_result;
    fake = &seq;
    auto opened = open_sequencer(kFakeCalls, "Corvina input");
    ASSERT_TRUE(opened.has_value());
    testing::internal::CaptureStderr();
    auto subscribed = subscribe_input(kFakeCalls, *opened, kSource, "corvina-performance");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(subscribed.has_value()) << c.logged;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(seq.subscribed_with_queue, c.queue_result >= 0) << c.logged;
    fake = nullptr;
  }
}

// Reading stops at "try again"; any other error, an overflow of the
// sequencer's input buffer first of all, means input was lost.
TEST(SequencerInput, EveryErrorButTryAgainIsLostInput) {
  struct Case {
    std::deque<int> inputs;
    int events;
    bool whole;
  } cases[] = {
      {{}, 0, true},
      {{1, 0}, 2, true},
      {{0, -ENOSPC}, 1, false},
      {{-ENOSPC}, 0, false},
      {{2, -ENODEV}, 1, false},
      {{-EINTR}, 0, false},
  };
  for (const auto& c : cases) {
    FakeSequencer seq;
    seq.inputs = c.inputs;
    fake = &seq;
    int events = 0;
    const bool whole = read_waiting_events(kFakeCalls, kHandle, [&](const snd_seq_event_t&) { ++events; });
    EXPECT_EQ(events, c.events) << c.inputs.size();
    EXPECT_EQ(whole, c.whole) << c.inputs.size();
    fake = nullptr;
  }
}

// Only the system announce port speaks for the sequencer, and only about the
// source this connection hears, or about its own subscription to it.
TEST(SequencerInput, AnnouncementsThatTheSourceIsGone) {
  const snd_seq_addr_t self{128, 2};
  const snd_seq_addr_t announce{SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE};
  auto addr_event = [](snd_seq_addr_t from, int type, unsigned char client, unsigned char port) {
    snd_seq_event_t e{};
    e.source = from;
    e.type = static_cast<snd_seq_event_type_t>(type);
    e.data.addr = {client, port};
    return e;
  };
  auto unsubscribed = [&](snd_seq_addr_t sender, snd_seq_addr_t dest) {
    snd_seq_event_t e{};
    e.source = announce;
    e.type = SND_SEQ_EVENT_PORT_UNSUBSCRIBED;
    e.data.connect = {sender, dest};
    return e;
  };
  struct Case {
    const char* name;
    snd_seq_event_t event;
    bool gone;
  } cases[] = {
      {"its port exits", addr_event(announce, SND_SEQ_EVENT_PORT_EXIT, 20, 0), true},
      {"its client exits", addr_event(announce, SND_SEQ_EVENT_CLIENT_EXIT, 20, 0), true},
      {"another port of its client exits", addr_event(announce, SND_SEQ_EVENT_PORT_EXIT, 20, 1), false},
      {"another client exits", addr_event(announce, SND_SEQ_EVENT_CLIENT_EXIT, 21, 0), false},
      {"a port starts", addr_event(announce, SND_SEQ_EVENT_PORT_START, 20, 0), false},
      {"the same words from the timer port", addr_event({0, 0}, SND_SEQ_EVENT_PORT_EXIT, 20, 0), false},
      {"the same words from the keyboard", addr_event({20, 0}, SND_SEQ_EVENT_CLIENT_EXIT, 20, 0), false},
      {"its subscription removed", unsubscribed({20, 0}, self), true},
      {"someone else's subscription to it removed", unsubscribed({20, 0}, {129, 0}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(announces_source_gone(c.event, kSource, self), c.gone) << c.name;
}
