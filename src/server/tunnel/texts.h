// The tunnel's user-facing texts in the four UI languages (0 ro, 1 en, 2 it, 3 es).
#pragma once

#include "core/i18n.h"

namespace vortell::server::tunnel::texts {

// ---- installing the program ------------------------------------------------------------------
inline constexpr i18n::Text kDownloadFailed{
    "Descărcarea cloudflared a eșuat: {}", "Downloading cloudflared failed: {}",
    "Download di cloudflared non riuscito: {}", "La descarga de cloudflared falló: {}"};
// The slot stands inside a finished sentence with its own full stop, unlike the open-ended text
// above, whose ending comes from its argument.
inline constexpr i18n::Text kFeedStatus{
    "Descărcarea cloudflared a eșuat: GitHub a răspuns {}.", "Downloading cloudflared failed: GitHub responded {}.",
    "Download di cloudflared non riuscito: GitHub ha risposto {}.",
    "La descarga de cloudflared falló: GitHub respondió {}."};
// A fragment with no capital and no full stop, so that it can fill the slot of a longer message.
// The slot takes the asset's name, such as "cloudflared-linux-amd64".
inline constexpr i18n::Text kNoAsset{
    "versiunea publicată nu are fișierul {}", "the published release has no {} file",
    "la versione pubblicata non ha il file {}", "la versión publicada no tiene el archivo {}"};
// Also a fragment. It is kept apart from the missing asset because here the file is published but
// can't be checked, and without a digest nothing is downloaded.
inline constexpr i18n::Text kNoDigest{
    "versiunea publicată nu dă suma de control SHA-256 pentru {}",
    "the published release gives no SHA-256 checksum for {}",
    "la versione pubblicata non indica il checksum SHA-256 di {}",
    "la versión publicada no indica la suma de comprobación SHA-256 de {}"};
// The detail goes in brackets, so it can be a raw parser message in another language without
// breaking the sentence around it.
inline constexpr i18n::Text kUnreadableFeed{
    "răspunsul GitHub nu a putut fi citit ({})", "GitHub's answer couldn't be read ({})",
    "la risposta di GitHub non è leggibile ({})", "la respuesta de GitHub no se pudo leer ({})"};
// Ends in its slot: the fragments below, such as the one about missing data, fit here and bring no
// full stop.
inline constexpr i18n::Text kInterrupted{
    "Descărcarea cloudflared a fost întreruptă: {}", "The cloudflared download was interrupted: {}",
    "Il download di cloudflared si è interrotto: {}", "La descarga de cloudflared se interrumpió: {}"};
// The unit is part of the text, so the slot takes whole seconds: the default inactivity of 30'000
// ms has to be passed as 30.
inline constexpr i18n::Text kNoData{
    "nu au mai venit date de {} s", "no data arrived for {} s", "nessun dato ricevuto per {} s",
    "no llegaron datos durante {} s"};
// The slot takes MiB, not bytes: the default limit of 512 << 20 bytes reads as 512.
inline constexpr i18n::Text kTooLarge{
    "fișierul depășește {} MiB", "the file is larger than {} MiB", "il file supera {} MiB",
    "el archivo supera {} MiB"};
// A complete sentence without slots, so it must not be nested in a text that adds its own ending.
inline constexpr i18n::Text kDigestMismatch{
    "Fișierul cloudflared descărcat nu corespunde sumei de control SHA-256 publicate. Încearcă din nou.",
    "The downloaded cloudflared file doesn't match the published SHA-256 checksum. Try again.",
    "Il file cloudflared scaricato non corrisponde al checksum SHA-256 pubblicato. Riprova.",
    "El archivo cloudflared descargado no coincide con la suma de comprobación SHA-256 publicada. Inténtalo de nuevo."};
// Complete as it stands; a cancelled download has no further reason to report.
inline constexpr i18n::Text kDownloadCancelled{
    "Descărcarea cloudflared a fost anulată.", "The cloudflared download was cancelled.",
    "Il download di cloudflared è stato annullato.", "La descarga de cloudflared se canceló."};

// ---- running it -----------------------------------------------------------------------------
inline constexpr i18n::Text kConfigFailed{
    "Nu am putut scrie configurația cloudflared: {}", "Couldn't write the cloudflared configuration: {}",
    "Impossibile scrivere la configurazione di cloudflared: {}",
    "No se pudo escribir la configuración de cloudflared: {}"};
// The full stop follows the slot, so an argument that ends in one would show two.
inline constexpr i18n::Text kCouldntStart{
    "cloudflared nu a putut porni: {}.", "cloudflared couldn't start: {}.", "Impossibile avviare cloudflared: {}.",
    "cloudflared no se pudo iniciar: {}."};
// Chosen at the deadline when no address came but an " ERR " line did; the slot takes that line's
// text, at most 300 characters.
inline constexpr i18n::Text kNoAddressErr{
    "cloudflared nu a primit o adresă: {}.", "cloudflared didn't get an address: {}.",
    "cloudflared non ha ottenuto un indirizzo: {}.", "cloudflared no obtuvo una dirección: {}."};
// Chosen when neither an address nor an error was seen. The 60 seconds are written out in each
// language, so a changed deadline means editing all four.
inline constexpr i18n::Text kNoAddress{
    "cloudflared nu a primit o adresă în 60 de secunde (verifică conexiunea la internet).",
    "cloudflared didn't get an address within 60 seconds (check your internet connection).",
    "cloudflared non ha ottenuto un indirizzo entro 60 secondi (controlla la connessione a internet).",
    "cloudflared no obtuvo una dirección en 60 segundos (comprueba tu conexión a internet)."};
// Chosen when an address was printed but the connection report never came. The 60 seconds are
// fixed text here too.
inline constexpr i18n::Text kNotConnected{
    "Tunelul nu s-a conectat la rețeaua Cloudflare în 60 de secunde.",
    "The tunnel didn't connect to the Cloudflare network within 60 seconds.",
    "Il tunnel non si è connesso alla rete Cloudflare entro 60 secondi.",
    "El túnel no se conectó a la red de Cloudflare en 60 segundos."};
// Begins with a space because it is set directly after a word in the two texts below: " (code 1)"
// gives "cloudflared stopped (code 1)."
inline constexpr i18n::Text kExitCode{" (cod {})", " (code {})", " (codice {})", " (código {})"};
// The first slot takes the exit code phrase or an empty one, the second the program's last error.
// Arguments go in by position, so every language must keep this order.
inline constexpr i18n::Text kStoppedWith{
    "cloudflared s-a oprit{}: {}.", "cloudflared stopped{}: {}.", "cloudflared si è fermato{}: {}.",
    "cloudflared se detuvo{}: {}."};
// Used when the program wrote no error; its only slot is the exit code phrase.
inline constexpr i18n::Text kStopped{
    "cloudflared s-a oprit{}.", "cloudflared stopped{}.", "cloudflared si è fermato{}.", "cloudflared se detuvo{}."};
// The first slot takes a whole sentence with its full stop, the second the wait in seconds:
// "cloudflared stopped (code 1). Restarting in 2 s…"
inline constexpr i18n::Text kRestarting{
    "{} Repornesc în {} s…", "{} Restarting in {} s…", "{} Riavvio tra {} s…", "{} Reiniciando en {} s…"};
// Promises that the tunnel starts by itself once the local server listens, so it suits only a
// state in which the controller is still waiting for that.
inline constexpr i18n::Text kNotServing{
    "Serverul local nu rulează, deci tunelul nu are ce publica. Pornește când serverul local ascultă din nou.",
    "The local server isn't running, so the tunnel has nothing to publish. It starts once the local server "
    "listens again.",
    "Il server locale non è in esecuzione, quindi il tunnel non ha nulla da pubblicare. Si avvia quando il server "
    "locale torna in ascolto.",
    "El servidor local no está en marcha, así que el túnel no tiene nada que publicar. Se inicia cuando el "
    "servidor local vuelva a escuchar."};
// Asks the user to start the tunnel again, so it suits an end after which nothing restarts it.
inline constexpr i18n::Text kInternalEnd{
    "Tunelul s-a oprit din cauza unei erori interne. Pornește-l din nou.",
    "The tunnel stopped because of an internal error. Start it again.",
    "Il tunnel si è fermato per un errore interno. Avvialo di nuovo.",
    "El túnel se detuvo por un error interno. Vuelve a iniciarlo."};
// The count comes first, then the last failure's message, which brings its own full stop. The
// count is a slot, so a changed failure limit needs no new text.
inline constexpr i18n::Text kGaveUp{
    "cloudflared s-a oprit de {} ori: {}", "cloudflared stopped {} times: {}", "cloudflared si è fermato {} volte: {}",
    "cloudflared se detuvo {} veces: {}"};

}  // namespace vortell::server::tunnel::texts
