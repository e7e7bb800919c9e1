// The tunnel and public-address commands through the dispatcher: their JSON forms, the refusals
// of "tunnel_start", the owner's tunnel wish kept by "tunnel_stop", "public_url_set" storing
// the address through the settings before it reports the sync, and starts and stops from
// several clients at once on a machine that cannot download the tunnel program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <random>
#include <set>
#include <thread>

#include "commands/commands_support.h"
#include "core/test_bases.h"
#include "db/settings.h"
#include "server/local_server.h"
#include "telephony/public_address.h"
#include "wait.h"

namespace vortell::commands::test {
namespace {

class TunnelCommands : public CoreFixture {
protected:
    std::optional<bool> wish() {
        auto v = state_->db->with([](db::Conn& c) { return db::settings::get_raw<bool>(c, telephony::kTunnelEnabledKey); });
        return v ? *v : std::nullopt;
    }
};

TEST_F(TunnelCommands, StatusAndStopAnswerTheStoppedTunnel) {
    const auto stopped = json::parse(R"({"state":"stopped","url":null,"download_progress":null,"error":null,"program":null})");
    EXPECT_EQ(ok("tunnel_status"), *stopped);
    EXPECT_EQ(ok("tunnel_stop"), *stopped);
    EXPECT_EQ(wish(), false);
    EXPECT_TRUE(sink_->named("tunnel:status").empty());  // nothing was running
}

TEST_F(TunnelCommands, TheTunnelIsNotStartedAgainstAManualAddressOrWhileCallsAreOff) {
    auto set = ok("public_url_set", {{"url", "  https://calls.example.org/ "}});
    EXPECT_EQ(set, *json::parse(R"({"url":"https://calls.example.org","source":"manual","synced":[]})"));
    EXPECT_EQ(state_->settings().public_url, "https://calls.example.org");
    EXPECT_FALSE(sink_->named("data:changed").empty());

    auto manual = err("tunnel_start");
    EXPECT_EQ(manual.code, ErrorCode::invalid_input);
    EXPECT_EQ(manual.message, "You're using a manual public URL. Clear it to start the tunnel.");

    EXPECT_EQ(ok("public_url_set", {{"url", nullptr}}), *json::parse(R"({"url":null,"source":"none","synced":[]})"));
    EXPECT_EQ(state_->settings().public_url, std::nullopt);
    ok("settings_update", {{"patch", {{"auto_answer", false}}}});
    auto off = err("tunnel_start");
    EXPECT_EQ(off.code, ErrorCode::invalid_input);
    EXPECT_EQ(off.message,
              "“Take calls” is off on this computer. Turn it on from the status indicator (bottom right), then start "
              "the tunnel.");
    EXPECT_EQ(wish(), std::nullopt);
    EXPECT_EQ(ok("tunnel_status")["state"], "stopped");
}

TEST_F(TunnelCommands, AnAddressThatIsNotHttpsIsRefusedAndNothingChanges) {
    for (const char* bad : {"http://calls.example.org", "calls.example.org", "https://"}) {
        auto e = err("public_url_set", {{"url", bad}});
        EXPECT_EQ(e.code, ErrorCode::invalid_input) << bad;
        EXPECT_EQ(e.message, "The public URL must be a valid https:// address.") << bad;
    }
    EXPECT_EQ(state_->settings().public_url, std::nullopt);
    EXPECT_TRUE(call("public_url_set", {{"url", 5}}).kind == bridge::CommandReply::Kind::rejected);
}

// Offline: the release feed is a loopback port nothing listens on, so every install fails at
// once, and a stop lands anywhere in a start: waiting for the install lock, checking the
// installed program on the blocking pool, asking the feed, or after the failure.
class TunnelRace : public TunnelCommands {
protected:
    void SetUp() override {
        // A port of ours that is bound but not listening: a connection to it is refused.
        refusing_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(refusing_, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::bind(refusing_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::getsockname(refusing_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        test_bases::install({{"cloudflared", "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))}});
        CoreFixture::SetUp();
        if (HasFatalFailure()) return;
        state_->local_server->start(0);
        ASSERT_TRUE(state_->local_server->serving_port());
    }
    void TearDown() override {
        if (state_ && state_->local_server) state_->local_server->stop();
        CoreFixture::TearDown();
        test_bases::install({});
        if (refusing_ >= 0) ::close(refusing_);
    }

    static bool is_status(const json::Ordered& v) {
        static const std::set<std::string> kStates{"stopped", "downloading", "starting", "running", "error"};
        return v.is_object() && v.size() == 5 && v.contains("state") && v["state"].is_string() &&
               kStates.contains(v["state"].get<std::string>()) && v.contains("url") && v.contains("download_progress") &&
               v.contains("error") && v.contains("program");
    }

    // The state of the last "tunnel:status" the windows heard ("" before any).
    std::string last_heard_state() const {
        const auto heard = sink_->named("tunnel:status");
        return heard.empty() ? std::string() : heard.back().payload["state"].get<std::string>();
    }

    int refusing_ = -1;
};

TEST_F(TunnelRace, StartsAndStopsFromSeveralClientsInAnyOrderLeaveOneConsistentTunnel) {
    constexpr int kClients = 3;
    constexpr int kRounds = 3000;
    // At most this many of one client's commands are unanswered at a time, so commands of one
    // client overlap each other as well as the other clients'.
    constexpr int kInFlight = 4;
    std::atomic<int> bad{0};
    std::mutex bad_mu;
    std::string first_bad;
    auto report = [&](const std::string& what) {
        std::lock_guard lock(bad_mu);
        if (bad++ == 0) first_bad = what;
    };
    auto client = [&](unsigned seed, bool paired) {
        std::mt19937 rng(seed);
        std::mutex mu;
        std::condition_variable cv;
        int open = 0;
        bool started = false;
        int reads_left = 0;
        for (int i = 0; i < kRounds; ++i) {
            // The paired client stops what it started after a few status reads, so that the start
            // has got somewhere by then: into the install lock, the program check, the feed, or its
            // failure. The others send anything, mostly status reads.
            std::string cmd = "tunnel_status";
            if (paired) {
                if (reads_left == 0) {
                    cmd = started ? "tunnel_stop" : "tunnel_start";
                    started = !started;
                    reads_left = static_cast<int>(rng() % 12);
                } else {
                    --reads_left;
                }
            } else {
                const unsigned pick = rng() % 10;
                if (pick < 3) cmd = "tunnel_start";
                if (pick == 3) cmd = "tunnel_stop";
            }
            {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return open < kInFlight; });
                ++open;
            }
            auto answer = [&, cmd](bridge::CommandReply r) {
                if (r.kind != bridge::CommandReply::Kind::result || !is_status(r.result)) {
                    report(cmd + ": " + (r.kind == bridge::CommandReply::Kind::error ? r.error.text() : r.result.dump() + r.rejection));
                } else if (cmd == "tunnel_stop" && r.result["state"] != "stopped") {
                    report("tunnel_stop answered " + r.result.dump());
                }
                std::lock_guard lock(mu);
                --open;
                cv.notify_all();
            };
            dispatcher_->invoke(cmd, json::Value::object(), answer);
            // Sometimes the next command waits for this one's answer, sometimes it follows at once.
            if (rng() % 3 == 0) {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return open == 0; });
            }
        }
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return open == 0; });
    };
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) clients.emplace_back(client, 1000u + static_cast<unsigned>(c), c == 0);
    for (auto& t : clients) t.join();
    EXPECT_EQ(bad.load(), 0) << first_bad;

    // Once stopped, the tunnel stays stopped, and the last status the page heard says so.
    EXPECT_EQ(ok("tunnel_stop")["state"], "stopped");
    auto& tunnel = state_->telephony->tunnel();
    EXPECT_TRUE(vortell::test::eventually([&] { return !tunnel.child_running(); }));
    EXPECT_EQ(ok("tunnel_status")["state"], "stopped");
    EXPECT_FALSE(tunnel.is_active());
    const auto heard = sink_->named("tunnel:status");
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back().payload["state"], "stopped");

    // A last start still runs its whole course: the download fails and says why. The failure is
    // told to the windows just after the status holds it, so it is awaited as they hear it.
    EXPECT_EQ(ok("tunnel_start")["state"], "starting");
    ASSERT_TRUE(vortell::test::eventually([&] { return last_heard_state() == "error"; }));
    const auto failed = ok("tunnel_status");
    EXPECT_TRUE(failed["error"].get<std::string>().starts_with("Downloading cloudflared failed: ")) << failed.dump();
    EXPECT_FALSE(tunnel.is_active());
    EXPECT_EQ(sink_->named("tunnel:status").back().payload, failed);
    EXPECT_EQ(ok("tunnel_stop")["state"], "stopped");
    EXPECT_EQ(ok("tunnel_status")["state"], "stopped");
    for (const auto& e : std::filesystem::directory_iterator(state_->paths.bin_dir))
        EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
}

// The window that shows the tunnel reads its status again after a language switch made anywhere:
// the failure that happened in Romanian then reads in English, and the network's own words in
// it stay as they came.
TEST_F(TunnelRace, AFailureReadsInTheLanguageChosenAfterIt) {
    // The fixture speaks English over a stored Romanian: the setting is moved away and back so
    // that the setting is what makes the interface Romanian.
    ok("settings_update", {{"patch", {{"language", "en"}}}});
    ok("settings_update", {{"patch", {{"language", "ro"}}}});
    ASSERT_EQ(i18n::current_language(), i18n::UiLanguage::ro);
    EXPECT_EQ(ok("tunnel_start")["state"], "starting");
    ASSERT_TRUE(vortell::test::eventually([&] { return last_heard_state() == "error"; }));
    const auto ro = ok("tunnel_status");
    const std::string ro_prefix = "Descărcarea cloudflared a eșuat: ";
    ASSERT_TRUE(ro["error"].get<std::string>().starts_with(ro_prefix)) << ro.dump();
    EXPECT_EQ(sink_->named("tunnel:status").back().payload, ro);

    ok("settings_update", {{"patch", {{"language", "en"}}}});
    const auto en = ok("tunnel_status");
    const std::string en_prefix = "Downloading cloudflared failed: ";
    ASSERT_TRUE(en["error"].get<std::string>().starts_with(en_prefix)) << en.dump();
    EXPECT_EQ(en["error"].get<std::string>().substr(en_prefix.size()), ro["error"].get<std::string>().substr(ro_prefix.size()));
    EXPECT_EQ(en["state"], "error");
}

}  // namespace
}  // namespace vortell::commands::test
