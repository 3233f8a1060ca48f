#include "texts/text_catalog.hpp"

#include <array>

#include "toolkit/context.hpp"

namespace corvina::kit {

namespace {

constexpr std::size_t kLanguages = 10;

// One row per key, its texts by KitLanguage value; an empty text is one not
// written yet (the lookup falls back to English for it).
struct Row {
  std::string_view key;
  std::array<std::string_view, kLanguages> texts;
};

constexpr Row kRows[] = {
    {"window.close", {"Close"}},
    {"window.minimize", {"Minimize"}},
    {"window.maximize", {"Maximize"}},
    {"window.restore", {"Restore"}},
    {"search.placeholder", {"Search…"}},
    {"select.prompt",
     {"Select…", "请选择…", "請選擇…", "選択…", "선택…", "Auswählen…", "Sélectionner…", "Seleccionar…", "Selecionar…", "Выбрать…"}},
    {"select.empty",
     {"No matching options", "没有匹配的选项", "沒有符合的選項", "一致する選択肢がありません", "일치하는 항목이 없습니다", "Keine passenden Optionen", "Aucune option correspondante", "No hay opciones coincidentes", "Nenhuma opção correspondente", "Нет подходящих вариантов"}},
    {"search.clear",
     {"Clear search", "清除搜索", "清除搜尋", "検索をクリア", "검색 지우기", "Suche löschen", "Effacer la recherche", "Borrar búsqueda", "Limpar pesquisa", "Очистить поиск"}},
    {"password.show", {"Show password"}},
    {"password.hide", {"Hide password"}},
    {"value.decrease", {"Decrease value"}},
    {"value.increase", {"Increase value"}},
    {"value.edit_hint", {"Click the number to type a value. Drag to adjust, or hold Shift while dragging for finer control."}},
    {"page.previous", {"Previous page"}},
    {"page.next", {"Next page"}},
    {"page.summary", {"{start}–{end} of {total}"}},
    {"page.empty", {"No items"}},
    {"notification.dismiss", {"Dismiss notification"}},
    {"gain.input", {"IN dB"}},
    {"gain.output", {"OUT dB"}},
    {"waveform.preview", {"Preview waveform"}},
    {"action.cancel", {"Cancel"}},
    {"action.save", {"Save"}},
    {"action.apply", {"Apply"}},
    {"action.reset", {"Reset"}},
    {"appearance.light", {"Light"}},
    {"appearance.dark", {"Dark"}},
    {"appearance.system", {"System"}},
    {"density.compact", {"Compact"}},
    {"density.comfortable", {"Comfortable"}},
    {"language.label", {"Language"}},
    {"action.retry", {"Retry"}},
    {"action.copy", {"Copy"}},
    {"bar.prompt", {"Printed bar number…"}},
    {"bar.empty", {"No bar with that number"}},
    {"bar.go", {"Go to bar"}},
    {"bar.pass", {"Pass {pass} of {count}"}},
    {"search.result.one", {"{count} result"}},
    {"search.result.other", {"{count} results"}},
    {"command.search", {"Search commands…"}},
    {"command.empty", {"No commands found"}},
    {"command.navigate", {"Navigate"}},
    {"command.run", {"Run"}},
    {"command.count.one", {"{count} command"}},
    {"command.count.few", {"{count} commands"}},
    {"command.count.many", {"{count} commands"}},
    {"command.count.other", {"{count} commands"}},
    {"keyboard.escape", {"Esc"}},
    {"zoom.in", {"Zoom in"}},
    {"zoom.out", {"Zoom out"}},
    {"keyboard.space", {"Space"}},
    {"keyboard.enter", {"Enter"}},
    {"table.row", {"Row {number}"}},
    {"sparkline.label", {"Sparkline"}},
    {"sparkline.summary", {"Latest: {latest}  (min {min} · max {max})"}},
    {"settings.title", {"Settings"}},
    {"settings.open", {"Settings…"}},
    {"appearance.label", {"Appearance"}},
    {"appearance.system_hint", {"System follows your desktop appearance."}},
    {"menu.file", {"File"}},
    {"menu.edit", {"Edit"}},
    {"menu.help", {"Help"}},
    {"menu.play", {"Play"}},
    {"action.open", {"Open…"}},
    {"action.quit", {"Quit"}},
    {"settings.remembered", {"{product} opens this way next time."}},
    {"settings.save_failed", {"This machine would not keep the choice, so {product} opens the way it did before."}},
    {"settings.preferences", {"Preferences…"}},
    {"action.choose_file", {"Choose a file"}},
    {"action.start_empty", {"Start empty"}},
    {"action.undo", {"Undo"}},
    {"action.redo", {"Redo"}},
    {"action.cut", {"Cut"}},
    {"action.duplicate", {"Duplicate"}},
    {"about.title", {"About {product}"}},
    {"about.version", {"Version {version}"}},
    {"about.notices", {"Third-party notices"}},
    {"transport.pause", {"Pause"}},
    {"transport.stop", {"Stop"}},
    {"transport.replay", {"Play again"}},
    {"roll.select", {"Select"}},
    {"roll.draw", {"Draw"}},
    {"roll.snap", {"Snap"}},
    {"roll.fit", {"Time: Fit"}},
    {"roll.beats", {"Beats"}},
    {"roll.time", {"Time"}},
    {"roll.velocity", {"Velocity"}},
    {"transport.play", {"Play"}},
    {"transport.listen", {"Listen"}},
    {"transport.cancel_start", {"Cancel playback while the audio output opens (Space)"}},
    {"transport.starting", {"Starting..."}},
    {"transport.rewind", {"Rewind"}},
    {"transport.space", {"Play or pause (Space)"}},
    {"edit.keep", {"Keep editing"}},
    {"edit.save_continue", {"Save and continue"}},
    {"edit.discard", {"Discard edits"}},
    {"edit.finishing", {"Finishing save"}},
    {"edit.wait_save", {"Wait for the save to finish, or return to the editor."}},
    {"file.all", {"All files"}},
    {"roll.tools", {"Select/Move notes or Draw notes directly on the grid"}},
    {"roll.snap_hint", {"Note grid division (hold Alt while dragging to bypass)"}},
    {"roll.zoom_out", {"Zoom out time (Ctrl+Scroll)"}},
    {"roll.zoom_in", {"Zoom in time (Ctrl+Scroll)"}},
    {"roll.reset_zoom", {"Reset horizontal & vertical zoom"}},
    {"roll.frame", {"Zoom to selected notes (F)"}},
    {"roll.shorter", {"Shorter pitch rows (Alt+Scroll)"}},
    {"roll.taller", {"Taller pitch rows (Alt+Scroll)"}},
    {"roll.view_hint", {"Ctrl+Scroll zoom · Drag to pan · Dbl-click seek"}},
    {"roll.draw_hint", {"Drag to paint · Right-click delete · Alt free"}},
    {"roll.select_hint", {"Drag to select · Shift adds · Middle drag pans"}},
    {"roll.edit_hint", {"Ctrl+Scroll zoom · Dbl-click add · Alt free"}},
    {"roll.pan", {"Pan visible window"}},
    {"roll.show_beats", {"Show quarter-note beats"}},
    {"roll.show_time", {"Show elapsed time"}},
    {"roll.cue", {"Click or drag to set the playhead"}},
    {"roll.show_velocity", {"Show note velocities"}},
    {"roll.hide_velocity", {"Hide note velocities"}},
    {"roll.off", {"Off"}},
    {"roll.qtrip", {"1/4 triplet"}},
    {"roll.etrip", {"1/8 triplet"}},
    {"roll.strip", {"1/16 triplet"}},
};
constexpr std::size_t kKeys = std::size(kRows);

template <std::size_t L>
constexpr std::array<TextEntry, kKeys> make_table() {
  std::array<TextEntry, kKeys> t{};
  for (std::size_t i = 0; i < kKeys; ++i) {
    t[i].key = kRows[i].key;
    if (!kRows[i].texts[L].empty()) t[i].text = kRows[i].texts[L];
  }
  return t;
}

constexpr auto kEnglish = make_table<0>();
constexpr auto k1 = make_table<1>();
constexpr auto k2 = make_table<2>();
constexpr auto k3 = make_table<3>();
constexpr auto k4 = make_table<4>();
constexpr auto k5 = make_table<5>();
constexpr auto k6 = make_table<6>();
constexpr auto k7 = make_table<7>();
constexpr auto k8 = make_table<8>();
constexpr auto k9 = make_table<9>();

const TranslatedTable kTranslated[] = {
    {k1, kKeys, KitLanguage::SimplifiedChinese}, {k2, kKeys, KitLanguage::TraditionalChinese},
    {k3, kKeys, KitLanguage::Japanese},          {k4, kKeys, KitLanguage::Korean},
    {k5, kKeys, KitLanguage::German},            {k6, kKeys, KitLanguage::French},
    {k7, kKeys, KitLanguage::Spanish},           {k8, kKeys, KitLanguage::PortugueseBrazil},
    {k9, kKeys, KitLanguage::Russian},
};

const TextEntry* find(std::span<const TextEntry> table, std::string_view key) {
  for (const TextEntry& e : table)
    if (e.key == key) return &e;
  return nullptr;
}

}  // namespace

KitLanguage active_kit_language(const Context& ctx) {
  const KitLanguage* stored = ctx.memory().get_temp<KitLanguage>(Id::make(kActiveLanguageKey));
  return stored ? *stored : kNoKitLanguage;
}

std::span<const TextEntry> TextCatalog::english() { return kEnglish; }
std::span<const TranslatedTable> TextCatalog::translated() { return kTranslated; }

std::string_view TextCatalog::text(std::string_view key) const {
  if (active_ != KitLanguage::English) {
    for (const TranslatedTable& t : kTranslated) {
      if (t.language != active_) continue;
      if (const TextEntry* e = find(t.entries.first(t.entry_count), key); e && e->text) return *e->text;
      break;
    }
  }
  if (const TextEntry* e = find(kEnglish, key)) return e->text ? *e->text : key;
  return key;
}

}  // namespace corvina::kit
