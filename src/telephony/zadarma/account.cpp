/*
 * Carries out the account-level work on a Zadarma connection: reading its state, listing and
 * importing numbers, connecting and disconnecting. State lives in two places, the database
 * (account, numbers, saved forwarding) and the vault (SIP password, key pair), and each operation
 * rereads what it needs instead of caching it. Connect and disconnect first take the provisioning
 * lock of the SIP state, so they don't overlap; the other operations don't take it. Disconnect
 * must undo things at Zadarma before it deletes anything here, because the undoing needs the keys,
 * the login and the number rows. Carrier failures in that phase become report steps, while
 * database and vault failures mostly end an operation with an error.
 */
#include "telephony/zadarma/account.h"

#include <set>

#include "core/util.h"
#include "db/carrier_steps.h"
#include "db/numbers.h"
#include "secrets/accounts.h"
#include "telephony/sip/store.h"
#include "telephony/zadarma/log_impl.h"

namespace vortell::telephony::zadarma {

namespace steps = db::carrier_steps;
using i18n::Text;
using models::PhoneNumber;

namespace {

// The strings of each Text in this block are in Romanian, English, Italian and Spanish, in that
// order. Keep the order and the number of {} the same in all four when editing.
constexpr Text kNotReady{
    "Conexiunea Zadarma nu e gata: apasă „Reia conectarea” la Zadarma în Numere și SIP.",
    "The Zadarma connection isn't ready: click “Reconnect” on Zadarma in Numbers & SIP.",
    "La connessione Zadarma non è pronta: premi «Ricollega» su Zadarma in Numeri e SIP.",
    "La conexión de Zadarma no está lista: pulsa «Volver a conectar» en Zadarma, en Números y SIP."};

constexpr Text kLKeys{"Cheile API", "API keys", "Chiavi API", "Claves API"};
constexpr Text kLNumbers{"Numerele", "Numbers", "Numeri", "Números"};
constexpr Text kLRedirection{"Redirecționarea din Zadarma", "Call forwarding in Zadarma", "Inoltro in Zadarma",
                             "Desvío en Zadarma"};
constexpr Text kLLocal{"Aplicația", "App", "App", "App"};
constexpr Text kLCarrier{"Contul Zadarma", "Zadarma account", "Account Zadarma", "Cuenta de Zadarma"};
// The placeholder takes the count of imported numbers. It is used only when all of them were
// released, so with 3 numbers it reads "3 released in Zadarma".
constexpr Text kReleased{"{} eliberate în Zadarma", "{} released in Zadarma", "{} liberati in Zadarma",
                         "{} liberados en Zadarma"};
constexpr Text kPutBack{"readusă cum era", "put back as it was", "ripristinato com'era", "restaurado como estaba"};
constexpr Text kLocalRemoved{"conexiunea și numerele Zadarma au fost scoase",
                             "the Zadarma connection and numbers were removed",
                             "la connessione e i numeri Zadarma sono stati rimossi",
                             "la conexión y los números de Zadarma se han eliminado"};
constexpr Text kStillSent{
    "Zadarma trimite în continuare aceste numere la login-ul aplicației: {}. Conectează din nou contul cu cheile API și importă-le ca să le dai înapoi, sau schimbă-le în contul Zadarma.",
    "Zadarma still sends these numbers to the app's login: {}. Connect the account again with its API keys and import them to give them back, or change them in your Zadarma account.",
    "Zadarma invia ancora questi numeri al login dell'app: {}. Collega di nuovo l'account con le chiavi API e importali per restituirli, oppure modificali nell'account Zadarma.",
    "Zadarma sigue enviando estos números al login de la app: {}. Vuelve a conectar la cuenta con las claves API e impórtalos para devolverlos, o cámbialos en la cuenta de Zadarma."};
constexpr Text kForwardingStays{
    "Redirecționarea login-ului {} nu a fost readusă: schimb-o în contul Zadarma.",
    "The forwarding of login {} wasn't put back: change it in your Zadarma account.",
    "L'inoltro del login {} non è stato ripristinato: modificalo nell'account Zadarma.",
    "El desvío del login {} no se ha restaurado: cámbialo en la cuenta de Zadarma."};

// An empty std::function throws when called, so both callbacks are optional and tested first. An
// id names the one number that changed (import); nullopt is sent by connect and disconnect, which
// can affect the whole list.
void changed(const AccountEnv& env, std::optional<std::string> id) {
    if (env.numbers_changed) env.numbers_changed(std::move(id));
}
void wake(const AccountEnv& env) {
    if (env.wake) env.wake();
}
// The label is turned into plain text here, so the report carries finished strings and not a Text.
void add(sip::ProvisionReport& r, std::string key, const Text& label, bool ok, std::optional<std::string> detail) {
    r.steps.push_back(sip::ProvisionStep{std::move(key), label.str(), ok, std::move(detail)});
}

}  // namespace

// ---- status and list ----------------------------------------------------------------------------

Task<ZadarmaStatus> account_status(const AccountEnv& env) {
    // Two layers: the outer test asks whether the read worked, `*found` whether an account is
    // stored. Having no account isn't an error and leaves the account fields at their defaults.
    auto found = stored_account(*env.db);
    if (!found) co_return fail(std::move(found).error());
    ZadarmaStatus out;
    const auto l = login(*found);
    if (*found) {
        out.account_id = (*found)->id;
        if (!(*found)->config.server.empty()) out.registrar = (*found)->config.server;
        if (l) {
            out.extension = extension_of(*l);
            // A vault that can't be read ends the call, but a missing or empty password only
            // leaves `ready` false.
            auto password = env.secrets.get(secrets::sip_password_account((*found)->id));
            if (!password) co_return fail(std::move(password).error());
            out.ready = *password && !(*password)->empty();
        }
    }
    out.sip_login = l;
    out.connected = l.has_value();
    auto api = ZadarmaApi::stored(env.secrets, env.http());
    if (!api) co_return fail(std::move(api).error());
    // Without a key pair there is nothing to ask Zadarma: `api_ok` stays false and `error` stays
    // empty, while `connected` still reflects the stored login.
    if (!*api) co_return out;
    // A key pair alone counts as connected, even when no account or login is stored yet.
    out.connected = true;
    // The masked key is for display only, so a failure to read it is ignored and the field stays
    // empty.
    if (auto masked = env.secrets.masked(secrets::kZadarmaApiKey); masked && *masked) out.key_masked = **masked;
    auto balance = co_await (*api)->balance();
    if (balance) {
        out.api_ok = true;
    } else {
        out.error = balance.error().message;
        // Separates "the account refuses us" from "the request didn't get through". A 401 gives
        // rejected = true and api_ok = false; a timeout gives rejected = false and api_ok = true.
        // In both cases `error` holds the message.
        const auto code = balance.error().code;
        out.rejected = code == ErrorCode::unauthorized || code == ErrorCode::no_credit;
        out.api_ok = !out.rejected;
    }
    co_return out;
}

Task<std::vector<ZadarmaNumber>> list_account_numbers(const AccountEnv& env) {
    auto api = ZadarmaApi::stored(env.secrets, env.http());
    if (!api) co_return fail(std::move(api).error());
    if (!*api) co_return fail(not_connected());
    // Read before the request, so a database failure ends the call without contacting Zadarma.
    auto stored = db::numbers::list_numbers(*env.db);
    if (!stored) co_return fail(std::move(stored).error());
    std::set<std::string, std::less<>> sids, e164s;
    for (const auto& n : *stored) {
        sids.insert(n.sid);
        e164s.insert(n.e164);
    }
    auto listed = co_await (*api)->numbers();
    if (!listed) co_return fail(std::move(listed).error());
    std::vector<ZadarmaNumber> out;
    for (const auto& n : *listed) {
        ZadarmaNumber z;
        z.id = n.number;
        z.e164 = n.e164();
        z.sip = n.sip_name && !n.sip_name->empty() ? n.sip_name : n.sip;
        // The sid match finds numbers imported from Zadarma under the same text. The E.164 match
        // also finds the same number stored under another sid: a listed "0015550100" becomes
        // "+15550100" and matches a row with that value.
        z.imported = sids.contains(std::string(kSidPrefix) + n.number) || e164s.contains(z.e164);
        out.push_back(std::move(z));
    }
    co_return out;
}

// ---- connect ------------------------------------------------------------------------------------

Task<ZadarmaStatus> connect(const AccountEnv& env, ConnectInput input) {
    // The lock is a local of the coroutine, so it stays held through the restart and the final
    // status, and is released on every return.
    auto held = co_await env.sip->provisioning().lock();
    if (!held) co_return fail(ErrorCode::cancelled, "zadarma: conectarea a fost anulată");
    // Four arguments select the overload from connection.h, which does the storing; this is not
    // recursion.
    auto connecting = connect(*env.db, env.secrets, env.http(), std::move(input));
    auto account = co_await std::move(connecting);
    // Sent before the result is tested, so listeners reread the data after a failed attempt too.
    changed(env, std::nullopt);
    if (!account) co_return fail(std::move(account).error());
    auto agents = env.sip->user_agents();
    auto restarting = agents->restart(account->id);
    auto restarted = co_await std::move(restarting);
    if (!restarted) co_return fail(std::move(restarted).error());
    wake(env);
    // Built from a fresh read and a new balance request. Trouble with that request shows up in the
    // status fields and doesn't turn a completed connect into a failure.
    auto status = account_status(env);
    co_return co_await std::move(status);
}

// ---- import -------------------------------------------------------------------------------------

Task<PhoneNumber> import_number(const AccountEnv& env, std::string id_arg) {
    // The id is later compared character by character with Zadarma's list, so surrounding spaces
    // would make a valid number look missing.
    const std::string id(util::trim(id_arg));
    auto api = ZadarmaApi::stored(env.secrets, env.http());
    if (!api) co_return fail(std::move(api).error());
    if (!*api) co_return fail(not_connected());
    auto account = stored_account(*env.db);
    if (!account) co_return fail(std::move(account).error());
    const auto l = login(*account);
    // Checked before anything is stored, since the number is to be pointed at this login. The
    // later `(*account)->id` also depends on it: a login comes from a stored account.
    if (!l) co_return fail(AppError::invalid(kNotReady.str()));
    auto dup = steps::find_by_sid(*env.db, std::string(kSidPrefix) + id);
    if (!dup) co_return fail(std::move(dup).error());
    // This check needs only the id, so a repeated import stops before the request. The E.164 check
    // below has to wait for Zadarma's answer.
    if (*dup) co_return fail(already());

    auto raw = co_await (*api)->number(id);
    if (!raw) co_return fail(std::move(raw).error());
    const std::string e164 = raw->e164();
    auto same = steps::find_by_e164(*env.db, e164);
    if (!same) co_return fail(std::move(same).error());
    if (*same) co_return fail(already());
    auto inserted = steps::import_zadarma_number(*env.db, id, e164, (*account)->id);
    if (!inserted) co_return fail(std::move(inserted).error());
    const PhoneNumber number = std::move(*inserted);

    // The row is inserted first and pointed afterwards. If pointing fails, the import still
    // succeeds with the row marked as an error; only a failure to write that mark is returned.
    auto pointing = point_number(*env.db, **api, number, *l);
    auto pointed = co_await std::move(pointing);
    if (!pointed) {
        logger().warn("zadarma: numărul {} nu a fost îndreptat spre login: {}", util::mask_phone(number.e164),
                      pointed.error().text());
        auto marked = steps::mark_error(*env.db, number.id);
        if (!marked) co_return fail(std::move(marked).error());
    }
    // `number` is the row as inserted. Pointing or marking may have changed it since, so the
    // caller gets a fresh read.
    auto reread = steps::get(*env.db, number.id);
    if (!reread) co_return fail(std::move(reread).error());
    changed(env, reread->id);
    co_return std::move(*reread);
}

// ---- disconnect ---------------------------------------------------------------------------------

namespace {

// Expects the caller to hold the provisioning lock and to have stopped the user agent. Zadarma is
// dealt with first, then the database, then the vault, and `kept` and `keep_redirection` carry the
// outcome of the first phase into the second.
Task<sip::ProvisionReport> undo_all(const AccountEnv& env) {
    sip::ProvisionReport report;
    auto found = stored_account(*env.db);
    if (!found) co_return fail(std::move(found).error());
    const auto l = login(*found);
    const std::optional<std::string> account_id = *found ? std::optional<std::string>((*found)->id) : std::nullopt;
    auto listed = imported(*env.db);
    if (!listed) co_return fail(std::move(listed).error());
    const std::vector<PhoneNumber>& numbers = *listed;
    const auto saved = saved_redirection(*env.db);

    // What Zadarma keeps sending here keeps what was remembered about it.
    std::vector<std::string> kept;
    bool keep_redirection = false;
    auto api = ZadarmaApi::stored(env.secrets, env.http());
    if (api && *api) {
        std::string failures;
        // One refusal doesn't stop the loop. With three numbers and one refused, the other two are
        // still released, the single "numbers" step is marked failed, and its detail names only
        // the refused one.
        for (const auto& n : numbers) {
            auto releasing = release_number(*env.db, **api, n, l);
            auto released = co_await std::move(releasing);
            if (released) continue;
            kept.push_back(n.sid);
            failures += (failures.empty() ? "" : "; ") + n.e164 + ": " + released.error().message;
        }
        if (!numbers.empty()) {
            if (failures.empty()) add(report, "numbers", kLNumbers, true, i18n::format(kReleased, numbers.size()));
            else add(report, "numbers", kLNumbers, false, failures);
        }
        if (saved) {
            auto restoring = restore_redirection(*env.db, **api, *saved);
            auto restored = co_await std::move(restoring);
            if (restored) {
                add(report, "redirection", kLRedirection, true, kPutBack.str());
            } else {
                keep_redirection = true;
                add(report, "redirection", kLRedirection, false, restored.error().message);
            }
        }
    } else {
        // This branch covers both an unreadable vault and a missing key pair, but only the first
        // has an error to report as a "key" step.
        if (!api) add(report, "key", kLKeys, false, api.error().message);
        // Nothing could be asked of Zadarma: it keeps sending the numbers to the login.
        std::string detail;
        if (!numbers.empty()) {
            std::string list;
            for (const auto& n : numbers) {
                list += (list.empty() ? "" : ", ") + n.e164;
                kept.push_back(n.sid);
            }
            detail = i18n::format(kStillSent, list);
        }
        if (saved) {
            keep_redirection = true;
            detail += (detail.empty() ? "" : " ") + i18n::format(kForwardingStays, saved->sip_id);
        }
        if (!detail.empty()) add(report, "carrier", kLCarrier, false, detail);
    }

    // The account deletion is handed over as a function of a connection, so `disconnect_zadarma`
    // runs it on the connection it chooses.
    const steps::AccountDelete remove_account = [](db::Conn& c, std::string_view id) {
        return sip::store::remove(c, id);
    };
    // All imported rows go, including those Zadarma didn't release. `kept` lists the sids whose
    // remembered SIP ids must outlive their rows, and `keep_redirection` does the same for the
    // saved forwarding.
    auto removed = steps::disconnect_zadarma(*env.db, numbers, account_id, remove_account, kept, keep_redirection);
    if (!removed) co_return fail(std::move(removed).error());
    // A password that can't be removed doesn't fail the disconnect, unlike the two API entries
    // below.
    if (account_id) (void)env.secrets.remove(secrets::sip_password_account(*account_id));
    auto key_gone = env.secrets.remove(secrets::kZadarmaApiKey);
    if (!key_gone) co_return fail(std::move(key_gone).error());
    auto secret_gone = env.secrets.remove(secrets::kZadarmaApiSecret);
    if (!secret_gone) co_return fail(std::move(secret_gone).error());
    add(report, "local", kLLocal, true, kLocalRemoved.str());
    report.ok = true;
    // The "local" step is always true here, so the Zadarma steps decide the result. A report with
    // ok = false can therefore still mean that everything was removed from the application.
    for (const auto& s : report.steps) report.ok = report.ok && s.ok;
    co_return report;
}

}  // namespace

Task<sip::ProvisionReport> disconnect(const AccountEnv& env) {
    auto held = co_await env.sip->provisioning().lock();
    if (!held) co_return fail(ErrorCode::cancelled, "zadarma: deconectarea a fost anulată");
    auto found = stored_account(*env.db);
    if (!found) co_return fail(std::move(found).error());
    if (*found) {
        env.sip->clear_failure((*found)->id);
        auto agents = env.sip->user_agents();
        auto stopping = agents->stop((*found)->id, env.stop_wait);
        // The user agent has to be down before `undo_all` deletes the account and password it runs
        // on. `stop_wait` is passed along to limit the wait.
        co_await std::move(stopping);
    }
    auto undoing = undo_all(env);
    auto report = co_await std::move(undoing);
    // Both notifications go out before the result is looked at, because a failed undo may already
    // have released some numbers. Any error travels on inside `report`.
    changed(env, std::nullopt);
    wake(env);
    co_return report;
}

}  // namespace vortell::telephony::zadarma
