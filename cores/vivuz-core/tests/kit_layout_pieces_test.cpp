// The page layout pieces headless: where the settings row puts its icon
// tile and texts, where the section heading puts its icon, title,
// description and rule, and how the callout arranges its icon, title and
// action in its wide and narrow forms.
#include <gtest/gtest.h>

#include <cmath>

#include "components/settings_row/widget.hpp"
#include "kit_test_support.hpp"

namespace corvina::kit {
namespace {

using testing::Kit;

struct Painted {
  std::vector<RectShape> rects;
  std::vector<CircleShape> circles;
  std::vector<PathShape> paths;
  std::vector<TextShape> texts;
  const TextShape* text(std::string_view s) const {
    for (const auto& t : texts)
      if (t.galley->text == s) return &t;
    return nullptr;
  }
};

Painted painted(const Kit& kit) {
  Painted p;
  p.rects = kit.shapes<RectShape>();
  p.circles = kit.shapes<CircleShape>();
  p.paths = kit.shapes<PathShape>();
  p.texts = kit.shapes<TextShape>();
  return p;
}

// Each piece runs at the top-left of a region at (20, 30).
constexpr Pos2 kAt{20, 30};

TEST(LayoutPieces, SettingsRowPlacesItsTileAndTexts) {
  struct Case {
    const char* name;
    bool icon;
    bool description;
    float width;
    float text_x;     // from the row's left edge
    float min_height;
  } cases[] = {
      {"icon and description", true, true, 300, 34, 26},
      {"icon only", true, false, 300, 34, 26},
      {"no icon: the whole width, no minimum height", false, true, 300, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Kit kit;
    Response row;
    kit.frame([&](Ui& root) {
      Ui ui = root.child_ui({kAt, {700, 500}}, Layout::top_down(), Id::make("host"));
      row = settings_row::show(ui, kit.theme, c.icon ? IconKind(122) : kNoIcon, "Output device",
                               c.description ? std::optional<std::string>("Where the sound goes") : std::nullopt,
                               c.width);
    });
    const Painted p = painted(kit);
    EXPECT_FLOAT_EQ(row.rect.min.x, kAt.x);
    EXPECT_FLOAT_EQ(row.rect.width(), c.width);
    EXPECT_GE(row.rect.height(), c.min_height);
    const TextShape* title = p.text("Output device");
    ASSERT_NE(title, nullptr);
    EXPECT_FLOAT_EQ(title->pos.x, kAt.x + c.text_x) << "10 between the 24 px tile and the texts";
    // The icon tile (the icon's own strokes are paths and small shapes).
    std::vector<RectShape> tiles;
    for (const auto& r : p.rects)
      if (r.rect.size() == Vec2{24, 24}) tiles.push_back(r);
    if (c.icon) {
      ASSERT_EQ(tiles.size(), 1u);
      EXPECT_FLOAT_EQ(tiles[0].rect.min.x, kAt.x);
      EXPECT_FLOAT_EQ(tiles[0].radius.nw, 6.0f);
      EXPECT_FLOAT_EQ(tiles[0].rect.center().y, row.rect.center().y) << "the tile is centred on the row";
    } else {
      EXPECT_TRUE(tiles.empty());
    }
    if (c.description) {
      const TextShape* desc = p.text("Where the sound goes");
      ASSERT_NE(desc, nullptr);
      EXPECT_FLOAT_EQ(desc->pos.x, title->pos.x);
      EXPECT_FLOAT_EQ(desc->pos.y, title->pos.y + title->galley->size.y + 2.0f) << "2 between label and description";
      EXPECT_FLOAT_EQ(desc->galley->font.size, 11.0f);
    }
    EXPECT_FLOAT_EQ(title->galley->font.size, 13.0f);
  }
}

TEST(LayoutPieces, SectionHeadingStacksItsLines) {
  struct Case {
    const char* name;
    bool prominent;
    bool icon;
    float title_size;
    float gap;  // between the lines
  } cases[] = {
      {"plain with icon", false, true, 15.5f, 2},
      {"prominent without icon", true, false, 22.0f, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Kit kit;
    Response heading;
    kit.frame([&](Ui& root) {
      Ui ui = root.child_ui({kAt, {420, 500}}, Layout::top_down(), Id::make("host"));
      SectionHeadingOptions o;
      o.eyebrow = "Studio";
      o.title = "Studio theme";
      o.description = "Choose a studio atmosphere.";
      o.icon = c.icon ? IconKind(98) : kNoIcon;
      o.divider = true;
      o.prominent = c.prominent;
      heading = section_heading::show(ui, o);
    });
    const Painted p = painted(kit);
    const TextShape* eyebrow = p.text("STUDIO");
    const TextShape* title = p.text("Studio theme");
    const TextShape* desc = p.text("Choose a studio atmosphere.");
    ASSERT_TRUE(eyebrow && title && desc);
    EXPECT_FLOAT_EQ(eyebrow->pos.y, kAt.y);
    EXPECT_FLOAT_EQ(eyebrow->galley->font.size, 10.5f);
    EXPECT_FLOAT_EQ(title->galley->font.size, c.title_size);
    EXPECT_FLOAT_EQ(title->pos.x, kAt.x + (c.icon ? 16.0f : 0.0f)) << "a 14 px icon and 2 of space";
    EXPECT_GE(title->pos.y, eyebrow->pos.y + eyebrow->galley->size.y + c.gap);
    EXPECT_FLOAT_EQ(desc->pos.x, kAt.x);
    EXPECT_FLOAT_EQ(desc->galley->font.size, 12.5f);
    // The rule: the full width, 6 below the description and the line gap.
    ASSERT_FALSE(p.paths.empty());
    const PathShape& rule = p.paths.back();
    ASSERT_EQ(rule.points.size(), 2u);
    EXPECT_FLOAT_EQ(rule.points[0].x, kAt.x);
    EXPECT_FLOAT_EQ(rule.points[1].x, 420.0f);
    EXPECT_FLOAT_EQ(rule.points[0].y, desc->pos.y + desc->galley->size.y + 6.0f + c.gap + 0.5f);
    EXPECT_FLOAT_EQ(heading.rect.max.y, rule.points[0].y + 0.5f);
  }
}

TEST(LayoutPieces, CalloutIsWideOrStackedByItsTextRoom) {
  enum class Action { Inline, Below };
  struct Case {
    const char* name;
    float inner;  // the width inside the callout's 13 px side margins
    bool wide;
    Action action;
  } cases[] = {
      // Text room 270: the 76 px action fits inline (270 − 86 ≥ 170).
      {"wide with an inline action", 300, true, Action::Inline},
      // Text room 170: wide, but the action gets a row of its own.
      {"wide with the action below", 200, true, Action::Below},
      // Text room 64 < 88: icon, title, body and action stack.
      {"narrow", 94, false, Action::Below},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Kit kit;
    CalloutResult result;
    kit.frame([&](Ui& root) {
      Ui ui = root.child_ui({kAt, {kAt.x + c.inner + 26, 600}}, Layout::top_down(), Id::make("host"));
      CalloutOptions o;
      o.title = "Audio output needs attention";
      o.body = "Retry the device.";
      o.action_label = "Retry";
      o.tone = Tone::Danger;
      o.id_salt = Id::make("notice");
      result = callout::show(ui, o);
    });
    const Painted p = painted(kit);
    const Rect frame = result.response.rect;
    EXPECT_FLOAT_EQ(frame.min.x, kAt.x);
    EXPECT_FLOAT_EQ(frame.width(), c.inner + 26);
    const TextShape* title = p.text("Audio output needs attention");
    const TextShape* body = p.text("Retry the device.");
    const TextShape* action = p.text("Retry");
    ASSERT_TRUE(title && body && action);
    const float body_bottom = body->pos.y + body->galley->size.y;
    EXPECT_FLOAT_EQ(body->pos.x, title->pos.x);
    std::vector<CircleShape> tints;
    for (const auto& k : p.circles)
      if (k.radius == 11.0f) tints.push_back(k);
    if (c.wide) {
      // Icon cell 24 × 22 at the top-left inside the margins, the tinted
      // circle of radius 11 at its centre, the texts 10 to its right.
      ASSERT_EQ(tints.size(), 1u);
      EXPECT_EQ(tints[0].center, (Pos2{frame.min.x + 13 + 12, frame.min.y + 10 + 11}));
      EXPECT_FLOAT_EQ(title->pos.x, frame.min.x + 13 + 24 + 10);
      EXPECT_FLOAT_EQ(title->pos.y, frame.min.y + 10);
      EXPECT_FLOAT_EQ(body->pos.y, title->pos.y + title->galley->size.y + 3.0f);
    } else {
      EXPECT_TRUE(tints.empty()) << "the narrow form has no tinted circle";
      EXPECT_FLOAT_EQ(title->pos.x, frame.min.x + 13);
      EXPECT_GE(title->pos.y, frame.min.y + 10 + 18 + 4) << "under the 18 px icon and 4 of space";
    }
    if (c.action == Action::Inline) {
      EXPECT_LT(action->pos.y, body_bottom) << "the action sits in the row";
    } else {
      EXPECT_GT(action->pos.y, body_bottom + 8.0f) << "the action has its own row";
      EXPECT_LT(action->pos.y, body_bottom + 8.0f + 40.0f) << "right under the text, not lower down";
    }
    EXPECT_LE(frame.max.y, action->pos.y + 40.0f) << "the frame ends under its last row";
  }
}

}  // namespace
}  // namespace corvina::kit
