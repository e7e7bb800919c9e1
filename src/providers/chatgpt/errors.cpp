/*
 * Turns a failed answer from the ChatGPT plan into an AppError with a message in four languages.
 * http_error reads the fields of the JSON body and lets code_error choose the text by error code;
 * without a known code it goes by the HTTP status. For a usage limit, reset_hint works out when
 * the limit ends and local_time writes that moment for the user. The current time is passed in by
 * the caller and no state is kept between calls; the configured time zone is the one outside
 * setting that affects the text.
 */
#include "providers/chatgpt/errors.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/i18n.h"
#include "core/json.h"
#include "core/timezone.h"
#include "core/util.h"
#include "providers/chatgpt/account.h"
#include "providers/chatgpt/texts_impl.h"
#include "providers/conversation.h"
#include "providers/http.h"

namespace vortell::providers::chatgpt::errors {
namespace {

using i18n::Text;

// Two different codes lead here, because the remedy is the same: reconnect and grant the
// permission.
constexpr Text kScopeNotAuthorized{
    "Permisiunea dată lui Vortell nu acoperă această operație. Reconectează-te cu ChatGPT și permite "
    "folosirea abonamentului.",
    "The permission granted to Vortell doesn't cover this operation. Reconnect with ChatGPT and allow use of "
    "the plan.",
    "Il permesso concesso a Vortell non copre questa operazione. Ricollegati con ChatGPT e consenti l'uso "
    "dell'abbonamento.",
    "El permiso concedido a Vortell no cubre esta operación. Vuelve a conectarte con ChatGPT y permite el uso "
    "de la suscripción."};
constexpr Text kInvalidUser{
    "OpenAI nu a putut valida contul ChatGPT conectat. Reconectează-te cu ChatGPT în Furnizori cloud.",
    "OpenAI couldn't validate the connected ChatGPT account. Reconnect with ChatGPT in Cloud providers.",
    "OpenAI non ha potuto convalidare l'account ChatGPT collegato. Ricollegati con ChatGPT in Fornitori cloud.",
    "OpenAI no pudo validar la cuenta de ChatGPT conectada. Vuelve a conectarte con ChatGPT en Proveedores en "
    "la nube."};
constexpr Text kNotEligible{
    "Abonamentul tău ChatGPT nu include folosirea în aplicații (e nevoie de ChatGPT Plus sau Pro) sau "
    "politica spațiului de lucru ori a contului nu o permite. Folosește o cheie API OpenAI pentru acest agent.",
    "Your ChatGPT plan doesn't include using it in apps (ChatGPT Plus or Pro is needed), or the workspace or "
    "account policy doesn't allow it. Use an OpenAI API key for this agent.",
    "Il tuo abbonamento ChatGPT non include l'uso nelle app (serve ChatGPT Plus o Pro), oppure la politica "
    "dello spazio di lavoro o dell'account non lo consente. Usa una chiave API OpenAI per questo agente.",
    "Tu suscripción de ChatGPT no incluye el uso en aplicaciones (se necesita ChatGPT Plus o Pro), o la "
    "política del espacio de trabajo o de la cuenta no lo permite. Usa una clave API de OpenAI para este "
    "agente."};
// A temporary failure of the check, reported as a provider error and not as unauthorized, so it is
// kept apart from a plan that lacks the right.
constexpr Text kPlanCheckUnavailable{
    "OpenAI nu poate verifica acum abonamentul ChatGPT (indisponibil temporar). Încearcă din nou în curând.",
    "OpenAI can't check the ChatGPT plan right now (temporarily unavailable). Try again shortly.",
    "OpenAI non può verificare ora l'abbonamento ChatGPT (temporaneamente non disponibile). Riprova tra poco.",
    "OpenAI no puede comprobar ahora la suscripción de ChatGPT (no disponible temporalmente). Inténtalo de "
    "nuevo en breve."};
constexpr Text kRouteNotSupported{
    "OpenAI nu permite această operație prin abonamentul ChatGPT (doar răspunsuri text prin Responses API).",
    "OpenAI doesn't support this operation through the ChatGPT plan (only text responses via the Responses "
    "API).",
    "OpenAI non supporta questa operazione tramite l'abbonamento ChatGPT (solo risposte di testo tramite la "
    "Responses API).",
    "OpenAI no admite esta operación mediante la suscripción de ChatGPT (solo respuestas de texto mediante la "
    "Responses API)."};
// The placeholder takes either the quoted parameter name or the general kAnOption wording.
constexpr Text kUnsupportedCapability{
    "Abonamentul ChatGPT nu acceptă {} în această cerere. Alege alt model pentru „Gândește” sau folosește o "
    "cheie API OpenAI.",
    "The ChatGPT plan doesn't support {} in this request. Choose another model for “Thinks” or use an OpenAI "
    "API key.",
    "L'abbonamento ChatGPT non supporta {} in questa richiesta. Scegli un altro modello per «Pensa» o usa una "
    "chiave API OpenAI.",
    "La suscripción de ChatGPT no admite {} en esta solicitud. Elige otro modelo para «Piensa» o usa una "
    "clave API de OpenAI."};
// A phrase of its own, so the name gets the quotation marks of the language in which the message
// is shown.
constexpr Text kQuoted{"„{}”", "“{}”", "«{}»", "«{}»"};
constexpr Text kAnOption{"o opțiune folosită", "an option used", "un'opzione usata", "una opción usada"};
// The first placeholder is the reset sentence and follows the full stop directly; the second is
// the hint from manage(). Keep both, in this order, in every language.
constexpr Text kUsageLimit{
    "Ai atins limita de utilizare a abonamentului ChatGPT (a abonamentului sau cea setată pentru Vortell).{} "
    "{} Dacă agentul are „Rezervă locală”, continuă pe modelul local.",
    "You've reached the ChatGPT plan usage limit (the plan's or the one set for Vortell).{} {} If the agent "
    "has “Local fallback”, it continues on the local LLM.",
    "Hai raggiunto il limite di utilizzo dell'abbonamento ChatGPT (quello dell'abbonamento o quello impostato "
    "per Vortell).{} {} Se l'agente ha «Riserva locale», continua sul modello locale.",
    "Has alcanzado el límite de uso de la suscripción de ChatGPT (el de la suscripción o el fijado para "
    "Vortell).{} {} Si el agente tiene «Reserva local», continúa con el modelo local."};
// Starts with a blank because it is inserted right after a full stop. When the time is unknown an
// empty phrase takes its place and no double blank appears.
constexpr Text kResetsAt{" Limita se resetează la {}.", " The limit resets at {}.", " Il limite si azzera alle {}.",
                         " El límite se restablece a las {}."};
// Has a single placeholder, for manage(). The reset time is not shown for this limit, even if the
// answer carried one.
constexpr Text kWorkspaceLimit{
    "Ai atins limita individuală setată de administratorul spațiului tău de lucru ChatGPT. Cere-i s-o "
    "mărească sau așteaptă resetarea. {}",
    "You've reached the individual limit set by your ChatGPT workspace admin. Ask them to raise it or wait for "
    "the reset. {}",
    "Hai raggiunto il limite individuale impostato dall'amministratore del tuo spazio di lavoro ChatGPT. "
    "Chiedigli di aumentarlo o attendi l'azzeramento. {}",
    "Has alcanzado el límite individual fijado por el administrador de tu espacio de trabajo de ChatGPT. Pídele "
    "que lo aumente o espera al restablecimiento. {}"};
constexpr Text kManage{"Vezi și gestionează consumul în ChatGPT → Setări → Utilizare ({}).",
                       "See and manage usage in ChatGPT → Settings → Usage ({}).",
                       "Vedi e gestisci l'utilizzo in ChatGPT → Impostazioni → Utilizzo ({}).",
                       "Consulta y gestiona el uso en ChatGPT → Configuración → Uso ({})."};
constexpr Text kSession401{
    "OpenAI nu a acceptat sesiunea ChatGPT (401). Reconectează-te cu ChatGPT în Furnizori cloud.",
    "OpenAI didn't accept the ChatGPT session (401). Reconnect with ChatGPT in Cloud providers.",
    "OpenAI non ha accettato la sessione ChatGPT (401). Ricollegati con ChatGPT in Fornitori cloud.",
    "OpenAI no aceptó la sesión de ChatGPT (401). Vuelve a conectarte con ChatGPT en Proveedores en la nube."};
constexpr Text kRefused403{
    "OpenAI a refuzat folosirea abonamentului ChatGPT (403): o politică sau o permisiune (de exemplu regiunea) "
    "nu o permite.",
    "OpenAI refused use of the ChatGPT plan (403): a policy or permission (e.g. the region) doesn't allow it.",
    "OpenAI ha rifiutato l'uso dell'abbonamento ChatGPT (403): una politica o un permesso (ad es. la regione) "
    "non lo consente.",
    "OpenAI rechazó el uso de la suscripción de ChatGPT (403): una política o un permiso (p. ej., la región) no "
    "lo permite."};
constexpr Text kUnavailable503{
    "Folosirea abonamentului ChatGPT nu este disponibilă acum (503). Încearcă din nou în curând.",
    "Using the ChatGPT plan isn't available right now (503). Try again shortly.",
    "L'uso dell'abbonamento ChatGPT non è disponibile ora (503). Riprova tra poco.",
    "El uso de la suscripción de ChatGPT no está disponible ahora (503). Inténtalo de nuevo en breve."};
// Appended to the end of a finished message, hence the leading blank.
constexpr Text kRequest{" (cerere {})", " (request {})", " (richiesta {})", " (solicitud {})"};

// One millisecond short of 20 hours. Up to this distance a reset is shown as a bare hour, which
// can't be confused with the same hour a day later.
constexpr std::int64_t kNearMs = 71'999'999;
// Year 10000: beyond it a moment has no four-digit year.
constexpr std::int64_t kLastDateMs = 253'402'300'800'000;

// Returns the first pointer that yields a string, so the order of the list is the order of
// preference.
std::optional<std::string> text_at(const json::Value& v, std::initializer_list<const char*> pointers) {
    for (const char* p : pointers)
        if (auto s = providers::string_at(v, p)) return s;
    return std::nullopt;
}

// Takes the first pointer that holds an integer fitting in int64. Strings, fractions and larger
// values are passed over and the next pointer is tried.
std::optional<std::int64_t> int_at(const json::Value& v, std::initializer_list<const char*> pointers) {
    for (const char* p : pointers) {
        const auto& x = providers::at_pointer(v, p);
        if (x.is_number_integer() && !x.is_number_unsigned()) return x.get<std::int64_t>();
        if (x.is_number_unsigned() &&
            x.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(x.get<std::uint64_t>());
    }
    return std::nullopt;
}

// `base` + `seconds` × 1000, or none when that leaves the range of a moment in ms.
std::optional<std::int64_t> add_seconds(std::int64_t base, std::int64_t seconds) {
    // Half of the int64 range, in seconds. Each of the two terms may use at most one half, so
    // neither the multiplication nor the sum can overflow.
    constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000 / 2;
    if (seconds > kMaxSeconds || seconds < -kMaxSeconds) return std::nullopt;
    if (base > kMaxSeconds * 1000 || base < -kMaxSeconds * 1000) return std::nullopt;
    return base + seconds * 1000;
}

// Cuts everything up to and including "://" for display; a URL without it is returned whole.
std::string usage_page_without_scheme() {
    std::string_view url = kUsageUrl;
    if (auto at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
    return std::string(url);
}

}  // namespace

// A body that isn't JSON, such as an HTML page or empty text, gives fields that are all empty, and
// http_error then goes by the status.
BodyFields parse_body(std::string_view body) {
    BodyFields out;
    auto parsed = json::parse(body);
    if (!parsed) return out;
    // The nested error object is preferred over the same field at the top level.
    out.code = text_at(*parsed, {"/error/code", "/code"});
    out.param = text_at(*parsed, {"/error/param", "/param"});
    out.message = text_at(*parsed, {"/error/message", "/detail", "/message"});
    return out;
}

i18n::Phrase manage() { return i18n::Phrase(kManage, usage_page_without_scheme()); }

// Gives "HH:MM" for a near moment and "DD.MM.YYYY HH:MM" otherwise, or a dash when the moment is
// out of range. A moment already past counts as near.
std::string local_time(std::int64_t at_ms, std::int64_t now_ms) {
    // The range is limited before the subtraction below, which also keeps a huge value from a
    // server out of the date formatting.
    if (at_ms <= -kLastDateMs || at_ms >= kLastDateMs) return "—";
    // "YYYY-MM-DD HH:MM"
    const std::string t = util::format_local_datetime(at_ms, timezone::effective().offset_min(at_ms));
    // The cuts below rely on a date of at least ten characters followed by a blank; any other
    // shape ends in the dash.
    const auto blank = t.find(' ');
    if (blank == std::string::npos || blank < 10) return "—";
    const std::string hm = t.substr(blank + 1);
    if (at_ms - now_ms <= kNearMs) return hm;
    const std::string date = t.substr(0, blank);  // year may have more than four digits before a "-"
    // The dashes are searched from the end, so a longer year or one with a minus sign stays whole.
    // In "2025-03-09" they are at 7 and 4, which gives "09", "03" and "2025", joined as
    // "09.03.2025".
    const auto dash2 = date.rfind('-');
    const auto dash1 = date.rfind('-', dash2 - 1);
    return date.substr(dash2 + 1) + "." + date.substr(dash1 + 1, dash2 - dash1 - 1) + "." + date.substr(0, dash1) +
           " " + hm;
}

// Finds the moment a limit ends, in milliseconds: first the Retry-After header, then an absolute
// time in the body, then a delay in the body. Returns none if nothing usable is found.
std::optional<std::int64_t> reset_hint(const std::optional<std::string>& retry_after, std::string_view body,
                                       std::int64_t now_ms) {
    if (retry_after) {
        std::string_view t = util::trim(*retry_after);
        std::string_view digits = t;
        bool negative = false;
        // The sign is taken off by hand because std::from_chars does not accept a leading '+'.
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        std::int64_t n = 0;
        // Retry-After may also be an HTTP date. That fails this test and the body is used instead.
        const bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (all_digits) {
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            // A number too long for int64, or one add_seconds refuses, is also dropped in favour
            // of the body. "120" received at 1'000'000 ms gives 1'120'000 ms.
            if (ec == std::errc() && end == digits.data() + digits.size())
                if (auto at = add_seconds(now_ms, negative ? -n : n)) return at;
        }
    }
    auto parsed = json::parse(body);
    if (!parsed) return std::nullopt;
    // resets_at is in seconds since 1970, so it is added to zero. If it is present but out of
    // range, the result is none and the delay is not tried.
    if (auto at = int_at(*parsed, {"/error/resets_at", "/resets_at"})) return add_seconds(0, *at);
    if (auto in = int_at(*parsed, {"/error/resets_in_seconds", "/resets_in_seconds"})) return add_seconds(now_ms, *in);
    return std::nullopt;
}

// Maps a known error code to its message, or returns none so that http_error can fall back on the
// status. param is used only for the unsupported capability and the times only for the usage
// limit.
std::optional<AppError> code_error(std::string_view code, const std::optional<std::string>& param,
                                   std::optional<std::int64_t> reset_at_ms, std::int64_t now_ms) {
    using i18n::Phrase;
    auto make = [](ErrorCode c, Phrase m) { return std::optional<AppError>(AppError::make(c, std::move(m))); };
    if (code == "chatpass_v2_scope_not_authorized" || code == "chatpass_v2_invalid_authorization_context")
        return make(ErrorCode::unauthorized, Phrase(kScopeNotAuthorized));
    if (code == "subscription_sharing_invalid_user") return make(ErrorCode::unauthorized, Phrase(kInvalidUser));
    if (code == "subscription_sharing_user_not_eligible") return make(ErrorCode::unauthorized, Phrase(kNotEligible));
    if (code == "subscription_sharing_user_unavailable" || code == "subscription_sharing_usage_unavailable")
        return make(ErrorCode::provider, Phrase(kPlanCheckUnavailable));
    if (code == "subscription_sharing_route_not_supported") return make(ErrorCode::provider, Phrase(kRouteNotSupported));
    if (code == "subscription_sharing_unsupported_capability") {
        // An empty parameter name is treated as a missing one, which avoids an empty pair of
        // quotes in the message.
        const Phrase what = param && !param->empty() ? Phrase(kQuoted, *param) : Phrase(kAnOption);
        return make(ErrorCode::provider, Phrase(kUnsupportedCapability, what));
    }
    if (code == "subscription_sharing_usage_limit_exceeded") {
        // The time is formatted here once, in the user's time zone, and the same text goes into
        // all languages.
        const Phrase reset = reset_at_ms ? Phrase(kResetsAt, local_time(*reset_at_ms, now_ms)) : Phrase();
        return make(ErrorCode::provider, Phrase(kUsageLimit, reset, manage()));
    }
    if (code == "subscription_sharing_workspace_individual_usage_limit_exceeded")
        return make(ErrorCode::provider, Phrase(kWorkspaceLimit, manage()));
    return std::nullopt;
}

// The code in the body takes precedence over the status, since it names the cause more precisely:
// a 403 with a known usage-limit code is reported as a limit and not as a refused policy.
AppError http_error(std::uint16_t status, std::string_view body, const std::optional<std::string>& retry_after,
                    const std::optional<std::string>& request_id, std::int64_t now_ms) {
    using i18n::Phrase;
    const BodyFields f = parse_body(body);
    // The request's id ends the message, in each language.
    auto with_request = [&](AppError e) {
        // Adds to the phrase and not to a finished string, so the message stays available in each
        // language.
        if (request_id) e.reword(e.said().then(Phrase(kRequest, *request_id)));
        return e;
    };
    if (f.code) {
        // An unknown code is not an error; control simply continues with the status below.
        if (auto e = code_error(*f.code, f.param, reset_hint(retry_after, body, now_ms), now_ms)) return with_request(*e);
    }
    // Only the messages chosen by status carry the service's own text. Those chosen by code return
    // earlier and leave it out.
    const Phrase detail = f.message ? Phrase(texts::kDetails, *f.message) : Phrase();
    AppError e;
    switch (status) {
        // 401 and 403 are both reported as unauthorized, but with different texts: the first asks
        // for a new sign-in, the second points to a policy or permission that signing in again may
        // not change.
        case 401: e = AppError::make(ErrorCode::unauthorized, Phrase(kSession401).then(detail)); break;
        case 403: e = AppError::make(ErrorCode::unauthorized, Phrase(kRefused403).then(detail)); break;
        case 503: e = AppError::make(ErrorCode::provider, Phrase(kUnavailable503).then(detail)); break;
        // The remaining statuses use the shared HTTP error text, which gets the raw body, so
        // detail is not added here.
        default: e = http::status_error("ChatGPT", status, body); break;
    }
    return with_request(std::move(e));
}

}  // namespace vortell::providers::chatgpt::errors
