#pragma once
// The structural pieces of a page: dividers, the section heading, the
// settings row (icon, label, description) and the callout, a framed notice
// with a tone, an optional action and an optional dismiss button.
#include <optional>
#include <string>

#include "components/common.hpp"
#include "icons/icon.hpp"

namespace corvina::kit {

struct SectionHeadingOptions {
  std::optional<std::string> eyebrow{};
  std::optional<std::string> description{};
  std::string title{};
  IconKind icon = kNoIcon;
  bool divider = false;
  bool prominent = false;
};

struct CalloutOptions {
  std::optional<std::string> action_label{};
  std::optional<std::string> tooltip{};
  std::string title{};
  std::optional<std::string> body{};
  std::string dismiss_label{};
  Id id_salt{};
  IconKind icon = kNoIcon;  // none: the tone's default
  Tone tone = Tone::Neutral;
  bool dismissible = false;
};

// How a callout of a given inner width arranges itself.
struct CalloutLayout {
  float dismiss_width, action_width, text_room;
  bool inline_action, wide;
};
// `action_text_width` is the action label's width at 12 points (0: no action).
CalloutLayout callout_layout(float width, bool has_action, float action_text_width, bool dismissible);
IconKind callout_default_icon(Tone tone);
Color32 callout_tone_color(const Theme& theme, Tone tone);

struct CalloutResult {
  Response response;
  bool dismissed = false;
  bool action = false;
};

namespace divider {
void horizontal(Ui& ui);
Response vertical(Ui& ui);
}  // namespace divider

namespace section_heading {
Response show(Ui& ui, const SectionHeadingOptions& options);
}  // namespace section_heading

namespace settings_row {
Response show(Ui& ui, const Theme& theme, IconKind icon, const std::string& label,
              const std::optional<std::string>& description, float width);
}  // namespace settings_row

namespace callout {
CalloutResult show(Ui& ui, const CalloutOptions& options);
}  // namespace callout

}  // namespace corvina::kit
