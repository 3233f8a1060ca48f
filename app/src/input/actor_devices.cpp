/*
 * Compares bank statuses by value, recognises start timeouts and assembles the request for opening
 * an output. The comparisons first match the variant alternative, then only the fields that
 * alternative carries. The request takes its tracks from the selected patch and the piano, and the
 * remaining values from the caller's settings or fixed limits.
 */
#include "input/actor_devices.hpp"

#include "input/patches.hpp"

namespace corvina::app {

bool output_start_timed_out(const OutputError& error) noexcept {
  const AudioOutputError* audio = error.output_error();
  return audio && audio->kind == AudioOutputError::Kind::StartTimedOut;
}

namespace {
bool same_source(const BankSource& a, const BankSource& b) {
  // Sources other than an external manifest have no fields compared, so two with the same index
  // are equal.
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<ExternalManifestSource>(&a)) {
    const auto& y = std::get<ExternalManifestSource>(b);
    return x->root == y.root && x->manifest == y.manifest;
  }
  return true;
}
}  // namespace

bool same_bank_status(const BankStatus& a, const BankStatus& b) {
  // Also the precondition for each std::get on b below, which would throw on a different
  // alternative.
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<BankLoading>(&a)) {
    const auto& y = std::get<BankLoading>(b);
    return x->stage == y.stage && x->progress_percent == y.progress_percent;
  }
  if (const auto* x = std::get_if<BankReady>(&a)) return same_source(x->source, std::get<BankReady>(b).source);
  if (const auto* x = std::get_if<BankDegraded>(&a)) {
    const auto& y = std::get<BankDegraded>(b);
    return x->reason == y.reason && same_source(x->source, y.source);
  }
  const auto& x = std::get<BankInvalid>(a);
  const auto& y = std::get<BankInvalid>(b);
  return x.root == y.root && x.reason == y.reason;
}

OpenRequest build_open_request(const std::optional<std::string>& device, std::uint32_t buffer_frames,
                               MasterGain master_gain, PatchId selected, const PianoSource& piano) {
  OpenRequest request;
  request.tracks = patch_tracks(selected, piano);
  request.voice_limit = 96;
  request.master_gain = master_gain;
  request.command_capacity = 2048;
  request.stream.device = device;
  request.stream.sample_rate = std::nullopt;
  // Passed on exactly as given; no snapping to a supported size happens here.
  request.stream.buffer_frames = buffer_frames;
  request.stream.realtime = true;
  return request;
}

}  // namespace corvina::app
