#pragma once
// The JSON writers of a patch document's records (nodes, kinds, parameters,
// play modes, tunings, control memory). Each appends at the writer's
// current position; those that can meet a parameter index beyond its bound
// return false and the whole document is dropped. Control thread; allocates.
#include "synth/documents/json_text.hpp"
#include "synth/modular/patch/json_error.hpp"
#include "synth/modular/patch/patch_document.hpp"

namespace corvina::synth::patch_json {

// Enumerated texts of the node settings and voice modes.
std::string_view text(OscillatorWaveform v) noexcept;
std::string_view text(CombResonatorMode v) noexcept;
std::string_view text(LfoShape v) noexcept;
std::string_view text(FilterMode v) noexcept;
std::string_view text(LadderMode v) noexcept;
std::string_view text(MathOperation v) noexcept;
std::string_view text(SlewMode v) noexcept;
std::string_view text(FunctionGeneratorMode v) noexcept;
std::string_view text(SpectralInterpolation v) noexcept;
std::string_view text(VoicePriority v) noexcept;
std::string_view text(VelocityPolicy v) noexcept;
std::string_view text(GlideApplication v) noexcept;

[[nodiscard]] bool write(JsonText& out, ParameterId id);
void write(JsonText& out, const ParameterValue& value);
[[nodiscard]] bool write(JsonText& out, const ParameterKey& key);
[[nodiscard]] bool write(JsonText& out, const NodeParameters& parameters);
void write(JsonText& out, const NodeKind& kind);
[[nodiscard]] bool write(JsonText& out, const PatchNode& node);
void write(JsonText& out, const GlideLaw& glide);
void write(JsonText& out, const MonoConfig& config);
void write(JsonText& out, const PlayMode& mode);
void write(JsonText& out, const ScaleInterval& interval);
void write(JsonText& out, const TuningScale& scale);
void write(JsonText& out, const KeyMapping& mapping);
void write(JsonText& out, const TuningDocument& tuning);
void write(JsonText& out, const TuningControls& controls);
void write(JsonText& out, const ControlMemory& memory);
void write(JsonText& out, const AdsrSettings& envelope);
void write(JsonText& out, const VoiceSettings& voice);
void write(JsonText& out, const SampleAsset& sample);

inline constexpr JsonWriteError kIndexBoundError{kIndexedParameterBoundText};

}  // namespace corvina::synth::patch_json
