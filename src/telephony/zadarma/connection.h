// The Zadarma line of the application's own SIP user agent (a SIP login such as "123456" or a PBX
// extension such as "1234-100"), the pointing of Zadarma numbers at it and the login's call
// forwarding kept in line with the owner's fallback number.
//
//   connect              keys (a new pair checked with one balance request, then stored), the
//                        login (typed ones checked against the account), the registrar, the one
//                        SIP account of kind zadarma with its password, every Zadarma number
//                        pointed at the login, the forwarding aligned
//   point_number         one number pointed at the login, its earlier SIP id remembered once
//                        ("zadarma.prev_sip.{id}"); a PBX extension changes nothing at Zadarma
//   release_number       the earlier SIP id back, the key deleted
//   sync_fallback        the login's forwarding sent to the first fallback number of the Zadarma
//                        numbers (what it did before saved once, "zadarma.prev_redirection"), or
//                        put back when no number has one
//   restore_redirection  what was saved put back, the saved value deleted
//
// Zadarma has one forwarding per login, not per number, so all Zadarma numbers share one
// fallback number (the number commands keep their fields equal).
//
// A number imported from Zadarma has the sid "zadarma:" followed by Zadarma's number id; the id
// without the prefix is what is sent to Zadarma.
//
// Threads: coroutines on the runtime; `connect` runs under the telephony provisioning lock of its
// caller. Every database step is one short `Db::with`, never held across a request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/db.h"
#include "models/phone_number.h"
#include "platform/http/http.h"
#include "secrets/vault.h"
#include "telephony/sip/records.h"
#include "telephony/zadarma/api.h"

namespace vortell::telephony::zadarma {

inline constexpr std::string_view kSipServerKey = "zadarma.sip_server";
inline constexpr std::string_view kAccountLabel = "Zadarma";
inline constexpr std::string_view kSidPrefix = "zadarma:";
// Zadarma's registrars: of SIP logins and of PBX extensions.
inline constexpr std::string_view kSipRegistrar = "sip.zadarma.com";
inline constexpr std::string_view kPbxRegistrar = "pbx.zadarma.com";

// The arguments of a connection. Absent, blank, and (all but the login) the masked form the
// status shows ("••••…") all mean: keep what is stored. Present values are used trimmed.
struct ConnectInput {
    std::optional<std::string> server;
    std::optional<std::string> sip_login;
    std::optional<std::string> sip_password;
    std::optional<std::string> api_key;
    std::optional<std::string> api_secret;
};

// The forwarding of the application's login before the application changed it: a SIP login's
// (`prev`, none when the account did not list it) or a PBX extension's (`pbx_prev`).
struct SavedRedirection {
    std::string sip_id;
    std::optional<Redirection> prev;
    std::optional<PbxRedirection> pbx_prev;
    bool operator==(const SavedRedirection&) const = default;
};
// The stored value; one that does not read counts as absent, as does a failed read.
std::optional<SavedRedirection> saved_redirection(db::Db& db);
Result<void> save_redirection(db::Db& db, const SavedRedirection& saved);

struct Registrar {
    std::string host;
    std::optional<std::uint16_t> port;
    bool operator==(const Registrar&) const = default;
};

// The extension ("100") of a PBX extension login ("1234-100": two runs of ASCII digits around
// the last "-"); none for anything else.
std::optional<std::string> extension_of(std::string_view login);
// At least 10 bytes, no white space, not the masked form.
bool plausible(std::string_view key);
// The stored account's login (its user name) when not empty.
std::optional<std::string> login(const std::optional<sip::StoredAccount>& account);
// The Zadarma number id of a stored number: its sid without "zadarma:".
std::string zadarma_id(std::string_view sid);

// The owner's "zadarma.sip_server" when set; else a given server, which must name one of the two
// registrars (after "sip:" prefixes are removed and letters lower-cased); else by the login.
Result<Registrar> registrar(db::Db& db, const std::optional<std::string>& server, std::string_view login);

// The stored Zadarma account (the first of kind zadarma), or none.
Result<std::optional<sip::StoredAccount>> stored_account(db::Db& db);
// The stored numbers of provider zadarma, in store order.
Result<std::vector<models::PhoneNumber>> imported(db::Db& db);

AppError need_password(std::string_view login);
AppError bad_login(std::string_view login);
AppError voicemail_in_place();
// conflict "The number is already in the app."
AppError already();

Task<sip::StoredAccount> connect(db::Db& db, const secrets::Secrets& secrets, platform::http::Client http,
                                 ConnectInput input);

Task<void> point_number(db::Db& db, const ZadarmaApi& api, models::PhoneNumber number, std::string login);
Task<void> release_number(db::Db& db, const ZadarmaApi& api, models::PhoneNumber number,
                          std::optional<std::string> login);
Task<void> sync_fallback(db::Db& db, const ZadarmaApi& api, std::string login, std::optional<std::string> except);
Task<void> restore_redirection(db::Db& db, const ZadarmaApi& api, SavedRedirection saved);

}  // namespace vortell::telephony::zadarma
