// Texts more than one file of the area produces.
#pragma once

#include "core/i18n.h"

namespace vortell::providers::chatgpt::texts {

inline constexpr i18n::Text kNotConnected{
    "Nu ești conectat la ChatGPT. Conectează-te în Furnizori cloud → ChatGPT.",
    "You're not connected to ChatGPT. Connect in Cloud providers → ChatGPT.",
    "Non sei collegato a ChatGPT. Collegati in Fornitori cloud → ChatGPT.",
    "No estás conectado a ChatGPT. Conéctate en Proveedores en la nube → ChatGPT."};

// Appended to a message when the service gave a detail.
inline constexpr i18n::Text kDetails{" Detaliu: {}", " Details: {}", " Dettagli: {}", " Detalles: {}"};

}  // namespace vortell::providers::chatgpt::texts
