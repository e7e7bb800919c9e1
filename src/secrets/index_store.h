// Where the vault keeps its masked index: the database row "secrets.index" of the keyed
// settings, written as a compact JSON object of account name to masked value. The index never
// holds a secret, only masked forms; it lets the application list, display and skip absent
// secrets without reading the keyring.
//
// The vault calls every operation with its own lock held, so an implementation may take the
// database lock inside but must never call back into the vault.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vortell::secrets {

class IndexStore {
  public:
    virtual ~IndexStore() = default;

    // The stored index text; none when no index was stored.
    virtual Result<std::optional<std::string>> load() = 0;
    // Stores the index text, replacing the previous one.
    virtual Result<void> save(std::string_view text) = 0;
    // Removes the stored index: a vault whose index cannot be kept current would otherwise be
    // answered from a stale one on the next run.
    virtual Result<void> drop() = 0;
    // Accounts only the database knows that older versions may have kept as separate keyring
    // items (agents' webhook authorisations and secret tool headers), probed once when the
    // vault is first created. Failures give an empty list.
    virtual std::vector<std::string> legacy_accounts() = 0;
    // The masks of the keys older versions left beside the vault (`Secrets::left_by_older`), in
    // the index's form, kept so that a run that never reads the keyring still shows them; none
    // when none are kept. A store that keeps none (the default) shows them only in the run that
    // found them.
    virtual Result<std::optional<std::string>> load_left() { return std::optional<std::string>{}; }
    // Keeps them (none: forgets them).
    virtual Result<void> save_left(const std::optional<std::string>&) { return {}; }
};

}  // namespace vortell::secrets
