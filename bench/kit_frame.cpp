// One frame of the kit's test card, built and tessellated headless (no GL):
// the cost a screen pays on the GUI thread before the GPU sees anything.
// Target: well under 1 ms per frame.
#include <benchmark/benchmark.h>

#include <chrono>

#include "card/test_card.hpp"
#include "gallery/kit_gallery.hpp"
#include "toolkit/context.hpp"

namespace {

using namespace corvina::kit;

RawInput frame_input(double time, Vec2 size, float scale) {
  RawInput in;
  in.time = time;
  in.screen_rect = Rect::from_min_size({0, 0}, size);
  in.pixels_per_point = scale;
  return in;
}

// Times whole frames of `paint`, built and tessellated, after the font
// atlas has settled (its sizes are built on first use).
void measure_frames(benchmark::State& state, Context& ctx, Vec2 size, void (*paint)(Context&)) {
  const float scale = float(state.range(0)) / 10.0f;
  double t = 0.0;
  for (int i = 0; i < 3; ++i) ctx.tessellate(ctx.run(frame_input(t += 0.016, size, scale), paint));
  std::size_t vertices = 0, shapes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    FrameOutput out = ctx.run(frame_input(t += 0.016, size, scale), paint);
    auto tess = ctx.tessellate(out);
    vertices = tess->vertex_count();
    shapes = out.shape_count();
    benchmark::DoNotOptimize(tess->native());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Time per frame as a share of the 1 ms target (1.0 = at the target).
  state.counters["of_1ms_target"] = seconds / double(std::max<std::int64_t>(state.iterations(), 1)) / 1e-3;
  state.counters["vertices"] = double(vertices);
  state.counters["shapes"] = double(shapes);
}

void BM_KitCardFrame(benchmark::State& state) {
  Context ctx;
  card::setup(ctx);
  measure_frames(state, ctx, card::kSize, card::paint);
}
BENCHMARK(BM_KitCardFrame)->Arg(10)->Arg(15)->Unit(benchmark::kMicrosecond);

// The whole widget gallery: every widget's layout and painting, dark theme.
void BM_KitGalleryFrame(benchmark::State& state) {
  Context ctx;
  gallery::setup(ctx, true);
  measure_frames(state, ctx, gallery::kSize, gallery::paint);
}
BENCHMARK(BM_KitGalleryFrame)->Arg(10)->Arg(15)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
