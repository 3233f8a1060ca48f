#pragma once
// Headless frames of one screen with pointer clicks, for the window's tests.
#include <functional>
#include <optional>
#include <utility>
#include <string_view>
#include <vector>

#include "toolkit/context.hpp"
#include "toolkit/ui.hpp"

namespace corvina::ui_testing {

class Frames {
 public:
  using Body = std::function<void(kit::Ui&)>;
  // Records on, as under a screen reader: the tests find widgets by them.
  Frames(kit::Vec2 size, Body body) : size_(size), body_(std::move(body)) { ctx.set_accessibility_active(true); }

  kit::FrameOutput run(std::vector<kit::Event> events = {}) {
    kit::RawInput in;
    in.screen_rect = kit::Rect::from_min_size({0, 0}, size_);
    in.time = time_;
    in.viewport = viewport;
    in.modifiers = modifiers;
    in.events = std::move(events);
    in.access_actions = std::exchange(access, {});
    time_ += 0.05;
    ctx.begin_frame(std::move(in));
    {
      kit::Ui root(ctx, kit::LayerId::background(), kit::Id::make("root"), ctx.screen_rect(), ctx.screen_rect());
      body_(root);
    }
    last = ctx.end_frame();
    return last;
  }
  // Move, press, release: the commands of all three frames.
  std::vector<kit::ViewportCommand> click(kit::Pos2 p) {
    std::vector<kit::ViewportCommand> all;
    for (auto& events : {std::vector{kit::Event::pointer_moved(p)},
                         std::vector{kit::Event::pointer_button(p, kit::PointerButton::Primary, true)},
                         std::vector{kit::Event::pointer_button(p, kit::PointerButton::Primary, false)}}) {
      auto out = run(events);
      all.insert(all.end(), out.viewport_commands.begin(), out.viewport_commands.end());
    }
    return all;
  }
  // The rectangle of the last frame's accessible widget showing this text:
  // its label, or a combo box's value (its shown choice; the box is named
  // by its caption).
  std::optional<kit::Rect> find(std::string_view label) const {
    for (const auto& n : last.accessibility)
      if (n.label == label || (n.role == kit::AccessRole::ComboBox && n.value == label)) return n.rect;
    return std::nullopt;
  }

  kit::Context ctx;
  kit::ViewportInfo viewport;
  std::vector<kit::AccessAction> access;  // what a reader asks of the next frame
  kit::Modifiers modifiers;
  kit::FrameOutput last;

 private:
  kit::Vec2 size_;
  Body body_;
  double time_ = 1.0;
};

}  // namespace corvina::ui_testing
