// The availability record's sentences in the four UI languages (0 ro, 1 en, 2 it, 3 es).
#pragma once

#include "core/i18n.h"

namespace vortell::server::availability::texts {

using i18n::Text;

// ---- SIP path --------------------------------------------------------------------------------
inline constexpr Text kNoSipAccount{
    "Numărul nu este legat de nicio conexiune SIP.", "The number isn't linked to any SIP connection.",
    "Il numero non è collegato a nessuna connessione SIP.", "El número no está vinculado a ninguna conexión SIP."};
// For a number whose stored link leads to no account; the entry above is for a number that has no
// link at all.
inline constexpr Text kSipAccountGone{
    "Conexiunea SIP a numărului nu mai există.", "The number's SIP connection no longer exists.",
    "La connessione SIP del numero non esiste più.", "La conexión SIP del número ya no existe."};
// One slot, the connection's name. Each language brings its own quotation marks, so the value goes
// in without any.
inline constexpr Text kSipOff{
    "Conexiunea SIP „{}” este oprită.", "SIP connection “{}” is turned off.",
    "La connessione SIP «{}» è disattivata.", "La conexión SIP «{}» está desactivada."};
// Takes the same single slot as `kSipOff`, again already inside quotation marks.
inline constexpr Text kSipNoServer{
    "Conexiunea SIP „{}” nu are server.", "SIP connection “{}” has no server.",
    "La connessione SIP «{}» non ha un server.", "La conexión SIP «{}» no tiene servidor."};
// The quoted command and the page name are literal text, so renaming either in the interface means
// editing all four strings by hand. There is no slot.
inline constexpr Text kTwilioIncomplete{
    "Conexiunea SIP Twilio nu este completă: rulează din nou „Conectează prin SIP” în Numere și SIP.",
    "The Twilio SIP connection isn't complete: run “Connect over SIP” again in Numbers & SIP.",
    "La connessione SIP di Twilio non è completa: esegui di nuovo «Connetti via SIP» in Numeri e SIP.",
    "La conexión SIP de Twilio no está completa: vuelve a ejecutar «Conectar por SIP» en Números y SIP."};
// The remedy here is a different button from the Twilio one, which is why the carriers don't share
// one sentence with a slot for the name.
inline constexpr Text kTelnyxIncomplete{
    "Conexiunea Telnyx nu este completă: apasă „Reconectează” la Telnyx în Numere și SIP.",
    "The Telnyx connection isn't complete: click “Reconnect” on Telnyx in Numbers & SIP.",
    "La connessione Telnyx non è completa: fai clic su «Riconnetti» in Telnyx in Numeri e SIP.",
    "La conexión de Telnyx no está completa: pulsa «Reconectar» en Telnyx en Números y SIP."};
inline constexpr Text kZadarmaIncomplete{
    "Conexiunea Zadarma nu este completă: apasă „Reconectează” la Zadarma în Numere și SIP.",
    "The Zadarma connection isn't complete: click “Reconnect” on Zadarma in Numbers & SIP.",
    "La connessione Zadarma non è completa: fai clic su «Riconnetti» in Zadarma in Numeri e SIP.",
    "La conexión de Zadarma no está completa: pulsa «Reconectar» en Zadarma en Números y SIP."};
// Concerns the carrier's routing of this one number, while the “isn't complete” sentences above
// concern the whole connection. An account can be set up and a single number still not lead to it.
inline constexpr Text kTwilioNotPointed{
    "Twilio nu a fost configurat să trimită apelurile acestui număr către aplicație.",
    "Twilio hasn't been set up to send this number's calls to the app.",
    "Twilio non è stato configurato per inviare all'app le chiamate di questo numero.",
    "Twilio no se ha configurado para enviar a la app las llamadas de este número."};
inline constexpr Text kTelnyxNotLinked{
    "Numărul nu a putut fi legat de conexiunea aplicației în Telnyx.",
    "The number couldn't be linked to the app's connection in Telnyx.",
    "Non è stato possibile collegare il numero alla connessione dell'app in Telnyx.",
    "No se pudo vincular el número a la conexión de la app en Telnyx."};
inline constexpr Text kZadarmaNotPointed{
    "Numărul nu a putut fi îndreptat spre contul SIP al aplicației în Zadarma.",
    "The number couldn't be pointed to the app's SIP login in Zadarma.",
    "Non è stato possibile indirizzare il numero all'utente SIP dell'app in Zadarma.",
    "No se pudo dirigir el número al usuario SIP de la app en Zadarma."};
// The only “registered” sentence without a slot; the three that follow each take one value.
inline constexpr Text kRegisteredTwilio{
    "Conectat: înregistrat la Twilio.", "Connected: registered with Twilio.", "Connesso: registrato su Twilio.",
    "Conectado: registrado en Twilio."};
// The slot stands directly before the full stop, so the value must not end with one.
inline constexpr Text kRegisteredGeneric{
    "Conectat: înregistrat la {}.", "Connected: registered with {}.", "Connesso: registrato su {}.",
    "Conectado: registrado en {}."};
// The parentheses belong to the text and stay even around an empty value, so this needs a real one
// to read well.
inline constexpr Text kRegisteredTelnyx{
    "Conectat: înregistrat la Telnyx ({}).", "Connected: registered with Telnyx ({}).",
    "Connesso: registrato su Telnyx ({}).", "Conectado: registrado en Telnyx ({})."};
inline constexpr Text kRegisteredZadarma{
    "Conectat: înregistrat la Zadarma ({}).", "Connected: registered with Zadarma ({}).",
    "Connesso: registrato su Zadarma ({}).", "Conectado: registrado en Zadarma ({})."};
// No full stop follows the slot: the detail closes the sentence and has to bring its own
// punctuation.
inline constexpr Text kRegistrationFailed{
    "Înregistrarea SIP a eșuat: {}", "SIP registration failed: {}", "Registrazione SIP non riuscita: {}",
    "El registro SIP falló: {}"};
// A whole sentence without a slot, for a failure that comes with no detail; the entry above would
// then end in a bare colon.
inline constexpr Text kRegistrationFailedBare{
    "Înregistrarea a eșuat.", "Registration failed.", "Registrazione non riuscita.", "El registro falló."};
// The ellipsis marks a step still in progress, as in the other waiting texts, and follows the slot
// without a space.
inline constexpr Text kRegistering{
    "Se înregistrează la {}…", "Registering with {}…", "Registrazione su {}…", "Registrándose en {}…"};
inline constexpr Text kRetryingStart{
    "Se încearcă din nou pornirea conexiunii…", "Retrying to start the connection…",
    "Nuovo tentativo di avviare la connessione…", "Reintentando iniciar la conexión…"};
inline constexpr Text kDidNotStart{
    "Conexiunea nu a pornit.", "The connection didn't start.", "La connessione non si è avviata.",
    "La conexión no se inició."};
// A fragment to append to a finished sentence. The leading space is part of it: “The connection
// didn't start.” becomes “The connection didn't start. Retrying automatically.”, and without the
// space the two sentences would run together.
inline constexpr Text kRetryingAutomatically{
    " Se reîncearcă automat.", " Retrying automatically.", " Nuovo tentativo automatico.",
    " Se reintentará automáticamente."};
// States that nothing runs without calling it a failure, which differs from `kDidNotStart`, where
// a start was tried.
inline constexpr Text kSipNotRunning{
    "Conexiunea SIP nu rulează.", "The SIP connection isn't running.", "La connessione SIP non è attiva.",
    "La conexión SIP no está en marcha."};

// ---- stream path -----------------------------------------------------------------------------
inline constexpr Text kPathManual{
    "URL public · Media Streams", "Public URL · Media Streams", "URL pubblico · Media Streams",
    "URL pública · Media Streams"};
// A label, not a sentence, so it has no full stop. English and Italian are the same on purpose of
// wording, but both entries must stay, because the position in the list selects the language.
inline constexpr Text kPathTunnel{
    "Tunel · Media Streams", "Tunnel · Media Streams", "Tunnel · Media Streams", "Túnel · Media Streams"};
// The slot ends the text with no full stop after it, so the reason must supply one.
inline constexpr Text kServerDown{
    "Serverul local al aplicației nu rulează: {}", "The app's local server isn't running: {}",
    "Il server locale dell'app non è attivo: {}", "El servidor local de la app no está en marcha: {}"};
// Lower case at the start and a full stop at the end, because it completes a sentence after a
// colon: “The app's local server isn't running: unknown reason.”
inline constexpr Text kUnknownReason{
    "motiv necunoscut.", "unknown reason.", "motivo sconosciuto.", "motivo desconocido."};
inline constexpr Text kStreamNotPointed{
    "Twilio nu a primit adresa aplicației pentru acest număr.",
    "Twilio didn't receive the app's address for this number.",
    "Twilio non ha ricevuto l'indirizzo dell'app per questo numero.",
    "Twilio no recibió la dirección de la app para este número."};
// Says only by which way calls arrive; it doesn't claim that the address was tested.
inline constexpr Text kManualUrl{
    "Apelurile sosesc prin URL-ul public setat manual.", "Calls arrive through the manually set public URL.",
    "Le chiamate arrivano tramite l'URL pubblico impostato manualmente.",
    "Las llamadas llegan a través de la URL pública configurada manualmente."};
inline constexpr Text kTunnelOff{
    "Tunelul public este oprit: pornește-l în Numere și SIP.",
    "The public tunnel is off: start it in Numbers & SIP.",
    "Il tunnel pubblico è spento: avvialo in Numeri e SIP.",
    "El túnel público está apagado: inícialo en Números y SIP."};
// Kept apart from `kTunnelStarting` so that a long first download doesn't look like a tunnel that
// hangs while starting.
inline constexpr Text kTunnelDownloading{
    "Se descarcă tunelul public (cloudflared)…", "Downloading the public tunnel (cloudflared)…",
    "Download del tunnel pubblico (cloudflared)…", "Descargando el túnel público (cloudflared)…"};
inline constexpr Text kTunnelRunning{
    "Tunelul public rulează.", "The public tunnel is running.", "Il tunnel pubblico è attivo.",
    "El túnel público está en marcha."};
inline constexpr Text kTunnelStarting{
    "Tunelul public pornește…", "The public tunnel is starting…", "Il tunnel pubblico si sta avviando…",
    "El túnel público se está iniciando…"};
// Built like `kServerDown`: the reason comes last and closes the sentence, so `kUnknownReason`
// fits here too.
inline constexpr Text kTunnelStopped{
    "Tunelul public s-a oprit: {}", "The public tunnel stopped: {}", "Il tunnel pubblico si è fermato: {}",
    "El túnel público se detuvo: {}"};

// ---- agent and readiness ---------------------------------------------------------------------
inline constexpr Text kCallsGoTo{
    " Apelurile merg la {}.", " Calls go to {}.", " Le chiamate vanno a {}.", " Las llamadas van a {}."};
inline constexpr Text kNoAgent{
    "Niciun agent: nu se răspunde la apeluri.", "No agent: calls aren't being answered.",
    "Nessun agente: alle chiamate non risponde nessuno.", "Sin agente: nadie contesta las llamadas."};
// For a number that still names an agent which no longer exists; `kNoAgent` doesn't tell the owner
// that an earlier choice was lost.
inline constexpr Text kAgentDeleted{
    "Agentul numărului a fost șters: alege altul.", "The number's agent was deleted: choose another one.",
    "L'agente del numero è stato eliminato: scegline un altro.",
    "El agente del número se eliminó: elige otro."};
inline constexpr Text kAgentPaused{
    "Agentul „{}” este în pauză.", "Agent “{}” is paused.", "L'agente «{}» è in pausa.",
    "El agente «{}» está en pausa."};
// The quotation marks enclose the name of the switch, not a slot. The wording is limited to this
// computer, since other devices can have their own setting.
inline constexpr Text kTakeCallsOff{
    "„Preia apeluri” este oprit pe acest calculator.", "“Take calls” is off on this computer.",
    "«Ricevi chiamate» è spento su questo computer.", "«Recibir llamadas» está desactivado en este ordenador."};
// The slot touches the word before it. An empty value gives “Outside the schedule.”, and
// `kScheduleName` filled with Holidays gives “Outside the schedule (“Holidays”).”
inline constexpr Text kOutsideSchedule{
    "În afara programului{}.", "Outside the schedule{}.", "Fuori orario{}.", "Fuera del horario{}."};
// Carries its own leading space and parentheses, so that an unnamed schedule leaves neither a
// stray space nor an empty pair behind in `kOutsideSchedule`.
inline constexpr Text kScheduleName{" („{}”)", " (“{}”)", " («{}»)", " («{}»)"};

// ---- overall ---------------------------------------------------------------------------------
inline constexpr Text kNoNumberHasAgent{
    "Niciun număr nu are agent: alege un agent pentru număr în Numere și SIP.",
    "No number has an agent: choose an agent for the number in Numbers & SIP.",
    "Nessun numero ha un agente: scegli un agente per il numero in Numeri e SIP.",
    "Ningún número tiene agente: elige un agente para el número en Números y SIP."};
// For an empty list of numbers; the entry above is for numbers that exist but have no agent, and
// the advice differs: import one or choose an agent.
inline constexpr Text kNoNumbers{
    "Nu ai niciun număr în aplicație: importă unul în Numere și SIP.",
    "You don't have any numbers in the app: import one in Numbers & SIP.",
    "Non hai nessun numero nell'app: importane uno in Numeri e SIP.",
    "No tienes ningún número en la app: importa uno en Números y SIP."};
// Keeps a failed read distinct from `kNoNumbers`, which would wrongly tell the owner to import a
// number. The database's message ends the sentence.
inline constexpr Text kNumbersUnreadable{
    "Numerele nu au putut fi citite din baza de date: {}", "The numbers couldn't be read from the database: {}",
    "Non è stato possibile leggere i numeri dal database: {}",
    "No se pudieron leer los números de la base de datos: {}"};
// Two slots, the total and then the reason. The affected number is written as a word because the
// verb is singular, so this can't be merged with the next text.
inline constexpr Text kOneOfDown{
    "Unul din {} numere nu poate primi apeluri: {}", "One of {} numbers can't receive calls: {}",
    "Uno dei {} numeri non può ricevere chiamate: {}", "Uno de los {} números no puede recibir llamadas: {}"};
// Three slots filled by position: affected, total, reason. With 2 of 5 it reads “2 of 5 numbers
// can't receive calls: …”. A translation must keep this order, or the two counts would change
// places unnoticed.
inline constexpr Text kSomeOfDown{
    "{} din {} numere nu pot primi apeluri: {}", "{} of {} numbers can't receive calls: {}",
    "{} numeri su {} non possono ricevere chiamate: {}", "{} de {} números no pueden recibir llamadas: {}"};
// The slot follows a full stop rather than a colon, so it takes a complete sentence that starts
// with a capital letter.
inline constexpr Text kNoneReceive{
    "Niciun număr nu poate primi apeluri. {}", "No number can receive calls. {}",
    "Nessun numero può ricevere chiamate. {}", "Ningún número puede recibir llamadas. {}"};
// Names both causes at once, for numbers that are off for different reasons, where quoting one
// number's reason would mislead.
inline constexpr Text kPausedMixed{
    "Numerele cu agent sunt oprite: agent în pauză sau în afara programului.",
    "Numbers with an agent are off: agent paused or outside the schedule.",
    "I numeri con un agente sono spenti: agente in pausa o fuori orario.",
    "Los números con agente están apagados: agente en pausa o fuera del horario."};
// Describes the computer as a whole in a short status form; `kTakeCallsOff` names the switch to
// look for.
inline constexpr Text kOffHere{
    "Oprit · acest calculator nu preia apeluri.", "Off · this computer isn't taking calls.",
    "Spento · questo computer non riceve chiamate.", "Apagado · este ordenador no recibe llamadas."};
// The slot is the telephone number itself, not a count.
inline constexpr Text kOneReceiving{
    "Numărul {} primește apeluri.", "Number {} is receiving calls.", "Il numero {} riceve chiamate.",
    "El número {} recibe llamadas."};
// The slot is a count, and all four sentences are plural, so it needs at least 2. It covers only
// numbers with an agent: 3 such numbers and 1 without give “All 3 numbers with an agent are
// receiving calls.”
inline constexpr Text kAllReceiving{
    "Toate cele {} numere cu agent primesc apeluri.", "All {} numbers with an agent are receiving calls.",
    "Tutti i {} numeri con un agente ricevono chiamate.", "Los {} números con agente reciben llamadas."};
// Another fragment to append, with its leading space and its own full stop; the value goes in
// without one.
inline constexpr Text kTurnedOffOnPurpose{
    " Oprite intenționat: {}.", " Turned off on purpose: {}.", " Spenti di proposito: {}.",
    " Apagados a propósito: {}."};

// ---- the monitor's notices -------------------------------------------------------------------
inline constexpr Text kOutageTitle{
    "Vortell nu preia apeluri", "Vortell isn't taking calls", "Vortell non riceve chiamate",
    "Vortell no está recibiendo llamadas"};
// `Monitor::refresh` keeps a pointer to this title and calls `str()` on it after releasing its
// lock; the constant has static storage, so the pointer stays valid. The body beside it is the
// record's reason.
inline constexpr Text kBackTitle{
    "Vortell preia din nou apeluri", "Vortell is taking calls again", "Vortell riceve di nuovo chiamate",
    "Vortell vuelve a recibir llamadas"};

}  // namespace vortell::server::availability::texts
