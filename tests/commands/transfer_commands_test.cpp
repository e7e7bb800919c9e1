// The export and import commands through the dispatcher: export with progress events, peek,
// inspection with its token, import once per token, cancel, and the safety-copy commands; and
// the services an import restarts, against a fake Twilio on 127.0.0.1, the real local server and
// the stand-in tunnel program: the tunnel following the imported wish while calls were already
// taken, the numbers re-pointed at an unchanged manual address, the "data:changed" events.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <fmt/ranges.h>

#include "commands/commands_support.h"
#include "part_files.h"
#include "core/test_bases.h"
#include "core/util.h"
#include "db/numbers.h"
#include "db/settings.h"
#include "providers/fake_server.h"
#include "secrets/accounts.h"
#include "server/local_server.h"
#include "server/telephony.h"
#include "server/tunnel/tunnel_support.h"
#include "small_disk.h"
#include "telephony/public_address.h"
#include "telephony/twilio/fake_twilio.h"
#include "telephony/twilio/rest.h"
#include "source_tree.h"

namespace vortell::commands::test {
namespace transfer_commands {

namespace fs = std::filesystem;
namespace tt = server::tunnel::testing;
using telephony::twilio::test::FakeTwilio;
using vortell::testing::FakeServer;
using vortell::testing::RecordedRequest;

class TransferCommands : public CoreFixture {};

TEST_F(TransferCommands, ExportInspectImportOncePerToken) {
    (void)ok("agent_create_from_template", {{"template", "support"}});
    const auto target = (root_ / "move").string();
    auto exported = ok("transfer_export", {{"path", target},
                                           {"options", {{"with_secrets", false}, {"with_calls", true}, {"with_recordings", false}}}});
    EXPECT_EQ(exported["path"], target + ".vortell");
    EXPECT_FALSE(exported["encrypted"].get<bool>());
    EXPECT_FALSE(sink_->named("transfer:progress").empty());

    auto info = ok("transfer_peek", {{"path", target + ".vortell"}});
    EXPECT_EQ(info["file_name"], "move.vortell");

    auto preview = ok("transfer_inspect", {{"path", target + ".vortell"}, {"password", nullptr}});
    const std::string token = preview["token"];
    EXPECT_EQ(token.size(), 32u);
    EXPECT_TRUE(std::filesystem::exists(root_ / "data" / "import-staging" / token) ||
                std::filesystem::exists(state_->paths.data_dir / "import-staging" / token));

    const json::Value options = {{"mode", "merge"}, {"take_calls", false}};
    EXPECT_EQ(err("transfer_import", {{"token", "other"}, {"options", options}}).code, ErrorCode::invalid_input);
    EXPECT_TRUE(call("transfer_cancel", {{"token", "other"}}).result.is_null());
    auto imported = ok("transfer_import", {{"token", token}, {"options", options}});
    EXPECT_FALSE(imported["took_calls"].get<bool>());
    EXPECT_FALSE(std::filesystem::exists(state_->paths.data_dir / "import-staging" / token));
    EXPECT_EQ(err("transfer_import", {{"token", token}, {"options", options}}).code, ErrorCode::invalid_input);

    EXPECT_EQ(ok("backups_info")["count"], 1);
    EXPECT_EQ(ok("backups_delete"), 1);
    EXPECT_EQ(ok("backups_info")["count"], 0);

    // A mode in the wrong case is refused before the command runs.
    EXPECT_FALSE(call("transfer_import", {{"token", token}, {"options", {{"mode", "Replace"}, {"take_calls", false}}}})
                     .rejection.empty());
}

// An export asks for the room it will take, on a real disk of 4 MiB: 2,000 calls whose 12 MB of
// rows compress to a few hundred KB are written (the check once asked for twice the rows
// uncompressed, 24 MB, and refused); a document of 5 MB that does not compress is refused before
// a byte is written, with the room it needs, and the backup already there is untouched.
TEST_F(TransferCommands, AnExportAsksForTheRoomItWillTake) {
    vortell::test::SmallDisk disk(root_ / "small", 4 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    state_->db->with([](db::Conn& c) -> Result<void> {
        return c.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                      "INSERT INTO calls (id, source, status, started_at, ended_at, summary) "
                      "SELECT printf('c%07d', i), 'sip', 'resolved', i, i + 1000, hex(zeroblob(3000)) FROM n");
    }).value();
    const json::Value options = {{"with_secrets", false}, {"with_calls", true}, {"with_recordings", false}};
    const auto target = disk.dir() / "mutare.vortell";
    const auto exported = ok("transfer_export", {{"path", target.string()}, {"options", options}});
    EXPECT_LT(exported["bytes"].get<std::uint64_t>(), 1u << 20);
    EXPECT_EQ(exported["bytes"].get<std::uint64_t>(), fs::file_size(target));
    const auto written = fs::file_size(target);

    // 5 MB of bytes that do not compress, stored as a document.
    const std::string id = "0b7c8a52-7d0e-4d83-9a51-4c1f3e2b9d10";
    state_->db->with([&](db::Conn& c) {
        return c.execute("INSERT INTO documents (id, name, kind, source, status, created_at, updated_at, modified_at) "
                         "VALUES (?1, 'zgomot.txt', 'txt', '/x/zgomot.txt', 'indexed', 1, 1, 1)",
                         id);
    }).value();
    fs::create_directories(state_->paths.documents_dir);
    {
        std::ofstream out(state_->paths.documents_dir / (id + ".txt"), std::ios::binary);
        std::uint64_t x = 88172645463325252ull;
        for (int i = 0; i < (5 << 20) / 8; ++i) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            out.write(reinterpret_cast<const char*>(&x), 8);
        }
    }
    const auto refused = err("transfer_export", {{"path", target.string()}, {"options", options}});
    EXPECT_EQ(refused.code, ErrorCode::io);
    EXPECT_TRUE(refused.message.starts_with("Not enough free space: 5.")) << refused.message;
    EXPECT_EQ(fs::file_size(target), written);
    EXPECT_TRUE(vortell::test::part_files(disk.dir()).empty());
}

// ---- the restart after an import ---------------------------------------------------------------

constexpr std::string_view kNumberSid = "PN0123456789abcdef0123456789abcdef";

class TransferRestart : public CoreFixture {
protected:
    void SetUp() override {
        test_bases::install({{"twilio", fake_.base_url()}});
        CoreFixture::SetUp();
        twilio_->add_number(std::string(kNumberSid), "+40700000101", "Main");
        // The stand-in tunnel program, recorded as the installed one.
        const auto bin = state_->paths.bin_dir;
        fs::copy_file(std::string(VORTELL_TEST_FIXTURES) + "/tunnel/cloudflared-standin.sh", bin / "cloudflared",
                      fs::copy_options::overwrite_existing);
        ::chmod((bin / "cloudflared").c_str(), 0755);
        tt::write_file(bin / "plan", "ok\n");
        tt::write_file(bin / "cloudflared.sha256", tt::sha256_hex(tt::read_file(bin / "cloudflared")) + "\n");
        // The application's own server serves: a public address leads to it.
        state_->local_server->start(0);
        ASSERT_TRUE(state_->local_server->serving_port());
        // A connected Twilio account with one number answered through the media stream.
        ASSERT_TRUE(state_->db->with([](db::Conn& c) -> Result<void> {
            VT_CHECK(db::settings::set_raw(c, telephony::twilio::kAccountSidKey,
                                           std::string(telephony::twilio::test::kFakeAccountSid)));
            VT_CHECK(db::numbers::insert(c, kNumberSid, "+40700000101", "Main"));
            return {};
        }));
        ASSERT_TRUE(state_->secrets.set(secrets::kTwilioAuthToken, "s3cr3t-auth-token-0123"));
    }
    void TearDown() override {
        if (state_ && state_->telephony) {
            auto& tunnel = state_->telephony->tunnel();
            tunnel.stop(state_->telephony->host());
            tt::wait_until([&] { return !tunnel.child_running(); });
        }
        if (state_ && state_->local_server) state_->local_server->stop();
        CoreFixture::TearDown();
        test_bases::install({});
    }

    void wish(bool on) {
        ASSERT_TRUE(state_->db->with([on](db::Conn& c) { return db::settings::set_raw<bool>(c, telephony::kTunnelEnabledKey, on); }));
    }
    std::string export_to(const std::string& name) {
        auto r = ok("transfer_export", {{"path", (root_ / name).string()},
                                        {"options", {{"with_secrets", false}, {"with_calls", false}, {"with_recordings", false}}}});
        return r["path"].get<std::string>();
    }
    json::Value import(const std::string& path, std::string_view mode) {
        const auto preview = ok("transfer_inspect", {{"path", path}, {"password", nullptr}});
        return ok("transfer_import", {{"token", preview["token"]}, {"options", {{"mode", mode}, {"take_calls", true}}}});
    }
    std::string tunnel_state() { return ok("tunnel_status")["state"].get<std::string>(); }
    // The requests that pointed the number at `address`.
    std::size_t pointed_at(std::string_view address) const {
        const std::string form = "VoiceUrl=" + util::percent_encode(std::string(address) + "/twilio/voice");
        std::size_t n = 0;
        for (const auto& r : fake_.requests())
            if (r.method == "POST" && r.body.starts_with(form)) ++n;
        return n;
    }
    std::vector<std::string> changed_entities() const {
        std::vector<std::string> out;
        for (const auto& e : sink_->named("data:changed")) out.push_back(e.payload["entity"].get<std::string>());
        return out;
    }

    std::shared_ptr<FakeTwilio> twilio_ = std::make_shared<FakeTwilio>();
    FakeServer fake_{[t = twilio_](const RecordedRequest& r) { return (*t)(r); }};
};

TEST_F(TransferRestart, TheTunnelFollowsTheImportedWishWhileCallsWereAlreadyTaken) {
    ASSERT_TRUE(state_->settings().auto_answer);
    wish(true);
    const auto with_tunnel = export_to("with-tunnel");
    wish(false);
    const auto without_tunnel = export_to("without-tunnel");
    ASSERT_EQ(tunnel_state(), "stopped");

    sink_->clear();
    import(with_tunnel, "merge");
    ASSERT_TRUE(tt::wait_until([&] { return tunnel_state() == "running"; })) << tunnel_state();
    // The number is pointed at the tunnel's address.
    ASSERT_TRUE(tt::wait_until([&] { return pointed_at("https://run-1.trycloudflare.com") == 1; }));
    // Every view is told, in this order (the knowledge base and the sync add events of their own).
    const auto entities = changed_entities();
    const std::vector<std::string> told = {"settings", "agents", "numbers", "documents", "providers", "mcp", "calls"};
    EXPECT_NE(std::search(entities.begin(), entities.end(), told.begin(), told.end()), entities.end())
        << fmt::format("{}", fmt::join(entities, ", "));

    import(without_tunnel, "replace");
    EXPECT_EQ(tunnel_state(), "stopped");
    EXPECT_EQ(tt::read_file(state_->paths.bin_dir / "runs"), "1\n");
}

TEST_F(TransferRestart, TheImportedNumbersArePointedAtAnUnchangedManualAddress) {
    const std::string address = "https://calls.example.org";
    ok("public_url_set", {{"url", address}});
    ASSERT_TRUE(tt::wait_until([&] { return pointed_at(address) == 1; }));
    const auto file = export_to("manual");

    // The number went elsewhere meanwhile (the other computer took it); the file brings it back
    // with the same manual address, so no setting changes.
    ASSERT_TRUE(state_->db->with([](db::Conn& c) { return c.execute("DELETE FROM numbers"); }));
    import(file, "merge");
    EXPECT_EQ(state_->settings().public_url, address);
    ASSERT_TRUE(tt::wait_until([&] { return pointed_at(address) == 2; }));
    EXPECT_EQ(tunnel_state(), "stopped");
}

}  // namespace transfer_commands
}  // namespace vortell::commands::test
