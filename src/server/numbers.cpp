/*
 * Carries edits, removals and repairs of phone numbers through to both the database and the
 * carrier. An edit is saved first and the carrier told afterwards, while a removal asks the
 * carrier first and touches the database only once it has agreed. Repair starts from the numbers
 * stored with an error status and takes a path that depends on the carrier and, for Twilio, on the
 * number's route. Database steps run in closures that finish before a coroutine waits for a
 * carrier, so each coroutine works on a copy of the row. The environment is held by reference
 * across those waits and must outlive the coroutine.
 */
#include "server/numbers.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/log.h"
#include "core/util.h"
#include "db/numbers.h"
#include "db/settings.h"
#include "server/log_impl.h"
#include "telephony/sip/store.h"
#include "telephony/sip/twilio_sip.h"

namespace vortell::server::numbers {

namespace asio = boost::asio;
using models::NumberProvider;
using models::NumberRoute;
using models::NumberStatus;
using models::PhoneNumber;

namespace {

// Takes two arguments in this order: the carrier's name, then the carrier's own message.
constexpr i18n::Text kFallbackNotSynced{
    "Numărul de rezervă este salvat, dar {} nu a fost actualizat: {}",
    "The fallback number is saved, but {} wasn't updated: {}",
    "Il numero di riserva è salvato, ma {} non è stato aggiornato: {}",
    "El número de respaldo está guardado, pero {} no se actualizó: {}"};
// Takes only the carrier's message, since the carrier is already named in the text. Another
// sentence follows the placeholder directly.
constexpr i18n::Text kTwilioNotReleased{
    "Webhook-ul numărului nu a putut fi eliberat în Twilio: {} Numărul nu a fost șters.",
    "The number's webhook couldn't be released in Twilio: {} The number wasn't removed.",
    "Non è stato possibile rilasciare il webhook del numero in Twilio: {} Il numero non è stato rimosso.",
    "No se pudo liberar el webhook del número en Twilio: {} El número no se eliminó."};
constexpr i18n::Text kTelnyxNotReleased{
    "Numărul nu a putut fi eliberat în Telnyx: {} Numărul nu a fost șters.",
    "The number couldn't be released in Telnyx: {} The number wasn't removed.",
    "Non è stato possibile rilasciare il numero in Telnyx: {} Il numero non è stato rimosso.",
    "No se pudo liberar el número en Telnyx: {} El número no se eliminó."};
constexpr i18n::Text kZadarmaNotReleased{
    "Numărul nu a putut fi eliberat în Zadarma: {} Numărul nu a fost șters.",
    "The number couldn't be released in Zadarma: {} The number wasn't removed.",
    "Non è stato possibile rilasciare il numero in Zadarma: {} Il numero non è stato rimosso.",
    "No se pudo liberar el número en Zadarma: {} El número no se eliminó."};

// The sip case leaves the switch to reach the final return, so a value outside the enumerators
// also gets a name.
std::string_view carrier_name(NumberProvider provider) {
    switch (provider) {
        case NumberProvider::twilio: return "Twilio";
        case NumberProvider::telnyx: return "Telnyx";
        case NumberProvider::zadarma: return "Zadarma";
        case NumberProvider::sip: break;
    }
    return "SIP";
}

// The error's code, its message inside the command's sentence.
AppError wrapped(const AppError& carrier_error, std::string message) {
    // Keeping the code lets a caller tell kinds of failure apart just as if it had the carrier's
    // error itself; only the text is replaced.
    return AppError::make(carrier_error.code, std::move(message));
}

// The callback is optional, and calling an empty std::function would throw. An id names one
// changed number; no id means that several may have changed.
void changed(const NumbersEnv& env, std::optional<std::string> id) {
    if (env.numbers_changed) env.numbers_changed(std::move(id));
}

// The Twilio-managed SIP account's function domain when Twilio SIP is complete.
struct TwilioSip {
    std::string account_id;
    std::string function_domain;
};
// Has three outcomes: an error when the account can't be read, an empty optional when there is no
// account or it is not complete, and a value when numbers can be pointed at it. Callers must check
// both layers before dereferencing.
Result<std::optional<TwilioSip>> twilio_sip_ready(db::Db& db) {
    auto account = db.with([](db::Conn& c) { return telephony::sip::store::twilio(c); });
    if (!account) return fail(std::move(account).error());
    if (!*account) return std::optional<TwilioSip>{};
    auto domain = telephony::sip::twilio_ready(**account);
    if (!domain) return std::optional<TwilioSip>{};
    return std::optional<TwilioSip>{TwilioSip{(*account)->id, std::move(*domain)}};
}

// Every other Zadarma number takes this number's fallback number: the account has one call
// redirection for all of them.
Result<void> copy_zadarma_fallback(db::Db& db, const PhoneNumber& number) {
    // The list and all updates share one database step. The first update that fails ends the loop
    // and is returned.
    return db.with([&number](db::Conn& c) -> Result<void> {
        auto others = VT_TRY(db::numbers::list_by_provider(c, NumberProvider::zadarma));
        for (const auto& other : others) {
            // Optionals compare equal when both are empty, so a number that already agrees is not
            // written again. If the edited number has fallback A, another with A is skipped, while
            // one with B or with none is set to A.
            if (other.id == number.id || other.fallback_number == number.fallback_number) continue;
            models::NumberPatch patch;
            // An empty fallback has to be sent as an explicit clear; a patch field left absent
            // would not ask for a change.
            patch.fallback_number = number.fallback_number ? json::Patch<std::string>::set(*number.fallback_number)
                                                           : json::Patch<std::string>::clear();
            VT_CHECK(db::numbers::update(c, other.id, patch));
        }
        return {};
    });
}

// The carrier's side of a changed fallback number.
asio::awaitable<Result<void>> resync_number(const NumbersEnv& env, const PhoneNumber& number) {
    // Expects the row as saved, since the new fallback number is read from it. Success can also
    // mean that there was nothing to tell the carrier.
    switch (number.provider) {
        case NumberProvider::telnyx: {
            auto synced = co_await env.carrier(NumberProvider::telnyx)->sync_fallback(number);
            if (!synced) co_return fail(std::move(synced).error());
            co_return Result<void>{};
        }
        case NumberProvider::zadarma: {
            // The copy comes before the carrier call, so a database error stops here with the
            // carrier not yet asked. If the carrier then fails, the copies stay in place.
            if (auto copied = copy_zadarma_fallback(*env.db, number); !copied) co_return fail(std::move(copied).error());
            auto synced = co_await env.carrier(NumberProvider::zadarma)->sync_fallback(number);
            if (!synced) co_return fail(std::move(synced).error());
            co_return Result<void>{};
        }
        case NumberProvider::twilio: {
            // Only numbers on the SIP route are pointed again here; for one on the media stream
            // the edit ends with the saved row.
            if (number.route != NumberRoute::sip) co_return Result<void>{};
            auto ready = twilio_sip_ready(*env.db);
            if (!ready) co_return fail(std::move(ready).error());
            // Incomplete Twilio SIP is not an error: there is no domain to point the number at
            // yet, and the edit still succeeds.
            if (!*ready) co_return Result<void>{};
            auto provisioner = env.sip->twilio_provisioner();
            if (!provisioner) co_return fail(std::move(provisioner).error());
            auto pointed = co_await (*provisioner)->point_number(number, (*ready)->function_domain, (*ready)->account_id);
            co_return pointed;
        }
        case NumberProvider::sip: break;
    }
    co_return Result<void>{};
}

}  // namespace

// Built from the carrier's sid, not the row's id. Removal builds the same key to delete the
// setting, so a changed format would leave stored values behind.
std::string prev_voice_key(std::string_view sid) { return fmt::format("twilio.prev_voice.{}", sid); }

asio::awaitable<Result<PhoneNumber>> number_update(const NumbersEnv& env, std::string id, models::NumberPatch patch) {
    // 1. The edit, in one step: an "error" status means the carrier is not pointed at the
    //    application, which an edit of the agent does not change.
    auto saved = env.db->with([&](db::Conn& c) -> Result<PhoneNumber> {
        // Read before the update, because the old status is needed for the comparison below.
        auto before = VT_TRY(db::numbers::get(c, id));
        auto after = VT_TRY(db::numbers::update(c, id, patch));
        if (before.status == NumberStatus::error && after.status != NumberStatus::error) {
            VT_CHECK(db::numbers::set_status(c, id, NumberStatus::error));
            // Read again because the row in hand was fetched before the status was put back and
            // would report the wrong one.
            return db::numbers::get(c, id);
        }
        return after;
    });
    if (!saved) co_return fail(std::move(saved).error());

    // 2.-4. The carrier, only when the fallback number was part of the edit.
    if (!patch.fallback_number.absent()) {
        auto synced = co_await resync_number(env, *saved);
        // Other Zadarma numbers may have taken the fallback number too.
        if (saved->provider == NumberProvider::zadarma) changed(env, std::nullopt);
        if (!synced) {
            // Announced on failure too, since the edit itself is already stored.
            changed(env, saved->id);
            co_return fail(wrapped(synced.error(), i18n::format(kFallbackNotSynced, carrier_name(saved->provider),
                                                                synced.error().message)));
        }
    }
    changed(env, saved->id);
    co_return std::move(*saved);
}

asio::awaitable<Result<void>> remove_number(const NumbersEnv& env, std::string id) {
    auto number = env.db->with([&id](db::Conn& c) { return db::numbers::get(c, id); });
    if (!number) co_return fail(std::move(number).error());

    // Given back first: a number the carrier still points here must not vanish from the list.
    if (number->provider != NumberProvider::sip) {
        // Works on the row read above; an error here returns before anything is deleted.
        auto released = co_await env.carrier(number->provider)->release_number(*number);
        if (!released) {
            const AppError& e = released.error();
            // The last branch can only be Zadarma, as plain SIP numbers never enter this block.
            const i18n::Text& sentence = number->provider == NumberProvider::twilio  ? kTwilioNotReleased
                                         : number->provider == NumberProvider::telnyx ? kTelnyxNotReleased
                                                                                      : kZadarmaNotReleased;
            telephony_logger().warn("numere: numărul {} nu a fost eliberat la {}: {}", util::mask_phone(number->e164),
                          carrier_name(number->provider), e.text());
            co_return fail(wrapped(e, i18n::format(sentence, e.message)));
        }
    }
    auto deleted = env.db->with([&number](db::Conn& c) -> Result<void> {
        VT_CHECK(db::numbers::delete_number(c, number->id));
        // Removed in the same step as the number, and only for Twilio, whose earlier voice
        // configuration is kept under this key.
        if (number->provider == NumberProvider::twilio) VT_CHECK(db::settings::delete_raw(c, prev_voice_key(number->sid)));
        return {};
    });
    if (!deleted) co_return fail(std::move(deleted).error());
    changed(env, number->id);
    co_return Result<void>{};
}

std::vector<PhoneNumber> broken(db::Db& db, NumberProvider provider) {
    auto listed = db.with([provider](db::Conn& c) { return db::numbers::list_by_provider(c, provider); });
    // A read error is logged and looks like an empty list, so a repair then does nothing and
    // returns zero.
    if (!listed) {
        telephony_logger().warn("numere: numerele cu eroare nu au putut fi citite: {}", listed.error().text());
        return {};
    }
    std::vector<PhoneNumber> out;
    for (auto& n : *listed)
        if (n.status == NumberStatus::error) out.push_back(std::move(n));
    return out;
}

namespace {

asio::awaitable<std::uint64_t> repair_twilio(const NumbersEnv& env) {
    const auto numbers = broken(*env.db, NumberProvider::twilio);
    if (numbers.empty()) co_return 0;
    const auto settings = env.settings();
    std::uint64_t repaired = 0;

    // Media-stream numbers: the webhook sync re-points every one of them and stores each status.
    const bool any_stream = std::any_of(numbers.begin(), numbers.end(),
                                        [](const PhoneNumber& n) { return n.route == NumberRoute::stream; });
    // Taking calls must be on for the webhook sync, but the SIP part below does not depend on it.
    if (settings.auto_answer && any_stream) {
        const auto address = telephony::public_url(settings, *env.db);
        if (address.url) {
            // The sync also reports numbers that were not broken, so results are counted only for
            // ids in this set. With A and B broken and C healthy, results of A ok, B failed and C
            // ok give one repaired number.
            std::set<std::string, std::less<>> ids;
            for (const auto& n : numbers)
                if (n.route == NumberRoute::stream) ids.insert(n.id);
            auto sync = env.number_sync()->sync_numbers(*address.url);
            const auto results = co_await std::move(sync);
            for (const auto& r : results)
                if (r.ok && ids.contains(r.number_id)) ++repaired;
        }
    }

    // SIP numbers: through the provisioner, once Twilio SIP is complete.
    std::vector<PhoneNumber> sip_numbers;
    for (const auto& n : numbers)
        if (n.route == NumberRoute::sip) sip_numbers.push_back(n);
    if (sip_numbers.empty()) co_return repaired;
    auto ready = twilio_sip_ready(*env.db);
    // A read error and an incomplete setup end alike: the stream numbers repaired so far are still
    // reported.
    if (!ready || !*ready) co_return repaired;
    auto provisioner = env.sip->twilio_provisioner();
    if (!provisioner) co_return repaired;
    // One number at a time; a failure is logged and the next number is still tried.
    for (const auto& n : sip_numbers) {
        auto pointed = co_await (*provisioner)->point_number(n, (*ready)->function_domain, (*ready)->account_id);
        if (pointed) ++repaired;
        else telephony_logger().info("twilio: numărul {} nu a fost refăcut încă: {}", util::mask_phone(n.e164), pointed.error().text());
    }
    co_return repaired;
}

// Telnyx and Zadarma: only with the application's own connection (Telnyx) or SIP login
// (Zadarma) in place; the port does the rest.
asio::awaitable<std::uint64_t> repair_through_port(const NumbersEnv& env, NumberProvider provider) {
    // The numbers are read first, so with none broken the stored account is not looked up.
    auto numbers = broken(*env.db, provider);
    if (numbers.empty()) co_return 0;
    auto account = env.db->with([provider](db::Conn& c) {
        return provider == NumberProvider::telnyx ? telephony::sip::store::telnyx(c) : telephony::sip::store::zadarma(c);
    });
    if (!account || !*account) co_return 0;
    const auto& config = (*account)->config;
    // The Telnyx settings, the connection id inside them and its text are checked in that order,
    // because the first two are optional and can only be read once present.
    const bool usable = provider == NumberProvider::telnyx
                            ? config.telnyx && config.telnyx->connection_id && !config.telnyx->connection_id->empty()
                            : !config.username.empty();
    if (!usable) co_return 0;
    auto repaired = env.carrier(provider)->repair(std::move(numbers));
    co_return co_await std::move(repaired);
}

}  // namespace

asio::awaitable<std::uint64_t> repair_numbers(const NumbersEnv& env, std::string carrier) {
    if (carrier == "twilio") {
        auto work = repair_twilio(env);
        co_return co_await std::move(work);
    }
    if (carrier == "telnyx" || carrier == "zadarma") {
        // Only two names get this far, so anything but telnyx here is zadarma.
        auto work = repair_through_port(env, carrier == "telnyx" ? NumberProvider::telnyx : NumberProvider::zadarma);
        co_return co_await std::move(work);
    }
    co_return 0;
}

}  // namespace vortell::server::numbers
