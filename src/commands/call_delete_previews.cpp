/*
 * Keeps what a deletion preview chose until the deletion claims it by token. Entries sit in a
 * small queue in order of arrival: keep adds at the back and drops the front when full, and take
 * removes the matching entry wherever it stands. Both prepare or free the large lists outside the
 * lock, so other threads wait just for moves.
 */
#include "commands/call_delete_previews.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/i18n.h"
#include "core/util.h"

namespace vortell::commands::calls {

namespace {

// One text names several reasons because take can't tell them apart: in each case the token is
// simply not found.
constexpr i18n::Text kPreviewGone{
    "Numărătoarea acestei ștergeri nu mai este valabilă (a fost deja folosită, între timp s-au deschis alte "
    "ștergeri sau aplicația a fost repornită), așa că nu s-a șters nimic. Deschide din nou ștergerea ca să vezi ce "
    "va șterge.",
    "This deletion's count is no longer valid (it was already used, newer deletions were opened since, or the app "
    "restarted), so nothing was deleted. Open the deletion again to see what it will delete.",
    "Il conteggio di questa eliminazione non è più valido (è già stato usato, nel frattempo sono state aperte altre "
    "eliminazioni o l'app è stata riavviata), quindi non è stato eliminato nulla. Apri di nuovo l'eliminazione per "
    "vedere cosa eliminerà.",
    "El recuento de esta eliminación ya no es válido (ya se usó, se abrieron otras eliminaciones desde entonces o la "
    "aplicación se reinició), así que no se ha eliminado nada. Abre de nuevo la eliminación para ver qué eliminará."};
constexpr i18n::Text kOtherSelection{
    "Numărătoarea acestei ștergeri a fost făcută pentru alte apeluri decât cele numite, așa că nu s-a șters nimic.",
    "This deletion's count was made for other calls than the ones named, so nothing was deleted.",
    "Il conteggio di questa eliminazione è stato fatto per chiamate diverse da quelle indicate, quindi non è stato "
    "eliminato nulla.",
    "El recuento de esta eliminación se hizo para otras llamadas distintas de las indicadas, así que no se ha "
    "eliminado nada."};

}  // namespace

std::string DeletePreviews::keep(models::CallSelection selection, db::calls::ChosenCalls chosen) {
    Kept made{util::new_uuid(), std::move(selection), std::move(chosen)};
    // Copied before `made` is moved into the queue, since the caller needs the token afterwards.
    std::string token = made.token;
    std::optional<Kept> forgotten;  // freed once the lock is let go
    {
        const std::lock_guard lock(mutex_);
        // With four kept, a fifth preview pushes out the first, and the size stays at four.
        if (kept_.size() >= kMostKept) {
            forgotten.emplace(std::move(kept_.front()));
            kept_.pop_front();
        }
        kept_.push_back(std::move(made));
    }
    return token;
}

Result<db::calls::ChosenCalls> DeletePreviews::take(std::string_view token, const models::CallSelection& selection) {
    std::optional<Kept> taken;
    {
        const std::lock_guard lock(mutex_);
        const auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.token == token; });
        if (it == kept_.end()) return fail(AppError::make(ErrorCode::conflict, i18n::Phrase(kPreviewGone)));
        // Returns before anything is moved or erased, so the right selection can still use the
        // token.
        if (!(it->selection == selection)) {
            return fail(AppError::make(ErrorCode::invalid_input, i18n::Phrase(kOtherSelection)));
        }
        // Moved out before the erase, which would destroy the list. Since this happens under the
        // lock, two deletions with the same token can't both get it.
        taken.emplace(std::move(*it));
        kept_.erase(it);
    }
    return std::move(taken->chosen);
}

}  // namespace vortell::commands::calls
