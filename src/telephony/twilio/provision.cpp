/*
 * Sets up what a Twilio account needs to deliver calls over SIP registration, and moves numbers
 * onto that path and back. `connect` runs the steps in order: account check, local account,
 * credential list, credential, domain, mapping, function, registrar, then numbers. Each step reads
 * the resource SIDs left by earlier ones from the `StoredAccount` it is given and saves its own
 * there, so a repeated run reuses what exists. The first failing step ends the run with the report
 * so far. `point_number` and `release_number` change Twilio before the local route.
 */
#include "telephony/twilio/provision.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "core/ascii.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/util.h"
#include "db/numbers.h"
#include "db/settings.h"
#include "secrets/accounts.h"
#include "telephony/sip/store.h"
#include "telephony/sip/twilio_sip.h"
#include "telephony/twilio/binding.h"
#include "telephony/twilio/log_impl.h"

namespace vortell::telephony::twilio {

namespace sip = telephony::sip;

namespace {

// ---- texts ------------------------------------------------------------------------------------

constexpr i18n::Text kLAccount{"Contul Twilio", "Twilio account", "Account Twilio", "Cuenta de Twilio"};
constexpr i18n::Text kLLocalAccount{"Contul SIP local", "Local SIP account", "Account SIP locale", "Cuenta SIP local"};
constexpr i18n::Text kLCredentialList{"Lista de credențiale", "Credential list", "Elenco delle credenziali",
                                      "Lista de credenciales"};
constexpr i18n::Text kLCredential{"Credențiala SIP", "SIP credential", "Credenziale SIP", "Credencial SIP"};
constexpr i18n::Text kLDomainStep{"Domeniul SIP cu înregistrare", "SIP domain with registration",
                                  "Dominio SIP con registrazione", "Dominio SIP con registro"};
// Names the resource inside request errors, whereas `kLDomainStep` is the heading of the step in
// the report.
constexpr i18n::Text kLDomain{"Domeniul SIP", "SIP domain", "Dominio SIP", "Dominio SIP"};
constexpr i18n::Text kLMapping{"Asocierea pentru înregistrare", "Registration mapping",
                               "Associazione per la registrazione", "Asociación para el registro"};
constexpr i18n::Text kLFunction{"Funcția Twilio (TwiML)", "Twilio function (TwiML)", "Funzione Twilio (TwiML)",
                                "Función de Twilio (TwiML)"};
constexpr i18n::Text kLRegistration{"Înregistrare", "Registration", "Registrazione", "Registro"};
constexpr i18n::Text kLNumbers{"Numere", "Numbers", "Numeri", "Números"};

constexpr i18n::Text kVerifiedNamed{"„{}” verificat", "“{}” verified", "«{}» verificato", "«{}» verificada"};
constexpr i18n::Text kVerified{"verificat", "verified", "verificato", "verificada"};
constexpr i18n::Text kReused{"refolosit ({})", "reused ({})", "riutilizzato ({})", "reutilizado ({})"};
constexpr i18n::Text kCreated{"creat ({})", "created ({})", "creato ({})", "creado ({})"};
constexpr i18n::Text kPasswordUpdated{"utilizator „{}”, parolă actualizată", "user “{}”, password updated",
                                      "utente «{}», password aggiornata", "usuario «{}», contraseña actualizada"};
constexpr i18n::Text kUserCreated{"utilizator „{}” creat", "user “{}” created", "utente «{}» creato",
                                  "usuario «{}» creado"};
constexpr i18n::Text kMapped{"lista este asociată pentru înregistrare", "the list is mapped for registration",
                             "l'elenco è associato per la registrazione", "la lista está asociada para el registro"};
constexpr i18n::Text kUnknownEdge{"Locație Twilio necunoscută: „{}”.", "Unknown Twilio edge: “{}”.",
                                  "Località Twilio sconosciuta: «{}».", "Ubicación de Twilio desconocida: «{}»."};
constexpr i18n::Text kNoSid{"Twilio nu a întors SID-ul resursei.", "Twilio didn't return the resource SID.",
                            "Twilio non ha restituito il SID della risorsa.", "Twilio no devolvió el SID del recurso."};
// Singular and plural are separate texts because the wording around the number changes as well;
// `numbers_phrase` chooses between them.
constexpr i18n::Text kOnSipOne{"{} număr pe SIP", "{} number on SIP", "{} numero su SIP", "{} número en SIP"};
constexpr i18n::Text kOnSipMany{"{} numere pe SIP", "{} numbers on SIP", "{} numeri su SIP", "{} números en SIP"};
constexpr i18n::Text kBackOne{"{} număr mutat înapoi pe tunel", "{} number moved back to the tunnel",
                              "{} numero riportato sul tunnel", "{} número devuelto al túnel"};
constexpr i18n::Text kBackMany{"{} numere mutate înapoi pe tunel", "{} numbers moved back to the tunnel",
                               "{} numeri riportati sul tunnel", "{} números devueltos al túnel"};

// Leaves out I, O, l, 0 and 1, which are easily confused when read: 24 capitals, 25 small letters
// and 8 digits make the 57 asserted below. Changing the set means changing that assertion.
constexpr std::string_view kPasswordAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
static_assert(kPasswordAlphabet.size() == 57);
// Ends each generated password with a capital, a small letter and a digit, so it contains all
// three kinds whatever the random part holds. Twilio refuses SIP passwords that lack one of them.
constexpr std::string_view kPasswordSuffix = "Kq7";
// A stored password shorter than this, including a missing one, is replaced by `credential` before
// it is sent to Twilio.
constexpr std::size_t kMinPassword = 12;
constexpr int kDomainAttempts = 3;

// Used only when no Twilio account is stored yet. The server stays empty because the domain is not
// known until its step has run; `registrar` fills it in. The edge, transport and a few other
// fields are overwritten by `account` straight afterwards.
sip::SipConfig new_account_config() {
    sip::SipConfig c;
    c.mode = sip::SipMode::register_;
    c.server.clear();
    c.port.reset();
    c.transport = sip::SipTransport::udp;
    c.username = std::string(provision::kSipUser);
    c.register_expires = 600;
    c.keepalive = true;
    c.keepalive_interval_s = 25;
    c.codecs = {sip::Codec::pcmu, sip::Codec::pcma};
    c.dtmf_mode = sip::DtmfMode::rfc4733;
    c.transfer_mode = sip::TransferMode::rest_twilio;
    c.did_source = sip::DidSource::to;
    c.tls_verify = true;
    c.max_calls = 4;
    c.twilio = sip::TwilioSipResources{};
    return c;
}

AppError internal(std::string message) { return AppError::make(ErrorCode::internal, std::move(message)); }

}  // namespace

// ---- the report ---------------------------------------------------------------------------------

void ProvisionReport::add_ok(std::string key, std::string label, std::string detail) {
    steps.push_back(ProvisionStep{std::move(key), std::move(label), true, std::move(detail)});
}

// Clears `ok`, and `add_ok` does not set it again, so one failed step marks the whole report as
// failed.
void ProvisionReport::add_fail(std::string key, std::string label, const AppError& error) {
    ok = false;
    steps.push_back(ProvisionStep{std::move(key), std::move(label), false, error.message});
}

// ---- plain helpers ------------------------------------------------------------------------------

namespace provision {

// Six hexadecimal digits give 16^6, about 16.7 million, possible names. That makes a clash
// unlikely but not impossible, which is why `domain` is prepared to draw again.
std::string short_rand() {
    std::string hex = util::new_uuid();
    std::erase(hex, '-');
    return hex.substr(0, 6);
}

// One UUID supplies 16 bytes, too few for the 21 random characters, so two are drawn. The 32
// resulting characters are cut to 21 and the suffix brings the length to 24. With fewer than 21,
// `resize` would pad with NUL characters.
std::string generate_password() {
    std::string out;
    for (int i = 0; i < 2; ++i)
        for (std::uint8_t b : util::random_uuid_bytes()) out += kPasswordAlphabet[b % kPasswordAlphabet.size()];
    out.resize(21);
    out += kPasswordSuffix;
    return out;
}

std::string voice_url(std::string_view function_domain, const std::optional<std::string>& fallback) {
    std::string url = "https://" + std::string(function_domain) + std::string(kFunctionPath);
    if (fallback && !fallback->empty()) {
        url += "?fb=";
        // A bare "+" in a query string is decoded as a space, which would spoil an international
        // number. The fallback "+15550100" therefore ends the address as "?fb=%2B15550100". Other
        // characters are copied as they are, so the fallback is expected to be a plain phone
        // number.
        for (char c : *fallback) {
            if (c == '+') url += "%2B";
            else url += c;
        }
    }
    return url;
}

std::string numbers_phrase(std::size_t count, bool on_sip) {
    // Only a count of exactly 1 takes the singular; 0 uses the plural form.
    const i18n::Text& t = on_sip ? (count == 1 ? kOnSipOne : kOnSipMany) : (count == 1 ? kBackOne : kBackMany);
    return i18n::format(t, count);
}

// A success status alone is not enough, because later steps build URLs from the SID. An answer
// without a string `sid` becomes a `provider` error here, before anything is saved.
Result<std::string> sid_of(const json::Value& answer) {
    if (answer.is_object()) {
        auto it = answer.find("sid");
        if (it != answer.end() && it->is_string()) return it->get<std::string>();
    }
    return fail(AppError::make(ErrorCode::provider, i18n::Phrase(kNoSid)));
}

// Tests for presence only, without asking Twilio. The credential list is not tested directly, but
// a mapping SID is saved only after `mapping` had a list to work with.
bool ready(const sip::TwilioSipResources& r) {
    return r.domain_sid && r.registration_mapping_sid && r.build_sid && r.function_domain;
}

std::string l_credential() { return kLCredential.str(); }
std::string l_registration() { return kLRegistration.str(); }

}  // namespace provision

// ---- the provisioner ----------------------------------------------------------------------------

Result<Provisioner> Provisioner::create(db::DbPtr db, secrets::Secrets secrets, platform::http::Client http,
                                        Options options) {
    // Fails when no account is connected, so an existing `Provisioner` always holds an API object
    // with credentials.
    auto api = TwilioApi::require(*db, secrets, std::move(http));
    if (!api) return fail(std::move(api).error());
    // A test's fake Twilio serves every interface; otherwise Twilio's own Serverless origins.
    const std::string base = rest_base();
    // An overridden REST base redirects the Serverless and upload origins as well; otherwise a run
    // against a fake server would still send those requests to Twilio.
    const bool test = base != kDefaultRestBase;
    return Provisioner(std::move(*api), test ? base : std::string(provision::kServerlessBase),
                       test ? base : std::string(provision::kUploadBase), std::move(db), std::move(secrets), options);
}

// Trailing slashes are stripped so that a path starting with "/" can be appended without doubling
// it.
Provisioner::Provisioner(TwilioApi api, std::string serverless_base, std::string upload_base, db::DbPtr db,
                         secrets::Secrets secrets, Options options)
    : api_(std::move(api)), serverless_(std::move(serverless_base)), upload_(std::move(upload_base)),
      db_(std::move(db)), secrets_(std::move(secrets)), options_(options) {
    while (serverless_.ends_with('/')) serverless_.pop_back();
    while (upload_.ends_with('/')) upload_.pop_back();
}

// Returns a copy, empty when nothing has been created yet. Changing it has no effect on the
// account until it goes through `store_resources`, and a copy taken before a save does not show
// what that save wrote.
sip::TwilioSipResources Provisioner::res(const sip::StoredAccount& account) {
    return account.config.twilio.value_or(sip::TwilioSipResources{});
}

// Works on a copied configuration and replaces `account` only after the database accepted it, so a
// failed write leaves the caller's object as it was.
Result<void> Provisioner::store_resources(sip::StoredAccount& account, sip::TwilioSipResources resources) {
    sip::SipConfig config = account.config;
    config.twilio = std::move(resources);
    auto stored = db_->with([&](db::Conn& c) {
        return sip::store::update(c, account.id, account.label, account.enabled, config);
    });
    if (!stored) return fail(std::move(stored).error());
    account = std::move(*stored);
    return {};
}

// Separates three outcomes: found, certainly gone, and unknown. Only a `not_found` answer counts
// as gone. Reading a time-out that way would make the caller create a duplicate resource.
Task<bool> Provisioner::exists(std::string url, std::string label) {
    auto got = co_await api_.get_value(std::move(url), std::move(label));
    if (got) co_return true;
    if (got.error().code == ErrorCode::not_found) co_return false;
    co_return fail(std::move(got).error());
}

// Finds the Twilio account or inserts one, then writes the requested edge and transport into it.
// The edge is trimmed and lower-cased before the check, so " Dublin " is looked up as "dublin". An
// unknown edge is refused before the database is touched. Stored resource SIDs are kept, which
// lets later steps reuse them.
Result<sip::StoredAccount> Provisioner::account(const TwilioSipRequest& request) {
    const std::string edge = ascii::to_lower(util::trim(request.edge));
    if (!sip::is_twilio_edge(edge)) return fail(AppError::make(ErrorCode::invalid_input, i18n::Phrase(kUnknownEdge, edge)));
    return db_->with([&](db::Conn& c) -> Result<sip::StoredAccount> {
        auto found = VT_TRY(sip::store::twilio(c));
        sip::StoredAccount account = found ? std::move(*found)
                                           : VT_TRY(sip::store::insert(c, sip::SipAccountKind::twilio, "Twilio", true,
                                                                       new_account_config()));
        account.config.twilio_edge = edge;
        account.config.transport = request.transport;
        // Drops a port left from earlier settings, since it may not suit the transport just
        // chosen.
        account.config.port.reset();
        account.config.username = std::string(provision::kSipUser);
        account.config.transfer_mode = sip::TransferMode::rest_twilio;
        return sip::store::update(c, account.id, account.label, true, account.config);
    });
}

Task<std::string> Provisioner::credential_list(sip::StoredAccount& account) {
    const std::string label = kLCredentialList.str();
    // A remembered SID is verified first, because the list may have been deleted at Twilio since
    // the last run. If it is gone, control falls through to creating a new one.
    if (auto sid = res(account).credential_list_sid) {
        auto found = co_await exists(api_.account_url("/SIP/CredentialLists/" + *sid + ".json"), label);
        if (!found) co_return fail(std::move(found).error());
        if (*found) co_return i18n::format(kReused, *sid);
    }
    FormFields form{{"FriendlyName", std::string(provision::kFriendlyName)}};
    auto answer = co_await api_.post_form(api_.account_url("/SIP/CredentialLists.json"), std::move(form), label);
    if (!answer) co_return fail(std::move(answer).error());
    auto sid = provision::sid_of(*answer);
    if (!sid) co_return fail(std::move(sid).error());
    auto saved = save(account, [&](sip::TwilioSipResources& r) {
        r.credential_list_sid = *sid;
        // A credential lives inside its list, so the SID remembered for the old list means nothing
        // in the new one. Clearing it makes `credential` create the user again.
        r.credential_sid.reset();
    });
    if (!saved) co_return fail(std::move(saved).error());
    co_return i18n::format(kCreated, *sid);
}

// Makes Twilio and the local vault agree on one password. Needs the list SID, so it must follow
// `credential_list`. An adequate stored password is kept and sent again, which also repairs a
// password changed at Twilio.
Task<std::string> Provisioner::credential(sip::StoredAccount& account) {
    const std::string label = kLCredential.str();
    const auto r = res(account);
    if (!r.credential_list_sid) co_return fail(internal("lista de credențiale lipsește"));
    const std::string vault_key = secrets::sip_password_account(account.id);
    auto stored = secrets_.get(vault_key);
    if (!stored) co_return fail(std::move(stored).error());
    std::string password = stored->value_or("");
    if (password.size() < kMinPassword) {
        password = provision::generate_password();
        // Written to the vault before Twilio sees it. If this write fails nothing has changed
        // remotely, and if the later request fails the next run finds the same password and
        // retries with it.
        auto written = secrets_.set(vault_key, password);
        if (!written) co_return fail(std::move(written).error());
    }
    const std::string list_url = api_.account_url("/SIP/CredentialLists/" + *r.credential_list_sid + "/Credentials");
    if (r.credential_sid) {
        FormFields form{{"Password", password}};
        auto updated = co_await api_.post_form(list_url + "/" + *r.credential_sid + ".json", std::move(form), label);
        if (updated) co_return i18n::format(kPasswordUpdated, provision::kSipUser);
        // A deleted credential is the one failure that leads on to creating a new one; other
        // errors end the step, since the user may still exist.
        if (updated.error().code != ErrorCode::not_found) co_return fail(std::move(updated).error());
    }
    FormFields form{{"Username", std::string(provision::kSipUser)}, {"Password", password}};
    auto created = co_await api_.post_form(list_url + ".json", std::move(form), label);
    if (!created) co_return fail(std::move(created).error());
    auto sid = provision::sid_of(*created);
    if (!sid) co_return fail(std::move(sid).error());
    auto saved = save(account, [&](sip::TwilioSipResources& x) { x.credential_sid = *sid; });
    if (!saved) co_return fail(std::move(saved).error());
    co_return i18n::format(kUserCreated, provision::kSipUser);
}

// Reuses the remembered domain or creates one under a random name. SIP domain names are shared
// among Twilio's customers, so a free name has to be found by trying.
Task<std::string> Provisioner::domain(sip::StoredAccount& account) {
    const std::string label = kLDomain.str();
    const auto r = res(account);
    if (r.domain_sid) {
        // The update serves two purposes: it switches registration back on if someone disabled it,
        // and its `not_found` answer shows that the domain is gone.
        FormFields form{{"SipRegistration", "true"}};
        auto updated =
            co_await api_.post_form(api_.account_url("/SIP/Domains/" + *r.domain_sid + ".json"), std::move(form), label);
        if (updated) {
            // The stored name wins. Twilio's answer is used only to fill in a name that was never
            // saved, as `registrar` cannot build the server address without it.
            std::string name = r.domain_name.value_or("");
            if (name.empty() && updated->is_object() && updated->contains("domain_name") &&
                (*updated)["domain_name"].is_string())
                name = (*updated)["domain_name"].get<std::string>();
            auto saved = save(account, [&](sip::TwilioSipResources& x) { x.domain_name = name; });
            if (!saved) co_return fail(std::move(saved).error());
            co_return i18n::format(kReused, name);
        }
        if (updated.error().code != ErrorCode::not_found) co_return fail(std::move(updated).error());
    }
    std::optional<AppError> last;
    // Up to three names are tried, and only a name already taken leads to another attempt. Any
    // other error returns at once, so a refused account does not cause repeated requests.
    for (int attempt = 0; attempt < kDomainAttempts; ++attempt) {
        const std::string name = "vortell-" + provision::short_rand() + std::string(provision::kSipDomainSuffix);
        FormFields form{
            {"DomainName", name}, {"FriendlyName", std::string(provision::kFriendlyName)}, {"SipRegistration", "true"}};
        auto created = co_await api_.post_form(api_.account_url("/SIP/Domains.json"), std::move(form), label);
        // `AppError` has no separate field used here for Twilio's numeric code, so it is looked
        // for in the message, where `classify` writes it in each language.
        if (!created) {
            // 21232: the name is taken; another one is drawn.
            const bool taken = created.error().message.find("21232") != std::string::npos;
            last = std::move(created).error();
            if (taken) continue;
            co_return fail(std::move(*last));
        }
        auto sid = provision::sid_of(*created);
        if (!sid) co_return fail(std::move(sid).error());
        std::string stored_name = name;
        // Twilio's own spelling of the name is preferred to the requested one, since the registrar
        // address and the report are built from it.
        if (created->contains("domain_name") && (*created)["domain_name"].is_string())
            stored_name = (*created)["domain_name"].get<std::string>();
        auto saved = save(account, [&](sip::TwilioSipResources& x) {
            x.domain_sid = *sid;
            x.domain_name = stored_name;
            // A new domain needs its own mapping and a function that dials it.
            x.registration_mapping_sid.reset();
            x.code_hash.reset();
        });
        if (!saved) co_return fail(std::move(saved).error());
        co_return i18n::format(kCreated, stored_name);
    }
    // Reached only when each attempt met a taken name, so the last of those errors is what the
    // owner sees.
    co_return fail(last ? std::move(*last) : internal("the SIP domain couldn't be created"));
}

// Lets the credential list's users register at the domain. It needs both SIDs, so it must come
// after `credential_list` and `domain`. Existing mappings are listed first, which keeps a repeated
// run from adding the same list twice.
Task<void> Provisioner::mapping(sip::StoredAccount& account) {
    const std::string label = kLMapping.str();
    const auto r = res(account);
    if (!r.domain_sid) co_return fail(internal("domeniul lipsește"));
    if (!r.credential_list_sid) co_return fail(internal("lista lipsește"));
    const std::string url =
        api_.account_url("/SIP/Domains/" + *r.domain_sid + "/Auth/Registrations/CredentialListMappings.json");
    auto listed = co_await api_.get_value(url, label);
    if (!listed) co_return fail(std::move(listed).error());
    std::optional<std::string> mapping;
    // The list is accepted under either of two keys. If neither holds an array, nothing counts as
    // mapped and a mapping is created.
    const json::Value* items = nullptr;
    if (listed->contains("contents") && (*listed)["contents"].is_array()) items = &(*listed)["contents"];
    else if (listed->contains("credential_list_mappings")) items = &(*listed)["credential_list_mappings"];
    if (items && items->is_array()) {
        for (const auto& m : *items) {
            // A mapping carries the SID of the list it maps, so comparing with the list's own SID
            // is enough to recognise it. Entries without a string `sid` are passed over.
            if (m.is_object() && m.contains("sid") && m["sid"].is_string() &&
                m["sid"].get<std::string>() == *r.credential_list_sid) {
                mapping = m["sid"].get<std::string>();
                break;
            }
        }
    }
    if (!mapping) {
        FormFields form{{"CredentialListSid", *r.credential_list_sid}};
        auto created = co_await api_.post_form(url, std::move(form), label);
        if (!created) co_return fail(std::move(created).error());
        auto sid = provision::sid_of(*created);
        if (!sid) co_return fail(std::move(sid).error());
        mapping = std::move(*sid);
    }
    // Saved also when the mapping already existed, because the stored account may not know of it
    // yet and `ready` depends on the field.
    auto saved = save(account, [&](sip::TwilioSipResources& x) { x.registration_mapping_sid = mapping; });
    if (!saved) co_return fail(std::move(saved).error());
    co_return Result<void>{};
}

// Derives the server and outbound proxy from the domain name, edge and transport, so it must run
// after `domain`. Running it on each connect makes a changed edge or transport take effect even
// when the Twilio resources were all reused.
Result<void> Provisioner::registrar(sip::StoredAccount& account) {
    sip::SipConfig config = account.config;
    const std::string edge = config.twilio_edge.value_or(std::string(provision::kDefaultEdge));
    auto where = sip::twilio_registrar(res(account).domain_name.value_or(""), edge, config.transport);
    config.server = std::move(where.server);
    config.outbound_proxy = std::move(where.outbound_proxy);
    config.tls_verify = true;
    auto stored = db_->with([&](db::Conn& c) { return sip::store::update(c, account.id, account.label, true, config); });
    if (!stored) return fail(std::move(stored).error());
    account = std::move(*stored);
    return {};
}

// The pair's second half is empty only when the run ended before a local account existed. After
// that the account is returned even on failure, with whatever SIDs were saved, so the caller can
// show progress and try again.
boost::asio::awaitable<std::pair<ProvisionReport, std::optional<sip::StoredAccount>>> Provisioner::connect(
    TwilioSipRequest request) {
    ProvisionReport report;
    auto checked = co_await api_.fetch_account();
    if (!checked) {
        report.add_fail("account", kLAccount.str(), checked.error());
        co_return std::pair{std::move(report), std::optional<sip::StoredAccount>()};
    }
    // Twilio may give no account name, or an empty one; the line then just says "verified" without
    // quotes around nothing.
    report.add_ok("account", kLAccount.str(),
                  *checked && !(*checked)->empty() ? i18n::format(kVerifiedNamed, **checked) : kVerified.str());
    auto made = account(request);
    if (!made) {
        report.add_fail("account", kLLocalAccount.str(), made.error());
        co_return std::pair{std::move(report), std::optional<sip::StoredAccount>()};
    }
    sip::StoredAccount acc = std::move(*made);
    // Moves the report and the account out, so it may be called only as the final act of a path.
    // Both are left emptied afterwards.
    auto done = [&]() { return std::pair{std::move(report), std::optional<sip::StoredAccount>(std::move(acc))}; };

    // One line per step; false once a step failed (the run then ends).
    auto text_step = [&](const char* key, const i18n::Text& label, Result<std::string> result) {
        if (result) report.add_ok(key, label.str(), std::move(*result));
        else report.add_fail(key, label.str(), result.error());
        return report.ok;
    };
    auto listed = co_await credential_list(acc);
    if (!text_step("credential_list", kLCredentialList, std::move(listed))) co_return done();
    auto credentialed = co_await credential(acc);
    if (!text_step("credential", kLCredential, std::move(credentialed))) co_return done();
    auto domained = co_await domain(acc);
    if (!text_step("domain", kLDomainStep, std::move(domained))) co_return done();
    auto mapped = co_await mapping(acc);
    Result<std::string> mapped_text = kMapped.str();
    // `mapping` yields no text of its own, so its success is given a fixed phrase and its error is
    // carried over, to fit `text_step`.
    if (!mapped) mapped_text = fail(std::move(mapped).error());
    if (!text_step("mapping", kLMapping, std::move(mapped_text))) co_return done();
    auto deployed = co_await function(acc);
    if (!text_step("function", kLFunction, std::move(deployed))) co_return done();
    // Adds a report line only on failure; success leaves no trace in the report.
    if (auto registered = registrar(acc); !registered) {
        report.add_fail("register", kLRegistration.str(), registered.error());
        co_return done();
    }
    // Connecting without numbers is complete at this point; the account is ready and no "numbers"
    // line is added.
    if (request.number_ids.empty()) co_return done();

    const auto function_domain = res(acc).function_domain;
    if (!function_domain) {
        report.add_fail("numbers", kLNumbers.str(), internal("funcția nu e publicată"));
        co_return done();
    }
    std::size_t pointed = 0;
    std::vector<std::string> errors;
    // A number that Twilio or the route update refuses is noted and the rest go on. A number that
    // cannot be loaded ends the run instead, and those already pointed stay on SIP.
    for (const auto& id : request.number_ids) {
        auto number = db_->with([&](db::Conn& c) { return db::numbers::get(c, id); });
        if (!number) {
            report.add_fail("numbers", kLNumbers.str(), number.error());
            co_return done();
        }
        // Copied before the number is moved into `point_number`, because the error text still
        // needs it.
        const std::string e164 = number->e164;
        auto moved = co_await point_number(std::move(*number), *function_domain, acc.id);
        if (moved) ++pointed;
        else errors.push_back(e164 + ": " + moved.error().message);
    }
    if (errors.empty()) {
        report.add_ok("numbers", kLNumbers.str(), provision::numbers_phrase(pointed, true));
    } else {
        // One failure is enough to mark the step as failed. The message then lists only the
        // numbers that failed, joined with "; ", and not how many succeeded.
        std::string joined;
        for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
        report.add_fail("numbers", kLNumbers.str(), AppError::make(ErrorCode::provider, joined));
    }
    co_return done();
}

// Points the number's calls at the function, then records the SIP route locally. In this order a
// refusal by Twilio leaves the stored route untouched, so the database does not claim a move that
// never happened.
Task<void> Provisioner::point_number(models::PhoneNumber number, std::string function_domain, std::string account_id) {
    VoiceConfig config = VoiceConfig::empty();
    config.voice_url = provision::voice_url(function_domain, number.fallback_number);
    // Has to come before `set_voice`, which overwrites the configuration that a later release may
    // want to restore.
    co_await remember_binding(*db_, api_, number.sid);
    auto set = co_await api_.set_voice(number.sid, config);
    if (!set) co_return fail(std::move(set).error());
    auto routed = db_->with([&](db::Conn& c) -> Result<void> {
        VT_TRY(db::numbers::set_route(c, number.id, models::NumberRoute::sip, account_id));
        // Only an error status is reset, as the new binding has just replaced the one that failed.
        // The number becomes active if it has an agent and unassigned otherwise; other statuses
        // are kept.
        if (number.status == models::NumberStatus::error)
            VT_CHECK(db::numbers::set_status(c, number.id, number.agent_id ? models::NumberStatus::active
                                                                           : models::NumberStatus::unassigned));
        return {};
    });
    if (!routed) co_return fail(std::move(routed).error());
    co_return Result<void>{};
}

// Takes a number off SIP. With a public address it is bound to the application's webhook there;
// without one it gets its remembered configuration or, failing that, an empty one, so it no longer
// calls the function.
Task<void> Provisioner::release_number(models::PhoneNumber number, std::optional<std::string> public_base) {
    VoiceConfig config = VoiceConfig::empty();
    if (public_base) {
        config = VoiceConfig::vortell(*public_base);
    } else {
        // Without a public address: what the number had before, unless that pointed at this
        // application (its webhook or its call function), or cannot be read.
        auto saved = db_->with(
            [&](db::Conn& c) { return db::settings::get_raw<VoiceConfig>(c, prev_voice_key(number.sid)); });
        // The read can fail or find nothing, and both leave the empty configuration in place.
        if (saved && *saved) {
            // Restoring an address of this application would send calls to a webhook or function
            // that may no longer answer. The function is recognised by host suffix and path
            // together, so another customer function with a different path is still restored.
            const std::string& url = (*saved)->voice_url;
            const bool ours = url.ends_with("/twilio/voice") ||
                              (url.starts_with("https://") &&
                               url.find(std::string(provision::kFunctionHostSuffix) +
                                        std::string(provision::kFunctionPath)) != std::string::npos);
            if (!ours) config = std::move(**saved);
        }
    }
    auto set = co_await api_.set_voice(number.sid, config);
    // A number that no longer exists at Twilio has nothing left to reset, so the local route is
    // still changed back. Other errors stop here and keep the number on SIP.
    if (!set && set.error().code != ErrorCode::not_found) co_return fail(std::move(set).error());
    auto routed = db_->with(
        [&](db::Conn& c) { return db::numbers::set_route(c, number.id, models::NumberRoute::stream, std::nullopt); });
    if (!routed) co_return fail(std::move(routed).error());
    co_return Result<void>{};
}

}  // namespace vortell::telephony::twilio
