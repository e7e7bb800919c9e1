// What the owner reads when an account does not register: the failures of the SIP stack and the
// registrar's refusals as short sentences in the UI language (chosen when the text is built).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vortell::telephony::sip {

// A failure of the SIP stack (transport, transaction, authentication, name resolution).
struct StackError {
    enum class Kind : std::uint8_t {
        dns,    // the server's name could not be resolved
        other,  // anything else
    };
    Kind kind = Kind::other;
    std::string text;  // the stack's own description
};

// "DNS: {text}" for a resolution failure (the same in every language); the timeout sentence when
// the text holds "timeout" or "timed out" (any case); else the connection-failure sentence with
// the text.
std::string explain_error(const StackError& error);

// "{code} {reason}: {explanation}." The reason is the status text with the code removed from its
// start (as often as it repeats) and trimmed; an empty reason still leaves the blank after the
// code. 401/407, 403, 404, 423 and 480/503 have their own explanation, every other code a
// general one.
std::string explain_status(std::uint16_t code, std::string_view status_text);

// The connection-failure sentence with the error's own text.
std::string transport_err(const StackError& error);

}  // namespace vortell::telephony::sip
