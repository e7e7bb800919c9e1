// What a reporter hands to the alerts, and the alert texts.
//
// A `Problem` says what went wrong (its kind), with which provider, at which stage of the call
// and why (`Cause`, from the error's code). `message` writes the alert in the current UI
// language: the first alert of a problem, or a repeat that counts the calls affected since the
// last one. Nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "alerts/throttle.h"
#include "core/error.h"
#include "models/stage.h"

namespace vortell::alerts {

enum class Cause : std::uint8_t { credit, key, rate_limited, unavailable, other };
Cause cause_of(ErrorCode code);
// "Credit", "Key", "RateLimited", "Unavailable", "Other" (throttle keys).
std::string_view cause_key_name(Cause c);
// The cause in words, UI language.
std::string cause_words(Cause c);

enum class ProblemKind : std::uint8_t { failure, fallback, health, balance };

struct Problem {
    ProblemKind kind = ProblemKind::failure;
    std::string detail;                   // the error's short cause text, or empty
    std::optional<std::string> provider;  // provider or carrier id
    std::optional<models::PipelineStage> stage;
    Cause cause = Cause::other;
    bool forwarded = false;   // failure: the call was passed on to the owner
    std::string backup_name;  // fallback: display name of the provider switched to
    std::string amount;       // balance: "3.50 USD" (written in the UI language: "3,50 USD")
};

Class class_of(ProblemKind kind);
// 1 for problems of a call (failure, fallback), 0 otherwise.
std::uint32_t increment_of(ProblemKind kind);
std::string throttle_key(const Problem& p);

// "{n} calls affected", UI language (Romanian: "{n} de apeluri afectate" from 20 on in each
// hundred).
std::string calls_phrase(std::uint32_t count);
// The carriers by name, else the catalogue's display name, else the id.
std::string provider_name(std::string_view id);
std::string message(const Problem& p, std::uint32_t count, bool repeat);

// Alert texts used outside `message`.
std::string resolved_text();
std::string test_text();

}  // namespace vortell::alerts
