/*
 * Turns the sounding keys into what a display can draw: a curve, a chord name and a list of note
 * names. The curve sums one bump per key, or mixes the idle curves by patch weight when nothing
 * sounds. Chord naming folds the notes into a twelve-bit set, one bit per pitch class, and
 * compares it with a table after rotating it to each candidate root. Nothing is kept between
 * calls.
 */
#include "ui/stage/scope.hpp"

#include <algorithm>
#include <cmath>

#include "ui/keybed_layout.hpp"

namespace corvina::ui {

namespace {

// Chord roots and bass notes read the way players write them.
constexpr std::string_view kChordRootNames[12] = {"C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"};

// `set` has bit k for a note k semitones above the root, so bit 0 is always present. C, E and G on
// root C give 1 + 16 + 128 = 145, the first entry.
struct Quality {
  std::uint16_t set;
  std::string_view suffix;
};
constexpr Quality kQualities[] = {
    {145, "maj"}, {137, "min"}, {2193, "maj7"}, {1169, "7"}, {1161, "m7"},
    {161, "sus4"}, {133, "sus2"}, {73, "dim"}, {273, "aug"}, {657, "6"},
};

// Adding 12 keeps the remainder non-negative when k is below the root: with root 9, pitch class 0
// moves to (0 - 9 + 12) % 12 = 3.
std::uint16_t rotate_to(std::uint16_t set, int root) {
  std::uint16_t out = 0;
  for (int k = 0; k < 12; ++k)
    if (set & (1u << k)) out |= std::uint16_t(1u << ((k - root + 12) % 12));
  return out;
}

const Quality* match(std::uint16_t set, int root) {
  if (!(set & (1u << root))) return nullptr;
  const std::uint16_t rotated = rotate_to(set, root);
  for (const Quality& q : kQualities)
    if (q.set == rotated) return &q;
  return nullptr;
}

// The idle curve of each patch at t in 0..1.
float idle_curve(int patch, float t) {
  const float m = 6.2831855f * t;
  switch (patch) {
    case 0: return 0.22f + 0.44f * std::min(5.0f * t, 1.0f) * (1.0f - 0.55f * t) * (0.65f + 0.35f * std::fabs(std::sin(1.5f * m)));
    case 1: {
      const float d = 3.1f * (t - 0.38f);
      return 0.18f + 0.5f * std::exp(-d * d);
    }
    case 2: return 0.16f + 0.48f * (1.0f - 0.35f * t) * (0.5f + 0.5f * std::sin(2.5f * m + 0.5f * std::sin(5.0f * m)));
    default: return 0.2f + (0.5f + 0.5f * t) * 0.5f * (0.5f + 0.5f * std::sin(7.0f * m) * std::cos(3.0f * m));
  }
}

}  // namespace

namespace scope {

// Notes 21 to 108 spread over the full width. A key's bump falls to about a third roughly 7.6 keys
// away (87 / 11.5), and one held key at level 1 peaks at 0.14 + 0.72 = 0.86. Values are subtracted
// from the baseline because y grows downwards.
HarmonicTrace harmonic_trace(kit::Rect r, const std::vector<performance::SoundingKey>& keys,
                             const PatchWeights& weights) {
  HarmonicTrace trace;
  trace.baseline = r.max.y - 13.0f;
  trace.amplitude = std::max(trace.baseline - (r.min.y + 18.0f), 14.0f);
  trace.points.reserve(kTracePoints);
  for (std::size_t i = 0; i < kTracePoints; ++i) {
    const float t = float(i) / float(kTracePoints - 1);
    const float x = r.min.x + t * (r.max.x - r.min.x);
    float v;
    if (!keys.empty()) {
      float e = 0.14f;
      for (const auto& k : keys) {
        const float d = 11.5f * (t - float(k.note - 21) / 87.0f);
        e += std::clamp(k.level, 0.25f, 1.0f) * std::exp(-d * d) * (k.held ? 0.72f : 0.45f);
      }
      v = std::max(std::min(e, 0.95f), 0.05f);
    } else {
      v = 0.0f;
      for (int p = 0; p < 4; ++p)
        if (weights.w[p] > 0.0001f) v += weights.w[p] * idle_curve(p, t);
      v = std::clamp(v, 0.05f, 0.96f);
    }
    trace.points.push_back({x, trace.baseline - v * trace.amplitude});
  }
  return trace;
}

// Relies on the notes coming lowest first, as the front one is taken as the bass. Octave doublings
// collapse into one bit.
std::string chord_label(const performance::KeybedView& view, std::string_view fallback) {
  const auto notes = view.sounding_notes();
  if (notes.empty()) return std::string(fallback);
  if (notes.size() == 1) return stage::note_name(notes[0]);
  if (notes.size() == 2) return stage::note_name(notes[0]) + " · " + stage::note_name(notes[1]);
  std::uint16_t set = 0;
  for (auto n : notes) set |= std::uint16_t(1u << (n % 12));
  const int bass = notes.front() % 12;
  // The bass is tried as root first, which settles ambiguous sets: C E G A reads "C 6" over C but
  // "A m7" over A. Over E neither fits the bass, and the lowest pitch class that matches gives "C
  // 6 / E".
  if (const Quality* q = match(set, bass)) return std::string(kChordRootNames[bass]) + " " + std::string(q->suffix);
  for (int r = 0; r < 12; ++r) {
    if (r == bass) continue;
    if (const Quality* q = match(set, r))
      return std::string(kChordRootNames[r]) + " " + std::string(q->suffix) + " / " + std::string(kChordRootNames[bass]);
  }
  return stage::note_name(notes.front()) + " — " + stage::note_name(notes.back());
}

}  // namespace scope

namespace stage {

std::string note_name(std::uint8_t note) { return keybed::note_name(note); }

std::vector<std::string> collect_note_labels(const std::vector<performance::SoundingKey>& keys, std::size_t limit) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < keys.size() && i < limit; ++i) out.push_back(note_name(keys[i].note));
  return out;
}

// The idle span stops at octave 8: base 4 gives "C4–E6", base 7 gives "C7–E8".
std::string note_list_label(int base_octave, const std::vector<performance::SoundingKey>& keys) {
  if (keys.empty())
    return "88 · C" + std::to_string(base_octave) + "–E" + std::to_string(std::min(base_octave + 2, 8));
  std::string out;
  for (const auto& name : collect_note_labels(keys, 6)) {
    if (!out.empty()) out += " · ";
    out += name;
  }
  return out;
}

}  // namespace stage
}  // namespace corvina::ui
