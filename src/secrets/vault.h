// The secrets vault: every API key, password and token of the application in one keyring item,
// with an index of masked values in the database.
//
// The vault is one JSON object of account name to value (see vault_format.h for the items). It is
// read from the keyring once, on the first operation that needs a value, and rewritten whole
// after every change; the change replaces the in-memory copy only after the keyring accepted it.
// The backend holds the items of one data folder. On the first load, when the folder has no vault
// item yet, it first takes over the items older versions kept for it before the upgrade (see
// SecretBackend::take_over_older); then, when there is still no vault item, secrets that older
// versions kept as one keyring item per account are moved into a new one. Every load then looks
// for what an older version run after the upgrade wrote beside the vault: those keys are logged by
// name and listed (`left_by_older`), never used, until the owner takes them or deletes them.
//
// Missing is not inaccessible: a keyring that is locked, refuses, or cannot be reached fails the
// operation with code `secrets`; it never reads as an empty vault, the vault is never rewritten
// from an empty state because of it, and nothing falls back to plain text.
//
// The index (account to masked value, never a value) answers listing, masked display and
// absence checks before the vault is loaded, so screens and the SIP retry decision do not make
// the keyring ask the user for a password. It is a cache: a failure to read it only means the
// first need loads the vault.
//
// A vault can also wait for its keys (`waiting`): the start could not yet say which folder's vault
// it is (its identity could not be read or made: a full disk, a file that waits for its upgrade).
// Every use asks again, and fails with the reason meanwhile; once the answer comes the handle, and
// every copy of it, is that folder's vault from then on, as if it had been opened so.
//
// Thread safety: `Secrets` is a handle; copies share one backend, one state and one index, and
// every operation is serialised by the vault lock for its whole run (`remove` takes it twice).
// Operations block the calling thread while the keyring works (it may prompt the user). Lock
// order: vault lock, then index lock, then whatever the index store takes (the database lock);
// a waiting vault asks for its keys with the vault lock held (so its `reach` may take the
// database lock, and never this vault's).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "secrets/backend.h"
#include "secrets/index_store.h"
#include "secrets/vault_format.h"

namespace vortell::secrets {

struct VaultOptions {
    // Vault texts longer than this many UTF-16 code units are split into chunk items. None (the
    // application's choice) always writes the inline form; the chunked form is read either way.
    std::optional<std::size_t> chunk_limit;
};

class Secrets {
  public:
    explicit Secrets(std::shared_ptr<SecretBackend> backend, VaultOptions options = {});

    // A vault that cannot reach its keys at all (its data folder's identity does not read): every
    // operation that needs the keyring fails with `why()` (made at each call, so in the UI
    // language of that moment), `masked` gives none, no index is attached and nothing is
    // written anywhere.
    static Secrets unreadable(std::function<AppError()> why);
    // A vault that cannot reach its keys yet. Every use (each operation below but `attach_index`
    // and `is_loaded`) first calls `reach`, with the vault lock held; while it fails the vault is an unreadable one
    // whose reason is that error (every operation that needs the keyring fails with it, `masked`,
    // `known_accounts` and `left_by_older` give none, `would_prompt` true), and nothing is written
    // anywhere. Once it gives a vault (a handle made by the constructor that no operation has used),
    // this handle and every copy of it take that vault's backend and options, read the index store
    // attached meanwhile as `attach_index` does, and never call `reach` again. `reach` may use the
    // database, never this vault; the calls are serialised, and it may keep state between them.
    static Secrets waiting(std::function<Result<Secrets>()> reach);
    // What makes the vault unreadable, none for a vault that can be used (a waiting vault asks for
    // its keys first).
    std::optional<AppError> unreadable_error() const;

    // Attaches the index store, replacing an earlier one. Reads the stored index first (outside
    // the locks); while the vault is not loaded that index answers for it. A waiting vault keeps the
    // store, unread, for the moment it reaches its keys.
    void attach_index(std::shared_ptr<IndexStore> index);

    // The stored value, unchanged; none when the account holds nothing. Before the vault is
    // loaded, an account the index does not list is answered as absent without the keyring.
    Result<std::optional<std::string>> get(std::string_view account) const;

    // The stored value when it is not blank, else `missing_key` "The key for {label} is
    // missing. Add it in Cloud providers.". Never answered from the index alone: an absent
    // index entry still reads the vault, so a stale index cannot hide a stored key.
    Result<std::string> require(std::string_view account, std::string_view label) const;

    // Stores the value trimmed of white space and gives its masked form (also when the account
    // already held it and nothing was written). An empty value, one that begins with the four
    // bullets of a masked form, or text that is not UTF-8 is refused with `invalid_input`
    // before the keyring is touched.
    Result<std::string> set(std::string_view account, std::string_view value) const;

    // Adds or replaces, in one write, every pair whose value is not blank and differs from the
    // stored one; values are stored untrimmed. Other accounts are kept.
    Result<void> set_many(const SecretMap& pairs) const;

    // Adds or replaces every pair of `set` (values stored untrimmed; a blank one, or one that
    // begins with the four bullets of a masked form, is refused with `invalid_input`) and removes every account of `remove`, in one write: the keyring then
    // holds all of the change or, when the write fails, none of it. For records that only make
    // sense together (an account's registration and its credentials).
    Result<void> update(const SecretMap& set, const std::vector<std::string>& remove) const;

    // Removes the account ("delete"); an account the vault does not hold is no error and writes
    // nothing.
    Result<void> remove(std::string_view account) const;

    // Makes the vault exactly this map (blank values included) in one write.
    Result<void> replace_all(SecretMap vault) const;

    // A copy of the whole vault.
    Result<SecretMap> all() const;

    // The indexed account names in ascending byte order; none when no index is known yet. Never
    // reads the keyring.
    std::optional<std::vector<std::string>> known_accounts() const;

    // The masked form of the account's value from the index, none when it holds nothing (or
    // only blanks). Loads the vault only when no index is known.
    Result<std::optional<std::string>> masked(std::string_view account) const;

    // The keys older versions wrote into the keyring beside this folder's vault after the
    // upgrade (account to masked value; see SecretBackend::older_vaults), as the load found them,
    // or before a load as the index store kept them from an earlier run's; none when nothing is
    // known. Never reads the keyring. The vault never uses those keys on its own.
    std::optional<SecretMap> left_by_older() const;
    // Adds every key older versions left to this folder's vault, replacing this folder's own of
    // the same names (the owner asked for them), then deletes the older items. Gives the masks of
    // what it took.
    Result<SecretMap> take_left() const;
    // Deletes the items older versions left, without taking them.
    Result<void> drop_left() const;

    bool is_loaded() const;

    // Whether reading this account now would have to read the keyring (and might prompt):
    // false once loaded; true without an index; else whether the index lists the account.
    bool would_prompt(std::string_view account) const;

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace vortell::secrets
