/*
 * Lays out a row of key caps in two passes over parallel lists: the first measures each text and
 * adds up the row's width, the second paints the caps from the same widths. The space is allocated
 * between the two, because the total must be known first.
 */
#include "components/keycap/keycap.hpp"

#include "accessibility/widget_description.hpp"
#include "toolkit/context.hpp"

namespace corvina::kit::keycap {

Response show(const KeyCapKeys& keys, Ui& ui) {
  const Theme theme = current_theme(ui);
  // These views point into the strings of keys, which outlive the call.
  std::vector<std::string_view> texts;
  if (keys.single) {
    texts.push_back(*keys.single);
  } else {
    for (const auto& k : keys.sequence) texts.push_back(k);
  }
  // Returning here also keeps the unsigned size() - 1 below from wrapping around when there is
  // nothing to show.
  if (texts.empty()) return ui.allocate_response({0, 0}, Sense::hover());

  const FontId font{11, FontFamily::proportional()};
  std::vector<std::shared_ptr<const Galley>> galleys;
  std::vector<float> widths;
  // A gap of 3 points lies between neighbours, none at the ends: three caps of the minimum 20
  // points take 6 + 60 = 66.
  float total = 3.0f * float(texts.size() - 1);
  for (auto t : texts) {
    galleys.push_back(ui.ctx().layout(std::string(t), font, theme.muted_text));
    // 5.5 points of padding on either side of the text; short texts still get a 20-point cap.
    widths.push_back(std::max(galleys.back()->size.x + 11.0f, 20.0f));
    total += widths.back();
  }
  auto [rect, response] = ui.allocate_exact_size({total, 20.0f}, Sense::hover());
  report_widget(response, [&] {
    WidgetDescription d;
    d.kind = WidgetKind::Label;
    d.enabled = ui.is_enabled();
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i) joined += " + ";
      joined += texts[i];
    }
    d.label = std::move(joined);
    return d;
  });

  if (rect_visible(ui, rect)) {
    Painter& p = ui.painter();
    const Color32 fill = mix_color(theme.surface, theme.hover_fill, 0.55f);
    float x = rect.min.x;
    for (std::size_t i = 0; i < galleys.size(); ++i) {
      // The cap fills 19 of the row's 20 points, so the text below is centred on 9.5.
      p.rect_filled(Rect{{x, rect.min.y}, {x + widths[i], rect.min.y + 19.0f}}, CornerRadius::same(5.0f), fill);
      const Vec2 s = galleys[i]->size;
      p.galley_with_color({x + (widths[i] - s.x) / 2.0f, rect.min.y + 9.5f - s.y / 2.0f}, galleys[i], theme.muted_text);
      x += widths[i] + 3.0f;
    }
  }
  return response;
}

}  // namespace corvina::kit::keycap
