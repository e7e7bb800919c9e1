// The telephony root against a migrated database, a recording stand-in for the SIP user agents
// and for the number sync, and the stand-in tunnel program: the public address and its
// precedence, webhook syncs and their reuse, the "Take calls" switch, the reactions to settings
// changes, start-up and shutdown.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/i18n.h"
#include "db/settings.h"
#include "platform/runtime/runtime.h"
#include "server/telephony.h"
#include "server/tunnel/tunnel_support.h"
#include "telephony/sip/store.h"

namespace vortell::server {
namespace {

using namespace std::chrono_literals;
namespace ts = telephony::sip;
namespace tt = tunnel::testing;
using telephony::PublicUrlSource;
using telephony::WebhookSyncResult;
using tunnel::TunnelState;

struct Restart {
    std::string id;
    bool calls_on;
    bool operator==(const Restart&) const = default;
};

class RecordingAgents final : public ts::UserAgents {
public:
    explicit RecordingAgents(std::function<bool()> calls_on) : calls_on_(std::move(calls_on)) {}
    std::optional<ts::SipRegStatus> runtime_status(std::string_view) const override { return std::nullopt; }
    boost::asio::awaitable<Result<void>> restart(std::string id) override {
        std::lock_guard lock(mu_);
        restarts_.push_back({id, calls_on_()});
        co_return Result<void>{};
    }
    boost::asio::awaitable<void> stop(std::string id, std::chrono::milliseconds) override {
        std::lock_guard lock(mu_);
        stops_.push_back(id);
        co_return;
    }
    boost::asio::awaitable<Result<ts::SipTestResult>> test_registration(ts::AccountSpec) override {
        co_return ts::SipTestResult{};
    }
    std::vector<Restart> restarts() const {
        std::lock_guard lock(mu_);
        return restarts_;
    }
    std::vector<std::string> stops() const {
        std::lock_guard lock(mu_);
        return stops_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        restarts_.clear();
        stops_.clear();
    }

private:
    std::function<bool()> calls_on_;
    mutable std::mutex mu_;
    std::vector<Restart> restarts_;
    std::vector<std::string> stops_;
};

class RecordingSync final : public telephony::NumberSync {
public:
    boost::asio::awaitable<std::vector<WebhookSyncResult>> sync_numbers(std::string address) override {
        std::lock_guard lock(mu_);
        addresses_.push_back(address);
        co_return results_;
    }
    std::vector<std::string> addresses() const {
        std::lock_guard lock(mu_);
        return addresses_;
    }
    void answer(std::vector<WebhookSyncResult> results) {
        std::lock_guard lock(mu_);
        results_ = std::move(results);
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> addresses_;
    std::vector<WebhookSyncResult> results_;
};

class TelephonyRoot : public ::testing::Test {
protected:
    void SetUp() override {
        i18n::set_app_lang(i18n::UiLanguage::en);
        rt_.start();
        auto db = db::Db::open(root_ / "vortell.sqlite");
        ASSERT_TRUE(db) << db.error();
        db_ = *db;
        agents_ = std::make_shared<RecordingAgents>([this] { return settings().auto_answer; });
        sip_ = std::make_shared<ts::SipState>(agents_, ts::pending_twilio_provisioner());

        TelephonyEnv env;
        env.db = db_;
        env.settings = [this] { return settings(); };
        env.emit = [this](std::string_view name, const json::Ordered& payload) {
            std::lock_guard lock(mu_);
            events_.emplace_back(std::string(name), payload.dump());
        };
        env.data_changed = [this](models::DataEntity entity) {
            std::lock_guard lock(mu_);
            events_.emplace_back("data:changed", json::to_text(entity));
        };
        env.sip = sip_;
        env.http = [this] { return platform::http::Client::create(rt_.executor()); };
        env.serving_port = [this] {
            std::lock_guard lock(mu_);
            return serving_;
        };
        env.bin_dir = program_.dir();
        env.executor = rt_.executor();
        env.blocking = &rt_.blocking_pool();
        TelephonyOptions options;
        options.clock = &clock_;
        options.installer.search_path = "";
        options.installer.package_lists = root_ / "no-package-lists";
        options.installer.feed_base = "https://127.0.0.1:9";
        options.sip_shutdown = 1s;
        telephony_ = Telephony::create(std::move(env), options);
        sync_ = std::make_shared<RecordingSync>();
        telephony_->set_number_sync(sync_);
        wakes_ = 0;
        AvailabilityHooks hooks;
        hooks.wake = [this] { ++wakes_; };
        hooks.start = [this] { availability_started_ = true; };
        telephony_->set_availability(hooks);
    }

    void TearDown() override {
        telephony_->tunnel().stop(telephony_->host());
        tt::wait_until([&] { return !telephony_->tunnel().child_running(); });
        telephony_.reset();
        rt_.stop();
        rt_.join();
        i18n::set_app_lang(i18n::UiLanguage::ro);
    }

    models::Settings settings() const {
        std::lock_guard lock(mu_);
        return settings_;
    }
    // A settings change as the settings command makes it: stored, then told.
    void change(const std::function<void(models::Settings&)>& edit) {
        models::Settings old_settings;
        models::Settings new_settings;
        {
            std::lock_guard lock(mu_);
            old_settings = settings_;
            edit(settings_);
            new_settings = settings_;
        }
        telephony_->on_settings_changed(old_settings, new_settings);
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        std::promise<T> done;
        auto future = done.get_future();
        auto wrap = [](boost::asio::awaitable<T> t, std::promise<T>& d) -> boost::asio::awaitable<void> {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
                d.set_value();
            } else {
                d.set_value(co_await std::move(t));
            }
        };
        runtime::spawn(rt_.executor(), wrap(std::move(task), done));
        return future.get();
    }

    std::string add_account(std::string label, bool enabled) {
        std::this_thread::sleep_for(2ms);  // distinct creation times keep the listed order
        auto row = db_->with([&](db::Conn& c) {
            return ts::store::insert(c, ts::SipAccountKind::generic, label, enabled, ts::SipConfig{});
        });
        EXPECT_TRUE(row) << row.error();
        return row->id;
    }

    std::optional<std::string> stored_tunnel_url() const {
        auto v = db_->with([](db::Conn& c) { return db::settings::get_raw<std::string>(c, telephony::kTunnelUrlKey); });
        return v ? *v : std::nullopt;
    }
    void store_tunnel_url(const std::string& url) {
        ASSERT_TRUE(db_->with([&](db::Conn& c) { return db::settings::set_raw<std::string>(c, telephony::kTunnelUrlKey, url); }));
    }

    std::vector<std::pair<std::string, std::string>> events(std::string_view name) const {
        std::lock_guard lock(mu_);
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : events_)
            if (e.first == name) out.push_back(e);
        return out;
    }
    bool tunnel_in(TunnelState state) const { return telephony_->tunnel().status().state == state; }
    bool wait_tunnel(TunnelState state) const {
        return tt::wait_until([&] { return tunnel_in(state); });
    }

    tt::TempDir root_{"telephony"};
    tt::StandIn program_{"ok"};
    runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
    runtime::ManualClock clock_;
    db::DbPtr db_;
    std::shared_ptr<RecordingAgents> agents_;
    std::shared_ptr<ts::SipState> sip_;
    std::shared_ptr<RecordingSync> sync_;
    std::shared_ptr<Telephony> telephony_;
    std::atomic<int> wakes_{0};
    std::atomic<bool> availability_started_{false};

    // The local server moves: it stops serving, then serves on `port` (none: the new port is
    // held by another program).
    void serve(std::optional<std::uint16_t> port) {
        {
            std::lock_guard lock(mu_);
            serving_.reset();
        }
        telephony_->on_server_serving(std::nullopt);
        if (!port) return;
        {
            std::lock_guard lock(mu_);
            serving_ = port;
        }
        telephony_->on_server_serving(port);
    }
    // The "tunnel:status" payload of the running stand-in.
    std::string running_json(int run) const {
        return R"({"state":"running","url":"https://run-)" + std::to_string(run) +
               R"(.trycloudflare.com","download_progress":null,"error":null,"program":{"path":")" +
               (program_.dir() / "cloudflared").string() + R"(","source":"verified"}})";
    }

    mutable std::mutex mu_;
    std::optional<std::uint16_t> serving_ = 8787;              // GUARDED_BY(mu_)
    models::Settings settings_;                                // GUARDED_BY(mu_)
    std::vector<std::pair<std::string, std::string>> events_;  // GUARDED_BY(mu_)
};

TEST_F(TelephonyRoot, AManualAddressWinsOverTheTunnelsAndNoneIsNone) {
    struct Case {
        std::optional<std::string> manual;
        std::optional<std::string> stored;
        telephony::PublicUrl expected;
    } cases[] = {
        {"https://manual.example", "https://t.trycloudflare.com", {"https://manual.example", PublicUrlSource::manual}},
        {std::nullopt, "https://t.trycloudflare.com", {"https://t.trycloudflare.com", PublicUrlSource::tunnel}},
        {std::nullopt, "", {std::nullopt, PublicUrlSource::none}},
        {std::nullopt, std::nullopt, {std::nullopt, PublicUrlSource::none}},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(mu_);
            settings_.public_url = c.manual;
        }
        ASSERT_TRUE(db_->with([&](db::Conn& conn) {
            return db::settings::set_raw<std::string>(conn, telephony::kTunnelUrlKey, c.stored);
        }));
        EXPECT_EQ(telephony_->public_url(), c.expected) << c.stored.value_or("(none)");
    }
}

TEST(PublicUrlStatusJson, EveryKeyInOrder) {
    telephony::PublicUrlStatus none;
    EXPECT_EQ(json::to_text(none), R"({"url":null,"source":"none","synced":[]})");
    telephony::PublicUrlStatus synced{"https://a.example", PublicUrlSource::tunnel,
                                      {{"n1", "+40700000001", true, std::nullopt}, {"n2", "+40700000002", false, "boom"}}};
    EXPECT_EQ(json::to_text(synced),
              R"({"url":"https://a.example","source":"tunnel","synced":[)"
              R"({"number_id":"n1","e164":"+40700000001","ok":true,"error":null},)"
              R"({"number_id":"n2","e164":"+40700000002","ok":false,"error":"boom"}]})");
}

TEST_F(TelephonyRoot, SyncsReachTheCarrierOnlyWithAnAddressWhileCallsAreTakenAndAtMostOnceInFiveSeconds) {
    // No address: nothing.
    EXPECT_EQ(run(telephony_->sync_webhooks(true)), telephony::PublicUrlStatus{});
    // Calls not taken: the address, but nothing re-pointed.
    change([](models::Settings& s) {
        s.public_url = "https://manual.example";
        s.auto_answer = false;
    });
    const auto off = run(telephony_->sync_webhooks(true));
    EXPECT_EQ(off.url, "https://manual.example");
    EXPECT_EQ(off.source, PublicUrlSource::manual);
    EXPECT_TRUE(off.synced.empty());
    EXPECT_TRUE(sync_->addresses().empty());

    {
        std::lock_guard lock(mu_);
        settings_.auto_answer = true;
    }
    const std::vector<WebhookSyncResult> results = {{"n1", "+40700000001", true, std::nullopt}};
    sync_->answer(results);
    EXPECT_EQ(run(telephony_->sync_webhooks(false)).synced, results);
    EXPECT_EQ(events("data:changed").size(), 1u);
    clock_.advance(4s);
    EXPECT_EQ(run(telephony_->sync_webhooks(false)).synced, results);  // reused
    EXPECT_EQ(sync_->addresses().size(), 1u);
    run(telephony_->sync_webhooks(true));  // forced
    EXPECT_EQ(sync_->addresses().size(), 2u);
    clock_.advance(5s);
    run(telephony_->sync_webhooks(false));  // too old to reuse
    EXPECT_EQ(sync_->addresses().size(), 3u);
    {
        std::lock_guard lock(mu_);
        settings_.public_url = "https://other.example";
    }
    run(telephony_->sync_webhooks(false));  // another address
    EXPECT_EQ(sync_->addresses(), (std::vector<std::string>{"https://manual.example", "https://manual.example",
                                                             "https://manual.example", "https://other.example"}));
    EXPECT_EQ(events("data:changed").size(), 4u);

    // Nothing synced: no "data:changed".
    sync_->answer({});
    run(telephony_->sync_webhooks(true));
    EXPECT_EQ(events("data:changed").size(), 4u);
}

TEST_F(TelephonyRoot, TheSwitchDrainsEveryAccountAndRestartsTheEnabledOnesInOrder) {
    const auto a = add_account("A", true);
    const auto b = add_account("B", false);
    const auto c = add_account("C", true);
    {
        std::lock_guard lock(mu_);
        settings_.auto_answer = false;
    }
    run(telephony_->set_taking_calls(false));
    EXPECT_EQ(agents_->restarts(), (std::vector<Restart>{{a, false}, {b, false}, {c, false}}));
    agents_->clear();
    {
        std::lock_guard lock(mu_);
        settings_.auto_answer = true;
    }
    run(telephony_->set_taking_calls(true));
    EXPECT_EQ(agents_->restarts(), (std::vector<Restart>{{a, true}, {c, true}}));
    EXPECT_EQ(wakes_.load(), 2);
}

TEST_F(TelephonyRoot, TheTunnelCommandsKeepTheOwnersWishAndPublishTheAddress) {
    {
        std::lock_guard lock(mu_);
        settings_.public_url = "https://manual.example";
    }
    auto manual = telephony_->start_tunnel();
    ASSERT_FALSE(manual);
    EXPECT_EQ(manual.error().message, "You're using a manual public URL. Clear it to start the tunnel.");
    {
        std::lock_guard lock(mu_);
        settings_.public_url.reset();
        settings_.auto_answer = false;
    }
    auto off = telephony_->start_tunnel();
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().code, ErrorCode::invalid_input);
    EXPECT_EQ(off.error().message,
              "“Take calls” is off on this computer. Turn it on from the status indicator (bottom right), then start "
              "the tunnel.");
    EXPECT_FALSE(telephony_->flag(telephony::kTunnelEnabledKey));

    {
        std::lock_guard lock(mu_);
        settings_.auto_answer = true;
    }
    auto started = telephony_->start_tunnel();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->state, TunnelState::starting);
    EXPECT_TRUE(telephony_->flag(telephony::kTunnelEnabledKey));
    ASSERT_TRUE(wait_tunnel(TunnelState::running));
    const std::string url = "https://run-1.trycloudflare.com";
    ASSERT_TRUE(tt::wait_until([&] { return stored_tunnel_url() == url; }));
    EXPECT_EQ(telephony_->public_url(), (telephony::PublicUrl{url, PublicUrlSource::tunnel}));
    // The new address is synced at once, forced.
    ASSERT_TRUE(tt::wait_until([&] { return sync_->addresses() == std::vector<std::string>{url}; }));
    const auto statuses = events("tunnel:status");
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses.front().second,
              R"({"state":"starting","url":null,"download_progress":null,"error":null,"program":null})");
    EXPECT_EQ(statuses.back().second, running_json(1));

    EXPECT_EQ(telephony_->stop_tunnel(), tunnel::TunnelStatus::stopped());
    EXPECT_FALSE(telephony_->flag(telephony::kTunnelEnabledKey));
    EXPECT_EQ(stored_tunnel_url(), std::nullopt);
    EXPECT_EQ(events("tunnel:status").back().second,
              R"({"state":"stopped","url":null,"download_progress":null,"error":null,"program":null})");
}

// The public address leads only to our own server: while it does not serve (the port is held by
// another program), no tunnel runs and no number is re-pointed; the owner's wish waits for it.
TEST_F(TelephonyRoot, TheTunnelAndTheNumbersFollowOurOwnServer) {
    serve(std::nullopt);
    auto refused = telephony_->start_tunnel();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::invalid_input);
    EXPECT_EQ(refused.error().message,
              "The local server isn't running, so the tunnel has nothing to publish. It starts once the local "
              "server listens again.");
    EXPECT_TRUE(telephony_->flag(telephony::kTunnelEnabledKey));
    EXPECT_TRUE(tunnel_in(TunnelState::stopped));
    EXPECT_EQ(program_.runs(), 0);

    // Nor through a manual address, nor through a repair.
    sync_->answer({{"n1", "+40700000001", true, std::nullopt}});
    change([](models::Settings& s) { s.public_url = "https://manual.example"; });
    const auto manual = run(telephony_->sync_webhooks(true));
    EXPECT_EQ(manual.url, "https://manual.example");
    EXPECT_TRUE(manual.synced.empty());
    EXPECT_TRUE(run(telephony_->number_sync()->sync_numbers("https://manual.example")).empty());
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(sync_->addresses().empty());

    // Serving (on a port other than the configured one): the numbers point at the manual address,
    // and once that is cleared the wished-for tunnel forwards to the port served.
    serve(40123);
    ASSERT_TRUE(tt::wait_until([&] { return sync_->addresses() == std::vector<std::string>{"https://manual.example"}; }));
    change([](models::Settings& s) { s.public_url.reset(); });
    ASSERT_TRUE(wait_tunnel(TunnelState::running));
    EXPECT_TRUE(program_.args(1).ends_with("--url http://127.0.0.1:40123")) << program_.args(1);

    // Serving ends: the tunnel stops and its address is withdrawn; the wish stays.
    serve(std::nullopt);
    EXPECT_TRUE(tunnel_in(TunnelState::stopped));
    EXPECT_EQ(stored_tunnel_url(), std::nullopt);
    EXPECT_TRUE(telephony_->flag(telephony::kTunnelEnabledKey));
    EXPECT_TRUE(tt::process_gone(program_.pid(1)));
}

TEST_F(TelephonyRoot, SettingsChangesDriveTheTunnelTheSyncAndTheSwitch) {
    const auto a = add_account("A", true);
    ASSERT_TRUE(telephony_->start_tunnel());
    ASSERT_TRUE(wait_tunnel(TunnelState::running));

    // The local server moves to a new port: the tunnel stops with it and comes back forwarding to
    // the new port.
    // (The settings change and the server's move reach the tunnel apart, so a start in between may
    // still name the old port; the tunnel that stays forwards to the new one.)
    change([](models::Settings& s) { s.server_port = 9000; });
    serve(9000);
    ASSERT_TRUE(tt::wait_until([&] {
        const int n = program_.runs();
        return n >= 2 && program_.args(n).ends_with("--url http://127.0.0.1:9000");
    })) << program_.args(program_.runs());
    ASSERT_TRUE(wait_tunnel(TunnelState::running));

    // A manual address: the tunnel stops (the wish stays) and the numbers point at the address.
    change([](models::Settings& s) { s.public_url = "https://manual.example"; });
    EXPECT_TRUE(tunnel_in(TunnelState::stopped));
    EXPECT_TRUE(telephony_->flag(telephony::kTunnelEnabledKey));
    ASSERT_TRUE(tt::wait_until([&] {
        const auto seen = sync_->addresses();
        return !seen.empty() && seen.back() == "https://manual.example";
    }));

    // Cleared again: the wished-for tunnel comes back.
    change([](models::Settings& s) { s.public_url.reset(); });
    EXPECT_FALSE(tunnel_in(TunnelState::stopped));
    ASSERT_TRUE(wait_tunnel(TunnelState::running));

    // Calls off: the tunnel stops, the accounts drain, the wish is kept.
    agents_->clear();
    change([](models::Settings& s) { s.auto_answer = false; });
    EXPECT_TRUE(tunnel_in(TunnelState::stopped));
    ASSERT_TRUE(tt::wait_until([&] { return agents_->restarts() == std::vector<Restart>{{a, false}}; }));
    EXPECT_TRUE(telephony_->flag(telephony::kTunnelEnabledKey));

    // While off, a move of the local server starts nothing.
    const int runs = program_.runs();
    change([](models::Settings& s) { s.server_port = 9001; });
    serve(9001);
    EXPECT_TRUE(tunnel_in(TunnelState::stopped));

    // Calls on again: the tunnel and the accounts come back.
    agents_->clear();
    change([](models::Settings& s) { s.auto_answer = true; });
    ASSERT_TRUE(wait_tunnel(TunnelState::running));
    EXPECT_EQ(program_.runs(), runs + 1);
    ASSERT_TRUE(tt::wait_until([&] { return agents_->restarts() == std::vector<Restart>{{a, true}}; }));

    // Without the wish, clearing a manual address starts nothing and syncs nothing.
    ASSERT_TRUE(tt::wait_until([&] {
        const auto seen = sync_->addresses();
        return !seen.empty() && seen.back() == "https://run-" + std::to_string(program_.runs()) + ".trycloudflare.com";
    }));
    clock_.advance(5s);  // no sync is reused from here on
    telephony_->stop_tunnel();
    const auto syncs = sync_->addresses().size();
    change([](models::Settings& s) { s.public_url = "https://manual.example"; });
    ASSERT_TRUE(tt::wait_until([&] { return sync_->addresses().size() == syncs + 1; }));
    change([](models::Settings& s) { s.public_url.reset(); });
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(tunnel_in(TunnelState::stopped));
    EXPECT_EQ(sync_->addresses().size(), syncs + 1);
    EXPECT_EQ(telephony_->public_url().source, PublicUrlSource::none);

    // Calls on with a manual address: a forced sync instead of the tunnel.
    ASSERT_TRUE(db_->with([](db::Conn& c) { return db::settings::set_raw<bool>(c, telephony::kTunnelEnabledKey, true); }));
    change([](models::Settings& s) {
        s.auto_answer = false;
        s.public_url = "https://manual.example";
    });
    const auto before = sync_->addresses().size();
    change([](models::Settings& s) { s.auto_answer = true; });
    ASSERT_TRUE(tt::wait_until([&] { return sync_->addresses().size() == before + 1; }));
    EXPECT_TRUE(tunnel_in(TunnelState::stopped));
}

// An import replaces the tunnel wish and the numbers behind an unchanged settings record: the
// tunnel follows the stored wish and the numbers are re-pointed at an unchanged address.
TEST_F(TelephonyRoot, AfterAnImportTheTunnelFollowsTheStoredWishAndTheNumbersAreRepointed) {
    const auto same = settings();
    auto wish = [&](bool on) {
        ASSERT_TRUE(db_->with([on](db::Conn& c) { return db::settings::set_raw<bool>(c, telephony::kTunnelEnabledKey, on); }));
    };
    // Calls already taken, the imported wish on: the tunnel starts and its address is synced.
    wish(true);
    telephony_->follow_import(same, same);
    ASSERT_TRUE(wait_tunnel(TunnelState::running));
    const std::string url = "https://run-1.trycloudflare.com";
    ASSERT_TRUE(tt::wait_until([&] { return sync_->addresses() == std::vector<std::string>{url}; }));

    // Imported again with the tunnel kept: the same address, synced again at once for the new
    // numbers (inside the reuse window).
    telephony_->follow_import(same, same);
    ASSERT_TRUE(tt::wait_until([&] { return sync_->addresses().size() == 2; }));
    EXPECT_EQ(program_.runs(), 1);

    // The imported wish off: the tunnel stops, though nothing in the record changed.
    wish(false);
    telephony_->follow_import(same, same);
    EXPECT_TRUE(tunnel_in(TunnelState::stopped));

    // A manual address that stays the same: the numbers are re-pointed at it, forced.
    change([](models::Settings& s) { s.public_url = "https://manual.example"; });
    ASSERT_TRUE(tt::wait_until([&] { return sync_->addresses().size() == 3; }));
    const auto manual = settings();
    telephony_->follow_import(manual, manual);
    ASSERT_TRUE(tt::wait_until([&] { return sync_->addresses().size() == 4; }));
    EXPECT_EQ(sync_->addresses().back(), "https://manual.example");

    // Calls not taken: nothing starts and nothing is re-pointed.
    wish(true);
    auto off = manual;
    off.public_url.reset();
    off.auto_answer = false;
    {
        std::lock_guard lock(mu_);
        settings_ = off;
    }
    telephony_->follow_import(manual, off);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(tunnel_in(TunnelState::stopped));
    EXPECT_EQ(sync_->addresses().size(), 4u);
}

TEST_F(TelephonyRoot, StartUpClearsTheStaleAddressAndStartsWhatIsWanted) {
    const auto a = add_account("A", true);
    add_account("B", false);
    store_tunnel_url("https://stale.trycloudflare.com");
    ASSERT_TRUE(db_->with([](db::Conn& c) { return db::settings::set_raw<bool>(c, telephony::kTunnelEnabledKey, true); }));

    // Calls off: no tunnel, but the SIP accounts still go through their start (they drain).
    {
        std::lock_guard lock(mu_);
        settings_.auto_answer = false;
    }
    ASSERT_TRUE(run(telephony_->on_startup()));
    EXPECT_TRUE(availability_started_.load());
    EXPECT_EQ(stored_tunnel_url(), std::nullopt);
    EXPECT_TRUE(tunnel_in(TunnelState::stopped));
    EXPECT_EQ(agents_->restarts(), (std::vector<Restart>{{a, false}}));

    agents_->clear();
    {
        std::lock_guard lock(mu_);
        settings_.auto_answer = true;
    }
    ASSERT_TRUE(run(telephony_->on_startup()));
    ASSERT_TRUE(wait_tunnel(TunnelState::running));
    EXPECT_EQ(agents_->restarts(), (std::vector<Restart>{{a, true}}));

    // The SIP side can bring its own start-up.
    int custom = 0;
    SipLifecycle life;
    life.start = [&custom]() -> boost::asio::awaitable<void> {
        ++custom;
        co_return;
    };
    telephony_->set_sip_lifecycle(life);
    ASSERT_TRUE(run(telephony_->on_startup()));
    EXPECT_EQ(custom, 1);
}

TEST_F(TelephonyRoot, ShutdownStopsSipAndTheTunnelAndForgetsTheAddress) {
    const auto a = add_account("A", true);
    const auto b = add_account("B", false);
    ASSERT_TRUE(telephony_->start_tunnel());
    ASSERT_TRUE(wait_tunnel(TunnelState::running));
    ASSERT_TRUE(tt::wait_until([&] { return stored_tunnel_url().has_value(); }));
    const int pid = program_.pid(1);

    telephony_->on_shutdown();
    EXPECT_FALSE(telephony_->tunnel().child_running());
    EXPECT_TRUE(tt::process_gone(pid));
    EXPECT_EQ(stored_tunnel_url(), std::nullopt);
    auto stops = agents_->stops();
    std::sort(stops.begin(), stops.end());
    auto expected = std::vector<std::string>{a, b};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stops, expected);
    // The owner's wish survives the exit.
    EXPECT_TRUE(telephony_->flag(telephony::kTunnelEnabledKey));
}

}  // namespace
}  // namespace vortell::server
