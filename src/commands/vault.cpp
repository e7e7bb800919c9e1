// The state of this data folder's vault, for every page that shows keys:
//   "vault_status"     whether the keys can be read at all (and why not), and the keys an older
//                      version left in the keyring beside this folder's vault;
//   "vault_take_left"  takes those keys into this folder's vault (replacing its own of the same
//                      names: the owner chose them), then deletes the older items;
//   "vault_drop_left"  deletes the older items without taking them.
// The status never reads the keyring: what an older version left is known once the vault was
// loaded (a page that lists keys loads it when its index cannot answer).
#include "app/args.h"
#include "commands/commands.h"
#include "commands/log_impl.h"
#include "transfer/bundle.h"
#include "transfer/preview.h"

namespace vortell::commands {

namespace {

using app::CommandContext;
using app::typed;

struct LeftKey {
    std::string account;
    std::string label;   // what the account is, named as the database names it now
    std::string masked;  // the vault's masked form
};
constexpr auto json_record(const LeftKey*) {
    return json::record<LeftKey>("LeftKey", json::req("account", &LeftKey::account),
                                 json::req("label", &LeftKey::label), json::req("masked", &LeftKey::masked));
}

struct VaultStatus {
    // Why the keys of this folder cannot be read, in the UI language of now; none when they can.
    std::optional<std::string> unreadable;
    std::vector<LeftKey> left;
};
constexpr auto json_record(const VaultStatus*) {
    return json::record<VaultStatus>("VaultStatus", json::opt("unreadable", &VaultStatus::unreadable),
                                     json::req("left", &VaultStatus::left));
}

Result<VaultStatus> vault_status_of(app::AppState& state) {
    VaultStatus out;
    if (auto why = state.secrets.unreadable_error()) {
        out.unreadable = why->message;
        return out;
    }
    const auto left = state.secrets.left_by_older();
    if (!left || left->empty()) return out;
    // Labels name the rows the accounts belong to; a database that cannot say gives the names.
    transfer::Bundle here;
    auto read = state.db->with([&](db::Conn& c) -> Result<void> {
        for (const char* table : {"agents", "sip_accounts", "mcp_servers"}) {
            here.tables[table] = VT_TRY(transfer::dump(c, table));
        }
        return {};
    });
    if (!read) logger().warn("secrete: numele conturilor lăsate de o versiune mai veche nu au putut fi citite");
    for (const auto& [account, mask] : *left) out.left.push_back({account, transfer::account_label(account, here), mask});
    return out;
}

// The pages that show keys read them again.
void vault_keys_changed(app::AppState& state) {
    for (auto entity : {models::DataEntity::providers, models::DataEntity::numbers, models::DataEntity::mcp,
                        models::DataEntity::settings}) {
        state.events.data_changed(entity);
    }
}

}  // namespace

Result<void> register_vault(app::Dispatcher& d) {
    app::Registrar reg(d);
    reg("vault_status", typed([](CommandContext& ctx) { return vault_status_of(ctx.state); }));
    reg("vault_take_left", typed([](CommandContext& ctx) -> Result<VaultStatus> {
            VT_CHECK(ctx.state.secrets.take_left());
            vault_keys_changed(ctx.state);
            return vault_status_of(ctx.state);
        }));
    reg("vault_drop_left", typed([](CommandContext& ctx) -> Result<VaultStatus> {
            VT_CHECK(ctx.state.secrets.drop_left());
            return vault_status_of(ctx.state);
        }));
    return std::move(reg).result();
}

}  // namespace vortell::commands
