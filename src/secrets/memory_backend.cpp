/*
 * Keeps keyring items, older vaults and the masked index in memory, standing in for the system
 * keyring and the database in tests. Each public method takes its object's mutex, so state can be
 * prepared and inspected while other threads use it. The backend logs its item operations and asks
 * an optional fault whether to fail them; the index store instead returns preset errors. Methods
 * that prepare or inspect state go round both the log and the faults.
 */
#include "secrets/memory_backend.h"

#include <algorithm>

namespace vortell::secrets {

// The caller must hold `mutex_`. The call is logged before the fault is asked, so failed
// operations are counted too, and the fault itself runs under the lock.
std::optional<AppError> MemoryBackend::fault_for(Op op, std::string_view name) {
    calls_.push_back(Call{op, std::string(name)});
    if (!fault_) return std::nullopt;
    return fault_(op, name);
}

Result<std::optional<std::string>> MemoryBackend::get(std::string_view name) {
    std::lock_guard lock(mutex_);
    // Asked before the lookup, so a simulated unreadable keyring gives an error even for a missing
    // item, never none.
    if (auto e = fault_for(Op::get, name)) return fail(std::move(*e));
    auto it = items_.find(std::string(name));
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
}

Result<void> MemoryBackend::set(std::string_view name, std::string_view text) {
    std::lock_guard lock(mutex_);
    // A failed write leaves the item's earlier text in place.
    if (auto e = fault_for(Op::set, name)) return fail(std::move(*e));
    items_[std::string(name)] = std::string(text);
    return {};
}

Result<void> MemoryBackend::remove(std::string_view name) {
    std::lock_guard lock(mutex_);
    if (auto e = fault_for(Op::remove, name)) return fail(std::move(*e));
    // Erasing a name that is not there does nothing, which gives the success the port asks for.
    items_.erase(std::string(name));
    return {};
}

Result<std::vector<OlderVault>> MemoryBackend::older_vaults() {
    std::lock_guard lock(mutex_);
    // Not counted as calls: the vault's own items are what the tests count. The fault sees the name
    // "(older)".
    if (fault_) {
        if (auto e = fault_(Op::get, "(older)")) return fail(std::move(*e));
    }
    std::vector<OlderVault> out;
    for (const auto& [origin, items] : older_) {
        // An origin whose map holds no items is left out, since the port promises entries only for
        // origins that have some.
        if (!items.empty()) out.push_back(OlderVault{origin, items});
    }
    return out;
}

Result<void> MemoryBackend::remove_older(OlderOrigin origin) {
    std::lock_guard lock(mutex_);
    if (fault_) {
        if (auto e = fault_(Op::remove, "(older)")) return fail(std::move(*e));
    }
    // Drops the whole origin at once; when the fault fires, all its items stay.
    older_.erase(origin);
    return {};
}

void MemoryBackend::put_older(OlderOrigin origin, std::string_view name, std::string_view text) {
    std::lock_guard lock(mutex_);
    older_[origin][std::string(name)] = std::string(text);
}

std::map<std::string, std::string> MemoryBackend::older_items(OlderOrigin origin) const {
    std::lock_guard lock(mutex_);
    auto it = older_.find(origin);
    // Uses `find` because `operator[]` would insert an empty origin and cannot be called on a
    // const map.
    return it == older_.end() ? std::map<std::string, std::string>{} : it->second;
}

void MemoryBackend::set_fault(Fault fault) {
    std::lock_guard lock(mutex_);
    // An empty fault makes later operations succeed again.
    fault_ = std::move(fault);
}

void MemoryBackend::put(std::string_view name, std::string_view text) {
    std::lock_guard lock(mutex_);
    items_[std::string(name)] = std::string(text);
}

// Unlike `get`, this leaves no entry in the call log and works while a fault is set, so a test can
// look without changing its counts.
std::optional<std::string> MemoryBackend::peek(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(std::string(name));
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, std::string> MemoryBackend::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

std::vector<MemoryBackend::Call> MemoryBackend::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t MemoryBackend::count(Op op) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(), [op](const Call& c) { return c.op == op; }));
}

void MemoryBackend::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

Result<std::optional<std::string>> MemoryIndexStore::load() {
    std::lock_guard lock(mutex_);
    // The error is copied, not moved out, so every load fails until `fail_load` changes it.
    if (load_error_) return fail(*load_error_);
    return text_;
}

Result<void> MemoryIndexStore::save(std::string_view text) {
    std::lock_guard lock(mutex_);
    // Counted before the error check: one failed and one successful save make 2.
    ++saves_;
    if (save_error_) return fail(*save_error_);
    text_ = std::string(text);
    return {};
}

Result<void> MemoryIndexStore::drop() {
    std::lock_guard lock(mutex_);
    // A failed drop keeps the old text, so a stale index can be simulated.
    if (drop_error_) return fail(*drop_error_);
    text_.reset();
    return {};
}

std::vector<std::string> MemoryIndexStore::legacy_accounts() {
    std::lock_guard lock(mutex_);
    return legacy_;
}

Result<std::optional<std::string>> MemoryIndexStore::load_left() {
    std::lock_guard lock(mutex_);
    // Shares its error with `load`, so `fail_load` makes both fail.
    if (load_error_) return fail(*load_error_);
    return left_;
}

Result<void> MemoryIndexStore::save_left(const std::optional<std::string>& text) {
    std::lock_guard lock(mutex_);
    // Shares its error with `save`, but does not add to `saves_`.
    if (save_error_) return fail(*save_error_);
    left_ = text;
    return {};
}

std::optional<std::string> MemoryIndexStore::left_text() const {
    std::lock_guard lock(mutex_);
    return left_;
}

// Sets or clears the stored index directly, without counting a save or meeting `save_error_`.
void MemoryIndexStore::set_text(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
}
std::optional<std::string> MemoryIndexStore::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}
void MemoryIndexStore::set_legacy_accounts(std::vector<std::string> accounts) {
    std::lock_guard lock(mutex_);
    legacy_ = std::move(accounts);
}
// None lets loads succeed again; the stored texts are untouched either way.
void MemoryIndexStore::fail_load(std::optional<AppError> e) {
    std::lock_guard lock(mutex_);
    load_error_ = std::move(e);
}
void MemoryIndexStore::fail_save(std::optional<AppError> e) {
    std::lock_guard lock(mutex_);
    save_error_ = std::move(e);
}
void MemoryIndexStore::fail_drop(std::optional<AppError> e) {
    std::lock_guard lock(mutex_);
    drop_error_ = std::move(e);
}
std::size_t MemoryIndexStore::saves() const {
    std::lock_guard lock(mutex_);
    return saves_;
}

}  // namespace vortell::secrets
