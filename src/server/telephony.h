// The telephony root: which public address the carriers must call, keeping the numbers pointed
// at it, and the owner's "Take calls" switch (the `auto_answer` setting).
//
//   Take calls | tunnel                         | SIP user agents | webhook sync
//   on, manual | stopped                        | running         | numbers point at the manual URL
//   on, tunnel | started; its address synced    | running         | re-pointed at every new address
//   on, none   | stopped                        | running         | nothing (no address)
//   off        | stopped (the wish is kept)     | drained         | never while off
//
// The owner's wish for a tunnel ("twilio.tunnel_enabled") is set only by the tunnel commands;
// switching calls off and on never changes it, and it is honoured again when calls are taken.
//
// The public address only ever leads to our own local server: the tunnel runs only while the
// local server serves, forwards to the port it actually bound (never merely the configured one,
// which another program may hold), and is stopped when serving ends; no number is re-pointed
// while the local server does not serve. The local server reports each change through
// `on_server_serving`.
//
// Everything the application provides comes through `TelephonyEnv`; the carrier and SIP sides
// plug in through ports (`set_number_sync`, `set_sip_lifecycle`, `set_availability`) whose
// stand-ins do what needs no such side.
//
// Threading: every member may be called from any thread, except `on_shutdown` (blocking: the
// thread of the exit event, never a runtime thread). Background work runs on the runtime. The
// sync lock (`last_sync`) is never held with another lock of this object and never across a
// call into the tunnel controller.
#pragma once

#include <atomic>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/error.h"
#include "core/json.h"
#include "db/db.h"
#include "models/events.h"
#include "models/settings.h"
#include "platform/http/http.h"
#include "platform/runtime/async_mutex.h"
#include "platform/runtime/clock.h"
#include "models/phone_number.h"
#include "server/carrier_numbers.h"
#include "server/tunnel/controller.h"
#include "telephony/public_address.h"
#include "telephony/sip/state.h"

namespace vortell::server {

// What the telephony root needs of the application.
struct TelephonyEnv {
    db::DbPtr db;
    // A copy of the current settings.
    std::function<models::Settings()> settings;
    // An event to the front end ("tunnel:status").
    std::function<void(std::string_view name, const json::Ordered& payload)> emit;
    // "data:changed" for an entity, without an id.
    std::function<void(models::DataEntity entity)> data_changed;
    std::shared_ptr<telephony::sip::SipState> sip;
    // The application's shared HTTP client, asked for when a request is about to be made.
    std::function<platform::http::Client()> http;
    // The port the local server serves on now; none while it does not serve (also when unset).
    std::function<std::optional<std::uint16_t>()> serving_port;
    // Where the tunnel program and its configuration live.
    std::filesystem::path bin_dir;
    boost::asio::any_io_executor executor;
    boost::asio::thread_pool* blocking = nullptr;
};

struct TelephonyOptions {
    // The clock of the sync reuse window and of the tunnel's waits; none: the system clock.
    runtime::Clock* clock = nullptr;
    tunnel::InstallerOptions installer;
    // How long shutdown waits for the SIP user agents, then for the tunnel's child.
    std::chrono::milliseconds sip_shutdown{3000};
    std::chrono::milliseconds tunnel_shutdown{3000};
};

// How the SIP user agents start with the application and stop with it. The SIP side installs
// its own (its retry loop, its blocking shutdown); until then every enabled account is
// restarted in turn through the user agents, and shutdown stops every stored account's.
struct SipLifecycle {
    std::function<boost::asio::awaitable<void>()> start;
    // Blocking; returns within `limit`.
    std::function<void(std::chrono::milliseconds limit)> shutdown;
};

// What the availability monitor plugs in: started with telephony, woken whenever calls are
// switched on or off.
struct AvailabilityHooks {
    std::function<void()> start;
    std::function<void()> wake;
};

class Telephony : public std::enable_shared_from_this<Telephony> {
public:
    static std::shared_ptr<Telephony> create(TelephonyEnv env, TelephonyOptions options = {});

    Telephony(const Telephony&) = delete;
    Telephony& operator=(const Telephony&) = delete;

    // ---- ports ----------------------------------------------------------------------------
    void set_number_sync(std::shared_ptr<telephony::NumberSync> sync);
    // The sync port for the repairs of numbers; while the local server does not serve, a stand-in
    // that re-points nothing.
    std::shared_ptr<telephony::NumberSync> number_sync() const;
    void set_sip_lifecycle(SipLifecycle lifecycle);
    void set_availability(AvailabilityHooks hooks);
    // The number operations of a carrier integration (Twilio's REST client, Telnyx, Zadarma);
    // until one is set, the carrier counts as not connected.
    void set_carrier(models::NumberProvider provider, std::shared_ptr<CarrierNumbers> carrier);
    std::shared_ptr<CarrierNumbers> carrier(models::NumberProvider provider) const;

    // ---- the tunnel -----------------------------------------------------------------------
    tunnel::TunnelCtl& tunnel() { return *tunnel_; }
    // A fresh host for the tunnel controller: events, the stored address, the port, the HTTP
    // client and the folder, all through this object's environment.
    std::shared_ptr<tunnel::TunnelHost> host();
    // The command's start: refused while a manual public URL is set or calls are not taken;
    // otherwise stores the owner's wish and starts the tunnel. While the local server does not
    // serve, the wish is stored and the answer says the tunnel starts once it serves.
    Result<tunnel::TunnelStatus> start_tunnel();
    // Starts the tunnel when the owner wants it and the local server serves.
    void start_tunnel_if_wanted();
    // The local server began serving on `port`, or (none) stopped serving: without it the tunnel
    // is stopped (the owner's wish is kept); with it the tunnel comes back when wanted, or the
    // numbers are pointed at a manual address.
    void on_server_serving(std::optional<std::uint16_t> port);
    // The command's stop: stores that the tunnel is not wanted and stops it.
    tunnel::TunnelStatus stop_tunnel();

    // ---- the public address ---------------------------------------------------------------
    telephony::PublicUrl public_url() const;
    // Points the numbers at the current address (not while calls are not taken, nor while the
    // local server does not serve: the address would lead elsewhere). Two syncs for
    // the same address within 5 s reach the carrier once unless `force` is set; syncs never
    // overlap. Emits "data:changed" (numbers) when some number was synced.
    boost::asio::awaitable<telephony::PublicUrlStatus> sync_webhooks(bool force);
    // `sync_webhooks` as a background task; its result is dropped.
    void spawn_sync(bool force);

    // ---- the switch -----------------------------------------------------------------------
    // Off: drains every SIP user agent. On: restarts the enabled accounts one after another.
    // Then wakes the availability monitor.
    boost::asio::awaitable<void> set_taking_calls(bool on);
    // After the settings changed (the settings command calls it with both records).
    void on_settings_changed(const models::Settings& old_settings, const models::Settings& new_settings);
    // After an import, which may have replaced the tunnel wish and the numbers while the two
    // records compare equal: with calls taken and no manual address, the tunnel runs exactly when
    // the stored wish says so; the numbers are pointed at the current address even when it did
    // not change (imported numbers may still lead to the computer they came from), forced past
    // the reuse window. A new `server_port` reaches the tunnel through the local server's move,
    // as after any settings change. The SIP user agents and the availability are the import's.
    void follow_import(const models::Settings& old_settings, const models::Settings& new_settings);
    // The telephony task of start-up. Fails when the stale tunnel address cannot be removed.
    boost::asio::awaitable<Result<void>> on_startup();
    // At exit: SIP down (bounded), the tunnel stopped and its child waited for (bounded), the
    // tunnel address removed. Blocking; not from a runtime thread.
    void on_shutdown();

    // The keyed boolean setting `key`: false when absent, null or unreadable.
    bool flag(std::string_view key) const;
    // Stores it; a failure is logged ("telefonie: {}") and not returned.
    void set_flag(std::string_view key, bool value) const;

private:
    class Host;
    struct LastSync {
        std::string address;
        runtime::Clock::time_point at;
        std::vector<telephony::WebhookSyncResult> results;
    };

    Telephony(TelephonyEnv env, TelephonyOptions options);
    std::optional<std::uint16_t> serving_port() const;
    void spawn_taking_calls(bool on);
    void store_tunnel_url(const std::optional<std::string>& url) const;
    SipLifecycle sip_lifecycle() const;

    const TelephonyEnv env_;
    const TelephonyOptions options_;
    runtime::Clock& clock_;
    std::shared_ptr<tunnel::TunnelCtl> tunnel_;

    // Serialises syncs and guards `last_sync_`.
    runtime::AsyncMutex sync_mu_;
    std::optional<LastSync> last_sync_;  // GUARDED_BY(sync_mu_)

    mutable std::mutex ports_mu_;
    std::shared_ptr<telephony::NumberSync> number_sync_;  // GUARDED_BY(ports_mu_)
    SipLifecycle sip_;                                    // GUARDED_BY(ports_mu_)
    AvailabilityHooks availability_;                      // GUARDED_BY(ports_mu_)
    std::map<models::NumberProvider, std::shared_ptr<CarrierNumbers>> carriers_;  // GUARDED_BY(ports_mu_)
    // Shut down: a start still waiting for room on the data disk starts nothing.
    std::atomic<bool> shut_down_{false};
};

}  // namespace vortell::server
