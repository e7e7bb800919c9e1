#include "telephony/telnyx/api.h"

#include <charconv>

#include "core/ascii.h"
#include "core/test_bases.h"
#include "core/util.h"
#include "secrets/accounts.h"

namespace vortell::telephony::telnyx {

namespace http = platform::http;

namespace {

using i18n::Text;

constexpr Text kCodeDetail{"{} (cod Telnyx {})", "{} (Telnyx code {})", "{} (codice Telnyx {})",
                           "{} (código de Telnyx {})"};
constexpr Text kUnauthorized{
    "Telnyx a respins cheia API ({}): verifică cheia din portalul Telnyx (Account settings → Keys & Credentials → API Keys).",
    "Telnyx rejected the API key ({}): check the key in the Telnyx portal (Account settings → Keys & Credentials → API Keys).",
    "Telnyx ha rifiutato la chiave API ({}): controlla la chiave nel portale Telnyx (Account settings → Keys & Credentials → API Keys).",
    "Telnyx ha rechazado la clave API ({}): comprueba la clave en el portal de Telnyx (Account settings → Keys & Credentials → API Keys)."};
constexpr Text kNoCredit{"{}: creditul Telnyx s-a terminat sau contul nu e activ ({}).",
                         "{}: the Telnyx credit has run out or the account isn't active ({}).",
                         "{}: il credito Telnyx è esaurito o l'account non è attivo ({}).",
                         "{}: el saldo de Telnyx se ha agotado o la cuenta no está activa ({})."};
constexpr Text kRateLimited{"{}: prea multe cereri către Telnyx; reîncerc mai târziu ({}).",
                            "{}: too many requests to Telnyx; try again later ({}).",
                            "{}: troppe richieste a Telnyx; riprova più tardi ({}).",
                            "{}: demasiadas solicitudes a Telnyx; vuelve a intentarlo más tarde ({})."};
constexpr Text kNotFound{"{}: nu există în contul Telnyx ({}).", "{}: not found in the Telnyx account ({}).",
                         "{}: non esiste nell'account Telnyx ({}).", "{}: no existe en la cuenta de Telnyx ({})."};
constexpr Text kUnavailable{"{}: Telnyx nu răspunde acum ({}).", "{}: Telnyx isn't responding right now ({}).",
                            "{}: Telnyx non risponde ora ({}).", "{}: Telnyx no responde ahora ({})."};
constexpr Text kProvider{"{}: Telnyx a răspuns cu eroare: {}", "{}: Telnyx returned an error: {}",
                         "{}: Telnyx ha risposto con un errore: {}", "{}: Telnyx ha respondido con un error: {}"};
constexpr Text kUnexpected{"{}: răspuns Telnyx neașteptat: {}", "{}: unexpected Telnyx response: {}",
                           "{}: risposta Telnyx inattesa: {}", "{}: respuesta inesperada de Telnyx: {}"};
constexpr Text kTimeout{"Telnyx nu a răspuns la timp. Verifică conexiunea la internet.",
                        "Telnyx didn't respond in time. Check your internet connection.",
                        "Telnyx non ha risposto in tempo. Controlla la connessione a internet.",
                        "Telnyx no ha respondido a tiempo. Comprueba la conexión a internet."};
constexpr Text kNetwork{"Nu am putut contacta Telnyx: {}", "Couldn't reach Telnyx: {}", "Impossibile contattare Telnyx: {}",
                        "No se ha podido contactar con Telnyx: {}"};
constexpr Text kNotConnected{"Contul Telnyx nu este conectat. Conectează-l în Numere și SIP.",
                             "The Telnyx account isn't connected. Connect it in Numbers & SIP.",
                             "L'account Telnyx non è collegato. Collegalo da Numeri e SIP.",
                             "La cuenta de Telnyx no está conectada. Conéctala desde Números y SIP."};
constexpr Text kNoSmsNumber{
    "Niciun număr din contul Telnyx nu poate trimite SMS: atribuie unui număr un profil de mesagerie în portalul Telnyx (Messaging), sau folosește Telegram.",
    "No number in the Telnyx account can send SMS: assign a messaging profile to a number in the Telnyx portal (Messaging), or use Telegram.",
    "Nessun numero dell'account Telnyx può inviare SMS: assegna un profilo di messaggistica a un numero nel portale Telnyx (Messaging), oppure usa Telegram.",
    "Ningún número de la cuenta de Telnyx puede enviar SMS: asigna un perfil de mensajería a un número en el portal de Telnyx (Messaging) o usa Telegram."};

bool is_blank(std::string_view s) { return util::trim(s).empty(); }

// The text of an error element's member: a string trimmed, anything else empty.
std::string trimmed_string(const json::Value& element, const char* key) {
    auto it = element.find(key);
    if (it == element.end() || !it->is_string()) return {};
    return std::string(util::trim(it->get<std::string>()));
}

// A float from a JSON number, or a string that reads whole as a decimal float once trimmed.
std::optional<double> amount(const json::Value& v) {
    if (v.is_number()) return v.get<double>();
    if (!v.is_string()) return std::nullopt;
    const std::string text(util::trim(v.get<std::string>()));
    if (text.empty()) return std::nullopt;
    double out = 0;
    const char* first = text.data();
    if (*first == '+') ++first;
    const auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), out);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return out;
}

const json::Value* member(const json::Value& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

template <class T>
Result<T> read_as(const json::Value& value, std::string_view label) {
    auto typed = json::read<T>(value);
    if (!typed) return fail(unexpected(label, typed.error().message));
    return std::move(*typed);
}

}  // namespace

bool RawNumber::can_sms() const {
    if (!messaging_profile_id) return false;
    const std::string profile(util::trim(*messaging_profile_id));
    if (profile.empty() || ascii::iequals(profile, "unavailable")) return false;
    return !status || *status == "active";
}

// ---- errors -----------------------------------------------------------------------------------

std::optional<TelnyxError> telnyx_error(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed) return std::nullopt;
    const json::Value* errors = member(*parsed, "errors");
    if (!errors || !errors->is_array() || errors->empty()) return std::nullopt;
    const json::Value& first = errors->front();
    if (!first.is_object()) return std::nullopt;
    TelnyxError out;
    if (auto it = first.find("code"); it != first.end()) {
        if (it->is_number()) out.code = json::dump(*it);
        else if (it->is_string()) out.code = it->get<std::string>();
    }
    const std::string title = trimmed_string(first, "title");
    const std::string detail = trimmed_string(first, "detail");
    if (!title.empty() && !detail.empty()) out.message = detail.starts_with(title) ? detail : title + ": " + detail;
    else out.message = title.empty() ? detail : title;
    if (out.code.empty() && out.message.empty()) return std::nullopt;
    return out;
}

AppError classify(std::uint16_t status, std::string_view body, std::string_view label) {
    const auto err = telnyx_error(body);
    std::string detail = err && !err->message.empty() ? err->message : "HTTP " + std::to_string(status);
    const std::string code = err ? err->code : std::string();
    if (!code.empty()) detail = i18n::format(kCodeDetail, detail, code);
    // The code rules hold only for Telnyx's five-character codes.
    const bool five = code.size() == 5;
    auto code_is = [&](std::initializer_list<std::string_view> codes) {
        if (!five) return false;
        for (auto c : codes)
            if (code == c) return true;
        return false;
    };
    if (status == 401 || code_is({"10009", "20001", "20002", "20003", "20006"}))
        return AppError::make(ErrorCode::unauthorized, i18n::Phrase(kUnauthorized, status));
    if (status == 402 || code_is({"20100", "20012"}))
        return AppError::make(ErrorCode::no_credit, i18n::Phrase(kNoCredit, label, detail));
    if (status == 429 || code_is({"10011"}))
        return AppError::make(ErrorCode::rate_limited, i18n::Phrase(kRateLimited, label, detail));
    if (status == 404) return AppError::make(ErrorCode::not_found, i18n::Phrase(kNotFound, label, detail));
    if (status >= 500 && status <= 599)
        return AppError::make(ErrorCode::provider_unavailable, i18n::Phrase(kUnavailable, label, detail));
    return AppError::make(ErrorCode::provider, i18n::Phrase(kProvider, label, detail));
}

AppError net_err(const http::Error& error) {
    if (error.kind == http::ErrorKind::timeout) return AppError::make(ErrorCode::timeout, i18n::Phrase(kTimeout));
    return AppError::make(ErrorCode::network, i18n::Phrase(kNetwork, error.message));
}

AppError unexpected(std::string_view label, std::string_view detail) {
    return AppError::make(ErrorCode::provider, i18n::Phrase(kUnexpected, label, detail));
}

AppError not_connected() { return AppError::make(ErrorCode::missing_key, i18n::Phrase(kNotConnected)); }

// ---- the client -------------------------------------------------------------------------------

std::string api_base() {
    // The key goes with every request: only the test mode may send it elsewhere (to a loopback
    // fake), never a setting or an imported file.
    if (auto base = test_bases::lookup("telnyx")) return *base;
    return std::string(kDefaultApiBase);
}

std::string segment(std::string_view id) { return util::percent_encode(id); }

TelnyxApi::TelnyxApi(http::Client http, std::string base, std::string key)
    : http_(std::move(http)), base_(std::move(base)), key_(std::move(key)) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

TelnyxApi TelnyxApi::new_client(http::Client http, std::string_view base, std::string_view key) {
    return TelnyxApi(std::move(http), std::string(base), std::string(util::trim(key)));
}

Result<std::optional<TelnyxApi>> TelnyxApi::stored(const secrets::Secrets& secrets, http::Client http) {
    auto key = secrets.get(secrets::kTelnyxApiKey);
    if (!key) return fail(std::move(key).error());
    if (!*key || is_blank(**key)) return std::optional<TelnyxApi>{};
    return std::optional<TelnyxApi>(new_client(std::move(http), api_base(), **key));
}

Task<json::Value> TelnyxApi::send(http::Request request, std::string label) const {
    request.headers.push_back(http::Header{"Authorization", "Bearer " + key_, true});
    request.headers.push_back(http::Header{"Accept", "application/json", false});
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit);
    auto sent = co_await http_.send(std::move(request));
    if (!sent) co_return fail(net_err(sent.error));
    http::Response& res = *sent.response;
    auto all = co_await res.read_all(kMaxAnswerBytes);
    if (all.error) co_return fail(net_err(*all.error));
    const std::string body = all.data ? std::move(*all.data) : std::string();
    const std::uint16_t status = res.status();
    if (status < 200 || status > 299) co_return fail(classify(status, body, label));
    if (is_blank(body)) co_return json::Value(nullptr);
    auto value = json::parse_strict(body);
    if (!value) co_return fail(unexpected(label, value.error().message));
    co_return std::move(*value);
}

Task<json::Value> TelnyxApi::request(http::Method method, std::string path, std::optional<json::Value> body,
                                     std::string label) const {
    http::Request req;
    req.method = method;
    req.url = url(path);
    if (body) {
        req.headers.push_back(http::Header{"Content-Type", "application/json", false});
        req.body = json::dump(*body);
    }
    co_return co_await send(std::move(req), std::move(label));
}

Task<TelnyxBalance> TelnyxApi::balance() const {
    const std::string label = kLabelBalance.str();
    auto value = co_await request(http::Method::get, "/balance", std::nullopt, label);
    if (!value) co_return fail(std::move(value).error());
    static const json::Value kNull;
    const json::Value* data = member(*value, "data");
    const json::Value& d = data ? *data : kNull;
    const json::Value* raw_balance = member(d, "balance");
    const auto balance = raw_balance ? amount(*raw_balance) : std::nullopt;
    if (!balance) co_return fail(unexpected(label, "balance"));
    TelnyxBalance out;
    out.balance = *balance;
    const json::Value* raw_credit = member(d, "available_credit");
    out.available_credit = (raw_credit ? amount(*raw_credit) : std::nullopt).value_or(*balance);
    const json::Value* currency = member(d, "currency");
    out.currency = currency && currency->is_string() ? currency->get<std::string>() : std::string("USD");
    co_return out;
}

Task<std::vector<RawNumber>> TelnyxApi::list_numbers() const {
    const std::string label = kLabelNumberList.str();
    std::vector<RawNumber> out;
    for (int n = 1; n <= kMaxPages; ++n) {
        const std::string path =
            "/phone_numbers?page[number]=" + std::to_string(n) + "&page[size]=" + std::to_string(kPageSize);
        auto value = co_await request(http::Method::get, path, std::nullopt, label);
        if (!value) co_return fail(std::move(value).error());
        const json::Value* data = member(*value, "data");
        if (!data) co_return fail(unexpected(label, "data"));
        auto page = read_as<std::vector<RawNumber>>(*data, label);
        if (!page) co_return fail(std::move(page).error());
        const bool empty = page->empty();
        for (auto& number : *page) out.push_back(std::move(number));
        std::int64_t pages = 1;
        if (const json::Value* meta = member(*value, "meta")) {
            const json::Value* total = member(*meta, "total_pages");
            if (total && total->is_number_integer() && (total->is_number_unsigned() || total->get<std::int64_t>() >= 0))
                pages = total->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                          total->get<std::uint64_t>(), kMaxPages))
                                                    : total->get<std::int64_t>();
        }
        if (empty || n >= pages) break;
    }
    co_return out;
}

Task<RawNumber> TelnyxApi::get_number(std::string id) const {
    const std::string label = kLabelNumber.str();
    auto value = co_await request(http::Method::get, "/phone_numbers/" + segment(id), std::nullopt, label);
    if (!value) co_return fail(std::move(value).error());
    const json::Value* data = member(*value, "data");
    co_return read_as<RawNumber>(data ? *data : json::Value(nullptr), label);
}

Task<void> TelnyxApi::set_number_connection(std::string id, std::optional<std::string> connection_id) const {
    json::Value body = json::Value::object();
    body["connection_id"] = connection_id ? json::Value(*connection_id) : json::Value(nullptr);
    auto done = co_await request(http::Method::patch, "/phone_numbers/" + segment(id), std::move(body),
                                 kLabelNumber.str());
    if (!done) co_return fail(std::move(done).error());
    co_return Result<void>{};
}

Task<void> TelnyxApi::set_hd_voice(std::string id, bool enabled) const {
    json::Value body = json::Value::object();
    body["hd_voice_enabled"] = enabled;
    auto done = co_await request(http::Method::patch, "/phone_numbers/" + segment(id), std::move(body),
                                 kLabelNumber.str());
    if (!done) co_return fail(std::move(done).error());
    co_return Result<void>{};
}

Task<void> TelnyxApi::set_failover(std::string id, std::optional<std::string> target) const {
    json::Value forwarding = json::Value::object();
    forwarding["call_forwarding_enabled"] = target.has_value();
    forwarding["forwarding_type"] = "on-failure";
    forwarding["forwards_to"] = target.value_or("");
    json::Value body = json::Value::object();
    body["call_forwarding"] = std::move(forwarding);
    auto done = co_await request(http::Method::patch, "/phone_numbers/" + segment(id) + "/voice", std::move(body),
                                 kLabelNumber.str());
    if (!done) co_return fail(std::move(done).error());
    co_return Result<void>{};
}

Task<json::Value> TelnyxApi::update_connection(std::string id, json::Value body) const {
    auto value = co_await request(http::Method::patch, "/credential_connections/" + segment(id), std::move(body),
                                  kLabelConnection.str());
    if (!value) co_return fail(std::move(value).error());
    const json::Value* data = member(*value, "data");
    co_return data ? *data : json::Value(nullptr);
}

Task<void> TelnyxApi::send_sms(std::string from, std::string to, std::string text) const {
    json::Value body = json::Value::object();
    body["from"] = std::move(from);
    body["to"] = std::move(to);
    body["text"] = std::move(text);
    auto done = co_await request(http::Method::post, "/messages", std::move(body), kLabelSms.str());
    if (!done) co_return fail(std::move(done).error());
    co_return Result<void>{};
}

Task<std::string> sms_sender(const TelnyxApi& api, std::vector<std::string> preferred) {
    auto listed = co_await api.list_numbers();
    if (!listed) co_return fail(std::move(listed).error());
    const RawNumber* first = nullptr;
    for (const auto& n : *listed) {
        if (!n.can_sms()) continue;
        if (!first) first = &n;
        for (const auto& id : preferred)
            if (n.id == id) co_return n.phone_number;
    }
    if (!first) co_return fail(AppError::make(ErrorCode::invalid_input, i18n::Phrase(kNoSmsNumber)));
    co_return first->phone_number;
}

}  // namespace vortell::telephony::telnyx
