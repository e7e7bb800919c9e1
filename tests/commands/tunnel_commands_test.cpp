// The tunnel and public-address commands through the dispatcher: their JSON forms, the refusals
// of "tunnel_start", the owner's tunnel wish kept by "tunnel_stop", and "public_url_set" storing
// the address through the settings before it reports the sync.
#include "commands/commands_support.h"
#include "db/settings.h"
#include "telephony/public_address.h"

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

}  // namespace
}  // namespace vortell::commands::test
