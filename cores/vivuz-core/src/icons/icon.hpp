#pragma once
// Vector icons on a 20-unit grid, scaled to the square the caller gives.
// `paint_icon` maps the grid to the screen and hands every drawing one
// IconCanvas; the primitives below are what the drawings are written in.
#include <cstdint>
#include <string_view>
#include <vector>

#include "toolkit/painter.hpp"

namespace corvina::kit {

// One byte; 0..229 are icons, 230..255 draw nothing.
enum class IconKind : std::uint8_t {
  Home, Search, ChevronLeft, ChevronRight, ChevronUp, ChevronDown, ChevronsLeft, ChevronsRight,
  ChevronsUpDown, ArrowLeft, ArrowRight, ArrowUp, ArrowDown, ArrowUpRight, ArrowDownLeft, CornerDownRight,
  CornerUpLeft, ExternalLink, MoreHorizontal, MoreVertical, Move, GripVertical, GripHorizontal, Expand,
  Shrink, Fullscreen, Copy, LogIn, LogOut, Compass, LayoutGrid, PanelLeft,
  PanelRight, PanelTop, PanelBottom, SplitColumns, SplitRows, Columns, Rows, List,
  ListTree, Kanban, Table, Layers, ZoomIn, ZoomOut, Crosshair, Pin,
  PinOff, AppWindow, Folder, FolderOpen, FolderPlus, File, FileText, FilePlus,
  FileCode, FileAudio, FileImage, FileArchive, FileCheck, Download, Upload, Import,
  Export, Save, Archive, Inbox, Clipboard, ClipboardCheck, Paperclip, Link,
  Unlink, Bookmark, Plus, Minus, Close, Undo, Redo, Duplicate,
  DuplicatePlus, Trash, Pencil, Cut, Eraser, Wand, Dice, SplitView,
  MergeColumns, SidebarPlus, SidebarMinus, Filter, ArrowUpDown, Refresh, AlignLeft, AlignCenter,
  AlignRight, Text, Palette, Droplet, SlidersVertical, SlidersHorizontal, Waveform, Bars,
  Play, Pause, Stop, Record, SkipBack, SkipForward, Rewind, FastForward,
  Repeat, RepeatOne, Shuffle, Music, VolumeHigh, VolumeLow, VolumeMute, Mic,
  MicOff, Headphones, Speaker, Piano, Metronome, FramePlus, Jack, MidiPort,
  Pipette, Video, Camera, Check, Info, AlertTriangle, AlertCircle, Eye,
  EyeOff, Lock, Unlock, CheckCircle, XCircle, HelpCircle, MinusCircle, PlusCircle,
  Ban, Shield, ShieldCheck, ShieldAlert, Key, Fingerprint, BadgeCheck, Loader,
  Hourglass, Command, Terminal, Code, Braces, Brackets, Insect, Cpu,
  RamModule, HardDrive, Database, Server, Usb, Plug, Route, Wifi,
  WifiOff, Radio, Network, GitBranch, GitCommit, GitMerge, Bits, QrCode,
  Nodes, Activity, TrendingUp, TrendingDown, BarChart, LineChart, PieChart, Gauge,
  Percent, DollarSign, Coins, CreditCard, Receipt, Wallet, Calculator, Scale,
  Briefcase, Package, ShoppingBag, Settings, Globe, Clock, Timer, Calendar,
  Sun, Moon, Monitor, Laptop, Smartphone, Keyboard, Printer, Cloud,
  CloudUpload, CloudDownload, Zap, Power, Battery, Bell, BellOff, Tag,
  Hash, Sparkles, Star, Heart, User, Users, UserPlus, Mail,
  Send, MessageSquare, Flag, Award, Flame, Lightbulb,
};
inline constexpr std::size_t kIconKindCount = 230;
// What the widgets' option records store for "no icon".
inline constexpr IconKind kNoIcon = IconKind(230);

// The icon's name as written in code ("Home"); empty past the last kind.
std::string_view icon_name(IconKind kind);

// Draws the icon into the centred square of the rectangle's smaller side.
void paint_icon(IconKind kind, Painter& painter, Rect rect, Color32 color);

struct IconCanvas {
  Painter* painter = nullptr;
  Pos2 origin;         // screen position of grid point (0, 0)
  float stroke_width = 0.0f;
  Color32 stroke_color;
  float unit = 1.0f;   // screen length of one grid unit
  Color32 fill_color;

  Pos2 map(Pos2 grid) const { return {origin.x + grid.x * unit, origin.y + grid.y * unit}; }
  Stroke stroke() const;
};

// --- Primitives; coordinates and lengths in grid units.
std::vector<Pos2> icon_round_corners(const Pos2* points, std::size_t count, bool closed, float radius);
void icon_stroke_path(const IconCanvas& canvas, std::vector<Pos2> screen_points);
void icon_polyline(const IconCanvas& canvas, const Pos2* points, std::size_t count);
void icon_polyline_radius(const IconCanvas& canvas, const Pos2* points, std::size_t count, float radius);
void icon_outline(const IconCanvas& canvas, const Pos2* points, std::size_t count, float radius);
void icon_fill_triangle(const IconCanvas& canvas, const Pos2 points[3], float radius);
void icon_segment(const IconCanvas& canvas, float x0, float y0, float x1, float y1, float width = 1.42f);
void icon_rounded_rect(const IconCanvas& canvas, float x0, float y0, float x1, float y1, float radius);
std::vector<Pos2> icon_arc_points(const IconCanvas& canvas, Pos2 centre, float radius, float a, float b, int steps,
                                  int first, int last);
std::vector<Pos2> icon_ellipse_arc_points(const IconCanvas& canvas, Pos2 centre, float rx, float ry, float a,
                                          float b, int steps, int first, int last);
std::vector<Pos2> icon_bezier_points(const IconCanvas& canvas, Pos2 p0, Pos2 p1, Pos2 p2, Pos2 p3, int steps,
                                     int first, int last);
std::vector<Pos2> icon_ellipse_points(const IconCanvas& canvas, float cx, float cy, float rx, float ry, int steps,
                                      int first, int end);

// Shapes the drawings add directly.
void icon_circle(const IconCanvas& canvas, float x, float y, float r);
void icon_dot(const IconCanvas& canvas, float x, float y, float r);
enum class IconStrokePlace : std::uint8_t { Inside, Centred };
void icon_rect(const IconCanvas& canvas, float x0, float y0, float x1, float y1, float r,
               IconStrokePlace place = IconStrokePlace::Inside);
void icon_filled_rect(const IconCanvas& canvas, float x0, float y0, float x1, float y1, float r);
// A corner radius in grid units as whole pixels, 0..127.
float icon_corner_pixels(const IconCanvas& canvas, float r);

// The drawing routines of the chain; each answers whether it drew.
bool paint_navigation_icons(IconKind kind, const IconCanvas& canvas);  // 0..29
bool paint_layout_icons(IconKind kind, const IconCanvas& canvas);      // 30..49
bool paint_file_icons(IconKind kind, const IconCanvas& canvas);        // 50..73
bool paint_edit_icons(IconKind kind, const IconCanvas& canvas);        // 74..99
bool paint_media_icons(IconKind kind, const IconCanvas& canvas);       // 100..130
bool paint_status_icons(IconKind kind, const IconCanvas& canvas);      // 131..152
bool paint_tech_icons(IconKind kind, const IconCanvas& canvas);        // 153..176
bool paint_business_icons(IconKind kind, const IconCanvas& canvas);    // 177..194
bool paint_device_icons(IconKind kind, const IconCanvas& canvas);      // 195..212
void paint_social_icons(IconKind kind, const IconCanvas& canvas);      // 213..229

// The grid polygons of two drawings before their corners are rounded.
std::vector<Pos2> icon_palette_points();
std::vector<Pos2> icon_flame_points();

}  // namespace corvina::kit
