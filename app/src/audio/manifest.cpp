// Manifest reader. Reads records straight from the text: each record is
// accepted in object form (exact keys, unknown keys skipped) or array form
// (values in declared order). Error messages and positions are part of what
// the program reports, so they come from the system's own JSON reader rather
// than a library; this file adds the record rules on top of it.
//
// Sections: typed values; records; the record tables.
#include "audio/manifest.hpp"

#include <functional>
#include <limits>
#include <span>

#include "sync/json.hpp"
#include "sync/text.hpp"

namespace corvina::app {

std::string ManifestReadError::display() const { return sync::fill("{} at line {} column {}", message, line, column); }

namespace {

namespace json = sync::json;
using json::Result;

// Wraps the JSON reader with readers for typed values and with record(), which works through a
// table of fields. The lambdas in those tables call back into the same Records, so nesting in the
// text becomes nesting of calls. All share one read position: a reader starts at the value that
// stands next and on success leaves the position just past it. After an error neither the position
// nor the output is restored, so the error must be passed straight up.
class Records {
 public:
  explicit Records(std::string_view text) : r_(text) {}

  // Reads whatever value stands next (records and lists are not entered)
  // and fails with the invalid-type message for `expected`.
  Result<void> invalid_type(std::string_view expected) {
    auto found = r_.describe_value();
    if (!found) return std::unexpected(found.error());
    // fail_after is used where the offending text has already been consumed, fail where it still
    // stands next. Keep that pairing, since the position is part of what is reported.
    return r_.fail_after<void>(sync::fill("invalid type: {}, expected {}", *found, expected));
  }

  // ---- typed values ------------------------------------------------------------

  Result<void> text(std::string& out) {
    // The first byte decides the kind, so a value of another kind gets the invalid-type message
    // instead of a syntax error from read_string. Nothing in this class steps over white space;
    // that is left to the reader.
    if (r_.peek() != '"') return invalid_type("a string");
    auto read = r_.read_string();
    if (!read) return std::unexpected(read.error());
    out = std::move(*read);
    return {};
  }

  Result<void> boolean(bool& out) {
    // Only the first letter is tested here; a misspelt word such as tru is left to read_bool.
    const char c = r_.peek();
    if (c != 't' && c != 'f') return invalid_type("a boolean");
    auto read = r_.read_bool();
    if (!read) return std::unexpected(read.error());
    out = *read;
    return {};
  }

  // T sets the range and word names it in messages. For u8, 200 is stored, while 300 is above 255
  // and fails as an invalid value; a number the reader classes as Float fails as an invalid type.
  template <typename T>
  Result<void> unsigned_value(T& out, std::string_view word) {
    const char c = r_.peek();
    // A minus sign is let through on purpose of the message: a negative number is still a number,
    // so it should reach the range error below and not the type error.
    if (c != '-' && !(c >= '0' && c <= '9')) return invalid_type(word);
    auto n = r_.read_number();
    if (!n) return std::unexpected(n.error());
    using Kind = json::Number::Kind;
    if (n->kind == Kind::Float) {
      return r_.fail_after<void>(sync::fill("invalid type: {}, expected {}", json::describe_number(*n), word));
    }
    // The range is compared before the cast; casting first would turn 300 into 44 for u8 and
    // accept it.
    if (n->kind == Kind::Signed || n->unsigned_value > std::numeric_limits<T>::max()) {
      return r_.fail_after<void>(sync::fill("invalid value: {}, expected {}", json::describe_number(*n), word));
    }
    out = static_cast<T>(n->unsigned_value);
    return {};
  }
  Result<void> u8(std::uint8_t& out) { return unsigned_value(out, "u8"); }
  Result<void> u16(std::uint16_t& out) { return unsigned_value(out, "u16"); }
  Result<void> u32(std::uint32_t& out) { return unsigned_value(out, "u32"); }
  Result<void> u64(std::uint64_t& out) { return unsigned_value(out, "u64"); }
  Result<void> size(std::size_t& out) { return unsigned_value(out, "usize"); }

  // Appends a default element and has the callback fill it in place, so the callback must take a
  // reference to T and consume exactly one value. Old content is dropped first and an empty list
  // is accepted. On failure the partly read elements stay in out.
  template <typename T, typename Element>
  Result<void> list(std::vector<T>& out, Element element) {
    if (r_.peek() != '[') return invalid_type("a sequence");
    // enter and leave bracket each nested container and must stay paired on success. Error paths
    // skip leave because an error ends the whole read.
    if (auto ok = r_.enter(); !ok) return ok;
    r_.advance();
    out.clear();
    bool first = true;
    while (true) {
      if (r_.at_end()) return r_.fail<void>("EOF while parsing a list");
      // Tested before the comma, so an empty list and the end after the last element take the same
      // exit.
      if (r_.peek() == ']') break;
      if (!first) {
        if (r_.peek() != ',') return r_.fail<void>("expected `,` or `]`");
        r_.advance();
        // If the text ends right after the comma, this test is passed over and the element's own
        // reader reports the problem.
        if (!r_.at_end() && r_.peek() == ']') return r_.fail<void>("trailing comma");
      }
      first = false;
      if (auto ok = element(out.emplace_back()); !ok) return ok;
    }
    r_.advance();
    r_.leave();
    return {};
  }

  // A repeated name keeps the later value.
  Result<void> opcode_map(std::map<std::string, std::string>& out) {
    if (r_.peek() != '{') return invalid_type("a map");
    if (auto ok = r_.enter(); !ok) return ok;
    r_.advance();
    out.clear();
    bool first = true;
    while (true) {
      if (r_.at_end()) return r_.fail<void>("EOF while parsing an object");
      if (r_.peek() == '}') break;
      if (!first) {
        if (auto ok = entry_separator(); !ok) return ok;
      }
      first = false;
      auto key = object_key();
      if (!key) return std::unexpected(key.error());
      if (auto ok = colon(); !ok) return ok;
      // operator[] finds the earlier entry of a repeated name and text overwrites it; emplace
      // would keep the first value. Record fields differ: there a repeated name is an error.
      if (auto ok = text(out[std::move(*key)]); !ok) return ok;
    }
    r_.advance();
    r_.leave();
    return {};
  }

  // True when null stands next (and is consumed).
  Result<bool> null_here() {
    // A false result consumes nothing, so the caller can go on to read the real value from the
    // same place.
    if (r_.peek() != 'n') return false;
    if (auto ok = r_.read_null(); !ok) return std::unexpected(ok.error());
    return true;
  }

  // ---- records -------------------------------------------------------------------

  struct Field {
    std::string_view key;
    bool optional;  // may be absent in object form; null reads as none
    // Must consume exactly one value. The lambdas hold references to the Records and the target,
    // so a field table must not outlive the call that builds it.
    std::function<Result<void>()> read;
  };

  // Common entry for all record tables. The name appears only in error texts, while the order of
  // the fields is the format of the array form. The opening byte is kept in c because it chooses
  // the form after the position has moved past it; the form readers consume the closing bracket
  // themselves.
  Result<void> record(std::string_view name, std::span<const Field> fields) {
    const std::string type_word = "struct " + std::string(name);
    const char c = r_.peek();
    if (c != '{' && c != '[') return invalid_type(type_word);
    if (auto ok = r_.enter(); !ok) return ok;
    r_.advance();
    auto read = c == '{' ? object_form(fields) : array_form(type_word, fields);
    if (!read) return read;
    r_.leave();
    return {};
  }

  // Without this test, text after the manifest's closing bracket, such as a second object, would
  // go unnoticed.
  Result<void> document_end() {
    if (!r_.at_end()) return r_.fail<void>("trailing characters");
    return {};
  }

 private:
  Result<void> colon() {
    // The end is tested first so that cut-off text is reported as EOF and not as a missing colon.
    if (r_.at_end()) return r_.fail<void>("EOF while parsing an object");
    if (r_.peek() != ':') return r_.fail<void>("expected `:`");
    r_.advance();
    return {};
  }

  // Callers have already made sure that a byte stands next, through the end test at the head of
  // the loop or the one in entry_separator.
  Result<std::string> object_key() {
    if (r_.peek() != '"') return r_.fail<std::string>("key must be a string");
    return r_.read_string();
  }

  // Between two entries of an object.
  Result<void> entry_separator() {
    // The caller has already ruled out the end of the text and a closing brace, so only a comma
    // can be right here.
    if (r_.peek() != ',') return r_.fail<void>("expected `,` or `}`");
    r_.advance();
    if (r_.at_end()) return r_.fail<void>("EOF while parsing a value");
    // Catches {"a":1,} as a trailing comma; otherwise object_key would complain that the key is
    // not a string.
    if (r_.peek() == '}') return r_.fail<void>("trailing comma");
    return {};
  }

  // Takes the fields in whatever order the text has them. Only known keys are tracked in seen, so
  // an unknown key may repeat without an error.
  Result<void> object_form(std::span<const Field> fields) {
    std::vector<bool> seen(fields.size(), false);
    bool first = true;
    while (true) {
      if (r_.at_end()) return r_.fail<void>("EOF while parsing an object");
      if (r_.peek() == '}') break;
      if (!first) {
        if (auto ok = entry_separator(); !ok) return ok;
      }
      first = false;
      auto key = object_key();
      if (!key) return std::unexpected(key.error());
      // The value fields.size() stands for a key that is not in the table.
      std::size_t which = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == *key) which = i;
      }
      if (which < fields.size()) {
        // Checked before the value is read, so a second occurrence cannot overwrite the first.
        if (seen[which]) return r_.fail_after<void>(sync::fill("duplicate field `{}`", *key));
        seen[which] = true;
      }
      if (auto ok = colon(); !ok) return ok;
      // The value of an unknown key still has to be consumed, or the next separator test would
      // land on it.
      auto value = which < fields.size() ? fields[which].read() : r_.skip_value();
      if (!value) return value;
    }
    r_.advance();
    // Runs after the whole object has been read, so a bad value inside it is reported ahead of a
    // missing field, and only the first gap in table order is named. An absent optional field
    // keeps what the record already held.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && !fields[i].optional) return r_.fail_after<void>(sync::fill("missing field `{}`", fields[i].key));
    }
    return {};
  }

  // Reads values by position and ignores the keys. No field may be left out, not even an optional
  // one, which has to be written as null. For KeyRange, [21,23,22] gives low 21, high 23 and root
  // 22, while [21,23] fails with "invalid length 2, expected struct KeyRange with 3 elements".
  Result<void> array_form(const std::string& type_word, std::span<const Field> fields) {
    const std::string length_word = sync::fill("{} with {} elements", type_word, fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (r_.at_end()) return r_.fail<void>("EOF while parsing a list");
      // The bracket is consumed before failing, and i is then the number of values that were read.
      if (r_.peek() == ']') {
        r_.advance();
        return r_.fail_after<void>(sync::fill("invalid length {}, expected {}", i, length_word));
      }
      if (i > 0) {
        if (r_.peek() != ',') return r_.fail<void>("expected `,` or `]`");
        r_.advance();
        if (!r_.at_end() && r_.peek() == ']') return r_.fail<void>("trailing comma");
      }
      if (auto ok = fields[i].read(); !ok) return ok;
    }
    if (r_.at_end()) return r_.fail<void>("EOF while parsing a list");
    if (r_.peek() == ']') {
      r_.advance();
      return {};
    }
    // The table is used up, so only a closing bracket was acceptable. A comma directly before the
    // bracket is a trailing comma; a further value, such as a fourth one in a KeyRange, is
    // trailing characters.
    if (r_.peek() == ',') {
      r_.advance();
      if (!r_.at_end() && r_.peek() == ']') return r_.fail<void>("trailing comma");
    }
    return r_.fail<void>("trailing characters");
  }

  json::Reader r_;
};

// ---- the record tables --------------------------------------------------------

Result<void> read_key_range(Records& r, KeyRange& v) {
  // The row order is also the order of the array form, so swapping two rows changes how array-form
  // manifests are read. The same holds for the tables below.
  const Records::Field f[] = {{"low", false, [&] { return r.u8(v.low); }},
                             {"high", false, [&] { return r.u8(v.high); }},
                             {"root", false, [&] { return r.u8(v.root); }}};
  return r.record("KeyRange", f);
}

Result<void> read_velocity(Records& r, VelocityRange& v) {
  const Records::Field f[] = {{"low", false, [&] { return r.u8(v.low); }}, {"high", false, [&] { return r.u8(v.high); }}};
  return r.record("VelocityRange", f);
}

Result<void> read_bank(Records& r, BankDescriptor& v) {
  const Records::Field f[] = {{"id", false, [&] { return r.text(v.id); }},
                             {"name", false, [&] { return r.text(v.name); }},
                             {"version", false, [&] { return r.text(v.version); }},
                             {"defaultProgram", false, [&] { return r.text(v.default_program); }}};
  return r.record("BankDescriptor", f);
}

// The key "default" fills is_default, since default is a reserved word in C++.
Result<void> read_program(Records& r, ProgramDescriptor& v) {
  const Records::Field f[] = {{"id", false, [&] { return r.text(v.id); }},
                             {"name", false, [&] { return r.text(v.name); }},
                             {"document", false, [&] { return r.text(v.document); }},
                             {"default", false, [&] { return r.boolean(v.is_default); }}};
  return r.record("ProgramDescriptor", f);
}

// regionCount is taken as written; nothing here compares it with the regions that are actually
// listed.
Result<void> read_sfz_document(Records& r, SfzDocumentDescriptor& v) {
  const Records::Field f[] = {{"path", false, [&] { return r.text(v.path); }},
                             {"program", false, [&] { return r.text(v.program); }},
                             {"regionCount", false, [&] { return r.size(v.region_count); }},
                             {"bytes", false, [&] { return r.u64(v.bytes); }},
                             {"sha256", false, [&] { return r.text(v.sha256); }}};
  return r.record("SfzDocumentDescriptor", f);
}

// Paths and sha256 values are accepted as any string; their form is not checked at this stage.
Result<void> read_file(Records& r, FileDescriptor& v) {
  const Records::Field f[] = {
      {"path", false, [&] { return r.text(v.path); }},
      {"bytes", false, [&] { return r.u64(v.bytes); }},
      {"sha256", false, [&] { return r.text(v.sha256); }},
      {"sampleRate", false, [&] { return r.u32(v.sample_rate); }},
      {"channels", false, [&] { return r.u16(v.channels); }},
      {"frames", false, [&] { return r.u64(v.frames); }},
      {"categories", false, [&] { return r.list(v.categories, [&](auto& e) { return r.text(e); }); }}};
  return r.record("FileDescriptor", f);
}

// keyRange is the only optional field: leaving it out and writing null both give an empty
// key_range.
Result<void> read_region(Records& r, RegionDescriptor& v) {
  const Records::Field f[] = {
      {"index", false, [&] { return r.size(v.index); }},
      {"program", false, [&] { return r.text(v.program); }},
      {"document", false, [&] { return r.text(v.document); }},
      {"category", false, [&] { return r.text(v.category); }},
      {"sample", false, [&] { return r.text(v.sample); }},
      {"keyRange", true,
       [&]() -> Result<void> {
         // null has to be tried before emplace. Emplacing first would leave a range of zeros on a
         // region that has none.
         auto absent = r.null_here();
         if (!absent) return std::unexpected(absent.error());
         if (*absent) {
           v.key_range.reset();
           return {};
         }
         return read_key_range(r, v.key_range.emplace());
       }},
      {"velocity", false, [&] { return read_velocity(r, v.velocity); }},
      {"opcodes", false, [&] { return r.opcode_map(v.opcodes); }}};
  return r.record("RegionDescriptor", f);
}

// List elements go through the same range checks as single values, so a channel count of 70000
// fails because it is above 65535.
Result<void> read_capabilities(Records& r, CapabilityDescriptor& v) {
  const Records::Field f[] = {
      {"audioEncoding", false, [&] { return r.text(v.audio_encoding); }},
      {"channelCounts", false, [&] { return r.list(v.channel_counts, [&](auto& e) { return r.u16(e); }); }},
      {"sampleRates", false, [&] { return r.list(v.sample_rates, [&](auto& e) { return r.u32(e); }); }},
      {"pedalSamples", false, [&] { return r.size(v.pedal_samples); }},
      {"releaseSamples", false, [&] { return r.size(v.release_samples); }},
      {"resonanceSamples", false, [&] { return r.size(v.resonance_samples); }},
      {"sustainSamples", false, [&] { return r.size(v.sustain_samples); }},
      {"releaseTrigger", false, [&] { return r.boolean(v.release_trigger); }},
      {"sustainPedalControl", false, [&] { return r.boolean(v.sustain_pedal_control); }},
      {"untouchedAudio", false, [&] { return r.boolean(v.untouched_audio); }}};
  return r.record("CapabilityDescriptor", f);
}

Result<void> read_contributor(Records& r, ContributorDescriptor& v) {
  const Records::Field f[] = {{"name", false, [&] { return r.text(v.name); }}, {"role", false, [&] { return r.text(v.role); }}};
  return r.record("ContributorDescriptor", f);
}

Result<void> read_archive(Records& r, ArchiveDescriptor& v) {
  const Records::Field f[] = {{"url", false, [&] { return r.text(v.url); }},
                             {"fileName", false, [&] { return r.text(v.file_name); }},
                             {"bytes", false, [&] { return r.u64(v.bytes); }},
                             {"sha256", false, [&] { return r.text(v.sha256); }}};
  return r.record("ArchiveDescriptor", f);
}

Result<void> read_artifact(Records& r, LegalArtifactDescriptor& v) {
  const Records::Field f[] = {{"role", false, [&] { return r.text(v.role); }},
                             {"path", false, [&] { return r.text(v.path); }},
                             {"sourceUrl", true,
                              [&]() -> Result<void> {
                                // Handled like keyRange above: the string is emplaced only once
                                // something other than null stands next, and text then fills it in
                                // place.
                                auto absent = r.null_here();
                                if (!absent) return std::unexpected(absent.error());
                                if (*absent) {
                                  v.source_url.reset();
                                  return {};
                                }
                                return r.text(v.source_url.emplace());
                              }},
                             {"bytes", false, [&] { return r.u64(v.bytes); }},
                             {"sha256", false, [&] { return r.text(v.sha256); }}};
  return r.record("LegalArtifactDescriptor", f);
}

// The artifacts read here are the list that load_steps later passes to verify_legal_artifacts.
Result<void> read_license(Records& r, LicenseDescriptor& v) {
  const Records::Field f[] = {
      {"expression", false, [&] { return r.text(v.expression); }},
      {"name", false, [&] { return r.text(v.name); }},
      {"url", false, [&] { return r.text(v.url); }},
      {"legalCode", false, [&] { return r.text(v.legal_code); }},
      {"notice", false, [&] { return r.text(v.notice); }},
      {"artifacts", false,
       [&] { return r.list(v.artifacts, [&](auto& e) { return read_artifact(r, e); }); }}};
  return r.record("LicenseDescriptor", f);
}

// A nested record is read by handing its member to that record's own reader, which fills it in
// place; no temporary is copied back.
Result<void> read_provenance(Records& r, ProvenanceDescriptor& v) {
  const Records::Field f[] = {
      {"title", false, [&] { return r.text(v.title); }},
      {"originalAuthor", false, [&] { return r.text(v.original_author); }},
      {"contributors", false,
       [&] { return r.list(v.contributors, [&](auto& e) { return read_contributor(r, e); }); }},
      {"landingPage", false, [&] { return r.text(v.landing_page); }},
      {"archive", false, [&] { return read_archive(r, v.archive); }},
      {"license", false, [&] { return read_license(r, v.license); }}};
  return r.record("ProvenanceDescriptor", f);
}

// Root of the descent. Every section must be present, but an empty list such as "files": [] passes
// here.
Result<void> read_manifest(Records& r, BankManifest& v) {
  const Records::Field f[] = {
      {"schema", false, [&] { return r.text(v.schema); }},
      {"bank", false, [&] { return read_bank(r, v.bank); }},
      {"programs", false, [&] { return r.list(v.programs, [&](auto& e) { return read_program(r, e); }); }},
      {"sfzDocuments", false,
       [&] { return r.list(v.sfz_documents, [&](auto& e) { return read_sfz_document(r, e); }); }},
      {"files", false, [&] { return r.list(v.files, [&](auto& e) { return read_file(r, e); }); }},
      {"regions", false, [&] { return r.list(v.regions, [&](auto& e) { return read_region(r, e); }); }},
      {"capabilities", false, [&] { return read_capabilities(r, v.capabilities); }},
      {"provenance", false, [&] { return read_provenance(r, v.provenance); }}};
  return r.record("BankManifest", f);
}

}  // namespace

// The first error stops the read and the partly filled manifest is dropped. The error is copied
// into ManifestReadError, so callers do not depend on the JSON reader's types.
std::expected<BankManifest, ManifestReadError> parse_bank_manifest(std::string_view text) {
  Records records(text);
  BankManifest manifest;
  auto read = read_manifest(records, manifest);
  // Runs only after success; otherwise it would replace the first error with its own result.
  if (read) read = records.document_end();
  if (!read) return std::unexpected(ManifestReadError{read.error().description, read.error().line, read.error().column});
  return manifest;
}

}  // namespace corvina::app
