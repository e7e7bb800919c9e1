// The vault's index of masked values kept in the database: the keyed setting "secrets.vault_index".
//
// Older versions kept theirs under "secrets.index", and still read and write it when they run. This
// version never writes that row, and deletes it whenever it saves its own, so that:
//   - an older version run on the folder after the upgrade finds no index, reads its own vault
//     (which cannot see this version's items) and shows what that holds, not keys it cannot use;
//   - that row, found again, says an older version ran here since: its index is then not trusted
//     for this run, and the first need reads the vault, which finds what the older version left in
//     the keyring and reports it.
#pragma once

#include "db/db.h"
#include "secrets/index_store.h"

namespace vortell::app {

inline constexpr std::string_view kSecretsIndexKey = "secrets.vault_index";
inline constexpr std::string_view kOlderSecretsIndexKey = "secrets.index";
// The masks of the keys an older version left in the keyring beside the vault.
inline constexpr std::string_view kLeftByOlderKey = "secrets.left_by_older";

class DbSecretIndex final : public secrets::IndexStore {
public:
    explicit DbSecretIndex(db::DbPtr db) : db_(std::move(db)) {}

    // None when the row is missing, unreadable or not a JSON object of text values, and when an
    // older version's index row is there (it ran on this folder since this version's last save).
    Result<std::optional<std::string>> load() override;
    // Also deletes an older version's row, in the same transaction. A failure is logged
    // ("secrete: indexul nu a putut fi salvat: {}") and returned to the vault.
    Result<void> save(std::string_view text) override;
    Result<void> drop() override;
    // For every stored agent, oldest first: its webhook account, then the account of each secret
    // tool header. A database error gives an empty list.
    std::vector<std::string> legacy_accounts() override;
    Result<std::optional<std::string>> load_left() override;
    Result<void> save_left(const std::optional<std::string>& text) override;

private:
    db::DbPtr db_;
};

}  // namespace vortell::app
