/*
 * Reads and writes SIP account rows through a caller's connection and builds the view shown to the
 * user. Row queries share one column list and pass through from_row, which turns cells into a
 * StoredAccount by position. Writes report a missing row from the count of changed rows, and
 * insert and update read the row back through get, so callers receive what was stored. to_ui joins
 * a loaded account with its masked password, its live status and its count of numbers.
 */
#include "telephony/sip/store.h"

#include <algorithm>
#include <string>

#include "core/i18n.h"
#include "core/util.h"
#include "db/cells.h"
#include "secrets/accounts.h"

namespace vortell::telephony::sip::store {
namespace {

// The order here fixes the cell indices in from_row and the parameter order of kInsert; a column
// moved or added must change in all three.
#define VT_SIP_COLUMNS "id, kind, label, enabled, config, created_at, updated_at"

constexpr std::string_view kGet = "SELECT " VT_SIP_COLUMNS " FROM sip_accounts WHERE id = ?1";
constexpr std::string_view kList = "SELECT " VT_SIP_COLUMNS " FROM sip_accounts ORDER BY created_at ASC";
// ?6 is bound once and used twice, so a new row starts with created_at equal to updated_at.
constexpr std::string_view kInsert =
    "INSERT INTO sip_accounts (" VT_SIP_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)";
// ?1 is the id although it stands last in the SQL, so update passes the id first.
constexpr std::string_view kUpdate =
    "UPDATE sip_accounts SET label = ?2, enabled = ?3, config = ?4, updated_at = ?5 WHERE id = ?1";
constexpr std::string_view kDelete = "DELETE FROM sip_accounts WHERE id = ?1";
constexpr std::string_view kTwilio = "SELECT " VT_SIP_COLUMNS " FROM sip_accounts WHERE kind = 'twilio' LIMIT 1";
constexpr std::string_view kTelnyx = "SELECT " VT_SIP_COLUMNS " FROM sip_accounts WHERE kind = 'telnyx' LIMIT 1";
constexpr std::string_view kZadarma = "SELECT " VT_SIP_COLUMNS " FROM sip_accounts WHERE kind = 'zadarma' LIMIT 1";
constexpr std::string_view kNumberCount = "SELECT count(*) FROM numbers WHERE sip_account_id = ?1";

#undef VT_SIP_COLUMNS

constexpr i18n::Text kSubject{"Contul SIP", "The SIP account", "L'account SIP", "La cuenta SIP"};

// Update never writes the kind column, so an unrecognised text stays in the row even though the
// account loads as generic.
SipAccountKind kind_of(std::string_view text) {
    if (text == "twilio") return SipAccountKind::twilio;
    if (text == "telnyx") return SipAccountKind::telnyx;
    if (text == "zadarma") return SipAccountKind::zadarma;
    return SipAccountKind::generic;
}

// For queries without parameters. No row is a success holding an empty optional, unlike get, where
// it is an error.
Result<std::optional<StoredAccount>> first_of(db::Conn& conn, std::string_view sql) {
    return conn.query_opt(sql, from_row);
}

}  // namespace

AppError account_not_found() { return AppError::not_found(kSubject.get()); }

Result<StoredAccount> from_row(const db::Row& row) {
    StoredAccount a;
    a.id = db::key_text(row, 0);
    // The id is read before the other cells because the cell reader is built with the table name
    // and the row's id.
    const db::Cells cells(row, "sip_accounts", a.id);
    a.kind = kind_of(cells.text(1));
    a.label = cells.text(2);
    a.enabled = cells.boolean(3);
    // A configuration that does not read is an account that never registers until the owner
    // saves it again (db/cells.h logs it once).
    if (auto config = cells.json<SipConfig>(4)) {
        a.config = std::move(*config);
    } else {
        // Only the loaded copy is switched off, with config left at its default; the row keeps its
        // enabled cell until an update writes it.
        a.enabled = false;
    }
    a.created_at = cells.i64(5);
    a.updated_at = cells.i64(6);
    return a;
}

Result<StoredAccount> get(db::Conn& conn, std::string_view id) {
    auto found = VT_TRY(conn.query_opt(kGet, from_row, std::string(id)));
    if (!found) return fail(account_not_found());
    return std::move(*found);
}

Result<std::vector<StoredAccount>> list(db::Conn& conn) { return conn.query_all(kList, from_row); }

Result<StoredAccount> insert(db::Conn& conn, SipAccountKind kind, std::string_view label, bool enabled,
                             const SipConfig& config) {
    const std::string id = util::new_uuid();
    // Six arguments fill seven columns, the last one serving both time stamps.
    VT_CHECK(conn.execute(kInsert, id, std::string(json::enum_to_str(kind)), std::string(util::trim(label)), enabled,
                        json::to_text(config), util::now_ms()));
    return get(conn, id);
}

Result<StoredAccount> update(db::Conn& conn, std::string_view id, std::string_view label, bool enabled,
                             const SipConfig& config) {
    const auto changed = VT_TRY(conn.execute(kUpdate, std::string(id), std::string(util::trim(label)), enabled,
                                             json::to_text(config), util::now_ms()));
    // The count of changed rows doubles as the existence check, so no read is needed before the
    // write.
    if (changed == 0) return fail(account_not_found());
    return get(conn, id);
}

Result<void> remove(db::Conn& conn, std::string_view id) {
    const auto changed = VT_TRY(conn.execute(kDelete, std::string(id)));
    if (changed == 0) return fail(account_not_found());
    return {};
}

Result<std::optional<StoredAccount>> twilio(db::Conn& conn) { return first_of(conn, kTwilio); }
Result<std::optional<StoredAccount>> telnyx(db::Conn& conn) { return first_of(conn, kTelnyx); }
Result<std::optional<StoredAccount>> zadarma(db::Conn& conn) { return first_of(conn, kZadarma); }

Result<std::uint32_t> number_count(db::Conn& conn, std::string_view id) {
    const auto n = VT_TRY(conn.query_i64(kNumberCount, std::string(id)));
    // Clamping comes before the narrowing cast: 5,000,000,000 becomes 4,294,967,295 instead of
    // wrapping to 705,032,704, and a negative value becomes 0.
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, UINT32_MAX));
}

Result<std::vector<std::string>> ids(db::Conn& conn) {
    // Selects the id alone and bypasses from_row, so no configuration is parsed.
    return conn.query_all("SELECT id FROM sip_accounts", [](const db::Row& r) { return r.text(0); });
}

Result<SipAccount> to_ui(db::Db& db, const secrets::Secrets& vault, const StoredAccount& account,
                         const SipRegStatus& status) {
    SipAccount view;
    view.id = account.id;
    view.kind = account.kind;
    view.label = account.label;
    view.enabled = account.enabled;
    view.config = account.config;
    // A vault that cannot tell shows no mask rather than failing the whole list.
    if (auto masked = vault.masked(secrets::sip_password_account(account.id))) view.password_masked = *masked;
    view.status = status;
    // Opens its own Db::with, after the vault call has returned; a failed count fails the whole
    // view.
    view.number_count = VT_TRY(db.with([&](db::Conn& c) { return number_count(c, account.id); }));
    view.created_at = account.created_at;
    view.updated_at = account.updated_at;
    return view;
}

}  // namespace vortell::telephony::sip::store
