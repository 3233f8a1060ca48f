/*
 * Runs the performance actor against fake devices and checks the two things that leave it: the
 * engine records an output receives and the status a window would read. A test scripts the fakes,
 * builds the actor, runs its prologue and then calls pass itself. Opens, scans and the MIDI worker
 * run on other threads, so their results are polled for, while time moves only when a test
 * advances the clock. Records are compared as whole lists, often as the tail past a size noted
 * beforehand, so order counts as much as content. Commands go through the channel, device requests
 * through the shared controls, and the status comes back through a locked cell that a pass
 * refreshes once 16 ms have gone by.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "actor_fakes.hpp"
#include "input/actor.hpp"
#include "sync/log.hpp"

namespace corvina::app {
namespace {

using namespace testing;

// Drives one actor pass by pass on the test thread, with fake devices and a
// manual clock.
struct ActorFixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeStarter> starter = std::make_shared<FakeStarter>();
  std::shared_ptr<FakeLister> lister = std::make_shared<FakeLister>();
  // Members are initialised in the order they are declared, and this initialiser reads clock, so
  // it must stay below it. The world shares the actor's clock, so one advance moves both.
  std::shared_ptr<MidiWorld> world = [this] {
    auto w = std::make_shared<MidiWorld>();
    w->clock = clock;
    return w;
  }();
  // What the actor sees as environment variables. Fill it before build, since the overrides are
  // already in effect once the actor is constructed.
  std::map<std::string, std::string> env;
  std::shared_ptr<PerformanceStatusCell> cell = std::make_shared<PerformanceStatusCell>();
  std::shared_ptr<std::atomic<int>> repaints = std::make_shared<std::atomic<int>>(0);
  // The callback holds its own reference to the counter, so a repaint request counts even if the
  // controls outlive the fixture.
  std::shared_ptr<SharedActorControls> controls =
      std::make_shared<SharedActorControls>([r = repaints] { ++*r; }, MasterGain{});
  CommandChannel::Sender sender;
  std::unique_ptr<PerformanceActor> actor;
  // Handed to the actor by build, so a test that wants another bank must change it before build or
  // start. The default is a degraded bank, which makes the built-in piano's label the expected one
  // in most tests here.
  BankOutcome bank = [] {
    BankOutcome b;
    b.label = "velmora modal piano fallback";
    b.status = BankDegraded{"not installed", BuiltInSource{}};
    return b;
  }();

  // The environment lambda keeps a pointer to the fixture, so the fixture must stay where it is
  // and outlive the actor. A name missing from env reads as unset, which differs from a name set
  // to an empty string.
  ActorServices services() {
    ActorServices s;
    s.starter = starter;
    s.lister = lister;
    s.midi = std::make_shared<FakeMidiFactory>(world);
    s.clock = clock;
    s.environment = [this](std::string_view name) -> std::optional<std::string> {
      auto found = env.find(std::string(name));
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    return s;
  }

  // Constructs the actor without running it. Tests use it alone to queue a command ahead of the
  // prologue, or to look only at what the constructor made of settings and environment. The
  // channel takes 512 commands, enough for the 500 that the panic test queues between two passes.
  void build(AudioSettings settings = {}, PatchId patch = PatchId::StudioGrand) {
    auto [tx, rx] = CommandChannel::create(512);
    sender = std::move(tx);
    actor = std::make_unique<PerformanceActor>(std::move(rx), bank, settings, cell, controls, services(), MasterGain{},
                                               patch);
  }
  void start(AudioSettings settings = {}, PatchId patch = PatchId::StudioGrand) {
    build(std::move(settings), patch);
    actor->prologue();
  }
  // Makes a pass before each look, because a result from another thread is taken up only inside a
  // pass. The clock stands still meanwhile, so a condition that depends on elapsed time needs an
  // advance first.
  bool step_until(const std::function<bool()>& ready) {
    return eventually([&] {
      actor->pass(false);
      return ready();
    });
  }
  // Started with `wanted` as the MIDI port among `ports`, audio running and
  // the port connected.
  void start_connected(MidiPortList ports, std::string wanted) {
    {
      // The inner scope gives the mutex back before start, as the actor's MIDI side works on the
      // same world and may want the lock.
      std::lock_guard lock(world->mutex);
      world->ports = std::move(ports);
    }
    start({std::nullopt, std::move(wanted), 512});
    // A failed ASSERT leaves only this helper, not the test that called it, so callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(step_until([&] { return ready() && actor->midi().connected().has_value(); }));
  }
  bool ready() { return actor->audio_state().ready() != nullptr; }
  bool failed() { return actor->audio_state().failed() != nullptr; }
  // A plain PerformanceCommand converts to a SentCommand; a test that cares when the command was
  // sent builds the SentCommand itself with a time. Anything but Sent fails the test, so a full
  // channel cannot go unnoticed.
  void send(SentCommand command) { ASSERT_EQ(sender.try_send(command), SendResult::Sent); }
  // Only records the request; the next pass acts on it. Two requests recorded before the same pass
  // are therefore seen together, which the test of a patch change with a reopen relies on.
  void request(DeviceRequest r) { controls->record(r); }
  // Returns a copy made under the lock. It shows the last publish, not the actor's present state,
  // so call publish_status or let a pass publish after 16 ms before reading it.
  PerformanceStatus published() {
    PoisonGuard guard(cell->lock);
    return cell->status;
  }
  // Runs the exit sequence for a test that ended early or did not do so itself. A test that has
  // already run it, or that never ran the prologue, resets actor first so that this does nothing.
  ~ActorFixture() {
    if (actor) actor->exit_sequence();
  }
};

// The records that put an engine into a known state: silence for tracks 0 to 3, then their levels.
// With selected = 1 the levels are 0, 1, 0, 0. A newly opened output gets this batch first, and a
// panic sends exactly this batch.
std::vector<EngineRecord> resync_batch(std::uint8_t selected) {
  std::vector<EngineRecord> out;
  for (std::uint8_t t = 0; t < 4; ++t) out.push_back(EngineRecord::silence(t));
  for (std::uint8_t t = 0; t < 4; ++t) out.push_back(EngineRecord::track_level(t, t == selected ? 1.0f : 0.0f));
  return out;
}

// A bank that was found and checked, but whose streaming could not start on
// this output: the piano patches play the built-in piano, and the status and
// the window say so instead of naming the concert grand.
TEST(PerformanceActorTest, StatusNamesTheBuiltInPianoWhenTheBankCannotStart) {
  const BankStatus ready = BankReady{ExternalManifestSource{"/banks/s", "/banks/s/corvina.bank.v1.json"}};
  struct Case {
    const char* name;
    // The reason why streaming could not start, or nullopt when it did start.
    std::optional<std::string> substitute;
    std::string label;
  } cases[] = {
      {"streams", std::nullopt, "Salamander Grand Piano V3 \u00b7 Full concert grand"},
      {"cannot start", "failed to spawn piano streaming worker: Resource temporarily unavailable",
       "velmora modal piano fallback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActorFixture f;
    // Bank and substitute are set before start, because the actor takes the bank at construction
    // and the first open can begin as soon as the prologue runs.
    f.bank.label = "Salamander Grand Piano V3 \u00b7 Full concert grand";
    f.bank.status = ready;
    f.starter->piano_substitute = c.substitute;
    f.start({}, PatchId::FeltRoom);
    ASSERT_TRUE(f.step_until([&] { return f.ready(); }));
    f.actor->publish_status();
    // Kept in a local because audio points into it; a pointer into the temporary that published
    // returns would dangle after this statement.
    const PerformanceStatus shown = f.published();
    const AudioState::Ready* audio = shown.audio.ready();
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->piano_label, c.label);
    ASSERT_TRUE(audio->piano_status.has_value());
    // The same verdict is shown in two places, beside the audio state and as the bank status, and
    // they must not disagree.
    EXPECT_TRUE(same_bank_status(*audio->piano_status, shown.bank));
    if (!c.substitute) {
      EXPECT_TRUE(same_bank_status(shown.bank, ready));
      continue;
    }
    const auto* degraded = std::get_if<BankDegraded>(&shown.bank);
    ASSERT_NE(degraded, nullptr) << "the window's status line reads the fallback from here";
    EXPECT_EQ(degraded->reason, *c.substitute + "; using the built-in piano");
    // The source still names the manifest that was found, although the built-in piano is what
    // plays; only the status turns from ready to degraded.
    EXPECT_TRUE(std::holds_alternative<ExternalManifestSource>(degraded->source));
  }
}

TEST(PerformanceActorTest, ConnectsThenPlaysOnTheSelectedTrack) {
  ActorFixture f;
  // The settings are the output device, the MIDI port and the buffer frames, in that order. 700 is
  // not one of the sizes on offer and has to be snapped.
  f.start({std::string("hw:2"), std::nullopt, 700}, PatchId::FeltRoom);
  // No pass has run yet: the prologue alone starts the open and publishes the connecting state, so
  // a window has something to show from the beginning.
  EXPECT_TRUE(f.actor->audio_state().connecting());
  EXPECT_TRUE(f.published().audio.connecting());
  ASSERT_TRUE(f.step_until([&] { return f.ready(); }));
  EXPECT_EQ(f.actor->audio_state().ready()->device_name, "fake:0");
  // What the device really holds, beside what was chosen.
  EXPECT_EQ(f.actor->audio_state().ready()->buffer_frames, 512u);
  // These figures come from the opened device and need not match the request: 512 frames were
  // asked for, while the fake reports periods of 480 and a buffer of two of them, 960.
  EXPECT_EQ(f.actor->audio_state().ready()->device_period_frames, 480u);
  EXPECT_EQ(f.actor->audio_state().ready()->device_buffer_frames, 960u);
  EXPECT_EQ(f.actor->audio_state().ready()->piano_label, "velmora modal piano fallback");
  ASSERT_TRUE(f.actor->audio_state().ready()->piano_status.has_value());
  EXPECT_TRUE(std::holds_alternative<BankDegraded>(*f.actor->audio_state().ready()->piano_status));

  const OpenRequest request = f.starter->request(0);
  EXPECT_EQ(request.stream.device, "hw:2");
  EXPECT_EQ(request.stream.buffer_frames, 512u) << "700 snaps to 512";
  EXPECT_FALSE(request.stream.sample_rate.has_value());
  EXPECT_TRUE(request.stream.realtime);
  EXPECT_EQ(request.command_capacity, 2048u);
  EXPECT_EQ(request.voice_limit, 96u);
  // An open describes all four tracks, whichever patch is selected, and the level alone decides
  // which is heard. FeltRoom plays on track 1, so that one starts at 1. This is what lets a later
  // patch change do without a reopen.
  ASSERT_EQ(request.tracks.size(), 4u);
  for (std::size_t t = 0; t < 4; ++t) EXPECT_EQ(request.tracks[t].initial_level, t == 1 ? 1.0f : 0.0f);
  EXPECT_EQ(std::get<synth::FmDescription>(request.tracks[2].instrument).settings.algorithm, 2);
  EXPECT_EQ(std::get<synth::AdditiveDescription>(request.tracks[3].instrument).settings.partials, 12u);

  f.send(PerformanceCommand::note_on(60, 0.8f, CommandSource::named("Z")));
  f.actor->pass(false);
  // The whole list is compared, so a stray or repeated record would fail too. The gain closes the
  // opening batch, and the note, sent once the output was ready, follows it on track 1.
  auto expected = resync_batch(1);
  expected.push_back(EngineRecord::master_gain(0.72f));
  expected.push_back(EngineRecord::note_on(1, 60, 0.8f));
  EXPECT_EQ(f.starter->output(0)->snapshot(), expected);
}

TEST(PerformanceActorTest, SelectingClassicEpSwitchesTracksWithoutReopening) {
  ActorFixture f;
  f.start();
  ASSERT_TRUE(f.step_until([&] { return f.ready(); }));
  f.send(PerformanceCommand::note_on(60, 0.5f, CommandSource::named("Z")));
  f.send(PerformanceCommand::sustain(true, CommandSource::named("Space")));
  f.actor->pass(false);
  // Marks where the records of the open and of the first note and pedal end, so that only what the
  // patch change adds is compared.
  const std::size_t before = f.starter->output(0)->snapshot().size();
  f.request({DeviceRequest::SelectPatch{PatchId::ClassicEp}});
  f.actor->pass(false);

  const auto received = f.starter->output(0)->snapshot();
  const std::vector<EngineRecord> tail(received.begin() + static_cast<std::ptrdiff_t>(before), received.end());
  // Levels change first, then the pedal and the held note move to track 2 with the note's original
  // velocity, and the old track is silenced last. With the pedal ahead of the note, the new track
  // already has its pedal state when the note starts.
  const std::vector<EngineRecord> expected = {EngineRecord::track_level(0, 0.0f), EngineRecord::track_level(2, 1.0f),
                                              EngineRecord::sustain(2, true), EngineRecord::note_on(2, 60, 0.5f),
                                              EngineRecord::silence(0)};
  EXPECT_EQ(tail, expected);
  EXPECT_EQ(f.starter->starts(), 1u) << "a patch change alone never reopens";
  const AudioState::Ready* ready = f.actor->audio_state().ready();
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->device_name, "fake:0");
  EXPECT_EQ(ready->selected_patch, PatchId::ClassicEp);
  EXPECT_EQ(ready->patch_family, 1);
  // The label and status describe the piano bank, which an electric piano patch does not play, so
  // both are empty rather than left over from StudioGrand.
  EXPECT_FALSE(ready->piano_label.has_value());
  EXPECT_FALSE(ready->piano_status.has_value());
}

TEST(PerformanceActorTest, LostOutputIsRetriedAfterAQuarterSecondAndGetsTheHeldNotes) {
  ActorFixture f;
  f.start();
  ASSERT_TRUE(f.step_until([&] { return f.ready(); }));
  f.send(PerformanceCommand::note_on(64, 0.6f, CommandSource::on_screen(0)));
  f.actor->pass(false);
  f.starter->output(0)->fail("audio stream error: device unplugged");
  f.actor->pass(false);
  ASSERT_NE(f.actor->audio_state().failed(), nullptr);
  EXPECT_EQ(f.actor->audio_state().failed()->message, "audio stream error: device unplugged");
  EXPECT_EQ(f.actor->backoff().failed_attempts, 1u);

  // At 249 ms the retry is not yet due; the last millisecond brings the total to exactly 250 and
  // the next pass starts the open.
  f.clock->advance(249ms);
  f.actor->pass(false);
  EXPECT_EQ(f.starter->starts(), 1u);
  f.clock->advance(1ms);
  f.actor->pass(false);
  // The open runs on another thread, so the start may be counted a little after the pass that
  // asked for it.
  ASSERT_TRUE(eventually([&] { return f.starter->starts() == 2; }));
  ASSERT_TRUE(f.step_until([&] { return f.ready(); }));
  EXPECT_TRUE(eventually([&] { return f.starter->output(0)->stopped.load(); }));
  EXPECT_NE(f.starter->output(0)->stopped_on, std::this_thread::get_id()) << "retired outputs stop off the actor";

  // The note is replayed although 250 ms have gone by: it had reached the first output already, so
  // the limit for notes that waited for an output does not apply. The gain again comes at the end,
  // after the replayed note.
  auto expected = resync_batch(0);
  expected.push_back(EngineRecord::note_on(0, 64, 0.6f));
  expected.push_back(EngineRecord::master_gain(0.72f));
  EXPECT_EQ(f.starter->output(1)->snapshot(), expected);
  // After a successful open the delay stands at the first step of the ladder, so another loss
  // would again be retried after a quarter second.
  EXPECT_EQ(f.actor->backoff().delay, 250ms);
}

// Notes struck while no output ran wait for it; when it comes, those that
// waited longer than 100 ms are not played, as they would be heard too
// late: held keys stay silent until struck again, a key let go under the
// pedal neither sounds nor stops, and a key whose command waited in the
// channel before the actor ran counts from when it was sent. The pedal and
// the fresh notes are replayed as ever.
TEST(PerformanceActorTest, NotesThatWaitedTooLongForTheOutputAreNotPlayed) {
  ActorFixture f;
  auto gate = std::make_shared<Gate>();
  // The first open blocks on the gate, which keeps the actor without an output for as long as the
  // test needs.
  f.starter->script({std::nullopt, gate});
  // build rather than start, so that the first note is in the channel before the prologue runs.
  // Its sending time is set 400 ms back to stand for that wait.
  f.build();
  f.send(SentCommand{PerformanceCommand::note_on(60, 0.5f, CommandSource::named("Q")), f.clock->now() - 400ms});
  f.actor->prologue();
  f.send(PerformanceCommand::sustain(true, CommandSource::named("Space")));
  f.send(PerformanceCommand::note_on(62, 0.5f, CommandSource::named("X")));
  f.send(PerformanceCommand::note_off(62, CommandSource::named("X")));
  f.send(PerformanceCommand::note_on(64, 0.5f, CommandSource::named("C")));
  f.actor->pass(false);
  f.clock->advance(60ms);
  f.send(PerformanceCommand::note_on(65, 0.5f, CommandSource::named("V")));
  f.actor->pass(false);
  // When the gate opens, note 60 has waited 520 ms and note 64 has waited 120 ms, both over the
  // limit, while note 65 has waited 60 ms and is played. Note 62 was released under the pedal and
  // also waited 120 ms, so it leaves no record at all.
  f.clock->advance(60ms);
  gate->open();
  ASSERT_TRUE(f.step_until([&] { return f.ready(); }));
  auto expected = resync_batch(0);
  expected.push_back(EngineRecord::sustain(0, true));
  expected.push_back(EngineRecord::note_on(0, 65, 0.5f));
  expected.push_back(EngineRecord::master_gain(0.72f));
  EXPECT_EQ(f.starter->output(0)->snapshot(), expected);
  EXPECT_TRUE(f.actor->state().input.held(64)) << "the keybed still shows the key held";

  // Let go and struck again, C4's note is heard; nothing stayed behind.
  f.send(PerformanceCommand::note_off(64, CommandSource::named("C")));
  f.send(PerformanceCommand::note_on(64, 0.7f, CommandSource::named("C")));
  f.actor->pass(false);
  const auto received = f.starter->output(0)->snapshot();
  // The first snapshot equalled expected, so its size is where the new records begin.
  const std::vector<EngineRecord> played(received.begin() + static_cast<std::ptrdiff_t>(expected.size()),
                                         received.end());
  // The note-off is sent even though this engine never received the first note-on; releasing a key
  // does not depend on whether its note was dropped.
  EXPECT_EQ(played, (std::vector{EngineRecord::note_off(0, 64), EngineRecord::note_on(0, 64, 0.7f)}));
}

// What a device buffers is heard after the wait: the deeper the buffer, the
// shorter a note may have waited and still be heard within 150 ms.
TEST(PerformanceActorTest, LongestWaitLeavesRoomForTheDeviceBuffer) {
  // At 48000 Hz a millisecond is 48 frames. A buffer of 2048 frames takes 42.67 ms, which leaves
  // 150 - 17 - 42.67 = 90.33 ms. 960 frames would leave 113 ms, but the result is capped at 100.
  // 8192 frames take 170.67 ms, more than the whole allowance, and the result stops at 0 instead
  // of going negative. Without a rate or a buffer size the cap itself applies; a zero rate must
  // not be divided by.
  struct Case {
    const char* name;
    std::uint32_t rate, chunk, device_buffer;
    double longest_ms;
  } cases[] = {
      {"two periods of 480 frames", 48000, 512, 960, 100.0},
      {"four periods of 512 frames", 48000, 512, 2048, 150.0 - 17.0 - 2048.0 / 48.0},
      {"four periods of 1024 frames", 48000, 1024, 4096, 150.0 - 17.0 - 4096.0 / 48.0},
      {"a buffer longer than the whole allowance", 48000, 2048, 8192, 0.0},
      {"a device that does not tell its buffer", 48000, 512, 0, 100.0},
      {"no rate", 0, 512, 960, 100.0},
  };
  for (const Case& c : cases) {
    const OutputStreamInfo info{"fake:0", c.rate, c.chunk, 2, 0, c.device_buffer};
    // Converted to fractional milliseconds so that results such as 90.33 are not cut to whole
    // ones. The tolerance of 1e-6 ms is one nanosecond.
    const std::chrono::duration<double, std::milli> longest = PerformanceActor::longest_wait(info);
    EXPECT_NEAR(longest.count(), c.longest_ms, 1e-6) << c.name;
  }
}

TEST(PerformanceActorTest, FailedOpensFollowTheBackoffLadder) {
  ActorFixture f;
  // The loop below uses eight opens, the first and seven retries, so nine failures make sure that
  // none of them succeeds by running off the script.
  for (int i = 0; i < 9; ++i) f.starter->script({OutputError::output(AudioOutputError::device("no such device")), {}});
  f.start();
  // The wait doubles after each failure and stays at 8 s, which the repeated last entry checks.
  const std::vector<Duration> ladder = {250ms, 500ms, 1s, 2s, 4s, 8s, 8s};
  for (std::size_t i = 0; i < ladder.size(); ++i) {
    ASSERT_TRUE(f.step_until([&] { return f.failed(); })) << "attempt " << i + 1;
    EXPECT_EQ(f.actor->audio_state().failed()->message, "audio device error: no such device");
    ASSERT_TRUE(f.actor->backoff().next_attempt.has_value());
    // The comparison can be exact because the clock does not move while step_until polls.
    EXPECT_EQ(*f.actor->backoff().next_attempt - f.clock->now(), ladder[i]) << "wait after failure " << i + 1;
    EXPECT_EQ(f.actor->backoff().failed_attempts, i + 1);

    // 1.2 ms before the attempt the status counts 2 ms.
    f.clock->advance(ladder[i] - 1200us);
    f.actor->publish_status();
    EXPECT_EQ(f.published().figures.audio_retry_in_ms, 2u);
    f.clock->advance(1200us);
    f.actor->pass(false);
    EXPECT_TRUE(f.actor->audio_state().connecting());
    // One first open plus i + 1 retries.
    ASSERT_TRUE(eventually([&] { return f.starter->starts() == i + 2; }));
  }
}

TEST(PerformanceActorTest, StartTimeoutStopsRetryingUntilARetryRequest) {
  ActorFixture f;
  f.starter->script({OutputError::output(AudioOutputError::start_timed_out(5000)), {}});
  f.start();
  ASSERT_TRUE(f.step_until([&] { return f.failed(); }));
  EXPECT_EQ(f.actor->audio_state().failed()->message, "audio stream start timed out after 5000 ms");
  // Other failed opens are retried on the ladder; a start that timed out stops it, and the status
  // then shows the stopped flag with a countdown of 0.
  EXPECT_TRUE(f.actor->backoff().stopped);
  f.actor->publish_status();
  EXPECT_TRUE(f.published().figures.audio_retry_stopped);
  EXPECT_EQ(f.published().figures.audio_retry_in_ms, 0u);

  // Far beyond the longest wait of 8 s, so a retry that was merely scheduled would have started
  // during these passes.
  f.clock->advance(60s);
  for (int i = 0; i < 20; ++i) f.actor->pass(false);
  EXPECT_EQ(f.starter->starts(), 1u);

  f.request({DeviceRequest::RetryAudio{}});
  f.actor->pass(false);
  ASSERT_TRUE(eventually([&] { return f.starter->starts() == 2; }));
  ASSERT_TRUE(f.step_until([&] { return f.ready(); }));
}

TEST(PerformanceActorTest, TwoRescansDuringAScanGiveExactlyOneMoreScan) {
  ActorFixture f;
  auto gate = std::make_shared<Gate>();
  // Held before start, because the prologue already begins the first scan.
  f.lister->hold(gate);
  f.start();
  ASSERT_TRUE(eventually([&] { return f.lister->calls() == 1; }));
  // The running scan may have missed a change, so the first request marks it stale. The second
  // finds the mark already set and adds nothing: one more scan begun afterwards answers both.
  f.request({DeviceRequest::RescanOutputs{}});
  f.actor->pass(false);
  f.request({DeviceRequest::RescanOutputs{}});
  f.actor->pass(false);
  f.actor->publish_status();
  EXPECT_TRUE(f.published().figures.output_scan_running);
  EXPECT_TRUE(f.published().figures.output_scan_stale);
  // Cleared before the gate opens, so that the follow-up scan has nothing to wait for.
  f.lister->hold(nullptr);
  gate->open();
  ASSERT_TRUE(f.step_until([&] {
    f.actor->publish_status();
    return f.published().output_scan.kind == OutputScanState::Kind::Ready;
  }));
  // Extra passes give a wrongly queued third scan the chance to start before the calls are
  // counted.
  for (int i = 0; i < 20; ++i) f.actor->pass(false);
  EXPECT_EQ(f.lister->calls(), 2u);
  f.actor->publish_status();
  const PerformanceStatus status = f.published();
  // The fake puts the number of the scan into the device name, so scan-2 shows that the list comes
  // from the follow-up and not from the stale scan.
  EXPECT_EQ(status.output_devices, (std::vector<OutputDeviceEntry>{{"default", true}, {"scan-2", false}}));
  EXPECT_EQ(status.figures.output_scans_started, 2u);
  EXPECT_FALSE(status.figures.output_scan_running);
}

TEST(PerformanceActorTest, PanickingListerFailsTheScanAndKeepsTheOldList) {
  ActorFixture f;
  f.start();
  ASSERT_TRUE(f.step_until([&] {
    f.actor->publish_status();
    return f.published().output_scan.kind == OutputScanState::Kind::Ready;
  }));
  // Set only after the first scan is ready, so there is an old list to keep.
  f.lister->panic_ = true;
  f.request({DeviceRequest::RescanOutputs{}});
  ASSERT_TRUE(f.step_until([&] {
    f.actor->publish_status();
    return f.published().output_scan.kind == OutputScanState::Kind::Failed;
  }));
  EXPECT_EQ(f.published().output_scan.text, "audio device error: audio output device scanner panicked");
  EXPECT_EQ(f.published().output_devices, (std::vector<OutputDeviceEntry>{{"default", true}, {"scan-1", false}}));

  f.lister->panic_ = false;
  f.request({DeviceRequest::RescanOutputs{}});
  ASSERT_TRUE(f.step_until([&] {
    f.actor->publish_status();
    return f.published().output_scan.kind == OutputScanState::Kind::Ready;
  }));
  // The scan that panicked was the second call, so the next good list is numbered 3.
  EXPECT_EQ(f.published().output_devices, (std::vector<OutputDeviceEntry>{{"default", true}, {"scan-3", false}}));
}

TEST(PerformanceActorTest, BufferChangeDuringAnOpenAbandonsIt) {
  ActorFixture f;
  auto gate = std::make_shared<Gate>();
  // Only the first open is held by the gate; the one that replaces it can finish while the first
  // is still blocked.
  f.starter->script({std::nullopt, gate});
  f.start();
  ASSERT_TRUE(eventually([&] { return f.starter->starts() == 1; }));
  f.request({DeviceRequest::BufferFrames{1536}});
  f.actor->pass(false);
  ASSERT_TRUE(eventually([&] { return f.starter->starts() == 2; }));
  // 1536 lies halfway between 1024 and 2048, and a tie goes to the smaller size.
  EXPECT_EQ(f.starter->request(1).stream.buffer_frames, 1024u);
  ASSERT_TRUE(f.step_until([&] { return f.ready(); }));
  // The first open now finishes after it has been given up. Its output must still be stopped, or
  // the device would stay in use, and that happens away from the actor's thread.
  gate->open();
  EXPECT_TRUE(eventually([&] { return f.starter->output(0)->stopped.load(); })) << "the abandoned output is released";
  EXPECT_NE(f.starter->output(0)->stopped_on, std::this_thread::get_id());
  for (int i = 0; i < 10; ++i) f.actor->pass(false);
  EXPECT_TRUE(f.starter->output(0)->snapshot().empty()) << "it never reaches the actor";
}

TEST(PerformanceActorTest, PatchRequestWithAReopenBuildsTheNewEngineWithTheNewPatch) {
  ActorFixture f;
  f.start();
  ASSERT_TRUE(f.step_until([&] { return f.ready(); }));
  const std::size_t before = f.starter->output(0)->snapshot().size();
  // Both requests wait for the same pass. Since the output is to be reopened anyway, the patch
  // goes into the new open request, where GlassPiano on track 3 starts at level 1, and the old
  // output gets no switch records.
  f.request({DeviceRequest::SelectPatch{PatchId::GlassPiano}});
  f.request({DeviceRequest::PreferredOutput{std::string("hw:1")}});
  f.actor->pass(false);
  ASSERT_TRUE(eventually([&] { return f.starter->starts() == 2; }));
  const OpenRequest request = f.starter->request(1);
  EXPECT_EQ(request.stream.device, "hw:1");
  EXPECT_EQ(request.tracks[3].initial_level, 1.0f);
  EXPECT_EQ(request.tracks[0].initial_level, 0.0f);
  EXPECT_EQ(f.starter->output(0)->snapshot().size(), before) << "no track switch was queued";
}

TEST(PerformanceActorTest, PanicDiscardsQueuedCommandsAndSilencesEveryTrack) {
  ActorFixture f;
  f.start();
  ASSERT_TRUE(f.step_until([&] { return f.ready(); }));
  f.send(PerformanceCommand::note_on(50, 0.5f, CommandSource::named("Z")));
  f.actor->pass(false);
  // These stay in the channel, since no pass runs before the panic flag is set. Had they been
  // handled first, note-ons for 60 would show up in the tail.
  for (int i = 0; i < 500; ++i) f.send(PerformanceCommand::note_on(60, 0.5f, CommandSource::named("X")));
  f.controls->panic = true;
  const std::size_t before = f.starter->output(0)->snapshot().size();
  f.actor->pass(false);
  const auto received = f.starter->output(0)->snapshot();
  const std::vector<EngineRecord> tail(received.begin() + static_cast<std::ptrdiff_t>(before), received.end());
  // Silence and levels only: no note is replayed, and note 50, which was sounding, is forgotten as
  // well as the queued ones.
  EXPECT_EQ(tail, resync_batch(0));
  EXPECT_EQ(performance::KeybedView::from_state(f.actor->state()).active_key_count(), 0u);
  EXPECT_FALSE(f.actor->state().input.held(50));
  EXPECT_FALSE(f.actor->state().input.held(60));
}

TEST(PerformanceActorTest, ClosingTheChannelSilencesTheEngineBeforeStopping) {
  ActorFixture f;
  f.start();
  ASSERT_TRUE(f.step_until([&] { return f.ready(); }));
  f.send(PerformanceCommand::note_on(50, 0.5f, CommandSource::named("Z")));
  f.actor->pass(false);
  // With its only sender gone the channel is closed, and pass returns false to tell its caller to
  // leave the loop and run the exit sequence.
  f.sender.release();
  EXPECT_FALSE(f.actor->pass(false));
  f.actor->exit_sequence();
  auto output = f.starter->output(0);
  EXPECT_TRUE(output->stopped);
  const auto received = output->snapshot();
  // The four silences must be the last records. Stepping back four is valid because the opening
  // batch alone holds more than that.
  const std::vector<EngineRecord> tail(received.end() - 4, received.end());
  EXPECT_EQ(tail, (std::vector{EngineRecord::silence(0), EngineRecord::silence(1), EngineRecord::silence(2),
                               EngineRecord::silence(3)}));
  ASSERT_NE(f.published().audio.failed(), nullptr);
  EXPECT_EQ(f.published().audio.failed()->message, "audio actor stopped");
  // The exit sequence has already run, so the actor is dropped before the fixture's destructor
  // would run it again.
  f.actor.reset();
}

// MIDI input lost on its way (the ring full, or the sequencer's own buffer
// overflowing) may hold a lost note-off: the notes MIDI holds are released,
// those of other sources stay, and the loss is counted.
TEST(PerformanceActorTest, LostMidiInputReleasesMidiNotesAndEmptiesTheRing) {
  struct Case {
    const char* name;
    std::function<void(MidiWorld&)> lose;
  } cases[] = {
      {"ring overflow",
       [](MidiWorld& world) {
         // One packet more than the ring holds, with no pass in between to drain it, so exactly
         // one is dropped.
         for (std::uint64_t i = 0; i < midi::MidiInputRing::kCapacity + 1; ++i) world.play({0x90, 64, 100});
       }},
      {"sequencer input lost",
       [](MidiWorld& world) {
         world.play({0x90, 64, 100});
         world.lose_input();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActorFixture f;
    ASSERT_NO_FATAL_FAILURE(f.start_connected({{"midi:keys", "keys 20:0"}}, "midi:keys"));
    f.world->play({0x90, 60, 127}, 1000);
    // The low four bits of a MIDI status byte are the channel, so this note arrives on another
    // channel than the one before. Both play on the selected track, and both must be released
    // after a loss on either.
    f.world->play({0x91, 62, 127}, 2000);
    f.send(PerformanceCommand::note_on(70, 0.5f, CommandSource::named("Z")));
    f.actor->pass(false);
    ASSERT_TRUE(f.actor->state().input.held(60));
    ASSERT_TRUE(f.actor->state().input.held(62));
    // Publishing happens at most every 16 ms, so the clock has to move before a pass puts the new
    // timestamp into the status.
    f.clock->advance(16ms);
    f.actor->pass(false);
    EXPECT_EQ(f.published().figures.midi_last_timestamp, 2000u) << "the sequencer's stamps reach the status";
    c.lose(*f.world);
    const std::size_t before = f.starter->output(0)->snapshot().size();
    f.actor->pass(false);
    const auto received = f.starter->output(0)->snapshot();
    const std::vector<EngineRecord> tail(received.begin() + static_cast<std::ptrdiff_t>(before), received.end());
    // Note 64 appears neither as on nor as off: what was still in the ring is thrown away, since
    // its order around the gap can no longer be relied on.
    EXPECT_EQ(tail, (std::vector{EngineRecord::note_off(0, 60), EngineRecord::note_off(0, 62)}));
    EXPECT_TRUE(f.actor->state().input.held(70)) << "other sources keep their notes";
    EXPECT_EQ(f.actor->midi().shared_handles().ring->pending(), 0u);
    f.clock->advance(16ms);
    f.actor->pass(false);
    EXPECT_EQ(f.published().figures.midi_overflow_recoveries, 1u);
    EXPECT_EQ(f.published().figures.midi_packets_dropped, 1u);
  }
}

TEST(PerformanceActorTest, PublishingRepaintsOnlyForShownChanges) {
  ActorFixture f;
  f.start();
  ASSERT_TRUE(f.step_until([&] { return f.ready(); }));
  // The device scan ends on another thread and changes what is shown. Waiting for it here keeps
  // its repaint out of the count below.
  ASSERT_TRUE(f.step_until([&] {
    f.actor->publish_status();
    return f.published().output_scan.kind == OutputScanState::Kind::Ready;
  }));
  f.actor->publish_status();
  const int quiet = *f.repaints;
  for (int i = 1; i <= 5; ++i) {
    f.starter->output(0)->blocks = static_cast<std::uint64_t>(i * 100);
    f.clock->advance(16ms);
    f.actor->pass(false);
    // The figures are still published with every due pass; only the repaint is left out.
    EXPECT_EQ(f.published().figures.blocks_rendered, static_cast<std::uint64_t>(i * 100));
  }
  EXPECT_EQ(*f.repaints, quiet) << "counters alone never repaint";

  f.send(PerformanceCommand::note_on(60, 0.5f, CommandSource::named("Z")));
  // The command is handled at once, but the clock has not moved since the last publish, so the
  // cell still shows no key held. The change is shown with the next publish that is due.
  f.actor->pass(false);
  EXPECT_EQ(*f.repaints, quiet) << "no publish before 16 ms have passed";
  EXPECT_EQ(f.published().keybed.active_key_count(), 0u);
  f.clock->advance(16ms);
  f.actor->pass(false);
  EXPECT_EQ(*f.repaints, quiet + 1);
  f.send(PerformanceCommand::note_off(60, CommandSource::named("Z")));
  f.clock->advance(16ms);
  f.actor->pass(false);
  EXPECT_EQ(*f.repaints, quiet + 2);
}

TEST(PerformanceActorTest, PanickingStarterBecomesAnErrorAndIsRetried) {
  ActorFixture f;
  // The third field makes this open panic. The panic must arrive as an ordinary failure instead of
  // ending the opener's thread with no answer, which would leave the actor connecting for good.
  f.starter->script({std::nullopt, nullptr, true});
  f.start();
  ASSERT_TRUE(f.step_until([&] { return f.failed(); }));
  EXPECT_EQ(f.actor->audio_state().failed()->message, "audio device error: audio output opener panicked");
  EXPECT_FALSE(f.actor->backoff().stopped);
  f.clock->advance(250ms);
  ASSERT_TRUE(f.step_until([&] { return f.ready(); }));
}

TEST(PerformanceActorTest, ExitCollectsAnOpenerStillInFlight) {
  ActorFixture f;
  auto gate = std::make_shared<Gate>();
  f.starter->script({std::nullopt, gate});
  f.start();
  ASSERT_TRUE(eventually([&] { return f.starter->starts() == 1; }));
  // exit_sequence waits for the opener on the test thread, so another thread has to open the gate.
  // The sleep is real time, since the manual clock cannot move while this thread is blocked.
  std::thread release([&] {
    std::this_thread::sleep_for(30ms);
    gate->open();
  });
  f.actor->exit_sequence();
  release.join();
  EXPECT_TRUE(f.starter->output(0)->stopped) << "the output it produced is stopped";
  EXPECT_EQ(f.published().audio.failed()->message, "audio actor stopped");
  f.actor.reset();
}

TEST(PerformanceActorTest, GainChangeReachesTheEngineSanitised) {
  ActorFixture f;
  f.start();
  ASSERT_TRUE(f.step_until([&] { return f.ready(); }));
  // 2.0 is above the highest gain and is brought down to 1.25.
  f.controls->set_master_gain(MasterGain::clean(2.0f));
  f.actor->pass(false);
  EXPECT_EQ(f.starter->output(0)->snapshot().back(), EngineRecord::master_gain(1.25f));
  // The two fields are set by hand, without set_master_gain. No pass runs between them, so their
  // order does not matter here. A value that is not a number becomes the default of 0.72.
  f.controls->gain_changed = true;
  f.controls->master_gain = MasterGain::clean(std::numeric_limits<float>::quiet_NaN());  // a raw NaN cannot get in
  f.actor->pass(false);
  EXPECT_EQ(f.starter->output(0)->snapshot().back(), EngineRecord::master_gain(0.72f));
}

TEST(PerformanceActorTest, MidiPortFromTheEnvironmentReplacesTheSettings) {
  // White space is trimmed in the Unicode sense, so U+3000 and U+0085 go as well as plain spaces.
  // A value that is all white space, or not valid UTF-8, counts as unset and leaves the port from
  // the settings. The last literal is in two pieces because a hex escape would otherwise take in
  // the e that follows.
  struct Case {
    const char* value;
    const char* port;
  } cases[] = {
      {" midi:env ", "midi:env"},
      {"\u3000midi:env\u0085", "midi:env"},
      {"\u00a0\u2029", "midi:settings"},
      {"midi:\xff\xfe" "env", "midi:settings"},
  };
  for (const auto& c : cases) {
    ActorFixture f;
    f.env = {{"CORVINA_MIDI_DEVICE", c.value}};
    f.build({std::nullopt, std::string("midi:settings"), 512});
    // The port is chosen in the constructor, so the status already names it before the prologue or
    // any pass.
    EXPECT_EQ(f.actor->midi().status(), MidiLifecycleStatus::connecting(c.port)) << c.value;
    // The prologue never ran, so the actor is dropped here before the fixture's destructor would
    // run an exit sequence on it.
    f.actor.reset();
  }
}

TEST(PerformanceActorTest, PortChangeReleasesWhatMidiHeld) {
  ActorFixture f;
  ASSERT_NO_FATAL_FAILURE(f.start_connected({{"midi:a", "a 20:0"}, {"midi:b", "b 21:0"}}, "midi:a"));
  f.world->play({0x95, 61, 64});
  // A control change for controller 64, the sustain pedal, where 127 means down. It is sent on the
  // same channel as the note.
  f.world->play({0xB5, 64, 127});
  f.actor->pass(false);
  ASSERT_TRUE(f.actor->state().input.held(61));
  const std::size_t before = f.starter->output(0)->snapshot().size();
  f.request({DeviceRequest::PreferredMidiPort{std::string("midi:b")}});
  f.actor->pass(false);
  const auto received = f.starter->output(0)->snapshot();
  const std::vector<EngineRecord> tail(received.begin() + static_cast<std::ptrdiff_t>(before), received.end());
  // The old port can no longer send the note-off or the pedal release, so the actor makes them up
  // in the pass that takes the request.
  EXPECT_EQ(tail, (std::vector{EngineRecord::note_off(0, 61), EngineRecord::sustain(0, false)}));
  EXPECT_FALSE(f.actor->state().input.any_sustain());
}

// A keyboard unplugged and plugged back before the next listing: its note
// and pedal are released at once, or the pedal would sustain every later
// note, and the keyboard is connected again by name.
TEST(PerformanceActorTest, KeyboardReplugReleasesItsNoteAndPedalAndReconnects) {
  struct Case {
    const char* name;
    std::function<void(ActorFixture&)> replug;
  } cases[] = {
      {"the sequencer announces the port gone", [](ActorFixture& f) { f.world->announce_gone(); }},
      {"back at another address",
       [](ActorFixture& f) {
         {
           std::lock_guard lock(f.world->mutex);
           // The name stays the same while the address changes, as when a keyboard is plugged back
           // in. Finding it by address alone would miss it.
           f.world->ports = {{"midi:keys", "keys 28:0"}};
         }
         f.clock->advance(2s);
         // The worker that lists the ports runs on its own thread; it is woken so that it notices
         // the moved clock without waiting in real time.
         f.actor->midi().wake_worker();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActorFixture f;
    ASSERT_NO_FATAL_FAILURE(f.start_connected({{"midi:keys", "keys 20:0"}}, "midi:keys"));
    f.world->play({0x90, 60, 100});
    f.world->play({0xB0, 64, 127});
    f.actor->pass(false);
    ASSERT_TRUE(f.actor->state().input.held(60));
    ASSERT_TRUE(f.actor->state().input.any_sustain());
    const std::size_t before = f.starter->output(0)->snapshot().size();

    c.replug(f);
    // The loss is noticed by the worker, so it can take several passes before the actor hears of
    // it and releases the pedal.
    ASSERT_TRUE(f.step_until([&] { return !f.actor->state().input.any_sustain(); }));
    const auto received = f.starter->output(0)->snapshot();
    const std::vector<EngineRecord> tail(received.begin() + static_cast<std::ptrdiff_t>(before), received.end());
    EXPECT_EQ(tail, (std::vector{EngineRecord::note_off(0, 60), EngineRecord::sustain(0, false)}));
    EXPECT_FALSE(f.actor->state().input.held(60));
    EXPECT_EQ(f.actor->midi().status().tag, MidiLifecycleStatus::Tag::Failed);

    // The lost connection is first shown as failed and tried again only after a wait, so the clock
    // has to move before the worker can connect.
    f.clock->advance(250ms);
    f.actor->midi().wake_worker();
    ASSERT_TRUE(f.step_until([&] { return f.actor->midi().connected().has_value(); }));
    // The first connection and one more: the replug must not cause repeated connects.
    EXPECT_EQ(f.world->connects(), 2u);
    f.world->play({0x90, 64, 100});
    f.actor->pass(false);
    EXPECT_TRUE(f.actor->state().input.held(64)) << "the new connection plays";
  }
}

TEST(PerformanceActorTest, EnvironmentOverridesTheAudioSettings) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> output;
    std::uint32_t frames;
  };
  // An expected output of nullopt below means the system default was asked for; a variable that
  // counts as unset gives settings-device instead. For the frames, 4294967296 is one more than 32
  // bits can hold and is ignored, while 100000 is a valid number and is snapped down to 2048.
  const AudioSettings settings{std::string("settings-device"), std::nullopt, 1024};
  const std::vector<Case> cases = {
      {"nothing set", {}, "settings-device", 1024},
      {"Default with spaces is the system default", {{"CORVINA_AUDIO_DEVICE", "  Default \t"}}, std::nullopt, 1024},
      {"a device name wins", {{"CORVINA_AUDIO_DEVICE", "hw:1"}}, "hw:1", 1024},
      {"empty counts as unset", {{"CORVINA_AUDIO_DEVICE", "   "}}, "settings-device", 1024},
      {"+700 snaps to 512", {{"CORVINA_AUDIO_BUFFER_FRAMES", "+700"}}, "settings-device", 512},
      {"-256 is ignored", {{"CORVINA_AUDIO_BUFFER_FRAMES", "-256"}}, "settings-device", 1024},
      {"abc is ignored", {{"CORVINA_AUDIO_BUFFER_FRAMES", "abc"}}, "settings-device", 1024},
      {"a lone + is ignored", {{"CORVINA_AUDIO_BUFFER_FRAMES", "+"}}, "settings-device", 1024},
      {"beyond 32 bits is ignored", {{"CORVINA_AUDIO_BUFFER_FRAMES", "4294967296"}}, "settings-device", 1024},
      {"100000 gives 2048", {{"CORVINA_AUDIO_BUFFER_FRAMES", " 100000 "}}, "settings-device", 2048},
      // Trimmed of Unicode white space; a value that is no text is no value.
      {"ideographic and no-break spaces are trimmed", {{"CORVINA_AUDIO_DEVICE", "\u3000hw:1\u00a0"}}, "hw:1", 1024},
      {"Default between em space and line separator", {{"CORVINA_AUDIO_DEVICE", "\u2003Default\u2028"}},
       std::nullopt, 1024},
      {"a device name that is not UTF-8 counts as unset", {{"CORVINA_AUDIO_DEVICE", "bad\xff\xfename"}},
       "settings-device", 1024},
      {"frames between no-break spaces", {{"CORVINA_AUDIO_BUFFER_FRAMES", "\u00a0700\u202f"}}, "settings-device", 512},
      {"frames that are not UTF-8 count as unset", {{"CORVINA_AUDIO_BUFFER_FRAMES", "700\xc3"}}, "settings-device",
       1024},
  };
  for (const auto& c : cases) {
    ActorFixture f;
    f.env = c.env;
    f.build(settings);
    // Both values are settled by the constructor, so no prologue or pass is needed, and the actor
    // is dropped below without an exit sequence.
    EXPECT_EQ(f.actor->preferred_output(), c.output) << c.name;
    EXPECT_EQ(f.actor->buffer_frames(), c.frames) << c.name;
    f.actor.reset();
  }
}

TEST(PerformanceActorTest, BufferFramesSnapToTheNearestSize) {
  struct Case {
    std::uint32_t in, out;
  };
  // Halfway values go to the smaller size: 384 lies between 256 and 512 and gives 256, while 385
  // is nearer to 512. Values outside the range take the nearest end, and the largest 32-bit value
  // checks that the distance does not overflow.
  for (const Case c : {Case{0, 256}, Case{384, 256}, Case{385, 512}, Case{768, 512}, Case{1536, 1024},
                       Case{3000, 2048}, Case{UINT32_MAX, 2048}}) {
    EXPECT_EQ(snap_buffer_frames(c.in), c.out) << c.in;
  }
}

// Underruns are counted over every output the actor opens, published with
// what the device holds, and logged: the first at once, then at most one
// line every ten seconds with what came since.
TEST(PerformanceActorTest, DeviceUnderrunsAreCountedShownAndLoggedSparingly) {
  ActorFixture f;
  f.start();
  ASSERT_TRUE(f.step_until([&] { return f.ready(); }));
  // Runs one pass after the given advance and returns what it logged. The log is flushed before
  // the capture ends, as a line still waiting to be written would be missing from the result.
  auto pass_and_log = [&](Duration advance) {
    f.clock->advance(advance);
    ::testing::internal::CaptureStderr();
    f.actor->pass(false);
    sync::log::flush();
    return ::testing::internal::GetCapturedStderr();
  };
  EXPECT_EQ(pass_and_log(16ms).find("underrun"), std::string::npos);
  f.starter->output(0)->underruns = 2;
  EXPECT_NE(pass_and_log(16ms).find("audio output underruns: 2 more, 2 in all"), std::string::npos);
  EXPECT_EQ(f.published().figures.device_underruns, 2u);
  ASSERT_NE(f.published().audio.ready(), nullptr);
  EXPECT_EQ(f.published().audio.ready()->device_buffer_frames, 960u);
  EXPECT_EQ(f.published().audio.ready()->device_period_frames, 480u);

  // The fake's counter is a running total, so going from 2 to 5 means three more, which is what
  // the next line reports.
  f.starter->output(0)->underruns = 5;
  EXPECT_EQ(pass_and_log(1s).find("underrun"), std::string::npos) << "a second line within ten seconds";
  EXPECT_EQ(f.published().figures.device_underruns, 5u);
  // 1 s and 9 s together make the ten seconds since the first line, so this pass may log again.
  EXPECT_NE(pass_and_log(9s).find("audio output underruns: 3 more, 5 in all"), std::string::npos);

  // The device goes; what it counted before counts, and so does the next output.
  f.starter->output(0)->underruns = 6;
  // The sixth underrun comes together with the failure, so the actor must read the counter once
  // more before it lets the output go.
  f.starter->output(0)->fail("audio output device is no longer available");
  pass_and_log(16ms);
  ASSERT_TRUE(f.failed());
  f.clock->advance(250ms);
  ASSERT_TRUE(f.step_until([&] { return f.ready(); }));
  // Each output counts from zero. The total is the 6 of the lost output plus this 1, so a lower
  // reading from a new device must not be taken for a step back.
  f.starter->output(1)->underruns = 1;
  const std::string later = pass_and_log(16ms);
  EXPECT_EQ(f.published().figures.device_underruns, 7u);
  EXPECT_EQ(later.find("underrun"), std::string::npos) << "the 6th and 7th wait for the next line: " << later;
  EXPECT_NE(pass_and_log(10s).find("audio output underruns: 2 more, 7 in all"), std::string::npos);
}

// The shown audio state of a running output is built when the status is
// published: a change in the pass that publishes must already be in it.
TEST(PerformanceActorTest, PublishedAudioStateFollowsTheRunningOutputInTheSamePass) {
  struct Case {
    const char* name;
    std::function<void(ActorFixture&)> change;
    // Run on the published state and on the actor's own, so that the two cannot drift apart. An
    // ASSERT that fails in here leaves only the lambda.
    std::function<void(const AudioState&)> check;
  } cases[] = {
      {"patch switched without a reopen",
       [](ActorFixture& f) { f.request({DeviceRequest::SelectPatch{PatchId::GlassPiano}}); },
       [](const AudioState& shown) {
         ASSERT_NE(shown.ready(), nullptr);
         EXPECT_EQ(shown.ready()->selected_patch, PatchId::GlassPiano);
         EXPECT_FALSE(shown.ready()->piano_label.has_value());
       }},
      {"output lost", [](ActorFixture& f) { f.starter->output(0)->fail("audio stream error: gone"); },
       [](const AudioState& shown) {
         ASSERT_NE(shown.failed(), nullptr);
         EXPECT_EQ(shown.failed()->message, "audio stream error: gone");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActorFixture f;
    f.start();
    ASSERT_TRUE(f.step_until([&] { return f.ready(); }));
    // Makes the next pass publish, so that the state before the change is known to be StudioGrand
    // in the cell.
    f.clock->advance(16ms);
    f.actor->pass(false);
    ASSERT_NE(f.published().audio.ready(), nullptr);
    EXPECT_EQ(f.published().audio.ready()->selected_patch, PatchId::StudioGrand);
    c.change(f);
    // Enough time for the single pass below both to take up the change and to publish. If the
    // shown state were built before the change was handled, the cell would still hold the old
    // patch or a running output.
    f.clock->advance(16ms);
    f.actor->pass(false);
    c.check(f.published().audio);
    c.check(f.actor->audio_state());
  }
}

}  // namespace
}  // namespace corvina::app
