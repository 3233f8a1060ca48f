#pragma once
// The seam to Dear ImGui: font atlas, text layout, the toolkit's own text
// field and tessellation. Only imgui_backend.cpp and tessellate.cpp include
// ImGui headers.
#include <functional>
#include <memory>
#include <string>

#include "toolkit/context.hpp"

namespace corvina::kit {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual void set_fonts(const FontDefinitions& defs) = 0;
  virtual void begin_frame(const InputState& input, float ppp) = 0;
  // Queues faces to be built together at the next frame's start.
  virtual void prepare(const FontId& font) = 0;
  // The faces built or queued, each once.
  virtual std::vector<FontId> faces() const = 0;
  virtual void end_frame() = 0;
  virtual std::shared_ptr<const Galley> layout(std::string text, const FontId& font, Color32 color,
                                               float width, WrapMode wrap) = 0;
  virtual float row_height(const FontId& font) = 0;
  virtual float glyph_width(const FontId& font, char32_t c) = 0;
  // The atlas image when it changed since the last call.
  virtual std::shared_ptr<const ColorImage> take_atlas_update() = 0;
  virtual bool wants_repaint() = 0;  // a font size was queued for the next frame
  struct EditResult {
    bool changed = false;
    bool activated_by_pointer = false;
    bool deactivated = false;
    bool active = false;
  };
  virtual EditResult text_edit(Id id, LayerId layer, Rect rect, std::string& text, const FontId& font,
                               Color32 color, const std::string& hint, std::size_t max_bytes,
                               bool kit_focused, Rect clip) = 0;
  // Empties the field's live editing state as an edit, so that its undo
  // history keeps the text and the caret is at the start.
  virtual void reset_text_edit(Id id) = 0;
  virtual std::unique_ptr<Tessellation> tessellate(const FrameOutput& output) = 0;
  virtual void set_clipboard_reader(std::function<std::string()> reader) = 0;
  // Text the toolkit's own field copied this frame (cleared on read).
  virtual std::string take_copied_text() = 0;
  // Bytes of the faces' glyph records and code point tables.
  virtual std::uint64_t glyph_table_bytes() const = 0;
};

std::unique_ptr<Backend> make_imgui_backend();

}  // namespace corvina::kit
