// Resident memory over a long evening of play: the program's application
// object in a hidden software-GL window, run frame by frame as the window
// runs it (play_offscreen), with the performance actor and its real
// services playing into the paced test device and the streamed piano over a
// complete generated bank. A seeded mix of the evening's actions, in the
// proportions of a measured 30-minute session (7,186 key events, 92 patch
// clicks, 13 theme changes, glides, Settings visits, octave changes, focus
// losses), is played on a simulated clock at that session's pace. Two more
// mixes replay the part that climbed in that session: patch clicks with a
// theme change among every seven, at the pace of 160 in 210 s, alone and
// with 420 notes between them in that time.
//
// Reported: "rss_mib" and "anonymous_mib" at the end; "growth_mib_per_hour",
// the least-squares slope of the resident memory over the play's last two
// thirds (after the first minutes, in which every face, page and patch is
// met once) per hour of play, and "later_range_mib", how far apart its
// samples there lie; "first_minutes_mib", what those first minutes added to
// the level of the first drawn second; the patch and theme clicks scripted
// beside the changes they made ("patch_changes", "theme_changes": a click on
// the patch or theme already chosen changes nothing), so that a click that
// missed its control shows; "widget_entries", the widgets' per-id state at
// the end, and "widget_entries_later", what the last two thirds added to it.
// range(0): minutes of play; range(1): the mix (0 the evening's, 1 patch
// clicks with theme changes, 2 the same with notes).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "alsa_test_config.hpp"
#include "app/memory_report.hpp"
#include "app/runtime.hpp"
#include "input/device_services.hpp"
#include "shell/app.hpp"
#include "test_bank.hpp"

namespace {

using namespace corvina;
namespace fs = std::filesystem;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kFrame = 1.0 / 60.0;

// Where the controls sit in the 1280 x 620 window at scale 1.
constexpr float kPatchX[] = {90, 215, 330, 450};
constexpr float kPatchY = 74;
constexpr kit::Pos2 kSettingsButton{1177, 22};
constexpr float kThemeX[] = {543, 726, 909};  // the system, dark and light cards
constexpr float kThemeY = 250;
constexpr float kRailX = 356;
constexpr float kKeybedTop = 300, kKeybedBottom = 540;
constexpr kit::Key kNoteKeys[] = {kit::Key::Z, kit::Key::S, kit::Key::X, kit::Key::D, kit::Key::C, kit::Key::V,
                                  kit::Key::G, kit::Key::B, kit::Key::H, kit::Key::N, kit::Key::J, kit::Key::M,
                                  kit::Key::Q, kit::Key::W, kit::Key::E, kit::Key::R, kit::Key::T, kit::Key::Y};

// One frame of the script: its events, then the simulated seconds until the
// next (a frame's step, or a pause in which the window waits).
struct Step {
  std::vector<kit::Event> events;
  double after = kFrame;
  bool unfocused = false;
};

enum class Action : std::uint8_t { Note, Patch, Theme, Glide, Settings, Octave, FocusLoss };

// How often each action comes in a stretch of play; a note is two key
// events.
struct Weight {
  Action action;
  double per_stretch;
};
struct Mix {
  std::vector<Weight> weights;
  double stretch_seconds;
};
const Mix kMixes[] = {
    // The measured 30-minute session.
    {{{Action::Note, 7186.0 / 2},
      {Action::Patch, 92},
      {Action::Theme, 13},
      {Action::Glide, 60},
      {Action::Settings, 30},
      {Action::Octave, 40},
      {Action::FocusLoss, 30}},
     30 * 60},
    // Its patch and theme clicks alone, in the session's proportion, at the
    // pace of the 210 s in which it climbed.
    {{{Action::Patch, 140}, {Action::Theme, 20}}, 210},
    // The same with notes between them, so that every patch's voices sound.
    {{{Action::Note, 420}, {Action::Patch, 140}, {Action::Theme, 20}}, 210},
};

// The frames of one action, each followed by frames that let its
// transitions settle, then the pause before the next action.
class Script {
 public:
  Script(const Mix& mix, std::uint32_t seed) : mix_(mix), rng_(seed) {
    double total = 0;
    for (const Weight& w : mix.weights) total += w.per_stretch;
    pause_ = mix.stretch_seconds / total;  // the stretch's pace, an action per pause
    for (const Weight& w : mix.weights) weights_.push_back(w.per_stretch);
  }

  int patch_clicks = 0, theme_clicks = 0;  // scripted so far

  std::vector<Step> next() {
    std::discrete_distribution<int> pick(weights_.begin(), weights_.end());
    std::vector<Step> steps;
    int settle = 12;
    switch (mix_.weights[std::size_t(pick(rng_))].action) {
      case Action::Note: {
        const kit::Key k = kNoteKeys[uniform(0, int(std::size(kNoteKeys)) - 1)];
        // Held for 3 to 20 frames' time, in which the window, with nothing
        // moving, waits for the release.
        steps.push_back({{kit::Event::key_press(k)}, uniform(3, 20) * kFrame});
        steps.push_back({{kit::Event::key_release(k)}});
        settle = 2;
        break;
      }
      case Action::Patch:
        ++patch_clicks;
        click(steps, {kPatchX[uniform(0, 3)], kPatchY});
        break;
      case Action::Theme:
        ++theme_clicks;
        click(steps, kSettingsButton);
        hold(steps, 30);  // the settings window comes in before its controls are where they stay
        // Another card than the last, so that every theme click changes it.
        theme_ = (theme_ + uniform(1, 2)) % 3;
        click(steps, {kThemeX[theme_], kThemeY});
        steps.push_back({{kit::Event::key_press(kit::Key::Escape), kit::Event::key_release(kit::Key::Escape)}});
        break;
      case Action::Glide: {
        const float y = float(uniform(int(kKeybedTop), int(kKeybedBottom)));
        const float x0 = float(uniform(30, 600)), x1 = float(uniform(650, 1250));
        steps.push_back({{kit::Event::pointer_moved({x0, y}),
                          kit::Event::pointer_button({x0, y}, kit::PointerButton::Primary, true)}});
        for (int i = 1; i <= 24; ++i) steps.push_back({{kit::Event::pointer_moved({x0 + (x1 - x0) * i / 24, y})}});
        steps.push_back({{kit::Event::pointer_button({x1, y}, kit::PointerButton::Primary, false)}});
        break;
      }
      case Action::Settings:
        click(steps, kSettingsButton);
        hold(steps, 30);
        for (int section : {uniform(1, 3), 0}) click(steps, {kRailX, 144.0f + 38.0f * section});
        steps.push_back({{kit::Event::key_press(kit::Key::Escape), kit::Event::key_release(kit::Key::Escape)}});
        break;
      case Action::Octave: {
        const kit::Key k = uniform(0, 1) ? kit::Key::PageUp : kit::Key::PageDown;
        steps.push_back({{kit::Event::key_press(k), kit::Event::key_release(k)}});
        settle = 2;
        break;
      }
      case Action::FocusLoss: {
        kit::Event lost;
        lost.kind = kit::Event::Kind::WindowFocus;
        steps.push_back({{lost}, kFrame, true});
        for (int i = 0; i < 8; ++i) steps.push_back({{}, kFrame, true});
        kit::Event back = lost;
        back.pressed = true;
        steps.push_back({{back}});
        break;
      }
    }
    hold(steps, settle);  // the transitions it started run out
    // Action k starts at k pauses: the wait takes up what the action's own
    // frames left of its pause (a frame when they took longer).
    ++actions_;
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) elapsed_ += steps[i].after;
    steps.back().after = std::max(kFrame, double(actions_) * pause_ - elapsed_);
    elapsed_ += steps.back().after;
    return steps;
  }

 private:
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  static void hold(std::vector<Step>& steps, int frames) {
    for (int i = 0; i < frames; ++i) steps.push_back({});
  }
  static void click(std::vector<Step>& steps, kit::Pos2 at) {
    steps.push_back({{kit::Event::pointer_moved(at)}});
    steps.push_back({{kit::Event::pointer_button(at, kit::PointerButton::Primary, true)}});
    steps.push_back({{kit::Event::pointer_button(at, kit::PointerButton::Primary, false)}});
    hold(steps, 6);
  }

  const Mix& mix_;
  std::mt19937 rng_;
  std::vector<double> weights_;
  int theme_ = 0;  // the system card, chosen at the start
  double pause_ = 0.5;
  double elapsed_ = 0.0;  // simulated seconds of the steps handed out
  std::uint64_t actions_ = 0;
};

// A complete bank, written once per run by the test-bank writer, where the
// program's discovery finds it.
struct Fixture {
  fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "bench-play-memory-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no scratch folder");
    return fs::path(pattern);
  }();
  audio::testing::AlsaTestConfig alsa = [this] {
    auto config = audio::testing::write_alsa_test_config(root / "config", false);
    std::ofstream(config.root / "alsa" / "asoundrc", std::ios::app) << "pcm.!default { type plug slave.pcm \"paced\" }\n";
    return config;
  }();
  std::string bank_error;

  Fixture() {
    const fs::path bank = root / "resources" / "piano-banks" / "salamander-grand-v3";
    fs::create_directories(bank.parent_path());
    if (auto ok = tools::write_test_bank(bank.string(), 8); !ok) bank_error = ok.error();
    ::setenv("CORVINA_RESOURCE_DIR", (root / "resources").c_str(), 1);
    audio::testing::use_alsa_test_config(alsa);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

double slope_per_hour(const std::vector<std::pair<double, double>>& samples) {
  const double n = double(samples.size());
  double st = 0, sm = 0, stt = 0, stm = 0;
  for (const auto& [t, m] : samples) st += t, sm += m, stt += t * t, stm += t * m;
  const double d = n * stt - st * st;
  return d > 0 ? (n * stm - st * sm) / d * 3600.0 : 0.0;
}

void BM_PlayMemory(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) ::setenv("SDL_VIDEODRIVER", "offscreen", 0);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  static Fixture fixture;
  if (!fixture.bank_error.empty()) {
    state.SkipWithError(fixture.bank_error.c_str());
    for (auto _ : state) {
    }
    return;
  }
  const double minutes = double(state.range(0));
  for (auto _ : state) {
    std::unique_ptr<app::AppRuntime> runtime;
    app::RuntimeOptions options;
    // Each play starts from the default settings, not where the last ended.
    fs::remove_all(fixture.root / "settings");
    options.storage_path = fixture.root / "settings" / "corvina-v3.ron";
    options.services = app::performance_services();
    kit::AppCallbacks cb;
    cb.setup = [&](kit::Context& ctx) { runtime = app::AppRuntime::create(ctx, std::move(options)); };
    std::size_t entries = 0, entries_then = 0;  // the widgets' per-id state: now, at the first third's end
    cb.frame = [&](kit::Context& ctx) {
      runtime->update(ctx);
      entries = ctx.memory().size();
    };
    cb.save = [&] { runtime->save(); };

    Script script(kMixes[state.range(1)], 20261217);
    std::vector<Step> pending;
    std::size_t at = 0;
    // Sampled from the first second on, once the window has drawn.
    double clock = 0.0, next_sample = 1.0, next_save = 15.0;
    bool focused = true;
    std::vector<std::pair<double, double>> samples;  // simulated seconds, resident MiB
    double anonymous = 0.0;
    int patches = 0, themes = 0;
    startup::PatchId last_patch = startup::PatchId::StudioGrand;
    startup::ThemeChoice last_theme = startup::ThemeChoice::System;
    bool waited_for_audio = false;
    auto next = [&](kit::ScriptedFrame& f) {
      if (runtime && !waited_for_audio) {
        // The bank and the output come up first, as before anyone plays.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < limit) {
          runtime->handle().poll_status();
          const auto& s = runtime->status();
          if (s.audio.ready() && std::holds_alternative<app::BankReady>(s.bank)) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        waited_for_audio = true;
      }
      if (clock >= minutes * 60.0) return false;
      if (at == pending.size()) {
        pending = script.next();
        at = 0;
      }
      Step& step = pending[at++];
      f.input.time = clock;
      f.input.events = std::move(step.events);
      for (const kit::Event& e : f.input.events)
        if (e.kind == kit::Event::Kind::WindowFocus) focused = e.pressed;
      f.input.viewport.focused = focused;
      f.pause_after = step.after > kFrame ? step.after : 0.0;
      clock += step.after;
      if (runtime) {
        const auto& eff = runtime->settings().effective();
        patches += eff.selected_patch != last_patch;
        themes += eff.theme != last_theme;
        last_patch = eff.selected_patch;
        last_theme = eff.theme;
        if (clock >= next_save) {
          runtime->save();
          next_save = clock + 15.0;
        }
      }
      if (clock < minutes * 60.0 / 3.0) entries_then = entries;
      if (clock >= next_sample) {
        if (const auto totals = app::memory::read_totals()) {
          samples.push_back({clock, double(totals->rss) / kMiB});
          anonymous = double(totals->anonymous) / kMiB;
        }
        next_sample = clock + 10.0;
      }
      return true;
    };
    auto played = kit::play_offscreen({1280, 620}, cb, next);
    runtime.reset();
    if (!played) {
      state.SkipWithError(kit::describe(played.error()).c_str());
      break;
    }
    if (samples.empty()) {
      state.SkipWithError("no memory samples");
      break;
    }
    // The first third meets every face, page and patch once; the rest is
    // the level the play holds.
    std::vector<std::pair<double, double>> later;
    for (const auto& sample : samples)
      if (sample.first >= minutes * 60.0 / 3.0) later.push_back(sample);
    state.counters["rss_mib"] = samples.back().second;
    state.counters["anonymous_mib"] = anonymous;
    state.counters["growth_mib_per_hour"] = slope_per_hour(later);
    state.counters["first_minutes_mib"] = later.empty() ? 0.0 : later.front().second - samples.front().second;
    double low = later.empty() ? 0.0 : later.front().second, high = low;
    for (const auto& sample : later) low = std::min(low, sample.second), high = std::max(high, sample.second);
    state.counters["later_range_mib"] = high - low;
    state.counters["patch_clicks"] = script.patch_clicks;
    state.counters["patch_changes"] = patches;
    state.counters["theme_clicks"] = script.theme_clicks;
    state.counters["theme_changes"] = themes;
    state.counters["widget_entries"] = double(entries);
    state.counters["widget_entries_later"] = double(entries) - double(entries_then);
    state.counters["minutes"] = minutes;
  }
}
BENCHMARK(BM_PlayMemory)
    ->ArgNames({"minutes", "mix"})
    ->Args({20, 0})
    ->Args({20, 1})
    ->Args({20, 2})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
