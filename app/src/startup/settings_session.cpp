#include "startup/settings_session.hpp"

#include "startup/storage.hpp"
#include "sync/float_rules.hpp"
#include "sync/saturating.hpp"
#include "sync/text.hpp"
#include "sync/utf8.hpp"

namespace corvina::startup {

SettingsSession SettingsSession::start(const StorageFile* storage, const EnvOverrides& overrides) {
  StoredSettings stored = StoredMissing{};
  if (storage) {
    ReadOnlySettingsStore view(*storage);
    stored = load_stored_settings(view);
  }
  StartingSettings starting = settings_or_recovery(stored);
  OverriddenSettings copies = apply_env_overrides(starting.settings, overrides);
  SettingsSession session;
  session.effective_ = std::move(copies.effective);
  session.persisted_ = std::move(copies.persisted);
  session.notice_ = std::move(starting.notice);
  // Writing the defaults right away would replace the user's unreadable
  // file, which may be one typo away from their settings.
  if (session.notice_) session.last_saved_ = session.persisted_;
  return session;
}

void SettingsSession::save(StorageFile& storage) {
  if (!settings_differ(last_saved_, persisted_)) return;
  // The first write must not take the only copy of what failed to load.
  if (notice_ && !keep_requested_) {
    storage.keep_before_replacing();
    keep_requested_ = true;
  }
  ToolkitSettingsStore store(storage);
  auto result = store_settings_document(store, persisted_);
  remember_saved_settings(last_saved_, save_error_, persisted_, result);
  if (notice_ && storage.kept_copy() && !notice_names_copy_) {
    *notice_ += sync::fill("; the unreadable file was kept as {}", sync::utf8::to_valid(storage.kept_copy()->string()));
    notice_names_copy_ = true;
  }
}

namespace settings_edits {

float master_gain(float value) { return app::MasterGain::clean(value).value(); }

float computer_velocity(float value) { return sync::clamp_keep_nan(value, 0.05f, 1.0f); }

std::int8_t octave_after_step(std::int8_t effective_octave, std::int8_t delta) {
  std::int8_t sum = sync::sat_add(effective_octave, delta);
  if (sum < 1) return 1;
  if (sum > 6) return 6;
  return sum;
}

}  // namespace settings_edits

}  // namespace corvina::startup
