/*
 * Keeps the vault's index as rows of keyed settings, each method reaching them through the shared
 * database handle. Loading also looks for an older version's row, and saving removes that row, so
 * its presence afterwards marks the stored index as stale. The remaining methods keep the masks of
 * leftover keys and derive account names from the stored agents.
 */
#include "app/secret_index.h"

#include "app/log_impl.h"
#include "core/log.h"
#include "db/agents.h"
#include "db/settings.h"
#include "secrets/accounts.h"

namespace vortell::app {

Result<std::optional<std::string>> DbSecretIndex::load() {
    struct Rows {
        std::optional<std::string> text;
        bool older = false;
    };
    auto rows = db_->with([](db::Conn& c) -> Result<Rows> {
        Rows r;
        r.text = VT_TRY(db::settings::get_raw_text(c, kSecretsIndexKey));
        r.older = VT_TRY(db::settings::has_key(c, kOlderSecretsIndexKey));
        return r;
    });
    // A database error ends here as "no index" too, so the caller gets an empty value and not the
    // error.
    if (!rows || !rows->text) return std::optional<std::string>{};
    if (rows->older) {
        logger().info("secrete: o versiune mai veche a rulat pe acest dosar de date; seiful este citit din nou la "
                      "prima nevoie");
        return std::optional<std::string>{};
    }
    // Only an object of text values is an index; anything else reads as no index.
    auto value = json::parse(*rows->text);
    if (!value || !value->is_object()) return std::optional<std::string>{};
    // One bad value rejects the whole text: {"a":"x","b":1} gives no index, while {} passes as an
    // empty one.
    for (const auto& [k, v] : value->items()) {
        if (!v.is_string()) return std::optional<std::string>{};
    }
    return std::move(rows->text);
}

Result<void> DbSecretIndex::save(std::string_view text) {
    // One transaction, because a new index stored beside a surviving older row would be ignored by
    // the next load.
    auto r = db_->tx([&](db::Conn& c) -> Result<void> {
        VT_CHECK(db::settings::set_raw_text(c, kSecretsIndexKey, std::string(text)));
        return db::settings::delete_raw(c, kOlderSecretsIndexKey);
    });
    if (!r) logger().warn("secrete: indexul nu a putut fi salvat: {}", code_name(r.error().code));
    return r;
}

// The older version's row stays, so its mark lasts until the next save.
Result<void> DbSecretIndex::drop() {
    return db_->with([](db::Conn& c) { return db::settings::delete_raw(c, kSecretsIndexKey); });
}

Result<std::optional<std::string>> DbSecretIndex::load_left() {
    return db_->with([](db::Conn& c) { return db::settings::get_raw_text(c, kLeftByOlderKey); });
}

Result<void> DbSecretIndex::save_left(const std::optional<std::string>& text) {
    return db_->with([&](db::Conn& c) { return db::settings::set_raw_text(c, kLeftByOlderKey, text); });
}

std::vector<std::string> DbSecretIndex::legacy_accounts() {
    auto agents = db_->with([](db::Conn& c) { return db::agents::list(c); });
    std::vector<std::string> out;
    if (!agents) return out;
    for (const auto& a : *agents) {
        // Added without checking that the agent has such a secret, so a listed name may have
        // nothing stored under it.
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
