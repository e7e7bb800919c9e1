/*
 * Connects the application's one Zadarma account and keeps the account's numbers and call
 * forwarding in step with it. `connect` runs in a fixed order: keys, login, registrar and password
 * are settled first, then the local account is written, then the numbers are pointed and the
 * forwarding aligned. Without an API key pair it still sets up the local line, but changes nothing
 * at Zadarma. What Zadarma held before a change is saved in the database first, by `point_number`
 * for a number's login and by `sync_fallback` for a redirection. `release_number` and
 * `restore_redirection` read those records to put the old state back, and drop them once that has
 * worked.
 */
#include "telephony/zadarma/connection.h"

#include <algorithm>
#include <charconv>

#include "core/ascii.h"
#include "core/util.h"
#include "db/carrier_steps.h"
#include "secrets/accounts.h"
#include "telephony/sip/store.h"
#include "telephony/sip/validate.h"
#include "telephony/zadarma/log_impl.h"

namespace vortell::telephony::zadarma {

namespace steps = db::carrier_steps;
using i18n::Text;
using models::NumberProvider;
using models::NumberStatus;
using models::PhoneNumber;

namespace {

// These texts hold the Romanian, English, Italian and Spanish wording in that order. Their `{}`
// are filled by position, so the four wordings need the same placeholders in the same order.
constexpr Text kKeyPair{
    "Lipește cheia și secretul API complete din contul Zadarma (Setări → Integrări și API → Chei), sau lasă-le pe amândouă goale.",
    "Paste the full API key and secret from your Zadarma account (Settings → Integrations and API → Keys), or leave both empty.",
    "Incolla la chiave e il segreto API completi dall'account Zadarma (Impostazioni → Integrazioni e API → Chiavi), oppure lasciali entrambi vuoti.",
    "Pega la clave y el secreto API completos de la cuenta de Zadarma (Ajustes → Integraciones y API → Claves), o deja ambos vacíos."};
constexpr Text kEnterLogin{
    "Scrie login-ul din contul Zadarma (ex. 123456, sau 1234-100 pentru o extensie de centrală).",
    "Enter the login from your Zadarma account (e.g. 123456, or 1234-100 for a PBX extension).",
    "Inserisci il login dall'account Zadarma (es. 123456, oppure 1234-100 per un interno del centralino).",
    "Escribe el login de la cuenta de Zadarma (p. ej. 123456, o 1234-100 para una extensión de centralita)."};
constexpr Text kBadLogin{
    "„{}” nu arată a login Zadarma: e un număr (ex. 123456) sau o extensie de centrală (ex. 1234-100), ca în contul Zadarma.",
    "“{}” doesn't look like a Zadarma login: it's a number (e.g. 123456) or a PBX extension (e.g. 1234-100), as in your Zadarma account.",
    "«{}» non sembra un login Zadarma: è un numero (es. 123456) o un interno del centralino (es. 1234-100), come nell'account Zadarma.",
    "«{}» no parece un login de Zadarma: es un número (p. ej. 123456) o una extensión de centralita (p. ej. 1234-100), como en la cuenta de Zadarma."};
constexpr Text kNotInPbx{"Extensia {} nu e în centrala contului Zadarma. Extensiile ei: {}.",
                         "Extension {} isn't in the Zadarma account's PBX. Its extensions: {}.",
                         "L'interno {} non è nel centralino dell'account Zadarma. I suoi interni: {}.",
                         "La extensión {} no está en la centralita de la cuenta de Zadarma. Sus extensiones: {}."};
constexpr Text kNotAmong{"Login-ul SIP {} nu e în contul Zadarma. Login-urile contului: {}.",
                         "The SIP login {} isn't in the Zadarma account. The account's logins: {}.",
                         "Il login SIP {} non è nell'account Zadarma. I login dell'account: {}.",
                         "El login SIP {} no está en la cuenta de Zadarma. Los logins de la cuenta: {}."};
constexpr Text kNoSipLogins{"Login-ul SIP {} nu e în contul Zadarma, care nu are niciun login SIP.",
                            "The SIP login {} isn't in the Zadarma account, which has no SIP logins.",
                            "Il login SIP {} non è nell'account Zadarma, che non ha login SIP.",
                            "El login SIP {} no está en la cuenta de Zadarma, que no tiene ningún login SIP."};
constexpr Text kSeveral{"Contul Zadarma are mai multe login-uri SIP ({}): scrie-l pe cel pe care îl folosește aplicația.",
                        "The Zadarma account has several SIP logins ({}): enter the one the app should use.",
                        "L'account Zadarma ha più login SIP ({}): inserisci quello che l'app deve usare.",
                        "La cuenta de Zadarma tiene varios logins SIP ({}): escribe el que debe usar la app."};
constexpr Text kNoLoginAtAll{
    "Contul Zadarma nu are niciun login SIP: scrie login-ul extensiei de centrală (ex. 1234-100) din contul Zadarma.",
    "The Zadarma account has no SIP login: enter the PBX extension login (e.g. 1234-100) from your Zadarma account.",
    "L'account Zadarma non ha login SIP: inserisci il login dell'interno del centralino (es. 1234-100) dall'account Zadarma.",
    "La cuenta de Zadarma no tiene ningún login SIP: escribe el login de la extensión de centralita (p. ej. 1234-100) de la cuenta de Zadarma."};
constexpr Text kNeedPassword{"Scrie parola login-ului {}, așa cum apare în contul Zadarma.",
                             "Enter the password of login {}, as shown in your Zadarma account.",
                             "Inserisci la password del login {}, come appare nell'account Zadarma.",
                             "Escribe la contraseña del login {}, tal como aparece en la cuenta de Zadarma."};
// Filled with the SIP registrar, the PBX registrar and then the server that was typed, in that
// order.
constexpr Text kBadServer{"Serverul Zadarma e {} (login SIP) sau {} (extensie de centrală), nu „{}”.",
                          "The Zadarma server is {} (SIP login) or {} (PBX extension), not “{}”.",
                          "Il server Zadarma è {} (login SIP) o {} (interno del centralino), non «{}».",
                          "El servidor de Zadarma es {} (login SIP) o {} (extensión de centralita), no «{}»."};
constexpr Text kVoicemail{
    "Extensia are deja redirecționarea spre mesageria vocală, pe care aplicația n-ar putea s-o refacă întocmai: numărul de rezervă nu a fost pus în Zadarma. Folosește-l din contul Zadarma sau oprește întâi mesageria vocală.",
    "The extension already forwards to voicemail, which the app couldn't put back exactly: the fallback number wasn't set in Zadarma. Use it from your Zadarma account, or turn voicemail off first.",
    "L'interno inoltra già alla segreteria, che l'app non potrebbe ripristinare esattamente: il numero di riserva non è stato impostato in Zadarma. Usalo dall'account Zadarma o disattiva prima la segreteria.",
    "La extensión ya desvía al buzón de voz, que la app no podría restaurar exactamente: el número de reserva no se ha configurado en Zadarma. Configúralo desde la cuenta de Zadarma o desactiva antes el buzón de voz."};
constexpr Text kAlready{"Numărul este deja în aplicație.", "The number is already in the app.", "Il numero è già nell'app.",
                        "El número ya está en la app."};


// Empty text is not a number here, which is how `extension_of` turns down "-100" and "1234-".
bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Absent, blank or (unless `login`) the masked form: keep what is stored.
std::optional<std::string> given(const std::optional<std::string>& value, bool masked_counts = true) {
    if (!value) return std::nullopt;
    const std::string t(util::trim(*value));
    if (t.empty()) return std::nullopt;
    // A form sent back with its masked value untouched must not replace the real secret with
    // bullets, so it counts as not given.
    if (masked_counts && t.starts_with(secrets::kBullets)) return std::nullopt;
    return t;
}

// Walks the text one UTF-8 character at a time and hands each whole character to `util::trim`; one
// that trims to nothing is white space. Going byte by byte would split a blank that takes several
// bytes.
bool has_white_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length: below 0x80 one byte, from 0xC0 two, from 0xE0 three,
        // from 0xF0 four. A stray continuation byte (0x80 to 0xBF) counts as one, so the loop
        // moves on even in malformed text, and `substr` cuts off a character truncated at the end.
        const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (util::trim(text.substr(i, len)).empty()) return true;
        i += len;
    }
    return false;
}

// Reads a decimal port from 0 to 65535. "5060" and "+5060" both give 5060, while "", "5060x", "-1"
// and "65536" give nothing.
std::optional<std::uint16_t> read_port(std::string_view text) {
    // `std::from_chars` accepts no leading plus sign, so it is taken off here.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The pointer check demands that the whole text was read; without it "5060x" would pass as
    // 5060.
    if (ec != std::errc() || ptr != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
    return out;
}

// The status a number has when nothing is wrong with it: active with an agent, unassigned without
// one. An empty agent id counts as no agent.
NumberStatus right_status(const PhoneNumber& n) {
    return n.agent_id && !n.agent_id->empty() ? NumberStatus::active : NumberStatus::unassigned;
}

// Writes only when the status differs. A status that is neither active nor unassigned is replaced
// by the one that fits the number's agent.
Task<void> correct_status(db::Db& db, const PhoneNumber& number) {
    if (number.status == right_status(number)) co_return Result<void>{};
    co_return steps::set_status(db, number.id, right_status(number));
}

// The PBX check of a typed extension: its PBX id and its extension among the PBX's numbers.
Task<void> check_extension(const ZadarmaApi& api, std::string typed) {
    const std::string label = kLabelPbx.str();
    Params none;
    auto answer = co_await api.call(Method::get, "/v1/pbx/internal/", std::move(none), label);
    if (!answer) co_return fail(std::move(answer).error());
    const auto pbx_id = text_of(*answer, "pbx_id");
    if (!pbx_id) co_return fail(unexpected(label, "pbx_id"));
    std::vector<std::string> numbers;
    if (auto it = answer->find("numbers"); it != answer->end() && it->is_array()) {
        // `text` gives a JSON number and a JSON string the same form, so 100 and "100" both match
        // the typed extension "100".
        for (const auto& e : *it)
            if (auto t = text(e)) numbers.push_back(std::move(*t));
    }
    // The caller passes only logins that `extension_of` accepted, so a dash is present. "1234-100"
    // splits into the PBX id "1234" and the extension "100", and both must match.
    const auto dash = typed.rfind('-');
    const std::string ext = typed.substr(dash + 1);
    if (typed.substr(0, dash) == *pbx_id && std::find(numbers.begin(), numbers.end(), ext) != numbers.end())
        co_return Result<void>{};
    // The message lists full logins, which can be typed back as they are: PBX 1234 with the
    // numbers 100 and 101 reads "1234-100, 1234-101".
    std::vector<std::string> listed;
    for (const auto& n : numbers) listed.push_back(*pbx_id + "-" + n);
    co_return fail(AppError::invalid(i18n::format(kNotInPbx, typed, joined(listed))));
}

// The login the application uses (step 3 of a connection).
Task<std::string> pick_login(const std::optional<ZadarmaApi>& api, const std::optional<std::string>& typed_arg,
                             std::optional<std::string> stored) {
    // A typed login comes first, then the stored one, then one worked out from the account. A
    // blank typed login counts as none.
    const std::string typed(util::trim(typed_arg.value_or("")));
    if (!typed.empty()) {
        for (char c : typed) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok) co_return fail(bad_login(typed));
        }
        // Without keys the account cannot be asked, so a typed login is taken after the character
        // check alone.
        if (!api) co_return typed;
        // Extensions are looked up in the PBX, because the listing used further down holds the
        // account's SIP logins. A typed "abc-100" is no extension, since its first part is not
        // digits, and goes on to that listing.
        if (extension_of(typed)) {
            auto checking = check_extension(*api, typed);
            auto checked = co_await std::move(checking);
            if (!checked) co_return fail(std::move(checked).error());
            co_return typed;
        }
    } else if (!api) {
        if (stored) co_return *stored;
        co_return fail(AppError::invalid(kEnterLogin.str()));
    } else if (stored && extension_of(*stored)) {
        // A stored extension is kept without asking Zadarma again; the SIP listing below could not
        // confirm it.
        co_return *stored;
    }
    auto listing = co_await api->sips();
    if (!listing) co_return fail(std::move(listing).error());
    std::vector<std::string> logins;
    for (const auto& s : *listing) logins.push_back(s.id);
    auto among = [&](const std::string& l) { return std::find(logins.begin(), logins.end(), l) != logins.end(); };
    if (!typed.empty()) {
        if (among(typed)) co_return typed;
        if (logins.empty()) co_return fail(AppError::invalid(i18n::format(kNoSipLogins, typed)));
        co_return fail(AppError::invalid(i18n::format(kNotAmong, typed, joined(logins))));
    }
    // A stored login that has left the account is passed over, and the choice goes on as if none
    // were stored.
    if (stored && among(*stored)) co_return *stored;
    if (logins.size() == 1) co_return logins.front();
    if (logins.empty()) co_return fail(AppError::invalid(kNoLoginAtAll.str()));
    // Several logins: the one the account's numbers ring, when they agree on one.
    auto numbers = co_await api->numbers();
    std::vector<std::string> rung;
    // A failed number listing is not reported by itself: `rung` stays empty and the user is asked
    // to choose a login.
    if (numbers) {
        for (const auto& n : *numbers)
            if (n.sip && among(*n.sip)) rung.push_back(*n.sip);
    }
    // Sorting brings equal logins together for `unique`. With the logins 111 and 222 and two
    // numbers that both ring 222, one entry is left and 222 is chosen; if one of them rang 111,
    // two would be left and the user must choose.
    std::sort(rung.begin(), rung.end());
    rung.erase(std::unique(rung.begin(), rung.end()), rung.end());
    if (rung.size() == 1) co_return rung.front();
    co_return fail(AppError::invalid(i18n::format(kSeveral, joined(logins))));
}

// The configuration a new account is inserted with, before its password is stored. `connect` then
// sets the server, the codec order, the expiry and other fields anew, but leaves
// `keepalive_interval_s`, `tls_verify` and `max_calls` alone, so for those the values here are the
// ones a new account keeps.
sip::SipConfig initial_config(const std::string& login) {
    sip::SipConfig c;
    c.mode = sip::SipMode::register_;
    c.server.clear();
    c.port.reset();
    c.transport = sip::SipTransport::udp;
    c.username = login;
    c.register_expires = 600;
    c.keepalive = true;
    c.keepalive_interval_s = 25;
    c.codecs = {sip::Codec::g722, sip::Codec::pcmu, sip::Codec::pcma};
    c.dtmf_mode = sip::DtmfMode::rfc4733;
    c.transfer_mode = sip::TransferMode::refer;
    c.did_source = sip::DidSource::to;
    c.tls_verify = true;
    c.max_calls = 4;
    return c;
}

// Deletes an account this connect made a moment ago, when its password could not be stored.
void forget_new_account(db::Db& db, const std::string& id) {
    auto removed = db.with([&](db::Conn& c) { return sip::store::remove(c, id); });
    if (!removed) logger().error("zadarma: contul nou a rămas fără parolă: {}", removed.error().text());
}

}  // namespace

// ---- small rules --------------------------------------------------------------------------------

std::optional<std::string> extension_of(std::string_view login) {
    const auto dash = login.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto pbx = login.substr(0, dash);
    const auto ext = login.substr(dash + 1);
    if (!is_digits(pbx) || !is_digits(ext)) return std::nullopt;
    return std::string(ext);
}

// A cheap test of a pasted key or secret before any request is made: at least 10 bytes, no white
// space inside, and not the masked form.
bool plausible(std::string_view key) {
    return key.size() >= 10 && !has_white_space(key) && !key.starts_with(secrets::kBullets);
}

std::optional<std::string> login(const std::optional<sip::StoredAccount>& account) {
    if (!account || account->config.username.empty()) return std::nullopt;
    return account->config.username;
}

// Turns the application's `sid` into the id the API uses for the number; a `sid` without the
// prefix passes through unchanged.
std::string zadarma_id(std::string_view sid) {
    if (sid.starts_with(kSidPrefix)) sid.remove_prefix(kSidPrefix.size());
    return std::string(sid);
}

AppError need_password(std::string_view l) { return AppError::invalid(i18n::format(kNeedPassword, l)); }
AppError bad_login(std::string_view l) { return AppError::invalid(i18n::format(kBadLogin, l)); }
AppError voicemail_in_place() { return AppError::invalid(kVoicemail.str()); }
AppError already() { return AppError::make(ErrorCode::conflict, i18n::Phrase(kAlready)); }

// Settles the host and port to register with. The text stored under `kSipServerKey` comes first,
// then the given server, then the default for the kind of login.
Result<Registrar> registrar(db::Db& db, const std::optional<std::string>& server, std::string_view l) {
    auto chosen = steps::read_text(db, kSipServerKey);
    if (chosen && *chosen && !(*chosen)->empty()) {
        const std::string& t = **chosen;
        // The part after the last colon is the port, so "host:5070" gives "host" and 5070. When
        // that part does not read as a port, the host is kept without one. Unlike a typed server,
        // this value is not compared with the two Zadarma registrars.
        const auto colon = t.rfind(':');
        if (colon == std::string::npos) return Registrar{t, std::nullopt};
        return Registrar{t.substr(0, colon), read_port(std::string_view(t).substr(colon + 1))};
    }
    if (server) {
        // A pasted address is reduced to its host before the comparison: surrounding blanks and
        // leading "sip:" go, and the case is lowered. If nothing is left, the default applies as
        // if no server had been given.
        std::string_view t = util::trim(*server);
        while (t.starts_with("sip:")) t.remove_prefix(4);
        const std::string cleaned = ascii::to_lower(t);
        if (!cleaned.empty()) {
            if (cleaned == kSipRegistrar || cleaned == kPbxRegistrar) return Registrar{cleaned, std::nullopt};
            return fail(AppError::invalid(i18n::format(kBadServer, kSipRegistrar, kPbxRegistrar, cleaned)));
        }
    }
    // Extensions and plain logins register with different hosts: "1234-100" goes to the PBX
    // registrar and "123456" to the SIP one.
    return Registrar{std::string(extension_of(l) ? kPbxRegistrar : kSipRegistrar), std::nullopt};
}

Result<std::optional<sip::StoredAccount>> stored_account(db::Db& db) {
    return db.with([](db::Conn& c) { return sip::store::zadarma(c); });
}

Result<std::vector<PhoneNumber>> imported(db::Db& db) { return steps::list_by_provider(db, NumberProvider::zadarma); }

// The two previous states are optional: a missing or null one is left empty in the result, which
// `restore_redirection` answers by turning the redirection off.
std::optional<SavedRedirection> saved_redirection(db::Db& db) {
    auto raw = steps::read_saved_redirection(db);
    if (!raw || !*raw) return std::nullopt;
    SavedRedirection out;
    out.sip_id = (*raw)->sip_id;
    // A record that does not read makes the whole saved value unusable.
    if ((*raw)->prev && !(*raw)->prev->is_null()) {
        auto prev = json::read<Redirection>(*(*raw)->prev);
        if (!prev) return std::nullopt;
        out.prev = std::move(*prev);
    }
    if ((*raw)->pbx_prev && !(*raw)->pbx_prev->is_null()) {
        auto pbx = json::read<PbxRedirection>(*(*raw)->pbx_prev);
        if (!pbx) return std::nullopt;
        out.pbx_prev = std::move(*pbx);
    }
    return out;
}

Result<void> save_redirection(db::Db& db, const SavedRedirection& saved) {
    steps::SavedRedirection raw;
    raw.sip_id = saved.sip_id;
    if (saved.prev) raw.prev = json::to_value(*saved.prev);
    if (saved.pbx_prev) raw.pbx_prev = json::to_value(*saved.pbx_prev);
    return steps::save_redirection(db, raw);
}

// ---- connect ------------------------------------------------------------------------------------

Task<sip::StoredAccount> connect(db::Db& db, const secrets::Secrets& secrets, platform::http::Client http,
                                 ConnectInput input) {
    // 1. The keys.
    const auto key = given(input.api_key);
    // Key and secret are typed together or not at all. If both are absent, blank or masked, the
    // stored pair is used, while one new value next to a masked one is refused.
    const auto secret = given(input.api_secret);
    std::optional<ZadarmaApi> api;
    if (key && secret) {
        if (!plausible(*key) || !plausible(*secret)) co_return fail(AppError::invalid(kKeyPair.str()));
        ZadarmaApi checked = ZadarmaApi::new_client(http, api_base(), *key, *secret);
        // The balance request serves as the test of the pair: keys that Zadarma turns down never
        // replace the stored ones.
        auto balance = co_await checked.balance();
        if (!balance) co_return fail(std::move(balance).error());
        // Both in one write: a keyring that refuses keeps the pair as it was.
        secrets::SecretMap pair{{std::string(secrets::kZadarmaApiKey), *key},
                                {std::string(secrets::kZadarmaApiSecret), *secret}};
        auto stored = secrets.update(pair, {});
        if (!stored) co_return fail(std::move(stored).error());
        api = std::move(checked);
    } else if (key || secret) {
        co_return fail(AppError::invalid(kKeyPair.str()));
    } else {
        auto stored = ZadarmaApi::stored(secrets, http);
        if (!stored) co_return fail(std::move(stored).error());
        // No stored pair is not an error here. `api` stays empty and the steps that need Zadarma
        // are skipped.
        api = std::move(*stored);
    }

    // 2.-3. The login.
    auto before = stored_account(db);
    if (!before) co_return fail(std::move(before).error());
    // An awaitable does not start until it is awaited, so what it takes by reference must still
    // exist then. `api` and `input` live in this frame, and the stored login is a temporary that
    // `pick_login` takes by value.
    auto picking = pick_login(api, input.sip_login, login(*before));
    auto picked = co_await std::move(picking);
    if (!picked) co_return fail(std::move(picked).error());
    const std::string chosen = std::move(*picked);

    // 4. The registrar: the typed server, else a known one the account already uses.
    std::optional<std::string> server = given(input.server);
    // The old server is reused only for the same login. After a change from 123456 to 1234-100,
    // keeping it would send an extension to the SIP registrar.
    if (!server && *before && (*before)->config.username == chosen &&
        ((*before)->config.server == kSipRegistrar || (*before)->config.server == kPbxRegistrar))
        server = (*before)->config.server;
    auto reg = registrar(db, server, chosen);
    if (!reg) co_return fail(std::move(reg).error());

    // 5.1-5.2 The password: a new one, else the one kept for this same login.
    auto current = stored_account(db);
    if (!current) co_return fail(std::move(current).error());
    const auto new_password = given(input.sip_password);
    bool have_password = new_password.has_value();
    // The password is filed under the account's id, not its login, so one kept for another login
    // would be found here too. Comparing the user names stops it from being used for the wrong
    // login.
    if (!have_password && *current && (*current)->config.username == chosen) {
        auto kept = secrets.get(secrets::sip_password_account((*current)->id));
        if (!kept) co_return fail(std::move(kept).error());
        have_password = *kept && !(*kept)->empty();
    }
    // Apart from a newly typed key pair, nothing has been stored up to here, so a missing password
    // leaves the account as it was.
    if (!have_password) co_return fail(need_password(chosen));

    // 5.3 The forwarding of a login the application no longer uses goes back first.
    if (auto saved = saved_redirection(db); saved && saved->sip_id != chosen && api) {
        auto restoring = restore_redirection(db, *api, *saved);
        auto restored = co_await std::move(restoring);
        if (!restored) co_return fail(std::move(restored).error());
    }

    // 5.4-5.6 The account, its password and its configuration.
    sip::StoredAccount account;
    const bool created = !*current;
    if (*current) {
        account = std::move(**current);
    } else {
        const sip::SipConfig initial = initial_config(chosen);
        auto inserted = db.with([&](db::Conn& c) {
            return sip::store::insert(c, sip::SipAccountKind::zadarma, kAccountLabel, true, initial);
        });
        if (!inserted) co_return fail(std::move(inserted).error());
        account = std::move(*inserted);
    }
    // The password can be stored only now, because its name in the keyring contains the id that a
    // new account gets from the insert.
    if (new_password) {
        auto written = secrets.set(secrets::sip_password_account(account.id), *new_password);
        if (!written) {
            // A new account whose password the keyring refused goes again: the next try makes one.
            if (created) forget_new_account(db, account.id);
            co_return fail(std::move(written).error());
        }
    }
    // Starts from the account's own configuration, so settings not listed below, such as
    // `max_calls`, survive a reconnect.
    sip::SipConfig config = account.config;
    config.mode = sip::SipMode::register_;
    config.server = reg->host;
    config.port = reg->port;
    config.transport = sip::SipTransport::udp;
    config.username = chosen;
    // Values left from an earlier setup could make the registration use another identity or route,
    // so these three are cleared.
    config.auth_username.reset();
    config.realm.reset();
    config.outbound_proxy.reset();
    config.register_expires = 120;
    config.keepalive = true;
    config.codecs = {sip::Codec::g722, sip::Codec::pcma, sip::Codec::pcmu};
    config.dtmf_mode = sip::DtmfMode::rfc4733;
    config.transfer_mode = sip::TransferMode::refer;
    // Zadarma names the dialled number of an incoming call in this header.
    config.did_source = sip::DidSource::header;
    config.did_header = "CALLED_DID";
    auto valid = sip::validate(sip::SipAccountKind::zadarma, kAccountLabel, std::move(config));
    if (!valid) co_return fail(std::move(valid).error());
    // What is saved is the configuration `validate` returned, not the one built above.
    auto saved = db.with([&](db::Conn& c) { return sip::store::update(c, account.id, kAccountLabel, true, *valid); });
    if (!saved) co_return fail(std::move(saved).error());

    // 5.7 Every Zadarma number on this line, pointed at the login when the keys allow.
    auto numbers = imported(db);
    if (!numbers) co_return fail(std::move(numbers).error());
    for (const auto& listed : *numbers) {
        if (listed.sip_account_id != saved->id) {
            auto routed = steps::route_over_sip(db, listed.id, saved->id);
            if (!routed) co_return fail(std::move(routed).error());
        }
        // Without keys the number is still routed over this line locally, but its setting at
        // Zadarma stays as it is.
        if (!api) continue;
        // Fetched again after the routing, since `point_number` compares the status in the copy it
        // is given.
        auto number = steps::get(db, listed.id);
        if (!number) co_return fail(std::move(number).error());
        // Taken before the move below, which hands `number` over; the log shows only the masked
        // number.
        const std::string masked = util::mask_phone(number->e164);
        auto pointing = point_number(db, *api, std::move(*number), chosen);
        auto pointed = co_await std::move(pointing);
        if (!pointed) {
            logger().warn("zadarma: numărul {} nu a fost îndreptat spre login: {}", masked, pointed.error().text());
            // One number that Zadarma refuses is marked and the loop goes on to the next, whereas
            // a database error ends `connect`.
            auto marked = steps::mark_error(db, listed.id);
            if (!marked) co_return fail(std::move(marked).error());
        }
    }

    // 5.8 The forwarding; a failure here does not undo the connection.
    if (api) {
        auto syncing = sync_fallback(db, *api, chosen, std::nullopt);
        auto synced = co_await std::move(syncing);
        if (!synced) logger().warn("zadarma: redirecționarea nu a fost aliniată: {}", synced.error().text());
    }
    co_return std::move(*saved);
}

// ---- numbers ------------------------------------------------------------------------------------

Task<void> point_number(db::Db& db, const ZadarmaApi& api, PhoneNumber number, std::string l) {
    // A PBX extension takes its calls through the PBX: nothing is pointed at Zadarma.
    if (!extension_of(l)) {
        const std::string id = zadarma_id(number.sid);
        auto raw = co_await api.number(id);
        if (!raw) co_return fail(std::move(raw).error());
        // A number that rings no login also counts as different. If it rings 111 and `l` is 222,
        // 111 is remembered and 222 is set; if it already rings 222, nothing is remembered or
        // sent.
        if (raw->sip != l) {
            // Remembered before the change: if this write fails, Zadarma is untouched, and once
            // the change is made the old login is already on record.
            auto remembered = steps::remember_prev_connection(db, steps::zadarma_prev_key(number.sid), raw->sip);
            if (!remembered) co_return fail(std::move(remembered).error());
            auto pointed = co_await api.set_number_sip(id, l);
            if (!pointed) co_return fail(std::move(pointed).error());
        }
    }
    auto correcting = correct_status(db, number);
    co_return co_await std::move(correcting);
}

Task<void> release_number(db::Db& db, const ZadarmaApi& api, PhoneNumber number, std::optional<std::string> l) {
    const std::string key = steps::zadarma_prev_key(number.sid);
    auto prev = steps::read_prev_connection(db, key);
    // Three things are checked: that the read worked, that there is a record, and that the record
    // names a login. A number that rang no login before has nothing to put back.
    if (prev && *prev && **prev) {
        const std::string& was = ***prev;
        // If the earlier login is the very one given as `l`, the number is not sent back to it.
        if (!was.empty() && (!l || was != *l)) {
            auto back = co_await api.set_number_sip(zadarma_id(number.sid), was);
            // When Zadarma no longer knows what was asked for, there is nothing to put back and
            // the record can go. Any other failure keeps the record for another attempt.
            if (!back && back.error().code != ErrorCode::not_found) co_return fail(std::move(back).error());
        }
    }
    co_return steps::forget(db, key);
}

// A login has one redirection for all its numbers, so the first imported number with a fallback
// decides the target. `except` leaves one number out of that choice even though it is still in the
// database.
Task<void> sync_fallback(db::Db& db, const ZadarmaApi& api, std::string l, std::optional<std::string> except) {
    auto numbers = imported(db);
    if (!numbers) co_return fail(std::move(numbers).error());
    std::optional<std::string> target;
    for (const auto& n : *numbers) {
        if (except && n.id == *except) continue;
        if (n.fallback_number && !n.fallback_number->empty()) {
            target = n.fallback_number;
            break;
        }
    }
    const auto saved = saved_redirection(db);
    if (!target) {
        // With no fallback wanted and nothing saved, there is no recorded state to put back, so
        // Zadarma is not contacted.
        if (!saved) co_return Result<void>{};
        auto restoring = restore_redirection(db, api, *saved);
        co_return co_await std::move(restoring);
    }

    if (const auto ext = extension_of(l)) {
        // Recorded only the first time. On later calls the redirection in place is the one set
        // here, and saving it would lose the owner's.
        if (!saved) {
            const std::string label = kLabelPbxExtension.str();
            Params params{{"pbx_number", *ext}};
            auto current = co_await api.call(Method::get, "/v1/pbx/redirection/", std::move(params), label);
            if (!current) co_return fail(std::move(current).error());
            PbxRedirection was{text_of(*current, "current_status").value_or("off"), text_of(*current, "type").value_or(""),
                               text_of(*current, "destination").value_or(""),
                               text_of(*current, "condition").value_or("noanswer")};
            // Voicemail could not be put back exactly later: the owner keeps it.
            if (was.status == "on" && was.kind == "voicemail") co_return fail(voicemail_in_place());
            // Saved before the redirection is changed, so a failed write leaves Zadarma as it was.
            auto stored = save_redirection(db, SavedRedirection{l, std::nullopt, std::move(was)});
            if (!stored) co_return fail(std::move(stored).error());
        }
        auto setting = api.set_pbx_redirection(*ext, "phone", *target, "noanswer");
        co_return co_await std::move(setting);
    }

    if (!saved) {
        Params params{{"id", l}};
        auto current = co_await api.call(Method::get, "/v1/sip/redirection/", std::move(params), kLabelSip.str());
        if (!current) co_return fail(std::move(current).error());
        std::optional<Redirection> was;
        if (auto info = current->find("info"); info != current->end() && info->is_array()) {
            for (const auto& e : *info) {
                // The reply is a list, so the entry for this login is searched for. If there is
                // none, `was` stays empty and a later restore just turns the redirection off.
                if (text_of(e, "sip_id") != l) continue;
                was = Redirection{text_of(e, "status").value_or("off"), text_of(e, "condition").value_or("always"),
                                  text_of(e, "destination").value_or(""), text_of(e, "destination_value").value_or("")};
                break;
            }
        }
        auto stored = save_redirection(db, SavedRedirection{l, std::move(was), std::nullopt});
        if (!stored) co_return fail(std::move(stored).error());
    }
    // The destination is set before the redirection is switched on, so calls are not sent to an
    // older destination in between.
    auto phone = co_await api.set_redirection_phone(l, *target, "unavailable");
    if (!phone) co_return fail(std::move(phone).error());
    auto on = co_await api.set_redirection_status(l, true);
    if (!on) co_return fail(std::move(on).error());
    co_return Result<void>{};
}

Task<void> restore_redirection(db::Db& db, const ZadarmaApi& api, SavedRedirection saved) {
    if (const auto ext = extension_of(saved.sip_id)) {
        const auto& p = saved.pbx_prev;
        // An extension's redirection is put back only if it was on, had a destination and was not
        // voicemail. In the other cases it is turned off.
        if (p && p->status == "on" && !p->destination.empty() && p->kind != "voicemail") {
            auto back = co_await api.set_pbx_redirection(*ext, p->kind, p->destination, p->condition);
            if (!back) co_return fail(std::move(back).error());
        } else {
            Params params{{"pbx_number", *ext}, {"status", "off"}};
            auto off = co_await api.call(Method::post, "/v1/pbx/redirection/", std::move(params),
                                         kLabelPbxExtension.str());
            if (!off) co_return fail(std::move(off).error());
        }
    } else {
        const auto& p = saved.prev;
        // For a SIP login a phone destination is put back even if the redirection was off. With a
        // saved status "off", the old number and condition are set again and then the redirection
        // is switched off.
        if (p && p->destination == "phone" && !p->destination_value.empty()) {
            auto phone = co_await api.set_redirection_phone(saved.sip_id, p->destination_value, p->condition);
            if (!phone) co_return fail(std::move(phone).error());
            auto status = co_await api.set_redirection_status(saved.sip_id, p->status == "on");
            if (!status) co_return fail(std::move(status).error());
        } else {
            // The setter used here takes a phone number, so another kind of destination cannot be
            // put back. The log says so only if that redirection was on, since otherwise off is
            // its old state anyway.
            if (p && p->status == "on")
                logger().warn(
                    "zadarma: redirecționarea de dinainte a login-ului (spre {}) nu se poate reface prin API; rămâne oprită",
                    p->destination);
            auto off = co_await api.set_redirection_status(saved.sip_id, false);
            if (!off) co_return fail(std::move(off).error());
        }
    }
    // Reached only after the requests above succeeded; an earlier failure leaves the record in
    // place, so the restore can be tried again.
    co_return steps::forget_saved_redirection(db);
}

}  // namespace vortell::telephony::zadarma
