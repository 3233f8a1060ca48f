#pragma once
// The kit's own short texts in ten languages, looked up by dotted key:
// the active language, then English, then the key itself.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace corvina::kit {

class Context;

enum class KitLanguage : std::uint8_t {
  English = 0,
  SimplifiedChinese = 1,
  TraditionalChinese = 2,
  Japanese = 3,
  Korean = 4,
  German = 5,
  French = 6,
  Spanish = 7,
  PortugueseBrazil = 8,
  Russian = 9,
};
// What active_kit_language answers when nothing is stored.
inline constexpr KitLanguage kNoKitLanguage = KitLanguage(10);
inline constexpr std::string_view kActiveLanguageKey = "vivuz.language.active";

struct TextEntry {
  std::string_view key;
  std::optional<std::string_view> text;
};

struct TranslatedTable {
  std::span<const TextEntry> entries;
  std::size_t entry_count = 0;
  KitLanguage language = KitLanguage::English;
};

// The stored byte, or 10 when nothing of that kind is stored.
KitLanguage active_kit_language(const Context& ctx);

class TextCatalog {
 public:
  explicit TextCatalog(KitLanguage active) : active_(active) {}
  static TextCatalog for_context(const Context& ctx) { return TextCatalog(active_kit_language(ctx)); }

  // The text for the key; a key in no table comes back as itself.
  std::string_view text(std::string_view key) const;

  static std::span<const TextEntry> english();
  // The nine translated tables, languages 1 to 9 in order.
  static std::span<const TranslatedTable> translated();

 private:
  KitLanguage active_;
};

}  // namespace corvina::kit
