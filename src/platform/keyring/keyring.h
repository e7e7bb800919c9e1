// The secrets vault's storage in the desktop's Secret Service, through libsecret.
//
// Every item of the application carries three attributes: application = the application id,
// folder = the identity of the data folder it belongs to (kept in that folder's database), and
// item = the item name ("vault", "vault.a.0", or an account name of an older version); its secret
// is the item text as UTF-8. The same item can be read with
//     secret-tool lookup application ro.vortell.app folder <identity> item vault
// Each data folder thus has a vault of its own: a backend reads, writes and deletes only the items
// of its folder.
//
// Older versions named their items with the attributes service = the application id and account =
// the item name: first one vault for every folder (no folder attribute), then one per folder (with
// the folder attribute beside them). They search by service and account alone and write every item
// such a search finds, so an item of theirs that carried another folder's identity was still found
// and overwritten by a run on any folder. This version's items carry neither attribute: no search
// an older version makes can find them. `take_over_older` brings the older items that belong to a
// folder into this form (see secrets/backend.h for which); `older_vaults` finds what an older
// version wrote after the upgrade, and `remove_older` deletes it.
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

// The application id that names the application's items (this version's `application`
// attribute, and the `service` attribute of the items of older versions).
inline constexpr const char* kApplicationId = "ro.vortell.app";

struct KeyringOptions {
    // The `application` attribute of every item, and the `service` of the older items looked at.
    std::string application = kApplicationId;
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
    // Replaces the text of every existing item of that name of this folder; creates the item in
    // the default collection when there is none.
    Result<void> set(std::string_view name, std::string_view text) override;
    // Deletes every item of that name of this folder.
    Result<void> remove(std::string_view name) override;
    // Rewrites the attributes of the older items it takes (their texts stay as they are).
    // Processes of other folders on the same session bus take over one at a time (a bus name held
    // for the few calls it takes), so of two folders starting together only one finds the shared
    // vault unowned; the other then sees none.
    Result<std::size_t> take_over_older() override;
    Result<std::vector<secrets::OlderVault>> older_vaults() override;
    Result<void> remove_older(secrets::OlderOrigin origin) override;

  private:
    KeyringOptions options_;
};

// The application's vault over the Secret Service, confined to `options.folder`. Touches no
// keyring item: the vault is read on first use.
secrets::Secrets open_vault(KeyringOptions options = {});

}  // namespace vortell::platform::keyring
