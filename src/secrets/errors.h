// The vault's own errors, shared with the keyring backends.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/phrase.h"

namespace vortell::secrets {

// The keyring refused an operation: code `secrets`, "The system keyring refused the operation:
// {}" with the keyring layer's own description of the failure.
AppError keyring_error(std::string_view detail);
// The same with a description of the application's own, written in the UI language of whoever
// reads the error.
AppError keyring_error(const i18n::Phrase& detail);

// The vault text in the keyring cannot be read as a vault: code `secrets`.
AppError vault_corrupt();

// An earlier operation ended abnormally while it held the vault lock: code `internal`.
AppError vault_lock_broken();

}  // namespace vortell::secrets
