// The application object headless: frames over a toolkit context without a
// display, an actor whose bank discovery is cancelled (so it stays quiet),
// the status copy that never waits, repaints only on demand, hotkeys and
// the save hook.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <functional>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/runtime.hpp"
#include "ui/keybed.hpp"

namespace fs = std::filesystem;
using namespace corvina;

namespace {

struct Scratch {
  fs::path root;
  Scratch() {
    char tmpl[] = "/tmp/corvina-runtime-XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  ~Scratch() { fs::remove_all(root); }
};

app::RuntimeOptions quiet_options(std::optional<fs::path> storage = {}) {
  app::RuntimeOptions o;
  o.storage_path = std::move(storage);
  o.font_candidates = {};
  o.services.discover_bank = [](const app::BankProgress&, const app::CancelToken&) -> std::optional<app::BankOutcome> {
    return std::nullopt;
  };
  return o;
}

struct Harness {
  kit::Context ctx;
  std::unique_ptr<app::AppRuntime> rt;
  double time = 0.0;
  explicit Harness(app::RuntimeOptions o = quiet_options()) { rt = app::AppRuntime::create(ctx, std::move(o)); }
  kit::FrameOutput frame(std::vector<kit::Event> events = {}, double dt = 1.0 / 60.0) {
    kit::RawInput in;
    in.time = time += dt;
    in.events = std::move(events);
    ctx.begin_frame(std::move(in));
    rt->update(ctx);
    return ctx.end_frame();
  }
};

}  // namespace

TEST(AppRuntime, AFrameNeverWaitsForTheStatusLock) {
  Harness h;
  h.frame();
  std::atomic<bool> released{false};
  std::atomic<bool> locked{false};
  std::thread holder([&] {
    app::PoisonGuard guard(h.rt->handle().status_cell()->lock);
    locked = true;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    released = true;
  });
  while (!locked) std::this_thread::yield();
  h.frame();
  h.frame();
  EXPECT_FALSE(released) << "the frames waited for the actor's lock";
  holder.join();
}

TEST(AppRuntime, RepaintsOnlyOnInputOrAnimation) {
  Harness h;
  for (int i = 0; i < 10; ++i) h.frame({}, 0.5);
  EXPECT_TRUE(std::isinf(h.frame({}, 0.5).repaint_after)) << "an idle window sleeps";
  // A primary press on the keybed plays and animates.
  const kit::Pos2 c4{580.0f, 500.0f};
  auto pressed = h.frame({kit::Event::pointer_moved(c4), kit::Event::pointer_button(c4, kit::PointerButton::Primary, true)});
  EXPECT_EQ(pressed.repaint_after, 0.0);
  EXPECT_EQ(h.rt->ui_state().pointer_playing, 1);
  EXPECT_EQ(h.rt->ui_state().pointer_note, 60);
  h.frame({kit::Event::pointer_button(c4, kit::PointerButton::Primary, false)});
  EXPECT_EQ(h.rt->ui_state().pointer_playing, 0);
  for (int i = 0; i < 10; ++i) h.frame({}, 0.5);
  EXPECT_TRUE(std::isinf(h.frame({}, 0.5).repaint_after));
}

// A click whose effect shows only in the next frame (a UI state byte or a
// settings action) asks for that frame at once: the loop would otherwise
// sleep with the old highlight on screen.
TEST(AppRuntime, AClickThatChangesTheScreenAsksForTheNextFrame) {
  Harness h;
  h.ctx.set_accessibility_active(true);
  auto find = [](const kit::FrameOutput& out, std::string_view label,
                 std::optional<kit::AccessRole> role = {}) -> std::optional<kit::AccessNode> {
    for (const auto& n : out.accessibility)
      if (n.label == label && (!role || n.role == *role)) return n;
    return std::nullopt;
  };
  auto settle = [&] {
    kit::FrameOutput out;
    for (int i = 0; i < 40; ++i)
      if (std::isinf((out = h.frame({}, 0.5)).repaint_after)) return out;
    ADD_FAILURE() << "the window never went idle";
    return out;
  };
  // Each click: the pointer rests on the target until nothing animates,
  // then a quick click, press and release within one frame.
  auto click = [&](kit::Pos2 p) {
    h.frame({kit::Event::pointer_moved(p)});
    settle();
    return h.frame({kit::Event::pointer_button(p, kit::PointerButton::Primary, true),
                    kit::Event::pointer_button(p, kit::PointerButton::Primary, false)});
  };
  // A hotkey's action: the deck shows the new octave from the next frame.
  settle();
  EXPECT_EQ(h.frame({kit::Event::key_press(kit::Key::PageUp)}).repaint_after, 0.0) << "the octave waits for a frame";
  EXPECT_EQ(h.rt->settings().effective().computer_base_octave, 5);
  const auto settings = find(settle(), "Settings", kit::AccessRole::Button);
  ASSERT_TRUE(settings);
  EXPECT_EQ(click(settings->rect.center()).repaint_after, 0.0);
  ASSERT_EQ(h.rt->ui_state().overlay, ui::OverlayKind::Settings);

  const auto rail = find(settle(), "Audio output", kit::AccessRole::Tab);
  ASSERT_TRUE(rail);
  EXPECT_EQ(click(rail->rect.center()).repaint_after, 0.0) << "the new section's highlight waits for a frame";
  EXPECT_EQ(h.rt->ui_state().settings_section, 1);
  const auto shown = find(h.frame(), "Audio output", kit::AccessRole::Tab);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->selected, std::optional<bool>(true));

  // Back on Appearance, a scale segment: the pill follows from the next frame.
  const auto first = find(settle(), "Appearance", kit::AccessRole::Tab);
  ASSERT_TRUE(first);
  click(first->rect.center());
  const auto segment = find(settle(), "125%");
  ASSERT_TRUE(segment);
  EXPECT_EQ(click(segment->rect.center()).repaint_after, 0.0) << "the chosen scale waits for a frame";
  EXPECT_FLOAT_EQ(h.rt->settings().effective().ui_scale, 1.25f);
}

TEST(AppRuntime, PointerPressOutsideTheKeybedThenDraggedOntoItPlaysNothing) {
  Harness h;
  h.frame();
  const kit::Pos2 outside{640.0f, 20.0f}, c4{580.0f, 500.0f};
  h.frame({kit::Event::pointer_moved(outside), kit::Event::pointer_button(outside, kit::PointerButton::Primary, true)});
  for (int i = 0; i < 5; ++i) h.frame({kit::Event::pointer_moved(c4)});
  EXPECT_EQ(h.rt->ui_state().pointer_playing, 0);
}

TEST(AppRuntime, HotkeysStepOctaveAndVelocityAndEscapeClearsThePointer) {
  Harness h;
  h.frame();
  h.frame({kit::Event::key_press(kit::Key::PageUp), kit::Event::key_press(kit::Key::PageUp)});
  EXPECT_EQ(h.rt->settings().effective().computer_base_octave, 6);
  EXPECT_EQ(h.rt->keyboard_map().front().first, 84);
  h.frame({kit::Event::key_press(kit::Key::PageUp)});
  EXPECT_EQ(h.rt->settings().persisted().computer_base_octave, 6);
  h.frame({kit::Event::key_press(kit::Key::ArrowUp)});
  EXPECT_FLOAT_EQ(h.rt->settings().effective().computer_velocity, 0.83f);
  const kit::Pos2 c4{580.0f, 500.0f};
  h.frame({kit::Event::pointer_moved(c4), kit::Event::pointer_button(c4, kit::PointerButton::Primary, true)});
  ASSERT_EQ(h.rt->ui_state().pointer_playing, 1);
  h.frame({kit::Event::key_press(kit::Key::Escape)});
  EXPECT_EQ(h.rt->ui_state().pointer_playing, 0);
}

// Each write of the storage file goes through its own temporary file;
// count their creations as the kernel sees them, so a second write of the
// same content shows too (renames onto one name may be merged).
std::size_t writes_during(const fs::path& file, const std::function<void()>& act) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_GE(::inotify_add_watch(fd, file.parent_path().c_str(), IN_CREATE), 0);
  act();
  std::size_t writes = 0;
  alignas(inotify_event) char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    for (char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      if (event->len > 0 && std::string_view(event->name).starts_with(".corvina-storage-")) ++writes;
      p += sizeof(inotify_event) + event->len;
    }
  }
  ::close(fd);
  return writes;
}

TEST(AppRuntime, EachChangedSaveWritesTheFileOnce) {
  Scratch dir;
  const fs::path file = dir.root / "corvina-v3.ron";
  Harness h(quiet_options(file));
  h.frame();
  EXPECT_EQ(writes_during(file, [&] { h.rt->save(); }), 1u) << "the first save";
  EXPECT_EQ(writes_during(file, [&] { h.rt->save(); }), 0u) << "nothing changed";
  h.frame({kit::Event::key_press(kit::Key::PageDown)});
  EXPECT_EQ(writes_during(file, [&] { h.rt->save(); }), 1u) << "a change";
}

TEST(AppRuntime, SaveWritesOnlyWhenTheSettingsChanged) {
  Scratch dir;
  const fs::path file = dir.root / "corvina-v3.ron";
  Harness h(quiet_options(file));
  h.frame();
  h.rt->save();
  ASSERT_TRUE(fs::exists(file)) << "the first save always writes";
  fs::remove(file);
  h.rt->save();
  EXPECT_FALSE(fs::exists(file)) << "nothing changed, nothing written";
  h.frame({kit::Event::key_press(kit::Key::PageDown)});
  h.rt->save();
  EXPECT_TRUE(fs::exists(file));
}
