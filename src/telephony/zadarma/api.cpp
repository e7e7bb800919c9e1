/*
 * Talks to Zadarma's HTTP API: it builds signed requests, checks the answers and turns them into
 * small records or application errors. Each endpoint method only assembles parameters and picks
 * fields; the request itself goes through `call`, which encodes, signs, sends, reads and checks.
 * The signature covers the exact parameter text that is sent, so `params_string` runs once per
 * request and its result serves both purposes. Non-2xx answers and answers whose status isn't
 * "success" meet in `classify`, which maps them to error codes that callers branch on. A client
 * holds only its connection details, and its calls don't change it.
 */
#include "telephony/zadarma/api.h"

#include <algorithm>
#include <charconv>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unicode/unistr.h>

#include "core/base64.h"
#include "core/test_bases.h"
#include "core/util.h"
#include "secrets/accounts.h"

namespace vortell::telephony::zadarma {

namespace http = platform::http;

namespace {

using i18n::Text;

// Takes one argument, the detail. Most other messages here take the label of the operation first
// and the detail second, so the argument order at the call sites matters.
constexpr Text kUnauthorized{
    "Zadarma a respins cheia API ({}): verifică cheia și secretul din contul Zadarma (Setări → Integrări și API → Chei).",
    "Zadarma rejected the API key ({}): check the key and secret in your Zadarma account (Settings → Integrations and API → Keys).",
    "Zadarma ha rifiutato la chiave API ({}): controlla la chiave e il segreto nell'account Zadarma (Impostazioni → Integrazioni e API → Chiavi).",
    "Zadarma ha rechazado la clave API ({}): comprueba la clave y el secreto en la cuenta de Zadarma (Ajustes → Integraciones y API → Claves)."};
constexpr Text kRateLimited{"{}: prea multe cereri către Zadarma; reîncerc mai târziu ({}).",
                            "{}: too many requests to Zadarma; try again later ({}).",
                            "{}: troppe richieste a Zadarma; riprova più tardi ({}).",
                            "{}: demasiadas solicitudes a Zadarma; vuelve a intentarlo más tarde ({})."};
constexpr Text kNoCredit{"{}: creditul Zadarma nu ajunge ({}).", "{}: the Zadarma credit isn't enough ({}).",
                         "{}: il credito Zadarma non basta ({}).", "{}: el saldo de Zadarma no es suficiente ({})."};
constexpr Text kNotFound{"{}: nu există în contul Zadarma ({}).", "{}: not found in the Zadarma account ({}).",
                         "{}: non esiste nell'account Zadarma ({}).", "{}: no existe en la cuenta de Zadarma ({})."};
constexpr Text kUnavailable{"{}: Zadarma nu răspunde acum ({}).", "{}: Zadarma isn't responding right now ({}).",
                            "{}: Zadarma non risponde ora ({}).", "{}: Zadarma no responde ahora ({})."};
constexpr Text kProvider{"{}: Zadarma a răspuns cu eroare: {}", "{}: Zadarma returned an error: {}",
                         "{}: Zadarma ha risposto con un errore: {}", "{}: Zadarma ha respondido con un error: {}"};
constexpr Text kTimeout{"Zadarma nu a răspuns la timp. Verifică conexiunea la internet.",
                        "Zadarma didn't respond in time. Check your internet connection.",
                        "Zadarma non ha risposto in tempo. Controlla la connessione a internet.",
                        "Zadarma no ha respondido a tiempo. Comprueba la conexión a internet."};
constexpr Text kNetwork{"Nu am putut contacta Zadarma: {}", "Couldn't reach Zadarma: {}", "Impossibile contattare Zadarma: {}",
                        "No se ha podido contactar con Zadarma: {}"};
constexpr Text kUnexpected{"{}: răspuns Zadarma neașteptat: {}", "{}: unexpected Zadarma response: {}",
                           "{}: risposta Zadarma inattesa: {}", "{}: respuesta inesperada de Zadarma: {}"};
constexpr Text kGone{"Numărul {} nu mai e în contul Zadarma.", "The number {} is no longer in the Zadarma account.",
                     "Il numero {} non è più nell'account Zadarma.", "El número {} ya no está en la cuenta de Zadarma."};
constexpr Text kRefused{"{}: Zadarma l-a refuzat ({}).", "{}: Zadarma refused it ({}).", "{}: Zadarma l'ha rifiutato ({}).",
                        "{}: Zadarma lo ha rechazado ({})."};
constexpr Text kNotConnected{"Contul Zadarma nu este conectat. Conectează-l în Numere și SIP.",
                             "The Zadarma account isn't connected. Connect it in Numbers & SIP.",
                             "L'account Zadarma non è collegato. Collegalo da Numeri e SIP.",
                             "La cuenta de Zadarma no está conectada. Conéctala desde Números y SIP."};

// Lowercase is part of the contract: this text goes into the signature, where "A7" and "a7" would
// give different results. The high half of the byte comes first, so 0xa7 becomes "a7".
std::string hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0f];
    }
    return out;
}

// An MD5 digest has 16 bytes, so the result has 32 characters. It is used as an ingredient of the
// signed text.
std::string md5_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
    return hex(digest, len);
}

// Gives 40 characters for the 20 bytes of SHA-1. HMAC takes the key length as an int, hence the
// cast.
std::string hmac_sha1_hex(std::string_view key, std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), digest, &len);
    return hex(digest, len);
}

// A plain, case-sensitive substring search: the text has to be lowercased beforehand and the words
// written in lowercase.
bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (text.find(w) != std::string::npos) return true;
    return false;
}

// Goes through ICU so that letters outside ASCII are lowered as well. `toUTF8String` appends to
// `out`, which starts empty.
std::string lower_unicode(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower()
        .toUTF8String(out);
    return out;
}

// Returns null both for a missing key and for a value that isn't an object, so callers need one
// test. The pointer refers into `v` and is valid only while `v` lives unchanged.
const json::Value* member(const json::Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

}  // namespace

// ---- signature ----------------------------------------------------------------------------------

std::string php_urlencode(std::string_view text) {
    // Follows PHP's urlencode: a space becomes "+", the hex digits are uppercase, and "~" is
    // escaped too. "+1 5" turns into "%2B1+5". The loop reads unsigned char because a negative
    // char for a UTF-8 byte would give a wrong index into the digit table.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_';
        if (keep) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    return out;
}

// Takes the list by value because it sorts it. Given number = "+1 5" and format = "json", the
// result is "format=json&number=%2B1+5".
std::string params_string(Params params) {
    // By name only, byte by byte; equal names keep the order they were given in.
    std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [name, value] : params) {
        if (!out.empty()) out += '&';
        out += php_urlencode(name);
        out += '=';
        out += php_urlencode(value);
    }
    return out;
}

// `path` is the part after the base address, without the query, and `params_text` must be the very
// string that is sent. The secret is the HMAC key and never part of the text. The 40 hexadecimal
// characters of the digest become 56 in base64.
std::string sign(std::string_view path, std::string_view params_text, std::string_view secret) {
    const std::string signed_text = std::string(path) + std::string(params_text) + md5_hex(params_text);
    // Zadarma signs the hexadecimal text of the digest, not its bytes.
    return base64::encode(hmac_sha1_hex(secret, signed_text));
}

// Lets a field arrive as a number or a string: 12345 and " 12345 " both give "12345". Blank
// strings, null, booleans and containers give nullopt, so a value that is present is never empty.
std::optional<std::string> text(const json::Value& value) {
    if (value.is_number()) return json::dump(value);
    if (!value.is_string()) return std::nullopt;
    std::string t(util::trim(value.get<std::string>()));
    if (t.empty()) return std::nullopt;
    return t;
}

// A missing key, a parent that isn't an object and an unusable value all end up as nullopt;
// callers can't tell them apart.
std::optional<std::string> text_of(const json::Value& object, std::string_view key) {
    const json::Value* m = member(object, key);
    return m ? text(*m) : std::nullopt;
}

// Keeps ASCII digits only, so the leading "+" goes too: "+1 (555) 0100" becomes "15550100". Text
// without digits gives an empty string.
std::string digits(std::string_view t) {
    std::string out;
    for (char c : t)
        if (c >= '0' && c <= '9') out += c;
    return out;
}

// Removes the international prefix "00" once: "0015550100" and "15550100" both give "+15550100". A
// single leading zero stays, and a number without digits yields just "+".
std::string RawNumber::e164() const {
    std::string d = digits(number);
    if (d.size() > 1 && d.starts_with("00")) d.erase(0, 2);
    return "+" + d;
}

// ---- errors -------------------------------------------------------------------------------------

AppError classify(std::uint16_t status, std::string_view body, std::string_view label) {
    // The message stays empty when the body isn't JSON or has no text under "message". The detail
    // then falls back to the status, for example "HTTP 502".
    std::string msg;
    auto parsed = json::parse(body);
    if (parsed) {
        if (const json::Value* m = member(*parsed, "message"); m && m->is_string())
            msg = std::string(util::trim(m->get<std::string>()));
    }
    const std::string lower = lower_unicode(msg);
    const std::string detail = msg.empty() ? "HTTP " + std::to_string(status) : msg;
    // The first match wins, so the order of these tests is part of the result: a 500 whose message
    // says "not found" becomes not_found, not provider_unavailable. The words matter because
    // `call` also sends 2xx answers here, whose status tells nothing: 200 with "Insufficient
    // balance" becomes no_credit.
    if (status == 401 || contains_any(lower, {"not authorized", "unauthorized", "wrong key", "signature"}))
        return AppError::make(ErrorCode::unauthorized, i18n::Phrase(kUnauthorized, detail));
    if (status == 429 || contains_any(lower, {"rate limit"}))
        return AppError::make(ErrorCode::rate_limited, i18n::Phrase(kRateLimited, label, detail));
    if (status == 402 || contains_any(lower, {"balance", "insufficient", "not enough money", "funds"}))
        return AppError::make(ErrorCode::no_credit, i18n::Phrase(kNoCredit, label, detail));
    if (status == 404 || contains_any(lower, {"not found"}))
        return AppError::make(ErrorCode::not_found, i18n::Phrase(kNotFound, label, detail));
    if (status >= 500 && status <= 599)
        return AppError::make(ErrorCode::provider_unavailable, i18n::Phrase(kUnavailable, label, detail));
    // Whatever no rule recognised, including a 2xx answer that wasn't a success and had no telling
    // message.
    return AppError::make(ErrorCode::provider, i18n::Phrase(kProvider, label, detail));
}

// For requests that brought back no complete answer. Timeouts get their own code and wording;
// other transport failures are reported as network errors with the library's message.
AppError net_err(const http::Error& error) {
    if (error.kind == http::ErrorKind::timeout) return AppError::make(ErrorCode::timeout, i18n::Phrase(kTimeout));
    return AppError::make(ErrorCode::network, i18n::Phrase(kNetwork, error.message));
}

// For answers that came through but can't be used, such as invalid JSON or a missing balance. It
// has the same code as other provider errors; only the wording differs.
AppError unexpected(std::string_view label, std::string_view detail) {
    return AppError::make(ErrorCode::provider, i18n::Phrase(kUnexpected, label, detail));
}

AppError not_connected() { return AppError::make(ErrorCode::missing_key, i18n::Phrase(kNotConnected)); }

// ---- the client ---------------------------------------------------------------------------------

std::string api_base() {
    // The key and a signature go with every request: only the test mode may send them elsewhere
    // (to a loopback fake), never a setting or an imported file.
    if (auto base = test_bases::lookup("zadarma")) return *base;
    return std::string(kDefaultApiBase);
}

// Request paths start with "/", so trailing slashes are cut from the base to avoid a double one in
// the address.
ZadarmaApi::ZadarmaApi(http::Client http, std::string base, std::string key, std::string secret)
    : http_(std::move(http)), base_(std::move(base)), key_(std::move(key)), secret_(std::move(secret)) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

ZadarmaApi ZadarmaApi::new_client(http::Client http, std::string_view base, std::string_view key,
                                  std::string_view secret) {
    // Spaces or a line break pasted along with the key or secret would end up in the header or
    // change the signature, so both are trimmed.
    return ZadarmaApi(std::move(http), std::string(base), std::string(util::trim(key)), std::string(util::trim(secret)));
}

// Three outcomes: an error if the vault can't be read, an empty optional if the key or the secret
// is missing or blank, and otherwise a client. Callers have to test both layers before using it.
Result<std::optional<ZadarmaApi>> ZadarmaApi::stored(const secrets::Secrets& secrets, http::Client http) {
    auto key = secrets.get(secrets::kZadarmaApiKey);
    if (!key) return fail(std::move(key).error());
    if (!*key || util::trim(**key).empty()) return std::optional<ZadarmaApi>{};
    auto secret = secrets.get(secrets::kZadarmaApiSecret);
    if (!secret) return fail(std::move(secret).error());
    if (!*secret || util::trim(**secret).empty()) return std::optional<ZadarmaApi>{};
    return std::optional<ZadarmaApi>(new_client(std::move(http), api_base(), **key, **secret));
}

// The arguments are taken by value because the coroutine outlives the caller's expression and uses
// `path` and `label` after its suspension points. On success the whole parsed answer is returned,
// so callers pick their own fields from it.
Task<json::Value> ZadarmaApi::call(Method method, std::string path, Params params, std::string label) const {
    // Added before the string is built, so that it is covered by the signature like the other
    // parameters.
    params.emplace_back("format", "json");
    const std::string p = params_string(std::move(params));
    http::Request request;
    request.url = base_ + path;
    if (method == Method::get) {
        request.method = http::Method::get;
        // The same string `p` goes into the query of a GET or the body of a PUT or POST, and into
        // the signature below. Encoding it again or reordering it for one of them would make the
        // signature not match the request.
        request.url += "?" + p;
    } else {
        request.method = method == Method::put ? http::Method::put : http::Method::post;
        request.headers.push_back(http::Header{"Content-Type", "application/x-www-form-urlencoded", false});
        request.body = p;
    }
    request.headers.push_back(http::Header{"Authorization", key_ + ":" + sign(path, p, secret_), true});
    request.headers.push_back(http::Header{"Accept", "application/json", false});
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit);
    auto sent = co_await http_.send(std::move(request));
    if (!sent) co_return fail(net_err(sent.error));
    http::Response& res = *sent.response;
    // The body is read before the status is looked at, because a refusal usually explains itself
    // there and `classify` needs that text. Reading is limited to `kMaxAnswerBytes`.
    auto all = co_await res.read_all(kMaxAnswerBytes);
    if (all.error) co_return fail(net_err(*all.error));
    const std::string body = all.data ? std::move(*all.data) : std::string();
    const std::uint16_t status = res.status();
    if (status < 200 || status > 299) co_return fail(classify(status, body, label));
    auto value = json::parse(body);
    if (!value) co_return fail(unexpected(label, value.error().message));
    const json::Value* st = member(*value, "status");
    // A 2xx status isn't enough, since the API reports its own result in the body. An answer of
    // 200 with status "error" and message "Wrong key" comes out as unauthorized.
    if (!st || !st->is_string() || st->get<std::string>() != "success") co_return fail(classify(status, body, label));
    co_return std::move(*value);
}

Task<ZadarmaBalance> ZadarmaApi::balance() const {
    const std::string label = kLabelBalance.str();
    Params none;
    auto value = co_await call(Method::get, "/v1/info/balance/", std::move(none), label);
    if (!value) co_return fail(std::move(value).error());
    // Stays empty until a usable amount is found. Zero is a valid balance, so it can't stand for
    // "missing".
    std::optional<double> amount;
    if (const json::Value* b = member(*value, "balance")) {
        if (b->is_number()) {
            amount = b->get<double>();
        } else if (b->is_string()) {
            const std::string t(util::trim(b->get<std::string>()));
            double v = 0;
            const char* first = t.data();
            // `from_chars` accepts a minus but not a plus, so a leading plus is skipped by hand.
            if (!t.empty() && *first == '+') ++first;
            const auto [ptr, ec] = std::from_chars(first, t.data() + t.size(), v);
            // The whole text has to be consumed. "12.50" gives 12.5, while "12.50 USD" stops at
            // the space and is treated as no balance, which ends in the unexpected-answer error.
            if (!t.empty() && ec == std::errc() && ptr == t.data() + t.size()) amount = v;
        }
    }
    if (!amount) co_return fail(unexpected(label, "balance"));
    const json::Value* currency = member(*value, "currency");
    // A missing or non-text currency is taken as USD; unlike a missing amount, it doesn't fail the
    // call.
    co_return ZadarmaBalance{*amount, currency && currency->is_string() ? currency->get<std::string>() : "USD"};
}

Task<std::vector<RawNumber>> ZadarmaApi::numbers() const {
    Params none;
    auto value = co_await call(Method::get, "/v1/direct_numbers/", std::move(none), kLabelNumberList.str());
    if (!value) co_return fail(std::move(value).error());
    std::vector<RawNumber> out;
    const json::Value* info = member(*value, "info");
    // A successful answer without an array under "info" counts as an account with no numbers, not
    // as an error.
    if (!info || !info->is_array()) co_return out;
    for (const auto& e : *info) {
        auto number = text_of(e, "number");
        // The number is what identifies an entry in later calls, so one without it is skipped and
        // the rest of the list is still returned.
        if (!number) continue;
        RawNumber n;
        n.number = std::move(*number);
        n.status = text_of(e, "status").value_or("");
        n.sip = text_of(e, "sip");
        n.sip_name = text_of(e, "sip_name");
        n.name = text_of(e, "number_name");
        // The description stands in only when there is no usable name; if both are missing, the
        // name stays empty.
        if (!n.name) n.name = text_of(e, "description");
        out.push_back(std::move(n));
    }
    co_return out;
}

// Fetches the whole list and searches it, so each lookup costs one full request. The comparison is
// on Zadarma's own text: "15550100" doesn't find an entry listed as "+15550100". A number missing
// from the list gives not_found, which callers can tell from a failed request.
Task<RawNumber> ZadarmaApi::number(std::string wanted) const {
    auto listed = co_await numbers();
    if (!listed) co_return fail(std::move(listed).error());
    for (auto& n : *listed)
        if (n.number == wanted) co_return std::move(n);
    co_return fail(AppError::make(ErrorCode::not_found, i18n::Phrase(kGone, wanted)));
}

Task<std::vector<RawSip>> ZadarmaApi::sips() const {
    Params none;
    auto value = co_await call(Method::get, "/v1/sip/", std::move(none), kLabelSip.str());
    if (!value) co_return fail(std::move(value).error());
    std::vector<RawSip> out;
    const json::Value* list = member(*value, "sips");
    // Same tolerance as for the numbers: no array means an empty list, and entries without an id
    // are skipped. A numeric id is returned as text.
    if (!list || !list->is_array()) co_return out;
    for (const auto& e : *list) {
        auto id = text_of(e, "id");
        if (!id) continue;
        out.push_back(RawSip{std::move(*id), text_of(e, "display_name").value_or("")});
    }
    co_return out;
}

// The two values are sent as given, without normalising, so `number` should be the text Zadarma
// lists. Only success or failure is reported; the rest of the answer is dropped.
Task<void> ZadarmaApi::set_number_sip(std::string number, std::string sip_id) const {
    Params params{{"number", std::move(number)}, {"sip_id", std::move(sip_id)}};
    auto done = co_await call(Method::put, "/v1/direct_numbers/set_sip_id/", std::move(params), kLabelNumber.str());
    if (!done) co_return fail(std::move(done).error());
    co_return Result<void>{};
}

// Shares its endpoint with `set_redirection_status`; the parameters sent decide what changes. This
// one sets the target and the condition and sends no on/off status. The phone is reduced to
// digits, so "+1 555 0100" goes out as "15550100".
Task<void> ZadarmaApi::set_redirection_phone(std::string sip_id, std::string phone, std::string condition) const {
    Params params{{"id", std::move(sip_id)}, {"type", "phone"}, {"number", digits(phone)}, {"condition", std::move(condition)}};
    auto done = co_await call(Method::put, "/v1/sip/redirection/", std::move(params), kLabelSip.str());
    if (!done) co_return fail(std::move(done).error());
    co_return Result<void>{};
}

// Sends only the id and "on" or "off"; target and condition aren't part of the request.
Task<void> ZadarmaApi::set_redirection_status(std::string sip_id, bool on) const {
    Params params{{"id", std::move(sip_id)}, {"status", on ? "on" : "off"}};
    auto done = co_await call(Method::put, "/v1/sip/redirection/", std::move(params), kLabelSip.str());
    if (!done) co_return fail(std::move(done).error());
    co_return Result<void>{};
}

Task<void> ZadarmaApi::set_pbx_redirection(std::string pbx_number, std::string kind, std::string destination,
                                           std::string condition) const {
    // Only a phone destination is reduced to digits, as other kinds may contain letters that would
    // be lost. This has to come before the parameter list, which moves `kind` away.
    std::string dest = kind == "phone" ? digits(destination) : std::move(destination);
    Params params{{"pbx_number", std::move(pbx_number)},
                  {"status", "on"},
                  {"type", std::move(kind)},
                  {"destination", std::move(dest)},
                  {"condition", std::move(condition)}};
    // This endpoint is called with POST, while the SIP forwarding calls above use PUT. The status
    // is always sent as "on", so the method can't switch a forwarding off.
    auto done = co_await call(Method::post, "/v1/pbx/redirection/", std::move(params), kLabelPbxExtension.str());
    if (!done) co_return fail(std::move(done).error());
    co_return Result<void>{};
}

Task<void> ZadarmaApi::send_sms(std::string phone, std::string message) const {
    const std::string label = kLabelSms.str();
    Params params{{"number", digits(phone)}, {"message", std::move(message)}};
    auto done = co_await call(Method::post, "/v1/sms/send/", std::move(params), label);
    if (!done) co_return fail(std::move(done).error());
    const json::Value* denied = member(*done, "denied_numbers");
    // Zadarma can answer "success" and still list the recipient as denied, so a non-empty list is
    // turned into an error. One number is sent per call, which is why the first entry is enough
    // for the reason.
    if (denied && denied->is_array() && !denied->empty()) {
        std::string why;
        if (const json::Value* m = member(denied->front(), "message"); m && m->is_string())
            why = std::string(util::trim(m->get<std::string>()));
        co_return fail(AppError::make(ErrorCode::provider, i18n::Phrase(kRefused, label, why)));
    }
    co_return Result<void>{};
}

}  // namespace vortell::telephony::zadarma
