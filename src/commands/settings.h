// The settings commands: read, update (one road for every change) and the first-run language.
#pragma once

#include <span>
#include <string>

#include "app/state.h"
#include "models/settings.h"

namespace vortell::commands::settings {

// Validates and merges the patch, makes the login item follow `autostart` (before anything is
// stored: a failure there changes nothing), stores the settings, then runs every side effect:
// UI language, "retention.tests_since", and the settings listeners of other areas. Serialised
// with other updates. A side effect that fails does not stop the others; the failures are
// reported together (code of the first) after "data:changed" was sent, the settings staying
// stored.
Result<models::Settings> apply(app::AppState& state, const models::SettingsPatch& patch);

// The first-run language: when "language" was never stored, the first usable locale of the list
// is stored through `apply`; otherwise the settings are returned unchanged.
Result<models::Settings> init_language(app::AppState& state, std::span<const std::string> system);

// The login item as an XDG autostart entry.
Result<void> set_autostart(const app::AutostartConfig& config, bool wanted);
Result<bool> autostart_enabled(const app::AutostartConfig& config);
// At start-up: the login item follows the stored setting; failures are only logged.
void sync_autostart(const app::AutostartConfig& config, bool wanted);

}  // namespace vortell::commands::settings
