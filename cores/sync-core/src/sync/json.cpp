/*
 * Reads JSON one piece at a time from a text held by the reader, and writes strings back out. The
 * read methods share a single position: each skips leading white space where JSON allows it,
 * consumes its value and leaves the position just behind it, or returns an error placed by line
 * and column. Callers that do not want a value pass over it with skip_value, or turn it into words
 * for a message with describe_value. The dialect decides how errors are placed, how strictly
 * skipped values are checked and a few details of numbers and surrogates.
 */
#include "sync/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "sync/text.hpp"
#include "sync/utf8.hpp"

namespace corvina::sync::json {

std::string JsonError::text() const { return sync::fill("{} at line {} column {}", description, line, column); }

// Covers the one-letter escapes only. `u` gives nothing here, and read_string handles it because
// it needs digits from the text.
std::optional<char> simple_escape(char letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return std::nullopt;
  }
}

// Gives -1 for anything that is not a hex digit, so callers must test the sign before using the
// value.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Skips white space for good, but does not consume the byte it returns. The 0 at the end is
// ambiguous, since the text may itself hold a zero byte; at_end tells the two apart.
char Reader::peek() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    ++pos_;
  }
  return 0;
}

// Also skips white space. After a false result text_[pos_] is a valid, non-blank byte, and callers
// index it without another check.
bool Reader::at_end() {
  peek();
  return pos_ >= text_.size();
}

// Columns count bytes from 1, not characters. By default the fault byte itself is named. With
// AfterFault the count runs through the fault byte instead, which gives the same column except at
// two places: for `abc` ending too early it gives column 3 rather than 4, and for a fault on a
// line break it gives column 0 of the next line.
JsonError Reader::error_at(std::string description, bool after_value) const {
  std::size_t index = pos_;
  std::size_t bias = 1;
  if (dialect_.positions == Dialect::Positions::AfterFault) {
    // After a complete value the position is already past its last byte, so one more step would
    // count too far. At the end of the text there is no byte to step over.
    if (!after_value) index = std::min(pos_ + 1, text_.size());
    bias = 0;
  }
  // Lines are counted over the bytes before the stopping place.
  const std::size_t limit = std::min(index, text_.size());
  const std::size_t newline = text_.substr(0, limit).rfind('\n');
  // Without an earlier line break the line starts at byte 0.
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(text_.begin(), text_.begin() + limit, '\n'));
  return JsonError{std::move(description), line, index - line_start + bias};
}

Result<void> Reader::enter() {
  // Checked before counting, so a refused level leaves the depth unchanged.
  if (depth_ >= kMaxDepth) return fail<void>("recursion limit exceeded");
  ++depth_;
  return {};
}

// Stops on the first byte that differs, so the error points there: for `trux` at the `x`. It
// neither skips white space nor looks at what follows the word; `truex` succeeds and leaves the
// `x` for the next read.
Result<void> Reader::read_literal(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= text_.size()) return fail<void>("EOF while parsing a value");
    if (text_[pos_] != expected) return fail<void>("expected ident");
    ++pos_;
  }
  return {};
}

Result<bool> Reader::read_bool() {
  if (peek() == 't') {
    if (auto ok = read_literal("true"); !ok) return std::unexpected(ok.error());
    return true;
  }
  // Anything that does not start with `t` is tried as `false`, so a value of another type fails as
  // "expected ident".
  if (auto ok = read_literal("false"); !ok) return std::unexpected(ok.error());
  return false;
}

Result<void> Reader::read_null() {
  peek();
  return read_literal("null");
}

// Reads exactly four digits with no white space between them, giving at most 0xFFFF. On a bad
// digit the position stays on it.
Result<std::uint32_t> Reader::read_hex4() {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= text_.size()) return fail<std::uint32_t>("EOF while parsing a string");
    const int digit = hex_digit(text_[pos_]);
    if (digit < 0) return fail<std::uint32_t>("invalid escape");
    value = value * 16 + static_cast<std::uint32_t>(digit);
    ++pos_;
  }
  return value;
}

// Returns the decoded text: escapes are replaced, and other characters are copied as they stand.
// On failure the part decoded so far is dropped and the position is left where reading stopped.
Result<std::string> Reader::read_string() {
  if (peek() != '"') return fail<std::string>("expected `\"`");
  ++pos_;
  std::string out;
  while (true) {
    if (pos_ >= text_.size()) return fail<std::string>("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    // JSON allows these bytes in a string only as escapes, so a raw line break or tab is an error.
    if (c < 0x20) return fail<std::string>("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      // Decodes only to check the sequence and learn its length; the bytes themselves are copied
      // unchanged.
      const auto scalar = sync::utf8::decode(text_, pos_);
      if (!scalar) return fail<std::string>("invalid unicode code point");
      out.append(text_.substr(pos_, scalar->length));
      pos_ += scalar->length;
      continue;
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    ++pos_;
    if (pos_ >= text_.size()) return fail<std::string>("EOF while parsing a string");
    // Consumed before it is known to be valid; the default case below steps back onto it so that
    // the error names the letter.
    char escape = text_[pos_++];
    if (auto simple = simple_escape(escape)) {
      out += *simple;
      continue;
    }
    switch (escape) {
      case 'u': {
        auto unit = read_hex4();
        if (!unit) return std::unexpected(unit.error());
        // The second half of a pair cannot come first.
        if (*unit >= 0xDC00 && *unit <= 0xDFFF) return fail<std::string>("lone leading surrogate in hex escape");
        char32_t scalar = *unit;
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
          for (char expected : {'\\', 'u'}) {
            if (pos_ >= text_.size()) return fail<std::string>("EOF while parsing a string");
            if (text_[pos_] != expected) return fail<std::string>("unexpected end of hex escape");
            ++pos_;
          }
          auto low = read_hex4();
          if (!low) return std::unexpected(low.error());
          if (*low < 0xDC00 || *low > 0xDFFF) {
            return fail<std::string>(dialect_.unpaired_leading_surrogate_is_code_point_error
                                         ? "invalid unicode code point"
                                         : "lone leading surrogate in hex escape");
          }
          scalar = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
        }
        sync::utf8::append(out, scalar);
        break;
      }
      default:
        --pos_;
        return fail<std::string>("invalid escape");
    }
  }
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a number that overflowed the double range is too large (rather
// than too small): its decimal exponent, counted from the first significant
// digit, is positive.
bool overflows(std::string_view token) {
  std::size_t i = 0;
  if (i < token.size() && token[i] == '-') ++i;
  bool seen = false;
  bool fraction = false;
  long long integer_digits = 0;
  long long leading_fraction_zeros = 0;
  for (; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
    char c = token[i];
    if (c == '.') {
      fraction = true;
      continue;
    }
    if (!fraction) {
      // A leading zero is not significant, so `0.05` counts no integer digits.
      if (seen || c != '0') seen = true, ++integer_digits;
    } else if (!seen) {
      if (c == '0') {
        ++leading_fraction_zeros;
      } else {
        seen = true;
      }
    }
  }
  // The power of ten of the first significant digit: `123` gives 2, and `0.05`, with one zero
  // after the point, gives -2.
  const long long position = integer_digits > 0 ? integer_digits - 1 : -(leading_fraction_zeros + 1);
  long long exponent = 0;
  if (i < token.size()) {
    ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    for (; i < token.size(); ++i) {
      // Stops growing at a thousand million, so a very long exponent cannot overflow the counter.
      // The sum below keeps its sign either way for any token of ordinary length.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (token[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // `1e400` gives 0 + 400, too large; `1e-400` gives -400, too small.
  return position + exponent > 0;
}

}  // namespace

// Number syntax only; `read_number` adds the value.
Result<void> Reader::skip_number() {
  peek();
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  if (pos_ >= text_.size()) return fail<void>("EOF while parsing a value");
  if (!is_digit(text_[pos_])) return fail<void>("invalid number");
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone: `01` is an error, while `0`, `0.5` and `0e1` are not.
    if (pos_ < text_.size() && is_digit(text_[pos_])) return fail<void>("invalid number");
  } else {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    // A point needs digits on both sides, so `1.` fails.
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return fail<void>("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    // `1e` and `1e+` end here, as an exponent needs at least one digit.
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return fail<void>("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  return {};
}

// Keeps integers exact where 64 bits suffice: no minus sign gives Unsigned, a minus sign gives
// Signed. A fraction, an exponent or a wider integer gives Float, so 18446744073709551615 stays an
// integer and 18446744073709551616 does not. Only the field that belongs to `kind` may be relied
// on.
Result<Number> Reader::read_number() {
  peek();
  const std::size_t start = pos_;
  // The syntax is checked first, because from_chars also accepts forms that JSON forbids, such as
  // leading zeros.
  if (auto ok = skip_number(); !ok) return std::unexpected(ok.error());
  Number number;
  number.token = text_.substr(start, pos_ - start);
  const bool negative = number.token.front() == '-';
  const bool integral = number.token.find_first_of(".eE") == std::string_view::npos;
  const char* first = number.token.data();
  const char* last = first + number.token.size();
  if (integral) {
    if (negative) {
      auto [ptr, ec] = std::from_chars(first, last, number.signed_value);
      // An integer zero would lose the sign of `-0`, so unless the dialect wants an integer it
      // falls through and becomes -0.0.
      if (ec == std::errc() && ptr == last && (number.signed_value != 0 || dialect_.minus_zero_is_integer)) {
        number.kind = Number::Kind::Signed;
        return number;
      }
    } else {
      auto [ptr, ec] = std::from_chars(first, last, number.unsigned_value);
      if (ec == std::errc() && ptr == last) {
        number.kind = Number::Kind::Unsigned;
        return number;
      }
    }
    // Too wide for 64 bits (or minus zero): read as a floating-point number.
  }
  number.kind = Number::Kind::Float;
  auto [ptr, ec] = std::from_chars(first, last, number.float_value);
  // from_chars reports too large and too small with the same code and leaves the value unset, so
  // the token itself has to decide.
  if (ec == std::errc::result_out_of_range) {
    if (overflows(number.token)) return fail_after<Number>("number out of range");
    // Too small is not an error: `1e-400` becomes 0.0 and `-1e-400` becomes -0.0.
    number.float_value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != last) {
    return fail<Number>("invalid number");
  }
  return number;
}

// Iterative, so a deep value cannot exhaust the stack whether or not it
// counts towards the nesting limit.
Result<void> Reader::skip_value() {
  // Takes the place of a call stack, at one byte per level. In `{"a":[1,2]}` it holds `}]` while
  // the numbers are read, and is emptied by the two closing brackets.
  std::string open;  // closing brackets still expected, innermost last
  // Reads a key and its colon, leaving the position where the value starts. Keys are checked as
  // strings but not compared, so duplicates pass.
  const auto object_key = [&]() -> Result<void> {
    if (peek() != '"') return fail<void>("key must be a string");
    if (auto key = read_string(); !key) return std::unexpected(key.error());
    if (at_end()) return fail<void>("EOF while parsing an object");
    if (text_[pos_] != ':') return fail<void>("expected `:`");
    ++pos_;
    return {};
  };
  while (true) {
    if (at_end()) return fail<void>("EOF while parsing a value");
    const char c = text_[pos_];
    if (c == '[' || c == '{') {
      // Levels entered by the caller and levels opened here count together against the same limit
      // as in `enter`. Without checking, nesting is bounded only by the length of the text.
      if (dialect_.skipped_values_checked && depth_ + static_cast<int>(open.size()) >= kMaxDepth) {
        return fail<void>("recursion limit exceeded");
      }
      ++pos_;
      const char close = c == '[' ? ']' : '}';
      if (at_end()) return fail<void>(c == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      // An empty container is already a complete value, so it is never put on `open`.
      if (text_[pos_] == close) {
        ++pos_;
      } else {
        if (c == '{') {
          // The first key is read here and later ones after their comma, so the top of the loop
          // always stands before a value.
          if (auto ok = object_key(); !ok) return ok;
        }
        open += close;
        continue;
      }
    } else if (c == '"') {
      if (auto text = read_string(); !text) return std::unexpected(text.error());
    } else if (c == 't') {
      if (auto ok = read_literal("true"); !ok) return ok;
    } else if (c == 'f') {
      if (auto ok = read_literal("false"); !ok) return ok;
    } else if (c == 'n') {
      if (auto ok = read_literal("null"); !ok) return ok;
    } else if (c == '-' || is_digit(c)) {
      // Checking also rejects numbers out of range: `1e999` fails here but passes when only the
      // syntax is read.
      if (dialect_.skipped_values_checked) {
        if (auto number = read_number(); !number) return std::unexpected(number.error());
      } else if (auto ok = skip_number(); !ok) {
        return ok;
      }
    } else {
      return fail<void>("expected value");
    }
    // After a value: close containers or move to the next element.
    while (true) {
      // The outermost value is complete, and what follows it is left for the caller.
      if (open.empty()) return {};
      const char close = open.back();
      if (at_end()) return fail<void>(close == ']' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (text_[pos_] == close) {
        ++pos_;
        open.pop_back();
        // Goes round again, since one value may end several containers, as in `]]`.
        continue;
      }
      if (text_[pos_] != ',') return fail<void>(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
      ++pos_;
      if (close == ']') {
        // If the text ends after the comma, peek gives 0 and the outer loop reports the end.
        if (peek() == ']') return fail<void>("trailing comma");
      } else {
        if (at_end()) return fail<void>("EOF while parsing a value");
        if (text_[pos_] == '}') return fail<void>("trailing comma");
        if (auto ok = object_key(); !ok) return ok;
      }
      // Leaves the inner loop only, to read the next element.
      break;
    }
  }
}

namespace {

// Shortest round-trip digits written out without an exponent, with ".0" when
// whole: 60.0, -0.0, 18446744073709552000.0, 0.000001.
std::string float_word(double value) {
  char buffer[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same value, and
  // the scientific form always has an `e` to split at.
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string sci(buffer, r.ptr);
  const std::size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so the plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  std::string out;
  if (!mantissa.empty() && mantissa[0] == '-') {
    out += '-';
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // `6e+01` has point 2 and one digit, padded to `60.0`; `1.25e+01` has point 2 and three digits,
  // split into `12.5`; `1e-06` has point -5, which puts five zeros after `0.` and gives
  // `0.000001`.
  const int point = 1 + exponent;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

// Built from the parsed value, not from the token, so `1e2` is described as "floating point
// `100.0`".
std::string describe_number(const Number& number) {
  switch (number.kind) {
    case Number::Kind::Unsigned: return sync::fill("integer `{}`", number.unsigned_value);
    case Number::Kind::Signed: return sync::fill("integer `{}`", number.signed_value);
    case Number::Kind::Float: break;
  }
  return "floating point `" + float_word(number.float_value) + "`";
}

// Names the next value for an error message. Strings, numbers and literals are consumed, and can
// fail if malformed, but for a container the position stays on the opening bracket and its content
// is not examined.
Result<std::string> Reader::describe_value() {
  char c = peek();
  if (at_end()) return fail<std::string>("EOF while parsing a value");
  switch (c) {
    case '{': return std::string("map");
    case '[': return std::string("sequence");
    case '"': {
      auto text = read_string();
      if (!text) return text;
      return "string " + quoted(*text);
    }
    case 't':
    case 'f': {
      auto flag = read_bool();
      if (!flag) return std::unexpected(flag.error());
      return std::string(*flag ? "boolean `true`" : "boolean `false`");
    }
    case 'n': {
      if (auto ok = read_null(); !ok) return std::unexpected(ok.error());
      return std::string("null");
    }
    default:
      if (c == '-' || is_digit(c)) {
        auto number = read_number();
        if (!number) return std::unexpected(number.error());
        return describe_number(*number);
      }
      return fail<std::string>("expected value");
  }
}

std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 15];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Appends a JSON string to `out` and keeps what is already there. Text that is not valid UTF-8 is
// repaired first, so such input is altered rather than refused.
void append_string(std::string& out, std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Declared outside the branch, because `text` may point into it until the loop ends.
  std::string repaired;
  std::string_view text = raw;
  if (!sync::utf8::is_valid(raw)) {
    repaired = sync::utf8::to_valid(raw);
    text = repaired;
  }
  out += '"';
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0x0F];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace corvina::sync::json
