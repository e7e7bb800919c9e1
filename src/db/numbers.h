// The numbers store: one `PhoneNumber` per row of `numbers`, and the checks a schedule and a set
// of forwarding rules pass before they are stored.
//
// Every operation takes the connection of the caller's database step (`Db::with` / `Db::tx`)
// and runs plain statements on it; none takes the lock or opens a transaction. A caller that
// needs several operations to stand or fall together uses `Db::tx`.
//
// Row layout (every query selects exactly these 16 columns in this order; `from_row` reads them
// by position): id, provider, sid, e164, label, agent_id, schedule (JSON), fallback_number,
// status, created_at, updated_at, route, sip_account_id, forward_rules (JSON),
// last_forwarded_from, last_forwarded_at. The last two are written only by the routing decision.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/db.h"
#include "db/sqlite.h"
#include "models/phone_number.h"

namespace vortell::db::numbers {

// Interval days 0..6 and start < end <= 1440, checked in list order even when always on; then a
// schedule that is not always on needs an interval; its name is at most a label's 120 characters
// (refused past that, naming it). Overlaps and order are free.
Result<void> validate_schedule(const models::Schedule& schedule);

// The rules to store: `from` trimmed and made E.164 (national numbers borrow the country code of
// `own_e164`), duplicates found after that, agents trimmed and looked up unless the number's
// current rules already name them. The first failure ends it.
Result<models::ForwardRules> normalize_forward_rules(Conn& conn,
                                                     const models::ForwardRules& incoming,
                                                     const models::ForwardRules& current,
                                                     std::string_view own_e164);

// Labels are trimmed and kept to 120 characters (db/text_bounds.h): the owner's (`insert_sip`,
// `update`) past that is refused, naming the label; a carrier's own name of a number is cut.
// A Twilio number on the stream route. `e164` must already be E.164 (not cleaned here).
Result<models::PhoneNumber> insert(Conn& conn, std::string_view sid, std::string_view e164,
                                   std::string_view label);
// A called number on a SIP account; sid "sip:{account}:{called}", one per account.
Result<models::PhoneNumber> insert_sip(Conn& conn, std::string_view sip_account_id,
                                       std::string_view called, std::string_view label);
// A Telnyx or Zadarma number on the sip route of its carrier's account.
Result<models::PhoneNumber> insert_imported(Conn& conn, models::NumberProvider provider,
                                            std::string_view sid, std::string_view e164,
                                            std::string_view label,
                                            std::string_view sip_account_id);

// Every check first, then one write; a failure leaves the row as it was.
Result<models::PhoneNumber> update(Conn& conn, std::string_view id,
                                   const models::NumberPatch& patch);
// A missing row is not an error.
Result<void> set_status(Conn& conn, std::string_view id, models::NumberStatus status);
// The account is kept only on the sip route.
Result<models::PhoneNumber> set_route(Conn& conn, std::string_view id, models::NumberRoute route,
                                      const std::optional<std::string>& sip_account_id);

Result<models::PhoneNumber> get(Conn& conn, std::string_view id);
Result<std::optional<models::PhoneNumber>> get_by_sid(Conn& conn, std::string_view sid);
// Exact match on the stored text. When several rows carry the number the oldest is returned
// (created_at, then id), so the same call always reaches the same number.
Result<std::optional<models::PhoneNumber>> get_by_e164(Conn& conn, std::string_view e164);
// Oldest first (created_at, then id).
Result<std::vector<models::PhoneNumber>> list(Conn& conn);
Result<std::vector<models::PhoneNumber>> list_for_account(Conn& conn,
                                                          std::string_view sip_account_id);
Result<std::vector<models::PhoneNumber>> list_by_provider(Conn& conn,
                                                          models::NumberProvider provider);
// The one step of its own: every number, oldest first, under the lock (the number list command,
// the carriers' lists, availability monitoring and number synchronisation).
Result<std::vector<models::PhoneNumber>> list_numbers(Db& db);
// not_found when no row went.
Result<void> delete_number(Conn& conn, std::string_view id);

Result<models::PhoneNumber> from_row(const Row& row);

// The not-found error of a number ("The number doesn't exist.").
AppError number_not_found();

}  // namespace vortell::db::numbers
