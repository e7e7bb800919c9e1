/*
 * Runs the settings and number store calls behind each carrier operation, handing them to `Db` as
 * one lambda per step. Steps that change several rows or keys together use `db.tx`, while single
 * calls and read-then-write steps use `db.with`. Two kinds of state are kept in step here: number
 * rows, addressed by id, and settings keys built from a number's sid. The key builders are shared
 * by the code that writes a value and the code that deletes it, so both sides agree on the
 * spelling. Inside a lambda, `VT_TRY` and `VT_CHECK` leave at the first failure, so the order of
 * calls is also the order in which errors surface.
 */
#include "db/carrier_steps.h"

#include "db/numbers.h"
#include "db/settings.h"

namespace vortell::db::carrier_steps {
namespace {

using models::NumberProvider;
using models::NumberStatus;
using models::PhoneNumber;

constexpr std::string_view kAccountSid = "twilio.account_sid";
constexpr std::string_view kFriendlyName = "twilio.friendly_name";
constexpr std::string_view kTunnelUrl = "twilio.tunnel_url";
constexpr std::string_view kPrevRedirection = "zadarma.prev_redirection";
constexpr std::string_view kZadarmaSidPrefix = "zadarma:";
constexpr std::string_view kAppVoicePath = "/twilio/voice";

// Parses the stored text by hand because three outcomes must stay apart: no row gives an empty
// outer optional, JSON null gives an outer optional holding an empty inner one, and a JSON string
// gives its text.
Result<PrevConnection> read_prev(Conn& c, std::string_view key) {
    auto text = VT_TRY(settings::get_raw_text(c, key));
    if (!text) return PrevConnection{};
    auto v = json::parse(*text);
    // Anything but a text or null was never written here; it counts as not remembered.
    if (!v || !(v->is_null() || v->is_string())) return PrevConnection{};
    // The inner optional is spelled out so that the outer one is engaged. A plain
    // `PrevConnection{}` would mean "never remembered", and the next remember would then overwrite
    // the record.
    if (v->is_null()) return PrevConnection{std::optional<std::string>{}};
    return PrevConnection{v->get<std::string>()};
}

Result<void> delete_key(Conn& c, std::string_view key) {
    return settings::delete_raw(c, key);
}

// Exact, case-sensitive match on the whole sid, by linear scan. Zadarma sids must therefore be
// listed with their "zadarma:" prefix, as the number rows hold them.
bool kept(const std::vector<std::string>& sids, std::string_view sid) {
    for (const auto& s : sids)
        if (s == sid) return true;
    return false;
}

}  // namespace

std::string prev_voice_key(std::string_view sid) {
    return fmt::format("twilio.prev_voice.{}", sid);
}
std::string telnyx_prev_key(std::string_view sid) {
    return fmt::format("telnyx.prev_connection.{}", sid);
}
std::string telnyx_failover_key(std::string_view sid) {
    return fmt::format("telnyx.failover.{}", sid);
}
std::string zadarma_prev_key(std::string_view sid) {
    // Accepts the sid with or without its prefix: "zadarma:42" and "42" both give
    // "zadarma.prev_sip.42". Only one leading prefix is removed.
    if (sid.starts_with(kZadarmaSidPrefix)) sid.remove_prefix(kZadarmaSidPrefix.size());
    return fmt::format("zadarma.prev_sip.{}", sid);
}
bool points_at_app(std::string_view voice_url) {
    return voice_url.ends_with(kAppVoicePath);
}

// ---- keyed values -------------------------------------------------------------------------------

Result<std::optional<std::string>> read_text(Db& db, std::string_view key) {
    return db.with([&](Conn& c) { return settings::get_raw<std::string>(c, key); });
}

Result<std::optional<bool>> read_bool(Db& db, std::string_view key) {
    return db.with([&](Conn& c) { return settings::get_raw<bool>(c, key); });
}

Result<PrevConnection> read_prev_connection(Db& db, std::string_view key) {
    return db.with([&](Conn& c) { return read_prev(c, key); });
}

// The check and the write share one `db.with`. A stored value that `read_prev` cannot use counts
// as absent, so it is replaced here instead of blocking the write.
Result<bool> remember_prev_connection(Db& db, std::string_view key,
                                      const std::optional<std::string>& previous) {
    return db.with([&](Conn& c) -> Result<bool> {
        // Re-pointing a number keeps what it used before the first pointing.
        if (VT_TRY(read_prev(c, key))) return false;
        // Encoding keeps the two cases distinct: no previous connection is stored as bare null,
        // while a connection literally named null would be stored with quotes.
        const std::string text = previous ? json::to_text(*previous) : std::string("null");
        VT_CHECK(settings::set_raw_text(c, key, text));
        return true;
    });
}

Result<void> forget(Db& db, std::string_view key) {
    return db.with([&](Conn& c) { return delete_key(c, key); });
}

// Off is stored as a missing key, never as false, so after switching off `read_bool` on this key
// yields an empty optional. Callers must treat absent as off.
Result<void> set_failover(Db& db, std::string_view sid, bool on) {
    return db.with([&](Conn& c) -> Result<void> {
        if (on) return settings::set_raw(c, telnyx_failover_key(sid), true);
        return delete_key(c, telnyx_failover_key(sid));
    });
}

Result<void> forget_telnyx_number(Db& db, std::string_view sid) {
    return db.tx([&](Conn& c) -> Result<void> {
        VT_CHECK(delete_key(c, telnyx_prev_key(sid)));
        return delete_key(c, telnyx_failover_key(sid));
    });
}

Result<std::optional<VoiceConfig>> read_voice_config(Db& db, std::string_view sid) {
    return db.with([&](Conn& c) { return settings::get_raw<VoiceConfig>(c, prev_voice_key(sid)); });
}

Result<void> remember_twilio_binding(Db& db, std::string_view sid, const VoiceConfig& current) {
    return db.with([&](Conn& c) -> Result<void> {
        const auto key = prev_voice_key(sid);
        // With nothing remembered yet, `current` is stored whole. Otherwise the old record is the
        // base: if it holds URL A and trunk T1 and `current` holds URL B and trunk T2, the result
        // is URL A with trunk T2.
        auto kept = VT_TRY(settings::get_raw<VoiceConfig>(c, key)).value_or(current);
        kept.voice_application_sid = current.voice_application_sid;
        kept.trunk_sid = current.trunk_sid;
        return settings::set_raw(c, key, kept);
    });
}

Result<void> connect_twilio(Db& db, std::string_view account_sid,
                            const std::optional<std::string>& name) {
    return db.tx([&](Conn& c) -> Result<void> {
        VT_CHECK(settings::set_raw(c, kAccountSid, std::string(account_sid)));
        return settings::set_raw(c, kFriendlyName, name);
    });
}

// Touches only the name; the account SID written by `connect_twilio` stays as it is.
Result<void> cache_twilio_name(Db& db, std::string_view name) {
    return db.with([&](Conn& c) { return settings::set_raw(c, kFriendlyName, std::string(name)); });
}

Result<void> disconnect_twilio(Db& db) {
    return db.tx([&](Conn& c) -> Result<void> {
        VT_CHECK(delete_key(c, kAccountSid));
        return delete_key(c, kFriendlyName);
    });
}

Result<void> forget_tunnel_url(Db& db) {
    return forget(db, kTunnelUrl);
}

Result<std::optional<SavedRedirection>> read_saved_redirection(Db& db) {
    return db.with(
        [&](Conn& c) { return settings::get_raw<SavedRedirection>(c, kPrevRedirection); });
}

Result<void> save_redirection(Db& db, const SavedRedirection& saved) {
    // Checked before the connection is taken, so a contradictory record never reaches the settings
    // table. Both fields empty is accepted.
    if (saved.prev.has_value() && saved.pbx_prev.has_value()) {
        return fail(ErrorCode::internal,
                    "zadarma: redirecționarea salvată are cel mult linia SIP sau extensia PBX");
    }
    // Unlike `remember_prev_connection`, this replaces whatever was saved. There is a single key
    // for all of Zadarma, so a caller that needs the earlier record must read it first.
    return db.with([&](Conn& c) { return settings::set_raw(c, kPrevRedirection, saved); });
}

Result<void> forget_saved_redirection(Db& db) {
    return forget(db, kPrevRedirection);
}

// ---- numbers ------------------------------------------------------------------------------------

Result<std::optional<PhoneNumber>> find_by_sid(Db& db, std::string_view sid) {
    return db.with([&](Conn& c) { return numbers::get_by_sid(c, sid); });
}

Result<std::optional<PhoneNumber>> find_by_e164(Db& db, std::string_view e164) {
    return db.with([&](Conn& c) { return numbers::get_by_e164(c, e164); });
}

Result<PhoneNumber> get(Db& db, std::string_view id) {
    return db.with([&](Conn& c) { return numbers::get(c, id); });
}

Result<std::vector<PhoneNumber>> list_by_provider(Db& db, NumberProvider provider) {
    return db.with([&](Conn& c) { return numbers::list_by_provider(c, provider); });
}

Result<std::vector<PhoneNumber>> list_by_account(Db& db, std::string_view account_id) {
    return db.with([&](Conn& c) { return numbers::list_for_account(c, account_id); });
}

Result<PhoneNumber> import_twilio_number(Db& db, std::string_view sid, std::string_view e164,
                                         std::string_view label, const VoiceConfig& current) {
    return db.tx([&](Conn& c) -> Result<PhoneNumber> {
        auto n = VT_TRY(numbers::insert(c, sid, e164, label));
        // A number that already points at the application has no foreign URL to go back to;
        // remembering its present one would make a later restore lead here again. Only the voice
        // URL decides this, not the callback, application or trunk fields.
        if (!points_at_app(current.voice_url))
            VT_CHECK(settings::set_raw(c, prev_voice_key(n.sid), current));
        return n;
    });
}

Result<PhoneNumber> add_sip_number(Db& db, std::string_view account_id, std::string_view number,
                                   std::string_view label) {
    return db.with([&](Conn& c) { return numbers::insert_sip(c, account_id, number, label); });
}

Result<PhoneNumber> import_telnyx_number(Db& db, std::string_view sid, std::string_view e164,
                                         std::string_view account_id) {
    return db.with([&](Conn& c) {
        return numbers::insert_imported(c, NumberProvider::telnyx, sid, e164, "", account_id);
    });
}

Result<PhoneNumber> import_zadarma_number(Db& db, std::string_view zadarma_id,
                                          std::string_view e164, std::string_view account_id) {
    return db.tx([&](Conn& c) -> Result<PhoneNumber> {
        // Looked up before the insert, so the new row cannot be among the candidates. Empty texts
        // are skipped: with fallbacks of none, "" and "+4021" in list order, the new number takes
        // "+4021".
        std::optional<std::string> fallback;
        for (const auto& n : VT_TRY(numbers::list_by_provider(c, NumberProvider::zadarma))) {
            if (n.fallback_number && !n.fallback_number->empty()) {
                fallback = n.fallback_number;
                break;
            }
        }
        auto n = VT_TRY(numbers::insert_imported(c, NumberProvider::zadarma,
                                                 fmt::format("{}{}", kZadarmaSidPrefix, zadarma_id),
                                                 e164, "", account_id));
        // Without a fallback the inserted row is already final. Otherwise the row returned must be
        // the one from `update`, since `n` was read before the fallback was set.
        if (!fallback) return n;
        models::NumberPatch patch;
        patch.fallback_number = json::Patch<std::string>::set(*fallback);
        return numbers::update(c, n.id, patch);
    });
}

Result<PhoneNumber> set_fallback(Db& db, std::string_view id,
                                 const std::optional<std::string>& number) {
    return db.with([&](Conn& c) {
        models::NumberPatch patch;
        patch.fallback_number =
            number ? json::Patch<std::string>::set(*number) : json::Patch<std::string>::clear();
        return numbers::update(c, id, patch);
    });
}

Result<PhoneNumber> update_number(Db& db, std::string_view id, const models::NumberPatch& patch) {
    return db.tx([&](Conn& c) -> Result<PhoneNumber> {
        // The status has to be read before the update, because afterwards the row no longer tells
        // that it was in "error".
        const auto before = VT_TRY(numbers::get(c, id));
        auto after = VT_TRY(numbers::update(c, id, patch));
        // Only pointing the carrier at the application again takes a number out of "error".
        if (before.status == NumberStatus::error && after.status != NumberStatus::error) {
            // Puts the status back while keeping the patch's other changes. The row is then read
            // again because `after` still carries the status the patch produced. The transaction
            // keeps the interim status from being committed.
            VT_CHECK(numbers::set_status(c, id, NumberStatus::error));
            return numbers::get(c, id);
        }
        return after;
    });
}

Result<void> mark_error(Db& db, std::string_view id) {
    return set_status(db, id, NumberStatus::error);
}

// Marks and reads under one `db.with`, so the caller gets the row as it stands after the change
// instead of editing its own copy.
Result<PhoneNumber> mark_error_reread(Db& db, std::string_view id) {
    return db.with([&](Conn& c) -> Result<PhoneNumber> {
        VT_CHECK(numbers::set_status(c, id, NumberStatus::error));
        return numbers::get(c, id);
    });
}

Result<void> set_status(Db& db, std::string_view id, NumberStatus status) {
    return db.with([&](Conn& c) { return numbers::set_status(c, id, status); });
}

Result<PhoneNumber> route_over_sip(Db& db, std::string_view id, std::string_view account_id) {
    return db.with([&](Conn& c) {
        return numbers::set_route(c, id, models::NumberRoute::sip, std::string(account_id));
    });
}

Result<void> point_at_twilio_sip(Db& db, std::string_view id, std::string_view account_id) {
    return db.tx([&](Conn& c) -> Result<void> {
        const auto n =
            VT_TRY(numbers::set_route(c, id, models::NumberRoute::sip, std::string(account_id)));
        // Any status other than "error" is left alone. From "error", a number with an agent
        // becomes active and one without becomes unassigned, judged on the row that `set_route`
        // returned.
        if (n.status != NumberStatus::error) return {};
        return numbers::set_status(c, id,
                                   n.agent_id ? NumberStatus::active : NumberStatus::unassigned);
    });
}

Result<PhoneNumber> route_over_stream(Db& db, std::string_view id) {
    return db.with([&](Conn& c) {
        return numbers::set_route(c, id, models::NumberRoute::stream, std::nullopt);
    });
}

Result<void> delete_number(Db& db, std::string_view id) {
    return db.with([&](Conn& c) { return numbers::delete_number(c, id); });
}

// Works from the caller's copy of the number: the id finds the row and the sid finds the key, so
// the sid is still at hand once the row is gone.
Result<void> delete_twilio_number(Db& db, const PhoneNumber& number) {
    return db.tx([&](Conn& c) -> Result<void> {
        VT_CHECK(numbers::delete_number(c, number.id));
        return delete_key(c, prev_voice_key(number.sid));
    });
}

// Removes just the numbers in `list`; one added after the caller built that list stays. With
// numbers A and B and B in `kept_sids`, A loses its row and both keys, B only its row.
Result<void> disconnect_telnyx(Db& db, const std::vector<PhoneNumber>& list,
                               const std::optional<std::string>& account_id,
                               const AccountDelete& delete_account,
                               const std::vector<std::string>& kept_sids) {
    return db.tx([&](Conn& c) -> Result<void> {
        for (const auto& n : list) {
            if (!kept(kept_sids, n.sid)) {
                VT_CHECK(delete_key(c, telnyx_prev_key(n.sid)));
                VT_CHECK(delete_key(c, telnyx_failover_key(n.sid)));
            }
            VT_CHECK(numbers::delete_number(c, n.id));
        }
        // The account goes after the numbers that may be routed to it. `delete_account` is called
        // only here, so it must hold a callable whenever `account_id` is given; its failure also
        // undoes the number deletions.
        if (account_id) VT_CHECK(delete_account(c, *account_id));
        return {};
    });
}

Result<void> disconnect_zadarma(Db& db, const std::vector<PhoneNumber>& list,
                                const std::optional<std::string>& account_id,
                                const AccountDelete& delete_account,
                                const std::vector<std::string>& kept_sids, bool keep_redirection) {
    return db.tx([&](Conn& c) -> Result<void> {
        for (const auto& n : list) {
            // The kept test uses the full sid, while the key is built from the sid without its
            // prefix.
            if (!kept(kept_sids, n.sid)) VT_CHECK(delete_key(c, zadarma_prev_key(n.sid)));
            VT_CHECK(numbers::delete_number(c, n.id));
        }
        // This key belongs to the integration as a whole, not to one number, so it is handled
        // once, outside the loop.
        if (!keep_redirection) VT_CHECK(delete_key(c, kPrevRedirection));
        if (account_id) VT_CHECK(delete_account(c, *account_id));
        return {};
    });
}

}  // namespace vortell::db::carrier_steps
