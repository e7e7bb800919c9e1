/*
 * Turns a Failure into the phrase shown to the user; `other` alone carries its text along.
 */
#include "update/failure.h"

#include "core/i18n.h"
#include "update/texts.h"

namespace vortell::update {

i18n::Phrase explain(const Failure& f) {
    switch (f.kind) {
        case FailureKind::release: return i18n::Phrase(texts::kReleaseFailed);
        case FailureKind::no_package: return i18n::Phrase(texts::kNoPackage);
        case FailureKind::signature: return i18n::Phrase(texts::kBadSignature);
        case FailureKind::http: return i18n::Phrase(texts::kServerDown);
        case FailureKind::auth: return i18n::Phrase(texts::kAuthCancelled);
        // Leaves the switch for the final return, which also covers a value outside the
        // enumerators.
        case FailureKind::other: break;
    }
    return i18n::Phrase(texts::kOther, f.text);
}

}  // namespace vortell::update
