// Manifest reader. Reads records straight from the text: each record is
// accepted in object form (exact keys, unknown keys skipped) or array form
// (values in declared order). Error messages and positions are part of what
// the program reports, so they are produced here rather than by a library.
//
// Sections: positions and failures; scalar syntax; skipping; typed values;
// records; the record tables.
#include "audio/manifest.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <span>

#include "sync/text.hpp"
#include "sync/utf8.hpp"

namespace corvina::app {

std::string ManifestReadError::display() const { return sync::fill("{} at line {} column {}", message, line, column); }

namespace {

// ---- positions and failures ------------------------------------------------

struct Failure {
  std::string message;
  std::size_t index;  // byte offset the position is computed from
};

struct Number {
  enum Kind { Unsigned, Negative, Float } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

constexpr int kMaxDepth = 127;

// Shortest round-trip digits written out without an exponent, with ".0" when
// whole: 60.0, -0.0, 18446744073709552000.0, 0.000001.
std::string float_word(double value) {
  char buffer[64];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string sci(buffer, r.ptr);
  const std::size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  const int exponent = std::stoi(sci.substr(e + 1));
  std::string out;
  if (!mantissa.empty() && mantissa[0] == '-') {
    out += '-';
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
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

std::string quoted(std::string_view text) {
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
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 15];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  [[noreturn]] void fail_peek(std::string message) const {
    throw Failure{std::move(message), pos_ + 1 < text_.size() ? pos_ + 1 : text_.size()};
  }
  [[noreturn]] void fail_here(std::string message) const { throw Failure{std::move(message), pos_}; }

  bool eof() const { return pos_ >= text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }
  void bump() { ++pos_; }

  void skip_ws() {
    while (!eof()) {
      const unsigned char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Skips whitespace; the end of the text here is "EOF while parsing a value".
  unsigned char value_start() {
    skip_ws();
    if (eof()) fail_peek("EOF while parsing a value");
    return peek();
  }

  void enter() {
    if (++depth_ > kMaxDepth) fail_peek("recursion limit exceeded");
  }
  void leave() { --depth_; }

  // ---- scalar syntax --------------------------------------------------------

  void ident(std::string_view rest) {
    bump();
    for (char expected : rest) {
      if (eof()) fail_peek("EOF while parsing a value");
      if (static_cast<char>(peek()) != expected) fail_peek("expected ident");
      bump();
    }
  }

  unsigned hex4() {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      if (eof()) fail_peek("EOF while parsing a string");
      const unsigned char c = peek();
      unsigned digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else fail_peek("invalid escape");
      value = value * 16 + digit;
      bump();
    }
    return value;
  }

  // At the opening quote; gives the decoded text.
  std::string string_value() {
    bump();
    std::string out;
    while (true) {
      if (eof()) fail_peek("EOF while parsing a string");
      const unsigned char c = peek();
      if (c == '"') {
        bump();
        return out;
      }
      if (c < 0x20) fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
      bump();
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (eof()) fail_peek("EOF while parsing a string");
      const unsigned char e = peek();
      bump();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          const unsigned first = hex4();
          if (first >= 0xDC00 && first <= 0xDFFF) fail_peek("lone leading surrogate in hex escape");
          if (first >= 0xD800 && first <= 0xDBFF) {
            if (eof() || peek() != '\\') {
              if (eof()) fail_peek("EOF while parsing a string");
              fail_peek("unexpected end of hex escape");
            }
            bump();
            if (eof() || peek() != 'u') {
              if (eof()) fail_peek("EOF while parsing a string");
              fail_peek("unexpected end of hex escape");
            }
            bump();
            const unsigned second = hex4();
            if (second < 0xDC00 || second > 0xDFFF) fail_peek("lone leading surrogate in hex escape");
            sync::utf8::append(out, ((first - 0xD800) << 10 | (second - 0xDC00)) + 0x10000);
          } else {
            sync::utf8::append(out, first);
          }
          break;
        }
        default: fail_peek("invalid escape");
      }
    }
  }

  bool digit_next() const { return !eof() && peek() >= '0' && peek() <= '9'; }

  // At '-' or a digit.
  Number number() {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) bump();
    if (eof()) fail_peek("EOF while parsing a value");
    const unsigned char lead = peek();
    bump();
    std::uint64_t significand = 0;
    bool overflow = false;
    if (lead == '0') {
      if (digit_next()) fail_peek("invalid number");
    } else if (lead >= '1' && lead <= '9') {
      significand = lead - '0';
      while (digit_next()) {
        const unsigned d = peek() - '0';
        if (significand > (UINT64_MAX - d) / 10) overflow = true;
        else significand = significand * 10 + d;
        bump();
      }
    } else {
      fail_peek("invalid number");
    }
    bool is_float = overflow;
    if (!eof() && peek() == '.') {
      is_float = true;
      bump();
      if (!digit_next()) fail_peek("invalid number");
      while (digit_next()) bump();
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      bump();
      if (!eof() && (peek() == '+' || peek() == '-')) bump();
      if (!digit_next()) fail_peek("invalid number");
      while (digit_next()) bump();
    }
    Number n{Number::Unsigned};
    if (!is_float) {
      if (!negative) {
        n.kind = Number::Unsigned;
        n.u = significand;
        return n;
      }
      if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
        n.kind = Number::Negative;
        n.i = significand == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(significand);
        return n;
      }
    }
    const std::string literal(text_.substr(start, pos_ - start));
    n.kind = Number::Float;
    n.f = std::strtod(literal.c_str(), nullptr);
    if (std::isinf(n.f)) fail_here("number out of range");
    return n;
  }

  static std::string number_word(const Number& n) {
    switch (n.kind) {
      case Number::Unsigned: return sync::fill("integer `{}`", n.u);
      case Number::Negative: return sync::fill("integer `{}`", n.i);
      case Number::Float: break;
    }
    return "floating point `" + float_word(n.f) + "`";
  }

  // Reads whatever value stands here (records and lists are not entered) and
  // fails with the invalid-type message for `expected`.
  [[noreturn]] void invalid_type(std::string_view expected) {
    const unsigned char c = value_start();
    std::string found;
    switch (c) {
      case 'n': ident("ull"); found = "null"; break;
      case 't': ident("rue"); found = "boolean `true`"; break;
      case 'f': ident("alse"); found = "boolean `false`"; break;
      case '"': found = "string " + quoted(string_value()); break;
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) found = number_word(number());
        else fail_peek("expected value");
    }
    fail_here(sync::fill("invalid type: {}, expected {}", found, expected));
  }

  // ---- skipping ---------------------------------------------------------------

  void colon() {
    skip_ws();
    if (eof()) fail_peek("EOF while parsing an object");
    if (peek() != ':') fail_peek("expected `:`");
    bump();
  }

  void object_key() {
    if (peek() != '"') fail_peek("key must be a string");
    string_value();
    colon();
  }

  // Any well-formed value, of any depth; nothing is kept and nothing counts
  // towards the nesting limit. Iterative, so depth cannot exhaust the stack.
  void skip_value() {
    std::string open;  // closing brackets still expected, innermost last
    while (true) {
      const unsigned char c = value_start();
      bool done_value = true;
      if (c == '[' || c == '{') {
        bump();
        skip_ws();
        const char close = c == '[' ? ']' : '}';
        if (eof()) fail_peek(c == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        if (peek() == static_cast<unsigned char>(close)) {
          bump();
        } else {
          if (c == '{') object_key();
          open += close;
          done_value = false;
        }
      } else if (c == '"') {
        string_value();
      } else if (c == 'n') {
        ident("ull");
      } else if (c == 't') {
        ident("rue");
      } else if (c == 'f') {
        ident("alse");
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        skip_number();
      } else {
        fail_peek("expected value");
      }
      if (!done_value) continue;
      // After a value: close containers or move to the next element.
      while (true) {
        if (open.empty()) return;
        const char close = open.back();
        skip_ws();
        if (eof()) fail_peek(close == ']' ? "EOF while parsing a list" : "EOF while parsing an object");
        if (peek() == static_cast<unsigned char>(close)) {
          bump();
          open.pop_back();
          continue;
        }
        if (peek() != ',') fail_peek(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
        bump();
        skip_ws();
        if (close == ']') {
          if (!eof() && peek() == ']') fail_peek("trailing comma");
        } else {
          if (eof()) fail_peek("EOF while parsing a value");
          if (peek() == '}') fail_peek("trailing comma");
          object_key();
        }
        break;
      }
    }
  }

  // Number syntax without the range of its value.
  void skip_number() {
    if (peek() == '-') bump();
    if (eof()) fail_peek("EOF while parsing a value");
    const unsigned char lead = peek();
    bump();
    if (lead == '0') {
      if (digit_next()) fail_peek("invalid number");
    } else if (lead >= '1' && lead <= '9') {
      while (digit_next()) bump();
    } else {
      fail_peek("invalid number");
    }
    if (!eof() && peek() == '.') {
      bump();
      if (!digit_next()) fail_peek("invalid number");
      while (digit_next()) bump();
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      bump();
      if (!eof() && (peek() == '+' || peek() == '-')) bump();
      if (!digit_next()) fail_peek("invalid number");
      while (digit_next()) bump();
    }
  }

  // ---- typed values -----------------------------------------------------------

  std::string text() {
    if (value_start() != '"') invalid_type("a string");
    return string_value();
  }

  bool boolean() {
    const unsigned char c = value_start();
    if (c == 't') {
      ident("rue");
      return true;
    }
    if (c == 'f') {
      ident("alse");
      return false;
    }
    invalid_type("a boolean");
  }

  std::uint64_t unsigned_value(std::uint64_t max, std::string_view word) {
    const unsigned char c = value_start();
    if (c != '-' && !(c >= '0' && c <= '9')) invalid_type(word);
    const Number n = number();
    if (n.kind == Number::Float) fail_here(sync::fill("invalid type: {}, expected {}", number_word(n), word));
    if (n.kind == Number::Negative || n.u > max)
      fail_here(sync::fill("invalid value: {}, expected {}", number_word(n), word));
    return n.u;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(unsigned_value(UINT8_MAX, "u8")); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(unsigned_value(UINT16_MAX, "u16")); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(unsigned_value(UINT32_MAX, "u32")); }
  std::uint64_t u64() { return unsigned_value(UINT64_MAX, "u64"); }
  std::size_t size() { return static_cast<std::size_t>(unsigned_value(SIZE_MAX, "usize")); }

  template <typename T, typename Element>
  std::vector<T> list(Element element) {
    if (value_start() != '[') invalid_type("a sequence");
    enter();
    bump();
    std::vector<T> out;
    bool first = true;
    while (true) {
      skip_ws();
      if (eof()) fail_peek("EOF while parsing a list");
      if (peek() == ']') break;
      if (!first) {
        if (peek() != ',') fail_peek("expected `,` or `]`");
        bump();
        skip_ws();
        if (!eof() && peek() == ']') fail_peek("trailing comma");
      }
      first = false;
      out.push_back(element());
    }
    bump();
    leave();
    return out;
  }

  std::map<std::string, std::string> opcode_map() {
    if (value_start() != '{') invalid_type("a map");
    enter();
    bump();
    std::map<std::string, std::string> out;
    bool first = true;
    while (true) {
      skip_ws();
      if (eof()) fail_peek("EOF while parsing an object");
      if (peek() == '}') break;
      if (!first) {
        if (peek() != ',') fail_peek("expected `,` or `}`");
        bump();
        skip_ws();
        if (eof()) fail_peek("EOF while parsing a value");
        if (peek() == '}') fail_peek("trailing comma");
      }
      first = false;
      if (peek() != '"') fail_peek("key must be a string");
      std::string key = string_value();
      colon();
      out[std::move(key)] = text();  // a repeated name keeps the later value
    }
    bump();
    leave();
    return out;
  }

  // ---- records ------------------------------------------------------------------

  struct Field {
    std::string_view key;
    bool optional;  // may be absent in object form; null reads as none
    std::function<void()> read;
  };

  void record(std::string_view name, std::span<const Field> fields) {
    const std::string type_word = "struct " + std::string(name);
    const unsigned char c = value_start();
    if (c == '{') {
      enter();
      bump();
      object_form(fields);
      leave();
    } else if (c == '[') {
      enter();
      bump();
      array_form(type_word, fields);
      leave();
    } else {
      invalid_type(type_word);
    }
  }

  void object_form(std::span<const Field> fields) {
    std::vector<bool> seen(fields.size(), false);
    bool first = true;
    while (true) {
      skip_ws();
      if (eof()) fail_peek("EOF while parsing an object");
      if (peek() == '}') break;
      if (!first) {
        if (peek() != ',') fail_peek("expected `,` or `}`");
        bump();
        skip_ws();
        if (eof()) fail_peek("EOF while parsing a value");
        if (peek() == '}') fail_peek("trailing comma");
      }
      first = false;
      if (peek() != '"') fail_peek("key must be a string");
      const std::string key = string_value();
      std::size_t which = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == key) which = i;
      }
      if (which < fields.size()) {
        if (seen[which]) fail_here(sync::fill("duplicate field `{}`", key));
        seen[which] = true;
      }
      colon();
      if (which < fields.size()) fields[which].read();
      else skip_value();
    }
    bump();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && !fields[i].optional) fail_here(sync::fill("missing field `{}`", fields[i].key));
    }
  }

  void array_form(const std::string& type_word, std::span<const Field> fields) {
    const std::string length_word = sync::fill("{} with {} elements", type_word, fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      skip_ws();
      if (eof()) fail_peek("EOF while parsing a list");
      if (peek() == ']') {
        bump();
        fail_here(sync::fill("invalid length {}, expected {}", i, length_word));
      }
      if (i > 0) {
        if (peek() != ',') fail_peek("expected `,` or `]`");
        bump();
        skip_ws();
        if (!eof() && peek() == ']') fail_peek("trailing comma");
      }
      fields[i].read();
    }
    skip_ws();
    if (eof()) fail_peek("EOF while parsing a list");
    if (peek() == ']') {
      bump();
      return;
    }
    if (peek() == ',') {
      bump();
      skip_ws();
      if (!eof() && peek() == ']') fail_peek("trailing comma");
    }
    fail_peek("trailing characters");
  }

  // True when null stands here (and is consumed).
  bool null_here() {
    if (value_start() != 'n') return false;
    ident("ull");
    return true;
  }

  void document_end() {
    skip_ws();
    if (!eof()) fail_peek("trailing characters");
  }

  std::size_t position() const { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// ---- the record tables --------------------------------------------------------

KeyRange read_key_range(Reader& r) {
  KeyRange v;
  const Reader::Field f[] = {{"low", false, [&] { v.low = r.u8(); }},
                             {"high", false, [&] { v.high = r.u8(); }},
                             {"root", false, [&] { v.root = r.u8(); }}};
  r.record("KeyRange", f);
  return v;
}

VelocityRange read_velocity(Reader& r) {
  VelocityRange v;
  const Reader::Field f[] = {{"low", false, [&] { v.low = r.u8(); }}, {"high", false, [&] { v.high = r.u8(); }}};
  r.record("VelocityRange", f);
  return v;
}

BankDescriptor read_bank(Reader& r) {
  BankDescriptor v;
  const Reader::Field f[] = {{"id", false, [&] { v.id = r.text(); }},
                             {"name", false, [&] { v.name = r.text(); }},
                             {"version", false, [&] { v.version = r.text(); }},
                             {"defaultProgram", false, [&] { v.default_program = r.text(); }}};
  r.record("BankDescriptor", f);
  return v;
}

ProgramDescriptor read_program(Reader& r) {
  ProgramDescriptor v;
  const Reader::Field f[] = {{"id", false, [&] { v.id = r.text(); }},
                             {"name", false, [&] { v.name = r.text(); }},
                             {"document", false, [&] { v.document = r.text(); }},
                             {"default", false, [&] { v.is_default = r.boolean(); }}};
  r.record("ProgramDescriptor", f);
  return v;
}

SfzDocumentDescriptor read_sfz_document(Reader& r) {
  SfzDocumentDescriptor v;
  const Reader::Field f[] = {{"path", false, [&] { v.path = r.text(); }},
                             {"program", false, [&] { v.program = r.text(); }},
                             {"regionCount", false, [&] { v.region_count = r.size(); }},
                             {"bytes", false, [&] { v.bytes = r.u64(); }},
                             {"sha256", false, [&] { v.sha256 = r.text(); }}};
  r.record("SfzDocumentDescriptor", f);
  return v;
}

FileDescriptor read_file(Reader& r) {
  FileDescriptor v;
  const Reader::Field f[] = {
      {"path", false, [&] { v.path = r.text(); }},
      {"bytes", false, [&] { v.bytes = r.u64(); }},
      {"sha256", false, [&] { v.sha256 = r.text(); }},
      {"sampleRate", false, [&] { v.sample_rate = r.u32(); }},
      {"channels", false, [&] { v.channels = r.u16(); }},
      {"frames", false, [&] { v.frames = r.u64(); }},
      {"categories", false, [&] { v.categories = r.list<std::string>([&] { return r.text(); }); }}};
  r.record("FileDescriptor", f);
  return v;
}

RegionDescriptor read_region(Reader& r) {
  RegionDescriptor v;
  const Reader::Field f[] = {
      {"index", false, [&] { v.index = r.size(); }},
      {"program", false, [&] { v.program = r.text(); }},
      {"document", false, [&] { v.document = r.text(); }},
      {"category", false, [&] { v.category = r.text(); }},
      {"sample", false, [&] { v.sample = r.text(); }},
      {"keyRange", true,
       [&] {
         if (r.null_here()) v.key_range.reset();
         else v.key_range = read_key_range(r);
       }},
      {"velocity", false, [&] { v.velocity = read_velocity(r); }},
      {"opcodes", false, [&] { v.opcodes = r.opcode_map(); }}};
  r.record("RegionDescriptor", f);
  return v;
}

CapabilityDescriptor read_capabilities(Reader& r) {
  CapabilityDescriptor v;
  const Reader::Field f[] = {
      {"audioEncoding", false, [&] { v.audio_encoding = r.text(); }},
      {"channelCounts", false, [&] { v.channel_counts = r.list<std::uint16_t>([&] { return r.u16(); }); }},
      {"sampleRates", false, [&] { v.sample_rates = r.list<std::uint32_t>([&] { return r.u32(); }); }},
      {"pedalSamples", false, [&] { v.pedal_samples = r.size(); }},
      {"releaseSamples", false, [&] { v.release_samples = r.size(); }},
      {"resonanceSamples", false, [&] { v.resonance_samples = r.size(); }},
      {"sustainSamples", false, [&] { v.sustain_samples = r.size(); }},
      {"releaseTrigger", false, [&] { v.release_trigger = r.boolean(); }},
      {"sustainPedalControl", false, [&] { v.sustain_pedal_control = r.boolean(); }},
      {"untouchedAudio", false, [&] { v.untouched_audio = r.boolean(); }}};
  r.record("CapabilityDescriptor", f);
  return v;
}

ContributorDescriptor read_contributor(Reader& r) {
  ContributorDescriptor v;
  const Reader::Field f[] = {{"name", false, [&] { v.name = r.text(); }}, {"role", false, [&] { v.role = r.text(); }}};
  r.record("ContributorDescriptor", f);
  return v;
}

ArchiveDescriptor read_archive(Reader& r) {
  ArchiveDescriptor v;
  const Reader::Field f[] = {{"url", false, [&] { v.url = r.text(); }},
                             {"fileName", false, [&] { v.file_name = r.text(); }},
                             {"bytes", false, [&] { v.bytes = r.u64(); }},
                             {"sha256", false, [&] { v.sha256 = r.text(); }}};
  r.record("ArchiveDescriptor", f);
  return v;
}

LegalArtifactDescriptor read_artifact(Reader& r) {
  LegalArtifactDescriptor v;
  const Reader::Field f[] = {{"role", false, [&] { v.role = r.text(); }},
                             {"path", false, [&] { v.path = r.text(); }},
                             {"sourceUrl", true,
                              [&] {
                                if (r.null_here()) v.source_url.reset();
                                else v.source_url = r.text();
                              }},
                             {"bytes", false, [&] { v.bytes = r.u64(); }},
                             {"sha256", false, [&] { v.sha256 = r.text(); }}};
  r.record("LegalArtifactDescriptor", f);
  return v;
}

LicenseDescriptor read_license(Reader& r) {
  LicenseDescriptor v;
  const Reader::Field f[] = {
      {"expression", false, [&] { v.expression = r.text(); }},
      {"name", false, [&] { v.name = r.text(); }},
      {"url", false, [&] { v.url = r.text(); }},
      {"legalCode", false, [&] { v.legal_code = r.text(); }},
      {"notice", false, [&] { v.notice = r.text(); }},
      {"artifacts", false,
       [&] { v.artifacts = r.list<LegalArtifactDescriptor>([&] { return read_artifact(r); }); }}};
  r.record("LicenseDescriptor", f);
  return v;
}

ProvenanceDescriptor read_provenance(Reader& r) {
  ProvenanceDescriptor v;
  const Reader::Field f[] = {
      {"title", false, [&] { v.title = r.text(); }},
      {"originalAuthor", false, [&] { v.original_author = r.text(); }},
      {"contributors", false,
       [&] { v.contributors = r.list<ContributorDescriptor>([&] { return read_contributor(r); }); }},
      {"landingPage", false, [&] { v.landing_page = r.text(); }},
      {"archive", false, [&] { v.archive = read_archive(r); }},
      {"license", false, [&] { v.license = read_license(r); }}};
  r.record("ProvenanceDescriptor", f);
  return v;
}

BankManifest read_manifest(Reader& r) {
  BankManifest v;
  const Reader::Field f[] = {
      {"schema", false, [&] { v.schema = r.text(); }},
      {"bank", false, [&] { v.bank = read_bank(r); }},
      {"programs", false, [&] { v.programs = r.list<ProgramDescriptor>([&] { return read_program(r); }); }},
      {"sfzDocuments", false,
       [&] { v.sfz_documents = r.list<SfzDocumentDescriptor>([&] { return read_sfz_document(r); }); }},
      {"files", false, [&] { v.files = r.list<FileDescriptor>([&] { return read_file(r); }); }},
      {"regions", false, [&] { v.regions = r.list<RegionDescriptor>([&] { return read_region(r); }); }},
      {"capabilities", false, [&] { v.capabilities = read_capabilities(r); }},
      {"provenance", false, [&] { v.provenance = read_provenance(r); }}};
  r.record("BankManifest", f);
  return v;
}

ManifestReadError at(std::string_view text, Failure failure) {
  const std::size_t i = std::min(failure.index, text.size());
  const std::size_t newline = text.substr(0, i).rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  std::size_t line = 1;
  for (std::size_t k = 0; k < line_start; ++k)
    if (text[k] == '\n') ++line;
  return ManifestReadError{std::move(failure.message), line, i - line_start};
}

}  // namespace

std::expected<BankManifest, ManifestReadError> parse_bank_manifest(std::string_view text) {
  Reader reader(text);
  try {
    BankManifest manifest = read_manifest(reader);
    reader.document_end();
    return manifest;
  } catch (Failure& failure) {
    return std::unexpected(at(text, std::move(failure)));
  }
}

}  // namespace corvina::app
