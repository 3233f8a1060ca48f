// The icons' names and the drawings of navigation, layout and device
// icons, on the 20-unit grid, in the order their shapes are painted.
#include <cmath>

#include "icons/icon_draw.hpp"

namespace corvina::kit {

using namespace icon_draw;

std::string_view icon_name(IconKind kind) {
  // The position in the table is the enum value, so names must be added in the same place as in
  // IconKind. Too many strings fail to compile, but a missing one only shifts the later names and
  // leaves an empty view at the end.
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
  // The bounds check comes before the lookup, so kNoIcon (230) and everything up to 255 give an
  // empty view. The views point at string literals and never expire.
  return std::uint8_t(kind) < kIconKindCount ? kNames[std::uint8_t(kind)] : std::string_view{};
}


// Has no range check of its own: a kind outside 0 to 29 falls to the default and returns false,
// which leaves it to another routine. Grid y grows downwards, so a smaller y is higher on the
// screen, as the tip of ChevronUp at 7.2 above its ends at 12.2 shows.
bool paint_navigation_icons(IconKind kind, const IconCanvas& c) {
  switch (kind) {
    case I::Home:
      // The roof overhangs the walls by 2 units on each side: its ends are at x 3 and 17, the
      // walls at 5 and 15. The second line draws walls and door in one stroke and stays open at
      // the top, where the roof covers it.
      polyline(c, {{3, 9.2}, {10, 3}, {17, 9.2}});
      polyline(c, {{5, 8}, {5, 16.8}, {8.6, 16.8}, {8.6, 12}, {11.4, 12}, {11.4, 16.8}, {15, 16.8}, {15, 8}});
      return true;
    case I::Search:
      circle(c, 8.6, 8.6, 5.1);
      // The ring's edge on the diagonal lies at 8.6 + 5.1 × 0.707, about 12.2, so the handle
      // starts just outside it at 12.3. Changing the radius means moving this point too.
      seg(c, 12.3, 12.3, 17, 17);
      return true;
    // Left and right are mirror images about x = 10: 12.2 pairs with 7.8 and 7.2 with 12.8. Up and
    // down are the same shape with the axes swapped.
    case I::ChevronLeft: polyline(c, {{12.2, 5}, {7.2, 10}, {12.2, 15}}); return true;
    case I::ChevronRight: polyline(c, {{7.8, 5}, {12.8, 10}, {7.8, 15}}); return true;
    case I::ChevronUp: polyline(c, {{5, 12.2}, {10, 7.2}, {15, 12.2}}); return true;
    case I::ChevronDown: polyline(c, {{5, 7.8}, {10, 12.8}, {15, 7.8}}); return true;
    case I::ChevronsLeft:
      polyline(c, {{10.6, 5.2}, {5.8, 10}, {10.6, 14.8}});
      polyline(c, {{14.8, 5.2}, {10, 10}, {14.8, 14.8}});
      return true;
    case I::ChevronsRight:
      polyline(c, {{5.2, 5.2}, {10, 10}, {5.2, 14.8}});
      polyline(c, {{9.4, 5.2}, {14.2, 10}, {9.4, 14.8}});
      return true;
    case I::ChevronsUpDown:
      polyline(c, {{6.5, 7.6}, {10, 4}, {13.5, 7.6}});
      polyline(c, {{6.5, 12.4}, {10, 16}, {13.5, 12.4}});
      return true;
    case I::ArrowLeft:
      // In the four straight arrows the shaft ends exactly on the middle point of the head, here
      // (3.8, 10), so the two strokes join at the tip.
      seg(c, 16.5, 10, 3.8, 10);
      polyline(c, {{8.6, 5.2}, {3.8, 10}, {8.6, 14.8}});
      return true;
    case I::ArrowRight:
      seg(c, 3.5, 10, 16.2, 10);
      polyline(c, {{11.4, 5.2}, {16.2, 10}, {11.4, 14.8}});
      return true;
    case I::ArrowUp:
      seg(c, 10, 16.5, 10, 3.8);
      polyline(c, {{5.2, 8.6}, {10, 3.8}, {14.8, 8.6}});
      return true;
    case I::ArrowDown:
      seg(c, 10, 3.5, 10, 16.2);
      polyline(c, {{5.2, 11.4}, {10, 16.2}, {14.8, 11.4}});
      return true;
    case I::ArrowUpRight:
      seg(c, 4.8, 15.2, 15.2, 4.8);
      polyline(c, {{8.2, 4.8}, {15.2, 4.8}, {15.2, 11.8}});
      return true;
    case I::ArrowDownLeft:
      seg(c, 15.2, 4.8, 4.8, 15.2);
      polyline(c, {{11.8, 15.2}, {4.8, 15.2}, {4.8, 8.2}});
      return true;
    case I::CornerDownRight:
      polyline(c, {{4.5, 4}, {4.5, 11.5}, {15.8, 11.5}});
      polyline(c, {{12, 7.8}, {15.8, 11.5}, {12, 15.2}});
      return true;
    case I::CornerUpLeft:
      polyline(c, {{15.5, 16}, {15.5, 8.5}, {4.2, 8.5}});
      polyline(c, {{8, 4.8}, {4.2, 8.5}, {8, 12.2}});
      return true;
    case I::ExternalLink:
      // The frame is left open at its top right corner, from (9.2, 4.6) round to (15.4, 10.8), to
      // make room for the arrow that leaves through the gap.
      polyline_r(c, 1.6, {{9.2, 4.6}, {3.6, 4.6}, {3.6, 16.4}, {15.4, 16.4}, {15.4, 10.8}});
      polyline(c, {{11.8, 3.4}, {16.6, 3.4}, {16.6, 8.2}});
      seg(c, 9.6, 10.4, 16.4, 3.6);
      return true;
    case I::MoreHorizontal:
      for (float x : {5.0f, 10.0f, 15.0f}) dot(c, x, 10, 1.25);
      return true;
    case I::MoreVertical:
      for (float y : {5.0f, 10.0f, 15.0f}) dot(c, 10, y, 1.25);
      return true;
    case I::Move:
      seg(c, 3, 10, 17, 10);
      seg(c, 10, 3, 10, 17);
      polyline(c, {{5.2, 7.8}, {3, 10}, {5.2, 12.2}});
      polyline(c, {{14.8, 7.8}, {17, 10}, {14.8, 12.2}});
      polyline(c, {{7.8, 5.2}, {10, 3}, {12.2, 5.2}});
      polyline(c, {{7.8, 14.8}, {10, 17}, {12.2, 14.8}});
      return true;
    case I::GripVertical:
      // Two columns of three dots; GripHorizontal swaps the two loops' axes to get two rows of
      // three.
      for (float x : {7.6f, 12.4f})
        for (float y : {5.0f, 10.0f, 15.0f}) dot(c, x, y, 1.05);
      return true;
    case I::GripHorizontal:
      for (float y : {7.6f, 12.4f})
        for (float x : {5.0f, 10.0f, 15.0f}) dot(c, x, y, 1.05);
      return true;
    case I::Expand:
      polyline(c, {{12.2, 3.5}, {16.5, 3.5}, {16.5, 7.8}});
      seg(c, 11.5, 8.5, 16.5, 3.5);
      polyline(c, {{7.8, 16.5}, {3.5, 16.5}, {3.5, 12.2}});
      seg(c, 8.5, 11.5, 3.5, 16.5);
      return true;
    case I::Shrink:
      polyline(c, {{12.2, 3.6}, {12.2, 7.8}, {16.4, 7.8}});
      seg(c, 16.8, 3.2, 12.2, 7.8);
      polyline(c, {{7.8, 16.4}, {7.8, 12.2}, {3.6, 12.2}});
      seg(c, 3.2, 16.8, 7.8, 12.2);
      return true;
    case I::Fullscreen:
      polyline(c, {{3.2, 7.2}, {3.2, 3.2}, {7.2, 3.2}});
      polyline(c, {{12.8, 3.2}, {16.8, 3.2}, {16.8, 7.2}});
      polyline(c, {{16.8, 12.8}, {16.8, 16.8}, {12.8, 16.8}});
      polyline(c, {{7.2, 16.8}, {3.2, 16.8}, {3.2, 12.8}});
      return true;
    case I::Copy:
      rect(c, 3.2, 6.6, 13.4, 16.8, 1.5);
      // The rear sheet is an open line that starts on the front sheet's top edge and ends on its
      // right edge, so the covered part is never drawn. Both sheets are 10.2 units square, shifted
      // by 3.4 in x and y; moving one means moving these end points.
      polyline(c, {{6.6, 6.6}, {6.6, 3.2}, {16.8, 3.2}, {16.8, 13.4}, {13.4, 13.4}});
      return true;
    case I::LogIn:
      polyline(c, {{11, 3.5}, {16.2, 3.5}, {16.2, 16.5}, {11, 16.5}});
      seg(c, 3.2, 10, 12.5, 10);
      polyline(c, {{9.2, 6.6}, {12.6, 10}, {9.2, 13.4}});
      return true;
    case I::LogOut:
      polyline(c, {{9.2, 3.5}, {3.8, 3.5}, {3.8, 16.5}, {9.2, 16.5}});
      seg(c, 7.6, 10, 16.8, 10);
      polyline(c, {{13.4, 6.6}, {16.8, 10}, {13.4, 13.4}});
      return true;
    case I::Compass:
      circle(c, 10, 10, 7.2);
      // The needle is unchanged by a half turn about (10, 10): 13.4 pairs with 6.6 and 11.3 with
      // 8.7. Its tips lie about 4.8 from the centre, well inside the ring of 7.2.
      outline(c, 0.45, {{13.4, 6.6}, {11.3, 11.3}, {6.6, 13.4}, {8.7, 8.7}});
      return true;
    default: return false;
  }
}

bool paint_layout_icons(IconKind kind, const IconCanvas& c) {
  // The test works by unsigned wrap-around: kind 5 minus 30 becomes a huge number and fails, while
  // 49 gives 19 and passes. The bounds are literal enum values, so inserting a kind before this
  // range means changing them.
  if (!in_range(kind, 30, 49)) return false;
  // The window frame most of this range shares.
  auto window = [&c] { rect(c, 2.4, 3.2, 17.6, 16.8, 2); };
  // Dividers in the cases that call window() end on the frame's edges, x 2.4 and 17.6 or y 3.2 and
  // 16.8, so those numbers must change together with the frame. Kanban, Table and AppWindow draw
  // slightly different frames of their own.
  switch (kind) {
    case I::LayoutGrid:
      rect(c, 3, 3, 9, 9, 1.2);
      rect(c, 11, 3, 17, 9, 1.2);
      rect(c, 3, 11, 9, 17, 1.2);
      rect(c, 11, 11, 17, 17, 1.2);
      return true;
    case I::PanelLeft:
      window();
      seg(c, 7.4, 3.2, 7.4, 16.8);
      seg(c, 4.4, 7, 5.6, 7);
      seg(c, 4.4, 9.8, 5.6, 9.8);
      return true;
    case I::PanelRight:
      window();
      // PanelLeft mirrored about x = 10: the divider at 7.4 becomes 12.6, and the ticks from 4.4
      // to 5.6 become 14.4 to 15.6.
      seg(c, 12.6, 3.2, 12.6, 16.8);
      seg(c, 14.4, 7, 15.6, 7);
      seg(c, 14.4, 9.8, 15.6, 9.8);
      return true;
    case I::PanelTop:
      window();
      seg(c, 2.4, 7.6, 17.6, 7.6);
      return true;
    case I::PanelBottom:
      window();
      seg(c, 2.4, 12.4, 17.6, 12.4);
      return true;
    case I::SplitColumns:
      window();
      seg(c, 10, 3.2, 10, 16.8);
      polyline(c, {{7.2, 8}, {5.2, 10}, {7.2, 12}});
      polyline(c, {{12.8, 8}, {14.8, 10}, {12.8, 12}});
      return true;
    case I::SplitRows:
      window();
      seg(c, 2.4, 10, 17.6, 10);
      polyline(c, {{8, 7.2}, {10, 5.2}, {12, 7.2}});
      polyline(c, {{8, 12.8}, {10, 14.8}, {12, 12.8}});
      return true;
    case I::Columns:
      window();
      // The dividers give columns 5.1, 5.0 and 5.1 wide. Rows does the same vertically with 4.5,
      // 4.6 and 4.5.
      seg(c, 7.5, 3.2, 7.5, 16.8);
      seg(c, 12.5, 3.2, 12.5, 16.8);
      return true;
    case I::Rows:
      window();
      seg(c, 2.4, 7.7, 17.6, 7.7);
      seg(c, 2.4, 12.3, 17.6, 12.3);
      return true;
    case I::List:
      for (float y : {5.5f, 10.0f, 14.5f}) {
        dot(c, 4.2, y, 0.95);
        seg(c, 7.4, y, 16.6, y);
      }
      return true;
    case I::ListTree:
      seg(c, 3.5, 4.8, 11.5, 4.8);
      polyline(c, {{5, 4.8}, {5, 14.8}, {8.6, 14.8}});
      seg(c, 5, 9.8, 8.6, 9.8);
      seg(c, 10.6, 9.8, 16.6, 9.8);
      seg(c, 10.6, 14.8, 16.6, 14.8);
      return true;
    case I::Kanban:
      rect(c, 2.5, 3.2, 17.5, 16.8, 2);
      // The bars pass a width of 1.95 in place of the default 1.42, so they read as solid cards
      // and not as dividers.
      seg(c, 6.4, 6.4, 6.4, 13.4, 1.95);
      seg(c, 10, 6.4, 10, 10.6, 1.95);
      seg(c, 13.6, 6.4, 13.6, 14, 1.95);
      return true;
    case I::Table:
      rect(c, 2.5, 3.2, 17.5, 16.8, 2);
      seg(c, 2.5, 7.5, 17.5, 7.5);
      seg(c, 2.5, 12, 17.5, 12);
      // The column line starts at y 7.5, under the first row line, which leaves the header row
      // undivided.
      seg(c, 8, 7.5, 8, 16.8);
      return true;
    case I::Layers:
      outline(c, 0.45, {{10, 3.2}, {17, 7}, {10, 10.8}, {3, 7}});
      // Only the front edges of the two lower sheets are drawn; their back edges would lie under
      // the sheet above.
      polyline(c, {{3, 10.4}, {10, 14.2}, {17, 10.4}});
      polyline(c, {{3, 13.6}, {10, 17.2}, {17, 13.6}});
      return true;
    case I::ZoomIn:
      circle(c, 8.6, 8.6, 5.2);
      seg(c, 12.4, 12.4, 17, 17);
      // The plus is centred on the ring at (8.6, 8.6) with arms 2.4 long. ZoomOut repeats the
      // ring, handle and horizontal bar, so a change of shape has to be made in both.
      seg(c, 8.6, 6.2, 8.6, 11);
      seg(c, 6.2, 8.6, 11, 8.6);
      return true;
    case I::ZoomOut:
      circle(c, 8.6, 8.6, 5.2);
      seg(c, 12.4, 12.4, 17, 17);
      seg(c, 6.2, 8.6, 11, 8.6);
      return true;
    case I::Crosshair:
      circle(c, 10, 10, 6.5);
      // Each tick crosses the ring: it runs from 2.5 to 6.2, and the ring's edge is at 10 - 6.5 =
      // 3.5.
      seg(c, 10, 2.5, 10, 6.2);
      seg(c, 10, 13.8, 10, 17.5);
      seg(c, 2.5, 10, 6.2, 10);
      seg(c, 13.8, 10, 17.5, 10);
      return true;
    case I::Pin:
    case I::PinOff:
      outline(c, 0.45, {{7, 3.2}, {13, 3.2}, {12.2, 8}, {14.8, 10.8}, {5.2, 10.8}, {7.8, 8}});
      seg(c, 10, 10.8, 10, 16.8);
      // The slash is added last, so it lies over the finished pin.
      if (kind == I::PinOff) seg(c, 3.4, 3.4, 16.6, 16.6);
      return true;
    case I::AppWindow:
      rect(c, 2.4, 3.4, 17.6, 16.6, 2);
      seg(c, 2.4, 7.4, 17.6, 7.4);
      dot(c, 5, 5.4, 0.75);
      dot(c, 7.4, 5.4, 0.75);
      dot(c, 9.8, 5.4, 0.75);
      return true;
    default: return false;
  }
}

namespace {

// The 37 points of the cloud with base b: three arcs, left to right.
std::vector<Pos2> cloud_points(float b) {
  // The points run clockwise on the screen, from the bottom of the left lobe over the top to the
  // bottom of the right one. Both ends lie at y = b + 3.2, so closing the path draws the flat
  // base: for b = 12, from (14.5, 15.2) back to (5.8, 15.2).
  std::vector<Pos2> g;
  add_arc(g, {5.8f, b}, 3.2f, 90.0f * kDeg, (90.0f + 184.32f) * kDeg, 11, 0, 11);
  // Starts at step 1 because step 0 would repeat the previous arc's last point. For b = 12 both
  // come to about (6.04, 8.81), and the next joint lies near (14.6, 9.4). The angles are worked
  // out for these centres and radii, so changing one alone opens a step in the outline.
  add_arc(g, {10.3f, b - 2.6f}, 4.3f, 187.90f * kDeg, 360.0f * kDeg, 14, 1, 14);
  add_arc(g, {14.5f, b + 0.3f}, 2.9f, -88.02f * kDeg, 90.0f * kDeg, 11, 1, 11);
  return g;
}

}  // namespace

bool paint_device_icons(IconKind kind, const IconCanvas& c) {
  if (!in_range(kind, 195, 212)) return false;
  switch (kind) {
    case I::Settings: {
      std::vector<Pos2> g;
      auto polar = [&g](float r, float a) { g.push_back({10 + r * std::cos(a), 10 + r * std::sin(a)}); };
      // Each tooth adds four points in order of rising angle: root, tip, tip, root. The eight
      // teeth give 32 points, and the closed outline joins one tooth's last root to the next one's
      // first. The half angle is smaller at the tip (0.145) than at the root (0.215), which tapers
      // the teeth.
      for (int k = 0; k < 8; ++k) {
        const float a = float(k) * 45.0f * kDeg;
        polar(5.45f, a - 0.215f);
        polar(7.35f, a - 0.145f);
        polar(7.35f, a + 0.145f);
        polar(5.45f, a + 0.215f);
      }
      outline(c, 0.42, g);
      circle(c, 10, 10, 2.4);
      return true;
    }
    case I::Globe: {
      circle(c, 10, 10, 7.2);
      seg(c, 2.8, 10, 17.2, 10);
      std::vector<Pos2> m;
      // Eighteen points 20° apart go round once; the last is at 340° and the closed path joins it
      // to the first. With a half height of 7.2, equal to the ring's radius, the meridian meets
      // the ring at both poles.
      for (int k = 0; k < 18; ++k) {
        const float t = float(k) * 20.0f * kDeg;
        // Mapped to screen coordinates here because the shape goes straight to the painter, while
        // the shape helpers used elsewhere take grid units.
        m.push_back(c.map({10 + 3.4f * std::cos(t), 10 + 7.2f * std::sin(t)}));
      }
      c.painter->add(PathShape{std::move(m), true, Color32::transparent(), c.stroke()});
      return true;
    }
    case I::Clock:
      circle(c, 10, 10, 7.2);
      // Both hands are one line that turns near the centre, so there is no separate joint to
      // cover.
      polyline(c, {{10, 5.8}, {10, 10.2}, {13.2, 12}});
      return true;
    case I::Timer:
      seg(c, 7.6, 2.8, 12.4, 2.8);
      // The stem ends at 4.6, just above the dial's top edge at 11 - 6.2 = 4.8, so the two strokes
      // meet.
      seg(c, 10, 2.8, 10, 4.6);
      seg(c, 14.6, 5.4, 16, 4);
      circle(c, 10, 11, 6.2);
      seg(c, 10, 11, 12.6, 8.4);
      return true;
    case I::Calendar:
      rect(c, 3, 4.4, 17, 16.8, 2);
      seg(c, 6.6, 2.6, 6.6, 5.8);
      seg(c, 13.4, 2.6, 13.4, 5.8);
      seg(c, 3, 8.4, 17, 8.4);
      dot(c, 6.8, 11.4, 0.8);
      dot(c, 10, 11.4, 0.8);
      dot(c, 13.2, 11.4, 0.8);
      dot(c, 6.8, 14, 0.8);
      dot(c, 10, 14, 0.8);
      return true;
    case I::Sun:
      circle(c, 10, 10, 3.6);
      // The rays start 1.8 units outside the disc of radius 3.6 and are 2 units long.
      spokes(c, 5.4, 7.4);
      return true;
    case I::Moon:
      // The two arcs share their end points, near (16.71, 11.06) and (9.14, 3.49), which closes
      // the crescent although each is a separate stroke. The angles follow from the centres and
      // radii, so a change to one arc needs new angles for both.
      arc(c, 10.2, 10, 6.6, 0.1619, 4.5505, 18);
      arc(c, 13.4, 6.8, 5.4, 0.9101, 3.8023, 14);
      return true;
    case I::Monitor:
      rect(c, 2.4, 3.4, 17.6, 13.6, 1.8);
      seg(c, 10, 13.6, 10, 16.8);
      seg(c, 6.4, 16.8, 13.6, 16.8);
      return true;
    case I::Laptop:
      rect(c, 3.8, 4.2, 16.2, 13.4, 1.4);
      // The base's top edge lies on y 13.4, the bottom edge of the screen above it.
      outline(c, 0.45, {{2.2, 13.4}, {17.8, 13.4}, {16.6, 16}, {3.4, 16}});
      return true;
    case I::Smartphone:
      rect(c, 5.4, 2.6, 14.6, 17.4, 2);
      dot(c, 10, 14.8, 0.85);
      return true;
    case I::Keyboard:
      rect(c, 2.2, 5, 17.8, 15.4, 1.8);
      for (float x : {5.4f, 8.4f, 11.6f, 14.6f}) {
        dot(c, x, 8.2, 0.75);
        dot(c, x, 10.6, 0.75);
      }
      seg(c, 6.8, 13, 13.2, 13);
      return true;
    case I::Printer:
      polyline(c, {{5.8, 6.6}, {5.8, 3.2}, {14.2, 3.2}, {14.2, 6.6}});
      // The body is left open at the bottom between x 5.8 and 14.2, where the sheet is drawn next.
      // That sheet uses the centred stroke, so its sides run along those two x values and not
      // inside them.
      polyline(c, {{5.8, 13.8}, {2.8, 13.8}, {2.8, 6.6}, {17.2, 6.6}, {17.2, 13.8}, {14.2, 13.8}});
      rect_centred(c, 5.8, 11.4, 14.2, 16.8, 0.6);
      dot(c, 14.4, 9, 0.8);
      return true;
    case I::Cloud: outline(c, 0.35, cloud_points(12)); return true;
    case I::CloudUpload:
    case I::CloudDownload: {
      // The cloud's ends are extended along its base, y 11 + 3.2 = 14.2, to x 6.6 and 13.4. The
      // path is then stroked open, so the arrow passes through a gap 6.8 units wide.
      std::vector<Pos2> g{{6.6f, 14.2f}};
      const std::vector<Pos2> cloud = cloud_points(11);
      g.insert(g.end(), cloud.begin(), cloud.end());
      g.push_back({13.4f, 14.2f});
      polyline_r(c, 0.35, g);
      // Both arrows keep the shaft slightly short of the tip, by 0.2 units: it stops at 10.2 under
      // a tip at 10, or at 17 above one at 17.2.
      if (kind == I::CloudUpload) {
        seg(c, 10, 17.2, 10, 10.2);
        polyline(c, {{7.5, 12.6}, {10, 10}, {12.5, 12.6}});
      } else {
        seg(c, 10, 10, 10, 17);
        polyline(c, {{7.5, 14.6}, {10, 17.2}, {12.5, 14.6}});
      }
      return true;
    }
    // The bolt looks the same after a half turn about (10, 10): (11.2, 2.5) pairs with (8.8,
    // 17.5), and (4, 11) with (16, 9).
    case I::Zap: outline(c, 0.65, {{11.2, 2.5}, {4, 11}, {10, 11}, {8.8, 17.5}, {16, 9}, {10, 9}}); return true;
    case I::Power:
      seg(c, 10, 2.8, 10, 10.2);
      // The arc runs from -1 to π + 1 radians by way of the bottom, so its opening is centred at
      // the top. It spans about x 6.5 to 13.5, and the bar drawn before it stands in the middle.
      arc(c, 10, 10.6, 6.4, -1.0, 4.1416, 16);
      return true;
    case I::Battery:
      rect(c, 2.4, 5.8, 15.6, 14.2, 1.8);
      seg(c, 17.2, 8.2, 17.2, 11.8, 1.6);
      // The charge fills the case from 4.8 to 11.4, while the case reaches 15.6, so the battery
      // shows as partly full.
      filled_rect(c, 4.8, 8, 11.4, 12, 0.7);
      return true;
    default: return false;
  }
}

}  // namespace corvina::kit
