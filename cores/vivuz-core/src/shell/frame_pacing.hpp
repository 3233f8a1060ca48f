#pragma once
// When the window's next frame runs. Input the frame acts on (a key, a
// button, the wheel, the window's own events, a wake from another thread)
// runs one at once: a note must not wait for the display. The rest waits
// for the display's next picture: a frame asked for at once (a held control,
// an animation) and a pointer that moves with no button held, which an X
// server reports hundreds of times a second while the display shows sixty
// pictures. A frame that changes nothing is not shown, so no swap paces the
// frame after it; this does. Times are seconds on one steady clock.
#include <algorithm>
#include <limits>

namespace corvina::kit {

class FramePacing {
 public:
  static constexpr double kNever = std::numeric_limits<double>::infinity();

  explicit FramePacing(double refresh_period) : period_(refresh_period) {}

  // GUI thread. Seconds between two pictures of the window's display; read
  // again when the window may have moved to another display.
  void set_refresh_period(double seconds) { period_ = seconds; }
  double refresh_period() const { return period_; }

  // GUI thread. Input arrived that the frame acts on at once.
  void acting_input() { acting_ = true; }
  // GUI thread. The pointer moved with no button held: the hover it shows
  // can wait for the display.
  void hover_input() { hover_ = true; }
  // GUI thread. Something needs a frame by `at` (a repeat while a resize
  // settles).
  void frame_by(double at) { asked_ = std::min(asked_, at); }

  // GUI thread. When the next frame runs: -kNever for at once, kNever when
  // only input (or a wake) brings one.
  double due() const {
    if (acting_) return -kNever;
    return hover_ ? std::min(asked_, last_start_ + period_) : asked_;
  }

  // GUI thread. A frame ran from `start` to `end` and asked for the next
  // one `repaint_after` seconds later (0: the display's next picture,
  // kNever: none).
  void ran(double start, double end, double repaint_after) {
    last_start_ = start;
    acting_ = hover_ = false;
    asked_ = std::max(end + repaint_after, start + period_);
  }

 private:
  double period_;
  double last_start_ = -kNever;
  double asked_ = -kNever;  // the first frame runs at once
  bool acting_ = false;
  bool hover_ = false;
};

}  // namespace corvina::kit
