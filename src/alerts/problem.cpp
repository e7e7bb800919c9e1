/*
 * Turns a `Problem` into the text the owner receives and into the key that the throttle files it
 * under. `cause_of` reduces an error code to a `Cause`; that cause then picks the wording in
 * `description` and forms part of `throttle_key`. `message` puts the description into the sentence
 * for the problem's kind. The texts are constant tables in four languages, and the language is
 * chosen at formatting time. Placeholders are filled by position, so every translation must use
 * them in the same order.
 */
#include "alerts/problem.h"

#include <fmt/format.h>

#include "core/catalog.h"
#include "core/i18n.h"

namespace vortell::alerts {

namespace {

using i18n::Text;

// Indexed by the numeric value of `Cause`, so the entries must stay in the order of that enum.
constexpr Text kCauseWords[] = {
    {"Credit terminat", "Out of credit", "Credito esaurito", "Crédito agotado"},
    {"Cheie API respinsă sau lipsă", "API key rejected or missing", "Chiave API rifiutata o mancante",
     "Clave API rechazada o ausente"},
    {"Prea multe cereri (limită de rată)", "Too many requests (rate limit)", "Troppe richieste (limite di frequenza)",
     "Demasiadas solicitudes (límite de frecuencia)"},
    {"Furnizorul nu răspunde", "The provider isn't responding", "Il fornitore non risponde",
     "El proveedor no responde"},
    {"Eroare", "Error", "Errore", "Error"},
};
// The two variants differ only in Romanian, which puts "de" between some numbers and the noun;
// `calls_phrase` chooses.
constexpr Text kCalls{"{} apeluri afectate", "{} calls affected", "{} chiamate interessate", "{} llamadas afectadas"};
constexpr Text kCallsDe{"{} de apeluri afectate", "{} calls affected", "{} chiamate interessate",
                        "{} llamadas afectadas"};
// Starts with a space because it is an optional tail: when it is left out, the sentence before it
// ends without a stray blank. `kStep` and `kForwarded` work the same way.
constexpr Text kSince{" {} de la ultima alertă.", " {} since the last alert.", " {} dall'ultimo avviso.",
                      " {} desde el último aviso."};
constexpr Text kStep{" (pasul {})", " (“{}” step)", " (passo «{}»)", " (paso «{}»)"};
// Indexed by the numeric value of `models::PipelineStage`; a change in that enum's order has to be
// repeated here.
constexpr Text kStages[] = {
    {"Ascultă", "Listens", "Ascolta", "Escucha"},
    {"Gândește", "Thinks", "Pensa", "Piensa"},
    {"Vorbește", "Speaks", "Parla", "Habla"},
};
constexpr Text kCarrierCredit{
    "Contul {} e suspendat sau fără credit (setările din Vortell sunt păstrate)",
    "The {} account is suspended or out of credit (your Vortell settings are kept)",
    "L'account {} è sospeso o senza credito (le impostazioni di Vortell restano)",
    "La cuenta de {} está suspendida o sin crédito (los ajustes de Vortell se conservan)"};
constexpr Text kCarrierKey{
    "{} refuză accesul: contul e suspendat, fără credit sau datele s-au schimbat (setările din Vortell sunt "
    "păstrate)",
    "{} is refusing access: the account is suspended, out of credit or the credentials changed (your Vortell "
    "settings are kept)",
    "{} rifiuta l'accesso: l'account è sospeso, senza credito o i dati sono cambiati (le impostazioni di Vortell "
    "restano)",
    "{} deniega el acceso: la cuenta está suspendida, sin crédito o los datos han cambiado (los ajustes de Vortell "
    "se conservan)"};
// Takes what went wrong, the provider's name and the step. The last two placeholders touch because
// the step brings its own leading space or is empty.
constexpr Text kAt{"{} la {}{}", "{} at {}{}", "{} su {}{}", "{} en {}{}"};
constexpr Text kFailing{"apelurile dau eroare", "calls are failing", "le chiamate danno errore",
                        "las llamadas dan error"};
constexpr Text kStillFailing{"apelurile dau încă eroare", "calls are still failing",
                             "le chiamate danno ancora errore", "las llamadas siguen dando error"};
constexpr Text kForwarded{" Apelul a fost redirecționat la tine.", " The call was forwarded to you.",
                          " La chiamata è stata inoltrata a te.", " La llamada se ha desviado a ti."};
constexpr Text kFallback{
    "Vortell: s-a trecut pe rezervă. {}; apelurile merg pe {}, dar furnizorul principal trebuie reparat.{}",
    "Vortell: switched to the backup. {}; calls are running on {}, but the main provider needs fixing.{}",
    "Vortell: passato alla riserva. {}; le chiamate usano {}, ma il fornitore principale va sistemato.{}",
    "Vortell: se ha pasado a la reserva. {}; las llamadas usan {}, pero hay que arreglar el proveedor principal.{}"};
constexpr Text kHealth{
    "Vortell: verificarea orară a găsit o problemă. {}. Apelurile pot da eroare.",
    "Vortell: the hourly check found a problem. {}. Calls may fail.",
    "Vortell: il controllo orario ha trovato un problema. {}. Le chiamate potrebbero dare errore.",
    "Vortell: la comprobación horaria ha encontrado un problema. {}. Las llamadas podrían dar error."};
constexpr Text kBalance{
    "Vortell: creditul {} e aproape terminat ({}). Alimentează contul ca apelurile să nu se oprească.",
    "Vortell: your {} credit is almost used up ({}). Top up the account so calls don't stop.",
    "Vortell: il credito {} è quasi esaurito ({}). Ricarica l'account perché le chiamate non si fermino.",
    "Vortell: el crédito de {} está casi agotado ({}). Recarga la cuenta para que las llamadas no se detengan."};
constexpr Text kResolved{"Vortell: S-a rezolvat: apelurile merg din nou.", "Vortell: Resolved: calls are working again.",
                         "Vortell: Risolto: le chiamate funzionano di nuovo.",
                         "Vortell: Resuelto: las llamadas vuelven a funcionar."};
constexpr Text kTest{"Vortell: alertă de probă. Așa vei afla dacă apelurile dau eroare.",
                     "Vortell: test alert. This is how you'll find out if calls are failing.",
                     "Vortell: avviso di prova. Così saprai se le chiamate danno errore.",
                     "Vortell: aviso de prueba. Así sabrás si las llamadas dan error."};

bool is_carrier(std::string_view id) { return id == "twilio" || id == "telnyx" || id == "zadarma"; }

// Gives the middle of an alert, without a final full stop, since the sentences around it add their
// own.
std::string description(const Problem& p) {
    // Trailing dots are cut from a view, so `p.detail` itself is unchanged; otherwise "Bad
    // request." would end in two dots inside the alert.
    std::string_view detail = p.detail;
    while (!detail.empty() && detail.back() == '.') detail.remove_suffix(1);
    const std::string step = p.stage ? i18n::format(kStep, kStages[static_cast<int>(*p.stage)].get()) : std::string();
    // With no provider to name, the error's own text is all there is to show, followed by the step
    // if known.
    if (!p.provider) return std::string(detail) + step;
    const std::string name = provider_name(*p.provider);
    // For a carrier, credit and key problems concern the whole account, so these sentences replace
    // the general wording and drop both step and detail.
    if (is_carrier(*p.provider) && p.cause == Cause::credit) return i18n::format(kCarrierCredit, name);
    if (is_carrier(*p.provider) && p.cause == Cause::key) return i18n::format(kCarrierKey, name);
    // The words for `Cause::other` say only "Error", so the detail is shown instead. Known causes
    // use their fixed words: a rate limit at the llm stage reads "Too many requests (rate limit)
    // at", then the name and the “Thinks” step.
    if (p.cause == Cause::other) return i18n::format(kAt, detail, name, step);
    return i18n::format(kAt, cause_words(p.cause), name, step);
}

}  // namespace

// Several codes share a cause on purpose: a timeout followed by a network error at the same
// provider keeps one throttle key and so counts as the same problem.
Cause cause_of(ErrorCode code) {
    switch (code) {
        case ErrorCode::no_credit: return Cause::credit;
        case ErrorCode::missing_key:
        case ErrorCode::unauthorized: return Cause::key;
        case ErrorCode::rate_limited: return Cause::rate_limited;
        case ErrorCode::timeout:
        case ErrorCode::network:
        case ErrorCode::provider_unavailable: return Cause::unavailable;
        default: return Cause::other;
    }
}

// These names are never translated, because the key must stay the same when the UI language
// changes.
std::string_view cause_key_name(Cause c) {
    switch (c) {
        case Cause::credit: return "Credit";
        case Cause::key: return "Key";
        case Cause::rate_limited: return "RateLimited";
        case Cause::unavailable: return "Unavailable";
        case Cause::other: return "Other";
    }
    // Reached only by a value outside the enum. The switch has no default, so compilers can warn
    // when a new cause is not handled.
    return "Other";
}

std::string cause_words(Cause c) { return kCauseWords[static_cast<int>(c)].str(); }

Class class_of(ProblemKind kind) {
    switch (kind) {
        case ProblemKind::failure: return Class::failure;
        case ProblemKind::fallback: return Class::fallback;
        case ProblemKind::health: return Class::health;
        case ProblemKind::balance: return Class::balance;
    }
    return Class::failure;
}

// Health and balance problems come from checks, not from calls, so they must not raise the number
// of affected calls.
std::uint32_t increment_of(ProblemKind kind) {
    return kind == ProblemKind::failure || kind == ProblemKind::fallback ? 1 : 0;
}

// Stage, detail and amount are left out, so problems differing only in those share an entry. A
// missing provider is written "-", for example a key ending in "|-|Other".
std::string throttle_key(const Problem& p) {
    return fmt::format("{}|{}|{}", key_name(class_of(p.kind)), p.provider ? *p.provider : std::string("-"),
                       cause_key_name(p.cause));
}

std::string calls_phrase(std::uint32_t count) {
    // Only the last two digits matter: 19 and 101 (tail 1) take the plain form, while 20 and 100
    // (tail 0) take "de".
    const std::uint32_t tail = count % 100;
    return i18n::format(tail >= 1 && tail <= 19 ? kCalls : kCallsDe, count);
}

std::string provider_name(std::string_view id) {
    if (id == "zadarma") return "Zadarma";
    if (id == "twilio") return "Twilio";
    if (id == "telnyx") return "Telnyx";
    // An id the catalogue doesn't know is shown as it is, so the alert still names something.
    if (const auto* spec = catalog::get(id)) return std::string(spec->name);
    return std::string(id);
}

// `count` and `repeat` affect only failure and fallback alerts; health and balance texts are the
// same each time.
std::string message(const Problem& p, std::uint32_t count, bool repeat) {
    // A repeat covering a single call leaves the count out, which also avoids a plural after 1.
    // With `count` 21 the tail reads " 21 calls affected since the last alert."
    const std::string since = repeat && count >= 2 ? i18n::format(kSince, calls_phrase(count)) : std::string();
    switch (p.kind) {
        case ProblemKind::failure:
            // A first, forwarded failure for lack of Twilio credit reads "Vortell: calls are
            // failing. The Twilio account is suspended or out of credit (your Vortell settings are
            // kept). The call was forwarded to you."
            return fmt::format("Vortell: {}. {}.{}{}", (repeat ? kStillFailing : kFailing).get(), description(p),
                               p.forwarded ? kForwarded.get() : std::string_view(), since);
        case ProblemKind::fallback: return i18n::format(kFallback, description(p), p.backup_name, since);
        case ProblemKind::health: return i18n::format(kHealth, description(p));
        case ProblemKind::balance: {
            const std::string_view id = p.provider ? std::string_view(*p.provider) : std::string_view();
            // The last branch stands for Twilio, the third carrier whose balance `telephony_once`
            // reports. Another carrier would need its own case here, or its alert would carry
            // Twilio's name.
            const std::string_view carrier = id == "zadarma" ? "Zadarma" : id == "telnyx" ? "Telnyx" : "Twilio";
            return i18n::format(kBalance, carrier, p.amount);
        }
    }
    return {};
}

std::string resolved_text() { return kResolved.str(); }
std::string test_text() { return kTest.str(); }

}  // namespace vortell::alerts
