/*
 * Turns a run of begin, key, value and end calls into JSON bytes collected in one growing vector.
 * Values and opening brackets first pass through element(), which picks the comma, line break and
 * indent from a stack of open containers, and close() takes one level off that stack. Floats go
 * another way first: to_chars gives scientific digits and layout() rearranges them into plain or
 * exponent form. Calls must be balanced, with key() directly before its member's value, because
 * the nesting is not checked here.
 */
#include "synth/documents/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "sync/json.hpp"
#include "sync/utf8.hpp"

namespace corvina::synth {
namespace {

// `scientific` is to_chars' shortest round-trip text in scientific form
// ("-1.2345e+07"); the window is the range of leading-digit exponents that
// are written in plain notation.
std::string layout(std::string_view scientific, int low, int high) {
  std::string out;
  std::size_t pos = 0;
  if (!scientific.empty() && scientific[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  const std::size_t e = scientific.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e; ++i)
    if (scientific[i] != '.') digits.push_back(scientific[i]);
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so a '+' after the 'e' is stepped over.
  std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1), scientific.data() + scientific.size(),
                  exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits == "0") return out + "0.0";
  const int n = static_cast<int>(digits.size());
  if (exponent < low || exponent > high) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    out.append(std::to_string(std::abs(exponent)));
    return out;
  }
  // With the digits 15, exponent -3 gives 0.0015, exponent 0 gives 1.5 and exponent 3 gives
  // 1500.0; whole numbers keep the .0 so they still read as floats.
  if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
  } else if (n <= exponent + 1) {
    out.append(digits);
    out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
    out.append(".0");
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  }
  return out;
}

// Non-finite values leave early because layout() relies on finding an 'e'. The buffer has room to
// spare, as the longest double text takes 24 characters.
template <typename T>
std::string number_text(T value, int low, int high) {
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  return layout(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)), low, high);
}

}  // namespace

std::string json_number_f32(float value) { return number_text(value, -6, 12); }
std::string json_number_f64(double value) { return number_text(value, -5, 15); }

JsonText::JsonText(Style style) : style_(style) { out_.reserve(128); }

void JsonText::raw(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }

// A value that follows its key clears the flag and gets no separator, since key() has already
// placed the member's comma and indent.
void JsonText::element() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.members++ > 0) out_.push_back(',');
  if (style_ == Style::Pretty) {
    out_.push_back('\n');
    out_.insert(out_.end(), 2 * levels_.size(), ' ');
  }
}

void JsonText::close(char c) {
  // Needs an open level. The pop comes before the indent so that the bracket lines up with the
  // line of its opener; an empty container closes at once, as {}.
  const bool had_members = levels_.back().members > 0;
  levels_.pop_back();
  if (had_members && style_ == Style::Pretty) {
    out_.push_back('\n');
    out_.insert(out_.end(), 2 * levels_.size(), ' ');
  }
  out_.push_back(static_cast<std::uint8_t>(c));
}

void JsonText::begin_object() {
  // Runs before the push so that the object is counted as a member of its parent and not of
  // itself.
  element();
  out_.push_back('{');
  levels_.push_back({});
}
void JsonText::end_object() { close('}'); }
void JsonText::begin_array() {
  element();
  out_.push_back('[');
  levels_.push_back({});
}
void JsonText::end_array() { close(']'); }

void JsonText::key(std::string_view name) {
  element();
  write_string(name);
  raw(style_ == Style::Pretty ? ": " : ":");
  after_key_ = true;
}

void JsonText::string(std::string_view text) {
  element();
  write_string(text);
}

void JsonText::write_string(std::string_view input) {
  std::string quoted;
  sync::json::append_string(quoted, input);
  raw(quoted);
}

void JsonText::boolean(bool v) {
  element();
  raw(v ? "true" : "false");
}
void JsonText::null() {
  element();
  raw("null");
}
void JsonText::integer(std::int64_t v) {
  element();
  raw(std::to_string(v));
}
void JsonText::unsigned_integer(std::uint64_t v) {
  element();
  raw(std::to_string(v));
}
void JsonText::number_f32(float v) {
  element();
  raw(json_number_f32(v));
}
void JsonText::number_f64(double v) {
  element();
  raw(json_number_f64(v));
}

}  // namespace corvina::synth
