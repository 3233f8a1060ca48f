/*
 * Builds immutable stereo samples and ties them to a memory budget. Validation and cleaning happen
 * in one place, from_stereo, and the other factories go through it before they attach a
 * reservation. The reservation is attached while the new object is still held by the factory
 * alone, so callers see it only in its final state. On an error path the half-admitted sample is
 * freed with the local pointer.
 */
#include "synth/sample/prepared_sample.hpp"

#include <span>

#include "dsp/memory/shared.hpp"
#include "sync/text.hpp"
#include "synth/finite_scan.hpp"

namespace corvina::synth {

std::string PreparedSampleError::text() const {
  switch (kind) {
    case Kind::ZeroSampleRate:
      return "sample data has zero sample rate";
    case Kind::ZeroFrames:
      return "sample data has zero frames";
    case Kind::ChannelLengthsDiffer:
      return sync::fill("stereo sample channel lengths differ: left={}, right={}", left_frames, right_frames);
    case Kind::Storage:
      return storage.text();
  }
  return "sample data is invalid";
}

std::expected<std::shared_ptr<const PreparedSample>, PreparedSampleError> PreparedSample::from_stereo(
    std::vector<float> left, std::vector<float> right, std::uint32_t sample_rate) {
  using Kind = PreparedSampleError::Kind;
  if (sample_rate == 0) return std::unexpected(PreparedSampleError{Kind::ZeroSampleRate});
  // Only the left channel is tested here, so an empty left with a non-empty right reports zero
  // frames, while the reverse reports differing lengths.
  if (left.empty()) return std::unexpected(PreparedSampleError{Kind::ZeroFrames});
  if (left.size() != right.size()) {
    return std::unexpected(PreparedSampleError{Kind::ChannelLengthsDiffer, left.size(), right.size()});
  }
  for (auto* channel : {&left, &right}) {
    std::span<float> rest(*channel);
    // Each pass resumes just after the value it replaced, so the channel is scanned once overall.
    // With a NaN at index 3 of 10 frames, the next span starts at index 4 and holds 6 frames.
    for (std::size_t at = first_nonfinite(rest); at != rest.size(); at = first_nonfinite(rest)) {
      rest[at] = 0.0f;
      rest = rest.subspan(at + 1);
    }
    // storage_size counts frames, not capacity, so spare capacity from the caller's vector would
    // go uncounted.
    channel->shrink_to_fit();
  }
  return std::allocate_shared<PreparedSample>(std::allocator<PreparedSample>{}, Key{}, std::move(left), std::move(right),
                                              sample_rate);
}

dsp::StorageSize PreparedSample::storage_size(std::uint64_t frames) noexcept {
  // The block's size does not depend on the frame count, so it is measured once with empty
  // channels.
  static const std::uint64_t block =
      dsp::make_shared_bytes<PreparedSample>(Key{}, std::vector<float>{}, std::vector<float>{}, 1u);
  std::uint64_t channels = 0;
  std::uint64_t bytes = 0;
  // Both channels together take 8 bytes a frame: 1000 frames give 8000 bytes plus the block. An
  // overflow saturates, since a wrapped total would look small.
  if (__builtin_mul_overflow(frames, 2 * sizeof(float), &channels) || __builtin_add_overflow(channels, block, &bytes)) {
    bytes = UINT64_MAX;
  }
  // Three allocations: the shared block and one array for each channel.
  return {bytes, 3};
}

void PreparedSample::keep(dsp::SynthesisReservation reservation) noexcept {
  // The identity is read first because the next line moves the reservation away.
  budget_identity_ = reinterpret_cast<std::uintptr_t>(reservation.budget_identity());
  reservation_.emplace(std::move(reservation));
}

std::expected<std::shared_ptr<const PreparedSample>, PreparedSampleError> PreparedSample::from_stereo_in(
    std::vector<float> left, std::vector<float> right, std::uint32_t sample_rate,
    const dsp::SynthesisMemoryBudget& budget) {
  auto checked = from_stereo(std::move(left), std::move(right), sample_rate);
  if (!checked) return checked;
  // The checked sample is not handed out before its storage is admitted.
  const dsp::StorageSize size = storage_size((*checked)->frame_count());
  auto reservation = budget.reserve(size.bytes, size.allocations);
  if (!reservation) {
    PreparedSampleError e{PreparedSampleError::Kind::Storage};
    e.storage = reservation.error();
    return std::unexpected(e);
  }
  // The object was created non-const, so casting away const is well defined, and no other holder
  // exists yet.
  const_cast<PreparedSample*>(checked->get())->keep(std::move(*reservation));
  return checked;
}

std::expected<std::shared_ptr<const PreparedSample>, PreparedSampleError> PreparedSample::from_stereo_paid(
    std::vector<float> left, std::vector<float> right, std::uint32_t sample_rate, dsp::SynthesisReservation paid) {
  auto checked = from_stereo(std::move(left), std::move(right), sample_rate);
  if (!checked) return checked;
  const_cast<PreparedSample*>(checked->get())->keep(std::move(paid));
  return checked;
}

std::expected<std::shared_ptr<const PreparedSample>, PreparedSampleError> PreparedSample::admitted_copy(
    const PreparedSample& sample, const dsp::SynthesisMemoryBudget& budget) {
  // The copy owns fresh arrays and its own reservation, independent of the source's lifetime.
  return from_stereo_in(std::vector<float>(sample.left_.begin(), sample.left_.end()),
                        std::vector<float>(sample.right_.begin(), sample.right_.end()), sample.sample_rate_, budget);
}

}  // namespace corvina::synth
