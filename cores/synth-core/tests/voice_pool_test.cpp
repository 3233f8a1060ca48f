/*
 * Checks how a pool shares a fixed set of voices among notes: which voice a note takes, how the
 * pedal delays releases, and what bulk operations and lookups leave behind. A fake voice keeps
 * plain flags and call counts, so a test can end a sound by clearing a flag and detect a release
 * by comparing counts. The allocation rules run as tables of steps on a fresh pool, where each
 * step depends on the voices taken before it. The remaining tests call the pool directly for
 * identities, holds, start stamps and allocation-free operation.
 */
#include "synth/voice/voice_pool.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"

namespace corvina::synth {
namespace {

// A voice whose state the test drives directly.
struct FakeVoice {
  bool on = false;
  bool in_release = false;
  bool fading = false;
  std::uint8_t key = 0;
  int starts = 0;
  int releases = 0;
  int resets = 0;

  bool sounding() const { return on; }
  // Needs both flags: a voice that has finished after its release is silent, not released, and so
  // counts as free.
  bool released() const { return on && in_release; }
  // Clearing the release flag matters when a note takes over a voice that is still in its release.
  void start(std::uint8_t k, float, float) {
    on = true;
    in_release = false;
    key = k;
    ++starts;
  }
  // Counts calls and not changes of state, so releasing a voice twice would show up as 2.
  void release() {
    in_release = true;
    ++releases;
  }
  // Leaves the voice on, so a fading voice still counts as sounding.
  void begin_fade() { fading = true; }
  void reset() {
    // The count is saved because the assignment below wipes the whole struct; without it, a test
    // could not see that a reset had happened.
    int kept = resets + 1;
    *this = FakeVoice{};
    resets = kept;
  }
};

using Pool = VoicePool<FakeVoice>;

// The flag decides what a repeated key does: reuse the key's voice, or take another one for each
// note.
Pool make_pool(std::size_t n, bool per_note) { return Pool(std::vector<FakeVoice>(n), per_note); }

enum class Op { On, Off, Finish, Pedal };
struct Step {
  Op op;
  int arg;     // key, voice index (Finish) or pedal down (Pedal)
  int expect;  // On: voice started (-1 none); Off/Pedal: voice newly released (-1 none)
};
struct PoolCase {
  // Also becomes the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  std::size_t voices;
  bool new_voice_per_note;
  std::vector<Step> steps;
  friend void PrintTo(const PoolCase& c, std::ostream* os) { *os << c.name; }
};

class PoolAllocation : public ::testing::TestWithParam<PoolCase> {};

TEST_P(PoolAllocation, TakesTheExpectedVoices) {
  const PoolCase& c = GetParam();
  Pool pool = make_pool(c.voices, c.new_voice_per_note);
  for (std::size_t s = 0; s < c.steps.size(); ++s) {
    const Step& step = c.steps[s];
    // Note-offs and pedal moves are judged by their effect on the voices, so the release counts
    // are recorded before the step for comparison.
    std::vector<int> releases_before;
    for (auto& v : pool.voices()) releases_before.push_back(v.releases);
    int changed = -1;
    switch (step.op) {
      case Op::On: {
        auto index = pool.note_on(static_cast<std::uint8_t>(step.arg), 0.0f, 0.8f);
        changed = index ? static_cast<int>(*index) : -1;
        break;
      }
      case Op::Off:
        pool.note_off(static_cast<std::uint8_t>(step.arg));
        break;
      case Op::Finish:
        // Plays the part of a voice reaching the end of its sound. The step then skips the check,
        // so its expect value is not used.
        pool.voice(step.arg).on = false;
        continue;
      case Op::Pedal:
        pool.set_sustain(step.arg != 0);
        break;
    }
    if (step.op != Op::On) {
      int count = 0;
      for (std::size_t i = 0; i < pool.size(); ++i) {
        if (pool.voice(i).releases != releases_before[i]) {
          changed = static_cast<int>(i);
          ++count;
        }
      }
      // A step can name just one released voice. If two were released, the loop would keep the
      // higher index, and this check would report it.
      EXPECT_LE(count, 1) << c.name << " step " << s;
    }
    EXPECT_EQ(changed, step.expect) << c.name << " step " << s;
  }
}

// Order goes by start, not by end. With 60, 62 and 64 on voices 0 to 2, releasing 64 and then 62
// still gives voice 1 to the next note, because 62 started earlier. Likewise, of two finished
// voices the one started first is taken, even if it finished last. Pressing a pedal-held key again
// makes it key-held, so the later pedal up releases nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, PoolAllocation,
    ::testing::Values(
        PoolCase{"free_voices_in_order", 4, false,
                 {{Op::On, 60, 0}, {Op::On, 62, 1}, {Op::On, 64, 2}, {Op::On, 65, 3}}},
        PoolCase{"steals_oldest_sounding",
                 4,
                 false,
                 {{Op::On, 60, 0}, {Op::On, 62, 1}, {Op::On, 64, 2}, {Op::On, 65, 3}, {Op::On, 67, 0}, {Op::On, 69, 1}}},
        PoolCase{"steals_released_before_older_sounding",
                 4,
                 false,
                 {{Op::On, 60, 0}, {Op::On, 62, 1}, {Op::On, 64, 2}, {Op::On, 65, 3}, {Op::Off, 64, 2}, {Op::On, 67, 2}}},
        PoolCase{"oldest_released_among_released",
                 3,
                 false,
                 {{Op::On, 60, 0}, {Op::On, 62, 1}, {Op::On, 64, 2}, {Op::Off, 64, 2}, {Op::Off, 62, 1}, {Op::On, 67, 1}}},
        PoolCase{"free_voice_started_longest_ago",
                 2,
                 false,
                 {{Op::On, 60, 0}, {Op::On, 62, 1}, {Op::Finish, 1, 0}, {Op::Finish, 0, 0}, {Op::On, 64, 0}}},
        PoolCase{"free_before_released", 3, false, {{Op::On, 60, 0}, {Op::Off, 60, 0}, {Op::On, 62, 1}}},
        PoolCase{"reuses_the_keys_voice", 4, false, {{Op::On, 60, 0}, {Op::On, 62, 1}, {Op::On, 60, 0}}},
        PoolCase{"reuses_a_released_voice_of_the_key",
                 4,
                 false,
                 {{Op::On, 60, 0}, {Op::Off, 60, 0}, {Op::On, 60, 0}, {Op::Off, 60, 0}}},
        PoolCase{"new_voice_per_note_releases_newest",
                 4,
                 true,
                 {{Op::On, 60, 0}, {Op::On, 60, 1}, {Op::Off, 60, 1}, {Op::Off, 60, 0}, {Op::Off, 60, -1}}},
        PoolCase{"note_off_for_unplayed_key", 2, false, {{Op::On, 60, 0}, {Op::Off, 61, -1}}},
        PoolCase{"pedal_holds_then_reuse_takes_pedal_held_voice",
                 4,
                 false,
                 {{Op::Pedal, 1, -1}, {Op::On, 60, 0}, {Op::Off, 60, -1}, {Op::On, 60, 0}, {Op::Pedal, 0, -1}}},
        PoolCase{"pedal_up_releases_only_voices_no_longer_held",
                 4,
                 false,
                 {{Op::Pedal, 1, -1}, {Op::On, 60, 0}, {Op::On, 62, 1}, {Op::Off, 60, -1}, {Op::Pedal, 0, 0}}},
        PoolCase{"repeated_pedal_state_does_nothing",
                 2,
                 false,
                 {{Op::On, 60, 0}, {Op::Off, 60, 0}, {Op::Pedal, 0, -1}, {Op::Pedal, 1, -1}, {Op::Pedal, 1, -1}}},
        PoolCase{"empty_pool_ignores_notes", 0, false, {{Op::On, 60, -1}, {Op::Off, 60, -1}}}),
    [](const auto& info) { return info.param.name; });

TEST(VoicePool, KeySoundingCountsOnlyPlainVoices) {
  Pool pool = make_pool(4, false);
  pool.note_on(60, 0.0f, 1.0f);
  pool.note_on_identified(7, 62, 0.0f, 1.0f);
  EXPECT_TRUE(pool.key_sounding(60));
  EXPECT_FALSE(pool.key_sounding(62));
  EXPECT_EQ(pool.active_voice_count(), 2u);
  // An identified note never takes over the key's plain voice.
  auto index = pool.note_on_identified(8, 60, 0.0f, 1.0f);
  ASSERT_TRUE(index);
  EXPECT_EQ(*index, 2u);
}

TEST(VoicePool, BulkOperationsClearHoldsAndPedal) {
  Pool pool = make_pool(3, false);
  pool.set_sustain(true);
  pool.note_on(60, 0.0f, 1.0f);
  pool.note_on(62, 0.0f, 1.0f);
  pool.note_off(60);
  // Voice 0 is kept only by the pedal and voice 1 by its key; both get exactly one release, and
  // voice 2, never started, gets none.
  pool.release_all();
  EXPECT_FALSE(pool.sustain_down());
  EXPECT_EQ(pool.voice(0).releases, 1);
  EXPECT_EQ(pool.voice(1).releases, 1);
  EXPECT_EQ(pool.voice(2).releases, 0);
  EXPECT_EQ(pool.hold_of(1).key_held, 0);

  pool.set_sustain(true);
  // The fake voices are still on after their release, so voices 0 and 1 have something to fade.
  pool.silence_all();
  EXPECT_FALSE(pool.sustain_down());
  EXPECT_TRUE(pool.voice(0).fading);
  EXPECT_TRUE(pool.voice(1).fading);
  EXPECT_FALSE(pool.voice(2).fading) << "a silent voice has nothing to fade";
}

TEST(VoicePool, ResetStartsOverAtVoiceZero) {
  Pool pool = make_pool(4, false);
  // Eleven notes on four voices go round nearly three times and end on voice 2. Without the reset
  // the next note would go to voice 3, so getting voice 0 with stamp 1 shows that both the order
  // and the stamp counter start over.
  for (int k = 0; k < 11; ++k) pool.note_on(static_cast<std::uint8_t>(40 + k), 0.0f, 1.0f);
  pool.set_sustain(true);
  pool.reset();
  EXPECT_TRUE(pool.is_idle());
  EXPECT_FALSE(pool.sustain_down());
  for (std::size_t i = 0; i < pool.size(); ++i) {
    EXPECT_EQ(pool.voice(i).resets, 1);
    EXPECT_EQ(pool.stamp_of(i), 0u);
  }
  auto index = pool.note_on(70, 0.0f, 1.0f);
  ASSERT_TRUE(index);
  EXPECT_EQ(*index, 0u);
  EXPECT_EQ(pool.stamp_of(0), 1u);
}

TEST(VoicePool, VoiceForFindsNewestIndexAndIdentity) {
  Pool pool = make_pool(4, false);
  pool.note_on(60, 0.0f, 1.0f);
  pool.note_on_identified(42, 64, 0.0f, 1.0f);
  pool.note_on(67, 0.0f, 1.0f);
  // The voice stays on, so it remains the newest sounding one although its key is up.
  pool.note_off(67);

  auto newest = pool.voice_for(NewestSoundingVoice{});
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->index, 2u);
  EXPECT_EQ(newest->key, 67);
  EXPECT_TRUE(newest->released);

  auto by_identity = pool.voice_for(NoteIdentity{42});
  ASSERT_TRUE(by_identity);
  EXPECT_EQ(by_identity->index, 1u);
  EXPECT_EQ(by_identity->identity, std::optional<NoteIdentity>(42));
  EXPECT_FALSE(by_identity->released);

  EXPECT_FALSE(pool.voice_for(VoiceIndex{3})) << "voice 3 is silent";
  // An index past the end gives an empty result, just like a silent voice or an unknown identity.
  EXPECT_FALSE(pool.voice_for(VoiceIndex{9}));
  EXPECT_FALSE(pool.voice_for(NoteIdentity{5}));
  Pool empty = make_pool(0, false);
  EXPECT_FALSE(empty.voice_for(NewestSoundingVoice{}));
}

TEST(VoicePool, NoteOperationsDoNotAllocate) {
  Pool pool = make_pool(8, false);
  // Created after the pool, whose voice vector has to allocate.
  testing::AudioPathCounter counter;
  // Forty keys on eight voices make the pool steal, leaving keys 32 to 39. The note-offs and
  // release_key(3) below therefore also cover keys that have lost their voice.
  for (int k = 0; k < 40; ++k) pool.note_on(static_cast<std::uint8_t>(k), 0.0f, 1.0f);
  pool.set_sustain(true);
  for (int k = 0; k < 40; ++k) pool.note_off(static_cast<std::uint8_t>(k));
  pool.set_sustain(false);
  pool.release_key(3);
  (void)pool.voice_for(NewestSoundingVoice{});
  pool.release_all();
  pool.silence_all();
  pool.reset();
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

// The plan promises three voices and two are supplied, so construction must stop the process with
// this message. The death test runs it in a child process, and the other tests carry on.
TEST(VoicePoolDeathTest, PlanMustCountTheVoices) {
  EXPECT_DEATH(Pool(VoiceStoragePlan{3}, std::vector<FakeVoice>(2), false),
               "voice storage plan does not match the voice count");
}

}  // namespace
}  // namespace corvina::synth
