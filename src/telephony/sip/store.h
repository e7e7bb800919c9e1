// The SIP account store: one `StoredAccount` per row of `sip_accounts`.
//
// Row layout (every query names the columns in this order and `from_row` reads them by position):
// id, kind, label, enabled, config (the compact JSON of `SipConfig`), created_at, updated_at.
// The password is never in the row: it lives in the vault under "sip:{id}:password"
// (`secrets::sip_password_account`). `numbers.sip_account_id` refers to the row with ON DELETE
// CASCADE, so deleting an account deletes its numbers.
//
// Functions that take a `Conn&` run inside the caller's `Db::with` / `Db::tx` and take no lock
// themselves. `to_ui` takes the `Db` instead: it asks the vault first and the database after,
// each on its own, because the vault may write its index through the database (lock order:
// vault, then database).
//
// Invariants the callers keep: at most one account of each kind twilio, telnyx, zadarma (their
// integrations create and remove it); generic accounts are created by the save command after
// `validate`.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/db.h"
#include "secrets/vault.h"
#include "telephony/sip/records.h"

namespace vortell::telephony::sip::store {

// not_found for the subject "The SIP account".
Result<StoredAccount> get(db::Conn& conn, std::string_view id);
// Oldest first; rows with equal `created_at` in the order the database yields them.
Result<std::vector<StoredAccount>> list(db::Conn& conn);
// A new id (version-4 UUID), the label trimmed, both time stamps now. Does not validate: pass a
// configuration `validate` returned or one an integration built.
Result<StoredAccount> insert(db::Conn& conn, SipAccountKind kind, std::string_view label, bool enabled,
                             const SipConfig& config);
// Label (trimmed), enabled and configuration; `updated_at` now; kind and `created_at` never
// change. not_found when no row has the id (nothing written).
Result<StoredAccount> update(db::Conn& conn, std::string_view id, std::string_view label, bool enabled,
                             const SipConfig& config);
// not_found when no row has the id. The account's numbers go with it.
Result<void> remove(db::Conn& conn, std::string_view id);
// The account an integration manages, or none; the first row the database yields.
Result<std::optional<StoredAccount>> twilio(db::Conn& conn);
Result<std::optional<StoredAccount>> telnyx(db::Conn& conn);
Result<std::optional<StoredAccount>> zadarma(db::Conn& conn);
// Stored numbers whose `sip_account_id` is the id.
Result<std::uint32_t> number_count(db::Conn& conn, std::string_view id);
// The ids of every stored account.
Result<std::vector<std::string>> ids(db::Conn& conn);

// The view the front end lists, with the given status. The masked password comes from the
// vault's index (absent when none is stored or the vault fails: that failure is dropped); a
// database failure counting the numbers fails.
Result<SipAccount> to_ui(db::Db& db, const secrets::Secrets& vault, const StoredAccount& account,
                         const SipRegStatus& status);

// A kind text other than "twilio", "telnyx" and "zadarma" reads as generic. A `config` text the
// reader refuses makes the row unreadable (a database error).
Result<StoredAccount> from_row(const db::Row& row);

// The not-found error of an account ("The SIP account doesn't exist.").
AppError account_not_found();

}  // namespace vortell::telephony::sip::store
