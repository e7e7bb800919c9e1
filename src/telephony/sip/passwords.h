// The passwords of SIP accounts in the vault ("sip:{account id}:password") outlive no account.
//
// Deleting an account removes its row first and its password after; when the vault refuses that
// removal (a locked keyring), the password stays listed in the vault's index and
// `reconcile_passwords` removes it later: the account commands run it after every delete and
// save, and SIP start-up may run it too.
#pragma once

#include <cstddef>
#include <string_view>

#include "db/db.h"
#include "secrets/vault.h"

namespace vortell::telephony::sip {

// Removes the account's password; a vault failure is logged (the password is left for
// `reconcile_passwords`) and reported as false.
bool forget_password(const secrets::Secrets& vault, std::string_view account_id);

// Removes every SIP password the vault's index lists whose account is no longer stored. Uses the
// index only to find them (no keyring read when there are none). Returns how many went; a vault
// or database failure is logged and ends the pass.
std::size_t reconcile_passwords(db::Db& db, const secrets::Secrets& vault);

}  // namespace vortell::telephony::sip
