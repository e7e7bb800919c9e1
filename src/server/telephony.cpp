#include "server/telephony.h"

#include <condition_variable>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "core/i18n.h"
#include "core/log.h"
#include "db/settings.h"
#include "platform/runtime/runtime.h"
#include "server/log_impl.h"
#include "server/tunnel/texts.h"
#include "telephony/sip/store.h"

namespace vortell::server {

namespace asio = boost::asio;
namespace ts = telephony::sip;
using telephony::PublicUrlSource;
using telephony::PublicUrlStatus;

namespace {

constexpr i18n::Text kManualUrl{
    "Folosești o adresă publică manuală. Șterge-o ca să pornești tunelul.",
    "You're using a manual public URL. Clear it to start the tunnel.",
    "Stai usando un URL pubblico manuale. Cancellalo per avviare il tunnel.",
    "Estás usando una URL pública manual. Bórrala para iniciar el túnel."};
constexpr i18n::Text kCallsOff{
    "„Preia apeluri” e oprit pe acest calculator. Pornește-l din indicatorul de stare (dreapta jos), apoi pornește "
    "tunelul.",
    "“Take calls” is off on this computer. Turn it on from the status indicator (bottom right), then start the "
    "tunnel.",
    "«Ricevi chiamate» è disattivato su questo computer. Attivalo dall'indicatore di stato (in basso a destra), poi "
    "avvia il tunnel.",
    "«Recibir llamadas» está desactivado en este ordenador. Actívalo desde el indicador de estado (abajo a la "
    "derecha) y luego inicia el túnel."};

// Two syncs for the same address asked for within this long reach the carrier once.
constexpr std::chrono::seconds kSyncReuse{5};
constexpr std::chrono::milliseconds kChildPoll{50};
// How often a start on a full data disk looks whether it has room again.
constexpr std::chrono::seconds kRoomWait{2};

bool manual(const models::Settings& s) { return s.public_url && !s.public_url->empty(); }

std::vector<ts::StoredAccount> stored_accounts(db::Db& db) {
    auto accounts = db.with([](db::Conn& c) { return ts::store::list(c); });
    if (!accounts) {
        telephony_logger().warn("telefonie: conturile SIP nu au putut fi citite: {}", accounts.error().text());
        return {};
    }
    return std::move(*accounts);
}

// Restarts the stored accounts one after another (all, or the enabled ones), ignoring each
// outcome: the user agents report their own failures.
asio::awaitable<void> restart_accounts(db::DbPtr db, std::shared_ptr<ts::SipState> sip, bool enabled_only) {
    for (const auto& account : stored_accounts(*db)) {
        if (enabled_only && !account.enabled) continue;
        auto agents = sip->user_agents();
        auto restart = agents->restart(account.id);
        (void)co_await std::move(restart);
    }
}

// Stops the user agent of every stored account at once and waits for them at most `limit`.
void stop_accounts_blocking(db::DbPtr db, std::shared_ptr<ts::SipState> sip, asio::any_io_executor ex,
                            std::chrono::milliseconds limit) {
    struct Pending {
        std::mutex mu;
        std::condition_variable cv;
        std::size_t left = 0;  // GUARDED_BY(mu)
    };
    auto pending = std::make_shared<Pending>();
    const auto accounts = stored_accounts(*db);
    pending->left = accounts.size();
    auto agents = sip->user_agents();
    for (const auto& account : accounts) {
        auto done = [pending](std::exception_ptr) {
            std::lock_guard lock(pending->mu);
            --pending->left;
            pending->cv.notify_all();
        };
        asio::co_spawn(ex, agents->stop(account.id, limit), std::move(done));
    }
    std::unique_lock lock(pending->mu);
    if (!pending->cv.wait_for(lock, limit, [&] { return pending->left == 0; }))
        telephony_logger().warn("telefonie: {} agenți SIP încă se opreau după {} ms", pending->left, limit.count());
}

asio::awaitable<void> sync_and_drop(std::shared_ptr<Telephony> self, bool force) {
    auto sync = self->sync_webhooks(force);
    (void)co_await std::move(sync);
}

asio::awaitable<void> taking_calls_task(std::shared_ptr<Telephony> self, bool on) {
    auto work = self->set_taking_calls(on);
    co_await std::move(work);
}

void log_exit(std::string_view what, std::exception_ptr e) {
    if (e) telephony_logger().error("telefonie: {}: {}", what, exception_text(e));
}

}  // namespace

// The tunnel's view of the application.
class Telephony::Host final : public tunnel::TunnelHost {
public:
    explicit Host(std::shared_ptr<Telephony> t) : t_(std::move(t)) {}

    void status_changed(const tunnel::TunnelStatus& status) override {
        t_->env_.emit("tunnel:status", json::to_ordered(status));
    }
    void url_changed(const std::optional<std::string>& url) override {
        t_->store_tunnel_url(url);
        // A manual address wins: the numbers stay pointed at it.
        if (url && !manual(t_->env_.settings())) t_->spawn_sync(true);
    }
    std::optional<std::uint16_t> port() override { return t_->serving_port(); }
    platform::http::Client http() override { return t_->env_.http(); }
    std::filesystem::path bin_dir() override { return t_->env_.bin_dir; }

private:
    std::shared_ptr<Telephony> t_;
};

std::shared_ptr<Telephony> Telephony::create(TelephonyEnv env, TelephonyOptions options) {
    return std::shared_ptr<Telephony>(new Telephony(std::move(env), std::move(options)));
}

Telephony::Telephony(TelephonyEnv env, TelephonyOptions options)
    : env_(std::move(env)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : runtime::system_clock()),
      number_sync_(telephony::nothing_to_sync()) {
    tunnel::TunnelOptions tunnel_options;
    tunnel_options.clock = &clock_;
    tunnel_options.installer = options_.installer;
    tunnel_ = tunnel::TunnelCtl::create(env_.executor, *env_.blocking, std::move(tunnel_options));
}

void Telephony::set_number_sync(std::shared_ptr<telephony::NumberSync> sync) {
    std::lock_guard lock(ports_mu_);
    number_sync_ = sync ? std::move(sync) : telephony::nothing_to_sync();
}

std::shared_ptr<telephony::NumberSync> Telephony::number_sync() const {
    if (!serving_port()) return telephony::nothing_to_sync();
    std::lock_guard lock(ports_mu_);
    return number_sync_;
}

void Telephony::set_sip_lifecycle(SipLifecycle lifecycle) {
    std::lock_guard lock(ports_mu_);
    sip_ = std::move(lifecycle);
}

void Telephony::set_availability(AvailabilityHooks hooks) {
    std::lock_guard lock(ports_mu_);
    availability_ = std::move(hooks);
}

void Telephony::set_carrier(models::NumberProvider provider, std::shared_ptr<CarrierNumbers> carrier) {
    std::lock_guard lock(ports_mu_);
    carriers_[provider] = carrier ? std::move(carrier) : carrier_not_connected();
}

std::shared_ptr<CarrierNumbers> Telephony::carrier(models::NumberProvider provider) const {
    std::lock_guard lock(ports_mu_);
    const auto it = carriers_.find(provider);
    return it == carriers_.end() ? carrier_not_connected() : it->second;
}

SipLifecycle Telephony::sip_lifecycle() const {
    SipLifecycle life;
    {
        std::lock_guard lock(ports_mu_);
        life = sip_;
    }
    if (!life.start) {
        life.start = [db = env_.db, sip = env_.sip] { return restart_accounts(db, sip, true); };
    }
    if (!life.shutdown) {
        life.shutdown = [db = env_.db, sip = env_.sip, ex = env_.executor](std::chrono::milliseconds limit) {
            stop_accounts_blocking(db, sip, ex, limit);
        };
    }
    return life;
}

std::shared_ptr<tunnel::TunnelHost> Telephony::host() { return std::make_shared<Host>(shared_from_this()); }

std::optional<std::uint16_t> Telephony::serving_port() const {
    return env_.serving_port ? env_.serving_port() : std::nullopt;
}

Result<tunnel::TunnelStatus> Telephony::start_tunnel() {
    const auto settings = env_.settings();
    if (manual(settings)) return fail(AppError::invalid(kManualUrl.str()));
    if (!settings.auto_answer) return fail(AppError::invalid(kCallsOff.str()));
    set_flag(telephony::kTunnelEnabledKey, true);
    // Kept as the owner's wish: the tunnel starts once the local server serves.
    if (!serving_port()) return fail(AppError::invalid(tunnel::texts::kNotServing.str()));
    return tunnel_->start(host());
}

tunnel::TunnelStatus Telephony::stop_tunnel() {
    set_flag(telephony::kTunnelEnabledKey, false);
    return tunnel_->stop(host());
}

telephony::PublicUrl Telephony::public_url() const { return telephony::public_url(env_.settings(), *env_.db); }

asio::awaitable<PublicUrlStatus> Telephony::sync_webhooks(bool force) {
    const auto current = public_url();
    if (!current.url) co_return PublicUrlStatus{};
    PublicUrlStatus out;
    out.url = current.url;
    out.source = current.source;
    // Nothing is re-pointed while calls are not taken.
    if (!env_.settings().auto_answer) co_return out;

    // Without our server behind the address, re-pointing would hand the calls to whatever answers
    // there instead.
    if (!serving_port()) {
        telephony_logger().info("telefonie: serverul local nu servește; numerele nu sunt redirecționate");
        co_return out;
    }

    auto held = co_await sync_mu_.lock();
    if (!held) co_return out;
    if (last_sync_ && !force && last_sync_->address == *current.url && clock_.now() - last_sync_->at < kSyncReuse) {
        out.synced = last_sync_->results;
        co_return out;
    }
    std::shared_ptr<telephony::NumberSync> sync;
    {
        std::lock_guard lock(ports_mu_);
        sync = number_sync_;
    }
    auto syncing = sync->sync_numbers(*current.url);
    out.synced = co_await std::move(syncing);
    last_sync_ = LastSync{*current.url, clock_.now(), out.synced};
    held->release();
    if (!out.synced.empty()) env_.data_changed(models::DataEntity::numbers);
    co_return out;
}

void Telephony::spawn_sync(bool force) {
    // Posted: the caller may hold a lock (a tunnel callback, the settings command).
    auto launch = [self = shared_from_this(), force] {
        runtime::spawn(self->env_.executor, sync_and_drop(self, force), {},
                       [](std::exception_ptr e) { log_exit("sincronizarea webhook-urilor", e); });
    };
    asio::post(env_.executor, std::move(launch));
}

asio::awaitable<void> Telephony::set_taking_calls(bool on) {
    // With calls off, a restart drains the account's user agent (it unregisters, its calls go
    // on); with calls on it starts the account again. All accounts when draining, since a
    // disabled one may still have a user agent; the enabled ones when starting.
    co_await restart_accounts(env_.db, env_.sip, on);
    std::function<void()> wake;
    {
        std::lock_guard lock(ports_mu_);
        wake = availability_.wake;
    }
    if (wake) wake();
}

void Telephony::spawn_taking_calls(bool on) {
    auto launch = [self = shared_from_this(), on] {
        runtime::spawn(self->env_.executor, taking_calls_task(self, on), {},
                       [](std::exception_ptr e) { log_exit("„Preia apeluri”", e); });
    };
    asio::post(env_.executor, std::move(launch));
}

void Telephony::start_tunnel_if_wanted() {
    if (!flag(telephony::kTunnelEnabledKey)) return;
    if (!serving_port()) {
        telephony_logger().info("telefonie: tunelul așteaptă serverul local");
        return;
    }
    tunnel_->start(host());
}

void Telephony::on_server_serving(std::optional<std::uint16_t> port) {
    if (!port) {
        if (tunnel_->is_active()) {
            telephony_logger().warn("telefonie: serverul local nu mai servește; opresc tunelul");
            tunnel_->stop(host());
        }
        return;
    }
    const auto settings = env_.settings();
    if (!settings.auto_answer) return;
    if (manual(settings)) {
        spawn_sync(false);
    } else if (tunnel_->is_active()) {
        // The new child forwards to the port served now.
        tunnel_->restart();
    } else {
        start_tunnel_if_wanted();
    }
}

void Telephony::on_settings_changed(const models::Settings& old_settings, const models::Settings& new_settings) {
    const bool was_manual = manual(old_settings);
    const bool is_manual = manual(new_settings);
    if (old_settings.auto_answer == new_settings.auto_answer) {
        if (!new_settings.auto_answer) return;
        if (was_manual && !is_manual) start_tunnel_if_wanted();
        if (is_manual && new_settings.public_url != old_settings.public_url) {
            if (tunnel_->is_active()) tunnel_->stop(host());
            spawn_sync(false);
        }
        // A change of `server_port` reaches the tunnel through the local server: it stops serving
        // (the tunnel stops) and serves on the new port (the tunnel starts again), or fails to.
        return;
    }
    if (new_settings.auto_answer) {
        if (!is_manual) {
            start_tunnel_if_wanted();
        } else {
            spawn_sync(true);
        }
        spawn_taking_calls(true);
    } else {
        if (tunnel_->is_active()) tunnel_->stop(host());
        spawn_taking_calls(false);
    }
}

void Telephony::follow_import(const models::Settings& old_settings, const models::Settings& new_settings) {
    const bool calls = new_settings.auto_answer;
    if (!calls || manual(new_settings) || !flag(telephony::kTunnelEnabledKey)) {
        if (tunnel_->is_active()) tunnel_->stop(host());
        if (calls && manual(new_settings)) spawn_sync(true);
        return;
    }
    if (!tunnel_->is_active()) {
        // Its address is synced once the tunnel publishes it.
        start_tunnel_if_wanted();
    } else if (old_settings.server_port == new_settings.server_port) {
        // The same tunnel keeps its address: only the imported numbers need pointing at it.
        spawn_sync(true);
    }
}

asio::awaitable<Result<void>> Telephony::on_startup() {
    std::function<void()> start_availability;
    {
        std::lock_guard lock(ports_mu_);
        start_availability = availability_.start;
    }
    if (start_availability) start_availability();

    // An address left by a previous run is stale. On a full data disk it can't be removed: rather
    // than point anything at it, the telephony starts once the disk has room again (no call could
    // start before that anyway).
    auto forget_address = [db = env_.db] {
        return db->with([](db::Conn& c) { return db::settings::delete_raw(c, telephony::kTunnelUrlKey); });
    };
    auto removed = forget_address();
    if (!removed && env_.db->disk_full()) {
        telephony_logger().warn("telefonie: discul datelor e plin; telefonia pornește când se face loc pe el");
        // Tried until it is made. A try refused while the disk read full says nothing of the next:
        // the room may come back between the try and the look that follows it, so only a try that
        // failed with the disk reading other than full before and after it ends the wait.
        while (!removed && !shut_down_.load()) {
            const bool full = env_.db->disk_full();
            if (full) co_await clock_.sleep_for(kRoomWait);
            if (shut_down_.load()) break;
            removed = forget_address();
            if (!removed && !full && !env_.db->disk_full()) break;
        }
        if (shut_down_.load()) co_return Result<void>{};
        if (removed) telephony_logger().info("telefonie: discul datelor are iar loc; telefonia pornește");
    }
    if (!removed) co_return fail(std::move(removed).error());

    const auto settings = env_.settings();
    if (settings.auto_answer) {
        if (manual(settings)) {
            spawn_sync(false);
        } else {
            start_tunnel_if_wanted();
        }
    } else {
        telephony_logger().info("telefonie: „Preia apeluri” e oprit pe acest calculator");
    }
    // Kept in this frame while its coroutine runs: a coroutine lambda lives in its closure.
    const SipLifecycle sip = sip_lifecycle();
    auto start_sip = sip.start();
    co_await std::move(start_sip);
    co_return Result<void>{};
}

void Telephony::on_shutdown() {
    shut_down_.store(true);
    sip_lifecycle().shutdown(options_.sip_shutdown);
    if (tunnel_->is_active()) tunnel_->stop(host());
    const auto until = std::chrono::steady_clock::now() + options_.tunnel_shutdown;
    while (tunnel_->child_running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(kChildPoll);
    if (tunnel_->child_running()) telephony_logger().warn("telefonie: procesul tunelului încă rula la oprire");
    store_tunnel_url(std::nullopt);
}

bool Telephony::flag(std::string_view key) const {
    auto value = env_.db->with([key](db::Conn& c) { return db::settings::get_raw<bool>(c, key); });
    return value && value->value_or(false);
}

void Telephony::set_flag(std::string_view key, bool value) const {
    auto stored = env_.db->with([key, value](db::Conn& c) { return db::settings::set_raw<bool>(c, key, value); });
    if (!stored) telephony_logger().warn("telefonie: {}", stored.error().text());
}

void Telephony::store_tunnel_url(const std::optional<std::string>& url) const {
    auto stored = env_.db->with([&url](db::Conn& c) { return db::settings::set_raw<std::string>(c, telephony::kTunnelUrlKey, url); });
    if (!stored) telephony_logger().warn("tunel: {}", stored.error().text());
}

}  // namespace vortell::server
