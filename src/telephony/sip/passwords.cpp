/*
 * Removes account passwords from the vault, singly or as a sweep. The sweep takes account ids out
 * of the vault's entry names, compares them with the stored accounts and passes the orphans to
 * `forget_password`.
 */
#include "telephony/sip/passwords.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/log.h"
#include "secrets/accounts.h"
#include "telephony/sip/store.h"

namespace vortell::telephony::sip {
namespace {

spdlog::logger& logger() {
    static spdlog::logger& l = log::get("sip");
    return l;
}

// These must match the names `secrets::sip_password_account` builds, or the sweep will not
// recognise its entries.
constexpr std::string_view kPrefix = "sip:";
constexpr std::string_view kSuffix = ":password";

}  // namespace

bool forget_password(const secrets::Secrets& vault, std::string_view account_id) {
    if (auto removed = vault.remove(secrets::sip_password_account(account_id)); !removed) {
        logger().warn("sip: parola contului șters a rămas în keyring ({}); va fi ștearsă la următoarea curățare",
                      removed.error().text());
        return false;
    }
    return true;
}

std::size_t reconcile_passwords(db::Db& db, const secrets::Secrets& vault) {
    // The index first, the accounts after: a password is written only once its row exists, so an
    // account saved in between is seen in the second read.
    const auto known = vault.known_accounts();
    if (!known) return 0;
    std::vector<std::string> candidates;
    for (const auto& name : *known) {
        // The length test demands a non-empty id and stops prefix and suffix sharing a colon:
        // "sip:password" passes both text tests but has 12 characters, not more than 13.
        // "sip:7:password" yields "7".
        if (name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix)) {
            candidates.push_back(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
        }
    }
    if (candidates.empty()) return 0;
    auto stored = db.with([](db::Conn& c) { return store::ids(c); });
    // A failed read must not pass for an empty account list, which would make every candidate an
    // orphan.
    if (!stored) {
        logger().warn("sip: parolele conturilor șterse nu au putut fi verificate: {}", stored.error().text());
        return 0;
    }
    std::size_t removed = 0;
    for (const auto& id : candidates) {
        if (std::find(stored->begin(), stored->end(), id) != stored->end()) continue;
        // One refusal ends the pass; the remaining orphans stay listed for a later one.
        if (!forget_password(vault, id)) break;
        ++removed;
    }
    if (removed > 0) logger().warn("sip: {} parole ale unor conturi șterse au fost scoase din keyring", removed);
    return removed;
}

}  // namespace vortell::telephony::sip
