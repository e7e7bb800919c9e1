// The secrets of a server: into the vault on save, out of it when a connection is made, gone with
// the server.
#include <set>

#include "core/i18n.h"
#include "core/util.h"
#include "mcp/store.h"
#include "mcp/store_impl.h"
#include "secrets/accounts.h"

namespace vortell::mcp::store {
namespace {

constexpr i18n::Text kTokenGone{"Tokenul Bearer nu mai este salvat. Introdu-l din nou.",
                                "The Bearer token is no longer saved. Enter it again.",
                                "Il token Bearer non è più salvato. Inseriscilo di nuovo.",
                                "El token Bearer ya no está guardado. Introdúcelo de nuevo."};
constexpr i18n::Text kNotSavedYet{"Valoarea secretă pentru {} nu este salvată încă.",
                                  "The secret value for {} isn't saved yet.",
                                  "Il valore segreto per {} non è ancora salvato.",
                                  "El valor secreto para {} aún no está guardado."};
constexpr i18n::Text kSecretMissing{"Valoarea secretă pentru {} lipsește. Introdu-o din nou.",
                                    "The secret value for {} is missing. Enter it again.",
                                    "Il valore segreto per {} manca. Inseriscilo di nuovo.",
                                    "Falta el valor secreto para {}. Introdúcelo de nuevo."};
constexpr i18n::Text kVariableLabel{"variabila „{}”", "the variable “{}”", "la variabile «{}»", "la variable «{}»"};
constexpr i18n::Text kHeaderLabel{"antetul „{}”", "the header “{}”", "l'intestazione «{}»", "el encabezado «{}»"};
constexpr i18n::Text kBearerLabel{"tokenul Bearer", "the Bearer token", "il token Bearer", "el token Bearer"};

using AccountFn = std::string (*)(std::string_view id, std::string_view name);

bool blank(std::string_view s) { return util::trim(s).empty(); }

// What a save changes in the vault, written at the end in one go: the keyring then holds all of
// it or, when it refuses, none of it (and the caller stores no row).
struct VaultChange {
    secrets::SecretMap set;
    std::vector<std::string> remove;
};

// A new value to store: its masked form, the value trimmed into the change.
std::string stage(VaultChange& change, const std::string& account, std::string_view value) {
    const std::string trimmed(util::trim(value));
    change.set[account] = trimmed;
    return secrets::mask_value(trimmed);
}

// Stages the secret entries of one list (headers or variables) and notes the accounts in use.
Result<void> persist_list(const secrets::Secrets& vault, std::string_view id, AccountFn account,
                          const std::vector<McpKeyValue>* previous, std::vector<McpKeyValue>& entries,
                          std::set<std::string>& in_use, VaultChange& change) {
    // Accounts the new list still names: an old entry under one of them was not renamed.
    std::set<std::string> named;
    for (const auto& e : entries) {
        if (e.secret) named.insert(account(id, e.name));
    }
    for (auto& e : entries) {
        if (!e.secret) continue;
        const std::string acct = account(id, e.name);
        if (blank(e.value)) {
            e.value.clear();
            continue;
        }
        in_use.insert(acct);
        if (!is_placeholder(e.value)) {
            e.value = stage(change, acct, e.value);
            continue;
        }
        if (VT_TRY(vault.get(acct))) continue;
        // Nothing under this account: the entry was renamed with its mask kept, or the vault lost
        // it. The old entry it was renamed from has the secret under its own account. Masks are
        // not unique (every short secret is "••••"), so only an old entry whose name the list no
        // longer has can be the one; with two such candidates nothing is carried over rather than
        // perhaps the wrong secret.
        std::optional<std::string> carried;
        if (previous) {
            const McpKeyValue* source = nullptr;
            int candidates = 0;
            for (const auto& p : *previous) {
                if (!p.secret || p.value != e.value || named.contains(account(id, p.name))) continue;
                source = &p;
                ++candidates;
            }
            if (candidates == 1) {
                if (auto old = vault.get(account(id, source->name)); old && *old) carried = std::move(**old);
            }
        }
        e.value = carried ? stage(change, acct, *carried) : std::string();
    }
    if (previous) {
        for (const auto& p : *previous) {
            if (!p.secret) continue;
            const std::string acct = account(id, p.name);
            if (!in_use.contains(acct)) change.remove.push_back(acct);
        }
    }
    return {};
}

// A value as the connection needs it: the vault's for a placeholder.
Result<std::string> fill(const secrets::Secrets& vault, std::optional<std::string_view> id, const std::string& value,
                         const std::string& label, const std::string& account) {
    if (!is_placeholder(value)) return value;
    if (!id) return fail(ErrorCode::missing_key, i18n::Phrase(kNotSavedYet, label));
    auto stored = VT_TRY(vault.get(account));
    if (!stored) return fail(ErrorCode::missing_key, i18n::Phrase(kSecretMissing, label));
    return std::move(*stored);
}

}  // namespace

Result<void> persist_secrets(const secrets::Secrets& vault, std::string_view id, const McpServerConfig* previous,
                             McpServerConfig& c) {
    std::set<std::string> in_use;
    VaultChange change;
    McpServerConfig staged = c;
    const std::string bearer = bearer_account(id);
    if (staged.auth == McpAuthKind::bearer && !blank(staged.bearer_token)) {
        if (!is_placeholder(staged.bearer_token)) {
            staged.bearer_token = stage(change, bearer, staged.bearer_token);
        } else if (!VT_TRY(vault.get(bearer))) {
            return fail(AppError::invalid(kTokenGone.str()));
        }
        in_use.insert(bearer);
    }
    VT_CHECK(persist_list(vault, id, &header_account, previous ? &previous->headers : nullptr, staged.headers, in_use,
                          change));
    VT_CHECK(persist_list(vault, id, &env_account, previous ? &previous->env : nullptr, staged.env, in_use, change));
    // The bearer account goes whatever the auth kind when unused.
    if (!in_use.contains(bearer)) change.remove.push_back(bearer);
    // Accounts the index shows absent are left out, as a removal of each would: a server saved
    // without secrets reads no keyring.
    std::erase_if(change.remove, [&](const std::string& account) {
        if (vault.would_prompt(account)) return false;
        auto held = vault.get(account);
        return held && !*held;
    });
    if (!change.set.empty() || !change.remove.empty()) VT_CHECK(vault.update(change.set, change.remove));
    c = std::move(staged);
    return {};
}

Result<void> delete_secrets(const secrets::Secrets& vault, std::string_view id, const McpServerConfig& c) {
    VT_CHECK(vault.remove(bearer_account(id)));
    for (const auto& h : c.headers) {
        if (h.secret) VT_CHECK(vault.remove(header_account(id, h.name)));
    }
    for (const auto& e : c.env) {
        if (e.secret) VT_CHECK(vault.remove(env_account(id, e.name)));
    }
    return {};
}

Result<Resolved> resolve(const secrets::Secrets& vault, std::optional<std::string_view> id, const McpServerConfig& c) {
    Resolved r;
    r.url = std::string(util::trim(c.url));
    r.command = c.command;
    r.args = c.args;
    r.cwd = c.cwd;
    r.transport = c.transport;
    const std::string_view no_id;
    if (c.transport == McpTransport::stdio) {
        for (const auto& e : c.env) {
            std::string value = e.secret ? VT_TRY(fill(vault, id, e.value, i18n::format(kVariableLabel, e.name),
                                                       env_account(id.value_or(no_id), e.name)))
                                         : e.value;
            r.env.emplace_back(e.name, std::move(value));
        }
        return r;
    }
    VT_CHECK(refuse_clear_credentials(c));
    for (const auto& h : c.headers) {
        if (blank(h.name)) continue;
        std::string value = h.secret ? VT_TRY(fill(vault, id, h.value, i18n::format(kHeaderLabel, h.name),
                                                   header_account(id.value_or(no_id), h.name)))
                                     : h.value;
        if (value.empty()) continue;
        r.headers.emplace_back(std::string(util::trim(h.name)), std::move(value));
    }
    if (c.auth == McpAuthKind::bearer && !blank(c.bearer_token)) {
        const auto token =
            VT_TRY(fill(vault, id, c.bearer_token, kBearerLabel.str(), bearer_account(id.value_or(no_id))));
        r.bearer_token = clean_token(token);
    }
    return r;
}

}  // namespace vortell::mcp::store
