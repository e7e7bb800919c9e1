// The commands that reach the providers on the owner's behalf: the status of an agent's three
// stages, model and voice lists, a spoken sample, the key test and the translation of an agent's
// instructions; and the language checks of the agent editor (whether each language profile's voice
// and recognition can serve its language, and a proposed profile for a new language). Each builds
// the provider environment of the moment (the vault and the current settings) and calls the
// provider or languages layer; none changes stored data or emits an event.
#pragma once

#include "app/dispatcher.h"
#include "providers/registry.h"

namespace vortell::commands::stages {

// The environment of the current settings: the vault, the local language-model server's address
// and the registry's shared HTTP client. Never fails.
::vortell::providers::ProviderEnv env_for(app::AppState& state);

}  // namespace vortell::commands::stages

namespace vortell::commands {

// Installs the application's provider registry in the state (once; an installed one is kept),
// the default stages of new agents, the editor's language hooks, and the provider commands.
Result<void> register_stages(app::Dispatcher& d);

}  // namespace vortell::commands
