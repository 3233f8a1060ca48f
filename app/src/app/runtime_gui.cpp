/*
 * Runs the windowed program: it fills in the window and runtime options, then hands the shell
 * callbacks that create, drive, save and destroy one AppRuntime. The callbacks share this
 * function's locals by reference, which holds because run_app returns before those locals go.
 * Setup has to run before the first frame, since the frame callback uses the runtime unchecked.
 */
#include "app/runtime_gui.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "app/memory_log.hpp"
#include "app/runtime.hpp"
#include "shell/app.hpp"
#include "shell/png.hpp"
#include "startup/env_overrides.hpp"
#include "startup/storage.hpp"
#include "sync/fatal.hpp"
#include "sync/log.hpp"
#include "sync/text.hpp"
#include "ui/icon/window_icon.hpp"

namespace corvina::app {

namespace {

// One debug line per frame shown, naming what it shows: tests of the window
// wait for these instead of sleeping. Off, the frames describe nothing.
constexpr std::string_view kFrameLogTarget = "corvina::app::frames";

}  // namespace

std::expected<void, std::string> run_gui(ActorServices services) {
  kit::AppOptions options;
  options.title = "Corvina";
  options.app_id = std::string(startup::kApplicationId);
  options.transparent = true;
  options.inner_size = {1280, 620};
  options.min_size = {900, 520};
  const auto icon = ui::window_icon_png();
  // Decoded just as a check; the shell is given the encoded bytes.
  if (!kit::decode_png(icon)) sync::fatal("the generated Corvina catalog icon must be a valid PNG");
  options.icon_png.assign(icon.begin(), icon.end());
  options.save_interval = 15.0;

  RuntimeOptions runtime_options;
  runtime_options.storage_path = startup::prepare_storage_path();
  runtime_options.overrides = startup::read_env_overrides();
  MemoryLog memory_log;
  // Must come before the services are moved into the options below.
  memory_log.watch_bank(services);
  runtime_options.services = std::move(services);
  const bool log_frames = sync::log::enabled(kFrameLogTarget, sync::log::Level::Debug);
  runtime_options.describe_frames = log_frames;

  std::unique_ptr<AppRuntime> runtime;
  kit::AppCallbacks callbacks;
  // Moves the options out, so setup can serve for one call only.
  callbacks.setup = [&](kit::Context& ctx) { runtime = AppRuntime::create(ctx, std::move(runtime_options)); };
  callbacks.frame = [&](kit::Context& ctx) {
    runtime->update(ctx);
    memory_log.after_frame(ctx, runtime->handle().status().bank);
  };
  if (log_frames) {
    callbacks.presented = [&](const kit::PresentedFrame& f) {
      // The runtime is empty before setup and after a lost display.
      if (!runtime) return;
      sync::log::debug(kFrameLogTarget, sync::fill("frame {} ms={} size={}x{} {} {} {}", f.number,
                                                   std::int64_t(std::llround(f.time * 1000.0)), f.width,
                                                   f.height, f.painted ? "painted" : "same",
                                                   f.still ? "still" : "moving", runtime->shown()));
    };
  }
  callbacks.save = [&] {
    if (runtime) runtime->save();
  };
  callbacks.display_lost = [&](const kit::ShellFailure& lost) {
    // Saving comes first, because the settings and their file belong to the runtime that the next
    // line destroys.
    if (runtime) runtime->save();
    runtime.reset();  // stops the actor, and with it the output
    print_window_error(kit::describe(lost));
  };
  auto ran = kit::run_app(options, callbacks);
  // Does nothing if a lost display has already emptied the pointer; otherwise the actor stops on
  // success and failure alike, before the result is returned.
  runtime.reset();  // stops the actor: 250 ms, then a background reaper
  if (!ran) return std::unexpected(kit::describe(ran.error()));
  return {};
}

void print_window_error(const std::string& described) { std::fprintf(stderr, "Error: %s\n", described.c_str()); }

}  // namespace corvina::app
