#pragma once
#include <functional>
#include <vector>

#include "gallery/kit_gallery.hpp"
#include "theme/theme.hpp"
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

// A context with the gallery theme installed, stepping 1/60 s per frame,
// and readers of what the last frame painted and reported.
inline const Pos2 kAway{900, 500};

struct Kit {
  Context ctx;
  Theme theme;
  double time = 0.0;
  FrameOutput last;
  explicit Kit(bool dark = true, std::uint8_t comfortable = 1, std::uint8_t reduced_motion = 0) {
    theme = gallery::gallery_theme(dark);
    theme.comfortable_density = comfortable;
    theme.reduced_motion = reduced_motion;
    install_theme(theme, ctx);
    ctx.set_accessibility_active(true);  // as under a screen reader: the tests read the records
  }
  const FrameOutput& frame(const std::function<void(Ui&)>& body, std::vector<Event> events = {}, double dt = 1.0 / 60.0) {
    time += dt;
    last = testing::frame(ctx, time, std::move(events), body);
    return last;
  }
  template <class T>
  std::vector<T> shapes() const {
    std::vector<T> out;
    for (const auto& l : last.layers)
      for (const auto& s : l.shapes)
        if (const T* t = std::get_if<T>(&s.shape)) out.push_back(*t);
    return out;
  }
  // The first rectangle painted on a layer: a pop-up's or area's frame.
  std::optional<Rect> first_rect_on(Id layer) const {
    for (const auto& l : last.layers)
      if (l.layer.id == layer)
        for (const auto& s : l.shapes)
          if (const auto* r = std::get_if<RectShape>(&s.shape)) return r->rect;
    return std::nullopt;
  }
  const AccessNode* node(Id id) const {
    for (const auto& n : last.accessibility)
      if (n.id == id) return &n;
    return nullptr;
  }
  static std::vector<Event> press(Pos2 p) { return {Event::pointer_moved(p), Event::pointer_button(p, PointerButton::Primary, true)}; }
  static std::vector<Event> release(Pos2 p) { return {Event::pointer_button(p, PointerButton::Primary, false)}; }
  bool has_key(Key k) const {
    for (const auto& e : ctx.input().events())
      if (e.kind == Event::Kind::Key && e.pressed && e.key == k) return true;
    return false;
  }
};

}  // namespace corvina::kit::testing
