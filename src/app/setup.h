// The start-up steps every way of running the core shares (the window, the command-line entry):
// folders, database, state, the UI language, stale calls and the vault's index. Nothing here
// shows a window, starts a service or reads the keyring.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/paths.h"
#include "app/state.h"
#include "core/error.h"
#include "secrets/vault.h"

namespace vortell::app {

// 1. creates the data folders (and logs where the program's own resources were found), and tells
// the languages module where the models folder is (the migrations and the agent store ask it
// which voices are installed); 2. opens and migrates the
// database, and finishes or undoes an import a crash cut short; 3. opens the vault of this data
// folder, `open_vault` given the folder's identity (app/folder_identity.h; when the database
// cannot give it, `open_vault` is not called and the vault is `Secrets::unreadable`, saying why on
// every use), and builds the state over it
// (settings loaded, time zone applied); 4. sets the UI language from the settings; 5. closes calls
// a previous run left live (their stored error in that language); 6. attaches the
// database-backed index to the vault.
using VaultOpener = std::function<secrets::Secrets(const std::string& folder_id)>;
Result<AppStatePtr> open_core(const AppPaths& paths, const VaultOpener& open_vault, AppStateOptions options = {});

}  // namespace vortell::app
