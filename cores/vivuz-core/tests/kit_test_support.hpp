#pragma once
#include <functional>
#include <vector>

#include "toolkit/context.hpp"
#include "toolkit/ui.hpp"

namespace corvina::kit::testing {

inline RawInput input_at(double time, std::vector<Event> events = {}) {
  RawInput in;
  in.time = time;
  in.events = std::move(events);
  return in;
}

// One headless frame with a root region covering the screen.
inline FrameOutput frame(Context& ctx, double time, std::vector<Event> events,
                         const std::function<void(Ui&)>& body) {
  ctx.begin_frame(input_at(time, std::move(events)));
  {
    Ui root(ctx, LayerId::background(), Id::make("root"), ctx.screen_rect(), ctx.screen_rect());
    body(root);
  }
  return ctx.end_frame();
}

}  // namespace corvina::kit::testing
