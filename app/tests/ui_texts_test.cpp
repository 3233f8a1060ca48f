// The application's text records: structure over all ten languages, the
// English record in its order, and the language table.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ui/texts.hpp"

using corvina::ui::all_ui_texts;
using corvina::ui::ui_texts_for;
using corvina::ui::UiTexts;

TEST(UiTexts, EveryRecordHasAllFieldsFilled) {
  ASSERT_EQ(all_ui_texts().size(), 10u);
  for (std::size_t lang = 0; lang < all_ui_texts().size(); ++lang) {
    const UiTexts& t = *all_ui_texts()[lang];
    auto fields = t.fields();
    ASSERT_EQ(fields.size(), 181u);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      EXPECT_FALSE(fields[i].empty()) << "language " << lang << " field " << i;
      EXPECT_EQ(fields[i].find("{}"), std::string_view::npos) << "language " << lang << " field " << i;
    }
  }
}

TEST(UiTexts, SharedAndUntranslatedWordsStayInEveryLanguage) {
  const UiTexts& en = ui_texts_for(1);
  for (const UiTexts* t : all_ui_texts()) {
    EXPECT_EQ(t->sample_set_credit, en.sample_set_credit);
    EXPECT_NE(t->patches[2].description.find("velmora"), std::string_view::npos);
    for (auto label : {t->engine_piano, t->engine_fm_electric_piano, t->engine_additive}) {
      EXPECT_NE(label.find("velmora"), std::string_view::npos) << label;
    }
    EXPECT_NE(t->keyboard_play_hint.find("Z–M · Q–P"), std::string_view::npos);
  }
}

TEST(UiTexts, EnglishFieldsSitAtTheirPositions) {
  auto f = ui_texts_for(1).fields();
  struct Case {
    std::size_t pos;
    std::string_view text;
  } cases[] = {
      {0, "A piano, whenever inspiration arrives."},
      {28, "CJK font support is unavailable. Install Noto Sans CJK, Microsoft YaHei, or PingFang."},
      {55, "Panic"},
      {65, "Z–M · Q–P play notes"},
      {82, "velmora piano"},
      {89, "Corvina 88-key performance keyboard"},
      {94, "sustained"},
      {103, "FREE"},
      {106, "4 Sound Engines"},
      {113, "Complete app · No activation"},
      {118, "Choose a studio atmosphere or mirror your operating system."},
      {132, "Attention"},
      {133, "Studio Grand"},
      {136, "Balanced"},
      {143, "Velocity-responsive tine body from the velmora FM engine."},
      {148, "Luminous"},
  };
  for (const auto& c : cases) EXPECT_EQ(f[c.pos], c.text) << c.pos;
}

TEST(UiTexts, LanguageTableAndDistinctTranslations) {
  EXPECT_EQ(&ui_texts_for(0), &ui_texts_for(1));  // "system" shows English
  EXPECT_EQ(&ui_texts_for(99), &ui_texts_for(1));
  std::set<const UiTexts*> records;
  for (std::size_t i = 1; i <= 10; ++i) {
    records.insert(&ui_texts_for(i));
    EXPECT_EQ(&ui_texts_for(i), all_ui_texts()[i - 1]);
  }
  EXPECT_EQ(records.size(), 10u);
  EXPECT_EQ(ui_texts_for(2).tagline, "灵感一来，随时就能弹。");
  EXPECT_EQ(ui_texts_for(6).space_key, "Leertaste");
  EXPECT_EQ(ui_texts_for(10).patches[0].name, "Студийный рояль");
  // The theme's and the language's "System" differ where the languages differ.
  EXPECT_NE(ui_texts_for(4).theme_system, ui_texts_for(4).language_system);
  EXPECT_EQ(ui_texts_for(4).about_title, "Corvina について");
}
