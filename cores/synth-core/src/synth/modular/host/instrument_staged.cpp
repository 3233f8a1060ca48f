// Staged rendering: frame by frame with a one-frame checkpoint in the twin,
// so a failed frame is rolled back and never heard. Audio thread; no alloc,
// no lock.
#include <algorithm>
#include <cmath>

#include "sync/fatal.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth/modular/host/staged_storage.hpp"

namespace corvina::synth {

namespace {

// Renders frames as transactions. begin_block fixes the start transport and frame count,
// render_frame saves a checkpoint and renders one frame, and then either finish_frame commits it
// or restore_twins rolls it back. The attempted flag enforces that order: a second frame cannot
// start while one is undecided. render_staged drives this sequence over a whole buffer, mixing in
// committed frames and stopping at the first failure. Two identical voice failures in a row with
// nothing changed between them cause that voice to be reset.
constexpr std::uint8_t kNonFiniteSum = 16;

void add_work(GraphWork& into, const GraphWork& from) noexcept {
  for (std::size_t i = 0; i < std::size(into.counters); ++i)
    if (__builtin_add_overflow(into.counters[i], from.counters[i], &into.counters[i]))
      into.counters[i] = ~std::uint64_t{0};
  into.overflow = into.overflow || from.overflow;
}

bool same_failure(const StagedFailure& a, const StagedFailure& b) noexcept {
  return a.identity == b.identity && a.payload == b.payload;
}

// A voice failure the same as the last one, with nothing changed since,
// will fail again after every rollback: its voice is to be silenced.
void watch_failure(StagedStorage& s, const StagedFailure& failure, std::uint64_t changes) noexcept {
  StagedStorage::RepeatWatch& w = s.repeat;
  // Compares with the previous record before it is overwritten. Voice 2 failing at node 5 with
  // change count 40 arms the watch; the same failure at 40 sets silence_pending, but at 41 it only
  // starts a new record.
  s.silence_pending = w.armed && w.changes == changes && same_failure(w.failure, failure);
  w = {true, failure, changes};
}

bool any_sounding(const ModularVoiceBank& bank) noexcept {
  for (std::size_t i = 0; i < bank.size(); ++i)
    if (bank.voice(i).sounding()) return true;
  return false;
}

}  // namespace

// Null until staged storage is admitted, since the block calls are fatal without it.
StagedBlockHost* ModularInstrument::staged_block_host() { return staged_ ? this : nullptr; }

void ModularInstrument::begin_block(const ModularTransport& transport, std::uint64_t frames) noexcept {
  // Decided once for the block: in a silent block no voice is run and its frames are zeros.
  const bool silent = !any_sounding(*voices_);
  if (!staged_) sync::fatal("cold staged storage");
  StagedStorage& s = *staged_;
  if (s.attempted || frames > kStagedBlockFrames)
    sync::fatal("assertion failed: !state.attempted && frames <= STAGED_BLOCK_FRAMES");
  s.block_transport = transport;
  s.frames = frames;
  s.count = 0;
  s.silent = silent;
  s.pending = false;
  s.capture_voices = false;
}

StagedFrameOutcome ModularInstrument::render_frame() noexcept {
  if (!staged_) sync::fatal("cold staged storage");
  StagedStorage& s = *staged_;
  if (s.attempted || s.count >= s.frames) sync::fatal("assertion failed: !state.attempted && state.count < state.frames");
  // Pushing the transport reaches idle voices too, so with a clock their timing must be restorable
  // as well.
  s.restore_timing = has_musical_clock_ && !s.silent;

  // The checkpoint: the transport, the sounding voices whole, and with a
  // musical clock the timing records of the idle ones.
  s.twin.transport_ = transport_;
  s.voice_saved = ColdFrameFlags{};
  voices_->copy_frame(*s.twin.voices_, s.voice_saved, s.restore_timing);
  // Set only once the checkpoint is complete, because restore_twins copies it back whenever this
  // is true.
  s.attempted = true;

  ModularTransport frame = s.block_transport;
  // Each frame is placed from the block's start plus its count, so frame 5 is start plus 5 and
  // does not depend on how the previous frame left transport_.
  if (frame.running && !s.silent) frame = advanced(frame, s.count);
  transport_ = reanchored(frame, effective_sample_rate());

  StagedFrameOutcome outcome;
  s.scratch.work = GraphWork{};
  if (s.capture_voices) s.voice_produced.fill(false);
  float sum_left = 0.0f, sum_right = 0.0f;
  bool voices_succeeded = true;
  if (!s.silent) {
    if (has_musical_clock_) push_transport_to_voices();
    for (std::size_t i = 0; i < voices_->size(); ++i) {
      float l = 0.0f, r = 0.0f;
      StagedFrameResult result;
      voices_->voice(i).render_staged_frame(result, l, r, s.scratch);
      if (result.status != kStagedFrameRendered) {
        outcome.status = result.status;
        outcome.failure.identity = {i, result.node};
        // The report sits in the low bits and the sub-step from bit 32 up: report 3 at sub-step 2
        // gives 0x200000003.
        outcome.failure.payload = std::uint64_t{result.report} | (std::uint64_t{result.sub_step} << 32);
        outcome.failure.from_voice = true;
        voices_succeeded = false;
        // Later voices are not run for this frame; the rollback restores those that were.
        break;
      }
      if (!result.produced) continue;
      sum_left += l;
      sum_right += r;
      if (s.capture_voices) {
        if (i >= kStagedVoices) sync::fatal("index out of bounds: staged voice capture");
        s.voice_produced[i] = true;
        s.voice_frames[i] = {l, r};
      }
    }
    if (voices_succeeded && transport_.running) {
      if (transport_.frames == ~static_cast<unsigned __int128>(0)) {
        transport_.beat_position += 0x1p128 * transport_.tempo_bpm / (60.0 * transport_.rate_hz);
        transport_.frames = 1;
      } else {
        transport_.frames += 1;
      }
    }
  }
  outcome.work = s.scratch.work;
  if (!voices_succeeded) {
    watch_failure(s, outcome.failure, changes_);
    return outcome;
  }
  // Voices that are each finite can still overflow when summed, so the sum is tested by itself.
  if (!std::isfinite(sum_left) || !std::isfinite(sum_right)) {
    outcome.status = 0;
    outcome.failure.code = kNonFiniteSum;
    // True only when the left sum is finite; if both channels fail, the left one is named.
    outcome.failure.right_channel = std::isfinite(sum_left);
    return outcome;
  }
  // The frame is held here, and enters the block's buffers only through finish_frame.
  s.pending = true;
  s.pending_frame = {sum_left, sum_right};
  return outcome;
}

void ModularInstrument::finish_frame() noexcept {
  if (!staged_) sync::fatal("cold staged storage");
  StagedStorage& s = *staged_;
  if (!s.attempted) sync::fatal("assertion failed: state.attempted");
  if (!s.pending) sync::fatal("successful pending frame");
  if (s.count >= kStagedBlockFrames) sync::fatal("index out of bounds: staged block frame");
  s.left[s.count] = s.pending_frame[0];
  s.right[s.count] = s.pending_frame[1];
  s.pending = false;
  s.count += 1;
  s.attempted = false;
  // A good frame breaks the chain, so only failures with no success between them count as
  // repeated.
  s.repeat.armed = false;
}

void ModularInstrument::restore_twins() noexcept {
  if (!staged_) sync::fatal("cold staged storage");
  StagedStorage& s = *staged_;
  if (s.attempted) {
    voices_->copy_frame_back(*s.twin.voices_, s.voice_saved, s.restore_timing);
    transport_ = s.twin.transport_;
    s.attempted = false;
    // Must follow the copy back, which would otherwise overwrite the reset voice with its
    // checkpoint.
    if (s.silence_pending) silence_repeated_failure();
  }
  s.pending = false;
  s.silence_pending = false;
}

void ModularInstrument::silence_repeated_failure() noexcept {
  StagedStorage& s = *staged_;
  // render_frame stores the voice index first in the identity and the node second.
  const std::uint64_t index = s.repeat.failure.identity[0];
  if (index >= voices_->size()) sync::fatal("index out of bounds: silenced staged voice");
  // Idle at once, as a finished fade leaves it; a fade would run the
  // failing node again.
  voices_->voice(index).reset();
  s.repeat.armed = false;
  ++repeated_failure_silences_;
}

StagedFrames ModularInstrument::staged_output() const noexcept {
  if (!staged_) sync::fatal("cold staged storage");
  const StagedStorage& s = *staged_;
  if (s.count > kStagedBlockFrames) sync::fatal("index out of bounds: staged output");
  // The spans view the staged buffers directly and cover only committed frames, so a later block
  // overwrites what they show.
  return StagedFrames{std::span<const float>(s.left.data(), s.count), std::span<const float>(s.right.data(), s.count),
                      s.silent};
}

StagedBlockOutcome ModularInstrument::render_staged(std::span<float> left, std::span<float> right) noexcept {
  const std::size_t n = std::min(left.size(), right.size());
  StagedBlockOutcome outcome;
  if (!staged_) {
    // Without staged storage the whole buffer is rendered direct and counted as rendered.
    render_direct(left, right);
    outcome.frames = n;
    return outcome;
  }
  std::size_t p = 0;
  while (p < n && outcome.status == 2) {
    // The buffer is cut into blocks of at most kStagedBlockFrames; a length of two and a half
    // blocks takes three passes.
    const std::uint64_t b = std::min<std::uint64_t>(n - p, kStagedBlockFrames);
    const ModularTransport saved = transport_;
    begin_block(saved, b);
    // Has to come after begin_block, which switches capture off.
    staged_->capture_voices = true;
    std::uint64_t rendered = 0;
    for (std::uint64_t f = 0; f < b; ++f) {
      const StagedFrameOutcome frame = render_frame();
      add_work(outcome.work, frame.work);
      // Work that overflows fails the frame even though it rendered; code 17 then marks that case
      // and the status becomes 0.
      if (frame.status != 2 || outcome.work.overflow) {
        restore_twins();
        outcome.status = frame.status != 2 ? frame.status : 0;
        outcome.failure = frame.failure;
        if (frame.status == 2) outcome.failure.code = 17;
        break;
      }
      finish_frame();
      // Reached only after the commit, so a failed frame adds nothing. Voices are added one by one
      // onto what the buffers already hold.
      for (std::size_t v = 0; v < kStagedVoices; ++v) {
        if (!staged_->voice_produced[v]) continue;
        left[p] += staged_->voice_frames[v][0];
        right[p] += staged_->voice_frames[v][1];
      }
      p += 1;
      rendered += 1;
      outcome.frames += 1;
    }
    // The per-frame transports are discarded and the start position advances once by the committed
    // frames: 10 good frames and a failed 11th move it by 10.
    transport_ = saved;
    advance_transport(rendered);
  }
  staged_->last_outcome = outcome;
  return outcome;
}

}  // namespace corvina::synth
