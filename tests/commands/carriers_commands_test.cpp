// The Telnyx and Zadarma commands with the whole core against fakes of both APIs on 127.0.0.1,
// reached through the test-mode address overrides: connect, list, import, the number commands
// reaching the carrier (a fallback edit, a removal), the repair of a number in error once the
// status check answers, and disconnect.
#include <chrono>
#include <thread>

#include "commands/commands_support.h"
#include "core/test_bases.h"
#include "db/numbers.h"
#include "db/settings.h"
#include "secrets/accounts.h"
#include "telephony/carriers/carrier_fakes.h"
#include "telephony/sip/state.h"
#include "telephony/sip/user_agents.h"
#include "wait.h"

namespace vortell::commands::test {
namespace {

using vortell::test::eventually;

using vortell::testing::FakeServer;
using vortell::testing::RecordedRequest;
using vortell::testing::carriers::FakeTelnyx;
using vortell::testing::carriers::FakeZadarma;

// User agents that start nothing: the commands' restarts and stops succeed at once.
struct QuietAgents final : telephony::sip::UserAgents {
    // With no live registration status to offer, the accounts in these tests still have to come
    // out as ready.
    std::optional<telephony::sip::SipRegStatus> runtime_status(std::string_view) const override { return std::nullopt; }
    boost::asio::awaitable<Result<void>> restart(std::string) override { co_return Result<void>{}; }
    boost::asio::awaitable<void> stop(std::string, std::chrono::milliseconds) override { co_return; }
    // The one call that fails, so a command that tried a real registration would show up as an
    // error and not pass as a false success.
    boost::asio::awaitable<Result<telephony::sip::SipTestResult>> test_registration(telephony::sip::AccountSpec) override {
        co_return fail(ErrorCode::coming_soon, "-");
    }
};

class CarrierCommands : public CoreFixture {
protected:
    void SetUp() override {
        // The overrides go in before the core is opened, so that nothing started there can reach
        // the carriers' public addresses. The fakes' servers are members, already built by now, so
        // their addresses are known.
        test_bases::install({{"telnyx", telnyx_server.base_url()}, {"zadarma", zadarma_server.base_url()}});
        CoreFixture::SetUp();
        // state_ exists only once the base set-up has run, so the agents can't be put in place
        // earlier.
        state_->sip->set_user_agents(std::make_shared<QuietAgents>());
        // The owner's own registrar: no name lookups of the carriers' hosts in a test.
        set_raw("telnyx.sip_server", "127.0.0.1:5090");
        {
            std::lock_guard lock(telnyx->mu);
            // N1 starts on an earlier connection, which the removal test expects to see again once
            // the app lets the number go.
            telnyx->numbers = {{"N1", "+40312345601", "old-conn", "", false, false, ""},
                               {"N2", "+40312345602", "", "", false, false, ""}};
        }
        {
            std::lock_guard lock(zadarma->mu);
            zadarma->sips = {"123456"};
            // The first number already rings at SIP id 999, the value that must come back on its
            // removal.
            zadarma->numbers = {{"40312345611", "999", ""}, {"40312345612", "", ""}};
            zadarma->redirections["123456"] = {"off", "always", "", ""};
        }
    }
    void TearDown() override {
        // The core is stopped first: work still running in it keeps seeing the fakes' addresses
        // until the runtime has joined.
        CoreFixture::TearDown();
        test_bases::install({});
    }

    // A failed ASSERT leaves only this helper; the test that called it goes on.
    void set_raw(std::string_view key, const std::string& value) {
        ASSERT_TRUE(state_->db->with([&](db::Conn& c) { return db::settings::set_raw(c, key, value); }));
    }
    // Reads the row straight from the database, so that polling it runs no command that could
    // itself start a repair.
    models::NumberStatus status_of(const std::string& id) {
        return state_->db->with([&](db::Conn& c) { return db::numbers::get(c, id); }).value().status;
    }
    // Waits (at most 10 s) until `done` holds.

    std::shared_ptr<FakeTelnyx> telnyx = std::make_shared<FakeTelnyx>();
    // The handler holds its own reference to the fake. The fake must stay declared above its
    // server, because members are initialised in the order of declaration.
    FakeServer telnyx_server{[t = telnyx](const RecordedRequest& r) { return (*t)(r); }};
    std::shared_ptr<FakeZadarma> zadarma = std::make_shared<FakeZadarma>();
    FakeServer zadarma_server{[z = zadarma](const RecordedRequest& r) { return (*z)(r); }};
};

TEST_F(CarrierCommands, TelnyxFromConnectToDisconnect) {
    EXPECT_EQ(ok("telnyx_status")["connected"], false);
    // Before a key is stored, listing must end in missing_key.
    EXPECT_EQ(err("telnyx_list_numbers").code, ErrorCode::missing_key);

    // The key goes in with a space on each side, as pasted text may have, and must still be
    // accepted.
    const auto status = ok("telnyx_connect", {{"api_key", " " + telnyx->key + " "}});
    EXPECT_EQ(status["connected"], true);
    EXPECT_EQ(status["ready"], true);
    EXPECT_EQ(status["registrar"], "127.0.0.1");
    const auto accounts = ok("sip_account_list");
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0]["kind"], "telnyx");
    EXPECT_EQ(accounts[0]["config"]["port"], 5090);

    const auto listed = ok("telnyx_list_numbers");
    ASSERT_EQ(listed.size(), 2u);
    // The whole object is compared, so a member added to the answer fails here too.
    EXPECT_EQ(listed[0], json::Value({{"id", "N1"}, {"e164", "+40312345601"}, {"connection_name", nullptr},
                                      {"imported", false}}));
    const auto n1 = ok("telnyx_import_number", {{"id", "N1"}});
    EXPECT_EQ(n1["provider"], "telnyx");
    EXPECT_EQ(n1["status"], "unassigned");
    // The app's commands now take the id the import returned, while the fake is still asked by the
    // carrier's own N1.
    const std::string id = n1["id"];

    // A fallback number becomes Telnyx's forwarding on failure.
    const auto updated = ok("number_update", {{"id", id}, {"patch", {{"fallback_number", "+40 722 000 111"}}}});
    // The spaces typed in the number are dropped before it is stored, and Telnyx receives the same
    // compact form.
    EXPECT_EQ(updated["fallback_number"], "+40722000111");
    EXPECT_TRUE(telnyx->number("N1").forwarding);
    EXPECT_EQ(telnyx->number("N1").forwards_to, "+40722000111");

    // Removed from the app: Telnyx gets the number back on its earlier connection.
    EXPECT_TRUE(ok("number_remove", {{"id", id}}).is_null());
    EXPECT_EQ(telnyx->number("N1").connection_id, "old-conn");
    EXPECT_FALSE(telnyx->number("N1").forwarding);

    (void)ok("telnyx_import_number", {{"id", "N2"}});
    // Emptied here so that the data:changed looked for below can't be one left by the connect or
    // the imports.
    sink_->clear();
    const auto report = ok("telnyx_disconnect");
    EXPECT_EQ(report["ok"], true);
    // Only N2 is counted, because N1 was already given back by its removal.
    EXPECT_EQ(report["steps"][0], json::Value({{"key", "numbers"}, {"label", "Numbers"}, {"ok", true},
                                              {"detail", "1 released in Telnyx"}}));
    EXPECT_EQ(telnyx->number("N2").connection_id, "");
    EXPECT_EQ(telnyx->connection_count(), 0u);
    EXPECT_EQ(ok("number_list"), json::Value::array());
    EXPECT_EQ(ok("sip_account_list"), json::Value::array());
    EXPECT_FALSE(sink_->named("data:changed").empty());
    EXPECT_EQ(ok("telnyx_status")["connected"], false);
}

TEST_F(CarrierCommands, ATelnyxNumberInErrorIsPointedAgainOnceTheStatusAnswers) {
    (void)ok("telnyx_connect", {{"api_key", telnyx->key}});
    // The import succeeds as a command even though the carrier refuses the change: the number is
    // kept, with status error.
    telnyx->set_fail("PATCH /phone_numbers/N1");
    const auto n1 = ok("telnyx_import_number", {{"id", "N1"}});
    EXPECT_EQ(n1["status"], "error");
    telnyx->set_fail("");

    // Refused: nothing repaired.
    telnyx->set_fail("GET /balance", 401);
    // A refused key is reported inside a normal answer (rejected), not as a failed command, which
    // ok() would not accept.
    EXPECT_EQ(ok("telnyx_status")["rejected"], true);
    // There is no event to wait for when nothing should happen, so a fixed pause gives a wrongly
    // started repair time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(status_of(n1["id"]), models::NumberStatus::error);
    telnyx->set_fail("");
    EXPECT_EQ(ok("telnyx_status")["error"], nullptr);
    // The repair may finish after the status command has answered, hence the polling.
    ASSERT_TRUE(eventually([&] { return status_of(n1["id"]) == models::NumberStatus::unassigned; }));
    EXPECT_FALSE(telnyx->number("N1").connection_id.empty());
}

TEST_F(CarrierCommands, ZadarmaFromConnectToDisconnect) {
    EXPECT_EQ(ok("zadarma_status"), json::Value({{"connected", false}, {"key_masked", nullptr}, {"api_ok", false},
                                                 {"account_id", nullptr}, {"sip_login", nullptr},
                                                 {"extension", nullptr}, {"ready", false}, {"registrar", nullptr},
                                                 {"error", nullptr}, {"rejected", false}}));
    const auto status = ok("zadarma_connect", {{"sip_login", "123456"}, {"sip_password", "pw-123"},
                                               {"api_key", zadarma->key}, {"api_secret", zadarma->secret}});
    EXPECT_EQ(status["sip_login"], "123456");
    EXPECT_EQ(status["ready"], true);
    // SetUp writes a registrar only for Telnyx, so Zadarma's public host is named here; the quiet
    // agents never register with it.
    EXPECT_EQ(status["registrar"], "sip.zadarma.com");
    const auto listed = ok("zadarma_list_numbers");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["sip"], "999");
    const auto a = ok("zadarma_import_number", {{"id", "40312345611"}});
    const auto b = ok("zadarma_import_number", {{"id", "40312345612"}});
    EXPECT_EQ(zadarma->number("40312345611").sip, "123456");

    // One number's fallback becomes every Zadarma number's, and the login's forwarding.
    (void)ok("number_update", {{"id", a["id"]}, {"patch", {{"fallback_number", "+40722000111"}}}});
    const auto numbers = ok("number_list");
    EXPECT_EQ(numbers[1]["fallback_number"], "+40722000111");
    // Zadarma gets the number without its plus sign, while the app keeps +40722000111.
    EXPECT_EQ(zadarma->redirection("123456").destination_value, "40722000111");
    EXPECT_EQ(zadarma->redirection("123456").status, "on");

    // The first one removed: its SIP id goes back, the forwarding follows the one left.
    EXPECT_TRUE(ok("number_remove", {{"id", a["id"]}}).is_null());
    EXPECT_EQ(zadarma->number("40312345611").sip, "999");
    EXPECT_EQ(zadarma->redirection("123456").destination_value, "40722000111");

    // An errored number is pointed again after a good status check.
    {
        std::lock_guard lock(zadarma->mu);
        // Index 1 is 40312345612, the number held in b. Moving it to 777 at the carrier makes the
        // later check for 123456 prove that the repair reached Zadarma and did not just reset the
        // local status.
        zadarma->numbers[1].sip = "777";
    }
    // The error is written directly to the database, so no carrier failure has to be staged.
    ASSERT_TRUE(state_->db->with([&](db::Conn& c) {
        return db::numbers::set_status(c, b["id"].get<std::string>(), models::NumberStatus::error);
    }));
    EXPECT_EQ(ok("zadarma_status")["api_ok"], true);
    ASSERT_TRUE(eventually([&] { return status_of(b["id"]) == models::NumberStatus::unassigned; }));
    EXPECT_EQ(zadarma->number("40312345612").sip, "123456");

    const auto report = ok("zadarma_disconnect");
    EXPECT_EQ(report["ok"], true);
    // Fatal on a wrong count, since the next line indexes into the steps.
    ASSERT_EQ(report["steps"].size(), 3u);
    EXPECT_EQ(report["steps"][1]["key"], "redirection");
    // Back to the state SetUp gave the login before the app connected.
    EXPECT_EQ(zadarma->redirection("123456").status, "off");
    EXPECT_EQ(ok("number_list"), json::Value::array());
    EXPECT_EQ(ok("zadarma_status")["connected"], false);
}

}  // namespace
}  // namespace vortell::commands::test
