/*
 * Turns the device's untyped buffer and run-time sample format into a typed call of the render
 * template. The callback state is claimed once through the shared handoff and then owned by the
 * callback object that took it. A callback object without state fills its buffer with silence.
 */
#include "audio_output/callback.hpp"

namespace corvina::audio {

namespace {

// The length counts samples, not frames, and the data must really hold elements of the type for F.
template <SampleFormat F>
std::span<typename SampleType<F>::type> typed(DeviceBuffer buffer) {
  return {static_cast<typename SampleType<F>::type*>(buffer.data), buffer.samples};
}

template <typename Visitor>
void dispatch(SampleFormat format, Visitor&& visit) {
  switch (format) {
    case SampleFormat::I8: visit.template operator()<SampleFormat::I8>(); break;
    case SampleFormat::I16: visit.template operator()<SampleFormat::I16>(); break;
    case SampleFormat::I32: visit.template operator()<SampleFormat::I32>(); break;
    case SampleFormat::I64: visit.template operator()<SampleFormat::I64>(); break;
    case SampleFormat::U8: visit.template operator()<SampleFormat::U8>(); break;
    case SampleFormat::U16: visit.template operator()<SampleFormat::U16>(); break;
    case SampleFormat::U32: visit.template operator()<SampleFormat::U32>(); break;
    case SampleFormat::U64: visit.template operator()<SampleFormat::U64>(); break;
    case SampleFormat::F32: visit.template operator()<SampleFormat::F32>(); break;
    case SampleFormat::F64: visit.template operator()<SampleFormat::F64>(); break;
  }
}

}  // namespace

// Silence depends on the format: 0 for signed and float samples, but 128 for U8 and 32768 for U16.
void fill_silence(DeviceBuffer buffer) {
  dispatch(buffer.format, [&]<SampleFormat F>() {
    auto out = typed<F>(buffer);
    const auto silence = silence_value<F>();
    for (auto& sample : out) sample = silence;
  });
}

void OutputDataCallback::operator()(DeviceBuffer buffer, CallbackTimes times) {
  if (!own_) {
    std::uint8_t expected = 0;
    // Just one callback object can change the flag from 0 to 1, so two stream builds never both
    // move the state out.
    if (handoff_->taken.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      own_ = std::move(handoff_->state);
      // A moved-from optional still holds a value, so it is emptied explicitly.
      handoff_->state.reset();
    }
  }
  if (!own_) {
    fill_silence(buffer);
    return;
  }
  const auto now = clock_();
  std::optional<std::chrono::nanoseconds> estimate;
  // Only the distance between the two stream times is used, added to this object's clock: callback
  // 1000, playback 21000 and now 5000 give 25000. Reversed times or an overflowing sum give no
  // estimate.
  if (times.playback >= times.callback) {
    const auto ahead = times.playback - times.callback;
    if (now.count() <= std::numeric_limits<std::int64_t>::max() - ahead.count()) estimate = now + ahead;
  }
  dispatch(buffer.format, [&]<SampleFormat F>() { render_callback<F>(typed<F>(buffer), *own_, estimate, sample_rate_); });
}

}  // namespace corvina::audio
