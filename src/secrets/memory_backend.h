// In-memory stand-ins for the keyring and the index store, for tests and for runs that must not
// touch the user's keyring. Both count their calls and can be told to fail.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/backend.h"
#include "secrets/index_store.h"

namespace vortell::secrets {

class MemoryBackend final : public SecretBackend {
  public:
    enum class Op { get, set, remove };
    struct Call {
        Op op;
        std::string name;
        bool operator==(const Call&) const = default;
    };
    // Consulted before every call; an error returned makes the call fail with it, untouched.
    using Fault = std::function<std::optional<AppError>(Op op, std::string_view name)>;

    Result<std::optional<std::string>> get(std::string_view name) override;
    Result<void> set(std::string_view name, std::string_view text) override;
    Result<void> remove(std::string_view name) override;
    // The older items put with `put_older`, as a keyring would hold them beside the vault.
    Result<std::vector<OlderVault>> older_vaults() override;
    Result<void> remove_older(OlderOrigin origin) override;

    void set_fault(Fault fault);
    // An item an older version left (not counted as a call).
    void put_older(OlderOrigin origin, std::string_view name, std::string_view text);
    std::map<std::string, std::string> older_items(OlderOrigin origin) const;
    // Direct access to the items, not counted as calls.
    void put(std::string_view name, std::string_view text);
    std::optional<std::string> peek(std::string_view name) const;
    std::map<std::string, std::string> items() const;

    std::vector<Call> calls() const;
    std::size_t count(Op op) const;
    void clear_calls();

  private:
    std::optional<AppError> fault_for(Op op, std::string_view name);

    mutable std::mutex mutex_;
    std::map<std::string, std::string> items_;
    std::map<OlderOrigin, std::map<std::string, std::string>> older_;
    std::vector<Call> calls_;
    Fault fault_;
};

class MemoryIndexStore final : public IndexStore {
  public:
    Result<std::optional<std::string>> load() override;
    Result<void> save(std::string_view text) override;
    Result<void> drop() override;
    std::vector<std::string> legacy_accounts() override;
    Result<std::optional<std::string>> load_left() override;
    Result<void> save_left(const std::optional<std::string>& text) override;

    // Test controls.
    void set_text(std::optional<std::string> text);
    std::optional<std::string> text() const;
    void set_legacy_accounts(std::vector<std::string> accounts);
    void fail_load(std::optional<AppError> e);
    void fail_save(std::optional<AppError> e);
    void fail_drop(std::optional<AppError> e);
    std::size_t saves() const;  // save calls, failed ones included
    std::optional<std::string> left_text() const;

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
    std::optional<std::string> left_;
    std::vector<std::string> legacy_;
    std::optional<AppError> load_error_, save_error_, drop_error_;
    std::size_t saves_ = 0;
};

}  // namespace vortell::secrets
