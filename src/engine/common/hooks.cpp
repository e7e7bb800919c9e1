/*
 * Builds the error a transport answers a refused transfer with, and logs the records `emit_to`
 * could not serialise.
 */
#include "engine/common/hooks.h"

#include "core/i18n.h"
#include "core/log.h"

namespace vortell::engine {

namespace {
// Romanian, English, Italian, Spanish: only the position tells the languages apart.
constexpr i18n::Text kTransferPhoneOnly{
    "Transferul este disponibil doar în apelurile telefonice.",
    "Transfer is only available on phone calls.",
    "Il trasferimento è disponibile solo nelle chiamate telefoniche.",
    "La transferencia solo está disponible en las llamadas telefónicas.",
};
}  // namespace

AppError transfer_unavailable() { return AppError::make(ErrorCode::invalid_input, i18n::Phrase(kTransferPhoneOnly)); }

void log_unserialisable(std::string_view name, std::string_view what) {
    // `what` is an argument, not part of the format, so braces in it print unchanged.
    log::get("engine").warn("eveniment {}: {}", name, what);
}

}  // namespace vortell::engine
