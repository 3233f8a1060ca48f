#pragma once
// One frame's accessibility records as the tree a screen reader walks:
// application → the window and the top-level dialogs → panels → widgets.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "toolkit/frame_output.hpp"

namespace corvina::kit {

// Where the window is: its top-left on the screen and the size of a point,
// both in the window system's units; and whether it has the input focus.
struct WindowPlace {
  Pos2 origin;
  float units_per_point = 1.0f;
  bool active = true;
};

struct AccessTree {
  // Holders that are not records.
  static constexpr int kWindow = -1;
  static constexpr int kApplication = -2;
  // The object through which the window announces what changed out of
  // the focus (a live record's new label): held by the window, listed by
  // nobody, never in the records.
  static constexpr int kAnnouncer = -3;

  std::string title;
  Vec2 size;  // points
  std::vector<AccessNode> nodes;
  // Per record: the index of its holder, kWindow or kApplication (a
  // top-level dialog). A record names its holder (AccessNode::parent),
  // else it is held by the innermost panel whose rectangle holds it.
  std::vector<int> parent;
  WindowPlace place{};

  static AccessTree build(std::string title, Vec2 size, std::vector<AccessNode> nodes);
  // In frame order. kApplication: its dialogs (the window comes first and
  // is not a record).
  std::vector<int> children_of(int holder) const;
  // The record with this id, or -1.
  int find(Id id) const;
  // The record holding the keyboard focus, or -1.
  int focused() const;
  // The last top-level dialog (the one on top), or -1.
  int top_dialog() const;
  // A record's rectangle in window units: on the screen (`screen`), else
  // within the window.
  Rect extents(const Rect& points, bool screen) const;
  // A point in window units (on the screen when `screen`) back in points.
  Pos2 to_points(Pos2 units, bool screen) const;

 private:
  std::unordered_map<std::uint64_t, int> index_;
};

}  // namespace corvina::kit
