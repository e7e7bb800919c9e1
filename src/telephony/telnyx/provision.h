// The Telnyx line of the application's own SIP user agent, and the pointing of Telnyx numbers at
// it.
//
//   provision        one credential connection at Telnyx that belongs to the application (found
//                    again by its stored id, or by its exact name "Vortell {user}", else created),
//                    the one stored SIP account of kind telnyx with its password in the vault and
//                    a registrar chosen by region, and every stored Telnyx number pointed at it
//   point_number     one number attached to the application's connection (its earlier connection
//                    remembered once), HD voice on for +1 numbers, forwarding on failure in step
//                    with its fallback number, and its status corrected
//   sync_failover    the on-failure forwarding set to the fallback number, or switched off only
//                    when the application had set it
//   release_number   undoes point_number: the earlier connection back (or none), the
//                    application's forwarding off, both remembered keys deleted
//
// Remembered per number (keyed settings, db/carrier_steps.h): "telnyx.prev_connection.{sid}" (the
// connection before the application's, JSON null for none; written once, never overwritten) and
// "telnyx.failover.{sid}" (true while the application's forwarding is set). A re-run finds
// everything it made before, so failing at any step and running again creates no duplicates.
//
// Threads: coroutines on the runtime; `provision` runs under the telephony provisioning lock of
// its caller. Every database step is one short `Db::with`, never held across a request; numbers
// are handled one after another.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/json.h"
#include "db/db.h"
#include "models/phone_number.h"
#include "secrets/vault.h"
#include "telephony/sip/records.h"
#include "telephony/telnyx/api.h"

namespace vortell::telephony::telnyx {

inline constexpr std::string_view kSipServerKey = "telnyx.sip_server";
inline constexpr std::string_view kAccountLabel = "Telnyx";

// The carrier's published registrars; the global one is the last candidate of every region and
// the answer when no candidate resolves.
inline constexpr std::string_view kRegistrarEurope = "sip.telnyx.eu";
inline constexpr std::string_view kRegistrarEurope2 = "sip.telnyx.de";
inline constexpr std::string_view kRegistrarAustralia = "sip.telnyx.com.au";
inline constexpr std::string_view kRegistrarCanada = "sip.telnyx.ca";
inline constexpr std::string_view kRegistrarGlobal = "sip.telnyx.com";

enum class Region { europe, australia, canada, other };

// The region of an account from its numbers (country codes starting with 3 or 4 count as Europe,
// 61 as Australia, any other code as Other; the biggest group wins, a later group on a tie) and,
// when no Europe or Australia number decides, from the time zone (eight Canadian zones give
// Canada; with no number at all Europe/ and Africa/ give Europe, Australia/ and
// Pacific/Auckland give Australia).
Region region_for(const std::vector<std::string>& e164, std::string_view time_zone);
// The candidates of a region, in the order they are tried.
std::vector<std::string_view> candidates(Region region);

struct Registrar {
    std::string host;
    std::optional<std::uint16_t> port;
    bool operator==(const Registrar&) const = default;
};

// "host", or "host:port" split at the last ":" (a port 0..65535 with one optional leading "+";
// anything else after the colon gives no port). Nothing is trimmed.
Registrar split_server(std::string_view text);

// Whether `host` resolves within `limit`.
using Resolves = std::function<boost::asio::awaitable<bool>(std::string host, std::chrono::milliseconds limit)>;

struct ProvisionOptions {
    // Whether a candidate host resolves; none: the system resolver.
    Resolves resolves;
    std::chrono::milliseconds resolve_limit{3000};
    // The IANA name of the application's time zone; none: the effective zone.
    std::function<std::string()> time_zone;
};

// The system resolver, abandoned (not waited for) after `limit`.
boost::asio::awaitable<bool> system_resolves(std::string host, std::chrono::milliseconds limit);

// The owner's "telnyx.sip_server" when set (an unreadable setting counts as absent); otherwise
// the first candidate of the account's region that resolves, else the global registrar (no port).
boost::asio::awaitable<Registrar> pick_registrar(db::Db& db, const std::vector<RawNumber>& numbers,
                                                 const ProvisionOptions& options);

// 4 to 32 ASCII letters and digits, a letter first.
bool valid_username(std::string_view name);
// "vortell" and the first 10 hexadecimal digits of a fresh random UUID.
std::string generate_username();
// "Vortell {user}".
std::string connection_name(std::string_view user);
// What Telnyx is sent when the credential connection is created or updated.
json::Value connection_body(std::string_view user, std::string_view password, std::string_view name);

// The account's connection id when present and not empty.
std::optional<std::string> connection_id(const sip::StoredAccount& account);
// The stored Telnyx account (the first row of kind telnyx), or none.
Result<std::optional<sip::StoredAccount>> stored_account(db::Db& db);

// Passwords shorter than this are replaced by a generated one.
inline constexpr std::size_t kMinPassword = 12;

Task<sip::StoredAccount> provision(db::Db& db, const secrets::Secrets& secrets, const TelnyxApi& api,
                                   const ProvisionOptions& options = {});

Task<void> point_number(db::Db& db, const TelnyxApi& api, models::PhoneNumber number, std::string connection);
Task<void> sync_failover(db::Db& db, const TelnyxApi& api, models::PhoneNumber number);
Task<void> release_number(db::Db& db, const TelnyxApi& api, models::PhoneNumber number,
                          std::optional<std::string> connection);

// provider "Telnyx didn't return the connection id."
AppError no_connection_id();

}  // namespace vortell::telephony::telnyx
