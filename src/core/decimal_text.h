// Decimal numbers inside user texts, written as each UI language writes them: English with a
// decimal point ("64.7 MB"), Romanian, Italian and Spanish with a decimal comma ("64,7 MB").
// Every user text that shows a number with decimals (sizes, durations, amounts, speed factors)
// formats it here, in the language of the sentence around it. No thousands separator is written:
// none of these numbers is grouped. Machine-read forms (CSV, JSON, logs) keep plain `fmt`.
#pragma once

#include <string>

#include "core/i18n.h"

namespace vortell::i18n {

// `value` rounded to `places` decimals (to the nearest), in `lang`'s form. "nan" and "inf" as fmt
// writes them.
std::string decimal(double value, int places, UiLanguage lang);
// The same in the language texts are produced in now (`current_language()`).
std::string decimal(double value, int places);

}  // namespace vortell::i18n
