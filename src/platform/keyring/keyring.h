// The secrets vault's storage in the desktop's Secret Service, through libsecret.
//
// Every item of the application carries three attributes: service = the application id,
// folder = the identity of the data folder it belongs to (kept in that folder's database), and
// account = the item name ("vault", "vault.a.0", or an account name of an older version); its
// secret is the item text as UTF-8. The same item can be read with
//     secret-tool lookup service ro.vortell.app folder <identity> account vault
// Each data folder thus has a vault of its own: a backend reads, writes and deletes only the items
// of its folder. Older versions kept one vault for every folder, without the folder attribute;
// `adopt_unowned` hands those items to the first folder that finds its own vault missing.
//
// Reads search with unlock and load-secrets, so a locked collection prompts the user as the
// desktop decides. An item that stays locked (prompt refused or impossible), a Secret Service
// that cannot be reached, or no session bus at all is an error with code `secrets`; only an item
// that does not exist reads as none. There is no plain-text fallback.
//
// Calls are synchronous and block the calling thread while the service works, a prompt included.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "secrets/backend.h"
#include "secrets/vault.h"

namespace vortell::platform::keyring {

// The application id that names the application's items.
inline constexpr const char* kApplicationId = "ro.vortell.app";

struct KeyringOptions {
    // The `service` attribute of every item.
    std::string service = kApplicationId;
    // The `folder` attribute of every item: the data folder's identity. Empty when the folder's
    // database could not give one: every operation then fails with `secrets`, since a backend
    // without a folder could only read or overwrite another folder's items.
    std::string folder;
    // Label prefix shown by keyring managers ("Vortell: vault").
    std::string label = "Vortell";
};

class KeyringBackend final : public secrets::SecretBackend {
  public:
    explicit KeyringBackend(KeyringOptions options = {});

    Result<std::optional<std::string>> get(std::string_view name) override;
    // Replaces the text of every existing item of that name (wherever it lives); creates the
    // item in the default collection when there is none.
    Result<void> set(std::string_view name, std::string_view text) override;
    // Deletes every item of that name.
    Result<void> remove(std::string_view name) override;
    // Adds this folder's attribute to every item of the service that names no folder. Processes
    // of other folders on the same session bus take over one at a time (a bus name held for the
    // few calls it takes), so of two folders starting together only one finds the items
    // unowned; the other then sees none.
    Result<std::size_t> adopt_unowned() override;

  private:
    KeyringOptions options_;
};

// The application's vault over the Secret Service, confined to `options.folder`. Touches no
// keyring item: the vault is read on first use.
secrets::Secrets open_vault(KeyringOptions options = {});

}  // namespace vortell::platform::keyring
