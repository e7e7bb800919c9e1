#include "telephony/telnyx/account.h"

#include <set>

#include "core/util.h"
#include "db/carrier_steps.h"
#include "db/numbers.h"
#include "secrets/accounts.h"
#include "telephony/sip/store.h"
#include "telephony/telnyx/log_impl.h"

namespace vortell::telephony::telnyx {

namespace http = platform::http;
namespace steps = db::carrier_steps;
using i18n::Text;
using models::NumberProvider;
using models::PhoneNumber;

namespace {

constexpr Text kPasteKey{
    "Lipește cheia API completă din portalul Telnyx (Account settings → Keys & Credentials → API Keys).",
    "Paste the full API key from the Telnyx portal (Account settings → Keys & Credentials → API Keys).",
    "Incolla la chiave API completa dal portale Telnyx (Account settings → Keys & Credentials → API Keys).",
    "Pega la clave API completa del portal de Telnyx (Account settings → Keys & Credentials → API Keys)."};
constexpr Text kNotReady{
    "Conexiunea Telnyx nu e gata: apasă „Reia conectarea” la Telnyx în Numere și SIP.",
    "The Telnyx connection isn't ready: click “Reconnect” on Telnyx in Numbers & SIP.",
    "La connessione Telnyx non è pronta: premi «Ricollega» su Telnyx in Numeri e SIP.",
    "La conexión de Telnyx no está lista: pulsa «Volver a conectar» en Telnyx, en Números y SIP."};
constexpr Text kAlreadyImported{"Numărul este deja importat.", "The number is already imported.",
                                "Il numero è già importato.", "El número ya está importado."};

constexpr Text kLKey{"Cheia API", "API key", "Chiave API", "Clave API"};
constexpr Text kLNumbers{"Numerele", "Numbers", "Numeri", "Números"};
constexpr Text kLLocal{"Aplicația", "App", "App", "App"};
constexpr Text kLCarrier{"Contul Telnyx", "Telnyx account", "Account Telnyx", "Cuenta de Telnyx"};
constexpr Text kReleased{"{} eliberate în Telnyx", "{} released in Telnyx", "{} liberati in Telnyx",
                         "{} liberados en Telnyx"};
constexpr Text kConnectionDeleted{"ștearsă din Telnyx", "deleted from Telnyx", "eliminata da Telnyx",
                                  "eliminada de Telnyx"};
constexpr Text kLocalRemoved{"conexiunea și numerele Telnyx au fost scoase",
                             "the Telnyx connection and numbers were removed",
                             "la connessione e i numeri Telnyx sono stati rimossi",
                             "la conexión y los números de Telnyx se han eliminado"};
constexpr Text kStillSent{
    "Telnyx trimite în continuare aceste numere la aplicație: {}. Conectează din nou contul și importă-le ca să le dai înapoi, sau schimbă-le în portalul Telnyx.",
    "Telnyx still sends these numbers to the app: {}. Connect the account again and import them to give them back, or change them in the Telnyx portal.",
    "Telnyx invia ancora questi numeri all'app: {}. Collega di nuovo l'account e importali per restituirli, oppure modificali nel portale Telnyx.",
    "Telnyx sigue enviando estos números a la app: {}. Vuelve a conectar la cuenta e impórtalos para devolverlos, o cámbialos en el portal de Telnyx."};
constexpr Text kConnectionStays{
    "Conexiunea SIP „{}” a aplicației a rămas în contul Telnyx: șterge-o din portalul Telnyx.",
    "The app's SIP connection “{}” is still in the Telnyx account: delete it in the Telnyx portal.",
    "La connessione SIP «{}» dell'app è ancora nell'account Telnyx: eliminala nel portale Telnyx.",
    "La conexión SIP «{}» de la app sigue en la cuenta de Telnyx: elimínala en el portal de Telnyx."};

http::Client client_of(const AccountEnv& env) { return env.http(); }

void changed(const AccountEnv& env, std::optional<std::string> id) {
    if (env.numbers_changed) env.numbers_changed(std::move(id));
}
void wake(const AccountEnv& env) {
    if (env.wake) env.wake();
}

// Whether a character of the text is white space (as the trimming of the whole system counts it).
bool has_white_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (util::trim(text.substr(i, len)).empty()) return true;
        i += len;
    }
    return false;
}

void add(sip::ProvisionReport& r, std::string key, const Text& label, bool ok, std::optional<std::string> detail) {
    r.steps.push_back(sip::ProvisionStep{std::move(key), label.str(), ok, std::move(detail)});
}

}  // namespace

// ---- status and list ----------------------------------------------------------------------------

Task<TelnyxStatus> account_status(const AccountEnv& env) {
    auto found = stored_account(*env.db);
    if (!found) co_return fail(std::move(found).error());
    TelnyxStatus out;
    if (*found) {
        const sip::StoredAccount& a = **found;
        out.account_id = a.id;
        if (!a.config.server.empty()) out.registrar = a.config.server;
        out.ready = connection_id(a).has_value();
        if (a.config.telnyx && a.config.telnyx->connection_name) out.connection_name = a.config.telnyx->connection_name;
    }
    auto api = TelnyxApi::stored(env.secrets, client_of(env));
    if (!api) co_return fail(std::move(api).error());
    if (!*api) co_return out;
    out.connected = true;
    if (auto masked = env.secrets.masked(secrets::kTelnyxApiKey); masked && *masked) out.key_masked = **masked;
    auto balance = co_await (*api)->balance();
    if (!balance) {
        out.error = balance.error().message;
        const auto code = balance.error().code;
        out.rejected = code == ErrorCode::unauthorized || code == ErrorCode::no_credit;
    }
    co_return out;
}

Task<std::vector<TelnyxNumber>> list_account_numbers(const AccountEnv& env) {
    auto api = TelnyxApi::stored(env.secrets, client_of(env));
    if (!api) co_return fail(std::move(api).error());
    if (!*api) co_return fail(not_connected());
    auto stored = db::numbers::list_numbers(*env.db);
    if (!stored) co_return fail(std::move(stored).error());
    std::set<std::string, std::less<>> sids;
    for (const auto& n : *stored) sids.insert(n.sid);
    auto listed = co_await (*api)->list_numbers();
    if (!listed) co_return fail(std::move(listed).error());
    std::vector<TelnyxNumber> out;
    for (const auto& n : *listed) {
        TelnyxNumber t;
        t.id = n.id;
        t.e164 = n.phone_number;
        if (n.connection_name && !n.connection_name->empty()) t.connection_name = n.connection_name;
        t.imported = sids.contains(n.id);
        out.push_back(std::move(t));
    }
    co_return out;
}

// ---- connect ------------------------------------------------------------------------------------

Task<TelnyxStatus> connect(const AccountEnv& env, std::optional<std::string> api_key) {
    auto held = co_await env.sip->provisioning().lock();
    if (!held) co_return fail(ErrorCode::cancelled, "telnyx: conectarea a fost anulată");

    std::optional<TelnyxApi> api;
    const std::string typed(util::trim(api_key.value_or("")));
    if (!typed.empty()) {
        // The masked form the status shows, a fragment or a key with blanks inside is not a key.
        if (typed.size() < 20 || has_white_space(typed) || typed.starts_with(secrets::kBullets))
            co_return fail(AppError::make(ErrorCode::invalid_input, i18n::Phrase(kPasteKey)));
        TelnyxApi checked = TelnyxApi::new_client(client_of(env), api_base(), typed);
        auto balance = co_await checked.balance();
        if (!balance) co_return fail(std::move(balance).error());
        auto stored = env.secrets.set(secrets::kTelnyxApiKey, typed);
        if (!stored) co_return fail(std::move(stored).error());
        api = std::move(checked);
    } else {
        auto stored = TelnyxApi::stored(env.secrets, client_of(env));
        if (!stored) co_return fail(std::move(stored).error());
        if (!*stored) co_return fail(not_connected());
        api = std::move(**stored);
    }

    auto provisioning = provision(*env.db, env.secrets, *api, env.provision);
    auto account = co_await std::move(provisioning);
    changed(env, std::nullopt);
    if (!account) co_return fail(std::move(account).error());
    auto agents = env.sip->user_agents();
    auto restarting = agents->restart(account->id);
    auto restarted = co_await std::move(restarting);
    if (!restarted) co_return fail(std::move(restarted).error());
    wake(env);
    auto status = account_status(env);
    co_return co_await std::move(status);
}

// ---- import -------------------------------------------------------------------------------------

Task<PhoneNumber> import_number(const AccountEnv& env, std::string id_arg) {
    const std::string id(util::trim(id_arg));
    auto api = TelnyxApi::stored(env.secrets, client_of(env));
    if (!api) co_return fail(std::move(api).error());
    if (!*api) co_return fail(not_connected());
    auto account = stored_account(*env.db);
    if (!account) co_return fail(std::move(account).error());
    const auto connection = *account ? connection_id(**account) : std::nullopt;
    if (!connection) co_return fail(AppError::make(ErrorCode::invalid_input, i18n::Phrase(kNotReady)));
    auto dup = steps::find_by_sid(*env.db, id);
    if (!dup) co_return fail(std::move(dup).error());
    if (*dup) co_return fail(AppError::make(ErrorCode::conflict, i18n::Phrase(kAlreadyImported)));

    auto raw = co_await (*api)->get_number(id);
    if (!raw) co_return fail(std::move(raw).error());
    auto inserted = steps::import_telnyx_number(*env.db, id, raw->phone_number, (*account)->id);
    if (!inserted) co_return fail(std::move(inserted).error());
    const PhoneNumber number = std::move(*inserted);

    auto pointing = point_number(*env.db, **api, number, *connection);
    auto pointed = co_await std::move(pointing);
    if (!pointed) {
        logger().warn("telnyx: numărul {} nu a fost legat de conexiune: {}", util::mask_phone(number.e164),
                      pointed.error().text());
        auto marked = steps::mark_error(*env.db, number.id);
        if (!marked) co_return fail(std::move(marked).error());
    }
    auto reread = steps::get(*env.db, number.id);
    if (!reread) co_return fail(std::move(reread).error());
    changed(env, reread->id);
    co_return std::move(*reread);
}

// ---- disconnect ---------------------------------------------------------------------------------

namespace {

// Steps 3 to 7 of a disconnect: what is undone at Telnyx, then the local removal.
Task<sip::ProvisionReport> undo_all(const AccountEnv& env) {
    sip::ProvisionReport report;
    auto found = stored_account(*env.db);
    if (!found) co_return fail(std::move(found).error());
    const std::optional<std::string> connection = *found ? connection_id(**found) : std::nullopt;
    const std::optional<std::string> account_id = *found ? std::optional<std::string>((*found)->id) : std::nullopt;
    auto listed = steps::list_by_provider(*env.db, NumberProvider::telnyx);
    if (!listed) co_return fail(std::move(listed).error());
    const std::vector<PhoneNumber>& numbers = *listed;

    // The numbers Telnyx still sends here keep what was remembered about them.
    std::vector<std::string> kept;
    auto api = TelnyxApi::stored(env.secrets, client_of(env));
    if (api && *api) {
        std::string failures;
        for (const auto& n : numbers) {
            auto releasing = release_number(*env.db, **api, n, connection);
            auto released = co_await std::move(releasing);
            if (released) continue;
            kept.push_back(n.sid);
            failures += (failures.empty() ? "" : "; ") + n.e164 + ": " + released.error().message;
        }
        if (failures.empty()) add(report, "numbers", kLNumbers, true, i18n::format(kReleased, numbers.size()));
        else add(report, "numbers", kLNumbers, false, failures);
        if (connection) {
            auto deleting = (*api)->request(http::Method::del, "/credential_connections/" + segment(*connection),
                                            std::nullopt, kLabelConnection.str());
            auto deleted = co_await std::move(deleting);
            if (deleted || deleted.error().code == ErrorCode::not_found)
                add(report, "connection", kLabelConnection, true, kConnectionDeleted.str());
            else add(report, "connection", kLabelConnection, false, deleted.error().message);
        }
    } else {
        if (!api) add(report, "key", kLKey, false, api.error().message);
        // Nothing could be asked of Telnyx: it keeps sending the numbers here.
        std::string detail;
        if (!numbers.empty()) {
            std::string list;
            for (const auto& n : numbers) {
                list += (list.empty() ? "" : ", ") + n.e164;
                kept.push_back(n.sid);
            }
            detail = i18n::format(kStillSent, list);
        }
        if (connection) {
            const std::string name = (*found)->config.telnyx->connection_name.value_or(*connection);
            detail += (detail.empty() ? "" : " ") + i18n::format(kConnectionStays, name);
        }
        if (!detail.empty()) add(report, "carrier", kLCarrier, false, detail);
    }

    const steps::AccountDelete remove_account = [](db::Conn& c, std::string_view id) {
        return sip::store::remove(c, id);
    };
    auto removed = steps::disconnect_telnyx(*env.db, numbers, account_id, remove_account, kept);
    if (!removed) co_return fail(std::move(removed).error());
    if (account_id) (void)env.secrets.remove(secrets::sip_password_account(*account_id));
    auto forgotten = env.secrets.remove(secrets::kTelnyxApiKey);
    if (!forgotten) co_return fail(std::move(forgotten).error());
    add(report, "local", kLLocal, true, kLocalRemoved.str());
    report.ok = true;
    for (const auto& s : report.steps) report.ok = report.ok && s.ok;
    co_return report;
}

}  // namespace

Task<sip::ProvisionReport> disconnect(const AccountEnv& env) {
    auto held = co_await env.sip->provisioning().lock();
    if (!held) co_return fail(ErrorCode::cancelled, "telnyx: deconectarea a fost anulată");
    auto found = stored_account(*env.db);
    if (!found) co_return fail(std::move(found).error());
    if (*found) {
        // Stopped before any number is released, so no call arrives half-way.
        env.sip->clear_failure((*found)->id);
        auto agents = env.sip->user_agents();
        auto stopping = agents->stop((*found)->id, env.stop_wait);
        co_await std::move(stopping);
    }
    auto undoing = undo_all(env);
    auto report = co_await std::move(undoing);
    changed(env, std::nullopt);
    wake(env);
    co_return report;
}

}  // namespace vortell::telephony::telnyx
