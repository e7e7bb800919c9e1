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
// folder, `open_vault` given the folder's identity (app/folder_identity.h; when the identity is
// damaged, `open_vault` is not called and the vault is `Secrets::unreadable`, saying why on every
// use; when the database cannot give or make it now (a disk without room), the vault is
// `Secrets::waiting`: it says why on every use, asks for the identity again each time, and once it
// comes (made at that use, or by the room watch once there is room: `db::Db::when_room`) reaches
// the folder's keys through `open_vault`, for every copy of the handle), and builds the state over it
// (settings loaded, time zone applied); 4. sets the UI language from the settings; 5. closes calls
// a previous run left live (their stored error in that language); 6. attaches the
// database-backed index to the vault (a waiting vault reads it once it reaches its keys).
// `open_vault` is kept for as long as the vault waits, and called from any thread that uses it.
using VaultOpener = std::function<secrets::Secrets(const std::string& folder_id)>;
Result<AppStatePtr> open_core(const AppPaths& paths, const VaultOpener& open_vault, AppStateOptions options = {});

}  // namespace vortell::app
