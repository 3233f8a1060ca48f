#include "shell/key_notice.hpp"

#include <SDL.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>

namespace corvina::kit {

namespace {

// The character a keysym types: Latin-1 keysyms are their code points,
// others carry one above 0x1000000; 0 for keys that type nothing.
char32_t keysym_char(std::uint32_t ks) {
  if ((ks >= 0x20 && ks <= 0x7e) || (ks >= 0xa0 && ks <= 0xff)) return char32_t(ks);
  if ((ks & 0xff000000u) == 0x01000000u) return char32_t(ks & 0x00ffffffu);
  return 0;
}

// Visible characters are the key's text, as the desktop's toolkits send it;
// white space and controls go by name.
bool visible(char32_t c) {
  return c > 0x20 && c != 0x7f && !(c >= 0x80 && c <= 0xa0) && c <= 0x10ffff && !(c >= 0xd800 && c <= 0xdfff);
}

std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += char(c);
  } else if (c < 0x800) {
    s += char(0xc0 | (c >> 6));
    s += char(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    s += char(0xe0 | (c >> 12));
    s += char(0x80 | ((c >> 6) & 0x3f));
    s += char(0x80 | (c & 0x3f));
  } else {
    s += char(0xf0 | (c >> 18));
    s += char(0x80 | ((c >> 12) & 0x3f));
    s += char(0x80 | ((c >> 6) & 0x3f));
    s += char(0x80 | (c & 0x3f));
  }
  return s;
}

// SDL's keys that type nothing, as X keysyms.
std::uint32_t named_keysym(SDL_Keycode k) {
  if (k >= SDLK_F1 && k <= SDLK_F12) return XK_F1 + std::uint32_t(k - SDLK_F1);
  if (k >= SDLK_KP_1 && k <= SDLK_KP_9) return XK_KP_1 + std::uint32_t(k - SDLK_KP_1);
  switch (k) {
    case SDLK_RETURN: return XK_Return;
    case SDLK_KP_ENTER: return XK_KP_Enter;
    case SDLK_ESCAPE: return XK_Escape;
    case SDLK_BACKSPACE: return XK_BackSpace;
    case SDLK_TAB: return XK_Tab;
    case SDLK_DELETE: return XK_Delete;
    case SDLK_INSERT: return XK_Insert;
    case SDLK_HOME: return XK_Home;
    case SDLK_END: return XK_End;
    case SDLK_PAGEUP: return XK_Page_Up;
    case SDLK_PAGEDOWN: return XK_Page_Down;
    case SDLK_LEFT: return XK_Left;
    case SDLK_RIGHT: return XK_Right;
    case SDLK_UP: return XK_Up;
    case SDLK_DOWN: return XK_Down;
    case SDLK_KP_0: return XK_KP_0;
    case SDLK_NUMLOCKCLEAR: return XK_Num_Lock;
    case SDLK_CAPSLOCK: return XK_Caps_Lock;
    case SDLK_LSHIFT: return XK_Shift_L;
    case SDLK_RSHIFT: return XK_Shift_R;
    case SDLK_LCTRL: return XK_Control_L;
    case SDLK_RCTRL: return XK_Control_R;
    case SDLK_LALT: return XK_Alt_L;
    case SDLK_RALT: return XK_Alt_R;
    case SDLK_LGUI: return XK_Super_L;
    case SDLK_RGUI: return XK_Super_R;
    default: return 0;
  }
}

}  // namespace

KeyText key_text(std::uint32_t keysym) {
  if (keysym == 0) return {};
  if (const char32_t c = keysym_char(keysym); visible(c)) return {utf8(c), true};
  // X names these keys by their old names; the desktop's toolkits send
  // the names readers know them by ("Page_Up" is an action key to Orca,
  // "Prior" nothing).
  switch (keysym) {
    case XK_Page_Up: return {"Page_Up", false};
    case XK_Page_Down: return {"Page_Down", false};
    case XK_KP_Page_Up: return {"KP_Page_Up", false};
    case XK_KP_Page_Down: return {"KP_Page_Down", false};
    default: break;
  }
  const char* name = XKeysymToString(KeySym(keysym));
  return {name ? name : "", false};
}

KeyNotice key_notice(const X11Key& k) {
  KeyText t = key_text(k.keysym);
  // The group bits (13, 14) and the buttons are no modifiers of a key.
  return {k.pressed, std::int32_t(k.keysym), std::uint16_t(k.keycode), std::uint16_t(k.state & 0xffu),
          std::int32_t(k.server_ms), std::move(t.text), t.is_text};
}

KeyNotice key_notice_from_sdl(std::int32_t sdl_keycode, std::uint16_t m, bool pressed, std::uint32_t ms) {
  std::uint32_t ks = named_keysym(SDL_Keycode(sdl_keycode));
  // SDL's other keycodes are the characters the keys type.
  if (ks == 0 && sdl_keycode > 0 && !(sdl_keycode & SDLK_SCANCODE_MASK)) {
    const auto c = std::uint32_t(sdl_keycode);
    ks = c < 0x100 ? c : 0x01000000u | c;
  }
  std::uint16_t mods = 0;
  if (m & KMOD_SHIFT) mods |= std::uint16_t(ShiftMask);
  if (m & KMOD_CAPS) mods |= std::uint16_t(LockMask);
  if (m & KMOD_CTRL) mods |= std::uint16_t(ControlMask);
  if (m & KMOD_ALT) mods |= std::uint16_t(Mod1Mask);
  if (m & KMOD_NUM) mods |= std::uint16_t(Mod2Mask);
  if (m & KMOD_GUI) mods |= std::uint16_t(Mod4Mask);
  KeyText t = key_text(ks);
  return {pressed, std::int32_t(ks), 0, mods, std::int32_t(ms), std::move(t.text), t.is_text};
}

namespace {

bool holds(const std::vector<std::uint32_t>& list, std::uint32_t scancode) {
  return std::find(list.begin(), list.end(), scancode) != list.end();
}

// Takes `scancode` out of the list; true when it was there.
bool take(std::vector<std::uint32_t>& list, std::uint32_t scancode) {
  const auto it = std::find(list.begin(), list.end(), scancode);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

// The keys the desktop's screen readers take as their own modifier: Orca's
// desktop layout (Insert, KP_Insert) and its laptop layout (Caps Lock).
bool reader_modifier(std::int32_t keysym) {
  return keysym == XK_Insert || keysym == XK_KP_Insert || keysym == XK_Caps_Lock || keysym == XK_Shift_Lock;
}

// Modifiers held with a key; Caps Lock and Num Lock on are states, not held.
constexpr std::uint16_t kHeldModifiers = ShiftMask | ControlMask | Mod1Mask | Mod3Mask | Mod4Mask | Mod5Mask;

}  // namespace

KeyGate::Notice KeyGate::notice_for(std::uint32_t scancode, bool pressed, bool repeat, const KeyNotice& notice) {
  if (!pressed) return take(told_, scancode) ? Notice::Told : Notice::Asked;
  if (repeat && (holds(told_, scancode) || holds(played_, scancode))) return Notice::Unheard;
  if (holds(played_, scancode) && (notice.modifiers & kHeldModifiers) == 0 && reader_mods_.empty()) {
    if (!holds(told_, scancode)) told_.push_back(scancode);
    return Notice::Told;
  }
  if (reader_modifier(notice.keysym) && !holds(reader_mods_, scancode)) reader_mods_.push_back(scancode);
  return Notice::Asked;
}

bool KeyGate::pass(std::uint32_t scancode, bool pressed, std::optional<bool> consumed) {
  if (!pressed) {
    // Also a release no reader heard of (one SDL made up as the focus went).
    take(told_, scancode);
    take(reader_mods_, scancode);
  }
  if (!consumed) {
    if (holds(withheld_, scancode)) return false;
    if (!holds(seen_, scancode)) seen_.push_back(scancode);
    return true;
  }
  const bool was_seen = take(seen_, scancode);
  const bool was_withheld = take(withheld_, scancode);
  if (!pressed) return was_seen || (!was_withheld && !*consumed);
  // A consumed repeat of a press the frame saw leaves that press held.
  if (*consumed) {
    (was_seen ? seen_ : withheld_).push_back(scancode);
    return false;
  }
  seen_.push_back(scancode);
  return true;
}

}  // namespace corvina::kit
