/*
 * Builds the vault's errors from messages held in four languages, except the broken-lock one,
 * which has a single text. Keyring and corruption errors carry the code `secrets`, and the lock
 * error carries `internal`, so callers can tell them apart by code.
 */
#include "secrets/errors.h"

#include "core/i18n.h"

namespace vortell::secrets {
namespace {

// The placeholder in each language takes the detail given to `keyring_error`; a translation
// without it would lose the cause of the failure.
constexpr i18n::Text kRefused{"Inelul de chei al sistemului a refuzat operația: {}",
                              "The system keyring refused the operation: {}",
                              "Il portachiavi di sistema ha rifiutato l'operazione: {}",
                              "El depósito de claves del sistema rechazó la operación: {}"};

constexpr i18n::Text kCorrupt{"Seiful de secrete din inelul de chei este deteriorat.",
                              "The secrets vault in the keyring is corrupted.",
                              "La cassaforte dei segreti nel portachiavi è danneggiata.",
                              "La caja fuerte de secretos del depósito de claves está dañada."};

}  // namespace

AppError keyring_error(std::string_view detail) {
    return AppError::make(ErrorCode::secrets, i18n::Phrase(kRefused, detail));
}

AppError keyring_error(const i18n::Phrase& detail) {
    // The detail goes in as a phrase, not as finished text, so it can follow the reader's language
    // along with the sentence around it.
    return AppError::make(ErrorCode::secrets, i18n::Phrase(kRefused, detail));
}

AppError vault_corrupt() {
    return AppError::make(ErrorCode::secrets, i18n::Phrase(kCorrupt));
}

// This message has one form only: it reports a programming fault, not a user's situation.
AppError vault_lock_broken() {
    return AppError::make(ErrorCode::internal, "seiful de secrete este blocat");
}

}  // namespace vortell::secrets
