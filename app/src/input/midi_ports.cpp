/*
 * Turns the sequencer's port listing into labelled entries and finds the one entry a selector
 * means. A listing from `input_ports()` goes through `label_ports`, then either out as label and
 * name pairs or into `select_entry`, which first tries whole-string matches and then lowercase
 * substrings. Addresses are left out of labels and of the loosest comparison, so a selector still
 * fits when a device returns under another address. Nothing is cached between calls except the
 * locale used for lowercasing.
 */
#include "input/midi_ports.hpp"

#include <locale.h>
#include <wctype.h>

#include <unordered_map>

#include "sync/text.hpp"
#include "sync/utf8.hpp"

namespace corvina::app::midi_ports {

namespace {

// Empty text is refused, so "20:" or ":0" does not count as an address in `strip_address`.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Bytes from 0x80 up must be identical, so "É" and "é" differ here and can only meet in the
// lowercase substring pass of `select_entry`.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x < 0x80 && y < 0x80) {
      if (std::tolower(x) != std::tolower(y)) return false;
    } else if (x != y) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string unicode_lowercase(std::string_view text) {
  // Created on first use and kept for the life of the process. If it cannot be created, the handle
  // is null and scalars outside ASCII pass through unchanged.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto decoded = sync::utf8::decode(text, i);
    if (!decoded) {
      out += text[i++];
      continue;
    }
    const char32_t c = decoded->scalar;
    const std::size_t n = decoded->length;
    // `towlower_l` returns a single character, so a mapping to two scalars needs its own branch.
    if (c == 0x130) {
      out += "i\xCC\x87";  // İ lowercases to i and a combining dot
    } else if (c < 0x80) {
      out += static_cast<char>(std::tolower(static_cast<int>(c)));
    } else {
      sync::utf8::append(out, utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8)) : c);
    }
    i += n;
  }
  return out;
}

// "Keys 20:0" splits at its last space; "20:0" is digits on both sides of the colon, leaving
// "Keys". "Pad 2" has no colon and stays whole, as does a lone "20:0", which has no space.
std::string strip_address(std::string_view text) {
  std::string_view trimmed = sync::utf8::trim(text);
  std::size_t space = trimmed.rfind(' ');
  if (space == std::string_view::npos) return std::string(trimmed);
  std::string_view last = trimmed.substr(space + 1);
  std::size_t colon = last.find(':');
  if (colon == std::string_view::npos || !all_digits(last.substr(0, colon)) || !all_digits(last.substr(colon + 1))) {
    return std::string(trimmed);
  }
  return std::string(sync::utf8::trim_end(trimmed.substr(0, space)));
}

std::vector<MidiPortEntry> label_ports(const std::vector<app::SequencerPort>& ports) {
  std::vector<MidiPortEntry> entries;
  std::unordered_map<std::string, std::uint64_t> counts;
  for (const auto& port : ports) {
    std::string base = sync::fill("midi:{}", strip_address(port.name));
    std::uint64_t& count = counts[base];
    // `count` refers into the map, so it is already raised when the label is built: "Keys 20:0"
    // then "Keys 24:0" give "midi:Keys" and "midi:Keys#2".
    const std::uint64_t before = count++;
    std::string label = before == 0 ? base : sync::fill("{}#{}", base, count);
    entries.push_back({std::move(label), port.name, port.client, port.port});
  }
  return entries;
}

std::expected<MidiPortEntry, std::string> select_entry(const std::vector<MidiPortEntry>& entries, std::string_view selector) {
  const std::string lowered = unicode_lowercase(selector);
  std::string_view rest = selector;
  if (rest.size() >= 5 && rest.starts_with("midi:")) rest.remove_prefix(5);
  const std::string stripped = unicode_lowercase(strip_address(rest));

  std::vector<const MidiPortEntry*> exact, close;
  for (const auto& entry : entries) {
    if (ascii_equal_ignoring_case(entry.label, selector) || ascii_equal_ignoring_case("midi:" + entry.name, selector) ||
        ascii_equal_ignoring_case(entry.name, selector)) {
      exact.push_back(&entry);
      continue;
    }
    // The last test handles a changed address: "Keys 20:0" is not inside "Keys 24:0", but its
    // stripped form "keys" is. A blank selector strips to nothing, which would be found in every
    // name, hence the emptiness check.
    if (unicode_lowercase(entry.name).find(lowered) != std::string::npos ||
        unicode_lowercase(entry.label).find(lowered) != std::string::npos ||
        (!stripped.empty() && unicode_lowercase(strip_address(entry.name)).find(stripped) != std::string::npos)) {
      close.push_back(&entry);
    }
  }
  // One exact match wins however many close ones exist; close matches count only when there is no
  // exact one.
  const auto& candidates = exact.empty() ? close : exact;
  if (candidates.empty()) return std::unexpected(sync::fill("selected MIDI device is unavailable: {}", selector));
  if (candidates.size() == 1) return *candidates.front();
  std::string names;
  for (std::size_t i = 0; i < candidates.size() && i < 8; ++i) {
    if (i) names += ", ";
    names += candidates[i]->name;
  }
  return std::unexpected(sync::fill("MIDI selector is ambiguous: {}; matches: {}", selector, names));
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> list_inputs() {
  return list_inputs(&app::open_sequencer_client);
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> list_inputs(
    const std::function<std::expected<std::unique_ptr<app::SequencerClient>, std::string>(const std::string&)>& open) {
  auto client = open("Corvina discovery");
  if (!client) return std::unexpected(sync::fill("could not enumerate MIDI devices: {}", client.error()));
  std::vector<std::pair<std::string, std::string>> list;
  // The sequencer client stays open until the function returns, on success and on failure alike.
  for (auto& entry : label_ports((*client)->input_ports())) list.emplace_back(std::move(entry.label), std::move(entry.name));
  return list;
}

std::expected<MidiPortEntry, std::string> select_port(app::SequencerClient& client, std::string_view selector) {
  return select_entry(label_ports(client.input_ports()), selector);
}

}  // namespace corvina::app::midi_ports
