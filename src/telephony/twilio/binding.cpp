/*
 * Moves a Twilio number's voice configuration between its earlier use and the application. Binding
 * reads the live configuration, saves it under a per-number settings key when an application or
 * trunk SID is set, and then overwrites it at Twilio; giving back reads the same key. The save has
 * to finish before the overwrite, because it is taken from what Twilio reports at that moment.
 */
#include "telephony/twilio/binding.h"

#include "db/numbers.h"
#include "db/settings.h"

namespace vortell::telephony::twilio {

boost::asio::awaitable<void> remember_binding(db::Db& db, TwilioApi api, std::string number_sid) {
    auto number = co_await api.get_number(number_sid);
    if (!number) co_return;
    const VoiceConfig current = VoiceConfig::of(*number);
    // With both SIDs empty nothing is written, so an earlier record stays as it was.
    if (current.voice_application_sid.empty() && current.trunk_sid.empty()) co_return;
    const std::string key = prev_voice_key(number_sid);
    (void)db.with([&](db::Conn& c) -> Result<void> {
        auto stored = VT_TRY(db::settings::get_raw<VoiceConfig>(c, key));
        VoiceConfig record = current;
        // For example, a stored address A with trunk T1 and a current address B with trunk T2 are
        // saved as address A with trunk T2.
        if (stored) {
            record = std::move(*stored);
            record.voice_application_sid = current.voice_application_sid;
            record.trunk_sid = current.trunk_sid;
        }
        return db::settings::set_raw(c, key, record);
    });
}

Task<void> give_back(db::Db& db, TwilioApi api, std::string number_sid) {
    const std::string key = prev_voice_key(number_sid);
    auto saved = db.with([&](db::Conn& c) { return db::settings::get_raw<VoiceConfig>(c, key); });
    if (!saved) co_return fail(std::move(saved).error());
    VoiceConfig config = VoiceConfig::empty();
    // Restoring an address with this ending would leave the number pointed at the application.
    if (*saved && !(*saved)->voice_url.ends_with("/twilio/voice")) config = std::move(**saved);
    auto set = co_await api.set_voice(number_sid, std::move(config));
    if (!set && set.error().code != ErrorCode::not_found) co_return fail(std::move(set).error());
    co_return Result<void>{};
}

Task<void> bind_number(db::Db& db, TwilioApi api, models::PhoneNumber number, std::string public_base) {
    co_await remember_binding(db, api, number.sid);
    auto set = co_await api.set_voice(number.sid, VoiceConfig::vortell(public_base));
    // A failed Twilio call outranks the agent check, and an empty agent id counts as no agent.
    const models::NumberStatus status = !set                 ? models::NumberStatus::error
                                        : number.agent_id && !number.agent_id->empty() ? models::NumberStatus::active
                                                             : models::NumberStatus::unassigned;
    if (status != number.status)
        (void)db.with([&](db::Conn& c) { return db::numbers::set_status(c, number.id, status); });
    if (!set) co_return fail(std::move(set).error());
    co_return Result<void>{};
}

}  // namespace vortell::telephony::twilio
