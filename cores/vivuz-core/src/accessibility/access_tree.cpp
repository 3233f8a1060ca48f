/*
 * Turns one frame's flat list of records into a tree by filling a parallel array of holder
 * indices, and answers lookups on it. The build goes through the records once, in frame order,
 * with a stack of open panels; children are later found by scanning the holder array, and ids
 * through the index map. The window's place is set by the caller after the build, and the two
 * coordinate conversions depend on it.
 */
#include "accessibility/access_tree.hpp"

namespace corvina::kit {

namespace {
bool holds(const Rect& outer, const Rect& inner) {
  // Half a point of slack on each side, so rounding does not push a widget out of its panel: with
  // the outer left edge at 10, an inner one at 9.6 is still held.
  constexpr float e = 0.5f;
  return inner.min.x >= outer.min.x - e && inner.min.y >= outer.min.y - e && inner.max.x <= outer.max.x + e &&
         inner.max.y <= outer.max.y + e;
}
bool is_panel(AccessRole r) {
  return r == AccessRole::Group || r == AccessRole::TabList || r == AccessRole::StatusBar;
}
}  // namespace

AccessTree AccessTree::build(std::string title, Vec2 size, std::vector<AccessNode> nodes) {
  AccessTree t;
  t.title = std::move(title);
  t.size = size;
  t.nodes = std::move(nodes);
  t.parent.assign(t.nodes.size(), kWindow);
  // Panels found by their rectangles, innermost last; a record outside the
  // innermost closes it. Records with a named holder and top-level dialogs
  // stand outside this nesting.
  std::vector<int> open;
  for (int i = 0; i < int(t.nodes.size()); ++i) {
    const AccessNode& n = t.nodes[std::size_t(i)];
    // An id seen twice in a frame keeps its first record.
    t.index_.try_emplace(n.id.value(), i);
    if (n.parent) {
      // The map fills as the loop runs, so only a holder already met in this frame is found; a
      // record that names itself or an unknown id falls through to the rules below.
      const auto holder = t.index_.find(n.parent->value());
      if (holder != t.index_.end() && holder->second != i) {
        t.parent[std::size_t(i)] = holder->second;
        continue;
      }
    }
    if (n.role == AccessRole::Dialog) {
      t.parent[std::size_t(i)] = kApplication;
      continue;
    }
    while (!open.empty() && !holds(t.nodes[std::size_t(open.back())].rect, n.rect)) open.pop_back();
    t.parent[std::size_t(i)] = open.empty() ? kWindow : open.back();
    if (is_panel(n.role)) open.push_back(i);
  }
  return t;
}

std::vector<int> AccessTree::children_of(int holder) const {
  std::vector<int> out;
  for (int i = 0; i < int(parent.size()); ++i)
    if (parent[std::size_t(i)] == holder) out.push_back(i);
  return out;
}

int AccessTree::find(Id id) const {
  const auto it = index_.find(id.value());
  return it == index_.end() ? -1 : it->second;
}

int AccessTree::focused() const {
  for (int i = 0; i < int(nodes.size()); ++i)
    if (nodes[std::size_t(i)].focused) return i;
  return -1;
}

int AccessTree::top_dialog() const {
  for (int i = int(nodes.size()) - 1; i >= 0; --i)
    if (parent[std::size_t(i)] == kApplication) return i;
  return -1;
}

Rect AccessTree::extents(const Rect& r, bool screen) const {
  const float k = place.units_per_point;
  const Vec2 shift = screen ? Vec2{place.origin.x, place.origin.y} : Vec2{0, 0};
  return {{r.min.x * k + shift.x, r.min.y * k + shift.y}, {r.max.x * k + shift.x, r.max.y * k + shift.y}};
}

Pos2 AccessTree::to_points(Pos2 p, bool screen) const {
  // Undoes extents: with 2 units per point and the window at 100, screen x 140 becomes 20. A scale
  // of zero or less counts as 1 to keep the division defined.
  const float k = place.units_per_point > 0.0f ? place.units_per_point : 1.0f;
  const Vec2 shift = screen ? Vec2{place.origin.x, place.origin.y} : Vec2{0, 0};
  return {(p.x - shift.x) / k, (p.y - shift.y) / k};
}

}  // namespace corvina::kit
