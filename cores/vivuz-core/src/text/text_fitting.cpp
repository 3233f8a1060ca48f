#include "text/text_fitting.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "sync/utf8.hpp"
#include "toolkit/context.hpp"

namespace corvina::kit {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

// Byte offsets where characters start, with the end, for the first `limit`
// characters at most; a byte that is not part of valid UTF-8 counts as one
// character.
std::vector<std::size_t> char_starts(std::string_view text, std::size_t limit) {
  std::vector<std::size_t> starts;
  std::size_t pos = 0;
  while (pos < text.size() && starts.size() < limit) {
    starts.push_back(pos);
    const auto d = sync::utf8::decode(text, pos);
    pos += d ? d->length : 1;
  }
  starts.push_back(pos);
  return starts;
}

// How many characters of the text could show in `room` points: counted by
// their advances until one ends past the room by more than a point (the
// margin covers rounding, so the count never cuts a text that fits). Every
// character counts at least a sixteenth of the font size, so that a run of
// zero-width characters (or line breaks, which these labels never hold) is
// bounded too. None when the whole text is within.
std::optional<std::size_t> characters_in_room(Context& ctx, std::string_view text, const FontId& font, float room) {
  const float least = std::max(font.size, 1.0f) / 16.0f;
  float width = 0.0f;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    const auto d = sync::utf8::decode(text, pos);
    pos += d ? d->length : 1;
    width += std::max(ctx.glyph_width(font, d ? d->scalar : U'\uFFFD'), least);
    if (width > room + 1.0f) return count + 1;
  }
  return std::nullopt;
}

}  // namespace

ElidedText elide_text(const Painter& painter, std::string_view text, const FontId& font, float max_width) {
  Context& ctx = painter.ctx();
  auto lay = [&](std::string s) { return ctx.layout(std::move(s), font, Color32::white()); };
  const float room = max_width + 0.5f;
  const std::optional<std::size_t> visible = characters_in_room(ctx, text, font, room);
  if (!visible) {
    auto whole = lay(std::string(text));
    if (whole->size.x <= room) return {whole, false};
  }
  auto ellipsis = lay(std::string(kEllipsis));
  if (ellipsis->size.x > max_width) return {ellipsis, true};
  // The longest prefix is looked for among the characters that can show;
  // any longer one ends past the room.
  const std::vector<std::size_t> starts = char_starts(text, visible.value_or(text.size()));
  const std::size_t n = starts.size() - 1;
  if (n == 0) return {ellipsis, true};
  std::size_t lo = 0, hi = n;
  std::shared_ptr<const Galley> best = ellipsis;
  while (lo < hi) {
    const std::size_t mid = (lo + hi + 1) / 2;
    std::string candidate(text.substr(0, starts[mid]));
    candidate += kEllipsis;
    auto g = lay(std::move(candidate));
    if (g->size.x <= room) {
      best = std::move(g);
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return {best, true};
}

void paint_text_at(const Painter& painter, std::shared_ptr<const Galley> galley, Color32 color, float x, float y) {
  if (!galley) return;
  Painter p = painter;
  const float opacity = p.opacity();
  p.set_opacity(1.0f);
  p.add(TextShape{{x, y}, std::move(galley), opacity, color});
}

std::string_view key_name(Key key) {
  static constexpr std::string_view kNames[] = {
      "",          "Down",      "Left",     "Right",  "Up",     "Escape", "Tab",   "Backspace", "Enter", "Space",
      "Insert",    "Delete",    "Home",     "End",    "PageUp", "PageDown", "Minus", "Plus",    "Equals", "Comma",
      "Period",    "Slash",     "Backslash", "Semicolon", "Quote", "OpenBracket", "CloseBracket", "Backtick",
      "0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
      "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R", "S", "T", "U", "V",
      "W", "X", "Y", "Z",
      "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
  };
  static_assert(std::size(kNames) == std::size_t(Key::F12) + 1, "one name per key");
  const auto i = std::size_t(key);
  return i < std::size(kNames) ? kNames[i] : std::string_view{};
}

std::string_view key_symbol(Key key) {
  switch (key) {
    case Key::ArrowDown: return "\u23F7";
    case Key::ArrowLeft: return "\u23F4";
    case Key::ArrowRight: return "\u23F5";
    case Key::ArrowUp: return "\u23F6";
    case Key::Minus: return "-";
    case Key::Plus: return "+";
    case Key::Equals: return "=";
    default: return key_name(key);
  }
}

std::string shortcut_text(const KeyboardShortcut& s) {
  std::string out;
  auto add = [&out](std::string_view part) {
    out += part;
    out += '+';
  };
  if (s.ctrl || s.command || s.mac_cmd) add("Ctrl");
  if (s.alt) add("Alt");
  if (s.shift) add("Shift");
  out += key_symbol(s.key);
  return out;
}

std::string format_shortcut_label(const Context&, const KeyboardShortcut& s) {
  std::string_view display;
  switch (s.key) {
    case Key::ArrowDown: display = "\u2193"; break;
    case Key::ArrowLeft: display = "\u2190"; break;
    case Key::ArrowRight: display = "\u2192"; break;
    case Key::ArrowUp: display = "\u2191"; break;
    default: display = key_name(s.key); break;
  }
  std::string text = shortcut_text(s);
  const std::string_view symbol = key_symbol(s.key);
  if (display == symbol) return text;
  auto ends_with = [&text](std::string_view tail) { return !tail.empty() && text.ends_with(tail); };
  if (ends_with(symbol)) return text.replace(text.size() - symbol.size(), symbol.size(), display);
  const std::string_view name = key_name(s.key);
  if (ends_with(name)) return text.replace(text.size() - name.size(), name.size(), display);
  return text;
}

}  // namespace corvina::kit
