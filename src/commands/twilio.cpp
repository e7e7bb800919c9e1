/*
 * Connects the application to a Twilio account: it checks and stores the credentials, imports
 * numbers, and sets up or tears down the SIP side. After the first connect, commands build their
 * API client or Provisioner from the stored credentials, call Twilio, then write the outcome to
 * the database. The three SIP runs take the shared provisioning turn first and leave their report
 * in one SipRuns, which the SIP status command reads back. Registration hands Twilio's part to the
 * telephony root and the SIP state, then registers the commands, and mounts the webhook routes
 * last.
 */
#include "commands/twilio.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "app/args.h"
#include "commands/alerts.h"
#include "commands/availability.h"
#include "commands/commands.h"
#include "commands/log_impl.h"
#include "commands/sip.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/test_bases.h"
#include "core/util.h"
#include "db/numbers.h"
#include "db/settings.h"
#include "secrets/accounts.h"
#include "server/local_server.h"
#include "server/telephony.h"
#include "telephony/sip/store.h"
#include "telephony/twilio/binding.h"
#include "telephony/twilio/engine_sessions.h"
#include "telephony/twilio/numbers_port.h"
#include "telephony/twilio/provision.h"
#include "telephony/twilio/routes.h"

namespace vortell::commands::twilio {

namespace asio = boost::asio;
namespace tw = telephony::twilio;
namespace ts = telephony::sip;

// The callbacks keep a raw pointer to the state, so the state must outlive whatever holds the
// returned environment. Client, settings and engine are read through that pointer when a callback
// runs, not captured here, so a later call sees their current values.
tw::TwilioEnv twilio_env(app::AppState& state) {
    app::AppState* s = &state;
    return tw::TwilioEnv{
        .db = state.db,
        .secrets = state.secrets,
        .http = [s] { return s->providers->client(); },
        .settings = [s] { return s->settings(); },
        .sessions = std::make_shared<tw::EngineSessions>([s] { return s->engine; }),
        .notify_error =
            [s](std::string title, std::string body) {
                // The hook is optional; with none installed the notice is dropped.
                if (s->hooks.notify_error) s->hooks.notify_error(title, body);
            },
        .alert = [s](const AppError& error, bool forwarded) { alerts::report_unanswered(*s, error, forwarded); },
    };
}

namespace {

using tw::kFriendlyNameKey;

// The four strings of a text stand in a fixed order: Romanian, English, Italian, Spanish. A text
// with a {} needs it in all four, since the same arguments are formatted whichever language is
// shown.
constexpr i18n::Text kBadSid{
    "SID-ul contului începe cu „AC” și are 34 de caractere (îl găsești în consola Twilio).",
    "The Account SID starts with “AC” and is 34 characters long (you'll find it in the Twilio console).",
    "L'Account SID inizia con «AC» ed è lungo 34 caratteri (lo trovi nella console di Twilio).",
    "El Account SID empieza por «AC» y tiene 34 caracteres (lo encontrarás en la consola de Twilio)."};
constexpr i18n::Text kBadToken{"Lipește întregul Auth Token din consola Twilio.",
                               "Paste the full Auth Token from the Twilio console.",
                               "Incolla l'Auth Token completo dalla console di Twilio.",
                               "Pega el Auth Token completo desde la consola de Twilio."};
constexpr i18n::Text kAlreadyImported{"Numărul este deja importat.", "The number is already imported.",
                                      "Il numero è già importato.", "El número ya está importado."};
constexpr i18n::Text kNotOverSip{"Twilio nu este conectat prin SIP.", "Twilio isn't connected over SIP.",
                                 "Twilio non è collegato tramite SIP.", "Twilio no está conectado por SIP."};
// The {} takes the message of the failed Provisioner::create, so the user reads the cause first
// and this consequence after it.
constexpr i18n::Text kDeleteNeedsAccount{
    "{} Resursele SIP din Twilio se pot șterge doar cât timp contul este conectat.",
    "{} The SIP resources in Twilio can only be deleted while the account is connected.",
    "{} Le risorse SIP in Twilio si possono eliminare solo mentre l'account è collegato.",
    "{} Los recursos SIP en Twilio solo se pueden eliminar mientras la cuenta está conectada."};
constexpr i18n::Text kStartedWith{"pornită cu {}", "started with {}", "avviata con {}", "iniciado con {}"};
constexpr i18n::Text kNothingToDelete{"nimic de șters", "nothing to delete", "niente da eliminare", "nada que eliminar"};
constexpr i18n::Text kDeleted{"șters", "deleted", "eliminato", "eliminado"};
constexpr i18n::Text kLSipConnection{"Conexiunea SIP", "SIP connection", "Connessione SIP", "Conexión SIP"};
constexpr i18n::Text kLSipInApp{"Conexiunea SIP din aplicație", "SIP connection in the app",
                                "Connessione SIP nell'app", "Conexión SIP en la aplicación"};
constexpr i18n::Text kLNumbers{"Numere", "Numbers", "Numeri", "Números"};
constexpr i18n::Text kLFunction{"Funcția Twilio", "Twilio function", "Funzione Twilio", "Función de Twilio"};
constexpr i18n::Text kLFunctionTwiml{"Funcția Twilio (TwiML)", "Twilio function (TwiML)", "Funzione Twilio (TwiML)",
                                     "Función de Twilio (TwiML)"};
constexpr i18n::Text kLService{"Serviciul Twilio Functions", "Twilio Functions service", "Servizio Twilio Functions",
                               "Servicio de Twilio Functions"};
constexpr i18n::Text kLMapping{"Asocierea pentru înregistrare", "Registration mapping",
                               "Associazione per la registrazione", "Asociación para el registro"};
constexpr i18n::Text kLDomain{"Domeniul SIP", "SIP domain", "Dominio SIP", "Dominio SIP"};
constexpr i18n::Text kLCredentialList{"Lista de credențiale", "Credential list", "Elenco delle credenziali",
                                      "Lista de credenciales"};
constexpr i18n::Text kKeptTitle{"Numerele Twilio rămân legate", "Twilio numbers stay bound",
                                "I numeri Twilio restano collegati", "Los números de Twilio siguen vinculados"};
constexpr i18n::Text kKeptBody{
    "Contul Twilio a fost deconectat, dar aceste numere trimit în continuare apelurile la Vortell: {}.",
    "The Twilio account was disconnected, but these numbers still send their calls to Vortell: {}.",
    "L'account Twilio è stato scollegato, ma questi numeri inviano ancora le chiamate a Vortell: {}.",
    "La cuenta de Twilio se ha desconectado, pero estos números siguen enviando sus llamadas a Vortell: {}."};
// This and the next text format one number; the results are joined with commas and put into the {}
// of kKeptBody.
constexpr i18n::Text kKeptSip{"{} (prin SIP)", "{} (over SIP)", "{} (tramite SIP)", "{} (por SIP)"};
constexpr i18n::Text kKeptStream{"{} (prin tunel)", "{} (through the tunnel)", "{} (tramite il tunnel)",
                                 "{} (por el túnel)"};

// ---- the results ----------------------------------------------------------------------------------

struct TwilioStatus {
    // Means that credentials are stored, not that Twilio accepted them: a failed check still
    // answers true here, with the error filled in.
    bool connected = false;
    std::optional<std::string> account_sid_masked;
    // When the check fails this is the name stored by the last successful one, so the window can
    // still say which account it is.
    std::optional<std::string> friendly_name;
    std::optional<std::string> error;
    // Set for the codes unauthorized and no_credit alone. A network failure gives connected =
    // true, an error and rejected = false, which tells an account that was turned down from one
    // that could not be asked.
    bool rejected = false;
};
// The unnamed pointer serves to pick the overload by type; no object is read through it. A field
// added to the struct reaches the window only when it is listed here too.
constexpr auto json_record(const TwilioStatus*) {
    using S = TwilioStatus;
    return json::record<S>("TwilioStatus", json::req("connected", &S::connected),
                           json::opt("account_sid_masked", &S::account_sid_masked),
                           json::opt("friendly_name", &S::friendly_name), json::opt("error", &S::error),
                           json::req("rejected", &S::rejected));
}

struct TwilioNumber {
    std::string sid;
    std::string e164;
    std::string friendly_name;
    // Left unset when Twilio gives an empty address, so an empty string never appears here.
    std::optional<std::string> voice_url;
    // Decided by comparing sids with the stored numbers, not phone numbers.
    bool imported = false;
};
constexpr auto json_record(const TwilioNumber*) {
    using N = TwilioNumber;
    return json::record<N>("TwilioNumber", json::req("sid", &N::sid), json::req("e164", &N::e164),
                           json::req("friendly_name", &N::friendly_name), json::opt("voice_url", &N::voice_url),
                           json::req("imported", &N::imported));
}

struct TwilioSipStatus {
    std::optional<ts::SipAccount> account;
    bool ready = false;
    // Filled in only when ready is true, as is function_outdated; otherwise they keep their
    // defaults.
    std::optional<std::string> function_url;
    // Comes from memory, not from the database: it is empty until a SIP run finishes in this
    // process.
    std::optional<tw::ProvisionReport> last_report;
    bool function_outdated = false;
};
constexpr auto json_record(const TwilioSipStatus*) {
    using S = TwilioSipStatus;
    return json::record<S>("TwilioSipStatus", json::opt("account", &S::account), json::req("ready", &S::ready),
                           json::opt("function_url", &S::function_url), json::opt("last_report", &S::last_report),
                           json::req("function_outdated", &S::function_outdated));
}

// The last report of the SIP provisioning runs (connect, function update, disconnect).
struct SipRuns {
    // Guards last, which one command's run can write while the status command reads it.
    std::mutex mu;
    std::optional<tw::ProvisionReport> last;  // GUARDED_BY(mu)

    // Called at the end of a run, while the caller still holds its provisioning turn, so reports
    // are stored in the order of the runs. A run that ends early with an error does not come here
    // and leaves the earlier report in place.
    void finish(app::AppState& state, const tw::ProvisionReport& report) {
        {
            std::lock_guard lock(mu);
            last = report;
        }
        // Sent after the block above has released mu: a listener that called last_report on this
        // thread while it was held would lock a non-recursive mutex twice.
        state.events.data_changed(models::DataEntity::numbers);
    }
    // Returns a copy, so the caller can use the report without the lock while another run replaces
    // it.
    std::optional<tw::ProvisionReport> last_report() {
        std::lock_guard lock(mu);
        return last;
    }
};

// A run's turn: the telephony provisioning lock, which the Telnyx and Zadarma connect and
// disconnect hold too, so no two carriers provision at once (a Twilio SIP connect never
// interleaves with a Telnyx disconnect). Held until the run's report is stored.
asio::awaitable<Result<runtime::AsyncMutex::Guard>> take_turn(app::AppState& state) {
    // The guard moves out to the caller, which must keep it in a named local: a discarded guard
    // would end the turn at once. A lock that is not obtained is answered as a cancelled run.
    auto held = co_await sip::sip_state(state).provisioning().lock();
    if (!held) co_return fail(ErrorCode::cancelled, "twilio: configurarea SIP a fost anulată");
    co_return std::move(*held);
}

// Precondition: state.providers is set. The client is fetched for each use rather than kept.
platform::http::Client http_of(app::AppState& state) { return state.providers->client(); }

// May be empty; the import then stores a number without pointing it at a webhook.
std::optional<std::string> public_base_of(app::AppState& state) {
    return tw::public_base(state.settings(), *state.db);
}

// Two layers to keep apart: a failed Result is a database error, while a successful one holding an
// empty optional means that no Twilio SIP account is stored.
Result<std::optional<ts::StoredAccount>> twilio_account(app::AppState& state) {
    return state.db->with([](db::Conn& c) { return ts::store::twilio(c); });
}

// Tells a real name from a formatted phone number. "Casa" or a name in Cyrillic gives true at its
// first letter, while "+1 555 0100" runs to the end and gives false, because digits, signs and
// spaces are not alphabetic.
bool has_letter(std::string_view text) {
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(text.size());
    while (i < n) {
        UChar32 c = 0;
        // Moves i past one whole UTF-8 character, not one byte. An ill-formed sequence sets c
        // below zero, which the test after it skips, so bad bytes neither match nor stop the scan.
        U8_NEXT(text.data(), i, n, c);
        if (c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    }
    return false;
}

// The stored numbers that still send their calls here once the account is disconnected.
std::vector<std::string> bound_numbers(app::AppState& state) {
    std::vector<std::string> out;
    auto numbers = state.db->with([](db::Conn& c) {
        return db::numbers::list_by_provider(c, models::NumberProvider::twilio);
    });
    // A failed read yields an empty list, and the disconnect then goes through without a notice.
    if (!numbers) return out;
    for (const auto& n : *numbers) {
        // Comes before the route test, so a SIP number in the error state is left out as well.
        if (n.status == models::NumberStatus::error) continue;
        const bool sip = n.route == models::NumberRoute::sip;
        // A number on the SIP route counts whatever its remaining status. One on the stream route
        // must be active or unassigned; unassigned counts because having no agent does not change
        // where Twilio sends the call.
        const bool bound = sip || n.status == models::NumberStatus::active || n.status == models::NumberStatus::unassigned;
        if (bound) out.push_back(i18n::format(sip ? kKeptSip : kKeptStream, util::mask_phone(n.e164)));
    }
    return out;
}

// ---- Twilio SIP disconnect ----------------------------------------------------------------------

asio::awaitable<Result<tw::ProvisionReport>> sip_disconnect(app::AppState& state, SipRuns& runs) {
    // Works from the inside out: stop the local agent, release the numbers, delete the resources
    // at Twilio, and drop the local account last, if nothing failed. Failures at Twilio are
    // collected in the report and the run goes on; an error is returned only when the turn, the
    // first account read or the Provisioner is not to be had.
    auto taking = take_turn(state);
    VT_CO_TRY(auto turn, co_await std::move(taking));
    auto found = twilio_account(state);
    if (!found) co_return fail(std::move(found).error());
    auto& sip_state = sip::sip_state(state);
    if (*found) {
        // The agent goes first, so the application no longer uses the account while its resources
        // are being deleted.
        sip_state.clear_failure((*found)->id);
        auto agents = sip_state.user_agents();
        auto stopping = agents->stop((*found)->id, std::chrono::seconds(4));
        co_await std::move(stopping);
    }
    // By now the agent is already stopped, so a disconnect without credentials still ends the
    // local connection even though it returns an error.
    auto made = tw::Provisioner::create(state.db, state.secrets, http_of(state));
    if (!made) {
        // Whatever made the creation fail, the caller gets the code missing_key; the original
        // message survives inside the text.
        co_return fail(AppError::make(ErrorCode::missing_key, i18n::format(kDeleteNeedsAccount, made.error().message)));
    }
    tw::Provisioner& p = *made;
    const auto base = public_base_of(state);
    tw::ProvisionReport report;
    // Read afresh, because the coroutine was suspended while the agent stopped and the copy in
    // found may be out of date.
    auto again = twilio_account(state);
    if (!again || !*again) {
        report.add_ok("account", kLSipConnection.str(), kNothingToDelete.str());
        runs.finish(state, report);
        co_return report;
    }
    // The working copy for the rest of the run. Each successful deletion clears its fields here
    // through save, so what is left in it is what still has to be deleted.
    ts::StoredAccount account = std::move(**again);

    // A storage error counts as no numbers.
    std::vector<models::PhoneNumber> numbers =
        state.db->with([&](db::Conn& c) { return db::numbers::list_for_account(c, account.id); })
            .value_or(std::vector<models::PhoneNumber>{});
    std::size_t moved = 0;
    std::vector<std::string> errors;
    // One number that cannot be released does not stop the others. With three numbers and one
    // failure, moved ends at 2 and errors holds one entry.
    for (auto& n : numbers) {
        // Copied before n is moved into release_number, since the error text below still needs it.
        const std::string e164 = n.e164;
        auto releasing = p.release_number(std::move(n), base);
        auto released = co_await std::move(releasing);
        if (released) ++moved;
        else errors.push_back(e164 + ": " + released.error().message);
    }
    // The numbers make a single report entry: a count when all were released, otherwise one
    // provider error with the messages joined by "; ", each led by its number.
    if (errors.empty()) {
        report.add_ok("numbers", kLNumbers.str(), tw::provision::numbers_phrase(moved, false));
    } else {
        std::string joined;
        for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
        report.add_fail("numbers", kLNumbers.str(), AppError::make(ErrorCode::provider, joined));
    }

    // Each resource is tried once; a deletion that worked is stored at once, so a later
    // disconnect retries only what is left.
    bool complete = errors.empty();
    // Deletes one resource and reports it under key and label; rest_label is the name handed to
    // the API call. As a coroutine lambda it reads its captures from the remove object and from
    // this frame, so its awaitable has to be awaited before this function returns, as the steps
    // below do.
    auto remove = [&](const char* key, const i18n::Text& label, const i18n::Text& rest_label, std::string url,
                      auto clear) -> asio::awaitable<void> {
        auto deleting = p.api().del(std::move(url), rest_label.str());
        auto deleted = co_await std::move(deleting);
        // On failure clear is not applied, so the identifiers stay in the account and the next
        // disconnect can try again.
        if (!deleted) {
            complete = false;
            report.add_fail(key, label.str(), deleted.error());
            co_return;
        }
        (void)p.save(account, clear);
        report.add_ok(key, label.str(), kDeleted.str());
    };
    auto r = tw::Provisioner::res(account);
    // One request covers the whole Functions service. Its environment, function and build go with
    // it, so all six fields are cleared together; keeping one would leave an identifier that leads
    // nowhere.
    if (r.service_sid) {
        auto step = remove("function", kLFunction, kLService, p.serverless_base() + "/v1/Services/" + *r.service_sid,
                           [](ts::TwilioSipResources& x) {
                               x.service_sid.reset();
                               x.environment_sid.reset();
                               x.function_sid.reset();
                               x.build_sid.reset();
                               x.function_domain.reset();
                               x.code_hash.reset();
                           });
        co_await std::move(step);
    }
    // r is a copy, and the step before may have cleared fields in the account, so it is taken
    // again ahead of each test.
    r = tw::Provisioner::res(account);
    // The address needs both identifiers, since the mapping lies under its domain. It therefore
    // has to go before the domain: once domain_sid is cleared, this address can no longer be
    // built.
    if (r.domain_sid && r.registration_mapping_sid) {
        auto step = remove("mapping", kLMapping, kLMapping,
                           p.api().account_url("/SIP/Domains/" + *r.domain_sid +
                                               "/Auth/Registrations/CredentialListMappings/" +
                                               *r.registration_mapping_sid + ".json"),
                           [](ts::TwilioSipResources& x) { x.registration_mapping_sid.reset(); });
        co_await std::move(step);
    }
    r = tw::Provisioner::res(account);
    // Tried even if the mapping could not be deleted. If the domain then goes, the next disconnect
    // finds no domain_sid and skips the mapping step as well.
    if (r.domain_sid) {
        auto step = remove("domain", kLDomain, kLDomain, p.api().account_url("/SIP/Domains/" + *r.domain_sid + ".json"),
                           [](ts::TwilioSipResources& x) {
                               x.domain_name.reset();
                               x.domain_sid.reset();
                           });
        co_await std::move(step);
    }
    r = tw::Provisioner::res(account);
    // Last of the resources, after the mapping that ties this list to the domain. The credential
    // sits inside the list, so its identifier is cleared along with the list's.
    if (r.credential_list_sid) {
        auto step = remove("credential_list", kLCredentialList, kLCredentialList,
                           p.api().account_url("/SIP/CredentialLists/" + *r.credential_list_sid + ".json"),
                           [](ts::TwilioSipResources& x) {
                               x.credential_list_sid.reset();
                               x.credential_sid.reset();
                           });
        co_await std::move(step);
    }

    // False when any number or any resource failed. With every resource gone but one number not
    // released, the account row stays, so that a later disconnect still finds the number through
    // it.
    if (complete) {
        (void)state.secrets.remove(secrets::sip_password_account(account.id));
        // This row holds the identifiers the steps above work from, so it goes only when none of
        // them is needed any more.
        auto removed = state.db->with([&](db::Conn& c) { return ts::store::remove(c, account.id); });
        if (removed) report.add_ok("account", kLSipInApp.str(), kDeleted.str());
        else report.add_fail("account", kLSipInApp.str(), removed.error());
    } else {
        // Switched off, holding exactly what is still to delete.
        (void)state.db->with([&](db::Conn& c) {
            return ts::store::update(c, account.id, account.label, false, account.config);
        });
    }
    // Stored while turn is still held, so no other run can put its report in between.
    runs.finish(state, report);
    co_return report;
}

}  // namespace

// Registers the account, number and SIP commands on one dispatcher. The bodies keep no reference
// to this function's locals: they get the state from their context and share runs by value.
Result<void> register_commands(app::Dispatcher& d) {
    using app::arg;
    using app::CommandContext;
    using app::typed;
    // Shared by the four SIP commands through their captures, so it lives as long as any of them
    // stays registered.
    auto runs = std::make_shared<SipRuns>();
    app::Registrar reg(d);

    // ---- the account ----------------------------------------------------------------------------

    reg("twilio_connect",
        typed(
            [](CommandContext& ctx, std::string account_sid, std::string auth_token) -> asio::awaitable<Result<TwilioStatus>> {
                // Checks the form of the input, then asks Twilio, and stores only after Twilio has
                // accepted the pair. A typing mistake therefore leaves the stored account as it
                // was.
                auto& state = ctx.state;
                // Pasted values often carry spaces or a line break at the ends, which would fail
                // the length check or the login.
                const std::string sid(util::trim(account_sid));
                const std::string token(util::trim(auth_token));
                if (!tw::valid_account_sid(sid)) co_return fail(ErrorCode::invalid_input, kBadSid.str());
                // A token of 15 characters is refused and one of 16 goes on. A value that starts
                // with kBullets is refused whatever its length.
                if (token.size() < 16 || token.starts_with(secrets::kBullets))
                    co_return fail(ErrorCode::invalid_input, kBadToken.str());
                // Built from the values just typed, not from the stored ones, since it is these
                // that have to be proved.
                tw::TwilioApi api(http_of(state), tw::rest_base(), sid, token);
                auto checking = api.fetch_account();
                auto name = co_await std::move(checking);
                if (!name) co_return fail(std::move(name).error());
                auto stored = state.secrets.set(secrets::kTwilioAuthToken, token);
                if (!stored) co_return fail(std::move(stored).error());
                // An empty name from Twilio counts as no name.
                std::optional<std::string> shown = *name && !(*name)->empty() ? *name : std::nullopt;
                // Both or neither: a half-stored account would count as connected to another one.
                auto kept = state.db->tx([&](db::Conn& c) -> Result<void> {
                    VT_CHECK(db::settings::set_raw(c, tw::kAccountSidKey, sid));
                    return db::settings::set_raw(c, kFriendlyNameKey, shown);
                });
                if (!kept) co_return fail(std::move(kept).error());
                // The account's media-stream numbers point at the current address from now on.
                if (state.telephony) state.telephony->spawn_sync(true);
                co_return TwilioStatus{true, tw::mask_sid(sid), shown, std::nullopt, false};
            },
            arg<std::string>("account_sid"), arg<std::string>("auth_token")));

    reg("twilio_status", typed([](CommandContext& ctx) -> asio::awaitable<Result<TwilioStatus>> {
            auto& state = ctx.state;
            // Three outcomes: a failed read is an error, an empty optional means that no account
            // is stored, and otherwise there is a client to check with.
            auto api = tw::TwilioApi::stored(*state.db, state.secrets, http_of(state));
            if (!api) co_return fail(std::move(api).error());
            // The default value says it all: not connected, and no error either, because having no
            // account is a normal state.
            if (!*api) co_return TwilioStatus{};
            const std::string masked = tw::mask_sid((*api)->account_sid());
            auto checking = (*api)->fetch_account();
            auto name = co_await std::move(checking);
            if (name) {
                std::optional<std::string> shown = *name && !(*name)->empty() ? *name : std::nullopt;
                (void)state.db->with([&](db::Conn& c) { return db::settings::set_raw(c, kFriendlyNameKey, shown); });
                // The account answers: numbers whose binding failed earlier are pointed here again.
                availability::spawn_repair(state, ctx.rt.executor(), "twilio");
                co_return TwilioStatus{true, masked, shown, std::nullopt, false};
            }
            // Twilio did not confirm the account, so the name falls back to the stored one; a
            // failed read or an empty name leaves it out.
            auto last = state.db->with([](db::Conn& c) { return db::settings::get_raw<std::string>(c, kFriendlyNameKey); });
            std::optional<std::string> known = last && *last && !(*last)->empty() ? **last : std::optional<std::string>();
            // The command itself still succeeds: the failure travels inside the status, so the
            // window can show the account and the problem together.
            const auto code = name.error().code;
            co_return TwilioStatus{true, masked, known, name.error().message,
                                   code == ErrorCode::unauthorized || code == ErrorCode::no_credit};
        }));

    reg("twilio_disconnect", typed([](CommandContext& ctx) -> Result<void> {
            auto& state = ctx.state;
            // Twilio is not contacted here, so disconnecting works offline and with a token that
            // has been revoked. If the token cannot be removed, the command stops before touching
            // the account's settings.
            VT_CHECK(state.secrets.remove(secrets::kTwilioAuthToken));
            VT_CHECK(state.db->tx([](db::Conn& c) -> Result<void> {
                VT_CHECK(db::settings::delete_raw(c, tw::kAccountSidKey));
                return db::settings::delete_raw(c, kFriendlyNameKey);
            }));
            // The numbers keep pointing here; the owner is told which, and how.
            const auto kept = bound_numbers(state);
            // Nothing is logged or shown when no number is left bound.
            if (!kept.empty()) {
                std::string list;
                for (const auto& k : kept) list += (list.empty() ? "" : ", ") + k;
                // bound_numbers has already masked the numbers, so neither this line nor the
                // notice carries a full one.
                twilio_logger().warn("twilio: cont deconectat; numere încă legate de aplicație: {}", list);
                if (state.hooks.notify_error) state.hooks.notify_error(kKeptTitle.str(), i18n::format(kKeptBody, list));
            }
            return {};
        }));

    reg("twilio_list_numbers", typed([](CommandContext& ctx) -> asio::awaitable<Result<std::vector<TwilioNumber>>> {
            auto& state = ctx.state;
            auto api = tw::TwilioApi::require(*state.db, state.secrets, http_of(state));
            if (!api) co_return fail(std::move(api).error());
            auto listing = api->list_numbers();
            auto raw = co_await std::move(listing);
            if (!raw) co_return fail(std::move(raw).error());
            // Read after Twilio has answered, so a number imported during the request is already
            // marked as imported.
            auto stored = state.db->with([](db::Conn& c) { return db::numbers::list(c); });
            if (!stored) co_return fail(std::move(stored).error());
            std::set<std::string, std::less<>> sids;
            for (const auto& n : *stored) sids.insert(n.sid);
            std::vector<TwilioNumber> out;
            for (const auto& n : *raw) {
                TwilioNumber t;
                t.sid = n.sid;
                t.e164 = n.phone_number;
                // There is always something to show: a number without a name is listed under the
                // phone number itself.
                t.friendly_name = n.friendly_name && !n.friendly_name->empty() ? *n.friendly_name : n.phone_number;
                if (n.voice_url && !n.voice_url->empty()) t.voice_url = n.voice_url;
                t.imported = sids.contains(n.sid);
                out.push_back(std::move(t));
            }
            co_return out;
        }));

    reg("number_import",
        typed(
            [](CommandContext& ctx, std::string sid_arg) -> asio::awaitable<Result<models::PhoneNumber>> {
                // Stores the number first and points it at the application second. If Twilio
                // refuses the second part, the number stays imported with the status error and the
                // command still succeeds, so the user sees it in the list.
                auto& state = ctx.state;
                auto sip_account = twilio_account(state);
                if (!sip_account) co_return fail(std::move(sip_account).error());
                std::optional<std::string> function_domain;
                std::string account_id;
                // The SIP route is taken only when the account is enabled and its resources are
                // complete. Otherwise function_domain stays empty, and that alone sends the number
                // down the webhook branch below.
                if (*sip_account && (*sip_account)->enabled && tw::provision::ready(tw::Provisioner::res(**sip_account))) {
                    function_domain = tw::Provisioner::res(**sip_account).function_domain;
                    account_id = (*sip_account)->id;
                }
                const auto base = public_base_of(state);
                const std::string sid(util::trim(sid_arg));
                auto api = tw::TwilioApi::require(*state.db, state.secrets, http_of(state));
                if (!api) co_return fail(std::move(api).error());
                // Asked before the request to Twilio, so a number already stored is answered
                // without the network.
                auto dup = state.db->with([&](db::Conn& c) { return db::numbers::get_by_sid(c, sid); });
                if (!dup) co_return fail(std::move(dup).error());
                if (*dup) co_return fail(ErrorCode::conflict, kAlreadyImported.str());
                auto reading = api->get_number(sid);
                auto raw = co_await std::move(reading);
                if (!raw) co_return fail(std::move(raw).error());
                // Taken before set_voice or point_number can overwrite it at Twilio; afterwards
                // the earlier configuration could no longer be read from there.
                const tw::VoiceConfig previous = tw::VoiceConfig::of(*raw);
                // A friendly name without letters is usually the number written out, so it gives
                // an empty label; "Office 2" is kept.
                const std::string label = raw->friendly_name && has_letter(*raw->friendly_name) ? *raw->friendly_name : "";
                // Both or neither: a number stored without its earlier configuration could never
                // be given back as it was (and a second import would say it is already there).
                auto inserted = state.db->tx([&](db::Conn& c) -> Result<models::PhoneNumber> {
                    auto n = VT_TRY(db::numbers::insert(c, raw->sid, raw->phone_number, label));
                    // A number whose voice address already ends in /twilio/voice points at a
                    // webhook of this kind. Storing that as the earlier configuration would mean
                    // giving the number back to this same webhook later.
                    if (!previous.voice_url.ends_with("/twilio/voice"))
                        VT_CHECK(db::settings::set_raw(c, tw::prev_voice_key(raw->sid), previous));
                    return n;
                });
                if (!inserted) co_return fail(std::move(inserted).error());
                models::PhoneNumber number = std::move(*inserted);
                const std::string masked = util::mask_phone(number.e164);
                bool failed = false;
                // Three cases: without SIP but with a public address the webhook is set, with SIP
                // the number is pointed at the function, and with neither it is stored and left as
                // it is at Twilio.
                if (!function_domain && base) {
                    auto setting = api->set_voice(number.sid, tw::VoiceConfig::vortell(*base));
                    auto set = co_await std::move(setting);
                    if (!set) {
                        // Not returned as an error, because the number is already stored; failed
                        // carries the outcome to the status written below.
                        twilio_logger().warn("twilio: webhook-ul pentru {} nu a fost setat: {}", masked, set.error().message);
                        failed = true;
                    }
                } else if (function_domain) {
                    auto p = tw::Provisioner::create(state.db, state.secrets, http_of(state));
                    if (!p) co_return fail(std::move(p).error());
                    auto pointing = p->point_number(number, *function_domain, account_id);
                    auto pointed = co_await std::move(pointing);
                    if (!pointed) {
                        twilio_logger().warn("sip: numărul {} nu a fost mutat pe SIP: {}", masked, pointed.error().message);
                        failed = true;
                    }
                }
                // inserted holds the row as it was before the pointing, so the answer is read
                // again, in the same database call that records a failure.
                auto reread = state.db->with([&](db::Conn& c) -> Result<models::PhoneNumber> {
                    if (failed) VT_CHECK(db::numbers::set_status(c, number.id, models::NumberStatus::error));
                    return db::numbers::get(c, number.id);
                });
                if (!reread) co_return fail(std::move(reread).error());
                // Sent once the row has its final status, so a view that reloads on it does not
                // catch the state in between.
                state.events.data_changed(models::DataEntity::numbers, reread->id);
                co_return std::move(*reread);
            },
            arg<std::string>("sid")));

    // ---- Twilio SIP -----------------------------------------------------------------------------

    reg("twilio_sip_status", typed([runs](CommandContext& ctx) -> Result<TwilioSipStatus> {
            auto& state = ctx.state;
            TwilioSipStatus out;
            // Only a database error leaves here; having no account is a normal answer, with
            // account empty and ready false.
            auto found = VT_TRY(twilio_account(state));
            if (found) {
                const auto r = tw::Provisioner::res(*found);
                out.ready = tw::provision::ready(r);
                if (out.ready) {
                    // Relies on ready being true only when function_domain is set, which is why
                    // the address is built inside this branch.
                    out.function_url = "https://" + *r.function_domain + std::string(tw::provision::kFunctionPath);
                    out.function_outdated = tw::provision::function_outdated(r);
                }
                out.account = VT_TRY(ts::store::to_ui(*state.db, state.secrets, *found,
                                                      sip::sip_state(state).status(found->id)));
            }
            // Outside the branch above, so the report of a disconnect that removed the account can
            // still be shown.
            out.last_report = runs->last_report();
            return out;
        }));

    reg("twilio_sip_connect",
        typed(
            [runs](CommandContext& ctx, tw::TwilioSipRequest request) -> asio::awaitable<Result<tw::ProvisionReport>> {
                auto& state = ctx.state;
                auto taking = take_turn(state);
    // turn is not read again: its lifetime is what counts, as it holds the lock until the
    // coroutine ends, after the report is stored.
    VT_CO_TRY(auto turn, co_await std::move(taking));
                auto p = tw::Provisioner::create(state.db, state.secrets, http_of(state));
                if (!p) co_return fail(std::move(p).error());
                auto connecting = p->connect(std::move(request));
                auto outcome = co_await std::move(connecting);
                // Both names refer into outcome, which lives to the end of the coroutine, so the
                // registration step added below lands in the report that is stored and returned.
                tw::ProvisionReport& report = outcome.first;
                const std::optional<ts::StoredAccount>& account = outcome.second;
                // The agent is restarted only after a run without failures; an incomplete set-up
                // at Twilio would give it nothing to register with.
                if (account && report.ok) {
                    auto agents = sip::sip_state(state).user_agents();
                    auto restarting = agents->restart(account->id);
                    auto restarted = co_await std::move(restarting);
                    if (restarted) {
                        report.add_ok("register", tw::provision::l_registration(),
                                      i18n::format(kStartedWith, account->config.server));
                    } else {
                        // What was set up at Twilio is kept when the agent does not start; the
                        // report alone tells of the failure.
                        report.add_fail("register", tw::provision::l_registration(), restarted.error());
                    }
                }
                // finish stores a copy, so it has to follow the last entry added to the report.
                runs->finish(state, report);
                co_return report;
            },
            arg<tw::TwilioSipRequest>("request")));

    reg("twilio_sip_update_function", typed([runs](CommandContext& ctx) -> asio::awaitable<Result<tw::ProvisionReport>> {
            auto& state = ctx.state;
            auto taking = take_turn(state);
    VT_CO_TRY(auto turn, co_await std::move(taking));
            auto p = tw::Provisioner::create(state.db, state.secrets, http_of(state));
            if (!p) co_return fail(std::move(p).error());
            tw::ProvisionReport report;
            auto found = twilio_account(state);
            if (!found) {
                // From here on failures go into the report and are stored with it, unlike a
                // missing turn or missing credentials, which return an error above.
                report.add_fail("function", kLFunctionTwiml.str(), found.error());
            } else if (!*found) {
                // A missing account is reported as invalid input and nothing is deployed: this
                // command renews an existing set-up and does not create one.
                report.add_fail("function", kLFunctionTwiml.str(),
                                AppError::make(ErrorCode::invalid_input, kNotOverSip.str()));
            } else {
                ts::StoredAccount account = std::move(**found);
                auto deploying = p->function(account);
                auto deployed = co_await std::move(deploying);
                if (deployed) report.add_ok("function", kLFunctionTwiml.str(), std::move(*deployed));
                else report.add_fail("function", kLFunctionTwiml.str(), deployed.error());
            }
            runs->finish(state, report);
            co_return report;
        }));

    reg("twilio_sip_disconnect", typed([runs](CommandContext& ctx) -> asio::awaitable<Result<tw::ProvisionReport>> {
            // The disconnect takes both arguments by reference. They stay valid because it is
            // awaited here, while the context and the captured runs are alive.
            auto disconnecting = sip_disconnect(ctx.state, *runs);
            co_return co_await std::move(disconnecting);
        }));
    return std::move(reg).result();
}

}  // namespace vortell::commands::twilio

namespace vortell::commands {

// The telephony root and the SIP state must exist before this runs: a missing one is skipped, not
// waited for, and gets no Twilio part later from here.
Result<void> register_twilio(app::Dispatcher& d) {
    app::AppState& state = d.state();
    app::AppState* s = &state;
    // The browser tests' fake Twilio on the loopback (test mode only; see core/test_bases.h).
    if (auto base = test_bases::lookup("twilio"); base && !telephony::twilio::test_use_rest_base(*base))
        log::get("twilio").warn("twilio: adresa de test {} nu este pe acest calculator; ignorată", *base);
    if (state.telephony) {
        // Shared by the two registrations below. The client is a callback, so it is looked up when
        // needed and not at registration.
        const telephony::twilio::NumbersPortEnv port{
            .db = state.db, .secrets = state.secrets, .http = [s] { return s->providers->client(); }};
        state.telephony->set_number_sync(telephony::twilio::number_sync(port));
        state.telephony->set_carrier(models::NumberProvider::twilio, telephony::twilio::carrier_numbers(port));
    }
    if (state.sip) {
        // The public address is worked out from the settings at each call, so a changed address
        // needs no new registration.
        state.sip->set_twilio_provisioner(telephony::twilio::sip_provisioner(
            state.db, state.secrets, [s] { return s->providers->client(); },
            [s] { return telephony::twilio::public_base(s->settings(), *s->db); }));
    }
    // Ahead of the server check, so the commands are there even when no local server exists; in
    // that case just the webhook routes are left out.
    VT_CHECK(twilio::register_commands(d));
    if (!state.local_server) return {};
    // One object behind all the routes, so the requests of a call that arrive on different routes
    // meet the same state.
    auto hooks = std::make_shared<telephony::twilio::TwilioWebhooks>(twilio::twilio_env(state));
    for (auto& route : telephony::twilio::twilio_routes(std::move(hooks), d.runtime().call_setup_pool())) {
        // Registering twice (a second dispatcher over the same state) finds the routes mounted.
        if (auto added = state.local_server->add_route(std::move(route)); !added)
            log::get("twilio").debug("twilio: {}", added.error().message);
    }
    return {};
}

}  // namespace vortell::commands
