/*
 * Runs `PerformanceHandle` against its real actor thread with faked devices, and tests the shared
 * controls and the status cell directly without a thread. `HandleFixture` supplies the services;
 * several tests hold its bank discovery behind a gate, which keeps the actor from reading its
 * channel until the gate opens or a stop is seen. The handle shows a copy of the status, so tests
 * that wait for the actor's progress call `poll_status` inside `eventually`. Fixture fields have
 * to be set before `start`, which reads them once.
 */
#include <gtest/gtest.h>

#include "actor_fakes.hpp"
#include "input/handle.hpp"

namespace corvina::app {
namespace {

using namespace testing;

// Everything the actor may touch is held by shared pointer and copied into the services, so an
// actor that outlives the handle or the fixture still has valid objects.
struct HandleFixture {
  std::shared_ptr<FakeStarter> starter = std::make_shared<FakeStarter>();
  std::shared_ptr<FakeLister> lister = std::make_shared<FakeLister>();
  std::shared_ptr<MidiWorld> world = [] {
    auto w = std::make_shared<MidiWorld>();
    // The fake backend reads this clock on each connect without a null check, so it has to be set.
    w->clock = system_clock();
    return w;
  }();
  std::shared_ptr<std::atomic<int>> repaints = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Gate> discovery_gate;  // held discovery: the actor stalls
  std::shared_ptr<const MonotonicClock> clock;  // null: the system clock
  std::shared_ptr<std::atomic<bool>> discovery_done = std::make_shared<std::atomic<bool>>(false);
  bool discovery_watches_cancel = true;

  ActorServices services() {
    ActorServices s;
    s.starter = starter;
    s.lister = lister;
    s.midi = std::make_shared<FakeMidiFactory>(world);
    // Every lookup finds nothing, so the variables of the machine running the tests cannot change
    // a result.
    s.environment = [](std::string_view) { return std::optional<std::string>(); };
    s.clock = clock;
    // The captures are copies made now: a gate or flag assigned to the fixture after `start` does
    // not reach a running discovery.
    s.discover_bank = [gate = discovery_gate, done = discovery_done, watch = discovery_watches_cancel](
                          const BankProgress& progress, const CancelToken& cancel) -> std::optional<BankOutcome> {
      // Reported before the gate is tried, so a test can wait for this stage and know that
      // discovery is under way.
      progress(1, "resolving piano bank location");
      if (gate) {
        // Waits in slices of 5 ms so that a cancel is noticed between them. With
        // `discovery_watches_cancel` off, only the gate ends the loop.
        while (!gate->wait_for(5ms)) {
          if (watch && cancel()) {
            *done = true;
            return std::nullopt;
          }
        }
      }
      *done = true;
      BankOutcome bank;
      bank.label = "velmora modal piano fallback";
      // A degraded bank with the built-in source lets the actor go on without any installed piano
      // files.
      bank.status = BankDegraded{"not installed", BuiltInSource{}};
      return bank;
    };
    return s;
  }
  PerformanceHandle start() {
    return PerformanceHandle::start({}, PatchId::StudioGrand, MasterGain{}, [r = repaints] { ++*r; }, services());
  }
};

TEST(PerformanceHandleTest, FullChannelRefusesAtOnceOrAfterHalfAMillisecond) {
  HandleFixture f;
  f.discovery_gate = std::make_shared<Gate>();
  PerformanceHandle handle = f.start();
  // The actor is stuck in discovery and takes nothing, so these 512 commands fill the channel and
  // each send below meets it full.
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(handle.send(PerformanceCommand::note_on(60, 0.5f, CommandSource::named("Z"))));

  struct Case {
    const char* name;
    PerformanceCommand command;
    // True for the commands that end something: a lost note on costs one note, but a lost release
    // could leave one sounding. These are retried for a while, and if that fails `resync` is
    // raised.
    bool retried;
  };
  const std::vector<Case> cases = {
      {"note on", PerformanceCommand::note_on(61, 0.5f, CommandSource::named("Z")), false},
      {"sustain down", PerformanceCommand::sustain(true, CommandSource::named("Space")), false},
      {"note off", PerformanceCommand::note_off(61, CommandSource::named("Z")), true},
      {"sustain up", PerformanceCommand::sustain(false, CommandSource::named("Space")), true},
      {"release source", PerformanceCommand::release_source(CommandSource::on_screen(0)), true},
      {"reset", PerformanceCommand::reset(), true},
  };
  for (const auto& c : cases) {
    // Cleared for each case, as the flag left by an earlier one would hide a missing or wrong
    // change.
    handle.controls().resync = false;
    const std::uint64_t dropped = handle.controls().dropped_commands.load();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(handle.send(c.command)) << c.name;
    const auto spent = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(handle.controls().dropped_commands.load(), dropped + 1) << c.name;
    EXPECT_EQ(handle.controls().resync.load(), c.retried) << c.name;
    if (c.retried) {
      // A lower bound holds on a loaded machine too, since delays only make the time longer.
      EXPECT_GE(spent, 500us) << c.name;
    }
  }
  // Panic succeeds although the channel is still full, because it is passed on as a flag in the
  // controls.
  EXPECT_TRUE(handle.send(PerformanceCommand::panic())) << "panic never enters the channel";
  EXPECT_TRUE(handle.controls().panic.load());
  f.discovery_gate->open();
  EXPECT_TRUE(handle.shutdown(10s));
}

TEST(PerformanceHandleTest, RequestsMergeUntilTheActorTakesThem) {
  // Used without an actor, so nothing takes the requests between the calls and the merging can be
  // seen whole.
  SharedActorControls controls([] {}, MasterGain{});
  controls.record({DeviceRequest::SelectPatch{PatchId::FeltRoom}});
  controls.record({DeviceRequest::SelectPatch{PatchId::GlassPiano}});
  controls.record({DeviceRequest::RescanOutputs{}});
  controls.record({DeviceRequest::RescanOutputs{}});
  controls.record({DeviceRequest::PreferredOutput{std::string("hw:0")}});
  controls.record({DeviceRequest::PreferredOutput{std::nullopt}});
  controls.record({DeviceRequest::BufferFrames{300}});
  const RequestSlot taken = controls.take_requests();
  // Of two patches the later one stays, and two rescans become one flag. The output is an optional
  // within an optional: the outer one says that a request was made, and an empty inner one asks
  // for the system default.
  EXPECT_EQ(taken.patch, static_cast<std::uint8_t>(PatchId::GlassPiano));
  EXPECT_TRUE(taken.rescan);
  ASSERT_TRUE(taken.output.has_value());
  EXPECT_FALSE(taken.output->has_value()) << "the later request for the system default wins";
  EXPECT_TRUE(taken.buffer_requested);
  EXPECT_EQ(taken.buffer_frames, 300u);
  EXPECT_FALSE(taken.retry_audio);
  // Taking the requests also clears them, so the same request is not carried out twice.
  const RequestSlot empty = controls.take_requests();
  EXPECT_EQ(empty.patch, kNoPatch);
  EXPECT_FALSE(empty.rescan);
  EXPECT_FALSE(empty.output.has_value());

  // `clean` turns infinity into 0.72, the level a default gain also sends to a new output, and
  // raises -1 to 0.
  controls.set_master_gain(MasterGain::clean(std::numeric_limits<float>::infinity()));
  EXPECT_EQ(controls.master_gain.load().value(), 0.72f);
  EXPECT_TRUE(controls.gain_changed.load());
  controls.set_master_gain(MasterGain::clean(-1.0f));
  EXPECT_EQ(controls.master_gain.load().value(), 0.0f);
}

TEST(PerformanceHandleTest, PlaysThroughTheActorThread) {
  HandleFixture f;
  PerformanceHandle handle = f.start();
  ASSERT_TRUE(eventually([&] {
    handle.poll_status();
    return handle.status().audio.ready() != nullptr;
  }));
  EXPECT_EQ(handle.status().audio.ready()->device_name, "fake:0");
  EXPECT_TRUE(std::holds_alternative<BankDegraded>(handle.status().bank));
  ASSERT_TRUE(handle.send(PerformanceCommand::note_on(60, 0.9f, CommandSource::named("runtime-smoke-note"))));
  // The key table starts at MIDI note 21, the lowest key of a piano, so note 60 is entry 39.
  ASSERT_TRUE(eventually([&] {
    handle.poll_status();
    return handle.status().keybed.keys[60 - 21].state == 0;
  }));
  // The status can show the key before the output has its record, so this is a second wait.
  // `output(0)` exists by now, as the audio was reported ready.
  EXPECT_TRUE(eventually([&] {
    auto received = f.starter->output(0)->snapshot();
    return !received.empty() && received.back() == EngineRecord::note_on(0, 60, 0.9f);
  }));
  EXPECT_GT(*f.repaints, 0);
  EXPECT_TRUE(handle.shutdown(10s));
  // The fake sets `stopped` in its destructor, so this proves that the output was gone before
  // `shutdown` returned.
  EXPECT_TRUE(f.starter->output(0)->stopped);
  // One more poll fetches the last status the actor left behind, after its thread has ended.
  handle.poll_status();
  ASSERT_NE(handle.status().audio.failed(), nullptr);
  EXPECT_EQ(handle.status().audio.failed()->message, "audio actor stopped");
}

// Keys struck while the bank is checked wait in the channel; the handle
// stamps each command when it is sent, so a note that waited too long there
// is not played when the output comes, however soon after the actor starts.
TEST(PerformanceHandleTest, CommandsCarryWhenTheyWereSent) {
  HandleFixture f;
  auto clock = std::make_shared<ManualClock>();
  f.clock = clock;
  f.discovery_gate = std::make_shared<Gate>();
  PerformanceHandle handle = f.start();
  ASSERT_TRUE(handle.send(PerformanceCommand::note_on(60, 0.5f, CommandSource::named("Z"))));
  // The manual clock moves only here. When the gate opens, note 60 is 150 ms old and note 64 has
  // no age at all, however long the test really took.
  clock->advance(150ms);
  ASSERT_TRUE(handle.send(PerformanceCommand::note_on(64, 0.5f, CommandSource::named("C"))));
  f.discovery_gate->open();
  // Ten records in a fixed order: four silences, four track levels with only track 0 up, the note
  // that was still fresh, and the master gain. Note 60 must not appear.
  std::vector<EngineRecord> expected;
  for (std::uint8_t t = 0; t < 4; ++t) expected.push_back(EngineRecord::silence(t));
  for (std::uint8_t t = 0; t < 4; ++t) expected.push_back(EngineRecord::track_level(t, t == 0 ? 1.0f : 0.0f));
  expected.push_back(EngineRecord::note_on(0, 64, 0.5f));
  expected.push_back(EngineRecord::master_gain(0.72f));
  // `starts` is checked first because `output(0)` throws while no start was recorded. Waiting for
  // at least ten records lets the comparison below report a surplus one.
  ASSERT_TRUE(eventually([&] { return f.starter->starts() == 1 && f.starter->output(0)->snapshot().size() >= expected.size(); }));
  EXPECT_EQ(f.starter->output(0)->snapshot(), expected);
}

TEST(PerformanceHandleTest, ShutdownCancelsDiscoveryAndTheActorIsNeverBuilt) {
  HandleFixture f;
  f.discovery_gate = std::make_shared<Gate>();
  PerformanceHandle handle = f.start();
  // Waiting for the stage makes sure that the shutdown meets a discovery already running, not a
  // thread that has yet to begin.
  ASSERT_TRUE(eventually([&] {
    handle.poll_status();
    const auto* loading = std::get_if<BankLoading>(&handle.status().bank);
    return loading && loading->stage == "resolving piano bank location";
  }));
  // The gate is never opened here, so only the cancel can end discovery. No start is requested
  // afterwards, which shows that the actor's own work never began.
  EXPECT_TRUE(handle.shutdown(10s));
  EXPECT_TRUE(*f.discovery_done);
  EXPECT_EQ(f.starter->starts(), 0u);
  EXPECT_TRUE(handle.shutdown(0ms)) << "a second shutdown returns at once";
}

TEST(PerformanceHandleTest, ShutdownPastItsDeadlineLeavesTheActorToTheReaper) {
  HandleFixture f;
  f.discovery_gate = std::make_shared<Gate>();
  f.discovery_watches_cancel = false;  // a discovery step that runs to its end
  auto done = f.discovery_done;
  auto gate = f.discovery_gate;
  {
    PerformanceHandle handle = f.start();
    const auto begin = std::chrono::steady_clock::now();
    // Discovery ignores the cancel, so the whole 250 ms pass and the result is false. The next
    // call returns true although the thread still runs, because the handle has already given it
    // up.
    EXPECT_FALSE(handle.shutdown(250ms));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 250ms);
    EXPECT_TRUE(handle.shutdown(0ms));
    EXPECT_FALSE(*done);
  }
  // The abandoned actor still owns what it touches and ends on its own.
  gate->open();
  EXPECT_TRUE(eventually([&] { return done->load(); }));
  // `done` is set shortly before discovery returns; the pause gives the thread time to finish the
  // rest.
  std::this_thread::sleep_for(20ms);
}

TEST(PerformanceHandleTest, CallsAfterTheActorEndedReportIt) {
  HandleFixture f;
  f.discovery_gate = std::make_shared<Gate>();
  PerformanceHandle handle = f.start();
  // Setting the flag directly ends the actor without the handle knowing, which a call to
  // `shutdown` would not do.
  handle.controls().stop = true;  // discovery sees the stop flag and gives up
  ASSERT_TRUE(eventually([&] { return f.discovery_done->load(); }));
  std::this_thread::sleep_for(20ms);
  handle.request({DeviceRequest::RetryAudio{}});
  // There is no `poll_status` here: the failure has to come from `request` itself, when it finds
  // the actor gone. It is repeated because the thread may still be on its way out.
  ASSERT_TRUE(eventually([&] {
    handle.request({DeviceRequest::RetryAudio{}});
    return handle.status().audio.failed() != nullptr;
  }));
  EXPECT_EQ(handle.status().audio.failed()->message, "performance/audio actor stopped unexpectedly");
  // `discovery_done` is still true from the first actor and says nothing about this one, so the
  // sends are simply repeated until one finds the channel closed.
  PerformanceHandle fresh = f.start();
  fresh.controls().stop = true;
  ASSERT_TRUE(eventually([&] {
    fresh.send(PerformanceCommand::note_off(60, CommandSource::named("Z")));
    return fresh.status().audio.failed() != nullptr;
  }));
  EXPECT_EQ(fresh.status().audio.failed()->message, "performance/audio actor stopped unexpectedly")
      << "a closed channel tells the sender too";
  EXPECT_TRUE(handle.shutdown(10s));
}

TEST(PerformanceHandleTest, PollStatusNeverWaitsForTheCell) {
  HandleFixture f;
  PerformanceHandle handle = f.start();
  ASSERT_TRUE(eventually([&] {
    handle.poll_status();
    return handle.status().audio.ready() != nullptr;
  }));
  {
    // The lock is taken on the test's own thread, so a `poll_status` that waited for it would hang
    // the test. The block ends before `shutdown`, since the actor needs the cell for its last
    // status.
    PoisonGuard held(handle.status_cell()->lock);
    handle.status_cell()->status.audio = AudioState::error("changed under the lock");
    handle.poll_status();
    EXPECT_NE(handle.status().audio.ready(), nullptr) << "the copy stays as it was";
  }
  EXPECT_TRUE(handle.shutdown(10s));
}

// The loop keeps its pacing while the output start hangs on its own thread.
TEST(PerformanceHandleTest, HangingStarterNeverBlocksTheLoop) {
  HandleFixture f;
  auto gate = std::make_shared<Gate>();
  // This step has no error and a gate, so the start succeeds, but only once the gate opens or 10 s
  // have passed.
  f.starter->script({std::nullopt, gate});
  PerformanceHandle handle = f.start();
  // The fake counts a start before it blocks, so this becomes true while the start is hanging.
  ASSERT_TRUE(eventually([&] { return f.starter->starts() == 1; }));
  std::chrono::steady_clock::duration slowest{};
  // Each of the 20 notes makes a full trip: sent, taken by the actor, published and polled. One
  // blocked turn of the loop would show up in `slowest`.
  for (std::uint8_t note = 40; note < 60; ++note) {
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(handle.send(PerformanceCommand::note_on(note, 0.5f, CommandSource::on_screen(0))));
    ASSERT_TRUE(eventually([&] {
      handle.poll_status();
      return handle.status().keybed.keys[note - 21].state == 0;
    }, 5s)) << "note " << int(note);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - begin);
  }
  // A published status every 16 ms at most; a loaded machine gets ample room.
  EXPECT_LT(slowest, 1s);
  handle.poll_status();
  // Still connecting, so all the notes above were handled while the start hung. This relies on the
  // loop finishing within the gate's 10 s.
  EXPECT_TRUE(handle.status().audio.connecting());
  EXPECT_TRUE(handle.status().figures.audio_opening);
  gate->open();
  EXPECT_TRUE(handle.shutdown(10s));
}

TEST(StatusCellTest, ProgressIsClampedAndRepaintsOnlyOnChange) {
  PerformanceStatusCell cell;
  // Returns a copy of the current value, and throws if the bank has left the loading state.
  auto loading = [&] { return std::get<BankLoading>(cell.status.bank); };
  EXPECT_EQ(loading().stage, "waiting for performance actor");
  EXPECT_EQ(loading().progress_percent, 0);
  int repaints = 0;
  const RepaintNotifier repaint = [&] { ++repaints; };
  cell.publish_source_progress(repaint, 6, "verifying 641 pinned audio files");
  // The same percentage and stage again: nothing to show has changed, so the count stays at 1.
  cell.publish_source_progress(repaint, 6, "verifying 641 pinned audio files");
  EXPECT_EQ(repaints, 1);
  // 250 is limited to 100, which still differs from the 6 before it and so asks for a repaint.
  cell.publish_source_progress(repaint, 250, "Salamander Grand V3 ready");
  EXPECT_EQ(loading().progress_percent, 100);
  EXPECT_EQ(repaints, 2);
  // Once poisoned, the cell drops the progress without a repaint, and `replace` returns an empty
  // result.
  cell.lock.poisoned = true;
  cell.publish_source_progress(repaint, 50, "decoding 250 ms attack prefixes");
  EXPECT_EQ(repaints, 2);
  EXPECT_FALSE(cell.replace(PerformanceStatus::waiting()).has_value()) << "a poisoned cell takes nothing";
}

TEST(StatusCellTest, DiffersComparesShownFieldsOnly) {
  const PerformanceStatus base = PerformanceStatus::waiting();
  struct Case {
    const char* name;
    std::function<void(PerformanceStatus&)> change;
    // Whether the change must count as a difference. The figures are the one group left out, so a
    // status in which only they moved is reported as equal.
    bool shown;
  };
  const std::vector<Case> cases = {
      {"figures", [](PerformanceStatus& s) { s.figures.blocks_rendered = 99; s.figures.midi_busy = true; }, false},
      {"audio", [](PerformanceStatus& s) { s.audio = AudioState::error("x"); }, true},
      {"devices", [](PerformanceStatus& s) { s.output_devices.push_back({"default", true}); }, true},
      {"scan", [](PerformanceStatus& s) { s.output_scan.kind = OutputScanState::Kind::Requested; }, true},
      {"midi", [](PerformanceStatus& s) { s.midi = MidiLifecycleStatus::connecting("a"); }, true},
      {"midi ports", [](PerformanceStatus& s) { s.midi_ports.push_back({"midi:a", "a"}); }, true},
      {"sustain", [](PerformanceStatus& s) { s.sustain = true; }, true},
      {"key state", [](PerformanceStatus& s) { s.keybed.keys[3].state = 0; }, true},
      {"negative zero level", [](PerformanceStatus& s) { s.keybed.keys[3].level = -0.0f; }, true},
      {"bank progress", [](PerformanceStatus& s) { std::get<BankLoading>(s.bank).progress_percent = 1; }, true},
      {"bank kind", [](PerformanceStatus& s) { s.bank = BankReady{BuiltInSource{}}; }, true},
      {"piano status of a ready output",
       [](PerformanceStatus& s) {
         AudioState::Ready ready;
         ready.piano_status = BankInvalid{"/bank", "refused"};
         s.audio = {ready};
       },
       true},
  };
  for (const auto& c : cases) {
    // Each case changes a fresh copy, so a difference can come only from its own change.
    PerformanceStatus other = base;
    c.change(other);
    EXPECT_EQ(PerformanceStatus::differs(base, other), c.shown) << c.name;
  }
}

}  // namespace
}  // namespace corvina::app
