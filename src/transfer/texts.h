// The user-facing texts of export and import, in the four UI languages (Romanian first).
#pragma once

#include "core/i18n.h"

namespace vortell::transfer::texts {

using i18n::Text;

// ---- encryption ----
inline constexpr Text unsupported_encryption{
    "Fișierul folosește o criptare pe care această versiune a Vortell nu o cunoaște. Actualizează aplicația.",
    "The file uses encryption this version of Vortell doesn't know. Update the app.",
    "Il file usa una cifratura che questa versione di Vortell non conosce. Aggiorna l'app.",
    "El archivo usa un cifrado que esta versión de Vortell no conoce. Actualiza la app."};
inline constexpr Text unusual_parameters{
    "Fișierul are parametri de criptare neobișnuiți și nu poate fi deschis în siguranță.",
    "The file has unusual encryption parameters and can't be opened safely.",
    "Il file ha parametri di cifratura insoliti e non può essere aperto in sicurezza.",
    "El archivo tiene parámetros de cifrado inusuales y no se puede abrir de forma segura."};
inline constexpr Text no_randomness{
    "Generatorul de numere aleatoare al sistemului nu a răspuns.",
    "The system's random number generator didn't respond.",
    "Il generatore di numeri casuali del sistema non ha risposto.",
    "El generador de números aleatorios del sistema no ha respondido."};

// ---- container ----
inline constexpr Text not_backup_short{"Acesta nu este un fișier de copie Vortell.", "This isn't a Vortell backup file.",
                                       "Questo non è un file di backup Vortell.",
                                       "Este no es un archivo de copia de Vortell."};
inline constexpr Text not_backup{"Acesta nu este un fișier de copie Vortell (.vortell).",
                                 "This isn't a Vortell backup file (.vortell).",
                                 "Questo non è un file di backup Vortell (.vortell).",
                                 "Este no es un archivo de copia de Vortell (.vortell)."};
inline constexpr Text header_damaged{"Antetul fișierului este deteriorat.", "The file header is damaged.",
                                     "L'intestazione del file è danneggiata.", "La cabecera del archivo está dañada."};
inline constexpr Text incomplete{
    "Fișierul este incomplet sau deteriorat (s-a oprit la mijloc). Exportă-l din nou sau copiază-l încă o dată.",
    "The file is incomplete or damaged (it stops halfway). Export it again or copy it once more.",
    "Il file è incompleto o danneggiato (si interrompe a metà). Esportalo di nuovo o copialo un'altra volta.",
    "El archivo está incompleto o dañado (se interrumpe a la mitad). Vuelve a exportarlo o cópialo otra vez."};
inline constexpr Text newer_version{
    "Fișierul a fost creat de o versiune mai nouă a Vortell{}. Actualizează aplicația pe acest calculator, apoi importă din nou.",
    "The file was created by a newer version of Vortell{}. Update the app on this computer, then import again.",
    "Il file è stato creato da una versione più recente di Vortell{}. Aggiorna l'app su questo computer, poi importa di nuovo.",
    "El archivo se creó con una versión más reciente de Vortell{}. Actualiza la app en este ordenador y luego vuelve a importar."};
inline constexpr Text password_required{
    "Fișierul este protejat cu parolă. Introdu parola aleasă la export.",
    "The file is password-protected. Enter the password chosen at export.",
    "Il file è protetto da password. Inserisci la password scelta all'esportazione.",
    "El archivo está protegido con contraseña. Introduce la contraseña elegida al exportar."};
inline constexpr Text wrong_password{
    "Parola nu este corectă. Verifică literele mari și mici și încearcă din nou.",
    "The password isn't correct. Check upper- and lowercase letters and try again.",
    "La password non è corretta. Controlla maiuscole e minuscole e riprova.",
    "La contraseña no es correcta. Comprueba las mayúsculas y minúsculas y vuelve a intentarlo."};
inline constexpr Text modified{
    "Fișierul a fost modificat sau este deteriorat: o parte din conținut nu trece verificarea. Nu s-a importat nimic.",
    "The file was modified or is damaged: part of its content fails verification. Nothing was imported.",
    "Il file è stato modificato o è danneggiato: una parte del contenuto non supera la verifica. Non è stato importato nulla.",
    "El archivo se ha modificado o está dañado: una parte del contenido no supera la verificación. No se ha importado nada."};
inline constexpr Text cannot_decompress{
    "Fișierul este deteriorat (conținutul nu poate fi decomprimat).",
    "The file is damaged (its content can't be decompressed).",
    "Il file è danneggiato (il contenuto non può essere decompresso).",
    "El archivo está dañado (el contenido no se puede descomprimir)."};
inline constexpr Text invalid_name{"Fișierul conține o intrare cu nume invalid.",
                                   "The file contains an entry with an invalid name.",
                                   "Il file contiene una voce con un nome non valido.",
                                   "El archivo contiene una entrada con un nombre no válido."};
inline constexpr Text unexpected_entry{"Fișierul conține o intrare neașteptată și nu a fost importat.",
                                       "The file contains an unexpected entry and wasn't imported.",
                                       "Il file contiene una voce inattesa e non è stato importato.",
                                       "El archivo contiene una entrada inesperada y no se ha importado."};
inline constexpr Text data_missing{"Fișierul este deteriorat (lipsesc datele).", "The file is damaged (the data is missing).",
                                   "Il file è danneggiato (mancano i dati).", "El archivo está dañado (faltan los datos)."};
inline constexpr Text duplicate_data{"Fișierul este deteriorat (date duplicate).", "The file is damaged (duplicate data).",
                                     "Il file è danneggiato (dati duplicati).", "El archivo está dañado (datos duplicados)."};
inline constexpr Text checksum_missing{"Fișierul este deteriorat (suma de control lipsește).",
                                       "The file is damaged (the checksum is missing).",
                                       "Il file è danneggiato (manca il checksum).",
                                       "El archivo está dañado (falta el checksum)."};
inline constexpr Text checksum_mismatch{"Fișierul este deteriorat: suma de control nu se potrivește.",
                                        "The file is damaged: the checksum doesn't match.",
                                        "Il file è danneggiato: il checksum non corrisponde.",
                                        "El archivo está dañado: el checksum no coincide."};
inline constexpr Text data_after_end{"Fișierul are date neașteptate după sfârșit.", "The file has unexpected data after the end.",
                                     "Il file ha dati inattesi dopo la fine.",
                                     "El archivo tiene datos inesperados después del final."};
inline constexpr Text no_data{"Fișierul nu conține date.", "The file contains no data.", "Il file non contiene dati.",
                              "El archivo no contiene datos."};
// Beyond the limits a file of this program never reaches (entries, entry size).
inline constexpr Text too_large{"Fișierul depășește limitele unei copii Vortell și nu a fost importat.",
                                "The file exceeds the limits of a Vortell backup and wasn't imported.",
                                "Il file supera i limiti di un backup Vortell e non è stato importato.",
                                "El archivo supera los límites de una copia de Vortell y no se ha importado."};
inline constexpr Text open_failed{"Fișierul nu a putut fi deschis: {}", "The file couldn't be opened: {}",
                                  "Impossibile aprire il file: {}", "No se ha podido abrir el archivo: {}"};
inline constexpr Text read_failed{"Fișierul nu a putut fi citit: {}", "The file couldn't be read: {}",
                                  "Impossibile leggere il file: {}", "No se ha podido leer el archivo: {}"};
inline constexpr Text write_failed{"Fișierul nu a putut fi scris: {}", "The file couldn't be written: {}",
                                   "Impossibile scrivere il file: {}", "No se ha podido escribir el archivo: {}"};
inline constexpr Text source_unreadable{"„{}” nu a putut fi citit: {}", "“{}” couldn't be read: {}",
                                        "Impossibile leggere «{}»: {}", "No se ha podido leer «{}»: {}"};
inline constexpr Text source_changed{"„{}” s-a schimbat în timpul exportului.", "“{}” changed during the export.",
                                     "«{}» è cambiato durante l'esportazione.", "«{}» ha cambiado durante la exportación."};
inline constexpr Text password_missing{"Alege o parolă pentru fișierul cu chei.", "Choose a password for the file with keys.",
                                       "Scegli una password per il file con le chiavi.",
                                       "Elige una contraseña para el archivo con las claves."};

// ---- bundle and rows ----
inline constexpr Text data_damaged{"Datele din fișier sunt deteriorate.", "The data in the file is damaged.",
                                   "I dati nel file sono danneggiati.", "Los datos del archivo están dañados."};
inline constexpr Text binary_damaged{"Fișierul conține date binare deteriorate.", "The file contains damaged binary data.",
                                     "Il file contiene dati binari danneggiati.",
                                     "El archivo contiene datos binarios dañados."};
inline constexpr Text unexpected_value{"Fișierul conține o valoare neașteptată.", "The file contains an unexpected value.",
                                       "Il file contiene un valore inatteso.", "El archivo contiene un valor inesperado."};
inline constexpr Text import_into_failed{"Importul în „{}” a eșuat: {}", "Importing into “{}” failed: {}",
                                         "L'importazione in «{}» non è riuscita: {}",
                                         "La importación en «{}» ha fallado: {}"};
inline constexpr Text invalid_id{"Fișierul conține un identificator nevalid („{}”) în „{}”; nu s-a importat nimic.",
                                 "The file contains an invalid identifier (“{}”) in “{}”; nothing was imported.",
                                 "Il file contiene un identificatore non valido («{}») in «{}»; non è stato importato nulla.",
                                 "El archivo contiene un identificador no válido («{}») en «{}»; no se ha importado nada."};

// ---- export ----
inline constexpr Text password_short{"Parola trebuie să aibă cel puțin {} caractere.",
                                     "The password must be at least {} characters long.",
                                     "La password deve avere almeno {} caratteri.",
                                     "La contraseña debe tener al menos {} caracteres."};
inline constexpr Text save_failed{"Fișierul nu a putut fi salvat: {}", "The file couldn't be saved: {}",
                                  "Impossibile salvare il file: {}", "No se ha podido guardar el archivo: {}"};
inline constexpr Text no_space{"Nu e destul spațiu liber: trebuie {}, sunt {}.", "Not enough free space: {} needed, {} free.",
                               "Spazio libero insufficiente: servono {}, liberi {}.",
                               "No hay espacio libre suficiente: se necesitan {}, hay {}."};
inline constexpr Text export_cancelled{"Exportul a fost anulat.", "The export was cancelled.",
                                       "L'esportazione è stata annullata.", "La exportación se ha cancelado."};

// ---- progress phases ----
inline constexpr Text phase_reading{"Citesc setările", "Reading the settings", "Leggo le impostazioni", "Leyendo los ajustes"};
inline constexpr Text phase_keys{"Citesc cheile din portofelul de chei", "Reading the keys from the keyring",
                                 "Leggo le chiavi dal portachiavi", "Leyendo las claves del llavero"};
inline constexpr Text phase_writing{"Scriu fișierul", "Writing the file", "Scrivo il file", "Escribiendo el archivo"};
inline constexpr Text phase_encrypting{"Criptez cu parola (durează câteva secunde)",
                                       "Encrypting with the password (takes a few seconds)",
                                       "Cifro con la password (ci vogliono alcuni secondi)",
                                       "Cifrando con la contraseña (tarda unos segundos)"};
inline constexpr Text phase_copying{"Copiez documentele și înregistrările", "Copying documents and recordings",
                                    "Copio documenti e registrazioni", "Copiando documentos y grabaciones"};
inline constexpr Text phase_checking{"Verific fișierul", "Checking the file", "Verifico il file", "Verificando el archivo"};
inline constexpr Text phase_inspect{"Citesc și verific fișierul", "Reading and checking the file", "Leggo e verifico il file",
                                    "Leyendo y verificando el archivo"};
inline constexpr Text phase_import{"Fac copia de siguranță și import", "Making a safety backup and importing",
                                   "Creo la copia di sicurezza e importo", "Creando la copia de seguridad e importando"};
inline constexpr Text phase_restart{"Repornesc conexiunile", "Restarting the connections", "Riavvio le connessioni",
                                    "Reiniciando las conexiones"};

// ---- commands ----
inline constexpr Text busy{"Un export sau import e deja în curs.", "An export or import is already in progress.",
                           "Un'esportazione o importazione è già in corso.", "Ya hay una exportación o importación en curso."};
inline constexpr Text not_pending{"Fișierul nu mai e pregătit pentru import. Alege-l din nou.",
                                  "The file is no longer ready for import. Choose it again.",
                                  "Il file non è più pronto per l'importazione. Sceglilo di nuovo.",
                                  "El archivo ya no está listo para importarse. Vuelve a elegirlo."};
inline constexpr Text interrupted{"operație întreruptă: {}", "operation interrupted: {}", "operazione interrotta: {}",
                                  "operación interrumpida: {}"};

}  // namespace vortell::transfer::texts
