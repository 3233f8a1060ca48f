/*
 * Reads JSON strictly from a text through one forward-moving cursor, pos_, which all the read
 * functions share. Each of them skips leading white space, consumes one value and leaves the
 * cursor just behind it, or returns an error with the cursor near the offending character. Callers
 * look at the next character with peek() to choose the reader to call. Nesting is counted in
 * depth_, which grows on entering a list or object and shrinks on leaving it, so recursion has a
 * limit.
 */
#include "startup/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "sync/text.hpp"
#include "sync/utf8.hpp"

namespace corvina::startup::json {

std::string JsonError::text() const { return sync::fill("{} at line {} column {}", description, line, column); }

// Advances past the four JSON white-space characters but does not consume the character it
// returns. 0 stands for the end of the text.
char Reader::peek() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    ++pos_;
  }
  return 0;
}

JsonError Reader::error(std::string description) const {
  JsonError out{std::move(description), 1, 1};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++out.line;
      line_start = i + 1;
    }
  }
  out.column = pos_ - line_start + 1;
  return out;
}

// Keeps nested brackets from recursing without bound. A successful call needs a matching leave()
// once the closing bracket is consumed; a refused one leaves depth_ unchanged.
Result<void> Reader::enter() {
  if (depth_ >= kMaxDepth) return fail<void>("recursion limit exceeded");
  ++depth_;
  return {};
}

// Skips no white space, so the cursor must already be on the first letter. It stops on the first
// character that differs, and what follows the word is left for the caller to judge.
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
  // Anything that does not start with "t" is tried as "false", so a wrong value such as 1 is
  // reported by read_literal.
  if (auto ok = read_literal("false"); !ok) return std::unexpected(ok.error());
  return false;
}

Result<void> Reader::read_null() {
  // Called for its side effect of moving pos_ past white space.
  peek();
  return read_literal("null");
}

// Takes exactly four digits, most significant first: "00e9" runs through 0, 0, 14 and 14 * 16 + 9
// = 233. On a bad digit the cursor stays on it.
Result<void> Reader::read_hex4(std::uint32_t& value) {
  value = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= text_.size()) return fail<void>("EOF while parsing a string");
    char c = text_[pos_];
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return fail<void>("invalid escape");
    }
    value = value * 16 + digit;
    ++pos_;
  }
  return {};
}

// Returns the decoded text without its quotes. The cursor ends behind the closing quote.
Result<std::string> Reader::read_string() {
  if (peek() != '"') return fail<std::string>("expected `\"`");
  ++pos_;
  std::string out;
  while (true) {
    if (pos_ >= text_.size()) return fail<std::string>("EOF while parsing a string");
    // Unsigned, because where char is signed the bytes from 0x80 up would be negative and fall
    // into the control-character test below.
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) return fail<std::string>("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      // Checks and copies a whole multi-byte character at once, so malformed UTF-8 cannot reach
      // the result.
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
    char escape = text_[pos_++];
    switch (escape) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t unit = 0;
        if (auto ok = read_hex4(unit); !ok) return std::unexpected(ok.error());
        // The second half of a surrogate pair has no meaning without a first half before it.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail<std::string>("lone leading surrogate in hex escape");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            if (pos_ >= text_.size()) return fail<std::string>("EOF while parsing a string");
            return fail<std::string>("unexpected end of hex escape");
          }
          pos_ += 2;
          std::uint32_t low = 0;
          if (auto ok = read_hex4(low); !ok) return std::unexpected(ok.error());
          if (low < 0xDC00 || low > 0xDFFF) return fail<std::string>("invalid unicode code point");
          // Each half carries ten bits. For D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        sync::utf8::append(out, unit);
        break;
      }
      default:
        // Steps back onto the unknown escape character, so the cursor rests on it when the error
        // is made.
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
  long long position = 0;  // decimal exponent of the first significant digit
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
      // Leading zeros are not significant: "0.5" keeps integer_digits at 0 and its position comes
      // from the fraction instead.
      if (seen || c != '0') seen = true, ++integer_digits;
    } else if (!seen) {
      if (c == '0') {
        ++leading_fraction_zeros;
      } else {
        seen = true;
      }
    }
  }
  // "123.4" has three integer digits, so its first digit stands at exponent 2; "0.001" has two
  // zeros after the point, so its first digit stands at -3.
  position = integer_digits > 0 ? integer_digits - 1 : -(leading_fraction_zeros + 1);
  long long exponent = 0;
  if (i < token.size()) {
    ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    for (; i < token.size(); ++i) {
      // Stops growing at a billion, which keeps a very long exponent from overflowing while
      // leaving its sign and scale clear.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (token[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // Zero is a sufficient dividing line because only numbers far from it on either side fall
  // outside a double: "123.4e307" gives 309, "0.001e-400" gives -403.
  return position + exponent > 0;
}

}  // namespace

// Checks the JSON grammar by hand before converting, since from_chars is more lenient and would
// take "01" or "1.". The narrowest fitting kind wins: "5" is Unsigned, "-5" is Signed, and a
// fraction or exponent makes even "1e2" a Float.
Result<Number> Reader::read_number() {
  peek();
  std::size_t start = pos_;
  bool negative = false;
  if (pos_ < text_.size() && text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= text_.size() || !is_digit(text_[pos_])) return fail<Number>("invalid number");
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_digit(text_[pos_])) return fail<Number>("invalid number");
  } else {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  bool integral = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return fail<Number>("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return fail<Number>("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  Number number;
  // A view into the reader's text, not a copy, so it is valid only as long as that text is.
  number.token = text_.substr(start, pos_ - start);
  const char* first = number.token.data();
  const char* last = first + number.token.size();
  if (integral) {
    if (negative) {
      auto [ptr, ec] = std::from_chars(first, last, number.signed_value);
      // A failed conversion is no error yet; control falls through to the floating-point reading
      // below, at the price of exact digits.
      if (ec == std::errc() && ptr == last) {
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
    // Too wide for 64 bits: it is read as a floating-point number.
  }
  number.kind = Number::Kind::Float;
  auto [ptr, ec] = std::from_chars(first, last, number.float_value);
  // from_chars leaves the value untouched on a range error, so it is set here: "1e400" is refused,
  // while "-1e-400" is accepted as -0.0 with its sign kept.
  if (ec == std::errc::result_out_of_range) {
    if (overflows(number.token)) return fail<Number>("number out of range");
    number.float_value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != last) {
    return fail<Number>("invalid number");
  }
  return number;
}

// Consumes one complete value by recursion and discards it. The contents are checked as fully as
// if they were wanted, so a bad escape or an out-of-range number inside a skipped value still
// fails.
Result<void> Reader::skip_value() {
  char c = peek();
  switch (c) {
    case 0: return fail<void>("EOF while parsing a value");
    case '"': {
      auto text = read_string();
      if (!text) return std::unexpected(text.error());
      return {};
    }
    case 't':
    case 'f': {
      auto flag = read_bool();
      if (!flag) return std::unexpected(flag.error());
      return {};
    }
    case 'n': return read_null();
    case '[': {
      // Entered before the bracket is consumed, so a depth error leaves the cursor on the bracket.
      if (auto ok = enter(); !ok) return ok;
      ++pos_;
      // The empty list is settled here because the loop below insists on a value each time round.
      if (peek() == ']') {
        ++pos_;
        leave();
        return {};
      }
      while (true) {
        // Tested before recursing so that a cut-off list is reported as such, not as a missing
        // value.
        if (peek() == 0) return fail<void>("EOF while parsing a list");
        if (auto ok = skip_value(); !ok) return ok;
        char next = peek();
        if (next == 0) return fail<void>("EOF while parsing a list");
        if (next == ']') {
          ++pos_;
          leave();
          return {};
        }
        if (next != ',') return fail<void>("expected `,` or `]`");
        ++pos_;
        // Without this, "[1,]" would go round the loop and fail with the less helpful "expected
        // value".
        if (peek() == ']') return fail<void>("trailing comma");
      }
    }
    case '{': {
      if (auto ok = enter(); !ok) return ok;
      ++pos_;
      if (peek() == '}') {
        ++pos_;
        leave();
        return {};
      }
      while (true) {
        char key = peek();
        if (key == 0) return fail<void>("EOF while parsing an object");
        if (key != '"') return fail<void>("key must be a string");
        // The key is checked and dropped, so repeated keys in a skipped object go unnoticed.
        if (auto text = read_string(); !text) return std::unexpected(text.error());
        char colon = peek();
        if (colon == 0) return fail<void>("EOF while parsing an object");
        if (colon != ':') return fail<void>("expected `:`");
        ++pos_;
        if (auto ok = skip_value(); !ok) return ok;
        char next = peek();
        if (next == 0) return fail<void>("EOF while parsing an object");
        if (next == '}') {
          ++pos_;
          leave();
          return {};
        }
        if (next != ',') return fail<void>("expected `,` or `}`");
        ++pos_;
        // Catches "{"a":1,}" before the loop would complain that the brace is not a string key.
        if (peek() == '}') return fail<void>("trailing comma");
      }
    }
    default:
      if (c == '-' || is_digit(c)) {
        auto number = read_number();
        if (!number) return std::unexpected(number.error());
        return {};
      }
      return fail<void>("expected value");
  }
}

std::string describe_number(const Number& number) {
  switch (number.kind) {
    case Number::Kind::Unsigned: return sync::fill("integer `{}`", number.unsigned_value);
    case Number::Kind::Signed: return sync::fill("integer `{}`", number.signed_value);
    // Leaves the switch for the floating-point text below.
    case Number::Kind::Float: break;
  }
  return "floating point `" + sync::debug_form(number.float_value) + "`";
}

// Names the next value for use in a message, for example "integer `5`" or "boolean `true`".
// Scalars are consumed, but for a map or sequence only the kind is given and the cursor stays on
// the opening bracket.
Result<std::string> Reader::describe_value() {
  char c = peek();
  switch (c) {
    case 0: return fail<std::string>("EOF while parsing a value");
    case '{': return std::string("map");
    case '[': return std::string("sequence");
    case '"': {
      auto text = read_string();
      if (!text) return text;
      // The decoded text is placed between the quotes as it is, without being escaped again.
      return "string \"" + *text + "\"";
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

}  // namespace corvina::startup::json
