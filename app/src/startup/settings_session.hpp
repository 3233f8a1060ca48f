#pragma once
// The two copies of the settings the application object keeps, with the
// load at start-up and the save hook. GUI thread only.
//
// persisted: what the user chose; the only copy ever stored.
// effective: persisted + environment overrides, sanitised; what the window
//            shows and the actor is given.
// Every settings action writes the same new value into both (`edit`).
#include <cstdint>
#include <optional>
#include <string>

#include "startup/env_overrides.hpp"
#include "startup/settings.hpp"
#include "startup/settings_store.hpp"

namespace corvina::startup {

class StorageFile;

class SettingsSession {
 public:
  // Loads through a read-only view of `storage` (null: nothing stored) and
  // applies the overrides. A failed load starts from the defaults with a
  // recovery notice, and the unreadable text stays on disk until the user
  // changes a setting, and then beside the new file; otherwise the first
  // save always writes.
  static SettingsSession start(const StorageFile* storage, const EnvOverrides& overrides);

  const AppSettings& effective() const { return effective_; }
  const AppSettings& persisted() const { return persisted_; }
  const RecoveryNotice& recovery_notice() const { return notice_; }
  const std::optional<std::string>& last_save_error() const { return save_error_; }

  // Applies `change` to both copies. It must set values, not derive them
  // from the copy it is given, so that both end up equal in that field.
  template <typename Change>
  void edit(Change&& change) {
    change(effective_);
    change(persisted_);
  }

  // The save hook: stores the persisted copy when it differs from the last
  // one stored. A failure becomes the save error and is retried next time.
  // After a failed load the first write keeps the old file's bytes aside,
  // and the recovery notice then names the kept copy.
  void save(StorageFile& storage);

 private:
  AppSettings effective_;
  AppSettings persisted_;
  RecoveryNotice notice_;
  std::optional<AppSettings> last_saved_;
  std::optional<std::string> save_error_;
  bool keep_requested_ = false;
  bool notice_names_copy_ = false;
};

// The values the settings actions store; none of them runs the sanitiser.
namespace settings_edits {
// Clamped into 0..1.25; a value that is not finite counts as 0.72.
float master_gain(float value);
// Clamped into 0.05..1.0.
float computer_velocity(float value);
// The effective octave plus the step (8-bit, saturating), clamped into 1..6.
std::int8_t octave_after_step(std::int8_t effective_octave, std::int8_t delta);
}  // namespace settings_edits

}  // namespace corvina::startup
