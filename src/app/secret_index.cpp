#include "app/secret_index.h"

#include "app/log_impl.h"
#include "core/log.h"
#include "db/agents.h"
#include "db/settings.h"
#include "secrets/accounts.h"

namespace vortell::app {

Result<std::optional<std::string>> DbSecretIndex::load() {
    auto text = db_->with([](db::Conn& c) { return db::settings::get_raw_text(c, kSecretsIndexKey); });
    if (!text || !*text) return std::optional<std::string>{};
    // Only an object of text values is an index; anything else reads as no index.
    auto value = json::parse(**text);
    if (!value || !value->is_object()) return std::optional<std::string>{};
    for (const auto& [k, v] : value->items()) {
        if (!v.is_string()) return std::optional<std::string>{};
    }
    return std::move(*text);
}

Result<void> DbSecretIndex::save(std::string_view text) {
    auto r = db_->with([&](db::Conn& c) {
        return db::settings::set_raw_text(c, kSecretsIndexKey, std::string(text));
    });
    if (!r) logger().warn("secrete: indexul nu a putut fi salvat: {}", code_name(r.error().code));
    return r;
}

Result<void> DbSecretIndex::drop() {
    return db_->with([](db::Conn& c) { return db::settings::delete_raw(c, kSecretsIndexKey); });
}

std::vector<std::string> DbSecretIndex::legacy_accounts() {
    auto agents = db_->with([](db::Conn& c) { return db::agents::list(c); });
    std::vector<std::string> out;
    if (!agents) return out;
    for (const auto& a : *agents) {
        out.push_back(secrets::agent_webhook_auth_account(a.id));
        for (const auto& tool : a.input.tools) {
            for (const auto& h : tool.headers) {
                if (h.secret) out.push_back(secrets::tool_header_account(a.id, tool.id, h.name));
            }
        }
    }
    return out;
}

}  // namespace vortell::app
