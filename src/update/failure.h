// What can go wrong in the updater, sorted into the kinds the user's messages tell apart, and
// those messages (`explain`).
#pragma once

#include <expected>
#include <string>

#include "core/phrase.h"

namespace vortell::update {

enum class FailureKind {
    release,     // the release document could not be fetched or read
    no_package,  // the release has no package for this platform
    signature,   // the signature is missing, undecodable, wrong, or names another version
    http,        // the request failed: no connection, time-out, unsuccessful status
    auth,        // administrator authentication refused (never asked for here: kept for the texts)
    other,       // anything else, with its text
};

struct Failure {
    FailureKind kind = FailureKind::other;
    std::string text;  // for the log (Romanian or the library's own); shown only for `other`
};

template <class T>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> failure(FailureKind kind, std::string text) {
    return std::unexpected<Failure>(Failure{kind, std::move(text)});
}

// The user's message for a failure (written out in the UI language when it is shown).
i18n::Phrase explain(const Failure& f);

}  // namespace vortell::update
