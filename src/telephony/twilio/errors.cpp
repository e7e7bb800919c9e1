/*
 * Turns failures of Twilio REST requests into `AppError` values with translated messages.
 * `classify` takes an HTTP error answer, builds one detail text from the body, then picks the
 * error code through a fixed chain of tests in which the first match wins. `net_err` covers
 * requests that got no HTTP answer, and the two `unexpected_` functions cover answers that could
 * not be read. The SID helpers stand apart from this and only look at text. There is no shared
 * mutable state, so call order does not matter.
 */
#include "telephony/twilio/errors.h"

#include <optional>

#include "core/ascii.h"
#include "core/json.h"
#include "core/util.h"

namespace vortell::telephony::twilio {

namespace {

using i18n::Text;

constexpr Text kNotConnected{"Contul Twilio nu este conectat. Conectează-l în Numere și SIP.",
                             "The Twilio account isn't connected. Connect it in Numbers & SIP.",
                             "L'account Twilio non è collegato. Collegalo da Numeri e SIP.",
                             "La cuenta de Twilio no está conectada. Conéctala desde Números y SIP."};
constexpr Text kNotConnectedShort{"Contul Twilio nu este conectat.", "The Twilio account isn't connected.",
                                  "L'account Twilio non è collegato.", "La cuenta de Twilio no está conectada."};
constexpr Text kTimeout{"Twilio nu a răspuns la timp. Verifică conexiunea la internet.",
                        "Twilio didn't respond in time. Check your internet connection.",
                        "Twilio non ha risposto in tempo. Controlla la connessione a internet.",
                        "Twilio no ha respondido a tiempo. Comprueba la conexión a internet."};
constexpr Text kNetwork{"Nu pot contacta Twilio: {}", "Couldn't reach Twilio: {}", "Impossibile raggiungere Twilio: {}",
                        "No se ha podido contactar con Twilio: {}"};
constexpr Text kUnauthorized{
    "Twilio refuză accesul ({}): contul poate fi suspendat sau fără credit, ori Account SID / Auth Token s-au schimbat.",
    "Twilio is refusing access ({}): the account may be suspended or out of credit, or the Account SID / Auth Token changed.",
    "Twilio rifiuta l'accesso ({}): l'account potrebbe essere sospeso o senza credito, oppure Account SID / Auth Token sono cambiati.",
    "Twilio rechaza el acceso ({}): puede que la cuenta esté suspendida o sin crédito, o que el Account SID / Auth Token hayan cambiado."};
constexpr Text kSuspended{
    "Contul Twilio este suspendat sau fără credit ({}). Alimentează sau reactivează contul în consola Twilio.",
    "The Twilio account is suspended or out of credit ({}). Top up or reactivate the account in the Twilio console.",
    "L'account Twilio è sospeso o senza credito ({}). Ricarica o riattiva l'account nella console di Twilio.",
    "La cuenta de Twilio está suspendida o sin crédito ({}). Recarga o reactiva la cuenta en la consola de Twilio."};
// The placeholders are filled by position, the label first and then the detail, so each
// translation must keep that order. The same holds for `kProvider` and `kUnexpected`.
constexpr Text kNotFound{"{}: nu există în contul Twilio ({}).", "{}: not found in the Twilio account ({}).",
                         "{}: non trovato nell'account Twilio ({}).", "{}: no se encuentra en la cuenta de Twilio ({})."};
constexpr Text kProvider{"{}: Twilio a răspuns cu o eroare: {}", "{}: Twilio returned an error: {}",
                         "{}: Twilio ha restituito un errore: {}", "{}: Twilio ha devuelto un error: {}"};
constexpr Text kCodeDetail{"{} (cod Twilio {})", "{} (Twilio code {})", "{} (codice Twilio {})", "{} (código de Twilio {})"};
constexpr Text kUnexpected{"{}: răspuns Twilio neașteptat: {}", "{}: unexpected Twilio response: {}",
                           "{}: risposta di Twilio inattesa: {}", "{}: respuesta de Twilio inesperada: {}"};
constexpr Text kUnexpectedVoice{"Răspuns Twilio neașteptat: {}", "Unexpected Twilio response: {}",
                                "Risposta di Twilio inattesa: {}", "Respuesta de Twilio inesperada: {}"};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Narrows the view without copying, so the result points into the caller's text and must not
// outlive it. A text of nothing but whitespace gives an empty view.
std::string_view trim_ws(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

bool valid_account_sid(std::string_view text) {
    // The size test comes first and fixes the digit count: 34 characters less the two of "AC"
    // leave exactly 32 for the loop. The prefix must be upper case, while the digits may be either
    // case.
    if (text.size() != 34 || !text.starts_with("AC")) return false;
    for (char c : text.substr(2))
        if (!is_hex(c)) return false;
    return true;
}

AppError not_connected() { return AppError::make(ErrorCode::missing_key, i18n::Phrase(kNotConnected)); }
std::string not_connected_short() { return kNotConnectedShort.str(); }

AppError suspended_error(std::string_view detail) {
    return AppError::make(ErrorCode::no_credit, i18n::Phrase(kSuspended, detail));
}

AppError classify(std::uint16_t status, std::string_view body, std::string_view label) {
    // Code and message are read independently, so either may be missing. A body that is not JSON,
    // or not an object, leaves both empty, and the answer is then judged by its status alone.
    std::optional<std::int64_t> code;
    std::optional<std::string> message;
    const auto parsed = json::parse_or_discarded(body);
    if (!parsed.is_discarded() && parsed.is_object()) {
        if (auto it = parsed.find("code"); it != parsed.end() && it->is_number_integer()) {
            // A value beyond the signed 64-bit range reads as unsigned: no code then.
            if (it->is_number_unsigned()) {
                // The JSON parser stores non-negative integers as unsigned, so an ordinary code
                // such as 20404 takes this branch and only negative ones reach the other.
                const auto u = it->get<std::uint64_t>();
                if (u <= static_cast<std::uint64_t>(INT64_MAX)) code = static_cast<std::int64_t>(u);
            } else {
                code = it->get<std::int64_t>();
            }
        }
        if (auto it = parsed.find("message"); it != parsed.end() && it->is_string())
            message = it->get<std::string>();
    }
    std::string detail;
    if (message) {
        // With status 404, message "Not found" and code 20404, the English detail becomes "Not
        // found (Twilio code 20404)". `Provisioner::domain` searches error messages for a code, so
        // the number has to stay in this text.
        detail = std::string(trim_ws(*message));
        if (code) detail = i18n::format(kCodeDetail, detail, *code);
    } else {
        detail = "HTTP " + std::to_string(status);
    }
    // Only Twilio's own message is searched. Without one the text is empty and matches none of the
    // words below, leaving the numeric code and the status to decide.
    const std::string lower = ascii::to_lower(message.value_or(""));
    const bool says_suspended = lower.find("suspended") != std::string::npos ||
                                lower.find("not active") != std::string::npos ||
                                lower.find("inactive") != std::string::npos || lower.find("closed") != std::string::npos;
    const bool suspended_code = code && (*code == 10001 || *code == 20005);
    // Has to run before the 401 and 403 test: a 403 whose message says "Account suspended" should
    // read as `no_credit`, not as `unauthorized`. The status range keeps a 503 that mentions
    // "inactive" out of here; it ends as `provider`.
    if ((suspended_code || says_suspended) && status >= 400 && status <= 499) return suspended_error(detail);
    // This message carries only the status, so Twilio's detail is not shown for these two.
    if (status == 401 || status == 403)
        return AppError::make(ErrorCode::unauthorized, i18n::Phrase(kUnauthorized, status));
    if (status == 402) return suspended_error(detail);
    if (status == 404) return AppError::make(ErrorCode::not_found, i18n::Phrase(kNotFound, label, detail));
    return AppError::make(ErrorCode::provider, i18n::Phrase(kProvider, label, detail));
}

AppError net_err(const platform::http::Error& error) {
    // A time-out has a fixed text, while other transport failures pass on the HTTP client's own
    // message.
    if (error.kind == platform::http::ErrorKind::timeout) return AppError::make(ErrorCode::timeout, i18n::Phrase(kTimeout));
    return AppError::make(ErrorCode::network, i18n::Phrase(kNetwork, error.message));
}

AppError unexpected_answer(std::string_view label, std::string_view detail) {
    return AppError::make(ErrorCode::provider, i18n::Phrase(kUnexpected, label, detail));
}

AppError unexpected_voice_answer(std::string_view detail) {
    return AppError::make(ErrorCode::provider, i18n::Phrase(kUnexpectedVoice, detail));
}


std::string mask_sid(std::string_view text) {
    // Up to 8 characters the first and last four would meet or overlap, so nothing would be hidden
    // by the cut. For example "AC0123456789" becomes "AC01…6789". Lengths are counted in bytes.
    if (text.size() <= 8) return std::string(text);
    return std::string(text.substr(0, 4)) + "\u2026" + std::string(text.substr(text.size() - 4));
}

}  // namespace vortell::telephony::twilio
