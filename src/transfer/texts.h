// The user-facing texts of export and import, in the four UI languages (Romanian first).
#pragma once

#include <cstdint>
#include <string>

#include "core/decimal_text.h"
#include "core/i18n.h"

namespace vortell::transfer::texts {

using i18n::Text;

// ---- encryption ----
inline constexpr Text unsupported_encryption{
    "Fișierul folosește o criptare pe care această versiune a Vortell nu o cunoaște. Actualizează aplicația.",
    "The file uses encryption this version of Vortell doesn't know. Update the app.",
    "Il file usa una cifratura che questa versione di Vortell non conosce. Aggiorna l'app.",
    "El archivo usa un cifrado que esta versión de Vortell no conoce. Actualiza la app."};
// Offers no way out, where unsupported_encryption sends the user to an update. Parameters that are
// merely out of the ordinary give no reason to expect that a newer build would accept the file, so
// keep the two cases apart when choosing a text.
inline constexpr Text unusual_parameters{
    "Fișierul are parametri de criptare neobișnuiți și nu poate fi deschis în siguranță.",
    "The file has unusual encryption parameters and can't be opened safely.",
    "Il file ha parametri di cifratura insoliti e non può essere aperto in sicurezza.",
    "El archivo tiene parámetros de cifrado inusuales y no se puede abrir de forma segura."};
// The failure lies with this computer and not with a file, so the sentence names the system and
// mentions no file. The user would otherwise go looking for a better copy of something that isn't
// at fault.
inline constexpr Text no_randomness{
    "Generatorul de numere aleatoare al sistemului nu a răspuns.",
    "The system's random number generator didn't respond.",
    "Il generatore di numeri casuali del sistema non ha risposto.",
    "El generador de números aleatorios del sistema no ha respondido."};

// ---- container ----
inline constexpr Text not_backup_short{"Acesta nu este un fișier de copie Vortell.", "This isn't a Vortell backup file.",
                                       "Questo non è un file di backup Vortell.",
                                       "Este no es un archivo de copia de Vortell."};
// The same sentence as not_backup_short with the extension added, which tells a user who picked
// the wrong file what to look for. A change of wording in one has to be made in the other, in all
// four languages.
inline constexpr Text not_backup{"Acesta nu este un fișier de copie Vortell (.vortell).",
                                 "This isn't a Vortell backup file (.vortell).",
                                 "Questo non è un file di backup Vortell (.vortell).",
                                 "Este no es un archivo de copia de Vortell (.vortell)."};
// Speaks of a header that is damaged, which presumes the file was already recognised as a backup.
// For a file that isn't one at all, not_backup is the true statement.
inline constexpr Text header_damaged{"Antetul fișierului este deteriorat.", "The file header is damaged.",
                                     "L'intestazione del file è danneggiata.", "La cabecera del archivo está dañada."};
// Fits only data that ends too early, because it says the file stops halfway. Both cures are named
// since either the export or a later copy may have been cut short, and the importing side can't
// tell which.
inline constexpr Text incomplete{
    "Fișierul este incomplet sau deteriorat (s-a oprit la mijloc). Exportă-l din nou sau copiază-l încă o dată.",
    "The file is incomplete or damaged (it stops halfway). Export it again or copy it once more.",
    "Il file è incompleto o danneggiato (si interrompe a metà). Esportalo di nuovo o copialo un'altra volta.",
    "El archivo está incompleto o dañado (se interrumpe a la mitad). Vuelve a exportarlo o cópialo otra vez."};
// The file's format number and the highest this build reads: the application's version says
// nothing here, two builds of one version may write different formats.
inline constexpr Text newer_version{
    "Fișierul a fost creat de o versiune mai nouă a Vortell (formatul {}; această versiune citește până la formatul {}). "
    "Actualizează aplicația pe acest calculator, apoi importă din nou.",
    "The file was created by a newer version of Vortell (format {}; this version reads up to format {}). Update the app "
    "on this computer, then import again.",
    "Il file è stato creato da una versione più recente di Vortell (formato {}; questa versione legge fino al formato {}). "
    "Aggiorna l'app su questo computer, poi importa di nuovo.",
    "El archivo se creó con una versión más reciente de Vortell (formato {}; esta versión lee hasta el formato {}). "
    "Actualiza la app en este ordenador y luego vuelve a importar."};
// For a file that needs a password when none has been given yet; once one was tried,
// wrong_password applies. It recalls the moment of export because the password belongs to the
// file, not to this computer.
inline constexpr Text password_required{
    "Fișierul este protejat cu parolă. Introdu parola aleasă la export.",
    "The file is password-protected. Enter the password chosen at export.",
    "Il file è protetto da password. Inserisci la password scelta all'esportazione.",
    "El archivo está protegido con contraseña. Introduce la contraseña elegida al exportar."};
// Puts the blame on the password alone, so it is true only where the code can tell a bad password
// from a damaged file. Where one failed check covers both, use wrong_password_or_damaged.
inline constexpr Text wrong_password{
    "Parola nu este corectă. Verifică literele mari și mici și încearcă din nou.",
    "The password isn't correct. Check upper- and lowercase letters and try again.",
    "La password non è corretta. Controlla maiuscole e minuscole e riprova.",
    "La contraseña no es correcta. Comprueba las mayúsculas y minúsculas y vuelve a intentarlo."};
// For a check that fails alike for a wrong key and for altered bytes. Neither cause can be ruled
// out then, so the text names both and still gives the advice on upper and lower case, the one
// thing the user can try at once.
inline constexpr Text wrong_password_or_damaged{
    "Parola nu este corectă sau fișierul este deteriorat. Verifică literele mari și mici și încearcă din nou.",
    "The password isn't correct, or the file is damaged. Check upper- and lowercase letters and try again.",
    "La password non è corretta oppure il file è danneggiato. Controlla maiuscole e minuscole e riprova.",
    "La contraseña no es correcta o el archivo está dañado. Comprueba las mayúsculas y minúsculas y vuelve a intentarlo."};
// The last sentence is a promise: this text may be shown only while no row has been written, or
// after everything written was rolled back. The other texts that say nothing was imported bind
// their callers in the same way.
inline constexpr Text modified{
    "Fișierul a fost modificat sau este deteriorat: o parte din conținut nu trece verificarea. Nu s-a importat nimic.",
    "The file was modified or is damaged: part of its content fails verification. Nothing was imported.",
    "Il file è stato modificato o è danneggiato: una parte del contenuto non supera la verifica. Non è stato importato nulla.",
    "El archivo se ha modificado o está dañado: una parte del contenido no supera la verificación. No se ha importado nada."};
// A failure to unpack the content, as opposed to content that unpacks and then fails a check,
// which modified and checksum_mismatch cover.
inline constexpr Text cannot_decompress{
    "Fișierul este deteriorat (conținutul nu poate fi decomprimat).",
    "The file is damaged (its content can't be decompressed).",
    "Il file è danneggiato (il contenuto non può essere decompresso).",
    "El archivo está dañado (el contenido no se puede descomprimir)."};
// There is no blank for the name, so a malformed one doesn't reach the screen through this text.
inline constexpr Text invalid_name{"Fișierul conține o intrare cu nume invalid.",
                                   "The file contains an entry with an invalid name.",
                                   "Il file contiene una voce con un nome non valido.",
                                   "El archivo contiene una entrada con un nombre no válido."};
// Here the entry's presence is the fault, while invalid_name faults the name itself. The whole
// file is refused over it; the entry isn't skipped.
inline constexpr Text unexpected_entry{"Fișierul conține o intrare neașteptată și nu a fost importat.",
                                       "The file contains an unexpected entry and wasn't imported.",
                                       "Il file contiene una voce inattesa e non è stato importato.",
                                       "El archivo contiene una entrada inesperada y no se ha importado."};
// This text and the three after it open with the same words about damage and differ in the cause
// that follows. Keep the causes distinct: they are what lets a user's report tell one failed check
// from another.
inline constexpr Text data_missing{"Fișierul este deteriorat (lipsesc datele).", "The file is damaged (the data is missing).",
                                   "Il file è danneggiato (mancano i dati).", "El archivo está dañado (faltan los datos)."};
// Two sets of data leave no way to tell which one counts, so this is worded as damage. A repeated
// row is treated more mildly: row_duplicate lets the last one in.
inline constexpr Text duplicate_data{"Fișierul este deteriorat (date duplicate).", "The file is damaged (duplicate data).",
                                     "Il file è danneggiato (dati duplicati).", "El archivo está dañado (datos duplicados)."};
inline constexpr Text checksum_missing{"Fișierul este deteriorat (suma de control lipsește).",
                                       "The file is damaged (the checksum is missing).",
                                       "Il file è danneggiato (manca il checksum).",
                                       "El archivo está dañado (falta el checksum)."};
// A checksum was found and differs from the one computed. With checksum_missing there is nothing
// to compare against, so the two can't stand in for each other.
inline constexpr Text checksum_mismatch{"Fișierul este deteriorat: suma de control nu se potrivește.",
                                        "The file is damaged: the checksum doesn't match.",
                                        "Il file è danneggiato: il checksum non corrisponde.",
                                        "El archivo está dañado: el checksum no coincide."};
// The opposite of incomplete: the file reaches its proper end and then goes on. It isn't called
// damaged, because the part before the end may be intact.
inline constexpr Text data_after_end{"Fișierul are date neașteptate după sfârșit.", "The file has unexpected data after the end.",
                                     "Il file ha dati inattesi dopo la fine.",
                                     "El archivo tiene datos inesperados después del final."};
// Close to data_missing but without the word damaged, since a file can be whole and simply hold
// nothing.
inline constexpr Text no_data{"Fișierul nu conține date.", "The file contains no data.", "Il file non contiene dati.",
                              "El archivo no contiene datos."};
// Beyond the limits a file of this program never reaches (entries, entry size).
inline constexpr Text too_large{"Fișierul depășește limitele unei copii Vortell și nu a fost importat.",
                                "The file exceeds the limits of a Vortell backup and wasn't imported.",
                                "Il file supera i limiti di un backup Vortell e non è stato importato.",
                                "El archivo supera los límites de una copia de Vortell y no se ha importado."};
// The blank takes the limit, not the number found. With a limit of 100 and a file of 250 entries,
// 100 goes in and the sentence reads "more than 100 entries"; counting can therefore stop at the
// first entry past the limit.
inline constexpr Text too_many_entries{
    "Fișierul are mai mult de {} intrări, mai multe decât poate avea o copie Vortell, și nu a fost importat.",
    "The file holds more than {} entries, more than a Vortell backup can, and wasn't imported.",
    "Il file contiene più di {} voci, più di quante ne possa avere un backup Vortell, e non è stato importato.",
    "El archivo tiene más de {} entradas, más de las que puede tener una copia de Vortell, y no se ha importado."};
// The blank takes the reason and stands at the very end after a colon, so a message of any length
// or grammar fits without agreeing with the sentence. The reading, writing and saving failures are
// built the same way.
inline constexpr Text open_failed{"Fișierul nu a putut fi deschis: {}", "The file couldn't be opened: {}",
                                  "Impossibile aprire il file: {}", "No se ha podido abrir el archivo: {}"};
inline constexpr Text read_failed{"Fișierul nu a putut fi citit: {}", "The file couldn't be read: {}",
                                  "Impossibile leggere il file: {}", "No se ha podido leer el archivo: {}"};
inline constexpr Text write_failed{"Fișierul nu a putut fi scris: {}", "The file couldn't be written: {}",
                                   "Impossibile scrivere il file: {}", "No se ha podido escribir el archivo: {}"};
// Two blanks without numbers, filled by position: first the name, then the reason. "notes.pdf" and
// "access denied" give “notes.pdf” couldn't be read: access denied. The order is the same in all
// four languages and has to stay so, or one translation would swap the two.
inline constexpr Text source_unreadable{"„{}” nu a putut fi citit: {}", "“{}” couldn't be read: {}",
                                        "Impossibile leggere «{}»: {}", "No se ha podido leer «{}»: {}"};
// Takes a name but no reason, because the change is itself the reason. A source that changes while
// it is being copied could leave a mixture of old and new content in the export.
inline constexpr Text source_changed{"„{}” s-a schimbat în timpul exportului.", "“{}” changed during the export.",
                                     "«{}» è cambiato durante l'esportazione.", "«{}» ha cambiado durante la exportación."};
// The exporting side of the rule stated in plain_with_keys: keys go only into a file with a
// password. This is for no password at all; password_short is for one that was given but has too
// few characters.
inline constexpr Text password_missing{"Alege o parolă pentru fișierul cu chei.", "Choose a password for the file with keys.",
                                       "Scegli una password per il file con le chiavi.",
                                       "Elige una contraseña para el archivo con las claves."};

// ---- bundle and rows ----
inline constexpr Text data_damaged{"Datele din fișier sunt deteriorate.", "The data in the file is damaged.",
                                   "I dati nel file sono danneggiati.", "Los datos del archivo están dañados."};
// The blank takes the allowed depth, not the depth reached. If the limit were 64, a file nested 65
// deep would read "more than 64 levels", so a parser can give up at the first level too many and
// the sentence still holds.
inline constexpr Text data_too_deep{
    "Datele din fișier au mai mult de {} niveluri imbricate; nu s-a importat nimic.",
    "The data in the file is nested more than {} levels deep; nothing was imported.",
    "I dati nel file hanno più di {} livelli annidati; non è stato importato nulla.",
    "Los datos del archivo tienen más de {} niveles anidados; no se ha importado nada."};
// Each language is written as two adjacent literals that the compiler joins into one. The space at
// the end of the first half keeps the words apart, and a comma put between the halves would push
// the second half into the next language's place.
inline constexpr Text plain_with_keys{
    "Fișierul nu este criptat, dar conține chei. Vortell scrie cheile doar într-un fișier protejat cu parolă, așa că acesta nu a "
    "fost importat.",
    "The file isn't encrypted but carries keys. Vortell writes keys only into a password-protected file, so this one wasn't "
    "imported.",
    "Il file non è cifrato ma contiene chiavi. Vortell scrive le chiavi solo in un file protetto da password, quindi questo non "
    "è stato importato.",
    "El archivo no está cifrado pero contiene claves. Vortell solo escribe las claves en un archivo protegido con contraseña, "
    "así que este no se ha importado."};
inline constexpr Text binary_damaged{"Fișierul conține date binare deteriorate.", "The file contains damaged binary data.",
                                     "Il file contiene dati binari danneggiati.",
                                     "El archivo contiene datos binarios dañados."};
inline constexpr Text unexpected_value{"Fișierul conține o valoare neașteptată.", "The file contains an unexpected value.",
                                       "Il file contiene un valore inatteso.", "El archivo contiene un valor inesperado."};
// The first blank is what was being imported into, the second the reason. Unlike invalid_id it
// makes no statement about what was or wasn't written, so a caller that has to tell the user so
// needs another text.
inline constexpr Text import_into_failed{"Importul în „{}” a eșuat: {}", "Importing into “{}” failed: {}",
                                         "L'importazione in «{}» non è riuscita: {}",
                                         "La importación en «{}» ha fallado: {}"};
// The identifier comes first, then the place it was found in. Both stand in quotation marks, so an
// empty identifier still shows as an empty pair, but swapped arguments would also read as a
// well-formed sentence.
inline constexpr Text invalid_id{"Fișierul conține un identificator nevalid („{}”) în „{}”; nu s-a importat nimic.",
                                 "The file contains an invalid identifier (“{}”) in “{}”; nothing was imported.",
                                 "Il file contiene un identificatore non valido («{}») in «{}»; non è stato importato nulla.",
                                 "El archivo contiene un identificador no válido («{}») en «{}»; no se ha importado nada."};

// ---- export ----
inline constexpr Text password_short{"Parola trebuie să aibă cel puțin {} caractere.",
                                     "The password must be at least {} characters long.",
                                     "La password deve avere almeno {} caratteri.",
                                     "La contraseña debe tener al menos {} caracteres."};
// Differs from write_failed only in the verb. As there, the single blank is for the reason; the
// file's name has no place in it.
inline constexpr Text save_failed{"Fișierul nu a putut fi salvat: {}", "The file couldn't be saved: {}",
                                  "Impossibile salvare il file: {}", "No se ha podido guardar el archivo: {}"};
// Cancelling is the user's own choice, so the text gives no reason and doesn't speak of failure.
// Passing it as the reason of save_failed would turn that choice into an error.
inline constexpr Text export_cancelled{"Exportul a fost anulat.", "The export was cancelled.",
                                       "L'esportazione è stata annullata.", "La exportación se ha cancelado."};

// ---- progress phases ----
inline constexpr Text phase_reading{"Citesc setările", "Reading the settings", "Leggo le impostazioni", "Leyendo los ajustes"};
// Phase texts share one form: first person in Romanian and Italian, "-ing" in English, the gerund
// in Spanish, and no full stop. A new phase has to follow it to fit the ones shown before and
// after.
inline constexpr Text phase_keys{"Citesc cheile din portofelul de chei", "Reading the keys from the keyring",
                                 "Leggo le chiavi dal portachiavi", "Leyendo las claves del llavero"};
inline constexpr Text phase_writing{"Scriu fișierul", "Writing the file", "Scrivo il file", "Escribiendo el archivo"};
// The one phase that announces how long it takes, so that progress standing still for some seconds
// isn't taken for a hang.
inline constexpr Text phase_encrypting{"Criptez cu parola (durează câteva secunde)",
                                       "Encrypting with the password (takes a few seconds)",
                                       "Cifro con la password (ci vogliono alcuni secondi)",
                                       "Cifrando con la contraseña (tarda unos segundos)"};
inline constexpr Text phase_copying{"Copiez documentele și înregistrările", "Copying documents and recordings",
                                    "Copio documenti e registrazioni", "Copiando documentos y grabaciones"};
inline constexpr Text phase_checking{"Verific fișierul", "Checking the file", "Verifico il file", "Verificando el archivo"};
inline constexpr Text phase_inspect{"Citesc și verific fișierul", "Reading and checking the file", "Leggo e verifico il file",
                                    "Leyendo y verificando el archivo"};
// One phase for two steps, in the order named: the safety backup first, then the import.
// safety_copy_failed relies on that order when it says the import didn't start.
inline constexpr Text phase_import{"Fac copia de siguranță și import", "Making a safety backup and importing",
                                   "Creo la copia di sicurezza e importo", "Creando la copia de seguridad e importando"};
inline constexpr Text phase_restart{"Repornesc conexiunile", "Restarting the connections", "Riavvio le connessioni",
                                    "Reiniciando las conexiones"};

// ---- commands ----
inline constexpr Text busy{"Un export sau import e deja în curs.", "An export or import is already in progress.",
                           "Un'esportazione o importazione è già in corso.", "Ya hay una exportación o importación en curso."};
// Rests on a flow in two steps: a file is chosen and prepared, and a later command imports it.
// When the prepared state is gone in between, the only way on is the first step again, which is
// what the text asks for.
inline constexpr Text not_pending{"Fișierul nu mai e pregătit pentru import. Alege-l din nou.",
                                  "The file is no longer ready for import. Choose it again.",
                                  "Il file non è più pronto per l'importazione. Sceglilo di nuovo.",
                                  "El archivo ya no está listo para importarse. Vuelve a elegirlo."};
// Begins in lower case and has no full stop, unlike the full sentences around it, so it can follow
// another text's colon. Used as the reason of save_failed it gives "The file couldn't be saved:
// operation interrupted: ...".
inline constexpr Text interrupted{"operație întreruptă: {}", "operation interrupted: {}", "operazione interrotta: {}",
                                  "operación interrumpida: {}"};


// ---- preview ----
inline constexpr Text older_copy{"Modificat pe acest calculator după export: versiunea de aici se suprascrie.",
                                 "Changed on this computer after the export: the version here will be overwritten.",
                                 "Modificato su questo computer dopo l'esportazione: la versione qui verrà sovrascritta.",
                                 "Modificado en este ordenador después de la exportación: la versión de aquí se sobrescribirá."};
// The quoted value describes the number's entry on this computer, the one about to be replaced.
// Passing the incoming entry's name would tell the user that something exists here which doesn't.
inline constexpr Text number_exists{"Numărul există deja aici („{}”); se înlocuiește cu cel din fișier.",
                                    "The number already exists here (“{}”); it will be replaced with the one from the file.",
                                    "Il numero esiste già qui («{}»); verrà sostituito con quello del file.",
                                    "El número ya existe aquí («{}»); se sustituirá por el del archivo."};
// The one clash in this group where nothing is replaced: both servers stay, and it is the imported
// one that gives way by taking a new prefix.
inline constexpr Text same_prefix{"Un server de aici are același prefix: serverul importat primește un prefix nou.",
                                  "A server here has the same prefix: the imported server gets a new prefix.",
                                  "Un server qui ha lo stesso prefisso: il server importato riceve un nuovo prefisso.",
                                  "Un servidor de aquí tiene el mismo prefijo: el servidor importado recibe un prefijo nuevo."};
// This sentence and the two after it are the same apart from the connection they name, so a change
// of wording belongs in all three. They announce replacement, not merging: settings of the local
// connection aren't kept.
inline constexpr Text twilio_sip_replaced{"Conexiunea Twilio prin SIP de aici se înlocuiește cu cea din fișier.",
                                          "The Twilio SIP connection here will be replaced with the one from the file.",
                                          "La connessione Twilio via SIP di qui verrà sostituita con quella del file.",
                                          "La conexión de Twilio por SIP de aquí se sustituirá por la del archivo."};
inline constexpr Text telnyx_replaced{"Conexiunea Telnyx de aici se înlocuiește cu cea din fișier.",
                                      "The Telnyx connection here will be replaced with the one from the file.",
                                      "La connessione Telnyx di qui verrà sostituita con quella del file.",
                                      "La conexión de Telnyx de aquí se sustituirá por la del archivo."};
inline constexpr Text zadarma_replaced{"Conexiunea Zadarma de aici se înlocuiește cu cea din fișier.",
                                       "The Zadarma connection here will be replaced with the one from the file.",
                                       "La connessione Zadarma di qui verrà sostituita con quella del file.",
                                       "La conexión de Zadarma de aquí se sustituirá por la del archivo."};
// The blank takes the account connected here, which is the one the user is about to lose. If A is
// connected here and the file brings B, the argument is A.
inline constexpr Text other_twilio{"Aici e conectat alt cont Twilio ({}); se înlocuiește.",
                                   "Another Twilio account is connected here ({}); it will be replaced.",
                                   "Qui è collegato un altro account Twilio ({}); verrà sostituito.",
                                   "Aquí hay conectada otra cuenta de Twilio ({}); se sustituirá."};
inline constexpr Text twilio_label{"Contul Twilio {}", "Twilio account {}", "Account Twilio {}", "Cuenta de Twilio {}"};
inline constexpr Text mcp_server{"Server MCP", "MCP server", "Server MCP", "Servidor MCP"};
// The check texts are reminders, not errors: they concern things that depend on this computer and
// that a file can't settle. The port has to be passed as bare digits, since 8080 written with a
// grouping mark would no longer be the number the user has to look for.
inline constexpr Text check_port{
    "Portul serverului local este {}: verifică să nu fie folosit de alt program pe acest calculator.",
    "The local server port is {}: check that no other program on this computer uses it.",
    "La porta del server locale è {}: controlla che non sia usata da un altro programma su questo computer.",
    "El puerto del servidor local es {}: comprueba que no lo use otro programa en este ordenador."};
// The closing words repeat the names of a settings page in each language, so renaming that page
// means changing them here too. The advice is conditional: the address needs changing only if this
// computer is the one taking the calls.
inline constexpr Text check_public_url{
    "URL-ul public manual ({}) duce la calculatorul pe care l-ai configurat. Dacă acest calculator preia apelurile, schimbă-l în Setări → Webhooks și API.",
    "The manual public URL ({}) points to the computer where you set it up. If this computer takes the calls, change it in Settings → Webhooks & API.",
    "L'URL pubblico manuale ({}) porta al computer su cui l'hai configurato. Se è questo computer a ricevere le chiamate, cambialo in Impostazioni → Webhook e API.",
    "La URL pública manual ({}) lleva al ordenador en el que la configuraste. Si es este ordenador el que recibe las llamadas, cámbiala en Ajustes → Webhooks y API."};
// An address such as localhost means whichever computer uses it. A server that answered on the old
// computer may therefore be unreachable here under the very same setting.
inline constexpr Text check_llm_server{"LLM-ul local e la {}: verifică să fie accesibil de pe acest calculator.",
                                       "The local LLM is at {}: check that it's reachable from this computer.",
                                       "L'LLM locale è su {}: controlla che sia raggiungibile da questo computer.",
                                       "El LLM local está en {}: comprueba que sea accesible desde este ordenador."};
// The agent comes first, the model second. What the import brings is the agent's choice of model,
// not the model itself, so until it is installed here the agent refers to something this computer
// lacks.
inline constexpr Text check_local_model{
    "Agentul „{}” folosește modelul local „{}” (Ollama / LM Studio): instalează-l și pe acest calculator.",
    "The agent “{}” uses the local model “{}” (Ollama / LM Studio): install it on this computer too.",
    "L'agente «{}» usa il modello locale «{}» (Ollama / LM Studio): installalo anche su questo computer.",
    "El agente «{}» usa el modelo local «{}» (Ollama / LM Studio): instálalo también en este ordenador."};
// The last clause is a promise the import has to keep: a command that arrives in a file must count
// as unconfirmed on this computer, whatever was confirmed on the other one. Otherwise opening a
// file could start a program here without anyone having agreed to it.
inline constexpr Text check_local_command{
    "Serverul MCP „{}” pornește comanda locală „{}”: trebuie să existe și pe acest calculator și trebuie confirmată aici înainte să ruleze.",
    "The MCP server “{}” runs the local command “{}”: it must exist on this computer too, and you must confirm it here before it runs.",
    "Il server MCP «{}» avvia il comando locale «{}»: deve esistere anche su questo computer e va confermato qui prima che venga eseguito.",
    "El servidor MCP «{}» ejecuta el comando local «{}»: también debe existir en este ordenador y debes confirmarlo aquí antes de que se ejecute."};
// A fixed list of what stays as it is. If the import skips another setting of this kind, or begins
// to copy one of these, the sentence has to change in all four languages.
inline constexpr Text check_devices{
    "Microfonul, difuzorul și pornirea automată rămân cele ale acestui calculator (nu se copiază).",
    "The microphone, speaker and automatic startup stay as set on this computer (they aren't copied).",
    "Microfono, altoparlante e avvio automatico restano quelli di questo computer (non vengono copiati).",
    "El micrófono, el altavoz y el inicio automático siguen siendo los de este ordenador (no se copian)."};
inline constexpr Text label_twilio_token{"Tokenul Twilio (Auth Token)", "The Twilio token (Auth Token)",
                                         "Il token Twilio (Auth Token)", "El token de Twilio (Auth Token)"};
inline constexpr Text label_telnyx_key{"Cheia API Telnyx", "The Telnyx API key", "La chiave API Telnyx", "La clave API de Telnyx"};
inline constexpr Text label_zadarma_key{"Cheia API Zadarma", "The Zadarma API key", "La chiave API Zadarma",
                                        "La clave API de Zadarma"};
inline constexpr Text label_zadarma_secret{"Secretul API Zadarma", "The Zadarma API secret", "Il segreto API Zadarma",
                                           "El secreto API de Zadarma"};
// Not a key but a region, kept among the key labels so that it can be asked for in the same
// manner.
inline constexpr Text label_azure_region{"Regiunea Azure Speech", "The Azure Speech region", "La regione Azure Speech",
                                         "La región de Azure Speech"};
// One label for every provider known by name and API key. The name falls in the middle in English
// and at the end in the other three: "The Acme API key", but "La clave API de Acme". That is why
// the whole phrase is translated and not put together from pieces.
inline constexpr Text label_provider_key{"Cheia API {}", "The {} API key", "La chiave API {}", "La clave API de {}"};
inline constexpr Text label_sip_password{"Parola conexiunii SIP „{}”", "The password of the SIP connection “{}”",
                                         "La password della connessione SIP «{}»", "La contraseña de la conexión SIP «{}»"};
// Says "a secret" without naming which one. A server with two secrets to enter yields the same
// label twice, so code that drops repeated labels would also hide that there are two.
// label_tool_header behaves the same way for an agent's tools.
inline constexpr Text label_mcp_secret{"Un secret al serverului MCP „{}”", "A secret of the MCP server “{}”",
                                       "Un segreto del server MCP «{}»", "Un secreto del servidor MCP «{}»"};
inline constexpr Text label_webhook_auth{"Autorizarea webhook-urilor agentului „{}”",
                                         "The webhook authorization of the agent “{}”",
                                         "L'autorizzazione dei webhook dell'agente «{}»",
                                         "La autorización de los webhooks del agente «{}»"};
inline constexpr Text label_tool_header{"Un header secret al unui instrument (agentul „{}”)",
                                        "A secret header of a tool (agent “{}”)",
                                        "Un header segreto di uno strumento (agente «{}»)",
                                        "Un header secreto de una herramienta (agente «{}»)"};

// ---- import ----
inline constexpr Text safety_copy_failed{
    "Copia de siguranță nu a putut fi făcută (importul nu a început): {}",
    "Couldn't make the safety backup (the import didn't start): {}",
    "Impossibile creare la copia di sicurezza (l'importazione non è iniziata): {}",
    "No se ha podido crear la copia de seguridad (la importación no ha empezado): {}"};
// Refuses the whole import over broken references, whereas row_unlinked and row_orphan report them
// one row at a time and let the rest in. The blank is a count: it shows the extent of the damage,
// not where it is.
inline constexpr Text invalid_links{"Datele din fișier au {} legături invalide; nu s-a importat nimic.",
                                    "The data in the file has {} invalid links; nothing was imported.",
                                    "I dati nel file hanno {} collegamenti non validi; non è stato importato nulla.",
                                    "Los datos del archivo tienen {} vínculos no válidos; no se ha importado nada."};
// Leaves the decision to the user because the other computer may have finished the run after the
// export. Starting it here unasked could do the same work a second time.
inline constexpr Text run_interrupted{
    "Copiată din alt calculator înainte de final: rulează din nou manual dacă e nevoie.",
    "Copied from another computer before it finished: run it again manually if needed.",
    "Copiata da un altro computer prima della fine: eseguila di nuovo manualmente se serve.",
    "Copiada desde otro ordenador antes de terminar: vuelve a ejecutarla manualmente si hace falta."};
// The name comes first, the reason second. The reason sits in parentheses in the middle of the
// sentence, so unlike in open_failed it should be short and have no full stop.
inline constexpr Text todo_document{"Fișierul „{}” nu a putut fi pus la loc ({}); adaugă-l din nou în Cunoștințe.",
                                    "The file “{}” couldn't be restored ({}); add it again in Knowledge.",
                                    "Il file «{}» non è stato ripristinato ({}); aggiungilo di nuovo in Conoscenze.",
                                    "No se ha podido restaurar el archivo «{}» ({}); vuelve a añadirlo en Conocimiento."};
inline constexpr Text todo_download{"Descarcă modelul local „{}” (Modele locale).", "Download the local model “{}” (Local models).",
                                    "Scarica il modello locale «{}» (Modelli locali).",
                                    "Descarga el modelo local «{}» (Modelos locales)."};
// Only the user has the file this model came from, so the step asked for is another import and not
// a download.
inline constexpr Text todo_reimport{"Modelul „{}” fusese importat dintr-un fișier: importă-l din nou în Modele locale.",
                                    "The model “{}” had been imported from a file: import it again in Local models.",
                                    "Il modello «{}» era stato importato da un file: importalo di nuovo in Modelli locali.",
                                    "El modelo «{}» se había importado desde un archivo: vuelve a importarlo en Modelos locales."};
// The full stop after the blank belongs to this sentence. With label_telnyx_key it reads "Enter
// again: The Telnyx API key."
inline constexpr Text todo_key{"Introdu din nou: {}.", "Enter again: {}.", "Inserisci di nuovo: {}.", "Vuelve a introducir: {}."};
// Always a manual step, whatever else the file carried, because the login session stays with the
// computer it was opened on. It has no blank, so it speaks of a single account.
inline constexpr Text todo_chatgpt{
    "Conectează din nou contul ChatGPT în Furnizori cloud (sesiunea nu se mută între calculatoare).",
    "Reconnect the ChatGPT account in Cloud providers (the session doesn't move between computers).",
    "Ricollega l'account ChatGPT in Fornitori cloud (la sessione non si sposta tra computer).",
    "Vuelve a conectar la cuenta de ChatGPT en Proveedores en la nube (la sesión no se traslada entre ordenadores)."};
inline constexpr Text todo_take{
    "Acest calculator preia apelurile. Pe celălalt calculator oprește „Preia apeluri”, ca apelurile să nu ajungă la amândouă.",
    "This computer takes the calls. On the other computer, turn off “Take calls” so calls don't reach both.",
    "Questo computer riceve le chiamate. Sull'altro computer disattiva «Ricevi chiamate», così le chiamate non arrivano a entrambi.",
    "Este ordenador recibe las llamadas. En el otro ordenador desactiva «Recibir llamadas», para que las llamadas no lleguen a ambos."};
inline constexpr Text todo_copy_only{
    "„Preia apeluri” e oprit pe acest calculator: când vrei să răspundă el, pornește-l din indicatorul de stare (colțul din dreapta jos).",
    "“Take calls” is off on this computer: when you want it to answer, turn it on from the status indicator (bottom-right corner).",
    "«Ricevi chiamate» è disattivato su questo computer: quando vuoi che risponda, attivalo dall'indicatore di stato (angolo in basso a destra).",
    "«Recibir llamadas» está desactivado en este ordenador: cuando quieras que responda, actívalo desde el indicador de estado (esquina inferior derecha)."};

// ---- rows checked on the way in (transfer/repair.h) ----
inline constexpr Text row_call{"Apelul", "The call", "La chiamata", "La llamada"};
// The row labels open a sentence, hence the capital letter and the article. This one and
// row_after_call end in "the call", so the quoted value that follows must identify the call and
// not the row itself: The transcript of the call “42”.
inline constexpr Text row_transcript{"Transcrierea apelului", "The transcript of the call", "La trascrizione della chiamata",
                                     "La transcripción de la llamada"};
inline constexpr Text row_after_call{"Procesarea după apel a apelului", "The after-call run of the call",
                                     "L'elaborazione post-chiamata della chiamata", "El procesamiento posterior de la llamada"};
inline constexpr Text row_agent{"Agentul", "The agent", "L'agente", "El agente"};
inline constexpr Text row_number{"Numărul", "The number", "Il numero", "El número"};
// With the article, since it begins a sentence; mcp_server in the preview section is the bare noun
// for use as a label by itself.
inline constexpr Text row_mcp_server{"Serverul MCP", "The MCP server", "Il server MCP", "El servidor MCP"};
inline constexpr Text row_sip_account{"Contul SIP", "The SIP account", "L'account SIP", "La cuenta SIP"};
inline constexpr Text row_document{"Documentul", "The document", "Il documento", "El documento"};
inline constexpr Text row_folder{"Dosarul", "The folder", "La cartella", "La carpeta"};
// The general label for rows without a noun of their own. It carries a blank, so the table's name
// has to be put in before the label can serve as the first value of row_repaired or its
// neighbours.
inline constexpr Text row_of_table{"Un rând din tabelul {}", "A row of the table {}", "Una riga della tabella {}",
                                   "Una fila de la tabla {}"};
// Three values in order: label, row, unreadable fields. row_agent, "Sales" and "voice" give: The
// agent “Sales”: the values that couldn't be read (voice) are imported empty. The row itself is
// kept, and its other values aren't touched.
inline constexpr Text row_repaired{
    "{} „{}”: valorile care nu au putut fi citite ({}) se importă goale.",
    "{} “{}”: the values that couldn't be read ({}) are imported empty.",
    "{} «{}»: i valori che non è stato possibile leggere ({}) vengono importati vuoti.",
    "{} «{}»: los valores que no se han podido leer ({}) se importan vacíos."};
// Takes the same three values as row_repaired, but here the fields were readable and only too
// long. The parentheses list the fields that were cut, not the text that was lost.
inline constexpr Text row_shortened{
    "{} „{}”: textele mai lungi decât păstrează aplicația ({}) se importă scurtate.",
    "{} “{}”: texts longer than the app keeps ({}) are imported shortened.",
    "{} «{}»: i testi più lunghi di quanto conserva l'app ({}) vengono importati accorciati.",
    "{} «{}»: los textos más largos de lo que guarda la app ({}) se importan acortados."};
// Without an identifier there is nothing to quote, so the position in the file is the only way to
// point at the row. The second value is therefore a number here, where the sentences around it
// expect a name.
inline constexpr Text row_left_out{"{} de pe poziția {} din fișier nu are identificator și nu se importă.",
                                   "{} at position {} in the file has no identifier and isn't imported.",
                                   "{} in posizione {} nel file non ha un identificatore e non viene importato.",
                                   "{} en la posición {} del archivo no tiene identificador y no se importa."};
// Used when the setting is dropped altogether. If a substitute value is stored in its place,
// setting_repaired is the right text, as it also tells the user what that value is.
inline constexpr Text setting_left_out{"Setarea „{}” nu a putut fi citită și nu se importă.",
                                       "The setting “{}” couldn't be read and isn't imported.",
                                       "Non è stato possibile leggere l'impostazione «{}», che non viene importata.",
                                       "No se ha podido leer el ajuste «{}», que no se importa."};
// For a link the row can do without: it comes in with the link removed. A row that makes no sense
// without its parent belongs under row_orphan. The third value tells what the row referred to.
inline constexpr Text row_unlinked{
    "{} „{}” trimite la un rând care lipsește din fișier ({}); se importă fără această legătură.",
    "{} “{}” refers to a row the file lacks ({}); it's imported without that link.",
    "{} «{}» rimanda a una riga che manca nel file ({}); viene importato senza quel collegamento.",
    "{} «{}» remite a una fila que falta en el archivo ({}); se importa sin ese vínculo."};
// The stricter case beside row_unlinked: the row belongs to another one that the file doesn't
// hold, so it is left out entirely. Both take the same three values, which makes them easy to
// confuse although the outcome is opposite.
inline constexpr Text row_orphan{"{} „{}” aparține unui rând care lipsește din fișier ({}) și nu se importă.",
                                 "{} “{}” belongs to a row the file lacks ({}) and isn't imported.",
                                 "{} «{}» appartiene a una riga che manca nel file ({}) e non viene importato.",
                                 "{} «{}» pertenece a una fila que falta en el archivo ({}) y no se importa."};
// The number counts all appearances, including the one that is kept. A row found three times reads
// "appears 3 times" and two of the three are dropped, so the count passed is at least 2.
inline constexpr Text row_duplicate{"{} „{}” apare de {} ori în fișier; se importă ultima apariție.",
                                    "{} “{}” appears {} times in the file; the last one is imported.",
                                    "{} «{}» compare {} volte nel file; viene importata l'ultima.",
                                    "{} «{}» aparece {} veces en el archivo; se importa la última."};
// The second blank stands outside the quotation marks and takes the value stored in place of the
// unreadable one, so the user can see whether it needs correcting.
inline constexpr Text setting_repaired{"Setarea „{}” nu a putut fi citită; se importă ca {}.",
                                       "The setting “{}” couldn't be read; it's imported as {}.",
                                       "Non è stato possibile leggere l'impostazione «{}»; viene importata come {}.",
                                       "No se ha podido leer el ajuste «{}»; se importa como {}."};
inline constexpr Text setting_shortened{"Setarea „{}” e mai lungă decât păstrează aplicația și se importă scurtată.",
                                        "The setting “{}” is longer than the app keeps and is imported shortened.",
                                        "L'impostazione «{}» è più lunga di quanto conserva l'app e viene importata accorciata.",
                                        "El ajuste «{}» es más largo de lo que guarda la app y se importa acortado."};
// The label and name identify what the rows belong to, not the rows themselves. Those with a
// readable position keep their order and the others go behind them: after positions 1 and 2, an
// unreadable one lands past 2 and doesn't push either aside.
inline constexpr Text row_renumbered{
    "{} „{}”: rândurile a căror poziție nu a putut fi citită se importă cu o poziție nouă, după celelalte.",
    "{} “{}”: the rows whose position couldn't be read are imported with a new one, after the others.",
    "{} «{}»: le righe di cui non è stato possibile leggere la posizione vengono importate con una nuova, dopo le altre.",
    "{} «{}»: las filas cuya posición no se ha podido leer se importan con una nueva, después de las demás."};
// No conversation is running behind the row on this computer, so one imported as live would have
// nothing to end it. The participles agree with the noun of row_call, masculine in Romanian and
// feminine in Italian and Spanish; another label may need other endings.
inline constexpr Text row_live_ended{
    "{} „{}” era în desfășurare când s-a făcut copia; se importă încheiat.",
    "{} “{}” was in progress when the backup was made; it's imported ended.",
    "{} «{}» era in corso quando è stato fatto il backup; viene importata conclusa.",
    "{} «{}» estaba en curso cuando se hizo la copia; se importa finalizada."};
// Closes a list that was cut short. The blank takes the remainder, not the total: with 25 rows
// left out and 20 shown, it is 5. "The same reason" points back, so the line has to follow
// directly after rows left out for one common reason.
inline constexpr Text more_left_out{"Încă {} rânduri nu se importă, din același motiv.",
                                    "{} more rows aren't imported, for the same reason.",
                                    "Altre {} righe non vengono importate, per lo stesso motivo.",
                                    "Otras {} filas no se importan, por el mismo motivo."};
// Separate from more_left_out because the noun changes the words around it: Spanish has "Otras"
// with "filas" but "Otros" with "ajustes". A blank for the noun couldn't supply that agreement.
inline constexpr Text more_settings_left_out{"Încă {} setări nu se importă, din același motiv.",
                                             "{} more settings aren't imported, for the same reason.",
                                             "Altre {} impostazioni non vengono importate, per lo stesso motivo.",
                                             "Otros {} ajustes no se importan, por el mismo motivo."};
// Like more_left_out it counts only what wasn't listed, but these rows do come in. Mixing the two
// up would tell the user that data was lost when it was merely repaired, or the reverse.
inline constexpr Text more_repairs{"Încă {} rânduri se importă reparate la fel.", "{} more rows are imported repaired the same way.",
                                   "Altre {} righe vengono importate riparate allo stesso modo.",
                                   "Otras {} filas se importan reparadas del mismo modo."};

}  // namespace vortell::transfer::texts
