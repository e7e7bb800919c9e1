// The enumerations that classify every call, and its end reason.
//
// The strings below are a stored format as well as an interface: the call store keeps each
// enumeration in a text column as the very string of its JSON form, the end reason as JSON text
// in `end_reason`, and the UI events and the post-call webhook carry the same strings. The
// declaration order of each enumeration is the order in which a failed read lists the accepted
// strings; do not reorder.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/phrase.h"

namespace vortell::models {

// How the call reached the application. "twilio" and "sip" are real calls; the two test sources
// are the in-app tests, which statistics and caller grouping leave out.
enum class CallSource { twilio, sip, test_voice, test_chat };
VORTELL_JSON_ENUM(CallSource, "twilio", "sip", "test_voice", "test_chat")

bool is_real_call(CallSource source);
inline bool is_test_call(CallSource source) {
    return !is_real_call(source);
}

enum class CallDirection { inbound, outbound };
VORTELL_JSON_ENUM(CallDirection, "inbound", "outbound")

// The state of a call. "error" is also what the call store gives, with the end reason
// app_stopped, to every call an earlier run of the application left live.
enum class CallStatus { live, resolved, transferred, error, hangup };
VORTELL_JSON_ENUM(CallStatus, "live", "resolved", "transferred", "error", "hangup")

// The status's own text form where it is written into a text rather than JSON ("Live",
// "Hangup"): the JSON string with a capital first letter, so lower-casing it gives the JSON
// string back.
std::string_view display_name(CallStatus status);

// The verdict on the call's goal. A call without a verdict has no outcome at all (the field that
// holds it is optional).
enum class CallOutcome { achieved, partial, not_achieved, no_conversation };
VORTELL_JSON_ENUM(CallOutcome, "achieved", "partial", "not_achieved", "no_conversation")

// Why a call ended.
enum class EndReasonKind {
    caller_hangup,
    agent_hangup,
    transferred,
    closing_silence,
    silence_timeout,
    inactivity_prompts,
    max_duration,
    operator_hangup,
    test_stopped,
    app_stopped,
    calls_off,
    connection_lost,
    error,
    rescued,
};
VORTELL_JSON_ENUM(EndReasonKind, "caller_hangup", "agent_hangup", "transferred", "closing_silence",
                  "silence_timeout", "inactivity_prompts", "max_duration", "operator_hangup",
                  "test_stopped", "app_stopped", "calls_off", "connection_lost", "error", "rescued")

// The kind's Romanian label, the text a described end reason starts with (log lines and the
// after-call facts; Romanian only).
std::string_view label(EndReasonKind kind);

// The end reason of a call: a kind with an optional free-text detail (the agent's last lines on
// a hang-up or transfer, the count of unanswered prompts, an error message, ...).
struct CallEndReason {
    EndReasonKind kind = EndReasonKind::error;
    std::optional<std::string> detail;
    // What `detail` says, when it was written from the system's texts: the call store keeps it
    // in every UI language so the call reads in the language of whoever looks at it later
    // (core/phrase.h). Absent for a reason read back or made from a plain text; not part of the
    // JSON form, which carries `detail` alone. Shared: reasons are copied, their phrase never
    // changes.
    std::shared_ptr<const i18n::Phrase> said;

    // Builds a reason. A detail that holds only white space (Unicode White_Space) is dropped, so
    // the reason reads as its bare label; any other detail is kept unchanged, untrimmed.
    static CallEndReason with(EndReasonKind kind, std::optional<std::string> detail);
    static CallEndReason with(EndReasonKind kind, std::string detail);
    static CallEndReason with(EndReasonKind kind, std::string_view detail);
    static CallEndReason with(EndReasonKind kind, const char* detail);
    // The detail in the current UI language, and its phrase kept beside it.
    static CallEndReason with(EndReasonKind kind, const i18n::Phrase& detail);

    // The detail as the call store keeps it: the stored form of its phrase, else the text.
    std::optional<std::string> kept_detail() const;

    // One line: the label, or the label, ": " and the detail unchanged. A present but empty detail
    // (possible only when read from JSON) gives the label followed by ": ".
    std::string describe() const;

    // The same kind and detail (the phrase is the detail in another form).
    bool operator==(const CallEndReason& o) const { return kind == o.kind && detail == o.detail; }
};
constexpr auto json_record(const CallEndReason*) {
    return json::record<CallEndReason>("CallEndReason", json::req("kind", &CallEndReason::kind),
                                       json::opt("detail", &CallEndReason::detail));
}

}  // namespace vortell::models
