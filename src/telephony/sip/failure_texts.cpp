/*
 * Turns a SIP stack failure or a registrar's status code into a phrase for the account's owner,
 * built from four-language templates. Stack failures go through `describe`, which picks a text by
 * `kind`; `explain_error` uses the same DNS and timeout texts on their own and hands the other
 * kinds to `transport_err`, which puts the description inside a connection-failure sentence.
 * Status codes take a separate path, where `explain_status` joins the number, the cleaned reason
 * and a text chosen by `explanation`. Nested texts are passed as phrases, not finished strings, so
 * the outer and inner parts can be put into the same language. Nothing here keeps mutable state,
 * so calls need no order.
 */
#include "telephony/sip/failure_texts.h"

#include "core/ascii.h"
#include "core/i18n.h"
#include "core/util.h"

namespace vortell::telephony::sip {
namespace {

// The languages come in the order Romanian, English, Italian, Spanish, as in every text below.
// Unlike the fragments further down, this is a full sentence with its own capital and full stop,
// so it can be shown alone.
constexpr i18n::Text kTimeout{"Serverul SIP nu a răspuns (timeout).", "The SIP server didn't respond (timeout).",
                              "Il server SIP non ha risposto (timeout).",
                              "El servidor SIP no ha respondido (timeout)."};
// The same in every language: a lookup's own words, and a status line.
constexpr i18n::Text kDns{"DNS: {}", "DNS: {}", "DNS: {}", "DNS: {}"};
// The three placeholders take the code, the reason and the explanation in that order. The closing
// full stop is here, so the explanations carry none.
constexpr i18n::Text kStatusLine{"{} {}: {}.", "{} {}: {}.", "{} {}: {}.", "{} {}: {}."};
constexpr i18n::Text kConnectionFailed{"Conexiunea la server a eșuat: {}", "Connection to the server failed: {}",
                                       "Connessione al server non riuscita: {}",
                                       "La conexión con el servidor ha fallado: {}"};

// This text and the four after it are lower-case fragments without a full stop, because they are
// read after the colon of `kConnectionFailed`.
constexpr i18n::Text kTransport{"mesajul nu a putut fi trimis", "the message couldn't be sent",
                                "impossibile inviare il messaggio", "no se ha podido enviar el mensaje"};
constexpr i18n::Text kStopped{"conexiunea SIP a fost oprită", "the SIP connection was stopped",
                              "la connessione SIP è stata interrotta", "la conexión SIP se ha detenido"};
constexpr i18n::Text kDialogEnded{"apelul s-a încheiat", "the call has ended", "la chiamata è terminata",
                                  "la llamada ha terminado"};
constexpr i18n::Text kCancelled{"cererea a fost anulată", "the request was cancelled", "la richiesta è stata annullata",
                                "la solicitud se ha cancelado"};
constexpr i18n::Text kInvalid{"cererea SIP nu a putut fi alcătuită", "the SIP request couldn't be built",
                              "impossibile comporre la richiesta SIP", "no se ha podido componer la solicitud SIP"};

constexpr i18n::Text kBadCredentials{"utilizatorul sau parola nu sunt acceptate",
                                     "the username or password wasn't accepted",
                                     "nome utente o password non accettati",
                                     "el nombre de usuario o la contraseña no se han aceptado"};
constexpr i18n::Text kForbidden{
    "serverul refuză contul (parolă greșită sau cont neautorizat pentru înregistrare)",
    "the server rejects the account (wrong password or account not allowed to register)",
    "il server rifiuta l'account (password errata o account non autorizzato alla registrazione)",
    "el servidor rechaza la cuenta (contraseña incorrecta o cuenta no autorizada para el registro)"};
constexpr i18n::Text kNoUser{"utilizatorul nu există pe server", "the user doesn't exist on the server",
                             "l'utente non esiste sul server", "el usuario no existe en el servidor"};
constexpr i18n::Text kTooBrief{"intervalul de înregistrare e prea scurt", "the registration interval is too short",
                               "l'intervallo di registrazione è troppo breve",
                               "el intervalo de registro es demasiado corto"};
constexpr i18n::Text kUnavailable{"serverul e indisponibil acum", "the server is unavailable right now",
                                  "il server non è disponibile al momento",
                                  "el servidor no está disponible en este momento"};
constexpr i18n::Text kUnexpected{"răspuns neașteptat de la server", "unexpected response from the server",
                                 "risposta inattesa dal server", "respuesta inesperada del servidor"};

// Returns a reference to one of the constants above, which live as long as the program, so it
// never dangles. The default makes the function total: a 500, for example, gets `kUnexpected`.
const i18n::Text& explanation(std::uint16_t code) {
    switch (code) {
        case 401:
        case 407: return kBadCredentials;
        case 403: return kForbidden;
        case 404: return kNoUser;
        case 423: return kTooBrief;
        case 480:
        case 503: return kUnavailable;
        default: return kUnexpected;
    }
}

}  // namespace

i18n::Phrase describe(const StackError& error) {
    using K = StackError::Kind;
    // There is no default case, so a compiler that checks enum switches can point out a newly
    // added kind; without a case it would fall through to the raw `text`.
    switch (error.kind) {
        case K::dns: return i18n::Phrase(kDns, error.text);
        case K::timeout: return i18n::Phrase(kTimeout);
        case K::transport: return i18n::Phrase(kTransport);
        case K::stopped: return i18n::Phrase(kStopped);
        case K::dialog_ended: return i18n::Phrase(kDialogEnded);
        case K::cancelled: return i18n::Phrase(kCancelled);
        case K::invalid: return i18n::Phrase(kInvalid);
        case K::other: break;
    }
    // Only `other` is meant to get here. Its text is used as it stands, in whatever language it
    // was written, since no translation exists for it.
    return i18n::Phrase::verbatim(error.text);
}

i18n::Phrase transport_err(const StackError& error) { return i18n::Phrase(kConnectionFailed, describe(error)); }

i18n::Phrase explain_error(const StackError& error) {
    // DNS and timeout already read as complete messages, so they skip the connection-failure
    // wrapper. A `stopped` error takes the default and reads "Connection to the server failed: the
    // SIP connection was stopped" in English.
    switch (error.kind) {
        case StackError::Kind::dns: return i18n::Phrase(kDns, error.text);
        case StackError::Kind::timeout: return i18n::Phrase(kTimeout);
        default: return transport_err(error);
    }
}

i18n::Phrase explain_status(std::uint16_t code, std::string_view status_text) {
    const std::string number = std::to_string(code);
    // The code is printed separately, so a leading copy must go or it would show twice. With 503
    // and "503 Service Unavailable" the loop leaves " Service Unavailable", the trim drops the
    // blank, and the English result is "503 Service Unavailable: the server is unavailable right
    // now." The loop ends because `number` has at least one digit, so each pass shortens the view.
    std::string_view reason = status_text;
    while (reason.starts_with(number)) reason.remove_prefix(number.size());
    reason = util::trim(reason);
    return i18n::Phrase(kStatusLine, number, reason, i18n::Phrase(explanation(code)));
}

}  // namespace vortell::telephony::sip
