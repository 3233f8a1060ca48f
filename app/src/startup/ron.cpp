/*
 * Reads a braced list of quoted key and value pairs into a sorted map, and writes such a map back
 * as text. Reading is one forward pass: map() drives the grammar and calls skip_blank() before
 * each token and string() for keys and values, all of them moving one shared byte position. The
 * first fault ends the pass and is reported at the place where that position then stands. Writing
 * escapes each text into forms the parser understands, so that what is written can be read again.
 */
#include "startup/ron.hpp"

#include <cstdint>

#include "sync/json.hpp"
#include "sync/text.hpp"
#include "sync/utf8.hpp"

namespace corvina::startup::ron {

namespace {

// Serves a single map() call, since the position is not rewound afterwards. The text is only
// viewed, so it must outlive the parser; the strings in the resulting map are copies.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<TextMap, std::string> map() {
    if (auto ok = skip_blank(); !ok) return std::unexpected(ok.error());
    if (pos_ >= text_.size()) return fail<TextMap>("unexpected end of the text, expected a map");
    if (text_[pos_] != '{') return fail<TextMap>("expected a map");
    ++pos_;
    TextMap out;
    // The closing brace is tested at the top of each round, which is what admits both an empty map
    // and a comma after the last entry. Two commas in a row fail, because string() then finds a
    // comma where a key should start.
    while (true) {
      if (auto ok = skip_blank(); !ok) return std::unexpected(ok.error());
      if (pos_ >= text_.size()) return fail<TextMap>("unexpected end of the text inside a map");
      if (text_[pos_] == '}') {
        ++pos_;
        break;
      }
      auto key = string();
      if (!key) return std::unexpected(key.error());
      if (auto ok = skip_blank(); !ok) return std::unexpected(ok.error());
      if (pos_ >= text_.size() || text_[pos_] != ':') return fail<TextMap>("expected `:`");
      ++pos_;
      if (auto ok = skip_blank(); !ok) return std::unexpected(ok.error());
      auto value = string();
      if (!value) return std::unexpected(value.error());
      // insert_or_assign replaces the value of a key already present, whereas a plain insert would
      // keep the first one.
      out.insert_or_assign(std::move(*key), std::move(*value));
      if (auto ok = skip_blank(); !ok) return std::unexpected(ok.error());
      if (pos_ >= text_.size()) return fail<TextMap>("unexpected end of the text inside a map");
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      // A closing brace is left unread here, so that the top of the loop consumes it and ends the
      // map in one place.
      if (text_[pos_] != '}') return fail<TextMap>("expected `,` or `}`");
    }
    if (auto ok = skip_blank(); !ok) return std::unexpected(ok.error());
    if (pos_ < text_.size()) return fail<TextMap>("trailing characters");
    return out;
  }

 private:
  // Line and column are counted afresh from the start of the text, so they cost nothing until a
  // fault occurs. Both start at 1 and the column counts bytes: with pos_ at 5 in "{\n  x",
  // line_start is 2 and the report reads 2:4. Callers that want the error to name an earlier place
  // must set pos_ back first.
  template <typename T>
  std::expected<T, std::string> fail(std::string_view what) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') ++line, line_start = i + 1;
    }
    return std::unexpected(sync::fill("{}:{}: {}", line, pos_ - line_start + 1, what));
  }

  // Stops at the first byte that belongs to neither white space nor a comment, or at the end of
  // the text, which is no fault in itself. A line comment ends before its line break, and the next
  // round takes that as white space.
  std::expected<void, std::string> skip_blank() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else if (text_.substr(pos_, 2) == "//") {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (text_.substr(pos_, 2) == "/*") {
        std::size_t depth = 0;
        std::size_t start = pos_;
        while (true) {
          if (pos_ >= text_.size()) {
            // Points the error at the outermost opening mark rather than at the end of the text.
            pos_ = start;
            return fail<void>("unterminated block comment");
          }
          if (text_.substr(pos_, 2) == "/*") {
            ++depth, pos_ += 2;
          } else if (text_.substr(pos_, 2) == "*/") {
            pos_ += 2;
            if (--depth == 0) break;
          } else {
            ++pos_;
          }
        }
      } else {
        break;
      }
    }
    return {};
  }

  std::expected<std::string, std::string> string() {
    if (pos_ >= text_.size()) return fail<std::string>("unexpected end of the text, expected a string");
    if (text_[pos_] == 'r') return raw_string();
    if (text_[pos_] != '"') return fail<std::string>("expected a string");
    ++pos_;
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) return fail<std::string>("unexpected end of the text inside a string");
      char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      // Remembers the backslash, so that a bad escape is reported where it begins and not
      // somewhere within it.
      std::size_t escape_at = pos_;
      ++pos_;
      if (pos_ >= text_.size()) return fail<std::string>("unexpected end of the text inside a string");
      char e = text_[pos_++];
      if (auto simple = sync::json::simple_escape(e)) {
        out += *simple;
        continue;
      }
      switch (e) {
        case '\'': out += '\''; break;
        case '0': out += '\0'; break;
        case 'x': {
          // Takes exactly two hex digits, and a first digit above 7 is refused, so the result is a
          // single ASCII byte: \x41 gives 4 * 16 + 1 = 65, the letter A.
          int hi = pos_ < text_.size() ? sync::json::hex_digit(text_[pos_]) : -1;
          int lo = pos_ + 1 < text_.size() ? sync::json::hex_digit(text_[pos_ + 1]) : -1;
          if (hi < 0 || lo < 0 || hi > 7) {
            pos_ = escape_at;
            return fail<std::string>("invalid escape sequence");
          }
          out += static_cast<char>(hi * 16 + lo);
          pos_ += 2;
          break;
        }
        case 'u': {
          std::uint32_t value = 0;
          std::size_t digits = 0;
          bool ok = pos_ < text_.size() && text_[pos_] == '{';
          if (ok) {
            ++pos_;
            while (pos_ < text_.size() && sync::json::hex_digit(text_[pos_]) >= 0 && digits < 6) {
              value = value * 16 + static_cast<std::uint32_t>(sync::json::hex_digit(text_[pos_]));
              ++pos_, ++digits;
            }
            ok = digits > 0 && pos_ < text_.size() && text_[pos_] == '}' && value <= 0x10FFFF &&
                 !(value >= 0xD800 && value <= 0xDFFF);
          }
          if (!ok) {
            pos_ = escape_at;
            return fail<std::string>("invalid escape sequence");
          }
          ++pos_;
          sync::utf8::append(out, value);
          break;
        }
        default:
          pos_ = escape_at;
          return fail<std::string>("invalid escape sequence");
      }
    }
    if (!sync::utf8::is_valid(out)) return fail<std::string>("a string is not valid UTF-8");
    return out;
  }

  // r"...", r#"..."#, r##"..."## and so on: no escapes inside.
  std::expected<std::string, std::string> raw_string() {
    ++pos_;
    std::size_t hashes = 0;
    while (pos_ < text_.size() && text_[pos_] == '#') ++hashes, ++pos_;
    if (pos_ >= text_.size() || text_[pos_] != '"') return fail<std::string>("expected a string");
    ++pos_;
    // The closing mark repeats the number of hashes that opened the string, so a bare quote may
    // stand inside: r#"a"b"# yields a"b.
    std::string closing = "\"" + std::string(hashes, '#');
    std::size_t end = text_.find(closing, pos_);
    if (end == std::string_view::npos) return fail<std::string>("unexpected end of the text inside a string");
    std::string out(text_.substr(pos_, end - pos_));
    pos_ = end + closing.size();
    if (!sync::utf8::is_valid(out)) return fail<std::string>("a string is not valid UTF-8");
    return out;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Stored as valid UTF-8, which is all the reader accepts.
void append_quoted(std::string& out, std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string text = sync::utf8::to_valid(raw);
  out += '"';
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          out += kHex[c >> 4];
          out += kHex[c & 0x0F];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

std::expected<TextMap, std::string> read_text_map(std::string_view text) { return Parser(text).map(); }

std::string write_text_map(const TextMap& map) {
  if (map.empty()) return "{}";
  std::string out = "{\n";
  for (const auto& [key, value] : map) {
    out += "    ";
    append_quoted(out, key);
    out += ": ";
    append_quoted(out, value);
    out += ",\n";
  }
  out += "}";
  return out;
}

}  // namespace corvina::startup::ron
