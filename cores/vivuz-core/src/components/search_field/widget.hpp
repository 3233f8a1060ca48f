#pragma once
// The one-line search box: magnifier, text input, an optional shortcut hint
// pill and a clear button while there is text. Escape first empties the
// text, then gives focus up, except while an input method is composing.
#include <optional>
#include <string>

#include "components/common.hpp"

namespace corvina::kit {

struct SearchFieldOptions {
  std::optional<float> width{};
  Id id_salt{};
  std::string* query = nullptr;  // the caller's text; absent reads as empty
  std::string placeholder{};
  std::string clear_label{};
  std::optional<std::string> accessible_label{};
  std::optional<std::string> shortcut_hint{};
  ControlSize size = ControlSize::Auto;
};

struct SearchFieldOutput {
  Response response{};
  std::uint8_t cleared = 0;
};

struct SearchFieldMetrics {
  float height, font_size, r;
};
SearchFieldMetrics search_field_metrics(ControlSize size, const Theme& theme);

namespace search_field {

// The field's id F; the input is F with "input".
Id field_id(const Ui& ui, Id id_salt);
Id input_id(Id field);

// The width a field of that wanted width takes in `available` points.
float field_width(std::optional<float> wanted, float available);

// Empties the query as an edit of the input: the caret goes to the start.
void clear_text(Ui& ui, Id input, std::string& query);

SearchFieldOutput show(Ui& ui, const SearchFieldOptions& options);

}  // namespace search_field
}  // namespace corvina::kit
