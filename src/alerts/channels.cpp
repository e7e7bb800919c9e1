/*
 * Talks to the Telegram bot API and to four SMS services so that a short text can reach a chat or
 * a phone. Telegram is set up in steps: a token is verified and stored, the chat is learned from a
 * message sent to the bot, and it is stored once a greeting has gone out. For SMS, the configured
 * services are gathered into an ordered list, and sending walks it until one accepts the text. The
 * bot token and the Web2SMS keys are kept in the secrets store; the bot label, the chat and the
 * Web2SMS sender are kept in the settings database.
 */
#include "alerts/channels.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/base64.h"
#include "core/i18n.h"
#include "core/test_bases.h"
#include "core/utf8.h"
#include "core/util.h"
#include "db/numbers.h"
#include "db/settings.h"

namespace vortell::alerts {

namespace http = platform::http;
using i18n::Text;

namespace {

constexpr std::string_view kTelegramOrigin = "https://api.telegram.org";
constexpr std::string_view kWeb2SmsOrigin = "https://www.web2sms.ro";
// Applies to requests made through post_json, so to Telegram and Web2SMS; the other SMS services
// send through their own API classes.
constexpr std::chrono::seconds kLimit{20};
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

// Each Text holds Romanian, English, Italian and Spanish in that order. The placeholders are
// filled by position, so every translation must keep them in the same order: here the service
// name, in kUnreachable the service and then the transport message.
constexpr Text kTimedOut{"{} nu a răspuns la timp.", "{} didn't respond in time.", "{} non ha risposto in tempo.",
                         "{} no respondió a tiempo."};
constexpr Text kUnreachable{"Nu am putut contacta {}: {}", "Couldn't reach {}: {}", "Impossibile contattare {}: {}",
                            "No se ha podido contactar con {}: {}"};
constexpr Text kTgToken{
    "Telegram a respins token-ul botului ({}). Verifică token-ul primit de la @BotFather.",
    "Telegram rejected the bot token ({}). Check the token you got from @BotFather.",
    "Telegram ha rifiutato il token del bot ({}). Controlla il token ricevuto da @BotFather.",
    "Telegram rechazó el token del bot ({}). Comprueba el token que recibiste de @BotFather."};
constexpr Text kTgChat{"Telegram nu poate scrie în conversație ({}). Pornește din nou conversația cu botul.",
                       "Telegram can't write to the chat ({}). Start the chat with the bot again.",
                       "Telegram non può scrivere nella chat ({}). Avvia di nuovo la chat con il bot.",
                       "Telegram no puede escribir en el chat ({}). Vuelve a iniciar el chat con el bot."};
constexpr Text kTgRejected{"Telegram a refuzat cererea: {}", "Telegram rejected the request: {}",
                           "Telegram ha rifiutato la richiesta: {}", "Telegram rechazó la solicitud: {}"};
constexpr Text kYourChat{"conversația ta", "your chat", "la tua chat", "tu chat"};
constexpr Text kBadToken{"Token-ul nu arată ca unul de la @BotFather (ex. 123456:ABC…).",
                         "The token doesn't look like one from @BotFather (e.g. 123456:ABC…).",
                         "Il token non sembra uno di @BotFather (es. 123456:ABC…).",
                         "El token no parece uno de @BotFather (p. ej. 123456:ABC…)."};
constexpr Text kPasteToken{"Lipește token-ul botului primit de la @BotFather.",
                           "Paste the bot token you got from @BotFather.",
                           "Incolla il token del bot ricevuto da @BotFather.",
                           "Pega el token del bot que recibiste de @BotFather."};
constexpr Text kConnected{"Vortell e conectat. Aici vei primi alertele despre apeluri.",
                          "Vortell is connected. You'll get call alerts here.",
                          "Vortell è collegato. Qui riceverai gli avvisi sulle chiamate.",
                          "Vortell está conectado. Aquí recibirás los avisos sobre las llamadas."};
constexpr Text kW2sHttp{"Web2SMS a răspuns cu HTTP {}: {}", "Web2SMS responded with HTTP {}: {}",
                        "Web2SMS ha risposto con HTTP {}: {}", "Web2SMS respondió con HTTP {}: {}"};
constexpr Text kW2sCode{"Web2SMS a refuzat mesajul (cod {}): {}", "Web2SMS rejected the message (code {}): {}",
                        "Web2SMS ha rifiutato il messaggio (codice {}): {}",
                        "Web2SMS rechazó el mensaje (código {}): {}"};
constexpr Text kW2sRejected{"Web2SMS a refuzat mesajul: {}", "Web2SMS rejected the message: {}",
                            "Web2SMS ha rifiutato il messaggio: {}", "Web2SMS rechazó el mensaje: {}"};
constexpr Text kLabelSms{"SMS-ul", "The SMS", "L'SMS", "El SMS"};
constexpr Text kTwilioNoSms{
    "Niciun număr din contul Twilio nu poate trimite SMS (multe numere locale sunt doar pentru voce). Adaugă "
    "Web2SMS sau conectează Telegram.",
    "No number in the Twilio account can send SMS (many local numbers are voice-only). Add Web2SMS or connect "
    "Telegram.",
    "Nessun numero dell'account Twilio può inviare SMS (molti numeri locali sono solo per la voce). Aggiungi "
    "Web2SMS o collega Telegram.",
    "Ningún número de la cuenta de Twilio puede enviar SMS (muchos números locales son solo de voz). Añade Web2SMS "
    "o conecta Telegram."};

// A base registered under the name in test_bases wins over the real origin. Trailing slashes are
// dropped because callers append paths that start with one; otherwise a base ending in "/" would
// give "//bot..." in the URL.
std::string base_of(std::string_view name, std::string_view origin) {
    std::string b = test_bases::lookup(name).value_or(std::string(origin));
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b;
}

// Returns null both for a missing key and for a value that is not an object, so an answer of an
// unexpected shape reads as an absent field. The pointer looks into v and is valid only while v
// lives unchanged.
const json::Value* member(const json::Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(std::string(key));
    return it == v.end() ? nullptr : &*it;
}

// Accepts the null that member returns, so lookups can be chained without a check. A number
// written as text, such as "12", gives none.
std::optional<std::int64_t> int64_of(const json::Value* v) {
    if (!v) return std::nullopt;
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v->get<std::uint64_t>());
    return std::nullopt;
}

// A missing or non-string field becomes an empty string, which callers treat the same as an empty
// one.
std::string text_of(const json::Value* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

// POSTs a JSON body; the status and the whole body, or the transport error.
boost::asio::awaitable<std::variant<std::pair<std::uint16_t, std::string>, http::Error>> post_json(
    const http::Client& client, std::string url, std::vector<http::Header> headers, const json::Value& body) {
    // The client and the body are taken by reference, so both must live until the awaited call
    // ends; the callers await it at once with values held in their own frames.
    http::Request req;
    req.method = http::Method::post;
    req.url = std::move(url);
    req.headers = std::move(headers);
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = json::dump(body);
    req.timeout = kLimit;
    // The bot token is part of the URL and the Web2SMS credentials are in a header, so a redirect
    // is handed back as an ordinary status and not followed to another place.
    req.follow_redirects = false;
    auto sent = co_await client.send(std::move(req));
    if (!sent) co_return sent.error;
    auto all = co_await sent.response->read_all(kMaxAnswerBytes);
    if (all.error) co_return *all.error;
    // Any HTTP status counts as an answer here, 4xx and 5xx included; judging it is left to the
    // caller, since each service reports refusals in its own way. An answer without data gives an
    // empty body.
    co_return std::pair{sent.response->status(), all.data ? std::move(*all.data) : std::string()};
}

}  // namespace

std::string telegram_base() { return base_of("telegram", kTelegramOrigin); }
std::string web2sms_base() { return base_of("web2sms", kWeb2SmsOrigin); }

// The limit counts Unicode scalars after trimming, not bytes, so a cut never splits a UTF-8
// character. The ellipsis comes on top of it: 250 scalars with a max of 200 give 200 scalars plus
// "…", 201 in all.
std::string short_text(std::string_view text, std::size_t max) {
    const std::string_view t = util::trim(text);
    if (utf8::scalar_count(t) <= max) return std::string(t);
    return std::string(utf8::first_scalars(t, max)) + "…";
}

// Only a timeout gets its own code and text; every other transport failure becomes a network error
// that carries the transport's message.
AppError net(std::string_view service, const http::Error& e) {
    if (e.kind == http::ErrorKind::timeout)
        return AppError::make(ErrorCode::timeout, i18n::format(kTimedOut, service));
    return AppError::make(ErrorCode::network, i18n::format(kUnreachable, service, e.message));
}

// ---- Telegram -----------------------------------------------------------------------------------

Result<std::optional<TelegramChat>> stored_chat(db::Db& db) {
    return db.with([](db::Conn& c) { return db::settings::get_raw<TelegramChat>(c, kTelegramChat); });
}

Telegram::Telegram(http::Client http, std::string base, std::string_view token)
    : http_(std::move(http)), base_(std::move(base)), token_(util::trim(token)) {}

// An empty optional means that no bot is set up, a missing and a blank token alike; an error means
// that the secrets could not be read. Callers have to tell the two apart.
Result<std::optional<Telegram>> Telegram::stored(const secrets::Secrets& secrets, http::Client http) {
    auto token = VT_TRY(secrets.get(kTelegramToken));
    if (!token || util::trim(*token).empty()) return std::optional<Telegram>{};
    return std::optional<Telegram>(Telegram(std::move(http), telegram_base(), *token));
}

// Runs one Bot API method and returns the "result" field of the answer, or null when a successful
// answer has none. Success is decided by "ok": true in the body; the HTTP status only helps to
// choose the error.
Task<json::Value> Telegram::call(std::string_view method, json::Value body) const {
    const std::string url = fmt::format("{}/bot{}/{}", base_, token_, method);
    std::vector<http::Header> no_headers;
    auto answer = co_await post_json(http_, url, std::move(no_headers), body);
    if (auto* e = std::get_if<http::Error>(&answer)) co_return fail(net("Telegram", *e));
    auto& [status, text] = std::get<0>(answer);
    // A body that is not JSON becomes null, so the lookups below find nothing. A 502 with an HTML
    // page thus ends as kTgRejected with the detail "HTTP 502".
    json::Value v = json::parse(text).value_or(json::Value());
    if (const auto* ok = member(v, "ok"); ok && ok->is_boolean() && ok->get<bool>()) {
        const auto* result = member(v, "result");
        co_return result ? *result : json::Value();
    }
    const auto* desc = member(v, "description");
    const std::string detail =
        desc && desc->is_string() ? short_text(desc->get<std::string>(), 200) : fmt::format("HTTP {}", status);
    // The token is a piece of the URL path, so a wrong one can come back as 404 as well as 401;
    // both are reported as a bad token.
    if (status == 401 || status == 404)
        co_return fail(AppError::make(ErrorCode::unauthorized, i18n::format(kTgToken, detail)));
    if (status == 403) co_return fail(AppError::make(ErrorCode::provider, i18n::format(kTgChat, detail)));
    co_return fail(AppError::make(ErrorCode::provider, i18n::format(kTgRejected, detail)));
}

Task<std::optional<TelegramChat>> Telegram::latest_chat() const {
    // A timeout of 0 makes Telegram answer at once with what is waiting, not hold the request open
    // until a message comes.
    json::Value search = {{"timeout", 0}, {"allowed_updates", json::Value::array({"message"})}};
    auto updates = co_await call("getUpdates", std::move(search));
    if (!updates) co_return fail(std::move(updates).error());
    if (!updates->is_array()) co_return std::optional<TelegramChat>{};
    std::optional<std::int64_t> last_update;
    std::optional<TelegramChat> found;
    for (const auto& u : *updates) {
        // Noted before the checks that may skip the update, so that updates without a usable chat
        // are confirmed below too.
        if (auto id = int64_of(member(u, "update_id"))) last_update = id;
        const auto* msg = member(u, "message");
        const auto* chat = msg ? member(*msg, "chat") : nullptr;
        auto chat_id = chat ? int64_of(member(*chat, "id")) : std::nullopt;
        if (!chat_id) continue;
        std::string name;
        if (const auto* title = member(*chat, "title"); title && title->is_string()) {
            name = title->get<std::string>();
        } else {
            // Private chats have no title. With only a first name "Ana" the format gives "Ana "
            // and the trim gives "Ana"; with neither name the result is empty and the username,
            // then a generic label, is used.
            const std::string both =
                fmt::format("{} {}", text_of(member(*chat, "first_name")), text_of(member(*chat, "last_name")));
            name = std::string(util::trim(both));
            if (name.empty()) {
                const auto* user = member(*chat, "username");
                name = user && user->is_string() ? "@" + user->get<std::string>() : kYourChat.str();
            }
        }
        // Overwritten by each later match, so the last usable message in Telegram's list decides
        // the chat.
        found = TelegramChat{*chat_id, std::move(name)};
    }
    // Asking from the last id plus one tells Telegram that the earlier updates are handled: after
    // update 41 the offset is 42, and updates up to 41 are not sent again. The outcome is ignored
    // because the chat found above stands either way.
    if (last_update) {
        json::Value confirm = {{"offset", *last_update + 1}, {"timeout", 0}};
        (void)co_await call("getUpdates", std::move(confirm));
    }
    co_return found;
}

Task<void> Telegram::send_message(const TelegramChat& chat, std::string text) const {
    json::Value body = {{"chat_id", chat.id}, {"text", std::move(text)}, {"disable_web_page_preview", true}};
    auto sent = co_await call("sendMessage", std::move(body));
    if (!sent) co_return fail(std::move(sent).error());
    co_return Result<void>{};
}

// Can be called again without a token, and then goes on with the stored one. Success does not mean
// that a chat is connected: it is also returned when nobody has written to the bot yet, so the
// caller must look at stored_chat to know.
Task<void> telegram_connect(db::DbPtr db, secrets::Secrets secrets, http::Client http,
                            std::optional<std::string> token) {
    const std::string_view given = token ? util::trim(*token) : std::string_view();
    if (!given.empty()) {
        // A cheap check before any request: "123456:ABC" passes, while "123456" or a token with a
        // space inside is refused here.
        if (utf8::contains_white_space(given) || given.find(':') == std::string_view::npos)
            co_return fail(AppError::make(ErrorCode::invalid_input, kBadToken.str()));
        // The new token is tried with getMe before anything is stored, so a rejected one leaves
        // the former token, label and chat as they were.
        const Telegram bot(http, telegram_base(), given);
        auto me = co_await bot.call("getMe", json::Value::object());
        if (!me) co_return fail(std::move(me).error());
        const auto* user = member(*me, "username");
        const std::string label = "@" + (user && user->is_string() ? user->get<std::string>() : std::string("bot"));
        if (auto stored = secrets.set(kTelegramToken, given); !stored) co_return fail(std::move(stored).error());
        // The chat is reset along with the new label. If the former bot's chat stayed, the check
        // below would find it and return before the new bot had looked for its own.
        auto saved = db->with([&](db::Conn& c) -> Result<void> {
            VT_CHECK(db::settings::set_raw(c, kTelegramBot, label));
            return db::settings::set_raw_text(c, kTelegramChat, std::nullopt);
        });
        if (!saved) co_return fail(std::move(saved).error());
    }
    // With a chat already stored there is nothing left to do, and no request is made.
    if (auto chat = stored_chat(*db); chat && *chat) co_return Result<void>{};
    auto bot = Telegram::stored(secrets, http);
    if (!bot) co_return fail(std::move(bot).error());
    if (!*bot) co_return fail(AppError::make(ErrorCode::invalid_input, kPasteToken.str()));
    auto chat = co_await (*bot)->latest_chat();
    if (!chat) co_return fail(std::move(chat).error());
    if (!*chat) co_return Result<void>{};
    // The greeting goes out before the chat is stored, so a chat that the bot cannot write to is
    // not kept as connected.
    auto confirmed = co_await (*bot)->send_message(**chat, kConnected.str());
    if (!confirmed) co_return fail(std::move(confirmed).error());
    auto saved = db->with([&](db::Conn& c) { return db::settings::set_raw(c, kTelegramChat, **chat); });
    if (!saved) co_return fail(std::move(saved).error());
    co_return Result<void>{};
}

// ---- SMS ----------------------------------------------------------------------------------------

std::string sms_text(std::string_view text) {
    // Replaces Romanian letters and typographic punctuation with ASCII, since characters outside
    // the basic SMS alphabet push a message into an encoding with far fewer characters per part.
    // Other characters are copied unchanged. A replacement is one byte for two or three, so the
    // reserved size is enough.
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the length: 110 means two bytes, 1110 three, 11110
        // four. A stray continuation byte counts as one and is copied as it is.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        // A sequence cut off by the end of the text is taken byte by byte, which keeps the reads
        // of ch[1] and ch[2] below inside the string.
        if (i + len > text.size()) len = 1;
        const std::string_view ch = text.substr(i, len);
        i += len;
        char32_t cp = 0;
        // For "ș", bytes C8 99, this gives (0x08 << 6) | 0x19 = 0x219, which maps to "s". One-byte
        // and four-byte characters leave cp at 0 and so match no case.
        if (len == 2) cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(ch[1]) & 0x3F);
        else if (len == 3)
            cp = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(ch[1]) & 0x3F) << 6) |
                 (static_cast<unsigned char>(ch[2]) & 0x3F);
        const char* to = nullptr;
        switch (cp) {
            case 0x102: case 0xC2: to = "A"; break;
            case 0x103: case 0xE2: to = "a"; break;
            case 0xCE: to = "I"; break;
            case 0xEE: to = "i"; break;
            // The letters S and T are listed in both their comma-below and cedilla forms, because
            // Romanian text is found with either.
            case 0x218: case 0x15E: to = "S"; break;
            case 0x219: case 0x15F: to = "s"; break;
            case 0x21A: case 0x162: to = "T"; break;
            case 0x21B: case 0x163: to = "t"; break;
            case 0x2013: case 0x2014: to = "-"; break;
            case 0x201C: case 0x201D: case 0x201E: to = "\""; break;
            case 0x2026: to = "."; break;
            default: break;
        }
        if (to) out += to;
        else out += ch;
    }
    return out;
}

// Lowercase hex SHA-512 over the fields joined without separators, 128 characters long. The order
// is part of what the service checks. The message stands twice because the request carries it
// twice, as "message" and as "visibleMessage".
std::string web2sms_signature(std::string_view api_key, std::string_view secret, std::string_view nonce,
                              std::string_view sender, std::string_view recipient, std::string_view message) {
    const std::string data = fmt::format("{}{}POST/prepaid/message{}{}{}{}{}{}", api_key, nonce, sender, recipient,
                                         message, message, nonce, secret);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha512(), nullptr);
    std::string hex;
    hex.reserve(len * 2);
    for (unsigned int k = 0; k < len; ++k) hex += fmt::format("{:02x}", digest[k]);
    return hex;
}

// Turns an answer into the service's message or an error. The checks run in order: HTTP status,
// error code, then the "success" flag. An answer that passes them all counts as accepted, even if
// its body is not JSON.
Result<std::string> web2sms_outcome(std::uint16_t status, std::string_view body) {
    if (status != 200 && status != 201)
        return fail(ErrorCode::provider, i18n::format(kW2sHttp, status, short_text(body, 200)));
    const json::Value v = json::parse(body).value_or(json::Value());
    double code = 0;
    std::string msg;
    if (const auto* err = member(v, "error"); err && err->is_object()) {
        if (const auto* c = member(*err, "code")) {
            if (c->is_number()) {
                code = c->get<double>();
            } else if (c->is_string()) {
                const std::string s(util::trim(c->get<std::string>()));
                char* end = nullptr;
                const double d = s.empty() ? 0 : std::strtod(s.c_str(), &end);
                // The code may come as text, and counts only if the whole of it is a number: "12"
                // gives 12, while "12x" or an empty string gives 0 and leaves the decision to the
                // "success" flag.
                code = !s.empty() && end && *end == '\0' ? d : 0;
            }
        }
        msg = std::string(util::trim(text_of(member(*err, "message"))));
    }
    if (code != 0 || std::isnan(code))
        return fail(ErrorCode::provider, i18n::format(kW2sCode, fmt::format("{:.0f}", code), short_text(msg, 200)));
    if (const auto* ok = member(v, "success"); ok && ok->is_boolean() && !ok->get<bool>())
        return fail(ErrorCode::provider, i18n::format(kW2sRejected, short_text(body, 200)));
    return msg.empty() ? short_text(body, 200) : msg;
}

// A settings read that fails is treated like a sender that is not set. The blank test trims, but
// the value is returned as stored.
std::optional<std::string> web2sms_sender(db::Db& db) {
    auto s = db.with([](db::Conn& c) { return db::settings::get_raw<std::string>(c, kWeb2SmsSender); });
    if (!s || !*s || util::trim(**s).empty()) return std::nullopt;
    return **s;
}

// Needs the sender, the key and the secret; if one is missing the service counts as not
// configured, which is no error. The sender is checked first, so without it the secrets are not
// read.
Result<std::optional<Web2Sms>> Web2Sms::stored(db::Db& db, const secrets::Secrets& secrets, http::Client http) {
    auto sender = web2sms_sender(db);
    if (!sender) return std::optional<Web2Sms>{};
    auto key = VT_TRY(secrets.get(kWeb2SmsKey));
    auto secret = VT_TRY(secrets.get(kWeb2SmsSecret));
    if (!key || !secret) return std::optional<Web2Sms>{};
    return std::optional<Web2Sms>(Web2Sms{web2sms_base(), *key, *secret, *sender, std::move(http)});
}

Task<void> Web2Sms::send(std::string recipient, std::string message) const {
    const std::int64_t now = util::now_ms();
    // The nonce is the current Unix time in whole seconds: 1700000000123 ms gives "1700000000". A
    // clock set before 1970 gives "0".
    return send_with_nonce(std::move(recipient), std::move(message), std::to_string(now > 0 ? now / 1000 : 0));
}

Task<void> Web2Sms::send_with_nonce(std::string recipient, std::string message, std::string nonce) const {
    // Signed from the same sender, recipient, message and nonce that go into the body below; a
    // change to one of them after this point would make the signature not match the request.
    const std::string sig = web2sms_signature(api_key, secret, nonce, sender, recipient, message);
    json::Value body = {{"apiKey", api_key},     {"sender", sender},
                        {"recipient", recipient}, {"message", message},
                        {"visibleMessage", message}, {"scheduleDatetime", nonce},
                        {"validityDatetime", ""}, {"callbackUrl", ""},
                        {"userData", ""},         {"nonce", nonce}};
    // The signature takes the place of the password in Basic authentication, with the API key as
    // the user name.
    std::vector<http::Header> headers{{"Authorization", "Basic " + base64::encode(api_key + ":" + sig), true}};
    auto answer = co_await post_json(http, base + "/prepaid/message", std::move(headers), body);
    if (auto* e = std::get_if<http::Error>(&answer)) co_return fail(net("Web2SMS", *e));
    auto& [status, text] = std::get<0>(answer);
    auto outcome = web2sms_outcome(status, text);
    if (!outcome) co_return fail(std::move(outcome).error());
    co_return Result<void>{};
}

// The indexes follow the order of the alternatives in SmsRoute. The switch in send relies on the
// same order, so a new or moved alternative means changing both.
std::string_view route_name(const SmsRoute& route) {
    switch (route.index()) {
        case 0: return "Web2SMS";
        case 1: return "Twilio";
        case 2: return "Telnyx";
        default: return "Zadarma";
    }
}

// The order of the list is the order in which send_first tries the services. A service that is not
// set up is left out, but a failed read ends the whole call with its error, so a list is never
// returned partly filled because of one.
Result<std::vector<SmsRoute>> pick_all(db::Db& db, const secrets::Secrets& secrets, http::Client http) {
    std::vector<SmsRoute> routes;
    if (auto w = VT_TRY(Web2Sms::stored(db, secrets, http))) routes.emplace_back(std::move(*w));
    if (auto t = VT_TRY(telephony::twilio::TwilioApi::stored(db, secrets, http))) routes.emplace_back(std::move(*t));
    if (auto t = VT_TRY(telephony::telnyx::TelnyxApi::stored(secrets, http))) {
        // The ids of the Telnyx numbers in the database are gathered now, because the sender is
        // chosen from them at the time of sending, when no database is at hand.
        auto numbers = VT_TRY(
            db.with([](db::Conn& c) { return db::numbers::list_by_provider(c, models::NumberProvider::telnyx); }));
        TelnyxRoute route{std::move(*t), {}};
        for (const auto& n : numbers) route.sids.push_back(n.sid);
        routes.emplace_back(std::move(route));
    }
    if (auto z = VT_TRY(telephony::zadarma::ZadarmaApi::stored(secrets, http))) routes.emplace_back(std::move(*z));
    return routes;
}

namespace {

// Fetches the account's numbers on every send and uses the first one marked as able to send SMS; a
// number without capability data is passed over.
Task<void> twilio_sms(const telephony::twilio::TwilioApi& api, std::string to, std::string text) {
    auto numbers = co_await api.list_numbers();
    if (!numbers) co_return fail(std::move(numbers).error());
    // Points into the list held by numbers, which must therefore stay alive until the form fields
    // have copied the phone number.
    const telephony::twilio::RawNumber* from = nullptr;
    for (const auto& n : *numbers)
        if (n.capabilities && n.capabilities->sms) {
            from = &n;
            break;
        }
    if (!from) co_return fail(AppError::make(ErrorCode::invalid_input, kTwilioNoSms.str()));
    telephony::twilio::FormFields fields{{"From", from->phone_number}, {"To", std::move(to)}, {"Body", std::move(text)}};
    auto sent = co_await api.post_form(api.account_url("/Messages.json"), std::move(fields), kLabelSms.str());
    if (!sent) co_return fail(std::move(sent).error());
    co_return Result<void>{};
}

Task<void> telnyx_sms(const TelnyxRoute& route, std::string to, std::string text) {
    auto from = co_await telephony::telnyx::sms_sender(route.api, route.sids);
    if (!from) co_return fail(std::move(from).error());
    co_return co_await route.api.send_sms(std::move(*from), std::move(to), std::move(text));
}

}  // namespace

// The text is reduced to plain characters here, once for every service, so the functions below get
// it ready to send. The route is held by reference and must outlive the send.
Task<void> send(const SmsRoute& route, std::string recipient, std::string text) {
    std::string body = sms_text(text);
    switch (route.index()) {
        case 0: co_return co_await std::get<0>(route).send(std::move(recipient), std::move(body));
        case 1: co_return co_await twilio_sms(std::get<1>(route), std::move(recipient), std::move(body));
        case 2: co_return co_await telnyx_sms(std::get<2>(route), std::move(recipient), std::move(body));
        default: co_return co_await std::get<3>(route).send_sms(std::move(recipient), std::move(body));
    }
}

// Stops at the first service that accepts the text and returns its name. Otherwise the outcome
// lists each service with its error, in the order tried; with no routes that list is empty.
boost::asio::awaitable<SendOutcome> send_first(const std::vector<SmsRoute>& routes, std::string recipient,
                                               std::string text) {
    std::vector<std::pair<std::string, AppError>> failures;
    for (const auto& route : routes) {
        // The recipient and the text are copied for each try, since a later route may still need
        // them.
        auto sent = co_await send(route, recipient, text);
        if (sent) co_return SendOutcome(std::string(route_name(route)));
        failures.emplace_back(std::string(route_name(route)), std::move(sent).error());
    }
    co_return SendOutcome(std::move(failures));
}

}  // namespace vortell::alerts
