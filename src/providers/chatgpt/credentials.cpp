// The token set of the account: its cache, the token endpoint, the freshness rule and the one
// serialised refresh.
#include <charconv>
#include <exception>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/i18n.h"
#include "core/util.h"
#include "platform/runtime/channel.h"
#include "providers/conversation.h"
#include "providers/chatgpt/account.h"
#include "providers/chatgpt/log_impl.h"
#include "providers/chatgpt/texts_impl.h"
#include "providers/chatgpt/token_impl.h"

namespace vortell::providers::chatgpt {
namespace {

namespace asio = boost::asio;
using i18n::Text;

// Shown when the token endpoint answers a refresh with one of the codes that end the session, such
// as invalid_grant. refresh_serialized uses the same phrase for the reconnect mark and for the
// returned error.
constexpr Text kSessionExpired{
    "Sesiunea ChatGPT a expirat sau a fost revocată. Reconectează-te cu ChatGPT în Furnizori cloud.",
    "The ChatGPT session expired or was revoked. Reconnect with ChatGPT in Cloud providers.",
    "La sessione ChatGPT è scaduta o è stata revocata. Ricollegati con ChatGPT in Fornitori cloud.",
    "La sesión de ChatGPT ha caducado o se ha revocado. Vuelve a conectarte con ChatGPT en Proveedores en la "
    "nube."};
// Used for invalid_client alone, where the client registration itself is refused and not just the
// token set. The service's own detail, if there is one, is added to the returned error but not to
// the reconnect mark.
constexpr Text kRegistrationGone{
    "Înregistrarea Vortell la ChatGPT nu mai este valabilă (a fost deconectat din ChatGPT?). Conectează-te "
    "din nou.",
    "Vortell's registration with ChatGPT is no longer valid (was it disconnected in ChatGPT?). Connect again.",
    "La registrazione di Vortell presso ChatGPT non è più valida (è stato scollegato in ChatGPT?). Collegati "
    "di nuovo.",
    "El registro de Vortell en ChatGPT ya no es válido (¿se desconectó en ChatGPT?). Vuelve a conectarte."};
// The first placeholder takes the refusal code. The second takes the detail, which arrives with
// its own leading space or as an empty string, so the format has no blank before it.
constexpr Text kRefreshRefused{"OpenAI a refuzat reîmprospătarea sesiunii ChatGPT ({}).{}",
                               "OpenAI refused to refresh the ChatGPT session ({}).{}",
                               "OpenAI ha rifiutato di rinnovare la sessione ChatGPT ({}).{}",
                               "OpenAI rechazó renovar la sesión de ChatGPT ({}).{}"};
// Covers a 2xx answer that read_token_response rejects. A body that broke off while being read
// ends here too, because it is handled as empty text.
constexpr Text kInvalidAuthAnswer{"OpenAI a trimis un răspuns de autentificare nevalid.",
                                  "OpenAI sent an invalid authentication response.",
                                  "OpenAI ha inviato una risposta di autenticazione non valida.",
                                  "OpenAI envió una respuesta de autenticación no válida."};
// The answer was well formed but its access_token was missing or empty.
constexpr Text kNoNewToken{"OpenAI nu a trimis un token nou.", "OpenAI didn't return a new token.",
                           "OpenAI non ha restituito un nuovo token.", "OpenAI no devolvió un token nuevo."};
// Filled with the exception text when the refresh task throws, or with "cancelled" when the lock
// or the result channel yields nothing.
constexpr Text kRefreshTaskFailed{"reîmprospătarea sesiunii ChatGPT a eșuat: {}",
                                  "refreshing the ChatGPT session failed: {}",
                                  "il rinnovo della sessione ChatGPT non è riuscito: {}",
                                  "la renovación de la sesión de ChatGPT falló: {}"};
// The service rotates the refresh token: a set the keyring did not take is lost at the next start
// and the account then has to sign in again. The owner is told instead of finding out later.
constexpr Text kRotatedNotSaved{
    "Sesiunea ChatGPT reînnoită nu a putut fi salvată în keyring ({}). Funcționează până închizi Vortell; "
    "deblochează keyring-ul sistemului, altfel va trebui să te reconectezi după repornire.",
    "The renewed ChatGPT session couldn't be saved in the keyring ({}). It works until you close Vortell; "
    "unlock the system keyring, or you'll have to reconnect after a restart.",
    "La sessione ChatGPT rinnovata non è stata salvata nel portachiavi ({}). Funziona finché chiudi Vortell; "
    "sblocca il portachiavi di sistema, altrimenti dovrai ricollegarti dopo il riavvio.",
    "La sesión de ChatGPT renovada no se pudo guardar en el llavero ({}). Funciona hasta que cierres Vortell; "
    "desbloquea el llavero del sistema o tendrás que volver a conectarte tras reiniciar."};

// A token with less than three minutes left is due for renewal, so a request that starts now does
// not carry one about to lapse.
constexpr std::int64_t kRenewBeforeMs = 180'000;
// One hour, assumed when the answer has no expires_in.
constexpr std::int64_t kDefaultLifetimeMs = 3'600'000;
// Upper limit for one token request. refresh_serialized holds the refresh lock during that
// request, so this also bounds how long other callers queue behind it.
constexpr auto kTokenRequestLimit = std::chrono::seconds(30);

// Compares characters directly, so the result does not depend on the locale, and bytes above 127
// are simply not spaces, whereas std::isspace has undefined behaviour for a negative char.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from 1 March, so January and February belong to the year before and the
    // leap day falls at the very end of a year.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. Division truncates toward zero, so a negative year is
    // shifted by 399 first to round down.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // With March as month 0, (153 * month + 2) / 5 gives the days before that month without a
    // table. January is month 10: 1532 / 5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the count from 0000-03-01 to 1970-01-01. For 1970-01-01 the shifted year is 1969,
    // era 4, yoe 369 and doy 306, so doe is 135080 and 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads exactly n decimal digits starting at position at. It fails on a short string or any other
// character, signs and blanks included, and writes out only on success.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// RFC 3339 date-time with an offset ("Z" or "+hh:mm"); fractions of a millisecond dropped.
std::optional<std::int64_t> rfc3339_ms(std::string_view s) {
    int y, mo, d, h, mi, sec;
    // The order of the tests matters: the length check comes before the first direct index, and 20
    // characters is the shortest valid form, "2024-03-01T00:00:00Z". With that length proven, the
    // fixed separators up to index 16 can be read without further checks.
    if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
        s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    // February is listed with 29 days; the leap test below rejects the 29th in ordinary years.
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // Second 60 is accepted for leap seconds. It carries over in the sum below, so 23:59:60 gives
    // the same moment as 00:00:00 of the next day.
    if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
        sec > 60)
        return std::nullopt;
    std::size_t at = 19;
    std::int64_t frac_ms = 0;
    if (at < s.size() && s[at] == '.') {
        ++at;
        const std::size_t start = at;
        // The weight goes 100, 10, 1 and then 0, so digits after the third are consumed but add
        // nothing: ".1239" gives 123 ms. A dot with no digit after it is rejected.
        int scale = 100;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
            frac_ms += (s[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start) return std::nullopt;
    }
    std::int64_t offset_min = 0;
    if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
        ++at;
    } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        int oh, om;
        // The hour digits are checked first, then the bound for the colon, so no index is read
        // past the end. "+0200" without a colon is refused.
        if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        offset_min = (s[at] == '-' ? -1 : 1) * (oh * 60 + om);
        at += 6;
    } else {
        return std::nullopt;
    }
    // Anything left after the offset makes the whole value invalid.
    if (at != s.size()) return std::nullopt;
    const std::int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    // The offset is subtracted because local time is UTC plus the offset. For
    // "2024-03-01T02:00:00+02:00" days is 19783, the two hours cancel out, and the result is
    // 1709251200 s, which is 2024-03-01T00:00:00Z.
    const std::int64_t seconds = days * 86'400 + h * 3'600 + mi * 60 + sec - offset_min * 60;
    return seconds * 1000 + frac_ms;
}

}  // namespace

// ---- plain helpers ----------------------------------------------------------------------------------

bool fresh(const Creds& c, std::int64_t now_ms) {
    // Expiry is tested first, so an earliest_refresh_at can't keep an expired token in use.
    if (now_ms >= c.expires_at) return false;
    if (c.expires_at - now_ms >= kRenewBeforeMs) return true;
    // Inside the last three minutes the token still counts as fresh while the service does not yet
    // want a refresh. With 120 s left and earliest_refresh_at 60 s ahead the token is used as it
    // is; a minute later it is renewed.
    return c.earliest_refresh_at && now_ms < *c.earliest_refresh_at;
}

// Accepts an RFC 3339 string or an integer in seconds or milliseconds, and returns milliseconds
// since 1970. Other JSON types, fractional numbers and null give none.
std::optional<std::int64_t> parse_time(const json::Value& value) {
    if (value.is_string()) return rfc3339_ms(value.get_ref<const std::string&>());
    // The JSON library reports unsigned numbers as integers too, so the signed and unsigned cases
    // have to be told apart explicitly.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        const std::int64_t n = value.get<std::int64_t>();
        // The size decides the unit: below 100'000'000'000 the number is taken as seconds.
        // 1'700'000'000 becomes 1'700'000'000'000, while 1'700'000'000'000 stays as it is. As
        // seconds the limit lies beyond the year 5000, as milliseconds in 1973.
        return n < 100'000'000'000 ? std::optional<std::int64_t>(n * 1000) : std::optional<std::int64_t>(n);
    }
    if (value.is_number_unsigned()) {
        const std::uint64_t n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        const auto s = static_cast<std::int64_t>(n);
        return s < 100'000'000'000 ? s * 1000 : s;
    }
    return std::nullopt;
}

// Builds an application/x-www-form-urlencoded body, keeping the order of the fields.
std::string form_encode(const FormFields& fields) {
    std::string out;
    auto put = [&out](std::string_view text) {
        const std::string enc = util::percent_encode(text);
        for (std::size_t i = 0; i < enc.size(); ++i) {
            // Form encoding writes a blank as '+', so each "%20" of the percent-encoded text is
            // replaced. Near the end compare sees fewer than three characters and just reports a
            // difference.
            if (enc.compare(i, 3, "%20") == 0) {
                out += '+';
                i += 2;
            } else {
                out += enc[i];
            }
        }
    };
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += '&';
        put(fields[i].first);
        out += '=';
        put(fields[i].second);
    }
    return out;
}

// Splits on runs of whitespace. Leading, trailing and repeated blanks produce no empty entries;
// order and duplicates are kept.
std::vector<std::string> split_scopes(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_ascii_space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_ascii_space(text[i])) ++i;
        if (i > start) out.emplace_back(text.substr(start, i - start));
    }
    return out;
}

// Missing fields stay empty and a null counts as missing, but one field of the wrong type rejects
// the whole answer. A missing access_token is not an error here; refresh_serialized checks for it.
std::optional<TokenResponse> read_token_response(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json::Value& v = *parsed;
    TokenResponse r;
    bool ok = true;
    auto text = [&](const char* key, std::optional<std::string>& out) {
        auto it = v.find(key);
        if (it == v.end() || it->is_null()) return;
        if (!it->is_string()) {
            ok = false;
            return;
        }
        out = it->get<std::string>();
    };
    text("access_token", r.access_token);
    text("refresh_token", r.refresh_token);
    text("id_token", r.id_token);
    text("scope", r.scope);
    if (auto it = v.find("expires_in"); it != v.end() && !it->is_null()) {
        // Fractions and values above the int64 range are refused, so the conversion below can't
        // wrap.
        if (it->is_number_integer() &&
            (!it->is_number_unsigned() ||
             it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
            r.expires_in = it->get<std::int64_t>();
        else
            ok = false;
    }
    // Kept as raw JSON, since it may be a string or a number; creds_from interprets it with
    // parse_time. An odd value here therefore doesn't reject the tokens.
    if (auto it = v.find("earliest_refresh_at"); it != v.end()) r.earliest_refresh_at = *it;
    if (!ok) return std::nullopt;
    return r;
}

// Builds the full set from an answer that may be partial. Refresh token and scopes fall back to
// the previous set; the access token and the times always come from this answer. Pass null for
// previous when there is no earlier set.
Creds creds_from(const TokenResponse& response, std::int64_t now_ms, const Creds* previous) {
    Creds c;
    c.access_token = response.access_token.value_or("");
    // An empty refresh token counts as absent. Overwriting the old one with it would leave nothing
    // to send at the next refresh.
    if (response.refresh_token && !response.refresh_token->empty()) c.refresh_token = *response.refresh_token;
    else if (previous) c.refresh_token = previous->refresh_token;
    // expires_in is a duration in seconds, turned into an absolute moment: 3600 received at
    // 1'000'000 ms gives 4'600'000 ms.
    c.expires_at = response.expires_in ? now_ms + *response.expires_in * 1000 : now_ms + kDefaultLifetimeMs;
    c.issued_at = now_ms;
    // A scope that is present but empty clears the list; only an absent one inherits the previous
    // scopes.
    if (response.scope) c.scopes = split_scopes(*response.scope);
    else if (previous) c.scopes = previous->scopes;
    if (response.earliest_refresh_at) c.earliest_refresh_at = parse_time(*response.earliest_refresh_at);
    return c;
}

// Has three outcomes: tokens, a TokenRefusal when the service names a reason, or a failure for
// transport errors, server errors and unreadable answers. Keeping refusals apart lets the caller
// decide by code whether the account must reconnect.
Task<std::variant<TokenResponse, TokenRefusal>> token_request(const Cx& cx, FormFields fields) {
    using Answer = std::variant<TokenResponse, TokenRefusal>;
    http::Request req{.method = http::Method::post, .url = cx.auth_base + "/api/accounts/oauth/token"};
    req.headers.push_back({"accept", "application/json"});
    // The body carries a code, a verifier or a refresh token: a redirect must never resend it to an
    // address we did not choose, and marking a header sensitive is what stops the client following.
    req.headers.push_back({"content-type", "application/x-www-form-urlencoded", true});
    req.body = form_encode(fields);
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTokenRequestLimit);
    auto sent = co_await cx.client.send(std::move(req));
    if (!sent) co_return fail(http::transport_error("OpenAI", sent.error));
    http::Response& res = *sent.response;
    auto read = co_await res.read_all(http::kMaxJsonBytes);
    const std::string body = read.error ? std::string() : read.data.value_or("");
    const std::uint16_t status = res.status();
    if (status < 200 || status > 299) {
        json::Value parsed;
        if (auto p = json::parse(body)) parsed = std::move(*p);
        std::optional<std::string> code;
        if (parsed.is_object()) {
            // The code is looked for as a plain "error" string, then inside an error object, then
            // as a top-level "code".
            if (auto e = parsed.find("error"); e != parsed.end() && e->is_string()) code = e->get<std::string>();
            else if (auto c = string_at(parsed, "/error/code")) code = std::move(c);
            else if (auto t = parsed.find("code"); t != parsed.end() && t->is_string()) code = t->get<std::string>();
        }
        // A 5xx is never treated as a refusal, even when it carries a code. A 503 with
        // "invalid_grant" in its body thus can't mark the account for reconnection.
        if (!code || status >= 500) co_return fail(http::status_error("OpenAI", status, body));
        std::optional<std::string> detail;
        // If error_description exists but is not a string, the detail stays empty; /error/message
        // is consulted only when the key is absent.
        if (parsed.contains("error_description")) {
            if (parsed["error_description"].is_string()) detail = parsed["error_description"].get<std::string>();
        } else {
            detail = string_at(parsed, "/error/message");
        }
        co_return Answer(TokenRefusal{std::move(*code), std::move(detail)});
    }
    auto response = read_token_response(body);
    if (!response) co_return fail(ErrorCode::provider, i18n::Phrase(kInvalidAuthAnswer));
    co_return Answer(std::move(*response));
}

// ---- the cache and the vault ------------------------------------------------------------------------

Result<std::optional<Creds>> ChatGptAuth::creds(const secrets::Secrets& vault) {
    {
        // The lock covers just the cache check and is released before the vault is read, so a slow
        // keyring doesn't block other users of the cache.
        std::lock_guard lock(creds_mu_);
        if (creds_loaded_) return creds_;
    }
    auto stored = vault.get(kCredsAccount);
    // A failed read leaves creds_loaded_ false, so the next call tries the vault again.
    if (!stored) return fail(std::move(stored.error()));
    std::optional<Creds> c;
    if (*stored) {
        // Stored text that can't be read as Creds counts as no credentials, and that result is
        // cached like any other.
        if (auto read = json::from_text<Creds>(**stored)) c = std::move(*read);
    }
    std::lock_guard lock(creds_mu_);
    // A store that raced this read wins: its value is newer than what was read.
    if (!creds_loaded_) {
        creds_loaded_ = true;
        creds_ = std::move(c);
    }
    return creds_;
}

// Updates the cache before the vault, so a new set works for this run even if the keyring refuses
// it. Passing none removes the entry.
Result<void> ChatGptAuth::store_creds(const secrets::Secrets& vault, const std::optional<Creds>& c) {
    {
        std::lock_guard lock(creds_mu_);
        creds_loaded_ = true;
        creds_ = c;
    }
    Result<void> written = c ? vault.set_many({{std::string(kCredsAccount), json::to_text(*c)}})
                             : vault.remove(kCredsAccount);
    if (written) {
        bool was_unsaved = false;
        {
            std::lock_guard lock(creds_mu_);
            // Reads and clears the flag in one step under the lock, so only one caller sees it
            // set. creds_mu_ is released before message_mu_ is taken; the two are not held
            // together here.
            was_unsaved = std::exchange(creds_unsaved_, false);
        }
        if (was_unsaved) {
            // The vault holds the current set again: the warning about it no longer applies.
            std::lock_guard lock(message_mu_);
            message_.reset();
        }
    }
    return written;
}

// Writes the registration and the tokens in one vault update. Unlike store_creds, the cache
// changes only after the write succeeded, so a failure leaves the account in memory as it was.
Result<void> ChatGptAuth::commit_account(const secrets::Secrets& vault, const Registration& r,
                                         const std::optional<Creds>& c) {
    secrets::SecretMap set{{std::string(kRegistrationAccount), json::to_text(r)}};
    std::vector<std::string> remove;
    if (c) set[std::string(kCredsAccount)] = json::to_text(*c);
    else remove.emplace_back(kCredsAccount);
    if (auto written = vault.update(set, remove); !written) return written;
    std::lock_guard lock(creds_mu_);
    creds_loaded_ = true;
    creds_ = c;
    creds_unsaved_ = false;
    return {};
}

// ---- tokens -------------------------------------------------------------------------------------------

Task<std::string> ChatGptAuth::access_token(const Cx& cx) {
    // The usual path: a fresh cached token is returned without any network traffic, otherwise the
    // token just read is passed to refresh as the stale one.
    auto c = creds(cx.secrets);
    if (!c) co_return fail(std::move(c.error()));
    if (!*c) co_return fail(not_connected());
    if (fresh(**c, now_ms())) co_return (*c)->access_token;
    auto renewing = refresh(cx, (*c)->access_token);
    auto renewed = co_await std::move(renewing);
    if (!renewed) co_return fail(std::move(renewed.error()));
    co_return renewed->access_token;
}

// Runs the refresh in a separate task and waits for its result on a channel. stale_token is the
// access token the caller no longer wants to use.
Task<Creds> ChatGptAuth::refresh(const Cx& cx, std::string stale_token) {
    auto ex = co_await asio::this_coro::executor;
    auto ends = runtime::channel<Result<Creds>>(ex);
    runtime::Sender<Result<Creds>>& tx = ends.first;
    // The lambda captures nothing and gets all it needs as parameters. Those are kept in the
    // coroutine frame, so the task can outlive this function, and self keeps the ChatGptAuth
    // object alive meanwhile.
    auto body = [](std::shared_ptr<ChatGptAuth> self, Cx cx, std::string stale,
                   runtime::Sender<Result<Creds>> out) -> asio::awaitable<void> {
        auto refreshing = self->refresh_serialized(std::move(cx), std::move(stale));
        auto got = co_await std::move(refreshing);
        out.send(std::move(got));
    };
    // Runs when the task ends. After an exception body has sent nothing, so the error is sent from
    // here and the waiting caller gets the reason.
    auto on_end = [failed = tx](std::exception_ptr e) {
        if (!e) return;
        std::string what = "unknown";
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            what = ex.what();
        } catch (...) {
        }
        failed.send(fail(ErrorCode::internal, i18n::Phrase(kRefreshTaskFailed, what)));
    };
    // Its own task: a caller that stops waiting (a call that ended) leaves the request running, and
    // the rotated set it brings is still stored.
    asio::co_spawn(ex, body(shared_from_this(), cx, std::move(stale_token), tx), std::move(on_end));
    // Drops this function's own sender. Only the task's copies remain, so the channel can close
    // when they are gone instead of leaving receive waiting.
    tx = {};
    auto got = co_await ends.second.receive();
    if (!got) co_return fail(ErrorCode::cancelled, i18n::Phrase(kRefreshTaskFailed, "cancelled"));
    co_return std::move(*got);
}

// Does the actual refresh, one at a time. The lock is held until the end, so the same refresh
// token is not sent twice in parallel.
Task<Creds> ChatGptAuth::refresh_serialized(Cx cx, std::string stale_token) {
    auto held = co_await refresh_lock_.lock();
    if (!held) co_return fail(ErrorCode::cancelled, i18n::Phrase(kRefreshTaskFailed, "cancelled"));
    // Read again after the wait for the lock, since another refresh may have replaced the set.
    auto c = creds(cx.secrets);
    if (!c) co_return fail(std::move(c.error()));
    if (!*c) co_return fail(not_connected());
    const Creds current = **c;
    // Two callers hold token A. The first one renews it to B; the second then finds B, which
    // differs from A and is fresh, and returns it without a request. If the stored token is still
    // the stale one, the refresh goes ahead even when its times look fresh.
    if (current.access_token != stale_token && fresh(current, now_ms())) co_return current;
    auto r = registration(cx.secrets);
    if (!r) co_return fail(std::move(r.error()));
    if (!*r || (*r)->client_id.empty()) co_return fail(not_connected());
    FormFields fields{{"grant_type", "refresh_token"},
                      {"client_id", (*r)->client_id},
                      {"refresh_token", current.refresh_token},
                      {"resource", std::string(kApiBase)}};
    auto requesting = token_request(cx, std::move(fields));
    auto answer = co_await std::move(requesting);
    if (!answer) co_return fail(std::move(answer.error()));
    if (auto* refusal = std::get_if<TokenRefusal>(&*answer)) {
        const std::string& code = refusal->code;
        if (code == "invalid_grant" || code == "token_expired" || code == "refresh_token_reused" ||
            code == "invalid_refresh_token" || code == "refresh_token_expired" ||
            code == "refresh_token_invalidated") {
            logger().warn("chatgpt: refresh respins ({}); e nevoie de reconectare", code);
            const i18n::Phrase why(kSessionExpired);
            mark_reconnect(cx.secrets, why, false);
            co_return fail(ErrorCode::unauthorized, why);
        }
        if (code == "invalid_client") {
            logger().warn("chatgpt: refresh respins (invalid_client)");
            const i18n::Phrase why(kRegistrationGone);
            mark_reconnect(cx.secrets, why, true);
            const i18n::Phrase full = refusal->detail ? why.then(i18n::Phrase(texts::kDetails, *refusal->detail)) : why;
            co_return fail(ErrorCode::unauthorized, full);
        }
        const std::string detail = refusal->detail ? " " + *refusal->detail : std::string();
        co_return fail(ErrorCode::provider, i18n::Phrase(kRefreshRefused, code, detail));
    }
    const auto& response = std::get<TokenResponse>(*answer);
    // Checked before anything is stored, so an answer without a token doesn't overwrite the
    // current set.
    if (!response.access_token || response.access_token->empty()) co_return fail(ErrorCode::provider, i18n::Phrase(kNoNewToken));
    Creds renewed = creds_from(response, now_ms(), &current);
    // A failed write is not a failed refresh: store_creds has already put the set in the cache, so
    // the caller still gets the token and the user gets a warning.
    if (auto stored = store_creds(cx.secrets, renewed); !stored) {
        logger().error("chatgpt: setul nou de token-uri nu a putut fi salvat în keyring: {}", stored.error().text());
        const i18n::Phrase text(kRotatedNotSaved, stored.error().said());
        {
            std::lock_guard lock(creds_mu_);
            // Remembered so that the next successful store_creds withdraws the warning.
            creds_unsaved_ = true;
        }
        set_message(text);
        notify();
    }
    co_return renewed;
}

}  // namespace vortell::providers::chatgpt
