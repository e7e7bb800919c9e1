// What the owner reads when an account does not register: the failures of the SIP stack and the
// registrar's refusals as short sentences, kept as phrases so that a status read again later is
// in the UI language of that moment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/phrase.h"

namespace vortell::telephony::sip {

// A failure of the SIP stack (transport, transaction, authentication, name resolution). Callers
// branch on `kind`, never on `text`: the text is the stack's own Romanian description for the
// log, and what the owner reads comes from `describe` in the UI language.
struct StackError {
    enum class Kind : std::uint8_t {
        dns,           // the server's name could not be resolved (`text` names the lookup's error)
        timeout,       // the transaction timed out without a final answer
        transport,     // the transport could not send the request
        stopped,       // the endpoint was shut down first
        dialog_ended,  // the dialog is over; nothing more can be sent in it
        cancelled,     // the waiting coroutine was cancelled
        invalid,       // the request could not be built or handed to the transaction layer
        other,         // anything else (`text` says what)
    };
    Kind kind = Kind::other;
    std::string text;  // the stack's own description, for the log
};

// The failure as a short phrase: "DNS" and `other` failures carry their own text, the kinds of
// this stack their sentence.
i18n::Phrase describe(const StackError& error);

// "DNS: {text}" for a resolution failure (the same in every language); the timeout sentence for a
// time-out; else the connection-failure sentence with `describe` of the error.
i18n::Phrase explain_error(const StackError& error);

// "{code} {reason}: {explanation}." The reason is the status text with the code removed from its
// start (as often as it repeats) and trimmed; an empty reason still leaves the blank after the
// code. 401/407, 403, 404, 423 and 480/503 have their own explanation, every other code a
// general one.
i18n::Phrase explain_status(std::uint16_t code, std::string_view status_text);

// The connection-failure sentence with `describe` of the error.
i18n::Phrase transport_err(const StackError& error);

}  // namespace vortell::telephony::sip
