// The public base address at which the carriers reach this computer, the records of a webhook
// sync, and the port through which the sync reaches the carrier integration.
//
// The address: a manual public URL in the settings wins; otherwise the address of the running
// tunnel, which the tunnel stores under "twilio.tunnel_url" while it is connected; otherwise
// none. Readers take it at the moment they need it (a number import, a route change, the
// availability check): it changes on every start of the tunnel.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "db/db.h"
#include "models/settings.h"

namespace vortell::telephony {

// Keyed settings: the owner wants the tunnel (boolean; absent or unreadable: false), and the
// address of the running tunnel (text; absent: none).
inline constexpr std::string_view kTunnelEnabledKey = "twilio.tunnel_enabled";
inline constexpr std::string_view kTunnelUrlKey = "twilio.tunnel_url";

enum class PublicUrlSource { manual, tunnel, none };
VORTELL_JSON_ENUM(PublicUrlSource, "manual", "tunnel", "none")

struct PublicUrl {
    std::optional<std::string> url;  // "https://host[/path]", no trailing "/"
    PublicUrlSource source = PublicUrlSource::none;

    bool operator==(const PublicUrl&) const = default;
};

// The outcome of pointing one number at the address.
struct WebhookSyncResult {
    std::string number_id;
    std::string e164;
    bool ok = false;
    std::optional<std::string> error;  // the message when `ok` is false

    bool operator==(const WebhookSyncResult&) const = default;
};

constexpr auto json_record(const WebhookSyncResult*) {
    return json::record<WebhookSyncResult>(
        "WebhookSyncResult", json::req("number_id", &WebhookSyncResult::number_id),
        json::req("e164", &WebhookSyncResult::e164), json::req("ok", &WebhookSyncResult::ok),
        json::opt("error", &WebhookSyncResult::error));
}

// The result of `public_url_set`: the address in use, where it comes from, and the numbers
// synced to it (empty when nothing was synced).
struct PublicUrlStatus {
    std::optional<std::string> url;
    PublicUrlSource source = PublicUrlSource::none;
    std::vector<WebhookSyncResult> synced;

    bool operator==(const PublicUrlStatus&) const = default;
};

constexpr auto json_record(const PublicUrlStatus*) {
    return json::record<PublicUrlStatus>("PublicUrlStatus", json::opt("url", &PublicUrlStatus::url),
                                         json::req("source", &PublicUrlStatus::source),
                                         json::req("synced", &PublicUrlStatus::synced));
}

// The running tunnel's address as stored; none when absent, empty or unreadable.
std::optional<std::string> tunnel_url(db::Db& db);

// The address the carriers must call now, and where it comes from.
PublicUrl public_url(const models::Settings& settings, db::Db& db);

// Points the carrier's numbers at an address. The Twilio integration fills it: every Twilio
// number that takes its calls as a media stream gets its voice webhook and status callback under
// `address`, and its stored status follows the outcome. One result per such number, in the
// numbers' stored order; a number that failed does not stop the others. Never fails as a whole.
class NumberSync {
public:
    virtual ~NumberSync() = default;
    virtual boost::asio::awaitable<std::vector<WebhookSyncResult>> sync_numbers(std::string address) = 0;
};

// The stand-in until the Twilio integration is built: there is nothing to sync.
std::shared_ptr<NumberSync> nothing_to_sync();

}  // namespace vortell::telephony
