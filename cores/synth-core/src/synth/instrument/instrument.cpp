/*
 * Extracts the global expression from a settings message, giving nullopt for another tag or
 * sub-kind; lanes return as stored, without sanitized().
 */
#include "synth/instrument/instrument.hpp"

namespace corvina::synth {

std::optional<ExpressionQuad> modular_global_expression(const InstrumentSettings& settings) noexcept {
  const auto record = settings.record<ModularGlobalExpressionSettings>(SettingsKind::Modular);
  if (!record || record->sub_kind != kModularGlobalExpression) return std::nullopt;
  return record->expression;
}

}  // namespace corvina::synth
