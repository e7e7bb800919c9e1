/*
 * Turns call statuses and end reasons into text and builds end reasons. The `with` overloads for
 * plain text all funnel into the one taking an optional string, which alone decides whether a
 * detail is kept. The phrase overload builds on them and then attaches the phrase, which
 * `kept_detail` later prefers over the text while the two still agree.
 */
#include "models/call_enums.h"

#include <array>
#include <cstdint>

#include "core/util.h"

namespace vortell::models {
namespace {

constexpr std::array<std::string_view, 5> kStatusDisplay = {"Live", "Resolved", "Transferred",
                                                            "Error", "Hangup"};

// Indexed by the numeric value of `EndReasonKind`, so entries must stay in its declaration order.
constexpr std::array<std::string_view, 14> kEndReasonLabels = {
    "clientul a închis",
    "agentul a închis (inchide_apelul)",
    "agentul a transferat apelul",
    "plasa de siguranță: tăcere după ultima instrucțiune a agentului",
    "tăcere prelungită",
    "clientul n-a răspuns la „Mai sunteți la telefon?”",
    "durata maximă a apelului",
    "închis din aplicație (Panou live)",
    "testul a fost oprit",
    "aplicația s-a oprit",
    "„Preia apeluri” a fost oprit",
    "legătura cu linia s-a întrerupt",
    "eroare",
    "robotul nu a putut răspunde; apel redirecționat la proprietar",
};

}  // namespace

bool is_real_call(CallSource source) {
    return source == CallSource::twilio || source == CallSource::sip;
}

std::string_view display_name(CallStatus status) {
    // `at` throws `std::out_of_range` for a value cast from outside the enumeration.
    return kStatusDisplay.at(static_cast<std::size_t>(status));
}

std::string_view label(EndReasonKind kind) {
    return kEndReasonLabels.at(static_cast<std::size_t>(kind));
}

CallEndReason CallEndReason::with(EndReasonKind kind, std::optional<std::string> detail) {
    CallEndReason r;
    r.kind = kind;
    // Trimming serves only the blank test; "  busy " is stored with its spaces.
    if (detail && !util::trim(*detail).empty()) r.detail = std::move(detail);
    return r;
}

CallEndReason CallEndReason::with(EndReasonKind kind, std::string detail) {
    // The explicit optional selects the first overload; passing the bare string would call this
    // one again without end.
    return with(kind, std::optional<std::string>(std::move(detail)));
}

CallEndReason CallEndReason::with(EndReasonKind kind, std::string_view detail) {
    return with(kind, std::optional<std::string>(std::string(detail)));
}

CallEndReason CallEndReason::with(EndReasonKind kind, const char* detail) {
    // A null pointer means no detail and must be caught here, since a `string_view` cannot be
    // built from it.
    if (detail == nullptr) return with(kind, std::optional<std::string>());
    return with(kind, std::string_view(detail));
}

CallEndReason CallEndReason::with(EndReasonKind kind, const i18n::Phrase& detail) {
    CallEndReason r = with(kind, detail.str());
    // A blank phrase had its detail dropped above, so it is not attached either.
    if (r.detail) r.said = std::make_shared<const i18n::Phrase>(detail);
    return r;
}

std::optional<std::string> CallEndReason::kept_detail() const {
    // A detail changed after the reason was made says more than its phrase.
    if (said && detail && said->str() == *detail) return said->stored();
    return detail;
}

std::string CallEndReason::describe() const {
    std::string out(label(kind));
    // Tests presence, not content: kind `error` with detail "timeout" gives "eroare: timeout".
    if (detail) {
        out += ": ";
        out += *detail;
    }
    return out;
}

}  // namespace vortell::models
