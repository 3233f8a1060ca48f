// The node parameter catalogue: one static descriptor list per node kind.
//
// Sections:
//   1. the per-kind tables (counted kinds hold their fixed rows and the rows
//      of member 0, which the builders repeat per member);
//   2. the counted catalogues, built at compile time for every count;
//   3. kind names and settings;
//   4. catalogue and slot lookup.
#include <array>
#include <cstddef>

#include "synth/node_kind.hpp"

namespace corvina::synth {

namespace {

// ---- 1. tables ------------------------------------------------------------
constexpr ParameterSpec kOscillator[] = {
    {"Frequency ratio", 0.0f, 64.0f, 1.0f, 5.0f, {0, 0}, ParameterUnit::kPlain, 0},
    {"Transpose", -96.0f, 96.0f, 0.0f, 5.0f, {1, 0}, ParameterUnit::kSemitones, 0},
    {"Fine tune", -1200.0f, 1200.0f, 0.0f, 5.0f, {2, 0}, ParameterUnit::kCents, 0},
    {"Level", 0.0f, 4.0f, 1.0f, 10.0f, {3, 0}, ParameterUnit::kPlain, 0},
    {"Pulse width", 0.05f, 0.95f, 0.5f, 5.0f, {4, 0}, ParameterUnit::kPlain, 0},
    {"Note start phase", 0.0f, 1.0f, 0.0f, 0.0f, {7, 0}, ParameterUnit::kCycles, 0},
    {"Restart phase on note", 0.0f, 1.0f, 0.0f, 0.0f, {8, 0}, ParameterUnit::kChoice, 2},
};
// Row order is the slot order: this kind is looked up by position through first_match, so
// inserting or moving a row renumbers what follows it. Kind 6 therefore sits at slot 14, after the
// sync rows, although its number is low. Sync mode starts at 1 here, while the multi-wave table
// starts the same kind at 0.
constexpr ParameterSpec kSyncOscillator[] = {
    {"Frequency ratio", 0.0f, 64.0f, 1.0f, 5.0f, {0, 0}, ParameterUnit::kPlain, 0},
    {"Transpose", -96.0f, 96.0f, 0.0f, 5.0f, {1, 0}, ParameterUnit::kSemitones, 0},
    {"Fine tune", -1200.0f, 1200.0f, 0.0f, 5.0f, {2, 0}, ParameterUnit::kCents, 0},
    {"Level", 0.0f, 4.0f, 1.0f, 10.0f, {3, 0}, ParameterUnit::kPlain, 0},
    {"Pulse width", 0.05f, 0.95f, 0.5f, 5.0f, {4, 0}, ParameterUnit::kPlain, 0},
    {"Note start phase", 0.0f, 1.0f, 0.0f, 0.0f, {7, 0}, ParameterUnit::kCycles, 0},
    {"Restart both phases on note", 0.0f, 1.0f, 1.0f, 0.0f, {8, 0}, ParameterUnit::kChoice, 2},
    {"Following frequency ratio", 0.0f, 64.0f, 2.5f, 5.0f, {160, 0}, ParameterUnit::kPlain, 0},
    {"Following transpose", -96.0f, 96.0f, 0.0f, 5.0f, {161, 0}, ParameterUnit::kSemitones, 0},
    {"Following fine tune", -1200.0f, 1200.0f, 0.0f, 5.0f, {162, 0}, ParameterUnit::kCents, 0},
    {"Following note start phase", 0.0f, 1.0f, 0.0f, 0.0f, {163, 0}, ParameterUnit::kCycles, 0},
    {"Sync mode: free / hard / reverse / soft", 0.0f, 3.0f, 1.0f, 0.0f, {168, 0}, ParameterUnit::kChoice, 2},
    {"Sync reset/pull target", 0.0f, 1.0f, 0.0f, 5.0f, {169, 0}, ParameterUnit::kCycles, 0},
    {"Soft circular phase pull", 0.0f, 1.0f, 1.0f, 5.0f, {170, 0}, ParameterUnit::kPlain, 0},
    {"Following read phase modulation index", 0.0f, 64.0f, 0.0f, 5.0f, {6, 0}, ParameterUnit::kPmIndex, 0},
};
// Kinds 164 to 167 tune the sync clock, where the sync oscillator has 160 to 163 for its following
// phase. Kinds 168, 169 and 170 are shared with that table, but the sync mode default is 0 here,
// so a new node starts in the free mode.
constexpr ParameterSpec kMultiWaveOscillator[] = {
    {"Frequency ratio", 0.0f, 64.0f, 1.0f, 5.0f, {0, 0}, ParameterUnit::kPlain, 0},
    {"Transpose", -96.0f, 96.0f, 0.0f, 5.0f, {1, 0}, ParameterUnit::kSemitones, 0},
    {"Fine tune", -1200.0f, 1200.0f, 0.0f, 5.0f, {2, 0}, ParameterUnit::kCents, 0},
    {"Level", 0.0f, 4.0f, 1.0f, 10.0f, {3, 0}, ParameterUnit::kPlain, 0},
    {"Pulse width", 0.05f, 0.95f, 0.5f, 5.0f, {4, 0}, ParameterUnit::kPlain, 0},
    {"Note start phase", 0.0f, 1.0f, 0.0f, 0.0f, {7, 0}, ParameterUnit::kCycles, 0},
    {"Restart audible and sync phases on note", 0.0f, 1.0f, 1.0f, 0.0f, {8, 0}, ParameterUnit::kChoice, 2},
    {"Sync clock frequency ratio", 0.0f, 64.0f, 1.0f, 5.0f, {164, 0}, ParameterUnit::kPlain, 0},
    {"Sync clock transpose", -96.0f, 96.0f, 0.0f, 5.0f, {165, 0}, ParameterUnit::kSemitones, 0},
    {"Sync clock fine tune", -1200.0f, 1200.0f, 0.0f, 5.0f, {166, 0}, ParameterUnit::kCents, 0},
    {"Sync clock note start phase", 0.0f, 1.0f, 0.0f, 0.0f, {167, 0}, ParameterUnit::kCycles, 0},
    {"Sync mode: free / hard / reverse / soft", 0.0f, 3.0f, 0.0f, 0.0f, {168, 0}, ParameterUnit::kChoice, 2},
    {"Audible sync reset/pull target", 0.0f, 1.0f, 0.0f, 5.0f, {169, 0}, ParameterUnit::kCycles, 0},
    {"Soft circular phase pull", 0.0f, 1.0f, 1.0f, 5.0f, {170, 0}, ParameterUnit::kPlain, 0},
    {"Audible read phase modulation index", 0.0f, 64.0f, 0.0f, 5.0f, {6, 0}, ParameterUnit::kPmIndex, 0},
};
// A kind number does not fix a unit or range across tables. Kind 21 is a plain drive of 0 to 32
// here but decibels in the ladder filter, and kind 154 is a strictly positive fold threshold here
// but a signed trigger threshold in the sequencers. Read the limits from the spec of the node at
// hand, not from the kind alone.
constexpr ParameterSpec kWavefolder[] = {
    {"Fold drive", 0.0f, 32.0f, 2.0f, 5.0f, {21, 0}, ParameterUnit::kPlain, 0},
    {"Input bias", -8.0f, 8.0f, 0.0f, 5.0f, {66, 0}, ParameterUnit::kPlain, 0},
    {"Fold threshold", 0.01f, 4.0f, 1.0f, 5.0f, {154, 0}, ParameterUnit::kPlain, 1},
    {"Aligned dry / folded mix", 0.0f, 1.0f, 1.0f, 5.0f, {32, 0}, ParameterUnit::kPlain, 0},
    {"Output gain", -4.0f, 4.0f, 1.0f, 10.0f, {25, 0}, ParameterUnit::kPlain, 0},
    {"Output offset", -4.0f, 4.0f, 0.0f, 10.0f, {10, 0}, ParameterUnit::kPlain, 0},
    {"Reset folding history on note", 0.0f, 1.0f, 1.0f, 0.0f, {8, 0}, ParameterUnit::kChoice, 2},
};
// Used when the selector byte is 0. It matches kCombDecay row for row except at slot 3, which
// holds kind 17 here and kind 19 there, so the other parameters keep their slots when the mode
// changes. The feedback limits stop just short of magnitude 1, the point at which a plain feedback
// loop no longer decays.
constexpr ParameterSpec kCombFeedback[] = {
    {"Fundamental ratio", 0.0f, 64.0f, 1.0f, 5.0f, {0, 0}, ParameterUnit::kPlain, 0},
    {"Transpose", -96.0f, 96.0f, 0.0f, 5.0f, {1, 0}, ParameterUnit::kSemitones, 0},
    {"Fine tune", -1200.0f, 1200.0f, 0.0f, 5.0f, {2, 0}, ParameterUnit::kCents, 0},
    {"Signed loop feedback", -0.999999f, 0.999999f, 0.8f, 5.0f, {17, 0}, ParameterUnit::kPlain, 0},
    {"Loop damping memory", 0.0f, 0.95f, 0.25f, 5.0f, {18, 0}, ParameterUnit::kPlain, 0},
    {"Excitation gain", 0.0f, 4.0f, 1.0f, 10.0f, {26, 0}, ParameterUnit::kPlain, 0},
    {"Output gain", -4.0f, 4.0f, 1.0f, 10.0f, {25, 0}, ParameterUnit::kPlain, 0},
    {"Dry/resonant mix", 0.0f, 1.0f, 1.0f, 10.0f, {32, 0}, ParameterUnit::kPlain, 0},
    {"Clear resonance on note", 0.0f, 1.0f, 1.0f, 0.0f, {8, 0}, ParameterUnit::kChoice, 2},
};
// Used for a nonzero selector byte. Slot 3 is a decay time in milliseconds with a minimum of 50,
// so it can never be zero. Any edit to the other eight rows belongs in kCombFeedback as well, or
// the two modes stop agreeing on slots and ranges.
constexpr ParameterSpec kCombDecay[] = {
    {"Fundamental ratio", 0.0f, 64.0f, 1.0f, 5.0f, {0, 0}, ParameterUnit::kPlain, 0},
    {"Transpose", -96.0f, 96.0f, 0.0f, 5.0f, {1, 0}, ParameterUnit::kSemitones, 0},
    {"Fine tune", -1200.0f, 1200.0f, 0.0f, 5.0f, {2, 0}, ParameterUnit::kCents, 0},
    {"Fundamental decay target", 50.0f, 60000.0f, 1000.0f, 10.0f, {19, 0}, ParameterUnit::kMilliseconds, 1},
    {"Loop damping memory", 0.0f, 0.95f, 0.25f, 5.0f, {18, 0}, ParameterUnit::kPlain, 0},
    {"Excitation gain", 0.0f, 4.0f, 1.0f, 10.0f, {26, 0}, ParameterUnit::kPlain, 0},
    {"Output gain", -4.0f, 4.0f, 1.0f, 10.0f, {25, 0}, ParameterUnit::kPlain, 0},
    {"Dry/resonant mix", 0.0f, 1.0f, 1.0f, 10.0f, {32, 0}, ParameterUnit::kPlain, 0},
    {"Clear resonance on note", 0.0f, 1.0f, 1.0f, 0.0f, {8, 0}, ParameterUnit::kChoice, 2},
};
// The first 11 rows are fixed and the last 6, kinds 185 to 190, describe one oscillator and are
// repeated per member. That split is restated as the <11, 6, 16> arguments of kUnisonAll and in
// the length given by parameter_catalog, so adding a row means changing those numbers too.
constexpr ParameterSpec kUnison[] = {
    {"Frequency ratio", 0.0f, 64.0f, 1.0f, 5.0f, {0, 0}, ParameterUnit::kPlain, 0},
    {"Transpose", -96.0f, 96.0f, 0.0f, 5.0f, {1, 0}, ParameterUnit::kSemitones, 0},
    {"Fine tune", -1200.0f, 1200.0f, 0.0f, 5.0f, {2, 0}, ParameterUnit::kCents, 0},
    {"Level", 0.0f, 4.0f, 1.0f, 10.0f, {3, 0}, ParameterUnit::kPlain, 0},
    {"Pulse width", 0.05f, 0.95f, 0.5f, 5.0f, {4, 0}, ParameterUnit::kPlain, 0},
    {"Note start phase", 0.0f, 1.0f, 0.0f, 0.0f, {7, 0}, ParameterUnit::kCycles, 0},
    {"Restart phase on note", 0.0f, 1.0f, 0.0f, 0.0f, {8, 0}, ParameterUnit::kChoice, 2},
    {"Outer unison detune", 0.0f, 2400.0f, 15.0f, 5.0f, {137, 0}, ParameterUnit::kCents, 0},
    {"Symmetric stereo spread", 0.0f, 1.0f, 0.6f, 10.0f, {138, 0}, ParameterUnit::kPlain, 0},
    {"Restart phase span", 0.0f, 1.0f, 0.0f, 0.0f, {139, 0}, ParameterUnit::kCycles, 0},
    {"Count gain normalization exponent", 0.0f, 1.0f, 1.0f, 10.0f, {140, 0}, ParameterUnit::kPlain, 0},
    {"Oscillator frequency ratio", 0.0f, 64.0f, 1.0f, 5.0f, {185, 0}, ParameterUnit::kPlain, 0},
    {"Oscillator fine tune", -2400.0f, 2400.0f, 0.0f, 5.0f, {186, 0}, ParameterUnit::kCents, 0},
    {"Oscillator signed level", -4.0f, 4.0f, 1.0f, 10.0f, {187, 0}, ParameterUnit::kPlain, 0},
    {"Oscillator pan offset", -1.0f, 1.0f, 0.0f, 10.0f, {188, 0}, ParameterUnit::kPlain, 0},
    {"Oscillator restart phase offset", -1.0f, 1.0f, 0.0f, 0.0f, {189, 0}, ParameterUnit::kCycles, 0},
    {"Oscillator pulse width offset", -0.45f, 0.45f, 0.0f, 5.0f, {190, 0}, ParameterUnit::kPlain, 0},
};
// These seven rows are the same as the fixed rows that open the additive and spectral morph
// tables, so kinds 0, 1, 2, 3, 6, 7 and 8 have slots 0 to 6 in each of the three.
constexpr ParameterSpec kFmOperator[] = {
    {"Frequency ratio", 0.0f, 64.0f, 1.0f, 5.0f, {0, 0}, ParameterUnit::kPlain, 0},
    {"Transpose", -96.0f, 96.0f, 0.0f, 5.0f, {1, 0}, ParameterUnit::kSemitones, 0},
    {"Fine tune", -1200.0f, 1200.0f, 0.0f, 5.0f, {2, 0}, ParameterUnit::kCents, 0},
    {"Level", 0.0f, 4.0f, 1.0f, 10.0f, {3, 0}, ParameterUnit::kPlain, 0},
    {"Phase modulation index", 0.0f, 64.0f, 1.0f, 5.0f, {6, 0}, ParameterUnit::kPmIndex, 0},
    {"Note start phase", 0.0f, 1.0f, 0.0f, 0.0f, {7, 0}, ParameterUnit::kCycles, 0},
    {"Restart phase on note", 0.0f, 1.0f, 0.0f, 0.0f, {8, 0}, ParameterUnit::kChoice, 2},
};
// Seven fixed rows are followed by 14 rows for one partial, kinds 171 to 184. The defaults of
// kinds 171 and 172 shown here hold only for partial 0, because the builder of kAdditiveAll
// replaces them for the later partials. Each partial carries its own complete envelope.
constexpr ParameterSpec kAdditive[] = {
    {"Frequency ratio", 0.0f, 64.0f, 1.0f, 5.0f, {0, 0}, ParameterUnit::kPlain, 0},
    {"Transpose", -96.0f, 96.0f, 0.0f, 5.0f, {1, 0}, ParameterUnit::kSemitones, 0},
    {"Fine tune", -1200.0f, 1200.0f, 0.0f, 5.0f, {2, 0}, ParameterUnit::kCents, 0},
    {"Level", 0.0f, 4.0f, 1.0f, 10.0f, {3, 0}, ParameterUnit::kPlain, 0},
    {"Phase modulation index", 0.0f, 64.0f, 1.0f, 5.0f, {6, 0}, ParameterUnit::kPmIndex, 0},
    {"Note start phase", 0.0f, 1.0f, 0.0f, 0.0f, {7, 0}, ParameterUnit::kCycles, 0},
    {"Restart phase on note", 0.0f, 1.0f, 0.0f, 0.0f, {8, 0}, ParameterUnit::kChoice, 2},
    {"Partial frequency ratio", 0.0f, 64.0f, 1.0f, 5.0f, {171, 0}, ParameterUnit::kPlain, 0},
    {"Partial signed level", -4.0f, 4.0f, 1.0f, 10.0f, {172, 0}, ParameterUnit::kPlain, 0},
    {"Partial phase offset", -1.0f, 1.0f, 0.0f, 5.0f, {173, 0}, ParameterUnit::kCycles, 0},
    {"Partial envelope amount", 0.0f, 1.0f, 0.0f, 5.0f, {174, 0}, ParameterUnit::kPlain, 0},
    {"Delay", 0.0f, 20000.0f, 0.0f, 0.0f, {175, 0}, ParameterUnit::kMilliseconds, 0},
    {"Attack", 0.0f, 20000.0f, 5.0f, 0.0f, {176, 0}, ParameterUnit::kMilliseconds, 0},
    {"Hold", 0.0f, 20000.0f, 0.0f, 0.0f, {177, 0}, ParameterUnit::kMilliseconds, 0},
    {"Decay", 0.0f, 20000.0f, 150.0f, 0.0f, {178, 0}, ParameterUnit::kMilliseconds, 0},
    {"Sustain", 0.0f, 1.0f, 0.7f, 0.0f, {179, 0}, ParameterUnit::kPlain, 0},
    {"Release", 0.0f, 30000.0f, 250.0f, 0.0f, {180, 0}, ParameterUnit::kMilliseconds, 0},
    {"Attack curvature", -8.0f, 8.0f, 0.0f, 5.0f, {181, 0}, ParameterUnit::kPlain, 0},
    {"Decay curvature", -8.0f, 8.0f, 0.0f, 5.0f, {182, 0}, ParameterUnit::kPlain, 0},
    {"Release curvature", -8.0f, 8.0f, 0.0f, 5.0f, {183, 0}, ParameterUnit::kPlain, 0},
    {"Reset envelope level on gate", 0.0f, 1.0f, 0.0f, 0.0f, {184, 0}, ParameterUnit::kChoice, 2},
};
// Kind 6 is the last row, at slot 7, while the FM operator has it at slot 4. Code that keeps slots
// must therefore look them up per node kind rather than reuse a number from another table.
constexpr ParameterSpec kWavetable[] = {
    {"Frequency ratio", 0.0f, 64.0f, 1.0f, 5.0f, {0, 0}, ParameterUnit::kPlain, 0},
    {"Transpose", -96.0f, 96.0f, 0.0f, 5.0f, {1, 0}, ParameterUnit::kSemitones, 0},
    {"Fine tune", -1200.0f, 1200.0f, 0.0f, 5.0f, {2, 0}, ParameterUnit::kCents, 0},
    {"Level", 0.0f, 4.0f, 1.0f, 10.0f, {3, 0}, ParameterUnit::kPlain, 0},
    {"Frame position", 0.0f, 1.0f, 0.0f, 10.0f, {5, 0}, ParameterUnit::kPlain, 0},
    {"Note start phase", 0.0f, 1.0f, 0.0f, 0.0f, {7, 0}, ParameterUnit::kCycles, 0},
    {"Restart phase on note", 0.0f, 1.0f, 0.0f, 0.0f, {8, 0}, ParameterUnit::kChoice, 2},
    {"Phase modulation index", 0.0f, 64.0f, 1.0f, 5.0f, {6, 0}, ParameterUnit::kPmIndex, 0},
};
// Depth reuses kind 3, the number other tables use for Level, and is limited to 1 instead of 4.
// With depth at 1 and offset at 0 by default, neither setting alters the swing of a new node.
constexpr ParameterSpec kLfo[] = {
    {"Rate", 0.0f, 40.0f, 1.0f, 5.0f, {9, 0}, ParameterUnit::kHertz, 0},
    {"Depth", 0.0f, 1.0f, 1.0f, 10.0f, {3, 0}, ParameterUnit::kPlain, 0},
    {"Offset", -1.0f, 1.0f, 0.0f, 10.0f, {10, 0}, ParameterUnit::kPlain, 0},
    {"Restart on note", 0.0f, 1.0f, 0.0f, 0.0f, {8, 0}, ParameterUnit::kChoice, 2},
};
// The stage times have nonzero minimums of 0.5, 1 and 2 ms. The contour envelope uses the same
// kinds 11, 12 and 14 but lets them reach 0, so a value that is valid there can lie below the
// range here.
constexpr ParameterSpec kEnvelope[] = {
    {"Attack", 0.5f, 20000.0f, 5.0f, 0.0f, {11, 0}, ParameterUnit::kMilliseconds, 1},
    {"Decay", 1.0f, 20000.0f, 150.0f, 0.0f, {12, 0}, ParameterUnit::kMilliseconds, 1},
    {"Sustain", 0.0f, 1.0f, 0.7f, 0.0f, {13, 0}, ParameterUnit::kPlain, 0},
    {"Release", 2.0f, 30000.0f, 250.0f, 0.0f, {14, 0}, ParameterUnit::kMilliseconds, 1},
    {"Level", 0.0f, 4.0f, 1.0f, 10.0f, {3, 0}, ParameterUnit::kPlain, 0},
};
// Resonance, kind 16, stops at 1 here, whereas the ladder filter lets the same kind go up to 1.25.
constexpr ParameterSpec kFilter[] = {
    {"Cutoff", 20.0f, 20000.0f, 1200.0f, 5.0f, {15, 0}, ParameterUnit::kHertz, 1},
    {"Resonance", 0.0f, 1.0f, 0.2f, 10.0f, {16, 0}, ParameterUnit::kPlain, 0},
    {"Key tracking around MIDI 60", -2.0f, 2.0f, 0.0f, 5.0f, {20, 0}, ParameterUnit::kPlain, 0},
};
// The defaults give a lowpass: its mix gain is 1 while the bandpass and highpass gains are 0, and
// a Q of 0.7071068, which is 1 / sqrt(2), has no resonant peak in a second-order lowpass. Kinds 25
// and 26 are in decibels here, with 0 as unity, but are plain factors with 1 as unity in the comb
// tables.
constexpr ParameterSpec kStateVariableFilter[] = {
    {"Cutoff", 20.0f, 20000.0f, 1200.0f, 5.0f, {15, 0}, ParameterUnit::kHertz, 1},
    {"Q", 0.25f, 32.0f, 0.7071068f, 5.0f, {30, 0}, ParameterUnit::kQ, 1},
    {"Key tracking around MIDI 60", -2.0f, 2.0f, 0.0f, 5.0f, {20, 0}, ParameterUnit::kPlain, 0},
    {"Lowpass mix gain", -4.0f, 4.0f, 1.0f, 10.0f, {27, 0}, ParameterUnit::kPlain, 0},
    {"Raw bandpass mix gain", -4.0f, 4.0f, 0.0f, 10.0f, {28, 0}, ParameterUnit::kPlain, 0},
    {"Highpass mix gain", -4.0f, 4.0f, 0.0f, 10.0f, {29, 0}, ParameterUnit::kPlain, 0},
    {"Input gain", -96.0f, 24.0f, 0.0f, 10.0f, {26, 0}, ParameterUnit::kDecibels, 0},
    {"Output gain", -96.0f, 24.0f, 0.0f, 10.0f, {25, 0}, ParameterUnit::kDecibels, 0},
};
// Resonance passes 1, named in the row as the self-oscillation threshold, so the top fifth of the
// range lies beyond it. The slope row runs from 6 to 24 dB per octave and defaults to the
// steepest. It shares kind 24 with the noise tables, where the range is -6 to 6.
constexpr ParameterSpec kLadderFilter[] = {
    {"Stage cutoff / resonance tuning", 20.0f, 20000.0f, 1200.0f, 5.0f, {15, 0}, ParameterUnit::kHertz, 1},
    {"Resonance (1 = self-oscillation threshold)", 0.0f, 1.25f, 0.2f, 10.0f, {16, 0}, ParameterUnit::kPlain, 0},
    {"Key tracking around MIDI 60", -2.0f, 2.0f, 0.0f, 5.0f, {20, 0}, ParameterUnit::kPlain, 0},
    {"Input drive", -24.0f, 36.0f, 0.0f, 10.0f, {21, 0}, ParameterUnit::kDecibels, 0},
    {"Stage saturation", 0.0f, 1.0f, 1.0f, 10.0f, {22, 0}, ParameterUnit::kPlain, 0},
    {"Low-frequency gain compensation", 0.0f, 1.0f, 0.0f, 10.0f, {23, 0}, ParameterUnit::kPlain, 0},
    {"Output tap slope", 6.0f, 24.0f, 24.0f, 10.0f, {24, 0}, ParameterUnit::kDecibelsPerOctave, 0},
    {"Output gain", -36.0f, 12.0f, 0.0f, 10.0f, {25, 0}, ParameterUnit::kDecibels, 0},
};
// Band b, counted from 1, has its level at slot 8 + b with kind 35 + b, and its center at slot 21
// + b with kind 48 + b. Band 7, for example, uses slots 15 and 28 and kinds 42 and 55. The default
// centers double every second band: 125, 250, 500 and so on, interleaved with 175, 350, 700 and so
// on.
constexpr ParameterSpec kFilterBank[] = {
    {"Global tuning", -48.0f, 48.0f, 0.0f, 5.0f, {1, 0}, ParameterUnit::kSemitones, 0},
    {"Bandpass Q", 0.5f, 32.0f, 7.0f, 5.0f, {30, 0}, ParameterUnit::kQ, 1},
    {"Log-frequency spacing around 1 kHz", 0.25f, 4.0f, 1.0f, 5.0f, {31, 0}, ParameterUnit::kPlain, 1},
    {"Lowpass cutoff", 20.0f, 20000.0f, 100.0f, 5.0f, {33, 0}, ParameterUnit::kHertz, 1},
    {"Highpass cutoff", 20.0f, 20000.0f, 7500.0f, 5.0f, {34, 0}, ParameterUnit::kHertz, 1},
    {"Output gain", -36.0f, 12.0f, 0.0f, 10.0f, {25, 0}, ParameterUnit::kDecibels, 0},
    {"Dry/wet", 0.0f, 1.0f, 1.0f, 10.0f, {32, 0}, ParameterUnit::kPlain, 0},
    {"Key tracking around MIDI 60", -2.0f, 2.0f, 0.0f, 5.0f, {20, 0}, ParameterUnit::kPlain, 0},
    {"Lowpass level", -4.0f, 4.0f, 1.0f, 10.0f, {35, 0}, ParameterUnit::kPlain, 0},
    {"Band 1 level", -4.0f, 4.0f, 1.0f, 10.0f, {36, 0}, ParameterUnit::kPlain, 0},
    {"Band 2 level", -4.0f, 4.0f, 1.0f, 10.0f, {37, 0}, ParameterUnit::kPlain, 0},
    {"Band 3 level", -4.0f, 4.0f, 1.0f, 10.0f, {38, 0}, ParameterUnit::kPlain, 0},
    {"Band 4 level", -4.0f, 4.0f, 1.0f, 10.0f, {39, 0}, ParameterUnit::kPlain, 0},
    {"Band 5 level", -4.0f, 4.0f, 1.0f, 10.0f, {40, 0}, ParameterUnit::kPlain, 0},
    {"Band 6 level", -4.0f, 4.0f, 1.0f, 10.0f, {41, 0}, ParameterUnit::kPlain, 0},
    {"Band 7 level", -4.0f, 4.0f, 1.0f, 10.0f, {42, 0}, ParameterUnit::kPlain, 0},
    {"Band 8 level", -4.0f, 4.0f, 1.0f, 10.0f, {43, 0}, ParameterUnit::kPlain, 0},
    {"Band 9 level", -4.0f, 4.0f, 1.0f, 10.0f, {44, 0}, ParameterUnit::kPlain, 0},
    {"Band 10 level", -4.0f, 4.0f, 1.0f, 10.0f, {45, 0}, ParameterUnit::kPlain, 0},
    {"Band 11 level", -4.0f, 4.0f, 1.0f, 10.0f, {46, 0}, ParameterUnit::kPlain, 0},
    {"Band 12 level", -4.0f, 4.0f, 1.0f, 10.0f, {47, 0}, ParameterUnit::kPlain, 0},
    {"Highpass level", -4.0f, 4.0f, 1.0f, 10.0f, {48, 0}, ParameterUnit::kPlain, 0},
    {"Band 1 center", 20.0f, 20000.0f, 125.0f, 5.0f, {49, 0}, ParameterUnit::kHertz, 1},
    {"Band 2 center", 20.0f, 20000.0f, 175.0f, 5.0f, {50, 0}, ParameterUnit::kHertz, 1},
    {"Band 3 center", 20.0f, 20000.0f, 250.0f, 5.0f, {51, 0}, ParameterUnit::kHertz, 1},
    {"Band 4 center", 20.0f, 20000.0f, 350.0f, 5.0f, {52, 0}, ParameterUnit::kHertz, 1},
    {"Band 5 center", 20.0f, 20000.0f, 500.0f, 5.0f, {53, 0}, ParameterUnit::kHertz, 1},
    {"Band 6 center", 20.0f, 20000.0f, 700.0f, 5.0f, {54, 0}, ParameterUnit::kHertz, 1},
    {"Band 7 center", 20.0f, 20000.0f, 1000.0f, 5.0f, {55, 0}, ParameterUnit::kHertz, 1},
    {"Band 8 center", 20.0f, 20000.0f, 1400.0f, 5.0f, {56, 0}, ParameterUnit::kHertz, 1},
    {"Band 9 center", 20.0f, 20000.0f, 2000.0f, 5.0f, {57, 0}, ParameterUnit::kHertz, 1},
    {"Band 10 center", 20.0f, 20000.0f, 2800.0f, 5.0f, {58, 0}, ParameterUnit::kHertz, 1},
    {"Band 11 center", 20.0f, 20000.0f, 4000.0f, 5.0f, {59, 0}, ParameterUnit::kHertz, 1},
    {"Band 12 center", 20.0f, 20000.0f, 5600.0f, 5.0f, {60, 0}, ParameterUnit::kHertz, 1},
};
// The gains are signed, so a negative value inverts an input as well as scaling it. The default of
// 1 on each of the four means a plain sum with no attenuation for the number of inputs.
constexpr ParameterSpec kMixer[] = {
    {"Input 1", -4.0f, 4.0f, 1.0f, 10.0f, {61, 0}, ParameterUnit::kPlain, 0},
    {"Input 2", -4.0f, 4.0f, 1.0f, 10.0f, {62, 0}, ParameterUnit::kPlain, 0},
    {"Input 3", -4.0f, 4.0f, 1.0f, 10.0f, {63, 0}, ParameterUnit::kPlain, 0},
    {"Input 4", -4.0f, 4.0f, 1.0f, 10.0f, {64, 0}, ParameterUnit::kPlain, 0},
};
// An exponential response of 0 selects the linear law, which is the default. Kind 66 is a bias
// here as it is in the wavefolder, but with a range of -1 to 1 instead of -8 to 8.
constexpr ParameterSpec kVca[] = {
    {"Gain", 0.0f, 4.0f, 1.0f, 10.0f, {65, 0}, ParameterUnit::kPlain, 0},
    {"Control bias", -1.0f, 1.0f, 0.0f, 10.0f, {66, 0}, ParameterUnit::kPlain, 0},
    {"Exponential response (0 = linear)", 0.0f, 8.0f, 0.0f, 10.0f, {67, 0}, ParameterUnit::kPlain, 0},
};
// The defaults, scale 1 and offset 0, are the neutral values for a multiply and an add.
constexpr ParameterSpec kMath[] = {
    {"Scale", -16.0f, 16.0f, 1.0f, 10.0f, {68, 0}, ParameterUnit::kPlain, 0},
    {"Offset", -16.0f, 16.0f, 0.0f, 10.0f, {10, 0}, ParameterUnit::kPlain, 0},
};
constexpr ParameterSpec kNoise[] = {
    {"Level", 0.0f, 4.0f, 1.0f, 10.0f, {3, 0}, ParameterUnit::kPlain, 0},
};
// A slope of -3.0103 dB per octave is 10 * log10(1/2), so the default halves the power with each
// octave. The seed limit 16777215 is 2^24 - 1: a float holds each integer up to there exactly, so
// no two seeds within the range collapse into one value.
constexpr ParameterSpec kColoredNoise[] = {
    {"Output level", 0.0f, 4.0f, 1.0f, 10.0f, {3, 0}, ParameterUnit::kPlain, 0},
    {"Bilinear spectrum slope", -6.0f, 6.0f, -3.0103f, 5.0f, {24, 0}, ParameterUnit::kDecibelsPerOctave, 0},
    {"Approximation range start", 1.0f, 20000.0f, 20.0f, 5.0f, {33, 0}, ParameterUnit::kHertz, 1},
    {"Approximation range end", 1.0f, 20000.0f, 20000.0f, 5.0f, {34, 0}, ParameterUnit::kHertz, 1},
    {"Unity magnitude frequency", 1.0f, 20000.0f, 1000.0f, 5.0f, {146, 0}, ParameterUnit::kHertz, 1},
    {"Note-start seed", 0.0f, 16777215.0f, 0.0f, 0.0f, {135, 0}, ParameterUnit::kChoice, 2},
    {"Restart history on note", 0.0f, 1.0f, 0.0f, 0.0f, {8, 0}, ParameterUnit::kChoice, 2},
    {"Output offset", -4.0f, 4.0f, 0.0f, 10.0f, {10, 0}, ParameterUnit::kPlain, 0},
};
// Same kinds, order, ranges and defaults as kColoredNoise; only the first words of the slope name
// differ. A slot found for one of the two noise kinds is thus valid for the other, as long as both
// tables are edited together.
constexpr ParameterSpec kPhysicalNoise[] = {
    {"Output level", 0.0f, 4.0f, 1.0f, 10.0f, {3, 0}, ParameterUnit::kPlain, 0},
    {"Physical-Hz spectrum slope", -6.0f, 6.0f, -3.0103f, 5.0f, {24, 0}, ParameterUnit::kDecibelsPerOctave, 0},
    {"Approximation range start", 1.0f, 20000.0f, 20.0f, 5.0f, {33, 0}, ParameterUnit::kHertz, 1},
    {"Approximation range end", 1.0f, 20000.0f, 20000.0f, 5.0f, {34, 0}, ParameterUnit::kHertz, 1},
    {"Unity magnitude frequency", 1.0f, 20000.0f, 1000.0f, 5.0f, {146, 0}, ParameterUnit::kHertz, 1},
    {"Note-start seed", 0.0f, 16777215.0f, 0.0f, 0.0f, {135, 0}, ParameterUnit::kChoice, 2},
    {"Restart history on note", 0.0f, 1.0f, 0.0f, 0.0f, {8, 0}, ParameterUnit::kChoice, 2},
    {"Output offset", -4.0f, 4.0f, 0.0f, 10.0f, {10, 0}, ParameterUnit::kPlain, 0},
};
// One fixed row, the reset, then six rows for one hold, kinds 207 to 212. parameter_slot computes
// positions from that unbroken run of kinds, so the order of the six rows and their numbering must
// stay in step.
constexpr ParameterSpec kSampleHoldBank[] = {
    {"Reset hold bank on note", 0.0f, 1.0f, 1.0f, 0.0f, {8, 0}, ParameterUnit::kChoice, 2},
    {"Capture (0 rising, 1 falling, 2 both, 3 track high, 4 track low)", 0.0f, 4.0f, 0.0f, 0.0f, {207, 0}, ParameterUnit::kChoice, 2},
    {"Clock threshold", -16.0f, 16.0f, 0.5f, 0.0f, {208, 0}, ParameterUnit::kPlain, 0},
    {"Clock hysteresis width", 0.0f, 32.0f, 0.0f, 0.0f, {209, 0}, ParameterUnit::kPlain, 0},
    {"Live mapped gain", -16.0f, 16.0f, 1.0f, 5.0f, {210, 0}, ParameterUnit::kPlain, 0},
    {"Live mapped offset", -1000000.0f, 1000000.0f, 0.0f, 5.0f, {211, 0}, ParameterUnit::kPlain, 0},
    {"Reset held value", -1000000.0f, 1000000.0f, 0.0f, 0.0f, {212, 0}, ParameterUnit::kPlain, 0},
};
// Two fixed rows, coupling then reset, precede the six rows of one delay, kinds 201 to 206. Kind 8
// is at slot 1 here but at slot 0 in the sample and hold bank, which is why parameter_slot treats
// the two banks separately.
constexpr ParameterSpec kTriggerDelay[] = {
    {"Coupling (0 independent, 1 parallel, 2 series)", 0.0f, 2.0f, 1.0f, 0.0f, {159, 0}, ParameterUnit::kChoice, 2},
    {"Reset bank on note", 0.0f, 1.0f, 1.0f, 0.0f, {8, 0}, ParameterUnit::kChoice, 2},
    {"Delay (latched on arrival)", 0.0f, 60000.0f, 0.0f, 0.0f, {201, 0}, ParameterUnit::kMilliseconds, 0},
    {"Pulse width (latched on arrival)", 0.0f, 60000.0f, 10.0f, 0.0f, {202, 0}, ParameterUnit::kMilliseconds, 0},
    {"Trigger threshold", -16.0f, 16.0f, 0.5f, 0.0f, {203, 0}, ParameterUnit::kPlain, 0},
    {"Trigger hysteresis width", 0.0f, 32.0f, 0.0f, 0.0f, {204, 0}, ParameterUnit::kPlain, 0},
    {"Busy retrigger (0 ignore, 1 restart, 2 extend)", 0.0f, 2.0f, 1.0f, 0.0f, {205, 0}, ParameterUnit::kChoice, 2},
    {"Live pulse level", -16.0f, 16.0f, 1.0f, 5.0f, {206, 0}, ParameterUnit::kPlain, 0},
};
// Chosen when the low bit of the slew selector is clear. The first two rows are speeds in
// semitones per second, so a larger value means a faster move and 0 is allowed. The remaining four
// rows equal those of kSlewExponential.
constexpr ParameterSpec kSlewLinear[] = {
    {"Rise rate", 0.0f, 1e9f, 24.0f, 5.0f, {143, 0}, ParameterUnit::kSemitonesPerSecond, 0},
    {"Fall rate", 0.0f, 1e9f, 36.0f, 5.0f, {144, 0}, ParameterUnit::kSemitonesPerSecond, 0},
    {"Reset value", -1000000.0f, 1000000.0f, 0.0f, 0.0f, {145, 0}, ParameterUnit::kPlain, 0},
    {"Reset on note", 0.0f, 1.0f, 0.0f, 0.0f, {8, 0}, ParameterUnit::kChoice, 2},
    {"Output gain", -4.0f, 4.0f, 1.0f, 10.0f, {65, 0}, ParameterUnit::kPlain, 0},
    {"Output offset", -1000000.0f, 1000000.0f, 0.0f, 10.0f, {10, 0}, ParameterUnit::kPlain, 0},
};
// Chosen when the low bit of the selector is set. The first two rows are time constants, so a
// larger value means a slower move, the reverse of the linear table. They use kinds 141 and 142,
// so an id for a rise or fall rate is not found in this list, and the minimum of 0.01 ms keeps the
// constant above zero.
constexpr ParameterSpec kSlewExponential[] = {
    {"Rise time constant", 0.01f, 60000.0f, 120.0f, 5.0f, {141, 0}, ParameterUnit::kMilliseconds, 1},
    {"Fall time constant", 0.01f, 60000.0f, 250.0f, 5.0f, {142, 0}, ParameterUnit::kMilliseconds, 1},
    {"Reset value", -1000000.0f, 1000000.0f, 0.0f, 0.0f, {145, 0}, ParameterUnit::kPlain, 0},
    {"Reset on note", 0.0f, 1.0f, 0.0f, 0.0f, {8, 0}, ParameterUnit::kChoice, 2},
    {"Output gain", -4.0f, 4.0f, 1.0f, 10.0f, {65, 0}, ParameterUnit::kPlain, 0},
    {"Output offset", -1000000.0f, 1000000.0f, 0.0f, 10.0f, {10, 0}, ParameterUnit::kPlain, 0},
};
// The 32 pitch rows share one name and are told apart by kind rather than by index. Step k,
// counted from 1, has kind 72 + k and slot 2 + k, so step 1 is kind 73 at slot 3 and step 32 is
// kind 104 at slot 34. The rows are listed whatever the Steps value is, because that is a live
// parameter and does not shape the catalogue.
constexpr ParameterSpec kStepSequencer[] = {
    {"Internal step clock", 0.0f, 40.0f, 4.0f, 5.0f, {9, 0}, ParameterUnit::kHertz, 0},
    {"Steps", 1.0f, 32.0f, 8.0f, 0.0f, {71, 0}, ParameterUnit::kChoice, 2},
    {"Gate fraction", 0.01f, 0.99f, 0.5f, 5.0f, {72, 0}, ParameterUnit::kPlain, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {73, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {74, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {75, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {76, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {77, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {78, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {79, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {80, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {81, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {82, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {83, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {84, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {85, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {86, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {87, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {88, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {89, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {90, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {91, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {92, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {93, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {94, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {95, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {96, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {97, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {98, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {99, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {100, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {101, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {102, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {103, 0}, ParameterUnit::kSemitones, 0},
    {"Step pitch offset", -96.0f, 96.0f, 0.0f, 0.0f, {104, 0}, ParameterUnit::kSemitones, 0},
};
// The lower limit 0.015625 is 1/64, the reciprocal of the upper limit 64, so the rate range is
// symmetric around the default of 1. Kind 10, a plain offset in other tables, is a phase in cycles
// here.
constexpr ParameterSpec kMusicalClock[] = {
    {"Cycles / quarter", 0.015625f, 64.0f, 1.0f, 0.0f, {0, 0}, ParameterUnit::kPlain, 1},
    {"Phase offset", 0.0f, 1.0f, 0.0f, 0.0f, {10, 0}, ParameterUnit::kCycles, 0},
    {"Pulse duty", 0.0f, 1.0f, 0.5f, 0.0f, {72, 0}, ParameterUnit::kPlain, 0},
};
// Eight fixed rows and one row per channel, kind 194. The limits of kinds 71 and 152 shown here
// are those for two stages; fit_stage_counts rewrites them for each count, so editing these
// numbers has no effect on the catalogues.
constexpr ParameterSpec kSequentialSwitch[] = {
    {"Active stages", 1.0f, 2.0f, 2.0f, 0.0f, {71, 0}, ParameterUnit::kChoice, 2},
    {"Reset stage (zero-based)", 0.0f, 1.0f, 0.0f, 0.0f, {152, 0}, ParameterUnit::kChoice, 2},
    {"Direction (0 forward, 1 reverse, 2 ping-pong)", 0.0f, 2.0f, 0.0f, 0.0f, {153, 0}, ParameterUnit::kChoice, 2},
    {"Clock/reset threshold", -16.0f, 16.0f, 0.5f, 0.0f, {154, 0}, ParameterUnit::kPlain, 0},
    {"Clock/reset hysteresis width", 0.0f, 32.0f, 0.0f, 0.0f, {155, 0}, ParameterUnit::kPlain, 0},
    {"Reset on note", 0.0f, 1.0f, 1.0f, 0.0f, {8, 0}, ParameterUnit::kChoice, 2},
    {"Output gain", -16.0f, 16.0f, 1.0f, 5.0f, {65, 0}, ParameterUnit::kPlain, 0},
    {"Output offset", -1000000.0f, 1000000.0f, 0.0f, 5.0f, {10, 0}, ParameterUnit::kPlain, 0},
    {"Channel signed gain", -16.0f, 16.0f, 1.0f, 5.0f, {194, 0}, ParameterUnit::kPlain, 0},
};
// Fourteen fixed rows are followed by six rows per step, kinds 195 to 200. As in the switch table,
// the limits of kinds 71 and 152 are the two-step values and are replaced per count. The row gains
// and offsets are fixed because they apply to a whole row, while the three row values repeat with
// each step.
constexpr ParameterSpec kControlSequencer[] = {
    {"Internal rate", 0.0f, 1000.0f, 4.0f, 5.0f, {9, 0}, ParameterUnit::kHertz, 0},
    {"Active steps", 1.0f, 2.0f, 2.0f, 0.0f, {71, 0}, ParameterUnit::kChoice, 2},
    {"Reset step (zero-based)", 0.0f, 1.0f, 0.0f, 0.0f, {152, 0}, ParameterUnit::kChoice, 2},
    {"Direction (0 forward, 1 reverse, 2 ping-pong)", 0.0f, 2.0f, 0.0f, 0.0f, {153, 0}, ParameterUnit::kChoice, 2},
    {"Trigger threshold", -16.0f, 16.0f, 0.5f, 0.0f, {154, 0}, ParameterUnit::kPlain, 0},
    {"Trigger hysteresis width", 0.0f, 32.0f, 0.0f, 0.0f, {155, 0}, ParameterUnit::kPlain, 0},
    {"Reset on note", 0.0f, 1.0f, 1.0f, 0.0f, {8, 0}, ParameterUnit::kChoice, 2},
    {"Traversal (0 once, 1 loop)", 0.0f, 1.0f, 1.0f, 0.0f, {118, 0}, ParameterUnit::kChoice, 2},
    {"Row 1 gain", -16.0f, 16.0f, 1.0f, 5.0f, {61, 0}, ParameterUnit::kPlain, 0},
    {"Row 2 gain", -16.0f, 16.0f, 1.0f, 5.0f, {62, 0}, ParameterUnit::kPlain, 0},
    {"Row 3 gain", -16.0f, 16.0f, 1.0f, 5.0f, {63, 0}, ParameterUnit::kPlain, 0},
    {"Row 1 offset", -1000000.0f, 1000000.0f, 0.0f, 5.0f, {156, 0}, ParameterUnit::kPlain, 0},
    {"Row 2 offset", -1000000.0f, 1000000.0f, 0.0f, 5.0f, {157, 0}, ParameterUnit::kPlain, 0},
    {"Row 3 offset", -1000000.0f, 1000000.0f, 0.0f, 5.0f, {158, 0}, ParameterUnit::kPlain, 0},
    {"Row 1 value", -1000000.0f, 1000000.0f, 0.0f, 5.0f, {195, 0}, ParameterUnit::kPlain, 0},
    {"Row 2 value", -1000000.0f, 1000000.0f, 0.0f, 5.0f, {196, 0}, ParameterUnit::kPlain, 0},
    {"Row 3 value", -1000000.0f, 1000000.0f, 0.0f, 5.0f, {197, 0}, ParameterUnit::kPlain, 0},
    {"Step duration multiplier (latched on entry)", 0.125f, 128.0f, 1.0f, 0.0f, {198, 0}, ParameterUnit::kPlain, 0},
    {"Internal gate fraction", 0.0f, 1.0f, 0.5f, 0.0f, {199, 0}, ParameterUnit::kPlain, 0},
    {"Step mode (0 normal, 1 skip, 2 stop; latched on entry)", 0.0f, 2.0f, 0.0f, 0.0f, {200, 0}, ParameterUnit::kChoice, 2},
};
// The range of plus or minus one million is the same one used for the offsets and held values
// elsewhere in the catalogue, so a constant can cover their full span.
constexpr ParameterSpec kConstant[] = {
    {"Value", -1000000.0f, 1000000.0f, 0.0f, 10.0f, {69, 0}, ParameterUnit::kPlain, 0},
};
constexpr ParameterSpec kOutput[] = {
    {"Gain", 0.0f, 4.0f, 1.0f, 10.0f, {65, 0}, ParameterUnit::kPlain, 0},
    {"Stereo balance", -1.0f, 1.0f, 0.0f, 10.0f, {70, 0}, ParameterUnit::kPlain, 0},
};
// Delay and hold are added to the four classic stages, and a stage time may be 0. Attack, decay,
// sustain and release keep the kinds 11 to 14 of kEnvelope but stand at different slots: sustain
// is slot 4 here and slot 2 there.
constexpr ParameterSpec kContourEnvelope[] = {
    {"Delay", 0.0f, 20000.0f, 0.0f, 0.0f, {105, 0}, ParameterUnit::kMilliseconds, 0},
    {"Attack", 0.0f, 20000.0f, 5.0f, 0.0f, {11, 0}, ParameterUnit::kMilliseconds, 0},
    {"Hold", 0.0f, 20000.0f, 0.0f, 0.0f, {106, 0}, ParameterUnit::kMilliseconds, 0},
    {"Decay", 0.0f, 20000.0f, 150.0f, 0.0f, {12, 0}, ParameterUnit::kMilliseconds, 0},
    {"Sustain", 0.0f, 1.0f, 0.7f, 0.0f, {13, 0}, ParameterUnit::kPlain, 0},
    {"Release", 0.0f, 30000.0f, 250.0f, 0.0f, {14, 0}, ParameterUnit::kMilliseconds, 0},
    {"Attack curvature", -8.0f, 8.0f, 0.0f, 5.0f, {107, 0}, ParameterUnit::kPlain, 0},
    {"Decay curvature", -8.0f, 8.0f, 0.0f, 5.0f, {108, 0}, ParameterUnit::kPlain, 0},
    {"Release curvature", -8.0f, 8.0f, 0.0f, 5.0f, {109, 0}, ParameterUnit::kPlain, 0},
    {"Reset envelope level on gate", 0.0f, 1.0f, 0.0f, 0.0f, {8, 0}, ParameterUnit::kChoice, 2},
    {"Contour level", 0.0f, 4.0f, 1.0f, 10.0f, {3, 0}, ParameterUnit::kPlain, 0},
};
// Ten fixed rows are followed by three per segment, kinds 191 to 193. The limits of kinds 148 to
// 151 are the values for two segments and fit_segment_counts overwrites them. The row names give
// the two special codes: 0 means no hold, and a release segment equal to the count completes the
// function.
constexpr ParameterSpec kFunctionGenerator[] = {
    {"Initial value", -1000000.0f, 1000000.0f, 0.0f, 0.0f, {145, 0}, ParameterUnit::kPlain, 0},
    {"Segment time multiplier", 0.001f, 1000.0f, 1.0f, 5.0f, {147, 0}, ParameterUnit::kPlain, 1},
    {"Loop: off / while gate / always", 0.0f, 2.0f, 0.0f, 0.0f, {118, 0}, ParameterUnit::kChoice, 2},
    {"First loop segment (zero based)", 0.0f, 1.0f, 0.0f, 0.0f, {148, 0}, ParameterUnit::kChoice, 2},
    {"Last loop segment (inclusive)", 0.0f, 1.0f, 1.0f, 0.0f, {149, 0}, ParameterUnit::kChoice, 2},
    {"Hold after segment: 0 off, 1..count", 0.0f, 2.0f, 0.0f, 0.0f, {150, 0}, ParameterUnit::kChoice, 2},
    {"Release segment (count completes)", 0.0f, 2.0f, 1.0f, 0.0f, {151, 0}, ParameterUnit::kChoice, 2},
    {"Restart level: current / initial", 0.0f, 1.0f, 1.0f, 0.0f, {8, 0}, ParameterUnit::kChoice, 2},
    {"Function gain", -4.0f, 4.0f, 1.0f, 10.0f, {65, 0}, ParameterUnit::kPlain, 0},
    {"Function offset", -1000000.0f, 1000000.0f, 0.0f, 10.0f, {10, 0}, ParameterUnit::kPlain, 0},
    {"Segment duration", 0.0f, 60000.0f, 100.0f, 0.0f, {191, 0}, ParameterUnit::kMilliseconds, 0},
    {"Segment target", -1000000.0f, 1000000.0f, 0.0f, 0.0f, {192, 0}, ParameterUnit::kPlain, 0},
    {"Segment curvature", -8.0f, 8.0f, 0.0f, 5.0f, {193, 0}, ParameterUnit::kPlain, 0},
};
// The additive layout with four morph rows, kinds 110 to 113, placed between the seven shared rows
// and the 14 partial rows. parameter_slot relies on that: it takes an additive slot and moves
// member slots up by 4, so the order here must keep following kAdditive. The partial rows are
// multipliers with a default of 1 for each partial.
constexpr ParameterSpec kSpectralMorph[] = {
    {"Frequency ratio", 0.0f, 64.0f, 1.0f, 5.0f, {0, 0}, ParameterUnit::kPlain, 0},
    {"Transpose", -96.0f, 96.0f, 0.0f, 5.0f, {1, 0}, ParameterUnit::kSemitones, 0},
    {"Fine tune", -1200.0f, 1200.0f, 0.0f, 5.0f, {2, 0}, ParameterUnit::kCents, 0},
    {"Level", 0.0f, 4.0f, 1.0f, 10.0f, {3, 0}, ParameterUnit::kPlain, 0},
    {"Phase modulation index", 0.0f, 64.0f, 1.0f, 5.0f, {6, 0}, ParameterUnit::kPmIndex, 0},
    {"Note start phase", 0.0f, 1.0f, 0.0f, 0.0f, {7, 0}, ParameterUnit::kCycles, 0},
    {"Restart phase on note", 0.0f, 1.0f, 0.0f, 0.0f, {8, 0}, ParameterUnit::kChoice, 2},
    {"Morph position", 0.0f, 1.0f, 0.0f, 5.0f, {110, 0}, ParameterUnit::kPlain, 0},
    {"Morph position CV amount", -4.0f, 4.0f, 1.0f, 5.0f, {111, 0}, ParameterUnit::kPlain, 0},
    {"Scan start", 0.0f, 1.0f, 0.0f, 5.0f, {112, 0}, ParameterUnit::kPlain, 0},
    {"Scan end", 0.0f, 1.0f, 1.0f, 5.0f, {113, 0}, ParameterUnit::kPlain, 0},
    {"Partial frequency multiplier", 0.0f, 64.0f, 1.0f, 5.0f, {171, 0}, ParameterUnit::kPlain, 0},
    {"Partial signed level multiplier", -4.0f, 4.0f, 1.0f, 10.0f, {172, 0}, ParameterUnit::kPlain, 0},
    {"Partial phase offset", -1.0f, 1.0f, 0.0f, 5.0f, {173, 0}, ParameterUnit::kCycles, 0},
    {"Partial envelope amount", 0.0f, 1.0f, 0.0f, 5.0f, {174, 0}, ParameterUnit::kPlain, 0},
    {"Delay", 0.0f, 20000.0f, 0.0f, 0.0f, {175, 0}, ParameterUnit::kMilliseconds, 0},
    {"Attack", 0.0f, 20000.0f, 5.0f, 0.0f, {176, 0}, ParameterUnit::kMilliseconds, 0},
    {"Hold", 0.0f, 20000.0f, 0.0f, 0.0f, {177, 0}, ParameterUnit::kMilliseconds, 0},
    {"Decay", 0.0f, 20000.0f, 150.0f, 0.0f, {178, 0}, ParameterUnit::kMilliseconds, 0},
    {"Sustain", 0.0f, 1.0f, 0.7f, 0.0f, {179, 0}, ParameterUnit::kPlain, 0},
    {"Release", 0.0f, 30000.0f, 250.0f, 0.0f, {180, 0}, ParameterUnit::kMilliseconds, 0},
    {"Attack curvature", -8.0f, 8.0f, 0.0f, 5.0f, {181, 0}, ParameterUnit::kPlain, 0},
    {"Decay curvature", -8.0f, 8.0f, 0.0f, 5.0f, {182, 0}, ParameterUnit::kPlain, 0},
    {"Release curvature", -8.0f, 8.0f, 0.0f, 5.0f, {183, 0}, ParameterUnit::kPlain, 0},
    {"Reset envelope level on gate", 0.0f, 1.0f, 0.0f, 0.0f, {184, 0}, ParameterUnit::kChoice, 2},
};
// Kind 5 is a signed displacement of -1 to 1 around the read position here, with a default of 0,
// but an absolute scan position of 0 to 1 in the granular table. The region start and end are
// fractions of the source, and their defaults of 0 and 1 cover all of it.
constexpr ParameterSpec kSamplePlayer[] = {
    {"Frequency ratio", 0.0f, 64.0f, 1.0f, 5.0f, {0, 0}, ParameterUnit::kPlain, 0},
    {"Transpose", -96.0f, 96.0f, 0.0f, 5.0f, {1, 0}, ParameterUnit::kSemitones, 0},
    {"Fine tune", -1200.0f, 1200.0f, 0.0f, 5.0f, {2, 0}, ParameterUnit::kCents, 0},
    {"Level", 0.0f, 4.0f, 1.0f, 10.0f, {3, 0}, ParameterUnit::kPlain, 0},
    {"Signed playback speed", -4.0f, 4.0f, 1.0f, 5.0f, {114, 0}, ParameterUnit::kPlain, 0},
    {"Source region start", 0.0f, 1.0f, 0.0f, 5.0f, {115, 0}, ParameterUnit::kPlain, 0},
    {"Source region end", 0.0f, 1.0f, 1.0f, 5.0f, {116, 0}, ParameterUnit::kPlain, 0},
    {"Note start within source region", 0.0f, 1.0f, 0.0f, 0.0f, {117, 0}, ParameterUnit::kPlain, 0},
    {"One shot / forward / ping pong", 0.0f, 2.0f, 0.0f, 0.0f, {118, 0}, ParameterUnit::kChoice, 2},
    {"Source loop overlap", 0.0f, 2000.0f, 0.0f, 5.0f, {119, 0}, ParameterUnit::kMilliseconds, 0},
    {"Linear to cosine overlap", 0.0f, 1.0f, 1.0f, 5.0f, {120, 0}, ParameterUnit::kPlain, 0},
    {"Restart on note", 0.0f, 1.0f, 1.0f, 0.0f, {8, 0}, ParameterUnit::kChoice, 2},
    {"Freeze source cursor/scan", 0.0f, 1.0f, 0.0f, 0.0f, {121, 0}, ParameterUnit::kChoice, 2},
    {"Live read-position displacement", -1.0f, 1.0f, 0.0f, 5.0f, {5, 0}, ParameterUnit::kPlain, 0},
    {"Source position CV amount", -4.0f, 4.0f, 1.0f, 5.0f, {122, 0}, ParameterUnit::kPlain, 0},
};
// The spreads and the reverse probability default to 0, so a new node launches grains with no
// random variation until one is raised. The list does not depend on the grain count, although that
// count is part of the identity of a granular node in eq.
constexpr ParameterSpec kGranular[] = {
    {"Frequency ratio", 0.0f, 64.0f, 1.0f, 5.0f, {0, 0}, ParameterUnit::kPlain, 0},
    {"Transpose", -96.0f, 96.0f, 0.0f, 5.0f, {1, 0}, ParameterUnit::kSemitones, 0},
    {"Fine tune", -1200.0f, 1200.0f, 0.0f, 5.0f, {2, 0}, ParameterUnit::kCents, 0},
    {"Level", 0.0f, 4.0f, 1.0f, 10.0f, {3, 0}, ParameterUnit::kPlain, 0},
    {"Signed playback speed", -4.0f, 4.0f, 1.0f, 5.0f, {114, 0}, ParameterUnit::kPlain, 0},
    {"Grain scan position", 0.0f, 1.0f, 0.5f, 5.0f, {5, 0}, ParameterUnit::kPlain, 0},
    {"Source region start", 0.0f, 1.0f, 0.0f, 5.0f, {115, 0}, ParameterUnit::kPlain, 0},
    {"Source region end", 0.0f, 1.0f, 1.0f, 5.0f, {116, 0}, ParameterUnit::kPlain, 0},
    {"Grain density", 0.0f, 1000.0f, 40.0f, 5.0f, {9, 0}, ParameterUnit::kHertz, 0},
    {"Grain duration", 1.0f, 2000.0f, 100.0f, 5.0f, {123, 0}, ParameterUnit::kMilliseconds, 0},
    {"Birth-position spread", 0.0f, 1.0f, 0.0f, 5.0f, {124, 0}, ParameterUnit::kPlain, 0},
    {"Birth-pitch spread", 0.0f, 2400.0f, 0.0f, 5.0f, {125, 0}, ParameterUnit::kCents, 0},
    {"Stereo balance", -1.0f, 1.0f, 0.0f, 10.0f, {70, 0}, ParameterUnit::kPlain, 0},
    {"Birth-pan spread", 0.0f, 1.0f, 0.0f, 5.0f, {126, 0}, ParameterUnit::kPlain, 0},
    {"Birth-gain spread", 0.0f, 24.0f, 0.0f, 5.0f, {127, 0}, ParameterUnit::kDecibels, 0},
    {"Birth-duration spread", 0.0f, 1.0f, 0.0f, 5.0f, {128, 0}, ParameterUnit::kPlain, 0},
    {"Launch-interval spread", 0.0f, 1.0f, 0.0f, 5.0f, {129, 0}, ParameterUnit::kPlain, 0},
    {"Reverse-grain probability", 0.0f, 1.0f, 0.0f, 5.0f, {130, 0}, ParameterUnit::kPlain, 0},
    {"Hann / triangle / Gaussian / Tukey", 0.0f, 3.0f, 0.0f, 0.0f, {131, 0}, ParameterUnit::kChoice, 2},
    {"Gaussian width / Tukey taper", 0.05f, 1.0f, 0.5f, 5.0f, {132, 0}, ParameterUnit::kPlain, 0},
    {"Window peak position", 0.05f, 0.95f, 0.5f, 5.0f, {133, 0}, ParameterUnit::kPlain, 0},
    {"Independent source scan rate", -4.0f, 4.0f, 0.0f, 5.0f, {136, 0}, ParameterUnit::kHertz, 0},
    {"Restart on note", 0.0f, 1.0f, 1.0f, 0.0f, {8, 0}, ParameterUnit::kChoice, 2},
    {"Freeze source cursor/scan", 0.0f, 1.0f, 0.0f, 0.0f, {121, 0}, ParameterUnit::kChoice, 2},
    {"Clamp / wrap / reflect grains", 0.0f, 2.0f, 0.0f, 0.0f, {134, 0}, ParameterUnit::kChoice, 2},
    {"Birth-randomness seed", 0.0f, 16777215.0f, 0.0f, 0.0f, {135, 0}, ParameterUnit::kChoice, 2},
    {"Source position CV amount", -4.0f, 4.0f, 1.0f, 5.0f, {122, 0}, ParameterUnit::kPlain, 0},
};

// ---- 2. counted catalogues ------------------------------------------------

// A catalogue for count n is the fixed rows, then the member rows for
// c = 0..n-1 carrying index c. Where the defaults do not depend on n the
// catalogue for n is a prefix of the one for the largest count.
template <std::size_t Fixed, std::size_t Group, std::size_t MaxCount, typename Adjust>
constexpr auto repeat_members(const ParameterSpec* rows, Adjust adjust) {
  // Sized for the largest count: the additive catalogue has 7 + 14 * 64 = 903 rows. The braces
  // value-initialize the array before the loops overwrite it.
  std::array<ParameterSpec, Fixed + Group * MaxCount> out{};
  // The shared rows are written once and keep the index 0 they have in the table, so they come
  // first for whatever count is asked for later.
  for (std::size_t s = 0; s < Fixed; ++s) out[s] = rows[s];
  for (std::size_t c = 0; c < MaxCount; ++c) {
    for (std::size_t r = 0; r < Group; ++r) {
      // Works on a copy, since the table is constant and the same template row serves each member.
      ParameterSpec spec = rows[Fixed + r];
      // The index is one byte wide. The largest MaxCount used here is 64, so the cast loses
      // nothing; above 256 members, indices would wrap and repeat.
      spec.id.index = static_cast<std::uint8_t>(c);
      // Runs after the index is set and is given the zero-based member number, but not the count.
      // That keeps the prefix rule intact: a row can depend on which member it belongs to, never
      // on how many members there are.
      adjust(spec, c);
      // Members are stored one after another, each as a block of Group rows. For unison, member 2
      // and row 3 land at 11 + 6 * 2 + 3 = 26, which is the pan offset, kind 188.
      out[Fixed + Group * c + r] = spec;
    }
  }
  // The result initializes constexpr arrays at namespace scope, so the spans later cut from it
  // point into static storage and need no owner.
  return out;
}

// Passed when members differ only in index, so their defaults come straight from the table.
constexpr auto same_defaults = [](ParameterSpec&, std::size_t) {};

// The three numbers are fixed rows, rows per member and largest count. repeat_members receives a
// bare pointer and cannot check them against the table: a sum that is too large reads past the end
// and fails at compile time, but one that is too small silently drops rows.
constexpr auto kUnisonAll = repeat_members<11, 6, 16>(kUnison, same_defaults);
// Holds 1 + 6 * 32 = 193 rows. The limit of 32 appears again in parameter_catalog and
// parameter_slot, and the three places must agree.
constexpr auto kSampleHoldBankAll = repeat_members<1, 6, 32>(kSampleHoldBank, same_defaults);
// Holds 2 + 6 * 32 = 194 rows, for at most 32 delays.
constexpr auto kTriggerDelayAll = repeat_members<2, 6, 32>(kTriggerDelay, same_defaults);
// Holds 11 + 14 * 64 = 907 rows. No adjustment is made, in contrast to the additive kind, whose
// ratio and level defaults depend on the partial.
constexpr auto kSpectralMorphAll = repeat_members<11, 14, 64>(kSpectralMorph, same_defaults);
// Partial c sits at harmonic c + 1; only the fundamental sounds by default.
constexpr auto kAdditiveAll = repeat_members<7, 14, 64>(kAdditive, [](ParameterSpec& spec, std::size_t c) {
  // Partial 0 gets ratio 1 and partial 63 gets 64, which is exactly the upper limit of the row.
  // More than 64 partials would need a wider range as well, or the defaults would fall outside it.
  if (spec.id.kind == 171) spec.default_value = static_cast<float>(c + 1);
  // The table gives a level default of 1, which survives only for partial 0. Without this, a new
  // node with 64 partials would start with each of them at full level.
  if (spec.id.kind == 172) spec.default_value = c == 0 ? 1.0f : 0.0f;
});

// Kinds whose fixed rows range over the count itself keep one complete
// list per count, packed one after the other.
template <std::size_t Fixed, std::size_t Group, std::size_t MaxCount>
constexpr std::size_t packed_size() {
  // The list for n has Fixed + Group * n rows, and this is the sum over n = 1..MaxCount. For the
  // sequential switch it is 8 * 16 + 1 * 136 = 264, and for the control sequencer 14 * 32 + 6 *
  // 528 = 3616. The product MaxCount * (MaxCount + 1) is even, so the halving is exact.
  return Fixed * MaxCount + Group * MaxCount * (MaxCount + 1) / 2;
}
// Gives the position of the list for n, which is the total length of the lists for 1..n-1. It
// requires n >= 1, because n - 1 is unsigned and would wrap at 0; lookups check the range before
// calling it.
template <std::size_t Fixed, std::size_t Group>
constexpr std::size_t packed_offset(std::size_t n) {
  // With Fixed 14 and Group 6, n = 1 gives 0 and n = 3 gives 28 + 18 = 46, the sum of the first
  // two list lengths, 20 and 26.
  return Fixed * (n - 1) + Group * (n - 1) * n / 2;
}

// Builds complete lists for each count up to MaxCount. They cannot be prefixes of one array,
// because the limits of some fixed rows change with the count. The cost is size that grows with
// the square of MaxCount.
template <std::size_t Fixed, std::size_t Group, std::size_t MaxCount, typename FitFixed>
constexpr auto per_count(const ParameterSpec* rows, FitFixed fit) {
  // Value-initialized, then filled without gaps: the lists are written in ascending n and each
  // ends where the next one begins.
  std::array<ParameterSpec, packed_size<Fixed, Group, MaxCount>()> out{};
  // Starts at 1 because there is no list for a count of zero; lookups answer that count with an
  // empty span.
  for (std::size_t n = 1; n <= MaxCount; ++n) {
    // Taken from the formula that the readers use, so writing and lookup share one definition of
    // where a list begins.
    std::size_t at = packed_offset<Fixed, Group>(n);
    for (std::size_t s = 0; s < Fixed; ++s) {
      ParameterSpec spec = rows[s];
      // The count is handed over as a float because the limits it will be written into are floats.
      // Counts up to 64 convert exactly.
      fit(spec, static_cast<float>(n));
      out[at++] = spec;
    }
    for (std::size_t c = 0; c < n; ++c) {
      for (std::size_t r = 0; r < Group; ++r) {
        ParameterSpec spec = rows[Fixed + r];
        // Member rows take only a new index. For a given member they are identical in each list
        // that contains it, so the lists differ in their fixed rows and their length.
        spec.id.index = static_cast<std::uint8_t>(c);
        out[at++] = spec;
      }
    }
  }
  return out;
}

// Replaces the default together with the limits, so the two cannot disagree. With one stage, for
// instance, the table default of 2 active stages would lie outside the new range 1..1.
constexpr void set_range(ParameterSpec& spec, float lo, float hi, float def) {
  spec.min = lo;
  spec.max = hi;
  spec.default_value = def;
}

// "Active stages/steps" 1..n (default n), "Reset stage/step" 0..n-1.
constexpr auto fit_stage_counts = [](ParameterSpec& spec, float n) {
  // For n = 5 the range becomes 1..5 with a default of 5, so a new node runs through all its
  // stages. Kind 71 occurs in both tables that use this function.
  if (spec.id.kind == 71) set_range(spec, 1.0f, n, n);             // length
  // Positions are zero-based, so n = 5 allows 0..4. With n = 1 the range shrinks to the single
  // value 0.
  if (spec.id.kind == 152) set_range(spec, 0.0f, n - 1.0f, 0.0f);  // initial_step
};
// Keeps the segment numbers of a function generator within its n segments. Two of the four ranges
// stop at n - 1 because they name a segment, and two extend to n because one extra code has a
// meaning there.
constexpr auto fit_segment_counts = [](ParameterSpec& spec, float n) {
  // Together with the next rule, the default loop spans the whole function: for n = 4 it starts at
  // segment 0 and ends at segment 3.
  if (spec.id.kind == 148) set_range(spec, 0.0f, n - 1.0f, 0.0f);      // loop_start
  // The end is inclusive, so its default is the last segment, n - 1, and not n.
  if (spec.id.kind == 149) set_range(spec, 0.0f, n - 1.0f, n - 1.0f);  // loop_end
  // Counts from 1, with 0 kept for no hold, so all n segments remain selectable. For n = 4 the
  // range is 0..4.
  if (spec.id.kind == 150) set_range(spec, 0.0f, n, 0.0f);             // sustain_point
  // Zero-based, with the value n meaning that release completes the function. The default n - 1
  // makes the last segment the release; with n = 1 that is segment 0.
  if (spec.id.kind == 151) set_range(spec, 0.0f, n, n - 1.0f);         // release_start
};

// Packs 16 lists into 264 rows. The arguments 8 and 1 must be the same as in the packed_offset
// call of parameter_catalog, or the view would start in the middle of another list.
constexpr auto kSequentialSwitchAll = per_count<8, 1, 16>(kSequentialSwitch, fit_stage_counts);
// Packs 32 lists into 3616 rows. It shares fit_stage_counts with the switch because both tables
// use kinds 71 and 152 for their length and reset position.
constexpr auto kControlSequencerAll = per_count<14, 6, 32>(kControlSequencer, fit_stage_counts);
// Packs 64 lists into 10 * 64 + 3 * 2080 = 6880 rows, the largest of the packed catalogues.
constexpr auto kFunctionGeneratorAll = per_count<10, 3, 64>(kFunctionGenerator, fit_segment_counts);

// ---- 3. kind names and settings -------------------------------------------

constexpr std::array<std::string_view, kNodeKindCount> kTypeNames = {
    "performance", "oscillator", "sync_oscillator", "multi_wave_oscillator", "wavefolder", "comb_resonator",
    "unison", "fm_operator", "additive", "wavetable", "lfo", "envelope", "filter", "state_variable_filter",
    "ladder_filter", "filter_bank", "mixer", "vca", "math", "noise", "colored_noise", "physical_noise",
    "sample_hold", "sample_hold_bank", "trigger_delay", "slew", "step_sequencer", "musical_clock",
    "sequential_switch", "control_sequencer", "unit_delay", "constant", "output", "contour_envelope",
    "function_generator", "spectral_morph", "sample_player", "granular",
};

// Which settings each kind carries.
enum Setting : std::uint8_t { kWaveform = 1, kMode = 2, kCount = 4, kMinimumHz = 8, kAsset = 16, kInterp = 32 };
// Indexed by tag, so the entries must stay in the order of the tags, as in kTypeNames. A list that
// is too short still compiles and is padded with 0, which would make eq ignore the settings of the
// last kinds, so a new kind needs an entry at its exact position.
constexpr std::array<std::uint8_t, kNodeKindCount> kSettings = {
    0, kWaveform, kWaveform, 0, 0, kMinimumHz | kMode, kWaveform | kCount, 0, kCount, kAsset, kMode, 0, kMode, 0,
    kMode, 0, 0, 0, kMode, 0, kCount, kCount, 0, kCount, kCount, kMode, 0, 0, kCount, kCount, 0, 0, 0, 0,
    kCount | kMode, kCount | kAsset | kInterp, kAsset, kAsset | kCount,
};

// Returns a view and copies nothing. The length must not exceed the array, since first does not
// promise a check; callers test the count with in_range beforehand.
std::span<const ParameterSpec> prefix(std::span<const ParameterSpec> all, std::size_t length) {
  return all.first(length);
}

// Rejects 0 as well as counts that are too large. It takes 32 bits so that a wide count can be
// tested before it is narrowed to a byte.
bool in_range(std::uint32_t n, std::uint32_t max) { return n >= 1 && n <= max; }

// Linear search whose result is the position in the list, which is what a slot is. If an id
// occurred twice the earlier row would win, and an empty list yields no slot.
std::optional<std::uint32_t> first_match(std::span<const ParameterSpec> specs, ParameterId id) {
  for (std::size_t s = 0; s < specs.size(); ++s)
    if (ParameterId::eq(specs[s].id, id)) return static_cast<std::uint32_t>(s);
  return std::nullopt;
}

}  // namespace

// Compares only the settings the kind carries. Two oscillators with different count fields are
// equal, since that field has no meaning for them, whereas two unison nodes with different counts
// are not.
bool NodeKind::eq(const NodeKind& a, const NodeKind& b) noexcept {
  if (a.tag != b.tag) return false;
  // One lookup serves both operands because the tags are already known to match. The subscript is
  // not range-checked, so the tag has to be a real enumerator.
  const std::uint8_t s = kSettings[static_cast<std::size_t>(a.tag)];
  if ((s & kWaveform) && a.waveform != b.waveform) return false;
  if ((s & kMode) && a.mode != b.mode) return false;
  if ((s & kCount) && a.count != b.count) return false;
  // Compared with no tolerance, so a tiny difference in the minimum frequency makes two resonators
  // unequal.
  if ((s & kMinimumHz) && a.minimum_frequency_hz != b.minimum_frequency_hz) return false;
  if ((s & kAsset) && a.asset != b.asset) return false;
  if ((s & kInterp) && a.interpolation != b.interpolation) return false;
  return true;
}

// A tag beyond the table gives an empty view instead of reading out of bounds. The names are
// string literals, so the returned view stays valid for the whole run.
std::string_view node_type_name(NodeKindTag tag) noexcept {
  const auto i = static_cast<std::size_t>(tag);
  return i < kTypeNames.size() ? kTypeNames[i] : std::string_view{};
}

std::string_view NodeKind::type_name() const noexcept { return node_type_name(tag); }

// Gives the one byte on which the parameter list depends, suitable as the n of parameter_catalog
// and parameter_slot. For most counted kinds that is the count, but two kinds choose between lists
// by mode.
std::uint8_t NodeKind::count_byte() const noexcept {
  switch (tag) {
    case NodeKindTag::CombResonator:
    case NodeKindTag::Slew:
      // The mode takes the place of a count here: it selects feedback or decay for the comb, and
      // linear or exponential for the slew.
      return mode;
    case NodeKindTag::Unison:
    case NodeKindTag::Additive:
    case NodeKindTag::SampleHoldBank:
    case NodeKindTag::TriggerDelay:
    case NodeKindTag::SequentialSwitch:
    case NodeKindTag::ControlSequencer:
    case NodeKindTag::FunctionGenerator:
    case NodeKindTag::SpectralMorph:
      return count;
    default:
      // Covers kinds with a single list, including the two spectrum noises and the granular kind.
      // Those carry a count setting, but it does not change their parameters, so 0 is returned for
      // them too.
      return 0;
  }
}

// ---- 4. lookup ------------------------------------------------------------

std::span<const ParameterSpec> NodeKind::parameter_catalog(NodeKindTag tag, std::uint8_t n) noexcept {
  // Each case returns a view into static data, so nothing is allocated and the span may be kept. A
  // count outside the range of its kind gives an empty span, the same answer as for a kind without
  // parameters.
  switch (tag) {
    case NodeKindTag::Performance:
    case NodeKindTag::SampleHold:
    case NodeKindTag::UnitDelay:
      return {};
    case NodeKindTag::Oscillator: return kOscillator;
    case NodeKindTag::SyncOscillator: return kSyncOscillator;
    case NodeKindTag::MultiWaveOscillator: return kMultiWaveOscillator;
    case NodeKindTag::Wavefolder: return kWavefolder;
    // Only 0 selects the feedback list; any other value selects the decay list.
    case NodeKindTag::CombResonator: return n == 0 ? std::span<const ParameterSpec>(kCombFeedback) : kCombDecay;
    // Four voices give the first 11 + 6 * 4 = 35 rows of the shared array. The range test must
    // come first, because 0 or 17 has no valid prefix here.
    case NodeKindTag::Unison: return in_range(n, 16) ? prefix(kUnisonAll, 11 + 6u * n) : std::span<const ParameterSpec>{};
    case NodeKindTag::FmOperator: return kFmOperator;
    // The length is 7 + 14 * n: 21 rows for one partial and 903 for 64, the whole array.
    case NodeKindTag::Additive: return in_range(n, 64) ? prefix(kAdditiveAll, 7 + 14u * n) : std::span<const ParameterSpec>{};
    case NodeKindTag::Wavetable: return kWavetable;
    case NodeKindTag::Lfo: return kLfo;
    case NodeKindTag::Envelope: return kEnvelope;
    case NodeKindTag::Filter: return kFilter;
    case NodeKindTag::StateVariableFilter: return kStateVariableFilter;
    case NodeKindTag::LadderFilter: return kLadderFilter;
    case NodeKindTag::FilterBank: return kFilterBank;
    case NodeKindTag::Mixer: return kMixer;
    case NodeKindTag::Vca: return kVca;
    case NodeKindTag::Math: return kMath;
    case NodeKindTag::Noise: return kNoise;
    case NodeKindTag::ColoredNoise: return kColoredNoise;
    case NodeKindTag::PhysicalNoise: return kPhysicalNoise;
    case NodeKindTag::SampleHoldBank:
      return in_range(n, 32) ? prefix(kSampleHoldBankAll, 1 + 6u * n) : std::span<const ParameterSpec>{};
    case NodeKindTag::TriggerDelay:
      return in_range(n, 32) ? prefix(kTriggerDelayAll, 2 + 6u * n) : std::span<const ParameterSpec>{};
    // Only the lowest bit decides, so modes 0 and 2 share the linear list. Higher bits can differ
    // without changing the parameters.
    case NodeKindTag::Slew: return (n & 1) == 0 ? std::span<const ParameterSpec>(kSlewLinear) : kSlewExponential;
    case NodeKindTag::StepSequencer: return kStepSequencer;
    case NodeKindTag::MusicalClock: return kMusicalClock;
    case NodeKindTag::SequentialSwitch:
      if (!in_range(n, 16)) return {};
      // For n = 3 the view starts at 8 * 2 + 3 = 19, after lists of 9 and 10 rows, and covers 11
      // rows.
      return std::span<const ParameterSpec>(kSequentialSwitchAll).subspan(packed_offset<8, 1>(n), 8 + n);
    case NodeKindTag::ControlSequencer:
      if (!in_range(n, 32)) return {};
      // For n = 2 the view starts at 20, just after the list for one step, and covers 26 rows.
      return std::span<const ParameterSpec>(kControlSequencerAll).subspan(packed_offset<14, 6>(n), 14 + 6u * n);
    case NodeKindTag::Constant: return kConstant;
    case NodeKindTag::Output: return kOutput;
    case NodeKindTag::ContourEnvelope: return kContourEnvelope;
    case NodeKindTag::FunctionGenerator:
      if (!in_range(n, 64)) return {};
      // For n = 64 the start is 6678 and the length 202, which ends exactly at the 6880 rows of
      // the array.
      return std::span<const ParameterSpec>(kFunctionGeneratorAll).subspan(packed_offset<10, 3>(n), 10 + 3u * n);
    case NodeKindTag::SpectralMorph:
      return in_range(n, 64) ? prefix(kSpectralMorphAll, 11 + 14u * n) : std::span<const ParameterSpec>{};
    case NodeKindTag::SamplePlayer: return kSamplePlayer;
    case NodeKindTag::Granular: return kGranular;
  }
  // Reached only for a tag value that matches none of the cases. Leaving out a default label lets
  // the compiler warn when a new kind is not handled above.
  return {};
}

namespace {

// A fixed parameter of the per-count lists is found among the fixed rows of
// the list for n; a member parameter by its formula.
std::optional<std::uint32_t> counted_slot(NodeKindTag tag, std::uint32_t n, std::uint32_t max, std::uint32_t fixed,
                                          std::uint32_t group, std::uint8_t first_kind, ParameterId id) {
  // Checked on the 32-bit value, before the cast on the next line. A count of 257 would otherwise
  // become 1 and return slots for the wrong list.
  if (!in_range(n, max)) return std::nullopt;
  const auto catalog = NodeKind::parameter_catalog(tag, static_cast<std::uint8_t>(n));
  // Searches just the leading fixed rows, so the cost does not grow with the count. A list for a
  // valid n holds at least that many rows, which makes the first call valid.
  if (auto s = first_match(catalog.first(fixed), id)) return s;
  // For a function generator with 4 segments, kind 192 with index 2 gives 10 + 3 * 2 + (192 - 191)
  // = 17. The formula holds only while member kinds are consecutive and in table order, and an
  // index of n or more finds nothing.
  if (id.kind >= first_kind && id.kind < first_kind + group && id.index < n)
    return fixed + group * id.index + (id.kind - first_kind);
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> function_generator_parameter_slot(std::uint32_t count, ParameterId id) noexcept {
  // The limits repeat the arguments of kFunctionGeneratorAll, and 191 is the kind of its first
  // segment row. These numbers must change together with the table.
  return counted_slot(NodeKindTag::FunctionGenerator, count, 64, 10, 3, 191, id);
}
std::optional<std::uint32_t> control_sequencer_parameter_slot(std::uint32_t count, ParameterId id) noexcept {
  // Kinds 195 to 200 are computed from the step index. Step 1 with kind 198 gives 14 + 6 + 3 = 23.
  return counted_slot(NodeKindTag::ControlSequencer, count, 32, 14, 6, 195, id);
}
std::optional<std::uint32_t> sequential_switch_parameter_slot(std::uint32_t count, ParameterId id) noexcept {
  // With one row per channel the formula reduces to 8 plus the index, so channel 3 is at slot 11.
  return counted_slot(NodeKindTag::SequentialSwitch, count, 16, 8, 1, 194, id);
}

// The inverse of parameter_catalog: a returned slot is the position of the id in the list for the
// same tag and n. Kinds with many members compute it, which avoids scanning lists of several
// hundred rows; the others are searched in the default branch.
std::optional<std::uint32_t> NodeKind::parameter_slot(NodeKindTag tag, std::uint8_t n, ParameterId id) noexcept {
  switch (tag) {
    case NodeKindTag::Unison: return unison_parameter_slot(n, id);
    case NodeKindTag::Additive: return additive_parameter_slot(n, id);
    case NodeKindTag::SequentialSwitch: return sequential_switch_parameter_slot(n, id);
    case NodeKindTag::ControlSequencer: return control_sequencer_parameter_slot(n, id);
    case NodeKindTag::FunctionGenerator: return function_generator_parameter_slot(n, id);
    case NodeKindTag::SampleHoldBank:
      if (!in_range(n, 32)) return std::nullopt;
      if (id.kind == 8) return 0u;  // retrigger
      // The 206 folds the one fixed row into the subtraction: kind 207 of member 0 gives slot 1,
      // and kind 209 of member 2 gives 12 + 3 = 15.
      if (id.kind >= 207 && id.kind <= 212 && id.index < n) return 6u * id.index + (id.kind - 206u);
      return std::nullopt;
    case NodeKindTag::TriggerDelay:
      if (!in_range(n, 32)) return std::nullopt;
      // Subtracting 199 accounts for two fixed rows, so kind 201 of member 0 gives slot 2. Kind
      // 205 of member 3 gives 18 + 6 = 24.
      if (id.kind >= 201 && id.kind <= 206 && id.index < n) return 6u * id.index + (id.kind - 199u);
      if (id.kind == 159) return 0u;  // coupling
      if (id.kind == 8) return 1u;    // retrigger
      return std::nullopt;
    case NodeKindTag::SpectralMorph: {
      if (!in_range(n, 64)) return std::nullopt;
      // Handled before the additive lookup because kinds 110 to 113 do not occur in the additive
      // table. Kind 110 gives slot 7 and kind 113 gives slot 10.
      if (id.kind >= 110 && id.kind <= 113) return id.kind - 103u;  // the morph controls, slots 7..10
      // The remaining ids are those of the additive kind with the same number of partials, so its
      // lookup is reused, including its answer for an id it does not know.
      const auto s = additive_parameter_slot(n, id);
      if (!s) return std::nullopt;
      // Slots 0 to 6 are the shared rows and stay where they are. Partial rows move past the four
      // morph rows: kind 172 of partial 1 is at 7 + 14 + 1 = 22 in the additive list and at 26
      // here.
      return *s < 7 ? *s : *s + 4;
    }
    default:
      // The list is chosen by n first, so an id that exists only in the other mode is not found:
      // kind 19 has a slot in a comb resonator only when n is nonzero. Kinds with an empty list
      // give no slot for any id.
      return first_match(parameter_catalog(tag, n), id);
  }
}

}  // namespace corvina::synth
