/*
 * Looks up the public address on demand: the manual setting first, then the tunnel address kept in
 * the keyed settings, with nothing cached between calls.
 */
#include "telephony/public_address.h"

#include "db/settings.h"

namespace vortell::telephony {

std::optional<std::string> tunnel_url(db::Db& db) {
    auto stored = db.with([](db::Conn& c) { return db::settings::get_raw<std::string>(c, kTunnelUrlKey); });
    // Three layers must hold before the double dereference: the read succeeded, the key exists,
    // the text is not empty.
    if (!stored || !*stored || (*stored)->empty()) return std::nullopt;
    return **stored;
}

PublicUrl public_url(const models::Settings& settings, db::Db& db) {
    if (settings.public_url && !settings.public_url->empty()) return {settings.public_url, PublicUrlSource::manual};
    if (auto tunnel = tunnel_url(db)) return {std::move(tunnel), PublicUrlSource::tunnel};
    return {};
}

namespace {

// Completes without suspending and ignores the address; callers see an empty list, not an error.
class NothingToSync final : public NumberSync {
public:
    boost::asio::awaitable<std::vector<WebhookSyncResult>> sync_numbers(std::string) override {
        co_return std::vector<WebhookSyncResult>{};
    }
};

}  // namespace

std::shared_ptr<NumberSync> nothing_to_sync() { return std::make_shared<NothingToSync>(); }

}  // namespace vortell::telephony
