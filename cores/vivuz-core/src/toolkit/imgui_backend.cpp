// Dear ImGui underneath the toolkit: the FreeType font atlas, text layout
// from its glyph tables, ImGui's own InputText for one-line fields, and the
// tessellation of recorded shapes into ImGui draw lists.
//
// Sections: atlas and faces · frame and input feed · text layout ·
// text field · tessellation.
#include <imgui.h>
#include <imgui_freetype.h>
#include <imgui_internal.h>

#include <cfloat>
#include <chrono>
#include <cstring>
#include <map>
#include <numbers>
#include <utility>

#include "toolkit/backend.hpp"
#include "toolkit/context_impl.hpp"
#include "toolkit/glyph_index.hpp"
#include "sync/log.hpp"
#include "sync/text.hpp"

namespace corvina::kit {
namespace {

constexpr std::string_view kFontLogTarget = "corvina::kit::fonts";

ImU32 im_col(Color32 c) { return IM_COL32(c.r, c.g, c.b, c.a); }
ImVec2 im(Pos2 p) { return {p.x, p.y}; }
// ImGui treats a texture id as an opaque pointer, so the integer travels in the pointer's bits and
// is never dereferenced in this code.
void* im_tex(TextureId id) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id.value)); }

// Scripts every face is rasterised for (pairs, inclusive, zero-terminated).
constexpr ImWchar kDefaultRanges[] = {
    0x0020, 0x017F,  // Latin, Latin-1, Latin Extended-A
    0x0391, 0x03C9,  // Greek letters (units, symbols)
    0x0400, 0x045F,  // Cyrillic
    0x2010, 0x2027,  // dashes, quotes, bullet, ellipsis
    0x2030, 0x203A,  // per mille, primes, guillemets
    0x20AC, 0x20AC,  // euro
    0x2190, 0x2195,  // arrows
    0x2212, 0x2212,  // minus
    0x25B2, 0x25BC,  // triangles
    0x25CF, 0x25CF,  // disc
    0x266A, 0x266F,  // notes, flat, natural, sharp
    0,
};

// The lead byte and the bytes left choose the length. A lead byte that fits no pattern, or a
// sequence cut off by the end of the string, gives U+FFFD and advances one byte, so the loop ends
// on any input. The bytes E2 82 AC give (0x2 << 12) | (0x02 << 6) | 0x2C = 0x20AC. There are at
// most as many code points as bytes, so the reserve is enough.
std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    std::size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6 && i + 1 < s.size()) {
      // char may be signed; the 0x3F mask drops the sign extension together with the continuation
      // marker.
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      n = 2;
    } else if ((c >> 4) == 0xE && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      n = 3;
    } else if ((c >> 3) == 0x1E && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      n = 4;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

// One-line ImGui fields paint with straight alpha; the window is
// premultiplied, so their vertices are converted.
void premultiply_vertices(ImDrawList& dl) {
  for (ImDrawVert& v : dl.VtxBuffer) {
    const ImU32 a = (v.col >> IM_COL32_A_SHIFT) & 0xFF;
    // Opaque colours are the same in both forms, which covers most solid text and skips the
    // arithmetic.
    if (a == 255) continue;
    // Adding 127 before the division rounds to nearest: a channel of 200 at alpha 128 becomes
    // (25600 + 127) / 255 = 100.
    auto ch = [&](int shift) { return ImU32((((v.col >> shift) & 0xFF) * a + 127) / 255) << shift; };
    v.col = ch(IM_COL32_R_SHIFT) | ch(IM_COL32_G_SHIFT) | ch(IM_COL32_B_SHIFT) | (a << IM_COL32_A_SHIFT);
  }
}

// ImGui's anti-aliasing fringe keeps the colour and zeroes alpha; with
// premultiplied blending that would add light, so a transparent vertex
// becomes all zero.
void clear_transparent_fringe(ImDrawList& dl, int from) {
  // Starting at from lets a caller treat just the vertices its latest shape added instead of
  // walking the whole list again.
  for (int i = from; i < dl.VtxBuffer.Size; ++i) {
    ImDrawVert& v = dl.VtxBuffer[i];
    if ((v.col & IM_COL32_A_MASK) == 0) v.col = 0;
  }
}

// One finished frame for the renderer. The lists vector supplies the pointer array that
// data.CmdLists refers to and owned keeps those lists alive, so neither may change once tessellate
// has filled data, and the object must outlive the drawing.
class ImTessellation final : public Tessellation {
 public:
  std::vector<std::unique_ptr<ImDrawList>> owned;
  std::vector<ImDrawList*> lists;
  ImDrawData data;
  std::size_t vertex_count() const override { return std::size_t(data.TotalVtxCount); }
  std::size_t index_count() const override { return std::size_t(data.TotalIdxCount); }
  std::size_t draw_call_count() const override {
    std::size_t n = 0;
    for (auto* l : lists) n += std::size_t(l->CmdBuffer.Size);
    return n;
  }
  void* native() override { return &data; }
};

// Lives through a fixed cycle: begin_frame, then layout and text_edit calls, end_frame, and then
// tessellate, which reads what ImGui rendered. Faces are appended to faces_ between resets, so the
// index a galley stores in raster_key keeps naming the same face when new sizes are built.
// Requests that cannot be served exactly wait in wanted_ and are built together at the next
// begin_frame.
class ImguiBackend final : public Backend {
 public:
  ImguiBackend() {
    atlas_.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    atlas_.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
    // As tall as its glyphs, not the next power of two: GL takes any height.
    atlas_.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    ctx_ = ImGui::CreateContext(&atlas_);
    // Read after the creation: when no context was current before, ImGui has already made the new
    // one current and restoring it at the end changes nothing.
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.ConfigFlags &= ~(ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad);
    // Announces that the renderer honours vertex offsets, so a draw list with 16-bit indices can
    // hold more than 65535 vertices by splitting into commands.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    io.ConfigInputTextCursorBlink = true;
    const std::pair<ImGuiKey_, Key> keymap[] = {
        {ImGuiKey_Tab, Key::Tab}, {ImGuiKey_LeftArrow, Key::ArrowLeft}, {ImGuiKey_RightArrow, Key::ArrowRight},
        {ImGuiKey_UpArrow, Key::ArrowUp}, {ImGuiKey_DownArrow, Key::ArrowDown}, {ImGuiKey_PageUp, Key::PageUp},
        {ImGuiKey_PageDown, Key::PageDown}, {ImGuiKey_Home, Key::Home}, {ImGuiKey_End, Key::End},
        {ImGuiKey_Insert, Key::Insert}, {ImGuiKey_Delete, Key::Delete}, {ImGuiKey_Backspace, Key::Backspace},
        {ImGuiKey_Space, Key::Space}, {ImGuiKey_Enter, Key::Enter}, {ImGuiKey_Escape, Key::Escape},
        {ImGuiKey_KeyPadEnter, Key::Enter}, {ImGuiKey_A, Key::A}, {ImGuiKey_C, Key::C}, {ImGuiKey_V, Key::V},
        {ImGuiKey_X, Key::X}, {ImGuiKey_Y, Key::Y}, {ImGuiKey_Z, Key::Z},
    };
    // KeysDown is indexed by the kit's own key numbers; the map tells ImGui where to look. Both
    // Enter keys share one slot, and begin_frame must write with the same numbering.
    for (auto [ik, k] : keymap) io.KeyMap[ik] = int(k);
    // A copy goes to two places: clipboard_ serves a later paste inside the kit, and copied_ waits
    // for take_copied_text to carry it to the host.
    io.SetClipboardTextFn = [](void* user, const char* text) {
      auto* self = static_cast<ImguiBackend*>(user);
      self->clipboard_ = text;
      self->copied_ = text;
    };
    // The returned pointer refers to clipboard_, so the text is stored in the member first.
    // Without a reader, a paste gets the last text copied here.
    io.GetClipboardTextFn = [](void* user) {
      auto* self = static_cast<ImguiBackend*>(user);
      if (self->clipboard_reader_) self->clipboard_ = self->clipboard_reader_();
      return self->clipboard_.c_str();
    };
    // The callbacks keep this raw pointer, so the backend must stay at one address for as long as
    // the context lives.
    io.ClipboardUserData = this;
    ImGui::SetCurrentContext(previous);
  }

  ~ImguiBackend() override {
    ImGui::DestroyContext(ctx_);  // leaves the atlas, which we own
    // Members die in reverse order of declaration, so defs_ and its bytes go before atlas_.
    // Ownership has to be off by then, or the atlas destructor would free memory it never
    // allocated.
    disown_font_data();
  }

  // ------------------------------------------------------------ atlas

  void set_fonts(const FontDefinitions& defs) override {
    // The atlas still points into the previous definitions here, so the reset has to follow
    // directly; it drops those pointers without reading the bytes.
    defs_ = defs;
    reset_atlas();
  }

  // Rebuilds every known face, for new font files or a new scale. The sizes are copied first
  // because wanted_ is cleared and refilled through queue_face. ranges_ is emptied together with
  // the atlas since the font configs point into its vectors.
  void reset_atlas() {
    const auto sizes = wanted_;
    unlock_scope([&] {
      disown_font_data();
      atlas_.Clear();
      faces_.clear();
      ranges_.clear();
    });
    wanted_.clear();
    for (const auto& [family, points] : sizes) queue_face(family, points);
    if (!wanted_.empty()) build_queued();
  }

  // The atlas frees the data of the faces it owns when it is cleared; the
  // bytes are the definitions' (defs_ keeps them alive), so it never owns
  // them by then.
  void disown_font_data() {
    for (ImFontConfig& c : atlas_.ConfigData) c.FontDataOwnedByAtlas = false;
  }

  // ImGui locks the atlas while a frame is open and asserts if it is modified then. Putting back
  // the earlier value, rather than always locking, lets the same helper work inside and outside a
  // frame.
  template <class F>
  void unlock_scope(F&& f) {
    const bool locked = atlas_.Locked;
    atlas_.Locked = false;
    f();
    atlas_.Locked = locked;
  }

  // A face is named by family and points; px is the size really rasterised, after quantise. The
  // two need not agree exactly, so positions are scaled by px and never assumed to match points
  // times the scale.
  struct Face {
    FontFamily family;
    float points;
    float px;
    ImFont* font = nullptr;  // null until built
    GlyphIndex index;        // the font's glyphs, for layout and drawing
    bool imgui_table = true; // ImGui's own flat tables are whole (not cut)
  };

  // What ImGui's FindGlyph / FindGlyphNoFallback give, from the face's index.
  static const ImFontGlyph* glyph(const Face& f, ImWchar c) {
    // The index yields positions in Glyphs, because build_atlas feeds it the code points in that
    // very order. The pointer is good until the next atlas build.
    if (const auto i = f.index.find(c)) return &f.font->Glyphs[*i];
    // May be null when the font has no fallback glyph, so callers check the result.
    return f.font->FallbackGlyph;
  }
  // Unlike glyph, this does not count the fallback as a hit, which is what layout needs to report
  // missing characters.
  static bool has_glyph(const Face& f, ImWchar c) { return f.index.find(c).has_value(); }

  // Shrinking an ImVector in place keeps its capacity, so the head is copied to a new vector and
  // the large buffer is freed when the swapped-out one leaves scope. The memcpy limits T to
  // trivially copyable types.
  template <class T>
  static void keep_first(ImVector<T>& v, int n) {
    ImVector<T> kept;
    kept.resize(std::min(v.Size, n));
    if (kept.Size > 0) std::memcpy(kept.Data, v.Data, std::size_t(kept.Size) * sizeof(T));
    v.swap(kept);
  }

  // Builds the atlas, then indexes each face itself and cuts ImGui's flat
  // tables (as long as the highest code point) to ASCII: only ImGui's text
  // field reads them, and it gets its face's whole table back.
  void build_atlas() {
    const auto start = std::chrono::steady_clock::now();
    // The build refills the glyphs of every face, old and new, so the loop below has to index and
    // cut all of them again.
    atlas_.Build();
    std::size_t glyphs = 0;
    for (const Face& f : faces_) glyphs += std::size_t(f.font->Glyphs.Size);
    if (sync::log::enabled(kFontLogTarget, sync::log::Level::Debug)) {
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      sync::log::debug(kFontLogTarget, sync::fill("font atlas built: {} faces, {} glyphs, {} x {} pixels, {} ms",
                                                  faces_.size(), glyphs, atlas_.TexWidth, atlas_.TexHeight,
                                                  std::uint64_t(ms)));
    }
    std::vector<std::uint32_t> codepoints;
    for (Face& f : faces_) {
      codepoints.clear();
      for (const ImFontGlyph& g : f.font->Glyphs) codepoints.push_back(g.Codepoint);
      f.index = GlyphIndex(codepoints);
      // After the cut, ImGui's own lookup answers code points of 128 and up with the fallback
      // glyph. Code that goes through ImGui's FindGlyph must call whole_imgui_table first.
      keep_first(f.font->IndexLookup, 128);
      keep_first(f.font->IndexAdvanceX, 128);
      f.imgui_table = false;
    }
  }

  // ImGui's text field measures and draws through the face's own tables.
  static void whole_imgui_table(Face& f) {
    if (f.imgui_table) return;
    // Regenerates the tables from the glyph list without touching the texture, so it can run in
    // the middle of a frame. The face then keeps its full tables until the next atlas build.
    f.font->BuildLookupTable();
    f.imgui_table = true;
  }

  // Counts capacities rather than sizes, so it reports the memory held; the atlas pixels are not
  // part of it.
  std::uint64_t glyph_table_bytes() const override {
    std::uint64_t n = 0;
    for (const Face& f : faces_) {
      n += f.index.bytes();
      n += std::uint64_t(f.font->IndexLookup.Capacity) * sizeof(ImWchar);
      n += std::uint64_t(f.font->IndexAdvanceX.Capacity) * sizeof(float);
      n += std::uint64_t(f.font->Glyphs.Capacity) * sizeof(ImFontGlyph);
    }
    return n;
  }

  // An unknown family and one with an empty list both give null, so callers treat them alike and
  // fall back to the proportional family.
  const std::vector<std::string>* family_fonts(const FontFamily& family) const {
    auto it = defs_.families.find(family);
    if (it == defs_.families.end() || it->second.empty()) return nullptr;
    return &it->second;
  }

  // Sizes are compared exactly, so two nearly equal sizes become two faces. Built faces are in
  // wanted_ as well, which makes asking again for a known size free.
  void queue_face(const FontFamily& family, float points) {
    for (const auto& [f, p] : wanted_)
      if (f == family && p == points) return;
    wanted_.push_back({family, points});
  }

  // Adds every queued face and rebuilds the atlas once.
  void build_queued() {
    bool added = false;
    unlock_scope([&] {
      for (const auto& [family, points] : wanted_) {
        bool present = false;
        // wanted_ holds both built and new faces; the built ones are skipped here so the atlas
        // does not get them twice.
        for (const Face& f : faces_) present |= f.family == family && f.points == points;
        if (present) continue;
        const auto* names = family_fonts(family);
        if (!names) continue;
        // The unrounded size stays in points; pick makes up for the rounding through its scale.
        const float px = quantise(points * ppp_);
        ImFont* font = nullptr;
        // Stays true until a file has really been added, so when the first name has no data the
        // next usable one becomes the base font instead of merging into some other face.
        bool first = true;
        for (const std::string& name : *names) {
          auto it = defs_.font_data.find(name);
          if (it == defs_.font_data.end() || it->second.bytes.empty()) continue;
          const FontData& data = it->second;
          ImFontConfig cfg;
          cfg.FontData = const_cast<std::uint8_t*>(data.bytes.data());
          cfg.FontDataSize = int(data.bytes.size());
          // Marked as the atlas's so that it reads the definitions' bytes in
          // place: a face it does not own it copies whole, a copy of the file
          // for every face and size (megabytes for a CJK fallback).
          cfg.FontDataOwnedByAtlas = true;
          cfg.FontNo = data.index;
          cfg.SizePixels = px;
          // Later files merge into the font just added. ImGui keeps a glyph that is already there,
          // so the order of names in the family is the order of fallback.
          cfg.MergeMode = !first;
          // The atlas keeps this pointer and reads it during the build. The vectors in ranges_
          // therefore have to stay unchanged until the atlas is cleared.
          cfg.GlyphRanges = ranges_for(name, data);
          cfg.OversampleH = cfg.OversampleV = 1;
          if (data.embolden) cfg.FontBuilderFlags |= ImGuiFreeTypeBuilderFlags_Bold;
          std::snprintf(cfg.Name, sizeof cfg.Name, "%s %.1fpx", name.c_str(), px);
          ImFont* f = atlas_.AddFont(&cfg);
          if (first) font = f;
          first = false;
        }
        // With no usable file there is no face, and the request disappears when wanted_ is rebuilt
        // below. The glyph index is still empty here; build_atlas fills it.
        if (font) {
          faces_.push_back({family, points, px, font, {}});
          added = true;
        }
      }
      if (added) {
        // The whole batch is followed by one build, since each build rasterises every face again.
        atlas_.ClearTexData();
        build_atlas();
        atlas_changed_ = true;
      }
    });
    // Rebuilding the list from faces_ drops requests that no font could serve, so they are not
    // retried each frame. It also puts wanted_ in face order, so a reset recreates the faces in
    // the same order.
    wanted_.clear();
    for (const Face& f : faces_) wanted_.push_back({f.family, f.points});
    pending_ = false;
    // Outside a frame nothing needs patching, because NewFrame reads these values from the atlas
    // itself.
    if (added && in_frame_) {
      // Mid-frame rebuild: ImGui's shared data caches atlas coordinates.
      ImGuiContext* prev = ImGui::GetCurrentContext();
      ImGui::SetCurrentContext(ctx_);
      ctx_->DrawListSharedData.TexUvWhitePixel = atlas_.TexUvWhitePixel;
      ctx_->DrawListSharedData.TexUvLines = atlas_.TexUvLines;
      ImGui::SetCurrentContext(prev);
    }
  }

  // Rounds to quarter pixels, at least one pixel: 13 points at scale 1.1 are 14.3 pixels, times 4
  // is 57.2, rounded to 57, giving 14.25.
  static float quantise(float px) { return std::max(1.0f, std::round(px * 4.0f) / 4.0f); }

  const ImWchar* ranges_for(const std::string& name, const FontData& data) {
    auto& r = ranges_[name];
    // The closing zero means a filled entry is never empty, so each file's ranges are built once
    // and keep their address until the reset.
    if (r.empty()) {
      for (const ImWchar* p = kDefaultRanges; *p; ++p) r.push_back(*p);
      // Entries are read as first and last pairs, and a leftover single value at the end is
      // ignored.
      for (std::size_t i = 0; i + 1 < data.extra_ranges.size(); i += 2) {
        // Glyph codes are handled as 16-bit here. A pair that starts beyond 0xFFFF is dropped and
        // one that crosses the limit is cut: 0xFF00 to 0x1FFFF becomes 0xFF00 to 0xFFFF.
        if (data.extra_ranges[i] > 0xFFFF) continue;
        r.push_back(ImWchar(data.extra_ranges[i]));
        r.push_back(ImWchar(std::min<std::uint32_t>(data.extra_ranges[i + 1], 0xFFFF)));
      }
      r.push_back(0);
    }
    return r.data();
  }

  // The face to draw a font id with: the exact one when built, else the
  // nearest size of the family scaled, with the exact one queued.
  struct Pick {
    std::uint32_t index = 0;
    // Goes from the face's raster pixels to the wanted pixels at the current scale; dividing by
    // ppp_ as well gives points.
    float scale = 1.0f;
    bool ok = false;
  };
  Pick pick(const FontId& font) {
    // A size that is zero, negative or not finite would break the divisions and comparisons below,
    // so a default replaces it.
    const float size = std::isfinite(font.size) && font.size > 0.0f ? font.size : 12.5f;
    FontFamily family = family_fonts(font.family) ? font.family : FontFamily::proportional();
    auto find = [&]() -> Pick {
      Pick best;
      float best_d = FLT_MAX;
      for (std::uint32_t i = 0; i < faces_.size(); ++i) {
        if (faces_[i].family != family) continue;
        const float d = std::fabs(faces_[i].points - size);
        // The strict comparison lets the face built first win when two sizes are equally near.
        if (d < best_d) {
          best_d = d;
          // At scale 2, with size 13 asked for and the nearest face 12 points built at 24 pixels,
          // the scale is 26 / 24, about 1.083. An exact face can also have a scale slightly off 1
          // because of the quarter-pixel rounding.
          best = {i, (size * ppp_) / faces_[i].px, true};
        }
      }
      // The near face serves for now and the exact one waits for the next begin_frame, so new
      // sizes met during one frame cost a single rebuild.
      if (best.ok && best_d > 0.0f) {
        queue_face(family, size);
        pending_ = true;
      }
      return best;
    };
    Pick p = find();
    // Nothing of the family is built yet, so there is nothing to scale and the build happens at
    // once, even inside a frame. If it yields no face, ok stays false and callers use their own
    // fallback.
    if (!p.ok) {
      queue_face(family, size);
      build_queued();
      p = find();
    }
    return p;
  }

  // Hands over each new atlas image once; null means the texture uploaded earlier is still
  // current.
  std::shared_ptr<const ColorImage> take_atlas_update() override {
    if (!atlas_changed_) return nullptr;
    atlas_changed_ = false;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    std::shared_ptr<const ColorImage> image;
    // Set when the atlas holds coloured glyphs, whose colours a coverage map alone would lose.
    if (atlas_.TexPixelsUseColors) {
      unlock_scope([&] { atlas_.GetTexDataAsRGBA32(&pixels, &w, &h); });
      if (pixels) image = std::make_shared<const ColorImage>(ColorImage::from_rgba_unmultiplied(w, h, pixels));
    } else {
      // Coverage alone: white premultiplied by it, made in one pass rather
      // than through ImGui's straight RGBA copy of the whole atlas.
      unlock_scope([&] { atlas_.GetTexDataAsAlpha8(&pixels, &w, &h); });
      if (pixels) {
        auto coverage = std::make_shared<ColorImage>();
        coverage->width = w;
        coverage->height = h;
        const std::size_t n = std::size_t(w) * std::size_t(h);
        coverage->pixels.reserve(n);
        for (std::size_t i = 0; i < n; ++i) coverage->pixels.push_back({pixels[i], pixels[i], pixels[i], pixels[i]});
        image = std::move(coverage);
      }
    }
    atlas_.SetTexID(im_tex(TextureId::font_atlas()));
    if (!image) return nullptr;
    // The image is the atlas from here on; the next build makes new pixels.
    unlock_scope([&] { atlas_.ClearTexData(); });
    return image;
  }

  // True while a face is queued, so that another frame comes and replaces the scaled text with the
  // exact size.
  bool wants_repaint() override { return pending_; }

  void set_clipboard_reader(std::function<std::string()> reader) override { clipboard_reader_ = std::move(reader); }
  // Empties the member as it returns it, so one copy reaches the host once.
  std::string take_copied_text() override { return std::exchange(copied_, std::string()); }

  // Includes sizes that are queued but not built yet.
  std::vector<FontId> faces() const override {
    std::vector<FontId> out;
    for (const auto& [family, points] : wanted_) out.push_back({points, family});
    return out;
  }

  void prepare(const FontId& font) override {
    const FontFamily family = family_fonts(font.family) ? font.family : FontFamily::proportional();
    for (const auto& [f, p] : wanted_)
      if (f == family && p == font.size) return;
    queue_face(family, font.size);
    pending_ = true;
  }

  // ------------------------------------------------------------ frame

  void begin_frame(const InputState& input, float ppp) override {
    // Faces are rasterised for one scale, so a new scale rebuilds them all. The font work comes
    // before NewFrame, which needs a built atlas and locks it.
    if (ppp != ppp_) {
      ppp_ = ppp;
      reset_atlas();
    }
    if (pending_) build_queued();
    // Makes sure there is a font before NewFrame, even if no text has been asked for yet.
    if (faces_.empty()) {
      queue_face(FontFamily::proportional(), 12.5f);
      build_queued();
    }
    // Covers the case where no definition gave a usable face: the atlas still has to be built for
    // NewFrame.
    if (!atlas_.IsBuilt()) {
      unlock_scope([&] { build_atlas(); });
      atlas_changed_ = true;
    }
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    const Rect screen = input.screen_rect();
    io.DisplaySize = {std::max(1.0f, screen.width()), std::max(1.0f, screen.height())};
    io.DisplayFramebufferScale = {ppp, ppp};
    // ImGui needs a positive time step, so a first or repeated timestamp counts as one sixtieth of
    // a second.
    io.DeltaTime = input.dt() > 0.0f ? input.dt() : 1.0f / 60.0f;
    // Releases that came in the same frame as their press land now.
    for (int k : release_next_) io.KeysDown[k] = false;
    release_next_.clear();
    if (mouse_release_next_) io.MouseDown[0] = false;
    mouse_release_next_ = false;
    const auto pointer = input.pointer_pos();
    // ImGui reads -FLT_MAX as no mouse at all, so nothing stays hovered after the pointer has
    // left.
    io.MousePos = pointer ? ImVec2(pointer->x - screen.min.x, pointer->y - screen.min.y) : ImVec2(-FLT_MAX, -FLT_MAX);
    io.MouseWheel = 0.0f;
    for (const Event& e : input.events()) {
      switch (e.kind) {
        case Event::Kind::Key: {
          const int k = int(e.key);
          // Zero and numbers beyond the array have no slot in KeysDown and are ignored.
          if (k <= 0 || k >= int(IM_ARRAYSIZE(io.KeysDown))) break;
          if (e.pressed) {
            io.KeysDown[k] = true;
            // A press after a release in the same batch cancels that release: down, up, down
            // leaves the key held.
            std::erase(release_next_, k);
          } else if (io.KeysDown[k]) {
            release_next_.push_back(k);
          }
          break;
        }
        case Event::Kind::Text:
        case Event::Kind::ImeCommit: io.AddInputCharactersUTF8(e.text.c_str()); break;
        case Event::Kind::PointerButton:
          if (e.button == PointerButton::Primary) {
            if (e.pressed) io.MouseDown[0] = true;
            else mouse_release_next_ = true;
          }
          break;
        // Adds up all scroll events of the frame, with 50 points counting as one wheel step: a
        // delta of 100 gives 2.
        case Event::Kind::Scroll: io.MouseWheel += e.delta.y / 50.0f; break;
        default: break;
      }
    }
    const Modifiers m = input.modifiers();
    io.KeyCtrl = m.ctrl;
    io.KeyShift = m.shift;
    io.KeyAlt = m.alt;
    io.KeySuper = false;
    // Cleared here and not in end_frame, because tessellate still needs the list after the frame
    // has ended.
    edit_windows_.clear();
    ImGui::NewFrame();
    in_frame_ = true;
  }

  void end_frame() override {
    ImGui::SetCurrentContext(ctx_);
    // Completes the draw data that tessellate fetches through GetDrawData.
    ImGui::Render();
    in_frame_ = false;
  }

  // ------------------------------------------------------------ layout

  float row_height(const FontId& font) override {
    const Pick p = pick(font);
    if (!p.ok) return font.size;
    // The face's pixel size, the scale and ppp_ cancel out to the requested size: 24 pixels *
    // 1.083 / 2 is 13 points for the example in pick.
    return faces_[p.index].font->FontSize * p.scale / ppp_;
  }

  float glyph_width(const FontId& font, char32_t c) override {
    const Pick p = pick(font);
    if (!p.ok) return 0.0f;
    // Code points beyond the 16-bit range are measured as U+FFFD, the same substitution that
    // layout and drawing use, so widths agree with what appears.
    const ImFontGlyph* g = glyph(faces_[p.index], ImWchar(c > 0xFFFF ? 0xFFFD : c));
    return g ? g->AdvanceX * p.scale / ppp_ : 0.0f;
  }

  std::shared_ptr<const Galley> layout(std::string text, const FontId& font, Color32 color, float width,
                                       WrapMode wrap) override {
    auto g = std::make_shared<Galley>();
    g->font = font;
    g->color = color;
    g->pixels_per_point = ppp_;
    const Pick p = pick(font);
    // Decoded before the text is moved into the galley.
    const auto cps = decode_utf8(text);
    g->text = std::move(text);
    // Without a face the galley keeps its text but has no rows, which drawing skips as having no
    // glyphs.
    if (!p.ok) return g;
    // Records the face by its index, so draw looks up glyphs in the face this layout was measured
    // with.
    g->raster_key = p.index;
    g->raster_scale = p.scale;
    const Face& face = faces_[p.index];
    ImFont* im = face.font;
    const float to_pt = p.scale / ppp_;
    const float row_h = im->FontSize * to_pt;
    g->ascent = im->Ascent * to_pt;
    for (char32_t c : cps)
      if (c != U'\n' && (c > 0xFFFF || !has_glyph(face, ImWchar(c)))) ++g->missing_glyphs;
    auto advance = [&](char32_t c) {
      const ImFontGlyph* gl = glyph(face, ImWchar(c > 0xFFFF ? 0xFFFD : c));
      return gl ? gl->AdvanceX * to_pt : 0.0f;
    };
    // The negated test also catches NaN, which means no limit here; zero and negative widths
    // become 0.
    if (!(width > 0.0f)) width = std::isnan(width) ? std::numeric_limits<float>::infinity() : 0.0f;

    std::vector<Galley::Row> rows;
    auto new_row = [&] {
      Galley::Row r;
      r.y = float(rows.size()) * row_h;
      r.height = row_h;
      rows.push_back(std::move(r));
    };
    // The row's width so far is the x of the next glyph, so positions are plain sums of advances,
    // without kerning.
    auto push = [&](char32_t c) {
      Galley::Row& r = rows.back();
      const float a = advance(c);
      r.glyphs.push_back({c, r.width, a});
      r.width += a;
    };
    // Empty text still gets one row, so it has the height of a line.
    new_row();
    // Keeps the first line alone: a line break ends the text and forces the ellipsis, even if
    // everything before it fits.
    if (wrap == WrapMode::Truncate) {
      float total = 0.0f;
      std::size_t end = cps.size();
      for (std::size_t i = 0; i < cps.size(); ++i) {
        if (cps[i] == U'\n') {
          end = i;
          break;
        }
        total += advance(cps[i]);
      }
      if (total <= width && end == cps.size()) {
        for (char32_t c : cps) push(c);
      } else {
        const float ellipsis = advance(U'\u2026');
        float x = 0.0f;
        for (std::size_t i = 0; i < end; ++i) {
          const float a = advance(cps[i]);
          // Keeps room for the ellipsis with each glyph. With advances of 10, an ellipsis of 8 and
          // a width of 50, four glyphs fit: 30 + 10 + 8 = 48, while a fifth would need 58.
          if (x + a + ellipsis > width) break;
          push(cps[i]);
          x += a;
        }
        // No trailing space before the ellipsis.
        auto& gl = rows.back().glyphs;
        while (!gl.empty() && gl.back().codepoint == U' ') {
          rows.back().width -= gl.back().advance;
          gl.pop_back();
        }
        // Added even when the width is smaller than the ellipsis itself, so cut text is never
        // shown as empty.
        push(U'\u2026');
        g->elided = true;
      }
    } else {
      std::size_t i = 0;
      // Every round consumes a line break or a word with its spaces, so i grows each time.
      while (i < cps.size()) {
        if (cps[i] == U'\n') {
          new_row();
          ++i;
          continue;
        }
        // A word and the spaces after it.
        std::size_t j = i;
        float word_w = 0.0f;
        while (j < cps.size() && cps[j] != U' ' && cps[j] != U'\n') word_w += advance(cps[j++]);
        std::size_t k = j;
        while (k < cps.size() && cps[k] == U' ') ++k;
        // Spaces after the word are left out of the test. In a width of 100, a row at 70 and a
        // word of 40 make 110, so the word moves down; an empty row takes any word, which avoids a
        // blank row before a long one.
        if (wrap == WrapMode::Wrap && !rows.back().glyphs.empty() && rows.back().width + word_w > width) {
          // Trailing spaces of the broken row do not count.
          auto& last = rows.back();
          while (!last.glyphs.empty() && last.glyphs.back().codepoint == U' ') {
            last.width -= last.glyphs.back().advance;
            last.glyphs.pop_back();
          }
          new_row();
        }
        for (std::size_t c = i; c < j; ++c) {
          // Splits inside a word when the word alone is wider than a row. The check for glyphs
          // puts at least one on each row, so a width of 0 gives one glyph per row instead of
          // looping.
          if (wrap == WrapMode::Wrap && !rows.back().glyphs.empty() && rows.back().width + advance(cps[c]) > width &&
              word_w > width)
            new_row();
          push(cps[c]);
        }
        // Spaces are kept on the row even past the width, which lets a row be wider than the limit
        // until the next word breaks it.
        for (std::size_t c = j; c < k; ++c) push(cps[c]);
        i = k;
      }
    }
    float w = 0.0f;
    for (const auto& r : rows) w = std::max(w, r.width);
    g->size = {w, float(rows.size()) * row_h};
    g->rows = std::move(rows);
    return g;
  }

  // ------------------------------------------------------------ text field

  EditResult text_edit(Id id, LayerId layer, Rect rect, std::string& text, const FontId& font, Color32 color,
                       const std::string& hint, std::size_t max_bytes, bool kit_focused, Rect clip) override {
    EditResult out;
    ImGui::SetCurrentContext(ctx_);
    char name[48];
    // The name comes from the id, so the field finds its ImGui window again each frame.
    // reset_text_edit builds the same string and tessellate looks the window up by it; the formats
    // must stay equal.
    std::snprintf(name, sizeof name, "##kit-edit-%016llx", static_cast<unsigned long long>(id.value()));
    const Pick p = pick(font);
    ImGui::SetNextWindowPos(im(rect.min));
    ImGui::SetNextWindowSize({std::max(1.0f, rect.width()), std::max(1.0f, rect.height())});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {0, 0});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, {1, 1});
    ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
    // ImGui's field blends with straight alpha, so the premultiplied colour is converted back here
    // and its vertices are premultiplied again in tessellate.
    const auto straight = color.to_rgba_unmultiplied();
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(straight[0], straight[1], straight[2], straight[3]));
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, IM_COL32(straight[0], straight[1], straight[2], straight[3] / 2));
    ImGui::Begin(name, nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoScrollWithMouse);
    // The true argument intersects this with the window's own clip, so the field cannot paint
    // outside either.
    ImGui::PushClipRect(im(clip.min), im(clip.max), true);
    if (p.ok) {
      whole_imgui_table(faces_[p.index]);
      ImGui::PushFont(faces_[p.index].font);
      // ImGui lays out in points here while the font is measured in pixels: a 24-pixel face at
      // scale 2 with pick scale 1 needs 0.5 to come out at 12 points.
      ImGui::SetWindowFontScale(p.scale / ppp_);
    }
    // Taken inside the window, as ids depend on the window's id stack, and before the field is
    // submitted, so its activity in the last frame is known.
    const ImGuiID item = ImGui::GetID("##field");
    const bool was_active = ImGui::GetActiveID() == item;
    // Acts on the next item, so it has to precede the field. It is repeated each frame until ImGui
    // has made the field active.
    if (kit_focused && !was_active) ImGui::SetKeyboardFocusHere();
    ImGui::PushItemWidth(rect.width());
    // One byte more than the limit for the terminator. Longer text is shown cut, but the caller's
    // string is left alone unless the user edits.
    std::vector<char> buffer(max_bytes + 1, '\0');
    std::memcpy(buffer.data(), text.data(), std::min(text.size(), max_bytes));
    out.changed = ImGui::InputTextWithHint("##field", hint.c_str(), buffer.data(), buffer.size());
    if (out.changed) text.assign(buffer.data());
    // Tells the caller that a click started the editing, before kit_focused can have followed.
    out.activated_by_pointer = ImGui::IsItemActivated() && ImGui::GetIO().MouseClicked[0];
    if (ImGui::IsItemActivated() && !out.activated_by_pointer) {
      // Focus from the keyboard puts the caret at the end instead of
      // selecting everything.
      if (ImGuiInputTextState* st = ImGui::GetInputTextState(item)) {
        st->Stb.cursor = st->CurLenW;
        st->ClearSelection();
      }
    }
    // Reports an end of editing that came from the field itself while the kit still gave it focus;
    // a click elsewhere is excluded.
    out.deactivated = ImGui::IsItemDeactivated() && !ImGui::GetIO().MouseClicked[0] && kit_focused;
    out.active = ImGui::IsItemActive();
    // The kit decides about focus: a field it no longer focuses is released. A field clicked in
    // this very frame is spared, since the kit has yet to learn of the click.
    if (!kit_focused && out.active && !out.activated_by_pointer) {
      ImGui::ClearActiveID();
      out.active = false;
    }
    ImGui::PopItemWidth();
    if (p.ok) ImGui::PopFont();
    ImGui::PopClipRect();
    ImGui::End();
    // The counts must match the three colours and four style variables pushed above, or ImGui's
    // stacks leak into later windows.
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar(4);
    // Drawing happens later, in tessellate, which uses the layer to place this window among the
    // kit's shapes.
    edit_windows_.push_back({name, layer});
    return out;
  }

  // While a field is active ImGui edits its own copy of the text, so clearing the caller's string
  // would not empty it. An inactive field needs nothing, since text_edit copies the caller's text
  // in again.
  void reset_text_edit(Id id) override {
    ImGui::SetCurrentContext(ctx_);
    char name[48];
    std::snprintf(name, sizeof name, "##kit-edit-%016llx", static_cast<unsigned long long>(id.value()));
    ImGuiWindow* w = ImGui::FindWindowByName(name);
    if (!w) return;
    // The same id as in text_edit, computed through the window because no window is open here.
    ImGuiInputTextState* st = ImGui::GetInputTextState(w->GetID("##field"));
    if (!st || ImGui::GetActiveID() != st->ID) return;
    // Deleting everything as a key press keeps the step in the field's undo
    // history and leaves the caret at the start.
    constexpr int kStbBackspace = 0x200009;
    st->SelectAll();
    st->OnKeyPressed(kStbBackspace);
    // If something is left, dropping the active state makes the field load the caller's text
    // again.
    if (st->CurLenW != 0) ImGui::ClearActiveID();
  }

  // ------------------------------------------------------------ tessellation

  std::unique_ptr<Tessellation> tessellate(const FrameOutput& output) override {
    ImGui::SetCurrentContext(ctx_);
    auto t = std::make_unique<ImTessellation>();
    const float ppp = output.pixels_per_point > 0.0f ? output.pixels_per_point : 1.0f;
    const Rect screen = output.screen_rect;
    ImDrawData* imgui_data = ImGui::GetDrawData();
    for (const LayerShapes& layer : output.layers) {
      auto dl = std::make_unique<ImDrawList>(ImGui::GetDrawListSharedData());
      dl->_ResetForNewFrame();
      dl->Flags = ImDrawListFlags_AntiAliasedLines | ImDrawListFlags_AntiAliasedFill | ImDrawListFlags_AllowVtxOffset;
      // The soft edge is one physical pixel wide, expressed in points.
      dl->_FringeScale = 1.0f / ppp;
      dl->PushTextureID(im_tex(TextureId::font_atlas()));
      dl->PushClipRect(im(screen.min), im(screen.max));
      // Remembers the clip in force so that it changes only when a shape needs another; each
      // change can start a new draw command.
      Rect current = screen;
      for (const ClippedShape& cs : layer.shapes) {
        if (std::holds_alternative<NoopShape>(cs.shape)) continue;
        const Rect clip = cs.clip.intersect(screen);
        if (!clip.is_positive()) continue;
        if (!(clip == current)) {
          dl->PopClipRect();
          dl->PushClipRect(im(clip.min), im(clip.max));
          current = clip;
        }
        // The mark tells the fringe pass which vertices belong to this shape.
        const int first = dl->VtxBuffer.Size;
        std::visit([&](const auto& s) { draw(*dl, s, ppp); }, cs.shape);
        clear_transparent_fringe(*dl, first);
      }
      dl->PopClipRect();
      dl->PopTextureID();
      t->lists.push_back(dl.get());
      t->owned.push_back(std::move(dl));
      // ImGui's own windows of this layer (text fields) go right above it.
      if (imgui_data && imgui_data->Valid) {
        for (const auto& [name, lid] : edit_windows_) {
          if (!(lid == layer.layer)) continue;
          if (ImGuiWindow* w = ImGui::FindWindowByName(name.c_str()); w && w->DrawList && w->Active) {
            // The clone is needed because the vertices are rewritten below and ImGui reuses the
            // original list in its next frame.
            std::unique_ptr<ImDrawList> copy(w->DrawList->CloneOutput());
            premultiply_vertices(*copy);
            clear_transparent_fringe(*copy, 0);
            t->lists.push_back(copy.get());
            t->owned.push_back(std::move(copy));
          }
        }
      }
    }
    ImDrawData& d = t->data;
    d.Valid = true;
    // Taken after the last push_back, since growing the vector would move the array this points
    // to.
    d.CmdLists = t->lists.data();
    d.CmdListsCount = int(t->lists.size());
    d.TotalVtxCount = d.TotalIdxCount = 0;
    for (ImDrawList* l : t->lists) {
      d.TotalVtxCount += l->VtxBuffer.Size;
      d.TotalIdxCount += l->IdxBuffer.Size;
    }
    d.DisplayPos = im(screen.min);
    d.DisplaySize = {screen.width(), screen.height()};
    d.FramebufferScale = {ppp, ppp};
    return t;
  }

 private:
  static void path_rounded_rect(ImDrawList& dl, Rect r, CornerRadius c) {
    // No radius may exceed half the shorter side, so opposite corners cannot overlap: in a 100 by
    // 20 rectangle a radius of 16 becomes 10.
    const float half = std::max(0.0f, std::min(r.width(), r.height()) * 0.5f);
    auto cl = [half](float v) { return std::clamp(v, 0.0f, half); };
    const float nw = cl(c.nw), ne = cl(c.ne), sw = cl(c.sw), se = cl(c.se);
    constexpr float pi = std::numbers::pi_v<float>;
    // Corners are added clockwise on a screen with y pointing down, from the upper left; pi is
    // left and 1.5 pi is up. A square corner adds a single point, so the point count varies with
    // the radii.
    auto corner = [&](float rad, ImVec2 p, ImVec2 center, float a0, float a1) {
      if (rad <= 0.0f) dl.PathLineTo(p);
      else dl.PathArcTo(center, rad, a0, a1);
    };
    corner(nw, {r.min.x, r.min.y}, {r.min.x + nw, r.min.y + nw}, pi, 1.5f * pi);
    corner(ne, {r.max.x, r.min.y}, {r.max.x - ne, r.min.y + ne}, 1.5f * pi, 2.0f * pi);
    corner(se, {r.max.x, r.max.y}, {r.max.x - se, r.max.y - se}, 0.0f, 0.5f * pi);
    corner(sw, {r.min.x, r.max.y}, {r.min.x + sw, r.max.y - sw}, 0.5f * pi, pi);
  }

  // A rounded-rectangle outline with a fixed vertex count, so rings of a
  // shadow can be stitched vertex to vertex.
  static void ring_points(std::vector<ImVec2>& out, Rect r, CornerRadius c, int seg) {
    // Yields 4 * (seg + 1) points whatever the radii; a radius of zero repeats the same point,
    // which keeps the count equal between rings.
    out.clear();
    constexpr float pi = std::numbers::pi_v<float>;
    const float half = std::max(0.0f, std::min(r.width(), r.height()) * 0.5f);
    auto cl = [half](float v) { return std::clamp(v, 0.0f, half); };
    struct C { float rad; float cx, cy; float a0; };
    const C corners[4] = {
        {cl(c.nw), r.min.x + cl(c.nw), r.min.y + cl(c.nw), pi},
        {cl(c.ne), r.max.x - cl(c.ne), r.min.y + cl(c.ne), 1.5f * pi},
        {cl(c.se), r.max.x - cl(c.se), r.max.y - cl(c.se), 0.0f},
        {cl(c.sw), r.min.x + cl(c.sw), r.max.y - cl(c.sw), 0.5f * pi},
    };
    for (const C& k : corners)
      for (int i = 0; i <= seg; ++i) {
        const float a = k.a0 + 0.5f * pi * float(i) / float(seg);
        out.push_back({k.cx + std::cos(a) * k.rad, k.cy + std::sin(a) * k.rad});
      }
  }

  void draw(ImDrawList&, const NoopShape&, float) {}

  void draw(ImDrawList& dl, const RectShape& s, float) {
    if (!s.rect.is_positive()) return;
    if (s.fill.a > 0) {
      path_rounded_rect(dl, s.rect, s.radius);
      dl.PathFillConvex(im_col(s.fill));
    }
    if (!s.stroke.is_empty()) {
      const float h = s.stroke.width * 0.5f;
      // A stroke is centred on its path, so the path moves by half the width to lie inside or
      // outside. With width 2 and Inside, an edge at 0 is traced at 1 and painted from 0 to 2.
      const float d = s.stroke_kind == StrokeKind::Inside ? -h : s.stroke_kind == StrokeKind::Outside ? h : 0.0f;
      const Rect r = s.rect.expand(d);
      // An inside stroke as thick as the rectangle leaves no path to trace.
      if (r.width() <= 0.0f || r.height() <= 0.0f) return;
      path_rounded_rect(dl, r, s.radius.grow(d));
      dl.PathStroke(im_col(s.stroke.color), ImDrawFlags_Closed, s.stroke.width);
    }
  }

  void draw(ImDrawList& dl, const CircleShape& s, float) {
    if (s.radius <= 0.0f) return;
    // The 0 lets ImGui choose the number of segments from the radius.
    if (s.fill.a > 0) dl.AddCircleFilled(im(s.center), s.radius, im_col(s.fill), 0);
    if (!s.stroke.is_empty()) dl.AddCircle(im(s.center), s.radius, im_col(s.stroke.color), 0, s.stroke.width);
  }

  void draw(ImDrawList& dl, const PathShape& s, float) {
    if (s.points.size() < 2) return;
    if (s.closed && s.fill.a > 0 && s.points.size() >= 3) {
      for (Pos2 p : s.points) dl.PathLineTo(im(p));
      // Assumes a convex outline; the call also empties the path, which is why the stroke adds the
      // points again.
      dl.PathFillConvex(im_col(s.fill));
    }
    if (!s.stroke.is_empty()) {
      for (Pos2 p : s.points) dl.PathLineTo(im(p));
      dl.PathStroke(im_col(s.stroke.color), s.closed ? ImDrawFlags_Closed : 0, s.stroke.width);
    }
  }

  void draw(ImDrawList& dl, const ShadowShape& s, float) {
    const Shadow& sh = s.shadow;
    if (sh.color.a == 0) return;
    const Rect base = s.rect.translate(sh.offset).expand(sh.spread);
    const CornerRadius rad = s.radius.grow(sh.spread);
    // Too small a blur to be seen as a gradient, so a plain filled shape is used.
    if (sh.blur < 1.0f) {
      path_rounded_rect(dl, base, rad);
      dl.PathFillConvex(im_col(sh.color));
      return;
    }
    // Rings across the blur width with a Gaussian falloff (sigma = blur / 4),
    // solid inside, zero at the outer edge.
    constexpr int kRings = 6;
    constexpr int kSeg = 6;
    const ImVec2 white = ImGui::GetDrawListSharedData()->TexUvWhitePixel;
    std::vector<std::vector<ImVec2>> rings(kRings + 1);
    std::vector<ImU32> cols(kRings + 1);
    for (int k = 0; k <= kRings; ++k) {
      const float t = float(k) / kRings;  // 0 inner .. 1 outer
      // The rings straddle the shadow's edge: a blur of 12 places them from 6 points inside to 6
      // outside, 2 apart.
      const float e = sh.blur * (t - 0.5f);
      Rect r = base.expand(e);
      // A blur wider than the rectangle would turn the inner rings inside out, so they collapse
      // onto the centre line.
      if (r.width() < 0.0f) r.min.x = r.max.x = base.center().x;
      if (r.height() < 0.0f) r.min.y = r.max.y = base.center().y;
      ring_points(rings[k], r, rad.grow(e), kSeg);
      const float x = (t - 0.5f) * 4.0f;  // in sigmas
      // The share of a Gaussian beyond x, rescaled so that -2 sigma gives 1 and +2 sigma gives 0;
      // the middle ring at x = 0 comes out at 0.5.
      float a = 0.5f * std::erfc(x / std::numbers::sqrt2_v<float>);
      a = (a - 0.5f * std::erfc(2.0f / std::numbers::sqrt2_v<float>)) /
          (0.5f * std::erfc(-2.0f / std::numbers::sqrt2_v<float>) - 0.5f * std::erfc(2.0f / std::numbers::sqrt2_v<float>));
      // Both ends are set outright so that float rounding leaves no visible rim.
      if (k == 0) a = 1.0f;
      if (k == kRings) a = 0.0f;
      cols[k] = im_col(sh.color.gamma_multiply(a));
    }
    const int n = int(rings[0].size());
    const int vtx = n * (kRings + 1);
    // A fan of n - 2 triangles fills the innermost ring and two triangles join each pair of
    // neighbouring points. With 28 points per ring that is 78 + 1008 = 1086 indices for 196
    // vertices, which has to match exactly what is written below.
    const int idx = (n - 2) * 3 + kRings * n * 6;
    dl.PrimReserve(idx, vtx);
    // Read after PrimReserve, which may start a new vertex offset and set this counter back to
    // zero.
    const ImDrawIdx base_idx = ImDrawIdx(dl._VtxCurrentIdx);
    for (int k = 0; k <= kRings; ++k)
      for (int i = 0; i < n; ++i) {
        dl._VtxWritePtr->pos = rings[k][i];
        dl._VtxWritePtr->uv = white;
        dl._VtxWritePtr->col = cols[k];
        ++dl._VtxWritePtr;
      }
    dl._VtxCurrentIdx += vtx;
    auto w = [&](int v) { *dl._IdxWritePtr++ = ImDrawIdx(base_idx + v); };
    // A fan from the first point works because the inner ring is convex.
    for (int i = 1; i + 1 < n; ++i) {
      w(0); w(i); w(i + 1);
    }
    for (int k = 0; k < kRings; ++k)
      for (int i = 0; i < n; ++i) {
        // The modulo joins the last point to the first and closes the ring.
        const int a = k * n + i, b = k * n + (i + 1) % n;
        const int c = (k + 1) * n + i, d = (k + 1) * n + (i + 1) % n;
        w(a); w(c); w(b);
        w(b); w(c); w(d);
      }
  }

  void draw(ImDrawList& dl, const TextShape& s, float ppp) {
    const Galley& g = *s.galley;
    // A galley can outlive the faces it was laid out with, so an index past the end draws nothing.
    if (g.raster_key >= faces_.size() || g.glyph_count() == 0) return;
    const Face& face = faces_[g.raster_key];
    // Glyphs rasterised for another scale stretch to this one.
    const float to_pt = (g.font.size * ppp / faces_[g.raster_key].px) / ppp;
    Color32 c = s.override_color.value_or(g.color);
    if (s.opacity < 1.0f) c = c.gamma_multiply(s.opacity);
    if (c.a == 0) return;
    const ImU32 col = im_col(c);
    // The origin snaps to whole physical pixels to keep glyphs sharp: at scale 2, x = 10.3 becomes
    // 21 / 2 = 10.5. The offsets inside the row are not rounded.
    const float ox = std::round(s.pos.x * ppp) / ppp, oy = std::round(s.pos.y * ppp) / ppp;
    for (const auto& row : g.rows) {
      for (const auto& gl : row.glyphs) {
        const ImFontGlyph* fg = glyph(face, ImWchar(gl.codepoint > 0xFFFF ? 0xFFFD : gl.codepoint));
        // Spaces have an advance but no picture, so they cost no vertices.
        if (!fg || !fg->Visible) continue;
        const float x = ox + gl.x, y = oy + row.y;
        dl.PrimReserve(6, 4);
        dl.PrimRectUV({x + fg->X0 * to_pt, y + fg->Y0 * to_pt}, {x + fg->X1 * to_pt, y + fg->Y1 * to_pt},
                      {fg->U0, fg->V0}, {fg->U1, fg->V1}, col);
      }
    }
  }

  void draw(ImDrawList& dl, const ImageShape& s, float) {
    if (s.radius.is_zero()) {
      dl.AddImage(im_tex(s.texture), im(s.rect.min), im(s.rect.max), im(s.uv.min), im(s.uv.max), im_col(s.tint));
      return;
    }
    // The rounded outline filled with the texture: its vertices take the
    // texture coordinates of where they lie in the rectangle.
    dl.PushTextureID(im_tex(s.texture));
    const int first = dl.VtxBuffer.Size;
    path_rounded_rect(dl, s.rect, s.radius);
    dl.PathFillConvex(im_col(s.tint));
    // The clamp keeps the soft edge, which lies just outside the rectangle, from sampling beyond
    // the image's own area.
    ImGui::ShadeVertsLinearUV(&dl, first, dl.VtxBuffer.Size, im(s.rect.min), im(s.rect.max), im(s.uv.min),
                              im(s.uv.max), true);
    dl.PopTextureID();
  }

  void draw(ImDrawList& dl, const MeshShape& s, float) {
    const Mesh& m = *s.mesh;
    // Indices within one mesh have to fit in 16 bits, so larger meshes are not drawn.
    if (m.vertices.empty() || m.indices.empty() || m.vertices.size() >= 65536) return;
    // The layer starts with the font atlas bound, so a mesh using it adds no texture change.
    const bool other_tex = !(m.texture == TextureId::font_atlas());
    if (other_tex) dl.PushTextureID(im_tex(m.texture));
    const ImVec2 white = ImGui::GetDrawListSharedData()->TexUvWhitePixel;
    dl.PrimReserve(int(m.indices.size()), int(m.vertices.size()));
    // As with shadows, the base is valid after the reserve and not before.
    const unsigned base = dl._VtxCurrentIdx;
    for (const Vertex& v : m.vertices) {
      dl._VtxWritePtr->pos = im(v.pos);
      // This marker value asks for a solid colour, which is sampled from the atlas's white pixel
      // wherever the current build put it.
      dl._VtxWritePtr->uv = v.uv == kWhiteUv ? white : ImVec2(v.uv.x, v.uv.y);
      dl._VtxWritePtr->col = im_col(v.color);
      ++dl._VtxWritePtr;
    }
    dl._VtxCurrentIdx += unsigned(m.vertices.size());
    // An index outside the mesh is pointed at its first vertex, so it cannot reach the vertices of
    // other shapes.
    for (std::uint32_t i : m.indices)
      *dl._IdxWritePtr++ = ImDrawIdx(base + (i < m.vertices.size() ? i : 0));
    if (other_tex) dl.PopTextureID();
  }

  // Declared first and so destroyed last; ctx_ shares it and is destroyed in the destructor body
  // before it.
  ImFontAtlas atlas_;
  ImGuiContext* ctx_ = nullptr;
  FontDefinitions defs_;
  // One face per family and size in points a text style has asked for, kept
  // for the window's life and built again at a new scale: as many as the
  // screens have sizes (38 in a long mixed play), however often text is
  // drawn. Layouts are not kept, and icons are paths painted each frame, so
  // neither has a cache to grow.
  std::vector<Face> faces_;
  // Every size to keep: the built faces in order, followed by those still queued.
  std::vector<std::pair<FontFamily, float>> wanted_;
  // Keyed by font file name. Map nodes do not move, so the arrays the atlas points to stay in
  // place while entries are added.
  std::map<std::string, std::vector<ImWchar>> ranges_;
  // Set when a queued size should be built at the next begin_frame; it also requests the repaint.
  bool pending_ = false;
  bool atlas_changed_ = false;
  bool in_frame_ = false;
  // The scale the current faces were rasterised for; layout results are divided by it to return to
  // points.
  float ppp_ = 1.0f;
  std::vector<int> release_next_;
  bool mouse_release_next_ = false;
  std::string clipboard_;
  std::string copied_;
  std::function<std::string()> clipboard_reader_;
  std::vector<std::pair<std::string, LayerId>> edit_windows_;
};

}  // namespace

// Creates the ImGui context but builds no atlas; faces appear with the first layout or the first
// frame.
std::unique_ptr<Backend> make_imgui_backend() { return std::make_unique<ImguiBackend>(); }

}  // namespace corvina::kit
