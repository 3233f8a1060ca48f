// The whole Roomy main window's frame (title bar, console with the stage
// monitor, keybed, status bar) with a chord held, laid out and tessellated
// headless (no GL): what the GUI thread spends before the GPU sees
// anything. Target: below 1 ms a frame; "of_budget" is the frame time over
// that 1 ms.
#include <benchmark/benchmark.h>

#include <chrono>

#include "app/runtime_theme.hpp"
#include "input/keyboard_map.hpp"
#include "input/status.hpp"
#include "startup/settings.hpp"
#include "toolkit/context.hpp"
#include "ui/workspace.hpp"

namespace {

using namespace corvina;

// A status with a chord held and the pedal down, so keys, glows and labels
// are all drawn.
app::PerformanceStatus playing_status() {
  app::PerformanceStatus s = app::PerformanceStatus::waiting();
  for (int note : {48, 60, 64, 67, 72}) {
    auto& k = s.keybed.keys[std::size_t(note - 21)];
    k.level = 0.78f;
    k.held = 1;
    k.state = 0;
  }
  s.keybed.keys[std::size_t(55 - 21)] = {0.6f, 0, 1};
  s.keybed.any_sustain = true;
  return s;
}

void BM_WindowFrame(benchmark::State& state) {
  const bool dark = state.range(0) != 0;
  kit::Context ctx;
  app::install_app_fonts(ctx, std::nullopt);
  const ui::Palette palette = app::apply_app_theme(ctx, dark ? startup::ThemeChoice::Dark : startup::ThemeChoice::Light,
                                                   false, 1.0f);
  startup::AppSettings settings;
  const app::PerformanceStatus status = playing_status();
  const app::KeyboardMap map = app::keyboard_map::build(app::KEY_BINDINGS, 4);
  ui::WorkspaceView view;
  view.settings = &settings;
  view.status = &status;
  view.keyboard_map = &map;
  ui::UiDraft draft;
  double t = 0.0;
  auto one_frame = [&] {
    kit::RawInput in;
    in.time = t += 0.016;
    in.screen_rect = kit::Rect::from_min_size({0, 0}, {1280, 620});
    ctx.begin_frame(std::move(in));
    {
      kit::Ui root(ctx, kit::LayerId::background(), kit::Id::make("corvina-root"), ctx.screen_rect(),
                   ctx.screen_rect());
      auto out = ui::workspace::show(root, palette, view, draft);
      benchmark::DoNotOptimize(out);
    }
    return ctx.end_frame();
  };
  // Settle the font atlas and the key animations first.
  for (int i = 0; i < 30; ++i) ctx.tessellate(one_frame());
  std::size_t vertices = 0, shapes = 0;
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    kit::FrameOutput out = one_frame();
    auto tess = ctx.tessellate(out);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    vertices = tess->vertex_count();
    shapes = out.shape_count();
    benchmark::DoNotOptimize(tess->native());
  }
  state.counters["vertices"] = double(vertices);
  state.counters["shapes"] = double(shapes);
  state.counters["of_budget"] = seconds / double(state.iterations()) / 0.001;
}
BENCHMARK(BM_WindowFrame)->Arg(1)->Arg(0)->ArgName("dark")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
