// The database steps of the carrier integrations (Twilio, Telnyx, Zadarma, SIP accounts): each
// takes the connection lock once, runs its store calls in a fixed order and returns. Carrier
// calls never run inside a step; the carrier code alternates between its network calls and
// these steps, so state may change between two steps of one operation.
//
// A step of several calls that must not be left half done (an import with its remembered
// configuration, an update with its status repair, a disconnect, pointing at Twilio SIP) runs in
// one transaction: a failure returns the first error and leaves nothing of the step behind.
// Read-then-write decisions on keyed values (remember only once, keep the first binding) are
// taken inside the same work as the write.
//
// Keyed values (settings table): "twilio.prev_voice.{sid}" (VoiceConfig), "telnyx.prev_connection.
// {sid}" (text or null), "telnyx.failover.{sid}" (true), "zadarma.prev_sip.{id}" (text or null;
// the id is the sid without "zadarma:"), "zadarma.prev_redirection" (SavedRedirection),
// "twilio.account_sid", "twilio.friendly_name", "twilio.tunnel_url".
//
// SIP accounts live in the telephony area, which builds on this one; the steps that delete an
// account take its store's delete as a callable run inside the step's transaction.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/db.h"
#include "models/phone_number.h"

namespace vortell::db::carrier_steps {

// A Twilio number's voice settings from before the application took it over.
struct VoiceConfig {
    std::string voice_url;
    std::string voice_method;
    std::string status_callback;
    std::string status_callback_method;
    std::string voice_application_sid;
    std::string trunk_sid;

    bool operator==(const VoiceConfig&) const = default;
};
constexpr auto json_record(const VoiceConfig*) {
    using V = VoiceConfig;
    return json::record<V>("VoiceConfig", json::def("voice_url", &V::voice_url),
                           json::def("voice_method", &V::voice_method),
                           json::def("status_callback", &V::status_callback),
                           json::def("status_callback_method", &V::status_callback_method),
                           json::def("voice_application_sid", &V::voice_application_sid),
                           json::def("trunk_sid", &V::trunk_sid));
}

// The one Zadarma redirection the application changed; the two redirection records are the
// Zadarma client's and are kept whole. At most one of them is present: a PBX extension's, a SIP
// login's, or neither (the account did not list the login's redirection).
struct SavedRedirection {
    std::string sip_id;
    std::optional<json::Value> prev;      // of a SIP line
    std::optional<json::Value> pbx_prev;  // of a PBX extension

    bool operator==(const SavedRedirection&) const = default;
};
constexpr auto json_record(const SavedRedirection*) {
    using S = SavedRedirection;
    return json::record<S>("SavedRedirection", json::req("sip_id", &S::sip_id),
                           json::def("prev", &S::prev), json::def("pbx_prev", &S::pbx_prev));
}

// Absent: never remembered. Present with no value: the number had no previous connection.
using PrevConnection = std::optional<std::optional<std::string>>;

// Deletes a SIP account row; the telephony area's store provides it.
using AccountDelete = std::function<Result<void>(Conn&, std::string_view account_id)>;

std::string prev_voice_key(std::string_view sid);
std::string telnyx_prev_key(std::string_view sid);
std::string telnyx_failover_key(std::string_view sid);
// "zadarma.prev_sip.{}" with a leading "zadarma:" stripped from the sid.
std::string zadarma_prev_key(std::string_view sid);
// Whether a voice URL already points at the application ("/twilio/voice" at its end).
bool points_at_app(std::string_view voice_url);

// ---- keyed values -------------------------------------------------------------------------------

Result<std::optional<std::string>> read_text(Db& db, std::string_view key);
Result<std::optional<bool>> read_bool(Db& db, std::string_view key);
Result<PrevConnection> read_prev_connection(Db& db, std::string_view key);
// Writes the previous connection only when none is remembered yet; true when it wrote.
Result<bool> remember_prev_connection(Db& db, std::string_view key,
                                      const std::optional<std::string>& previous);
Result<void> forget(Db& db, std::string_view key);
Result<void> set_failover(Db& db, std::string_view sid, bool on);
// Deletes the previous connection, then the failover flag.
Result<void> forget_telnyx_number(Db& db, std::string_view sid);
Result<std::optional<VoiceConfig>> read_voice_config(Db& db, std::string_view sid);
// Keeps the first remembered URL, method and callbacks; always takes the current application
// and trunk SIDs.
Result<void> remember_twilio_binding(Db& db, std::string_view sid, const VoiceConfig& current);
// Account SID, then the name (deleted when none is given).
Result<void> connect_twilio(Db& db, std::string_view account_sid,
                            const std::optional<std::string>& name);
Result<void> cache_twilio_name(Db& db, std::string_view name);
Result<void> disconnect_twilio(Db& db);
Result<void> forget_tunnel_url(Db& db);
Result<std::optional<SavedRedirection>> read_saved_redirection(Db& db);
Result<void> save_redirection(Db& db, const SavedRedirection& saved);
Result<void> forget_saved_redirection(Db& db);

// ---- numbers ------------------------------------------------------------------------------------

Result<std::optional<models::PhoneNumber>> find_by_sid(Db& db, std::string_view sid);
Result<std::optional<models::PhoneNumber>> find_by_e164(Db& db, std::string_view e164);
Result<models::PhoneNumber> get(Db& db, std::string_view id);
Result<std::vector<models::PhoneNumber>> list_by_provider(Db& db, models::NumberProvider provider);
Result<std::vector<models::PhoneNumber>> list_by_account(Db& db, std::string_view account_id);

// The number, and its current voice configuration remembered unless it already points at the
// application; both or neither.
Result<models::PhoneNumber> import_twilio_number(Db& db, std::string_view sid,
                                                 std::string_view e164, std::string_view label,
                                                 const VoiceConfig& current);
Result<models::PhoneNumber> add_sip_number(Db& db, std::string_view account_id,
                                           std::string_view number, std::string_view label);
Result<models::PhoneNumber> import_telnyx_number(Db& db, std::string_view sid,
                                                 std::string_view e164,
                                                 std::string_view account_id);
// "zadarma:{id}", taking the fallback number of the first Zadarma number that has one; both or
// neither.
Result<models::PhoneNumber> import_zadarma_number(Db& db, std::string_view zadarma_id,
                                                  std::string_view e164,
                                                  std::string_view account_id);
// Sets (or clears) only the fallback number.
Result<models::PhoneNumber> set_fallback(Db& db, std::string_view id,
                                         const std::optional<std::string>& number);
// The owner's edit; a number in "error" stays there whatever the patch assigns.
Result<models::PhoneNumber> update_number(Db& db, std::string_view id,
                                          const models::NumberPatch& patch);
Result<void> mark_error(Db& db, std::string_view id);
Result<models::PhoneNumber> mark_error_reread(Db& db, std::string_view id);
Result<void> set_status(Db& db, std::string_view id, models::NumberStatus status);
Result<models::PhoneNumber> route_over_sip(Db& db, std::string_view id,
                                           std::string_view account_id);
// Route "sip" on the account; a number in "error" becomes active (with an agent) or unassigned.
Result<void> point_at_twilio_sip(Db& db, std::string_view id, std::string_view account_id);
Result<models::PhoneNumber> route_over_stream(Db& db, std::string_view id);
Result<void> delete_number(Db& db, std::string_view id);
// The row, then its remembered voice configuration.
Result<void> delete_twilio_number(Db& db, const models::PhoneNumber& number);
// Per number: previous connection, failover flag, row; then the account when given. The numbers
// whose sid is in `kept_sids` keep their two keys: Telnyx still sends them here, and connecting
// again restores what they had before.
Result<void> disconnect_telnyx(Db& db, const std::vector<models::PhoneNumber>& numbers,
                               const std::optional<std::string>& account_id,
                               const AccountDelete& delete_account,
                               const std::vector<std::string>& kept_sids = {});
// Per number: previous SIP line, row; then the saved redirection (unless `keep_redirection`);
// then the account when given. The numbers whose sid is in `kept_sids` keep their previous SIP
// line, as for Telnyx.
Result<void> disconnect_zadarma(Db& db, const std::vector<models::PhoneNumber>& numbers,
                                const std::optional<std::string>& account_id,
                                const AccountDelete& delete_account,
                                const std::vector<std::string>& kept_sids = {},
                                bool keep_redirection = false);

}  // namespace vortell::db::carrier_steps
