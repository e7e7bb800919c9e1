// The storage port under the vault: named text items in the system keyring, those of one data
// folder (a backend never sees another folder's items).
//
// Item names are "vault", "vault.<slot>.<n>" and, for secrets older versions kept one per item,
// the account name itself. Item data is UTF-8 text, passed through unchanged.
//
// Older versions kept their items in forms of their own, which the versions that wrote them still
// search for (and write through) whenever they run:
//   - shared: one vault for every data folder, its items naming no folder;
//   - folder: one vault per data folder, in a form the shared form's searches still find.
// This version's items are found by neither search, so an older version run after the upgrade
// sees no vault of any folder and cannot read or replace one. A backend takes the older items
// over only while they are the folder's own from before it had a vault of this version
// (`take_over_older`); what an older version writes afterwards stays where it is, and the vault
// reports it (`older_vaults`) until the owner takes it or deletes it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vortell::secrets {

// Where items of an older version were found.
enum class OlderOrigin {
    shared,  // the vault an older version kept for every folder: it names none
    folder,  // this folder's, in an older version's form
};

// The items of one older vault, item name to text.
struct OlderVault {
    OlderOrigin origin = OlderOrigin::shared;
    std::map<std::string, std::string> items;
};

class SecretBackend {
  public:
    virtual ~SecretBackend() = default;

    // The item's text; none only when the item does not exist. Anything that keeps the item
    // from being read (a locked keyring, a refused prompt, no keyring service) is an error with
    // code `secrets`, never none: the vault must not mistake an unreadable keyring for an empty
    // one.
    virtual Result<std::optional<std::string>> get(std::string_view name) = 0;
    // Creates the item or replaces its text.
    virtual Result<void> set(std::string_view name, std::string_view text) = 0;
    // Deletes the item; an item that does not exist counts as success.
    virtual Result<void> remove(std::string_view name) = 0;
    // Called when the folder's vault head is missing: makes this folder's own the items older
    // versions kept for it from before the upgrade (its items of the folder form; the shared
    // vault, when no folder has items of this version or of the folder form yet, so that the
    // first folder to load gets it and every other finds none), and gives how many it took.
    // Brings the folder-form items of other folders that have no vault of this version into this
    // version's form too, so that no older version can reach them either. A store without older
    // items (the in-memory one) has nothing to take.
    virtual Result<std::size_t> take_over_older() { return std::size_t{0}; }
    // The older items there are now besides this folder's vault: those of the shared form and
    // this folder's of the folder form, one entry per origin that has any. Called once the
    // folder's vault is loaded: what is still of an older form then was written by an older
    // version after the upgrade. May prompt, as `get` does.
    virtual Result<std::vector<OlderVault>> older_vaults() { return std::vector<OlderVault>{}; }
    // Deletes every item of that origin (for `folder`: this folder's only).
    virtual Result<void> remove_older(OlderOrigin) { return {}; }
};

}  // namespace vortell::secrets
