// The vault's index of masked values kept in the database: the keyed setting "secrets.index".
#pragma once

#include "db/db.h"
#include "secrets/index_store.h"

namespace vortell::app {

inline constexpr std::string_view kSecretsIndexKey = "secrets.index";

class DbSecretIndex final : public secrets::IndexStore {
public:
    explicit DbSecretIndex(db::DbPtr db) : db_(std::move(db)) {}

    // None when the row is missing, unreadable or not a JSON object of text values.
    Result<std::optional<std::string>> load() override;
    // A failure is logged ("secrete: indexul nu a putut fi salvat: {}") and returned to the vault.
    Result<void> save(std::string_view text) override;
    Result<void> drop() override;
    // For every stored agent, oldest first: its webhook account, then the account of each secret
    // tool header. A database error gives an empty list.
    std::vector<std::string> legacy_accounts() override;

private:
    db::DbPtr db_;
};

}  // namespace vortell::app
