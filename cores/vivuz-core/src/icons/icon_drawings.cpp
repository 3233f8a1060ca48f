// The drawings of the icons the product's screens and the kit's widgets
// use, on the 20-unit grid, in the order their shapes are painted. Kinds
// without a drawing yet draw nothing (icon_has_drawing tells which).
#include <cmath>
#include <numbers>

#include "icons/icon.hpp"

namespace corvina::kit {

namespace {

constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kDeg = kPi / 180.0f;

using I = IconKind;

template <std::size_t N>
void polyline(const IconCanvas& c, const Pos2 (&pts)[N]) {
  icon_polyline(c, pts, N);
}
template <std::size_t N>
void polyline_r(const IconCanvas& c, float r, const Pos2 (&pts)[N]) {
  icon_polyline_radius(c, pts, N, r);
}
template <std::size_t N>
void outline(const IconCanvas& c, float r, const Pos2 (&pts)[N]) {
  icon_outline(c, pts, N, r);
}
void seg(const IconCanvas& c, float x0, float y0, float x1, float y1, float w = 1.42f) {
  icon_segment(c, x0, y0, x1, y1, w);
}
// Segments radiating about (10, 10) at k × 45°, inner end first.
void spokes(const IconCanvas& c, float inner, float outer) {
  for (int k = 0; k < 8; ++k) {
    const float a = float(k) * 45.0f * kDeg;
    seg(c, 10 + inner * std::cos(a), 10 + inner * std::sin(a), 10 + outer * std::cos(a), 10 + outer * std::sin(a));
  }
}
bool in_range(IconKind kind, unsigned first, unsigned last) {
  return unsigned(kind) - first <= last - first;
}

}  // namespace

std::string_view icon_name(IconKind kind) {
  static constexpr std::string_view kNames[kIconKindCount] = {
    "Home",
    "Search",
    "ChevronLeft",
    "ChevronRight",
    "ChevronUp",
    "ChevronDown",
    "ChevronsLeft",
    "ChevronsRight",
    "ChevronsUpDown",
    "ArrowLeft",
    "ArrowRight",
    "ArrowUp",
    "ArrowDown",
    "ArrowUpRight",
    "ArrowDownLeft",
    "CornerDownRight",
    "CornerUpLeft",
    "ExternalLink",
    "MoreHorizontal",
    "MoreVertical",
    "Move",
    "GripVertical",
    "GripHorizontal",
    "Expand",
    "Shrink",
    "Fullscreen",
    "Copy",
    "LogIn",
    "LogOut",
    "Compass",
    "LayoutGrid",
    "PanelLeft",
    "PanelRight",
    "PanelTop",
    "PanelBottom",
    "SplitColumns",
    "SplitRows",
    "Columns",
    "Rows",
    "List",
    "ListTree",
    "Kanban",
    "Table",
    "Layers",
    "ZoomIn",
    "ZoomOut",
    "Crosshair",
    "Pin",
    "PinOff",
    "AppWindow",
    "Folder",
    "FolderOpen",
    "FolderPlus",
    "File",
    "FileText",
    "FilePlus",
    "FileCode",
    "FileAudio",
    "FileImage",
    "FileArchive",
    "FileCheck",
    "Download",
    "Upload",
    "Import",
    "Export",
    "Save",
    "Archive",
    "Inbox",
    "Clipboard",
    "ClipboardCheck",
    "Paperclip",
    "Link",
    "Unlink",
    "Bookmark",
    "Plus",
    "Minus",
    "Close",
    "Undo",
    "Redo",
    "Duplicate",
    "DuplicatePlus",
    "Trash",
    "Pencil",
    "Cut",
    "Eraser",
    "Wand",
    "Dice",
    "SplitView",
    "MergeColumns",
    "SidebarPlus",
    "SidebarMinus",
    "Filter",
    "ArrowUpDown",
    "Refresh",
    "AlignLeft",
    "AlignCenter",
    "AlignRight",
    "Text",
    "Palette",
    "Droplet",
    "SlidersVertical",
    "SlidersHorizontal",
    "Waveform",
    "Bars",
    "Play",
    "Pause",
    "Stop",
    "Record",
    "SkipBack",
    "SkipForward",
    "Rewind",
    "FastForward",
    "Repeat",
    "RepeatOne",
    "Shuffle",
    "Music",
    "VolumeHigh",
    "VolumeLow",
    "VolumeMute",
    "Mic",
    "MicOff",
    "Headphones",
    "Speaker",
    "Piano",
    "Metronome",
    "FramePlus",
    "Jack",
    "MidiPort",
    "Pipette",
    "Video",
    "Camera",
    "Check",
    "Info",
    "AlertTriangle",
    "AlertCircle",
    "Eye",
    "EyeOff",
    "Lock",
    "Unlock",
    "CheckCircle",
    "XCircle",
    "HelpCircle",
    "MinusCircle",
    "PlusCircle",
    "Ban",
    "Shield",
    "ShieldCheck",
    "ShieldAlert",
    "Key",
    "Fingerprint",
    "BadgeCheck",
    "Loader",
    "Hourglass",
    "Command",
    "Terminal",
    "Code",
    "Braces",
    "Brackets",
    "Insect",
    "Cpu",
    "RamModule",
    "HardDrive",
    "Database",
    "Server",
    "Usb",
    "Plug",
    "Route",
    "Wifi",
    "WifiOff",
    "Radio",
    "Network",
    "GitBranch",
    "GitCommit",
    "GitMerge",
    "Bits",
    "QrCode",
    "Nodes",
    "Activity",
    "TrendingUp",
    "TrendingDown",
    "BarChart",
    "LineChart",
    "PieChart",
    "Gauge",
    "Percent",
    "DollarSign",
    "Coins",
    "CreditCard",
    "Receipt",
    "Wallet",
    "Calculator",
    "Scale",
    "Briefcase",
    "Package",
    "ShoppingBag",
    "Settings",
    "Globe",
    "Clock",
    "Timer",
    "Calendar",
    "Sun",
    "Moon",
    "Monitor",
    "Laptop",
    "Smartphone",
    "Keyboard",
    "Printer",
    "Cloud",
    "CloudUpload",
    "CloudDownload",
    "Zap",
    "Power",
    "Battery",
    "Bell",
    "BellOff",
    "Tag",
    "Hash",
    "Sparkles",
    "Star",
    "Heart",
    "User",
    "Users",
    "UserPlus",
    "Mail",
    "Send",
    "MessageSquare",
    "Flag",
    "Award",
    "Flame",
    "Lightbulb"
  };
  return std::uint8_t(kind) < kIconKindCount ? kNames[std::uint8_t(kind)] : std::string_view{};
}

bool paint_navigation_icons(IconKind kind, const IconCanvas& c) {
  switch (kind) {
    case I::Search:
      icon_circle(c, 8.6f, 8.6f, 5.1f);
      seg(c, 12.3f, 12.3f, 17, 17);
      return true;
    case I::ChevronUp: polyline(c, {{5, 12.2f}, {10, 7.2f}, {15, 12.2f}}); return true;
    case I::ChevronDown: polyline(c, {{5, 7.8f}, {10, 12.8f}, {15, 7.8f}}); return true;
    case I::ArrowRight:
      seg(c, 3.5f, 10, 16.2f, 10);
      polyline(c, {{11.4f, 5.2f}, {16.2f, 10}, {11.4f, 14.8f}});
      return true;
    case I::ExternalLink:
      polyline_r(c, 1.6f, {{9.2f, 4.6f}, {3.6f, 4.6f}, {3.6f, 16.4f}, {15.4f, 16.4f}, {15.4f, 10.8f}});
      polyline(c, {{11.8f, 3.4f}, {16.6f, 3.4f}, {16.6f, 8.2f}});
      seg(c, 9.6f, 10.4f, 16.4f, 3.6f);
      return true;
    default: return false;
  }
}

bool paint_layout_icons(IconKind kind, const IconCanvas& c) {
  if (!in_range(kind, 30, 49)) return false;
  switch (kind) {
    case I::ZoomIn:
      icon_circle(c, 8.6f, 8.6f, 5.2f);
      seg(c, 12.4f, 12.4f, 17, 17);
      seg(c, 8.6f, 6.2f, 8.6f, 11);
      seg(c, 6.2f, 8.6f, 11, 8.6f);
      return true;
    default: return false;
  }
}

bool paint_file_icons(IconKind kind, const IconCanvas& c) {
  if (!in_range(kind, 50, 73)) return false;
  switch (kind) {
    case I::FileText:
      outline(c, 1.3f, {{4.5f, 2.8f}, {11.8f, 2.8f}, {15.5f, 6.5f}, {15.5f, 17.2f}, {4.5f, 17.2f}});
      polyline_r(c, 0.8f, {{11.6f, 3}, {11.6f, 6.7f}, {15.3f, 6.7f}});
      seg(c, 7.2f, 9.4f, 12.8f, 9.4f);
      seg(c, 7.2f, 12, 12.8f, 12);
      seg(c, 7.2f, 14.6f, 10.8f, 14.6f);
      return true;
    default: return false;
  }
}

bool paint_edit_icons(IconKind kind, const IconCanvas& c) {
  if (!in_range(kind, 74, 99)) return false;
  switch (kind) {
    case I::Plus:
      seg(c, 10, 4, 10, 16);
      seg(c, 4, 10, 16, 10);
      return true;
    case I::Minus: seg(c, 4, 10, 16, 10); return true;
    case I::Close:
      seg(c, 5, 5, 15, 15);
      seg(c, 15, 5, 5, 15);
      return true;
    case I::Refresh:
      icon_stroke_path(c, icon_arc_points(c, {10, 10}, 6.4f, 0.52f, 5.66f, 20, 0, 20));
      polyline(c, {{15.3f, 2.7f}, {15.3f, 6.4f}, {11.6f, 6.4f}});
      return true;
    case I::Palette: {
      // Body from the bottom round to the right, then the thumb notch.
      std::vector<Pos2> g;
      auto arc = [&g](Pos2 ctr, float r, float a0, float sweep, int n, int k0, int k1) {
        for (int k = k0; k <= k1; ++k) {
          const float t = a0 + sweep * float(k) / float(n);
          g.push_back({ctr.x + r * std::cos(t), ctr.y + r * std::sin(t)});
        }
      };
      arc({10, 10}, 7.2f, kPi / 2, 1.5f * kPi, 20, 0, 20);
      arc({15, 10}, 2.2f, 0, kPi / 2, 7, 1, 7);
      arc({13.4f, 13.8f}, 1.6f, -kPi / 2, -kPi / 2, 7, 0, 7);
      arc({10, 15.4f}, 1.8f, 0, kPi / 2, 7, 0, 6);
      icon_outline(c, g.data(), g.size(), 0.15f);
      icon_dot(c, 6.4f, 10.6f, 1.05f);
      icon_dot(c, 7.4f, 6.8f, 1.05f);
      icon_dot(c, 11.2f, 5.8f, 1.05f);
      icon_dot(c, 14, 8.2f, 1.05f);
      return true;
    }
    default: return false;
  }
}

bool paint_media_icons(IconKind kind, const IconCanvas& c) {
  if (!in_range(kind, 100, 130)) return false;
  switch (kind) {
    case I::Waveform:
      seg(c, 3, 7.8f, 3, 12.2f);
      seg(c, 6.5f, 4.8f, 6.5f, 15.2f);
      seg(c, 10, 2.4f, 10, 17.6f);
      seg(c, 13.5f, 5.8f, 13.5f, 14.2f);
      seg(c, 17, 7.8f, 17, 12.2f);
      return true;
    case I::Music:
      polyline(c, {{8, 14}, {8, 4.2f}, {16, 3}, {16, 13}});
      seg(c, 8, 7.2f, 16, 6);
      icon_dot(c, 5.6f, 14.5f, 2.3f);
      icon_dot(c, 13.6f, 13.5f, 2.3f);
      return true;
    case I::VolumeMute:
      outline(c, 0.45f, {{3.5f, 8}, {6.8f, 8}, {11, 4.5f}, {11, 15.5f}, {6.8f, 12}, {3.5f, 12}});
      seg(c, 13.5f, 7.8f, 17.2f, 12.2f);
      seg(c, 17.2f, 7.8f, 13.5f, 12.2f);
      return true;
    case I::Speaker:
      icon_rect(c, 4.6f, 2.6f, 15.4f, 17.4f, 2);
      icon_dot(c, 10, 6, 1);
      icon_circle(c, 10, 12.2f, 3);
      icon_dot(c, 10, 12.2f, 0.85f);
      return true;
    case I::Piano:
      icon_rect(c, 2.4f, 4.2f, 17.6f, 15.8f, 1.6f);
      seg(c, 6.2f, 10.4f, 6.2f, 15.8f);
      seg(c, 10, 10.4f, 10, 15.8f);
      seg(c, 13.8f, 10.4f, 13.8f, 15.8f);
      icon_filled_rect(c, 5.1f, 4.2f, 7.3f, 10.6f, 0.6f);
      icon_filled_rect(c, 8.9f, 4.2f, 11.1f, 10.6f, 0.6f);
      icon_filled_rect(c, 12.7f, 4.2f, 14.9f, 10.6f, 0.6f);
      return true;
    case I::MidiPort:
      icon_circle(c, 10, 10, 7.2f);
      icon_dot(c, 5.9f, 10.2f, 0.95f);
      icon_dot(c, 7.1009f, 7.3009f, 0.95f);
      icon_dot(c, 10, 6.1f, 0.95f);
      icon_dot(c, 12.8991f, 7.3009f, 0.95f);
      icon_dot(c, 14.1f, 10.2f, 0.95f);
      icon_rect(c, 8.6f, 15.2f, 11.4f, 17, 0.5f, IconStrokePlace::Centred);
      return true;
    default: return false;
  }
}

bool paint_status_icons(IconKind kind, const IconCanvas& c) {
  if (!in_range(kind, 131, 152)) return false;
  switch (kind) {
    case I::Check: polyline(c, {{4, 10.2f}, {8, 14.2f}, {16, 6}}); return true;
    case I::Info:
      icon_circle(c, 10, 10, 7.2f);
      icon_dot(c, 10, 6.6f, 0.9f);
      seg(c, 10, 9.4f, 10, 14);
      return true;
    case I::AlertTriangle:
      outline(c, 1.45f, {{10, 2.9f}, {17.5f, 16.3f}, {2.5f, 16.3f}});
      seg(c, 10, 8.2f, 10, 12.1f);
      icon_dot(c, 10, 14.3f, 0.85f);
      return true;
    case I::AlertCircle:
      icon_circle(c, 10, 10, 7.2f);
      seg(c, 10, 6.2f, 10, 11.2f);
      icon_dot(c, 10, 13.8f, 0.9f);
      return true;
    case I::ShieldCheck:
      outline(c, 1.2f, {{10, 2.8f}, {16.2f, 5}, {16.2f, 10.2f}, {14.4f, 14.4f}, {10, 17.2f}, {5.6f, 14.4f},
                        {3.8f, 10.2f}, {3.8f, 5}});
      polyline(c, {{7.2f, 10}, {9.2f, 12}, {13, 8}});
      return true;
    case I::Loader: spokes(c, 4, 7.2f); return true;
    default: return false;
  }
}

bool paint_tech_icons(IconKind kind, const IconCanvas& c) {
  if (!in_range(kind, 153, 176)) return false;
  switch (kind) {
    case I::Cpu:
      icon_rect(c, 5.2f, 5.2f, 14.8f, 14.8f, 1.6f);
      icon_rect(c, 8, 8, 12, 12, 0.6f, IconStrokePlace::Centred);
      seg(c, 7.8f, 2.8f, 7.8f, 5.2f);
      seg(c, 7.8f, 14.8f, 7.8f, 17.2f);
      seg(c, 2.8f, 7.8f, 5.2f, 7.8f);
      seg(c, 14.8f, 7.8f, 17.2f, 7.8f);
      seg(c, 12.2f, 2.8f, 12.2f, 5.2f);
      seg(c, 12.2f, 14.8f, 12.2f, 17.2f);
      seg(c, 2.8f, 12.2f, 5.2f, 12.2f);
      seg(c, 14.8f, 12.2f, 17.2f, 12.2f);
      return true;
    default: return false;
  }
}

bool paint_business_icons(IconKind kind, const IconCanvas& c) {
  if (!in_range(kind, 177, 194)) return false;
  switch (kind) {
    case I::Activity: polyline(c, {{2.5f, 10}, {6, 10}, {8.2f, 4.2f}, {11.8f, 15.8f}, {14, 10}, {17.5f, 10}}); return true;
    case I::Gauge:
      icon_stroke_path(c, icon_arc_points(c, {10, 13.2f}, 6.8f, 180.0f * kDeg, 360.0f * kDeg, 16, 0, 16));
      icon_dot(c, 10, 13.2f, 1.3f);
      seg(c, 10, 13.2f, 14.2f, 8.2f);
      seg(c, 4.8f, 13.2f, 6, 13.2f);
      seg(c, 10, 6.4f, 10, 7.6f);
      seg(c, 14, 13.2f, 15.2f, 13.2f);
      return true;
    default: return false;
  }
}

bool paint_device_icons(IconKind kind, const IconCanvas& c) {
  if (!in_range(kind, 195, 212)) return false;
  switch (kind) {
    case I::Settings: {
      std::vector<Pos2> g;
      auto polar = [&g](float r, float a) { g.push_back({10 + r * std::cos(a), 10 + r * std::sin(a)}); };
      for (int k = 0; k < 8; ++k) {
        const float a = float(k) * 45.0f * kDeg;
        polar(5.45f, a - 0.215f);
        polar(7.35f, a - 0.145f);
        polar(7.35f, a + 0.145f);
        polar(5.45f, a + 0.215f);
      }
      icon_outline(c, g.data(), g.size(), 0.42f);
      icon_circle(c, 10, 10, 2.4f);
      return true;
    }
    case I::Globe: {
      icon_circle(c, 10, 10, 7.2f);
      seg(c, 2.8f, 10, 17.2f, 10);
      std::vector<Pos2> m;
      for (int k = 0; k < 18; ++k) {
        const float t = float(k) * 20.0f * kDeg;
        m.push_back(c.map({10 + 3.4f * std::cos(t), 10 + 7.2f * std::sin(t)}));
      }
      c.painter->add(PathShape{std::move(m), true, Color32::transparent(), c.stroke()});
      return true;
    }
    case I::Sun:
      icon_circle(c, 10, 10, 3.6f);
      spokes(c, 5.4f, 7.4f);
      return true;
    case I::Moon:
      icon_stroke_path(c, icon_arc_points(c, {10.2f, 10}, 6.6f, 0.1619f, 4.5505f, 18, 0, 18));
      icon_stroke_path(c, icon_arc_points(c, {13.4f, 6.8f}, 5.4f, 0.9101f, 3.8023f, 14, 0, 14));
      return true;
    case I::Monitor:
      icon_rect(c, 2.4f, 3.4f, 17.6f, 13.6f, 1.8f);
      seg(c, 10, 13.6f, 10, 16.8f);
      seg(c, 6.4f, 16.8f, 13.6f, 16.8f);
      return true;
    case I::Keyboard:
      icon_rect(c, 2.2f, 5, 17.8f, 15.4f, 1.8f);
      for (float x : {5.4f, 8.4f, 11.6f, 14.6f}) {
        icon_dot(c, x, 8.2f, 0.75f);
        icon_dot(c, x, 10.6f, 0.75f);
      }
      seg(c, 6.8f, 13, 13.2f, 13);
      return true;
    case I::Zap: outline(c, 0.65f, {{11.2f, 2.5f}, {4, 11}, {10, 11}, {8.8f, 17.5f}, {16, 9}, {10, 9}}); return true;
    default: return false;
  }
}

void paint_social_icons(IconKind kind, const IconCanvas& c) {
  switch (kind) {
    case I::Sparkles:
      outline(c, 0.45f, {{9.2f, 3}, {10.6f, 7.6f}, {15.2f, 9}, {10.6f, 10.4f}, {9.2f, 15}, {7.8f, 10.4f}, {3.2f, 9},
                         {7.8f, 7.6f}});
      seg(c, 15.2f, 13.2f, 15.2f, 17.2f);
      seg(c, 13.2f, 15.2f, 17.2f, 15.2f);
      break;
    case I::Heart:
      icon_stroke_path(c, icon_bezier_points(c, {10, 6.3f}, {7.6f, 2.8f}, {2.4f, 4.4f}, {3.4f, 9.2f}, 14, 0, 14));
      icon_stroke_path(c, icon_bezier_points(c, {3.4f, 9.2f}, {4.2f, 12.6f}, {8.2f, 14.8f}, {10, 16.3f}, 12, 0, 12));
      icon_stroke_path(c, icon_bezier_points(c, {10, 6.3f}, {12.4f, 2.8f}, {17.6f, 4.4f}, {16.6f, 9.2f}, 14, 0, 14));
      icon_stroke_path(c, icon_bezier_points(c, {16.6f, 9.2f}, {15.8f, 12.6f}, {11.8f, 14.8f}, {10, 16.3f}, 12, 0, 12));
      break;
    default: break;
  }
}

bool icon_has_drawing(IconKind kind) {
  switch (kind) {
    case I::Search: case I::ChevronUp: case I::ChevronDown: case I::ArrowRight: case I::ExternalLink:
    case I::ZoomIn: case I::FileText: case I::Plus: case I::Minus: case I::Close: case I::Refresh:
    case I::Palette: case I::Waveform: case I::Music: case I::VolumeMute: case I::Speaker: case I::Piano:
    case I::MidiPort: case I::Check: case I::Info: case I::AlertTriangle: case I::AlertCircle:
    case I::ShieldCheck: case I::Loader: case I::Cpu: case I::Activity: case I::Gauge: case I::Settings:
    case I::Globe: case I::Sun: case I::Moon: case I::Monitor: case I::Keyboard: case I::Zap:
    case I::Sparkles: case I::Heart:
      return true;
    default: return false;
  }
}

}  // namespace corvina::kit
