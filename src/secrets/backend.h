// The storage port under the vault: named text items in the system keyring, those of one data
// folder (a backend never sees another folder's items).
//
// Item names are "vault", "vault.<slot>.<n>" and, for secrets older versions kept one per item,
// the account name itself. Item data is UTF-8 text, passed through unchanged.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vortell::secrets {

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
    // Makes the items that an older version kept for no folder in particular (one vault shared by
    // every data folder) this folder's own, and gives how many it took. Called when the folder's
    // vault head is missing; once one folder took them, every other finds none. A store without
    // such items (the in-memory one) has nothing to take.
    virtual Result<std::size_t> adopt_unowned() { return std::size_t{0}; }
};

}  // namespace vortell::secrets
