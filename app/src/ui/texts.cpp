/*
 * Holds the window's wording as compile-time records and hands out references to them. Every other
 * language starts as a copy of the English record in which translate() replaces nine texts, so
 * whatever is not replaced shows in English. Two pointer tables lead to the records:
 * ui_texts_for() picks one by locale index, while all_ui_texts() lists each record once, and
 * text_code_point_ranges() walks that list to find the characters in use. The data is constant, so
 * the functions share no changing state and need no order of calls.
 */
#include "ui/texts.hpp"

#include <set>
#include <type_traits>

#include "sync/utf8.hpp"

namespace corvina::ui {

// Standard layout puts the first field at the address of the record and keeps the rest in
// declaration order, which fields() relies on when it views the record as a row of string views.
static_assert(std::is_standard_layout_v<UiTexts>);
static_assert(sizeof(UiTexts) == kUiTextFieldCount * sizeof(std::string_view),
              "UiTexts must hold exactly its text fields, without padding");
// The nested patch records count as four views each inside UiTexts. A member of another type here
// would break the flat view that fields() gives, so a change to PatchTexts has to fail at this
// point.
static_assert(sizeof(PatchTexts) == 4 * sizeof(std::string_view));

// The span points into the record itself and copies nothing, so it must not outlive the record.
// The count comes from the constant rather than from the type, hence the size check above.
std::span<const std::string_view> UiTexts::fields() const {
  return {reinterpret_cast<const std::string_view*>(this), kUiTextFieldCount};
}

namespace {

// Serves three ends: the record for locales 0 and 1, the answer to an index past the table, and
// the base that translate() copies. A wording changed here therefore also changes in each language
// that does not replace it.
constexpr UiTexts kEnglish = {
    "A piano, whenever inspiration arrives.",
    "Piano library",
    "Audio output",
    "Output device",
    "System default",
    "Advanced devices",
    "Audio buffer",
    "Diagnostics",
    "Scanning audio outputs…",
    "Could not refresh audio outputs",
    "automatic retry paused; use Retry audio",
    "output opens",
    "reconnect failures",
    "retry in",
    "in progress",
    "Dropped / backpressure",
    "Recoveries",
    "Audio renderer",
    "Piano streaming",
    "blocks",
    "overruns",
    "skipped note-ons",
    "packets",
    "active decoders",
    "start/cancel drops",
    "decode errors",
    "callback decodes",
    "CJK font fallback",
    "CJK font support is unavailable. Install Noto Sans CJK, Microsoft YaHei, or PingFang.",
    "frames",
    "Engine",
    "recovered",
    "pending",
    "Stream",
    "MIDI input",
    "No MIDI keyboard found",
    "Refresh",
    "Retry audio",
    "Connecting…",
    "Connected",
    "Disconnected",
    "Audio unavailable",
    "Preparing piano samples",
    "Piano samples need attention",
    "Audio output needs attention",
    "Choose another output device from the selector above, or retry the current device.",
    "MIDI keyboard connection interrupted",
    "Corvina will keep reconnecting. Refresh the device list or disconnect the saved keyboard.",
    "Fallback piano active",
    "Settings",
    "Studio workspace, audio engine, and keyboard preferences",
    "Settings recovery",
    "Minimize",
    "Maximize",
    "Restore",
    "Panic",
    "Ready to play",
    "Active notes",
    "Sustain",
    "Click to latch sustain · hold Space for momentary sustain",
    "ON",
    "OFF",
    "voices",
    "Velocity",
    "Octave",
    "Z–M · Q–P play notes",
    "Appearance",
    "Studio theme",
    "System",
    "Dark",
    "Light",
    "Follow OS",
    "Obsidian Studio",
    "Porcelain Atelier",
    "Language",
    "System",
    "Interface scale",
    "Performance",
    "Master volume",
    "Note labels",
    "Key hints",
    "Close",
    "velmora piano",
    "velmora FM electric piano",
    "velmora additive synthesis",
    "About",
    "Salamander Grand Piano V3 by Alexander Holm, licensed CC BY 3.0",
    "Open bundled NOTICE",
    "The operating system could not open this NOTICE file.",
    "Corvina 88-key performance keyboard",
    "Piano key",
    "idle",
    "sounding",
    "held",
    "sustained",
    "Notes",
    "Keys",
    "Volume",
    "Velocity",
    "VOL",
    "VEL",
    "Space",
    "Play",
    "FREE",
    "Privacy",
    "corvina.example",
    "4 Sound Engines",
    "Grand · Felt · FM EP · Glass",
    "88 Concert Keys",
    "Full acoustic span A0 — C8",
    "Keys · MIDI · Touch",
    "Low-latency desktop input",
    "Free Forever",
    "Complete app · No activation",
    "More from the studio",
    "Small tools for music and sound",
    "See all apps",
    "Made for players",
    "Choose a studio atmosphere or mirror your operating system.",
    "Display language across controls, tooltips, and diagnostics.",
    "Logical UI zoom for crisp typography on any screen.",
    "Smaller buffers feel tighter; larger buffers prevent glitches.",
    "Ultra Low",
    "Balanced",
    "Smooth",
    "Safe",
    "Live audio signal path",
    "Touch dynamics",
    "Keybed overlays",
    "Show A0 and C1–C8 pitch anchors on white keys.",
    "Show Z–M and Q–P typing guides on the keybed.",
    "Healthy",
    "Attention",
    {{
        {"Studio Grand", "Acoustic", "Balanced body, clear attack and a natural playing curve.", "Balanced"},
        {"Felt Room", "Intimate", "Soft transient and close, warm tone for quiet practice.", "Warm"},
        {"Classic EP", "Electric", "Velocity-responsive tine body from the velmora FM engine.", "Dynamic"},
        {"Glass Piano", "Creative", "Bright stretched partials with a long, shimmering tail.", "Luminous"},
    }},
    "Overview",
    "More apps",
    "All",
    "Audio",
    "Creative",
    "Tools",
    "Audio tools",
    "Creative tools",
    "Everyday tools",
    "Tuner",
    "A calm chromatic tuner",
    "Metronome",
    "Steady time with accents",
    "Recorder",
    "One-take audio sketches",
    "Scales",
    "Scale and chord trainer",
    "Pads",
    "Ambient pad generator",
    "Drums",
    "A pocket drum machine",
    "Sketch",
    "A quiet drawing canvas",
    "Palette",
    "Colour studies",
    "Notes",
    "Plain-text notes",
    "Timer",
    "Practice timer",
    "Clock",
    "A desk clock",
    "Visit the studio website",
};

// Until each language has its full translation the record starts from the
// English texts; the rows below are translated already.
struct Translated {
  // Filled by position, and since the members share one type, two swapped strings would compile
  // unnoticed. A value left out at the end becomes an empty view, which translate() copies over
  // the English text, so a word that stays the same, such as "ON" in Japanese, is still written
  // out.
  std::string_view tagline, keyboard_play_hint, theme_system, language_system, state_on, space_key,
      buffer_ultra_low, grand_name, about_title;
};

constexpr UiTexts translate(const Translated& t) {
  // Copies only the views, not the characters. They refer to string literals, which last as long
  // as the program, so the finished records never dangle.
  UiTexts r = kEnglish;
  r.tagline = t.tagline;
  r.keyboard_play_hint = t.keyboard_play_hint;
  r.theme_system = t.theme_system;
  r.language_system = t.language_system;
  r.state_on = t.state_on;
  r.space_key = t.space_key;
  r.buffer_ultra_low = t.buffer_ultra_low;
  // Only the name of the first patch is replaced. Its category, description and character stay
  // English, as do the other three patches.
  r.patches[0].name = t.grand_name;
  r.about_title = t.about_title;
  return r;
}

// The third and fourth values are equal here but remain separate fields, because other languages
// word the theme choice and the language choice differently, as Japanese does.
constexpr UiTexts kSimplifiedChinese = translate({"灵感一来，随时就能弹。", "Z–M · Q–P 弹奏音符", "跟随系统", "跟随系统",
                                                  "开启", "空格", "极低延迟", "录音室大钢琴", "关于 Corvina"});
constexpr UiTexts kTraditionalChinese = translate({"靈感一來，隨時就能彈。", "Z–M · Q–P 彈奏音符", "跟隨系統",
                                                   "跟隨系統", "開啟", "空白鍵", "極低延遲", "錄音室大鋼琴",
                                                   "關於 Corvina"});
constexpr UiTexts kJapanese = translate({"ひらめいた瞬間に、すぐ弾けるピアノ。", "Z–M · Q–P で演奏", "システム",
                                         "システム設定", "ON", "Space", "超低遅延", "スタジオグランド",
                                         "Corvina について"});
constexpr UiTexts kKorean = translate({"영감이 떠오르는 순간, 바로 연주하는 피아노.", "Z–M · Q–P 건반 연주", "시스템",
                                       "시스템 기본값", "ON", "Space", "초저지연", "스튜디오 그랜드", "Corvina 정보"});
constexpr UiTexts kGerman = translate({"Ein Klavier, sobald die Inspiration kommt.", "Z–M · Q–P spielen Noten",
                                       "System", "Systemsprache", "EIN", "Leertaste", "Ultrakurze Latenz",
                                       "Studio-Flügel", "Über Corvina"});
constexpr UiTexts kFrench = translate({"Un piano, dès que l’inspiration arrive.", "Z–M · Q–P jouent les notes",
                                       "Système", "Langue du système", "ACTIF", "Espace", "Ultra faible",
                                       "Grand Studio", "À propos de Corvina"});
constexpr UiTexts kSpanish = translate({"Un piano, en cuanto llega la inspiración.", "Z–M · Q–P tocan notas",
                                        "Sistema", "Idioma del sistema", "ON", "Espacio", "Ultra baja",
                                        "Gran Estudio", "Acerca de Corvina"});
constexpr UiTexts kPortuguese = translate({"Um piano, sempre que a inspiração chegar.", "Z–M · Q–P tocam notas",
                                           "Sistema", "Idioma do sistema", "ON", "Espaço", "Ultra baixa",
                                           "Grand Estúdio", "Sobre o Corvina"});
constexpr UiTexts kRussian = translate({"Фортепиано, как только приходит вдохновение.", "Z–M · Q–P играют ноты",
                                        "Системная", "Системный", "ВКЛ", "Пробел", "Мин. задержка",
                                        "Студийный рояль", "О Corvina"});

// Each record appears once, so the entry at i belongs to locale i + 1: Japanese is entry 3 and
// locale 4. Raising kLanguageCount without adding a pointer would leave a null entry, which
// text_code_point_ranges() would dereference.
constexpr std::array<const UiTexts*, kLanguageCount> kRecords = {
    &kEnglish, &kSimplifiedChinese, &kTraditionalChinese, &kJapanese, &kKorean,
    &kGerman,  &kFrench,            &kSpanish,            &kPortuguese, &kRussian};

// Indexed directly by locale, with English twice so that "system" needs no special case at lookup.
// The order after the first entry has to match kRecords, and a new language goes into both tables.
// A missing pointer would be null here too, and ui_texts_for() checks only the index.
constexpr std::array<const UiTexts*, kLanguageTableSize> kTable = {
    &kEnglish, &kEnglish, &kSimplifiedChinese, &kTraditionalChinese, &kJapanese, &kKorean,
    &kGerman,  &kFrench,  &kSpanish,           &kPortuguese,         &kRussian};

}  // namespace

// The reference is to static data, so it may be kept and stays valid after the locale changes. A
// negative number converted to the unsigned parameter becomes huge and so ends in the English
// fallback as well.
const UiTexts& ui_texts_for(std::size_t locale) {
  return locale < kTable.size() ? *kTable[locale] : kEnglish;
}

std::span<const UiTexts* const> all_ui_texts() { return kRecords; }

std::vector<std::uint32_t> text_code_point_ranges() {
  // The set does two jobs: it drops characters that repeat between texts and languages, and it
  // yields them in ascending order, which the merging below needs.
  std::set<std::uint32_t> points;
  for (const UiTexts* record : all_ui_texts()) {
    for (std::string_view field : record->fields()) {
      // The step is left out of the loop head because a character takes a varying number of bytes;
      // both paths in the body must advance i, or the loop would not end.
      for (std::size_t i = 0; i < field.size();) {
        const auto d = sync::utf8::decode(field, i);
        // Where no character can be decoded, one byte is passed over and decoding tries again at
        // the next, so a malformed text loses only its bad bytes and not what follows them.
        if (!d) {
          ++i;
          continue;
        }
        points.insert(std::uint32_t(d->scalar));
        i += d->length;
      }
    }
  }
  std::vector<std::uint32_t> ranges;
  for (std::uint32_t c : points) {
    // The last element is the end of the open range, so a point directly after it only moves that
    // end; any other point opens a new pair with itself as both ends. Points 65, 66, 67 and 90
    // give 65, 67, 90, 90. The test for empty has to come first, as back() needs an element.
    if (!ranges.empty() && ranges.back() + 1 == c) ranges.back() = c;
    else ranges.insert(ranges.end(), {c, c});
  }
  return ranges;
}

// Patches 0 and 1 share the default, and so does an index of 4 or more, so the caller gets a label
// for any number. The engine texts are not among those translate() replaces.
std::string_view engine_label(const UiTexts& texts, std::size_t patch) {
  switch (patch) {
    case 2: return texts.engine_fm_electric_piano;
    case 3: return texts.engine_additive;
    default: return texts.engine_piano;
  }
}

}  // namespace corvina::ui
