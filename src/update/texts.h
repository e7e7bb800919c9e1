// The user-facing texts of the updater, in the four UI languages (ro, en, it, es).
#pragma once

#include "core/i18n.h"

namespace vortell::update::texts {

// Has no placeholder, so the sentence has to make sense without any detail of the cause.
inline constexpr i18n::Text kReleaseFailed{
    "Nu am găsit pe server informațiile despre ultima versiune. Încearcă mai târziu.",
    "The latest version's details weren't found on the server. Try again later.",
    "Sul server non ci sono le informazioni sull'ultima versione. Riprova più tardi.",
    "No se han encontrado en el servidor los datos de la última versión. Inténtalo más tarde."};
inline constexpr i18n::Text kNoPackage{
    "Versiunea nouă nu are încă un kit pentru acest sistem.",
    "The new version doesn't have a package for this system yet.",
    "La nuova versione non ha ancora un pacchetto per questo sistema.",
    "La nueva versión aún no tiene un paquete para este sistema."};
// The promise that nothing was installed holds because install_task verifies the saved package
// before it calls install_package. The same text is used there when the pending version is not
// newer than the running one.
inline constexpr i18n::Text kBadSignature{
    "Kitul descărcat nu are o semnătură validă, așa că nu a fost instalat.",
    "The downloaded package doesn't have a valid signature, so it wasn't installed.",
    "Il pacchetto scaricato non ha una firma valida, quindi non è stato installato.",
    "El paquete descargado no tiene una firma válida, así que no se ha instalado."};
// One sentence covers both a silent server and a missing connection, so it does not claim to know
// which of them it was.
inline constexpr i18n::Text kServerDown{
    "Serverul de actualizări nu răspunde sau nu există conexiune la internet. Încearcă mai târziu.",
    "The update server isn't responding or there's no internet connection. Try again later.",
    "Il server degli aggiornamenti non risponde o manca la connessione a internet. Riprova più tardi.",
    "El servidor de actualizaciones no responde o no hay conexión a internet. Inténtalo más tarde."};
inline constexpr i18n::Text kAuthCancelled{
    "Instalarea a fost anulată la cererea parolei de administrator.",
    "The installation was cancelled at the administrator password prompt.",
    "L'installazione è stata annullata alla richiesta della password di amministratore.",
    "La instalación se ha cancelado en la solicitud de la contraseña de administrador."};
// The {} takes the reason, for instance the error of install_package. Each translation must keep
// its {}, or the reason is lost in that language.
inline constexpr i18n::Text kOther{"Actualizarea nu a reușit: {}", "The update didn't work: {}",
                                   "L'aggiornamento non è riuscito: {}", "La actualización no ha funcionado: {}"};

// Returned by request_install as an error of the call itself, written at once in the current
// language; the machine's own error stays as it was.
inline constexpr i18n::Text kNotConfigured{"Acest build nu are actualizări configurate.",
                                           "This build has no updates configured.",
                                           "Questa build non ha aggiornamenti configurati.",
                                           "Esta compilación no tiene actualizaciones configuradas."};
// Reaches the status when the user has asked for the install; after a background download
// download_finished drops it and the cause is found in the log.
inline constexpr i18n::Text kSaveFailed{"Nu am putut salva kitul descărcat: {}",
                                        "The downloaded package couldn't be saved: {}",
                                        "Non è stato possibile salvare il pacchetto scaricato: {}",
                                        "No se ha podido guardar el paquete descargado: {}"};
// For an install that finds no recorded package path. A check can follow as the text advises,
// since the error phase allows one.
inline constexpr i18n::Text kPackageMissing{
    "Kitul descărcat lipsește; caută din nou actualizări.",
    "The downloaded package is missing; check for updates again.",
    "Il pacchetto scaricato manca; cerca di nuovo gli aggiornamenti.",
    "Falta el paquete descargado; vuelve a buscar actualizaciones."};
// For a package that has a recorded path but cannot be read, including a file deleted from the
// cache in the meantime.
inline constexpr i18n::Text kPackageUnreadable{
    "Kitul descărcat nu mai poate fi citit: {}", "The downloaded package can no longer be read: {}",
    "Il pacchetto scaricato non si può più leggere: {}", "El paquete descargado ya no se puede leer: {}"};
// The new version is in place but the running one could not hand over to it.
inline constexpr i18n::Text kRestartFailed{
    "Versiunea nouă e instalată, dar Vortell nu a putut reporni: {}. Închide Vortell și pornește-l din nou.",
    "The new version is installed, but Vortell couldn't restart: {}. Quit Vortell and start it again.",
    "La nuova versione è installata, ma Vortell non è riuscito a riavviarsi: {}. Chiudi Vortell e avvialo di nuovo.",
    "La nueva versión está instalada, pero Vortell no ha podido reiniciarse: {}. Cierra Vortell y vuelve a abrirlo."};
// Fills the {} of kRestartFailed, which is why it starts in lower case and has no full stop:
// "couldn't restart: it didn't close within 120 seconds." The number is part of the wording while
// the wait itself is options_.restart_grace, so a change to one needs a change to the other.
inline constexpr i18n::Text kRestartTimedOut{
    "nu s-a închis în 120 de secunde", "it didn't close within 120 seconds",
    "non si è chiuso entro 120 secondi", "no se ha cerrado en 120 segundos"};

}  // namespace vortell::update::texts
