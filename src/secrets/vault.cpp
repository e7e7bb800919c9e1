#include "secrets/vault.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include "core/i18n.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/util.h"
#include "secrets/accounts.h"
#include "secrets/errors.h"

namespace vortell::secrets {
namespace {

constexpr i18n::Text kEmptyValue{"Valoarea secretă este goală.", "The secret value is empty.",
                                 "Il valore segreto è vuoto.", "El valor secreto está vacío."};
constexpr i18n::Text kMaskedValue{"Lipește valoarea completă, nu pe cea mascată.",
                                  "Paste the full value, not the masked one.",
                                  "Incolla il valore completo, non quello mascherato.",
                                  "Pega el valor completo, no el enmascarado."};
constexpr i18n::Text kNotUtf8{
    "Secretul nu este text UTF-8 valid.", "The secret is not valid UTF-8 text.",
    "Il segreto non è un testo UTF-8 valido.", "El secreto no es texto UTF-8 válido."};
constexpr i18n::Text kMissingKey{"Lipsește cheia pentru {}. Adaug-o în Furnizori cloud.",
                                 "The key for {} is missing. Add it in Cloud providers.",
                                 "Manca la chiave per {}. Aggiungila in Fornitori cloud.",
                                 "Falta la clave para {}. Añádela en Proveedores en la nube."};

spdlog::logger& logger() {
    static spdlog::logger& l = log::get("secrets");
    return l;
}

// Stale chunk items are probed upward from the first stale number, at most this many.
constexpr std::uint64_t kMaxStaleProbe = 4096;

// The index as stored: a compact JSON object of account to masked value.
std::string index_text(const SecretMap& index) {
    json::Value out = json::Value::object();
    for (const auto& [account, mask] : index) out[account] = mask;
    return json::dump(out);
}

// A stored index that is not such an object counts as no index.
std::optional<SecretMap> parse_index(std::string_view text) {
    auto map = json::from_text<SecretMap>(text);
    if (!map) return std::nullopt;
    return std::move(*map);
}

bool names_valid(const SecretMap& map) {
    return std::all_of(map.begin(), map.end(), [](const auto& kv) {
        return valid_utf8(kv.first) && valid_utf8(kv.second);
    });
}

}  // namespace

struct Loaded {
    SecretMap secrets;
    std::optional<std::string> slot;
};

// A vault from its head text, chunk items read through `get`.
template <class Get>
Result<Loaded> read_vault_from(std::string_view head_text, Get&& get) {
    auto head = json::from_text<VaultHead>(head_text);
    if (!head) return fail(vault_corrupt());
    if (head->secrets) return Loaded{std::move(*head->secrets), std::nullopt};
    if (!head->chunks) return fail(vault_corrupt());
    const ChunkIndex& index = *head->chunks;
    if (index.slot != "a" && index.slot != "b") return fail(vault_corrupt());
    std::vector<std::string> chunks;
    for (std::uint64_t i = 0; i < index.n; ++i) {
        auto chunk = get(chunk_item(index.slot, i));
        if (!chunk) return fail(std::move(chunk).error());
        if (!*chunk) return fail(vault_corrupt());
        chunks.push_back(std::move(**chunk));
    }
    auto joined = join_chunks(chunks, index.sha256);
    if (!joined) return fail(vault_corrupt());
    auto file = json::from_text<VaultFile>(*joined);
    if (!file) return fail(vault_corrupt());
    return Loaded{std::move(file->secrets), index.slot};
}

// The backend of a vault that cannot reach its keys at all: every call fails with why.
class RefusingBackend final : public SecretBackend {
  public:
    explicit RefusingBackend(std::function<AppError()> why) : why_(std::move(why)) {}
    Result<std::optional<std::string>> get(std::string_view) override { return fail(why_()); }
    Result<void> set(std::string_view, std::string_view) override { return fail(why_()); }
    Result<void> remove(std::string_view) override { return fail(why_()); }
    Result<std::size_t> take_over_older() override { return fail(why_()); }
    Result<std::vector<OlderVault>> older_vaults() override { return fail(why_()); }
    Result<void> remove_older(OlderOrigin) override { return fail(why_()); }

  private:
    std::function<AppError()> why_;
};

struct VaultState {
    // The slot the head points to; none while the head holds the vault inline.
    std::optional<std::string> slot;
    // The in-memory copy of the vault; present exactly when the vault is loaded. Once loaded it
    // equals what the keyring holds: changes reach the keyring before they replace it.
    std::optional<SecretMap> secrets;
    // The index as last loaded from the store or computed after a load or write.
    std::optional<SecretMap> last_index;
    // The keys older versions left beside the vault (account to masked value), as found by the
    // load; none before one, or when they could not be read.
    std::optional<SecretMap> left;
    // The same as the index store kept them (what a load found in an earlier run).
    std::optional<SecretMap> kept_left;
};

namespace {

// What an index store holds, as `attach_index` reads it.
struct StoredIndex {
    std::optional<SecretMap> index;
    std::optional<SecretMap> left;
};
StoredIndex read_store(IndexStore* store) {
    StoredIndex out;
    if (!store) return out;
    auto text = store->load();
    if (!text) {
        logger().warn("secrete: indexul nu a putut fi citit: {}", code_name(text.error().code));
    } else if (*text) {
        out.index = parse_index(**text);
    }
    if (auto kept = store->load_left(); kept && *kept) out.left = parse_index(**kept);
    return out;
}

}  // namespace

struct Secrets::Shared {
    std::shared_ptr<SecretBackend> backend;  // GUARDED_BY(vault_mutex) while the vault waits for its keys
    VaultOptions options;                    // likewise
    // Set for a vault that cannot reach its keys at all (`Secrets::unreadable`): what says why.
    std::function<AppError()> unreadable;

    Mutex vault_mutex;
    bool vault_broken = false;  // GUARDED_BY(vault_mutex)
    VaultState state;           // GUARDED_BY(vault_mutex)
    // Set while a vault waits for its keys (`Secrets::waiting`), with the index store attached
    // meanwhile; both go once it has reached them.
    std::function<Result<Secrets>()> reach;      // GUARDED_BY(vault_mutex)
    std::shared_ptr<IndexStore> index_to_attach;  // GUARDED_BY(vault_mutex)

    Mutex index_mutex;
    std::shared_ptr<IndexStore> index;  // GUARDED_BY(index_mutex)

    std::shared_ptr<IndexStore> attached_index() {
        std::lock_guard lock(index_mutex);
        return index;
    }

    // Runs `work` with the vault lock held, once the vault has its keys (`reach_keys`): until a
    // waiting vault reaches them, the reason it can't is the answer. An exception escaping `work`
    // leaves the state possibly half-changed, so the lock is marked broken and every later
    // operation refuses to run.
    template <class R, class F>
    R locked(F&& work) {
        return locked_or<R>(work, [](AppError why) -> R { return fail(std::move(why)); });
    }
    // As `locked`; while a waiting vault can't reach its keys, `waiting(why)` is the answer.
    template <class R, class F, class W>
    R locked_or(F&& work, W&& waiting) {
        std::lock_guard lock(vault_mutex);
        if (vault_broken) return fail(vault_lock_broken());
        if (auto reached = reach_keys(); !reached) return waiting(std::move(reached).error());
        try {
            return work();
        } catch (...) {
            // The exception's text is not logged: it may quote the vault text it choked on.
            vault_broken = true;
            logger().error("secrete: o operație a seifului s-a încheiat anormal");
            return fail(vault_lock_broken());
        }
    }

    // ---- a vault that waits for its keys ------------------------------------------------------

    // Asks a waiting vault's `reach` for its keys: once it gives them, this vault is that one
    // (its backend and options), the index store attached meanwhile read as `attach_index` reads
    // one, and `reach` gone. Why it can't reach them yet otherwise; nothing to do for any other
    // vault. Never throws: an exception of `reach` is its error (`internal`).
    // REQUIRES: vault_mutex is held.
    Result<void> reach_keys() {
        vault_mutex.assert_held();
        if (!reach) return {};
        Result<Secrets> got = [&]() -> Result<Secrets> {
            try {
                return reach();
            } catch (...) {
                logger().error("secrete: căutarea cheilor seifului s-a încheiat anormal");
                return fail(AppError::internal("the vault's keys could not be reached"));
            }
        }();
        if (!got) return fail(std::move(got).error());
        backend = got->shared_->backend;
        options = got->shared_->options;
        reach = nullptr;
        if (auto store = std::exchange(index_to_attach, nullptr)) {
            StoredIndex stored = read_store(store.get());
            {
                std::lock_guard lock(index_mutex);
                index = std::move(store);
            }
            state.last_index = std::move(stored.index);
            state.kept_left = std::move(stored.left);
        }
        return {};
    }

    // ---- index ---------------------------------------------------------------------------------

    // Saves a freshly computed index. When the store refuses, the stored row is dropped: a row
    // that no longer matches the vault would make a stored secret look absent on the next run.
    void save_index(const SecretMap& index_map) {
        auto store = attached_index();
        if (!store) return;
        auto saved = store->save(index_text(index_map));
        if (saved) return;
        logger().warn("secrete: indexul nu a putut fi salvat: {}", code_name(saved.error().code));
        if (auto dropped = store->drop(); !dropped) {
            logger().warn("secrete: indexul vechi nu a putut fi șters: {}",
                          code_name(dropped.error().code));
        }
    }

    // After every load: saves the index only when it differs from the last one known.
    void refresh_index(const SecretMap& vault) {
        SecretMap fresh = masks_of(vault);
        if (!state.last_index || *state.last_index != fresh) save_index(fresh);
        state.last_index = std::move(fresh);
    }

    // ---- reading -------------------------------------------------------------------------------

    Result<Loaded> read_vault(std::string_view head_text) {
        return read_vault_from(head_text, [this](const std::string& name) { return backend->get(name); });
    }

    // ---- what older versions left ------------------------------------------------------------

    // The accounts an older vault holds: its head read as this version reads its own (chunks
    // from the same items), or, without a head, its items as the one-per-account form of the
    // oldest versions. Unreadable: `vault_corrupt`.
    static Result<SecretMap> older_secrets(const OlderVault& older) {
        auto head = older.items.find(std::string(kHeadItem));
        if (head == older.items.end()) {
            SecretMap out;
            for (const auto& [name, text] : older.items) {
                if (name.starts_with("vault.") || !valid_utf8(name) || !valid_utf8(text)) continue;
                out.emplace(name, text);
            }
            return out;
        }
        auto loaded = read_vault_from(head->second, [&](const std::string& name) -> Result<std::optional<std::string>> {
            auto it = older.items.find(name);
            if (it == older.items.end()) return std::optional<std::string>{};
            return std::optional<std::string>{it->second};
        });
        if (!loaded) return fail(std::move(loaded).error());
        if (!names_valid(loaded->secrets)) return fail(vault_corrupt());
        return std::move(loaded->secrets);
    }

    // Everything older versions left, merged (this folder's older form over the shared one, which
    // may be another folder's), and the origins it came from.
    // REQUIRES: vault_mutex is held and the vault is loaded.
    Result<std::pair<SecretMap, std::vector<OlderOrigin>>> read_left() {
        auto older = backend->older_vaults();
        if (!older) return fail(std::move(older).error());
        std::sort(older->begin(), older->end(),
                  [](const OlderVault& a, const OlderVault& b) { return a.origin < b.origin; });
        SecretMap merged;
        std::vector<OlderOrigin> origins;
        for (const auto& vault : *older) {
            auto values = older_secrets(vault);
            if (!values) return fail(std::move(values).error());
            for (auto& [account, value] : *values) merged[account] = std::move(value);
            origins.push_back(vault.origin);
        }
        return std::make_pair(std::move(merged), std::move(origins));
    }

    // Keeps the masks of what older versions left in the index store when they changed; a store
    // that refuses only costs the next run the notice until its vault is loaded.
    void keep_left(const SecretMap& left) {
        const SecretMap kept = state.kept_left.value_or(SecretMap{});
        if (kept == left) return;
        auto store = attached_index();
        if (!store) return;
        auto saved = store->save_left(left.empty() ? std::nullopt : std::optional<std::string>(index_text(left)));
        if (!saved) {
            logger().warn("secrete: cheile lăsate de o versiune mai veche nu au putut fi notate: {}",
                          code_name(saved.error().code));
            return;
        }
        state.kept_left = left;
    }

    // After a load: notes (and logs, by name only) the keys older versions left beside the vault.
    // Never fails the load: a left vault that cannot be read is logged and not shown.
    // REQUIRES: vault_mutex is held and the vault is loaded.
    void note_left() {
        auto left = read_left();
        if (!left) {
            logger().warn("secrete: elementele lăsate de o versiune mai veche nu au putut fi citite: {}",
                          code_name(left.error().code));
            state.left.reset();
            return;
        }
        state.left = masks_of(left->first);
        keep_left(*state.left);
        if (state.left->empty()) return;
        std::string names;
        for (const auto& [account, mask] : *state.left) names += (names.empty() ? "" : ", ") + account;
        logger().warn("secrete: o versiune mai veche a lăsat în inelul de chei {} chei pe care acest dosar nu le "
                      "folosește (le păstrează pe ale sale): {}",
                      state.left->size(), names);
    }

    // REQUIRES: vault_mutex is held. Leaves the state as it was when it fails.
    Result<void> ensure_loaded() {
        vault_mutex.assert_held();
        if (state.secrets) return {};
        auto head = backend->get(kHeadItem);
        if (!head) return fail(std::move(head).error());
        if (!*head) {
            // This folder has no vault of this version yet: what older versions kept for it from
            // before the upgrade becomes its own (see SecretBackend::take_over_older), then it is
            // read as if it had always been.
            auto adopted = backend->take_over_older();
            if (!adopted) return fail(std::move(adopted).error());
            if (*adopted > 0) {
                logger().info("secrete: {} elemente ale unei versiuni vechi preluate de acest dosar de date", *adopted);
                head = backend->get(kHeadItem);
                if (!head) return fail(std::move(head).error());
            }
        }
        if (!*head) {
            VT_CHECK(migrate());
            note_left();
            return {};
        }
        auto loaded = read_vault(**head);
        if (!loaded) return fail(std::move(loaded).error());
        refresh_index(loaded->secrets);
        state.secrets = std::move(loaded->secrets);
        state.slot = std::move(loaded->slot);
        note_left();
        return {};
    }

    // No vault item exists yet: move the per-account items of older versions into a new vault.
    // The new vault (empty, if nothing was found) is written before anything is deleted, so an
    // interrupted migration loses nothing and a completed one never runs again.
    Result<void> migrate() {
        std::vector<std::string> candidates = fixed_legacy_accounts();
        if (auto store = attached_index()) {
            auto more = store->legacy_accounts();
            candidates.insert(candidates.end(), more.begin(), more.end());
        }
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

        SecretMap moved;
        for (const auto& account : candidates) {
            auto item = backend->get(account);
            if (!item) return fail(std::move(item).error());
            if (!*item) continue;
            if (!valid_utf8(account) || !valid_utf8(**item)) {
                // Left where it is: the vault holds UTF-8 text only.
                logger().warn("secrete: un element vechi nu este text UTF-8 și rămâne nemutat");
                continue;
            }
            moved.emplace(account, std::move(**item));
        }
        auto slot = write_vault(state.slot, moved);
        if (!slot) return fail(std::move(slot).error());
        if (!moved.empty()) {
            logger().info("secrete: {} elemente vechi mutate în seiful din keyring", moved.size());
        }
        for (const auto& [account, value] : moved) {
            if (auto removed = backend->remove(account); !removed) {
                logger().warn("secrete: elementul vechi nu a putut fi șters după migrare ({})",
                              code_name(removed.error().code));
            }
        }
        state.slot = std::move(*slot);
        refresh_index(moved);
        state.secrets = std::move(moved);
        return {};
    }

    // ---- writing -------------------------------------------------------------------------------

    // Writes `vault` as the new content and gives the slot the head now points to. Never
    // touches the in-memory copy. The head is written last: it is the commit.
    Result<std::optional<std::string>> write_vault(const std::optional<std::string>& slot,
                                                   const SecretMap& vault) {
        auto text = vault_text(vault);
        if (!text) return fail(std::move(text).error());
        std::optional<std::string> new_slot;
        std::uint64_t written_chunks = 0;
        const auto limit = options.chunk_limit;
        if (!limit || utf16_units(*text) <= *limit) {
            if (auto r = backend->set(kHeadItem, *text); !r) return fail(std::move(r).error());
        } else {
            ChunkPlan plan = plan_vault_write(*text, *limit, slot);
            for (std::size_t i = 0; i < plan.chunks.size(); ++i) {
                auto r = backend->set(chunk_item(plan.slot, i), plan.chunks[i]);
                if (!r) return fail(std::move(r).error());
            }
            if (auto r = backend->set(kHeadItem, plan.head); !r) return fail(std::move(r).error());
            new_slot = plan.slot;
            written_chunks = plan.chunks.size();
        }
        if (limit) remove_stale_chunks(new_slot, written_chunks);
        return new_slot;
    }

    // Deletes chunk items the new head no longer points to, highest number first. Never fails
    // the write that called it.
    void remove_stale_chunks(const std::optional<std::string>& live_slot, std::uint64_t live_n) {
        for (const char* slot : {"a", "b"}) {
            const std::uint64_t first = live_slot == slot ? live_n : 0;
            std::uint64_t end = first;
            while (end < first + kMaxStaleProbe) {
                auto item = backend->get(chunk_item(slot, end));
                if (!item || !*item) break;
                ++end;
            }
            for (std::uint64_t i = end; i > first; --i) {
                if (auto r = backend->remove(chunk_item(slot, i - 1)); !r) {
                    logger().warn("secrete: o bucată veche a seifului nu a putut fi ștearsă ({})",
                                  code_name(r.error().code));
                }
            }
        }
    }

    // Loads, applies `change` to a copy, and writes the copy when it differs. A failure leaves
    // the vault and the index as they were.
    // REQUIRES: vault_mutex is held.
    template <class F>
    Result<void> commit(F&& change) {
        vault_mutex.assert_held();
        if (auto r = ensure_loaded(); !r) return r;
        SecretMap copy = *state.secrets;
        change(copy);
        if (copy == *state.secrets) return {};
        auto slot = write_vault(state.slot, copy);
        if (!slot) return fail(std::move(slot).error());
        state.slot = std::move(*slot);
        SecretMap index_map = masks_of(copy);
        save_index(index_map);
        state.last_index = std::move(index_map);
        state.secrets = std::move(copy);
        return {};
    }

    // True when the index alone shows the account absent.
    // REQUIRES: vault_mutex is held.
    bool index_says_absent(std::string_view account) const {
        vault_mutex.assert_held();
        return !state.secrets && state.last_index &&
               !state.last_index->contains(std::string(account));
    }

    // REQUIRES: vault_mutex is held.
    Result<std::optional<std::string>> read_value(std::string_view account, bool use_index) {
        vault_mutex.assert_held();
        if (use_index && index_says_absent(account)) return std::optional<std::string>{};
        if (auto r = ensure_loaded(); !r) return fail(std::move(r).error());
        auto it = state.secrets->find(std::string(account));
        if (it == state.secrets->end()) return std::optional<std::string>{};
        return std::optional<std::string>{it->second};
    }
};

Secrets::Secrets(std::shared_ptr<SecretBackend> backend, VaultOptions options)
    : shared_(std::make_shared<Shared>()) {
    shared_->backend = std::move(backend);
    shared_->options = options;
}

Secrets Secrets::unreadable(std::function<AppError()> why) {
    Secrets vault(std::make_shared<RefusingBackend>(why));
    vault.shared_->unreadable = std::move(why);
    return vault;
}

Secrets Secrets::waiting(std::function<Result<Secrets>()> reach) {
    // Never used: every operation reaches the keys first, and fails with the reason while it can't.
    Secrets vault(std::make_shared<RefusingBackend>([] { return AppError::internal("the vault has no keys yet"); }));
    vault.shared_->reach = std::move(reach);
    return vault;
}

std::optional<AppError> Secrets::unreadable_error() const {
    if (shared_->unreadable) return shared_->unreadable();
    std::lock_guard lock(shared_->vault_mutex);
    if (shared_->vault_broken) return std::nullopt;
    if (auto reached = shared_->reach_keys(); !reached) return std::move(reached).error();
    return std::nullopt;
}

void Secrets::attach_index(std::shared_ptr<IndexStore> index) {
    // An index says what a vault holds; this one holds nothing that can be read, whatever the
    // database kept.
    if (shared_->unreadable) return;
    {
        // One that waits for its keys reads it once it has them.
        std::lock_guard lock(shared_->vault_mutex);
        if (shared_->reach) {
            shared_->index_to_attach = std::move(index);
            return;
        }
    }
    StoredIndex stored = read_store(index.get());
    {
        std::lock_guard lock(shared_->index_mutex);
        shared_->index = std::move(index);
    }
    std::lock_guard lock(shared_->vault_mutex);
    if (shared_->vault_broken) return;
    if (!shared_->state.secrets) shared_->state.last_index = std::move(stored.index);
    shared_->state.kept_left = std::move(stored.left);
}

Result<std::optional<std::string>> Secrets::get(std::string_view account) const {
    return shared_->locked<Result<std::optional<std::string>>>(
        [&] { return shared_->read_value(account, true); });
}

Result<std::string> Secrets::require(std::string_view account, std::string_view label) const {
    auto value = shared_->locked<Result<std::optional<std::string>>>(
        [&] { return shared_->read_value(account, false); });
    if (!value) return fail(std::move(value).error());
    if (!*value || is_blank(**value)) {
        return fail(ErrorCode::missing_key, i18n::format(kMissingKey, label));
    }
    return std::move(**value);
}

Result<std::string> Secrets::set(std::string_view account, std::string_view value) const {
    const std::string trimmed(util::trim(value));
    if (!valid_utf8(account) || !valid_utf8(value)) {
        return fail(AppError::invalid(kNotUtf8.str()));
    }
    if (trimmed.empty()) return fail(AppError::invalid(kEmptyValue.str()));
    if (trimmed.starts_with(kBullets)) return fail(AppError::invalid(kMaskedValue.str()));
    auto r = shared_->locked<Result<void>>([&] {
        return shared_->commit([&](SecretMap& vault) { vault[std::string(account)] = trimmed; });
    });
    if (!r) return fail(std::move(r).error());
    return mask_value(trimmed);
}

Result<void> Secrets::set_many(const SecretMap& pairs) const {
    if (!names_valid(pairs)) return fail(AppError::invalid(kNotUtf8.str()));
    return shared_->locked<Result<void>>([&] {
        return shared_->commit([&](SecretMap& vault) {
            for (const auto& [account, value] : pairs) {
                if (is_blank(value)) continue;
                vault[account] = value;
            }
        });
    });
}

Result<void> Secrets::update(const SecretMap& set, const std::vector<std::string>& remove) const {
    if (!names_valid(set)) return fail(AppError::invalid(kNotUtf8.str()));
    for (const auto& [account, value] : set) {
        if (is_blank(value)) return fail(AppError::invalid(kEmptyValue.str()));
        if (util::trim(value).starts_with(kBullets)) return fail(AppError::invalid(kMaskedValue.str()));
    }
    return shared_->locked<Result<void>>([&] {
        return shared_->commit([&](SecretMap& vault) {
            for (const auto& [account, value] : set) vault[account] = value;
            for (const auto& account : remove) vault.erase(account);
        });
    });
}

Result<void> Secrets::remove(std::string_view account) const {
    // First stretch: the index may already show the account absent, with nothing to read.
    bool absent = false;
    auto r = shared_->locked<Result<void>>([&]() -> Result<void> {
        absent = shared_->index_says_absent(account);
        return {};
    });
    if (!r) return r;
    if (absent) return {};
    return shared_->locked<Result<void>>([&] {
        return shared_->commit([&](SecretMap& vault) { vault.erase(std::string(account)); });
    });
}

Result<void> Secrets::replace_all(SecretMap vault) const {
    if (!names_valid(vault)) return fail(AppError::invalid(kNotUtf8.str()));
    return shared_->locked<Result<void>>(
        [&] { return shared_->commit([&](SecretMap& current) { current = std::move(vault); }); });
}

Result<SecretMap> Secrets::all() const {
    return shared_->locked<Result<SecretMap>>([&]() -> Result<SecretMap> {
        if (auto r = shared_->ensure_loaded(); !r) return fail(std::move(r).error());
        return *shared_->state.secrets;
    });
}

std::optional<std::vector<std::string>> Secrets::known_accounts() const {
    std::lock_guard lock(shared_->vault_mutex);
    if (shared_->vault_broken || !shared_->reach_keys() || !shared_->state.last_index) return std::nullopt;
    std::vector<std::string> names;
    names.reserve(shared_->state.last_index->size());
    for (const auto& [account, mask] : *shared_->state.last_index) names.push_back(account);
    return names;  // std::map orders std::string keys by unsigned byte value
}

Result<std::optional<std::string>> Secrets::masked(std::string_view account) const {
    using Answer = Result<std::optional<std::string>>;
    if (shared_->unreadable) return std::optional<std::string>{};
    return shared_->locked_or<Answer>(
        [&]() -> Answer {
            if (!shared_->state.last_index) {
                if (auto r = shared_->ensure_loaded(); !r) return fail(std::move(r).error());
            }
            const auto& index = *shared_->state.last_index;
            auto it = index.find(std::string(account));
            if (it == index.end()) return std::optional<std::string>{};
            return std::optional<std::string>{it->second};
        },
        [](AppError) -> Answer { return std::optional<std::string>{}; });
}

std::optional<SecretMap> Secrets::left_by_older() const {
    std::lock_guard lock(shared_->vault_mutex);
    if (shared_->vault_broken || !shared_->reach_keys()) return std::nullopt;
    return shared_->state.left ? shared_->state.left : shared_->state.kept_left;
}

Result<SecretMap> Secrets::take_left() const {
    return shared_->locked<Result<SecretMap>>([&]() -> Result<SecretMap> {
        if (auto r = shared_->ensure_loaded(); !r) return fail(std::move(r).error());
        // Read again: what the load saw may have changed since, and only what is read now is
        // deleted after it was taken.
        auto left = shared_->read_left();
        if (!left) return fail(std::move(left).error());
        auto& [values, origins] = *left;
        VT_CHECK(shared_->commit([&](SecretMap& vault) {
            for (const auto& [account, value] : values) vault[account] = value;
        }));
        SecretMap taken = masks_of(values);
        std::string names;
        for (const auto& [account, mask] : taken) names += (names.empty() ? "" : ", ") + account;
        logger().info("secrete: cheile lăsate de o versiune mai veche au fost preluate de acest dosar: {}",
                      names.empty() ? "-" : names);
        for (const auto origin : origins) {
            if (auto gone = shared_->backend->remove_older(origin); !gone) {
                // Taken already: what stays is shown again by the next load, and taking it once
                // more changes nothing.
                logger().warn("secrete: elementele vechi preluate nu au putut fi șterse: {}",
                              code_name(gone.error().code));
            }
        }
        shared_->state.left = SecretMap{};
        shared_->keep_left(SecretMap{});
        return taken;
    });
}

Result<void> Secrets::drop_left() const {
    return shared_->locked<Result<void>>([&]() -> Result<void> {
        // Loaded first: a folder that has no vault of this version yet takes over its older items
        // then, so that only what an older version wrote after that is deleted here.
        if (auto r = shared_->ensure_loaded(); !r) return fail(std::move(r).error());
        for (const auto origin : {OlderOrigin::shared, OlderOrigin::folder}) {
            VT_CHECK(shared_->backend->remove_older(origin));
        }
        logger().info("secrete: cheile lăsate de o versiune mai veche au fost șterse din inelul de chei");
        shared_->state.left = SecretMap{};
        shared_->keep_left(SecretMap{});
        return {};
    });
}

bool Secrets::is_loaded() const {
    std::lock_guard lock(shared_->vault_mutex);
    return !shared_->vault_broken && shared_->state.secrets.has_value();
}

bool Secrets::would_prompt(std::string_view account) const {
    std::lock_guard lock(shared_->vault_mutex);
    if (shared_->vault_broken || !shared_->reach_keys()) return true;
    const auto& state = shared_->state;
    if (state.secrets) return false;
    if (!state.last_index) return true;
    return state.last_index->contains(std::string(account));
}

}  // namespace vortell::secrets
