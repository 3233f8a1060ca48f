#pragma once
// Shortening a label to a width, painting a laid-out text, and the text of
// a keyboard shortcut.
#include <memory>
#include <string>
#include <string_view>

#include "toolkit/input.hpp"
#include "toolkit/painter.hpp"

namespace corvina::kit {

class Context;

struct ElidedText {
  std::shared_ptr<const Galley> galley;
  bool shortened = false;
};

// One line in the font (laid out in opaque white); cut at a character
// boundary and ended with "…" when wider than max_width + 0.5. Lays out no
// more characters than could show in max_width, however long the text.
ElidedText elide_text(const Painter& painter, std::string_view text, const FontId& font, float max_width);

// The text with its top-left at (x, y); the painter's opacity is applied once.
void paint_text_at(const Painter& painter, std::shared_ptr<const Galley> galley, Color32 color, float x, float y);

struct KeyboardShortcut {
  bool alt = false;
  bool ctrl = false;
  bool shift = false;
  bool mac_cmd = false;
  bool command = false;
  Key key = Key::None;
};

// The toolkit's name of a key ("A", "Space", "Up") and its symbol, which
// differs from the name for the arrow keys.
std::string_view key_name(Key key);
std::string_view key_symbol(Key key);
// The toolkit's shortcut text: modifier names joined with "+", then the
// key's symbol.
std::string shortcut_text(const KeyboardShortcut& shortcut);
// As shortcut_text, with the arrow keys shown as plain arrows.
std::string format_shortcut_label(const Context& ctx, const KeyboardShortcut& shortcut);

}  // namespace corvina::kit
