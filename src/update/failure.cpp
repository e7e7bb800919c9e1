#include "update/failure.h"

#include "core/i18n.h"
#include "update/texts.h"

namespace vortell::update {

std::string explain(const Failure& f) {
    switch (f.kind) {
        case FailureKind::release: return texts::kReleaseFailed.str();
        case FailureKind::no_package: return texts::kNoPackage.str();
        case FailureKind::signature: return texts::kBadSignature.str();
        case FailureKind::http: return texts::kServerDown.str();
        case FailureKind::auth: return texts::kAuthCancelled.str();
        case FailureKind::other: break;
    }
    return i18n::format(texts::kOther, f.text);
}

}  // namespace vortell::update
