// The tunnel controller running a stand-in tunnel program (a script printing what the real one
// prints): the address read and published, restarts with back-off on a manual clock, giving up,
// restarts asked for, stops, and a stale supervisor that can no longer touch the tunnel.
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/i18n.h"
#include "platform/runtime/runtime.h"
#include "server/tunnel/controller.h"
#include "server/tunnel/tunnel_support.h"

namespace vortell::server::tunnel {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace fs = std::filesystem;

const std::string kErrText =
    "cloudflared stopped (code 1): failed to request quick Tunnel: Post \"https://api.trycloudflare.com/tunnel\": "
    "dial tcp: lookup api.trycloudflare.com: no such host.";

std::string restarting(const std::string& why, int seconds) {
    return why + " Restarting in " + std::to_string(seconds) + " s…";
}

bool is(const TunnelStatus& s, TunnelState state, std::optional<std::string> error = std::nullopt) {
    return s.state == state && (!error || s.error == error);
}

class Controlling : public ::testing::Test {
protected:
    void SetUp() override {
        i18n::set_app_lang(i18n::UiLanguage::en);
        rt_.start();
    }
    void TearDown() override {
        for (auto& c : ctls_) c->stop(host_);
        ctls_.clear();
        host_.reset();
        rt_.stop();
        rt_.join();
        i18n::set_app_lang(i18n::UiLanguage::ro);
    }

    // A controller whose program folder is `dir` (a stand-in's: its verified copy runs).
    std::shared_ptr<TunnelCtl> make(const fs::path& dir, std::string feed = "https://127.0.0.1:9") {
        if (!host_) host_ = std::make_shared<RecordingHost>(platform::http::Client::create(rt_.executor()), dir);
        TunnelOptions o;
        o.clock = &clock_;
        o.installer.search_path = "";
        o.installer.package_lists = dir / "no-package-lists";
        o.installer.feed_base = std::move(feed);
        o.installer.inactivity = 60s;
        ctls_.push_back(TunnelCtl::create(rt_.executor(), rt_.blocking_pool(), o));
        return ctls_.back();
    }

    // Moves the manual clock on by `delay` once the supervisor waits that long: the status that
    // announces the restart is published before the wait begins, so the test waits until the
    // earliest timer on the clock is the one `delay` from now. (A count of the timers would not
    // do: the deadline of the run that just ended may still be counted until its coroutine has
    // run again.)
    void advance_past(std::chrono::seconds delay) {
        const auto due = clock_.now() + delay;
        ASSERT_TRUE(wait_until([&] { return clock_.next_deadline() == due; }))
            << "the supervisor never waited " << delay.count() << " s";
        clock_.advance(delay);
    }

    runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
    runtime::ManualClock clock_;
    std::shared_ptr<RecordingHost> host_;
    std::vector<std::shared_ptr<TunnelCtl>> ctls_;
};

TEST_F(Controlling, PublishesTheAddressOnceConnectedAndStopsTheProgram) {
    StandIn program("ok");
    auto ctl = make(program.dir());
    EXPECT_TRUE(is(ctl->start(host_), TunnelState::starting));
    ASSERT_TRUE(host_->wait_for([](const TunnelStatus& s) { return s.state == TunnelState::running; }));
    EXPECT_EQ(host_->last().url, "https://run-1.trycloudflare.com");
    // The status says which program runs: the verified copy in the program folder.
    EXPECT_EQ(host_->last().program,
              (TunnelProgram{(program.dir() / "cloudflared").string(), ProgramSource::verified}));
    EXPECT_EQ(json::to_ordered(host_->last()).dump(),
              R"({"state":"running","url":"https://run-1.trycloudflare.com","download_progress":null,"error":null,)"
              R"("program":{"path":")" + (program.dir() / "cloudflared").string() + R"(","source":"verified"}})");
    // The address follows the status.
    ASSERT_TRUE(wait_until([&] { return !host_->urls().empty(); }));
    EXPECT_EQ(host_->urls(), (std::vector<std::optional<std::string>>{"https://run-1.trycloudflare.com"}));
    const fs::path config = program.dir() / "cloudflared-quick.yml";
    EXPECT_EQ(program.args(1), "tunnel --no-autoupdate --config " + config.string() + " --url http://127.0.0.1:8787");
    EXPECT_EQ(read_file(config), "# Configurație goală: Vortell pornește un quick tunnel.\n");
    EXPECT_EQ(mode_of(config), 0600);
    EXPECT_TRUE(ctl->child_running());
    EXPECT_TRUE(ctl->is_active());

    // A second start changes nothing.
    EXPECT_EQ(ctl->start(host_), host_->last());
    EXPECT_EQ(program.runs(), 1);

    EXPECT_EQ(ctl->stop(host_), TunnelStatus::stopped());
    EXPECT_EQ(host_->last(), TunnelStatus::stopped());
    EXPECT_EQ(host_->urls().back(), std::nullopt);
    EXPECT_TRUE(wait_until([&] { return !ctl->child_running(); }));
    EXPECT_TRUE(process_gone(program.pid(1)));
    // Starting, starting with the program known, running, stopped.
    const auto statuses = host_->statuses();
    ASSERT_EQ(statuses.size(), 4u);
    EXPECT_TRUE(is(statuses[0], TunnelState::starting));
    EXPECT_EQ(statuses[0].program, std::nullopt);
    EXPECT_TRUE(is(statuses[1], TunnelState::starting));
    EXPECT_EQ(statuses[1].program, statuses[2].program);
    EXPECT_TRUE(is(statuses[2], TunnelState::running));

    // Stopping what is not running tells the host nothing.
    ctl->stop(host_);
    EXPECT_EQ(host_->statuses().size(), 4u);
}

// Without a port our own server serves on, nothing is started: the configured port may belong
// to another program, which the tunnel would otherwise publish.
TEST_F(Controlling, NothingRunsWhileTheLocalServerDoesNotServe) {
    StandIn program("ok");
    auto ctl = make(program.dir());
    host_->set_port(std::nullopt);
    ctl->start(host_);
    ASSERT_TRUE(host_->wait_for([](const TunnelStatus& s) { return s.state == TunnelState::error; }));
    EXPECT_EQ(host_->last().error,
              "The local server isn't running, so the tunnel has nothing to publish. It starts once the local "
              "server listens again.");
    EXPECT_FALSE(ctl->is_active());
    EXPECT_EQ(program.runs(), 0);
    for (const auto& url : host_->urls()) EXPECT_EQ(url, std::nullopt);

    // Serving again (on another port than configured): the child forwards to that one.
    host_->set_port(40123);
    ctl->start(host_);
    ASSERT_TRUE(host_->wait_for([](const TunnelStatus& s) { return s.state == TunnelState::running; }));
    EXPECT_TRUE(program.args(1).ends_with(" --url http://127.0.0.1:40123")) << program.args(1);
}

TEST_F(Controlling, RestartsWithBackOffAndGivesUpAtTheFifthFailureInARow) {
    StandIn program("err");
    auto ctl = make(program.dir());
    ctl->start(host_);
    int run = 1;
    for (int delay : {2, 4, 8, 16}) {
        const std::string text = restarting(kErrText, delay);
        ASSERT_TRUE(host_->wait_for([&](const TunnelStatus& s) { return is(s, TunnelState::starting, text); }))
            << "waiting for: " << text << "\nlast: " << json::to_text(host_->last());
        EXPECT_EQ(program.runs(), run);
        EXPECT_EQ(host_->last().url, std::nullopt);
        advance_past(std::chrono::seconds(delay));
        ++run;
    }
    ASSERT_TRUE(host_->wait_for([](const TunnelStatus& s) { return s.state == TunnelState::error; }));
    EXPECT_EQ(host_->last().error, "cloudflared stopped 5 times: " + kErrText);
    EXPECT_FALSE(ctl->is_active());
    EXPECT_EQ(program.runs(), 5);
    for (const auto& url : host_->urls()) EXPECT_EQ(url, std::nullopt);

    // A new start begins afresh.
    ctl->start(host_);
    ASSERT_TRUE(host_->wait_for(
        [&](const TunnelStatus& s) { return is(s, TunnelState::starting, restarting(kErrText, 2)); }));
}

TEST_F(Controlling, AProgramThatDoesNotConnectInAMinuteIsReplaced) {
    StandIn program("silent\nok");
    auto ctl = make(program.dir());
    ctl->start(host_);
    const auto connect_deadline = clock_.now() + 60s;
    ASSERT_TRUE(wait_until([&] { return program.runs() == 1 && clock_.next_deadline() == connect_deadline; }));
    clock_.advance(60s);
    const std::string text =
        restarting("cloudflared didn't get an address within 60 seconds (check your internet connection).", 2);
    ASSERT_TRUE(host_->wait_for([&](const TunnelStatus& s) { return is(s, TunnelState::starting, text); }));
    EXPECT_TRUE(process_gone(program.pid(1)));
    advance_past(2s);
    ASSERT_TRUE(host_->wait_for([](const TunnelStatus& s) { return s.state == TunnelState::running; }));
    EXPECT_EQ(host_->last().url, "https://run-2.trycloudflare.com");
}

TEST_F(Controlling, ARestartReplacesTheChildAtOnceWithoutWithdrawingTheAddress) {
    StandIn program("ok");
    auto ctl = make(program.dir());
    ctl->start(host_);
    ASSERT_TRUE(host_->wait_for([](const TunnelStatus& s) { return s.url == "https://run-1.trycloudflare.com"; }));
    ctl->restart();
    ASSERT_TRUE(host_->wait_for([](const TunnelStatus& s) { return s.url == "https://run-2.trycloudflare.com"; }));
    ASSERT_TRUE(wait_until([&] { return host_->urls().size() == 2; }));
    EXPECT_EQ(host_->urls(), (std::vector<std::optional<std::string>>{"https://run-1.trycloudflare.com",
                                                                      "https://run-2.trycloudflare.com"}));
    EXPECT_TRUE(process_gone(program.pid(1)));
    for (const auto& s : host_->statuses()) EXPECT_EQ(s.error, std::nullopt);
}

TEST_F(Controlling, ALongConnectedRunStartsTheBackOffAfresh) {
    StandIn program("err\nokdie\nerr");
    auto ctl = make(program.dir());
    ctl->start(host_);
    ASSERT_TRUE(host_->wait_for([&](const TunnelStatus& s) { return is(s, TunnelState::starting, restarting(kErrText, 2)); }));
    advance_past(2s);
    ASSERT_TRUE(host_->wait_for([](const TunnelStatus& s) { return s.state == TunnelState::running; }));
    clock_.advance(61s);  // the connection deadline passes unnoticed: the run is connected
    program.kill_run(2);
    // Without the fresh start this would be the second failure in a row (4 s).
    ASSERT_TRUE(host_->wait_for([&](const TunnelStatus& s) { return is(s, TunnelState::starting, restarting(kErrText, 2)); }));
}

TEST_F(Controlling, AStopDuringTheBackOffEndsTheSupervisor) {
    StandIn program("err");
    auto ctl = make(program.dir());
    ctl->start(host_);
    ASSERT_TRUE(host_->wait_for([&](const TunnelStatus& s) { return is(s, TunnelState::starting, restarting(kErrText, 2)); }));
    ctl->stop(host_);
    for (int i = 0; i < 5; ++i) clock_.advance(2s);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(program.runs(), 1);
    EXPECT_EQ(host_->last(), TunnelStatus::stopped());
}

// A stop during the download cancels it; the supervisor of that start can no longer report
// anything, so the next start's address stays published.
TEST_F(Controlling, AStaleSupervisorCannotTouchTheNewTunnel) {
    trust_test_ca();
    ReleaseFeed feed;
    feed.publish(std::string(100'000, 'x'), platform_asset(), "sha256:" + sha256_hex(std::string(100'000, 'x')),
                 "stall");
    StandIn program("ok");
    program.remove();
    auto ctl = make(program.dir(), feed.base());
    ctl->start(host_);
    ASSERT_TRUE(host_->wait_for([](const TunnelStatus& s) { return s.state == TunnelState::downloading; }));
    ASSERT_TRUE(wait_until([&] { return feed.count("/assets/") == 1; }));
    ctl->stop(host_);

    program.install();
    ctl->start(host_);
    ASSERT_TRUE(host_->wait_for([](const TunnelStatus& s) { return s.state == TunnelState::running; }));
    ASSERT_TRUE(wait_until([&] { return host_->urls().size() == 2; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(host_->last().url, "https://run-1.trycloudflare.com");
    EXPECT_EQ(host_->urls(), (std::vector<std::optional<std::string>>{std::nullopt, "https://run-1.trycloudflare.com"}));
    for (const auto& e : fs::directory_iterator(program.dir())) EXPECT_FALSE(e.path().string().ends_with(".part"));
    EXPECT_EQ(feed.count("/assets/"), 1u);
}

// A supervisor that ends by an exception (here the host's port throws) leaves the tunnel failed
// and unwanted, not "starting" for ever with nobody behind it: a new start works again.
TEST_F(Controlling, ASupervisorThatThrowsLeavesTheTunnelFailedNotWanted) {
    StandIn program("ok");
    auto ctl = make(program.dir());
    host_->break_port();
    ctl->start(host_);
    ASSERT_TRUE(host_->wait_for([](const TunnelStatus& s) { return s.state == TunnelState::error; }))
        << json::to_text(host_->last());
    EXPECT_EQ(host_->last().error, "The tunnel stopped because of an internal error. Start it again.");
    EXPECT_FALSE(ctl->is_active());
    EXPECT_EQ(program.runs(), 0);
    // The address is withdrawn right after the failure is reported.
    ASSERT_TRUE(wait_until([&] { return !host_->urls().empty(); }));
    EXPECT_EQ(host_->urls(), (std::vector<std::optional<std::string>>{std::nullopt}));

    host_->break_port(false);
    EXPECT_EQ(ctl->start(host_).state, TunnelState::starting);
    ASSERT_TRUE(host_->wait_for([](const TunnelStatus& s) { return s.state == TunnelState::running; }));
}

bool no_partial_file(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().string().ends_with(".part")) return false;
    return true;
}

// The host trickles the program and never finishes, so every download is in progress when it is
// stopped: each stop abandons its download (the host sees the connection closed), leaves no
// partial file and no program, and nothing of a stopped download is reported afterwards, also
// when several threads start and stop at once. A last start then installs the program and runs it.
TEST_F(Controlling, AStopMidDownloadAbandonsItWhateverStartsAndStopsOverlapIt) {
    trust_test_ca();
    ReleaseFeed feed;
    StandIn program("ok");
    const std::string script = read_file(program.dir() / "cloudflared");
    program.remove();
    feed.publish(script, platform_asset(), "sha256:" + sha256_hex(script), "trickle");
    auto ctl = make(program.dir(), feed.base());

    ctl->start(host_);
    ASSERT_TRUE(host_->wait_for([](const TunnelStatus& s) {
        return s.state == TunnelState::downloading && s.download_progress > 0.0f;
    }));
    EXPECT_EQ(ctl->stop(host_), TunnelStatus::stopped());
    const std::size_t heard = host_->statuses().size();
    ASSERT_TRUE(wait_until([&] { return feed.gone() == 1; })) << "the download went on after the stop";
    EXPECT_EQ(host_->statuses().size(), heard);
    EXPECT_EQ(host_->last(), TunnelStatus::stopped());
    EXPECT_TRUE(no_partial_file(program.dir()));
    EXPECT_FALSE(fs::exists(program.dir() / "cloudflared"));

    constexpr int kRounds = 5;
    constexpr int kThreads = 3;
    constexpr int kBurst = 10;
    for (int round = 0; round < kRounds; ++round) {
        const std::size_t before = feed.count("/assets/");
        ctl->start(host_);
        ASSERT_TRUE(wait_until([&] { return feed.count("/assets/") > before; }));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, seed = static_cast<unsigned>(round * kThreads + t)] {
                std::mt19937 rng(seed);
                for (int i = 0; i < kBurst; ++i) {
                    if (rng() % 2 == 0) {
                        ctl->start(host_);
                    } else {
                        EXPECT_EQ(ctl->stop(host_), TunnelStatus::stopped());
                    }
                }
            });
        }
        for (auto& t : threads) t.join();
        ctl->stop(host_);
        // Every download that began has been abandoned.
        ASSERT_TRUE(wait_until([&] { return feed.gone() == feed.count("/assets/"); }))
            << feed.gone() << " of " << feed.count("/assets/") << " downloads abandoned";
        EXPECT_EQ(host_->last(), TunnelStatus::stopped());
        EXPECT_FALSE(ctl->is_active());
    }
    EXPECT_TRUE(no_partial_file(program.dir()));
    EXPECT_FALSE(fs::exists(program.dir() / "cloudflared"));
    EXPECT_EQ(program.runs(), 0);
    EXPECT_FALSE(ctl->child_running());

    feed.publish(script, platform_asset(), "sha256:" + sha256_hex(script), "full");
    ctl->start(host_);
    ASSERT_TRUE(host_->wait_for([](const TunnelStatus& s) { return s.state == TunnelState::running; }))
        << json::to_text(host_->last());
    EXPECT_EQ(host_->last().url, "https://run-1.trycloudflare.com");
    EXPECT_EQ(read_file(program.dir() / "cloudflared"), script);
    EXPECT_EQ(program.runs(), 1);
    EXPECT_TRUE(no_partial_file(program.dir()));
}

}  // namespace
}  // namespace vortell::server::tunnel
