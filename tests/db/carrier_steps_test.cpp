/*
 * Checks the steps that import, redirect and release phone numbers of Twilio, Telnyx and Zadarma.
 * A step often touches several tables at once: the number's row, settings keys that remember how
 * the carrier was set up before, and the SIP account. Many tests therefore make one write fail,
 * with a trigger or a missing account, and then check that the other writes of that step were
 * undone. Others check which remembered values survive a second write or a disconnect.
 */
#include "db/carrier_steps.h"

#include "db/numbers.h"
#include "db/settings.h"
#include "knowledge_fixture.h"

namespace vortell::db {
namespace {

using carrier_steps::VoiceConfig;
using models::NumberProvider;
using models::NumberStatus;

namespace cs = carrier_steps;

class CarrierSteps : public test::StoreTest {
  protected:
    // Handed to the disconnect steps, which call it with their own connection. Deleting no row
    // counts as an error, so an unknown account id makes the whole step fail and roll back.
    cs::AccountDelete delete_account = [](Conn& c, std::string_view id) -> Result<void> {
        if (VT_TRY(c.execute("DELETE FROM sip_accounts WHERE id = ?1", id)) == 0)
            return fail(AppError::no_row());
        return {};
    };
    // Tells whether the row exists, whatever its value: a key that stores JSON null still counts
    // as present.
    bool has_key(const std::string& key) {
        return n("SELECT count(*) FROM settings WHERE key = '" + key + "'") > 0;
    }
    // The value is JSON text, so a string needs its own double quotes inside, as in "\"c1\"". Both
    // arguments are pasted into the SQL and must not contain a single quote.
    void put(const std::string& key, const std::string& json) {
        exec("INSERT INTO settings (key, value) VALUES ('" + key + "', '" + json + "')");
    }
    // Makes one kind of write fail on demand. The second argument holds the event, the table and
    // the condition; the first merely names the trigger, which is how refuse_second can be dropped
    // later.
    void refuse(const std::string& table, const std::string& when) {
        exec("CREATE TRIGGER refuse_" + table + " BEFORE " + when +
             " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
};

TEST_F(CarrierSteps, TwilioImportRemembersVoiceConfigOrNothing) {
    // The voice URL already leads to the app, so there is no earlier setup to remember and no key
    // is written. An empty URL, as in the next import, does count as an earlier setup.
    const VoiceConfig own{"https://x.example/twilio/voice", "POST", "", "", "AP1", ""};
    const auto a = VT_OK(cs::import_twilio_number(*db, "PN1", "+40213001122", "", own));
    EXPECT_FALSE(has_key("twilio.prev_voice.PN1"));
    const VoiceConfig other{"", "GET", "", "", "", ""};
    VT_OK(cs::import_twilio_number(*db, "PN2", "+40213001123", "", other));
    EXPECT_EQ(VT_OK(cs::read_voice_config(*db, "PN2")), other);
    // The path must match in full; one missing letter is enough for it not to be the app's.
    EXPECT_FALSE(cs::points_at_app("/twilio/voic"));

    // Remembering fails: the number is not left behind half imported.
    refuse("prev", "INSERT ON settings WHEN NEW.key LIKE 'twilio.prev_voice.%'");
    auto failed = cs::import_twilio_number(*db, "PN3", "+40213001124", "", other);
    ASSERT_FALSE(failed);
    // Nothing is found, so the number's row and its remembered setup are written together or not
    // at all.
    EXPECT_FALSE(VT_OK(cs::find_by_sid(*db, "PN3")));

    // Removal deletes the row and its remembered configuration together.
    const auto pn2 = VT_OK(cs::find_by_sid(*db, "PN2")).value();
    ASSERT_TRUE(cs::delete_twilio_number(*db, pn2));
    EXPECT_FALSE(has_key("twilio.prev_voice.PN2"));
    EXPECT_EQ(n("SELECT count(*) FROM numbers"), 1);
    (void)a;
}

TEST_F(CarrierSteps, BindingKeepsFirstUrlAndLatestSids) {
    ASSERT_TRUE(cs::remember_twilio_binding(*db, "PN1",
                                            {"https://old", "GET", "cb", "POST", "AP1", "TK1"}));
    ASSERT_TRUE(
        cs::remember_twilio_binding(*db, "PN1", {"https://new", "POST", "", "", "AP2", ""}));
    // URL, method and callback come from the first call and stay. The last two fields come from
    // the second, where even an empty value replaces TK1.
    EXPECT_EQ(VT_OK(cs::read_voice_config(*db, "PN1")),
              (VoiceConfig{"https://old", "GET", "cb", "POST", "AP2", ""}));
}

TEST_F(CarrierSteps, TelnyxPreviousConnectionRememberedOnceThenReleased) {
    // The result has two layers: the outer one is empty when nothing was remembered, the inner one
    // when it was remembered that there was no connection.
    EXPECT_FALSE(VT_OK(cs::read_prev_connection(*db, cs::telnyx_prev_key("T1"))));
    EXPECT_TRUE(VT_OK(cs::remember_prev_connection(*db, cs::telnyx_prev_key("T1"), std::nullopt)));
    // False means that nothing was written: the first record wins, even though it says "no
    // connection". Overwriting it would lose the state from before the import.
    EXPECT_FALSE(
        VT_OK(cs::remember_prev_connection(*db, cs::telnyx_prev_key("T1"), std::string("conn-2"))));
    const auto prev = VT_OK(cs::read_prev_connection(*db, cs::telnyx_prev_key("T1")));
    ASSERT_TRUE(prev);
    EXPECT_FALSE(*prev);  // remembered: it had no connection
    ASSERT_TRUE(cs::set_failover(*db, "T1", true));
    EXPECT_EQ(VT_OK(cs::read_bool(*db, "telnyx.failover.T1")), true);
    ASSERT_TRUE(cs::forget_telnyx_number(*db, "T1"));
    EXPECT_FALSE(has_key("telnyx.prev_connection.T1"));
    EXPECT_FALSE(has_key("telnyx.failover.T1"));
}

TEST_F(CarrierSteps, TelnyxDisconnectIsAllOrNothing) {
    sip_account("tel", "telnyx");
    const auto n1 = VT_OK(cs::import_telnyx_number(*db, "T1", "+40213001122", "tel"));
    const auto n2 = VT_OK(cs::import_telnyx_number(*db, "T2", "+40213001123", "tel"));
    put("telnyx.prev_connection.T1", "\"c1\"");
    put("telnyx.failover.T2", "true");
    const auto listed = VT_OK(cs::list_by_provider(*db, NumberProvider::telnyx));
    ASSERT_EQ(listed.size(), 2u);

    // Blocks the deletion of T2 alone, so the step fails with part of its work possibly done. Both
    // rows, both keys and the account must still be there afterwards.
    refuse("second", "DELETE ON numbers WHEN OLD.sid = 'T2'");
    ASSERT_FALSE(cs::disconnect_telnyx(*db, listed, std::string("tel"), delete_account));
    EXPECT_EQ(n("SELECT count(*) FROM numbers"), 2);
    EXPECT_TRUE(has_key("telnyx.prev_connection.T1"));
    EXPECT_TRUE(has_key("telnyx.failover.T2"));
    EXPECT_EQ(n("SELECT count(*) FROM sip_accounts"), 1);

    exec("DROP TRIGGER refuse_second");
    // T1 is still sent here by Telnyx: its remembered connection stays for a later connect.
    ASSERT_TRUE(cs::disconnect_telnyx(*db, listed, std::string("tel"), delete_account, {"T1"}));
    EXPECT_EQ(n("SELECT count(*) FROM numbers"), 0);
    EXPECT_TRUE(has_key("telnyx.prev_connection.T1"));
    // The one key left is T1's remembered connection; T2's failover key went with its number.
    EXPECT_EQ(n("SELECT count(*) FROM settings WHERE key LIKE 'telnyx.%'"), 1);
    EXPECT_EQ(n("SELECT count(*) FROM sip_accounts"), 0);
    (void)n1;
    (void)n2;
}

TEST_F(CarrierSteps, ZadarmaImportDisconnectAndRollback) {
    sip_account("zad", "zadarma");
    const auto first = VT_OK(cs::import_zadarma_number(*db, "123", "+40213001122", "zad"));
    EXPECT_EQ(first.sid, "zadarma:123");
    EXPECT_FALSE(first.fallback_number);
    // A fallback set on one number is taken over by the next number imported, which is why second
    // has it and first did not.
    VT_OK(cs::set_fallback(*db, first.id, std::string("+40722000111")));
    const auto second = VT_OK(cs::import_zadarma_number(*db, "456", "+40213001123", "zad"));
    EXPECT_EQ(second.fallback_number, "+40722000111");
    auto dup = cs::import_zadarma_number(*db, "456", "+40213001123", "zad");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().code, ErrorCode::conflict);

    // The second number's sid has no prefix: its key uses the sid whole.
    exec("UPDATE numbers SET sid = '456' WHERE id = '" + second.id + "'");
    put("zadarma.prev_sip.123", "\"100\"");
    put("zadarma.prev_sip.456", "null");
    // A login the account did not list saves neither record; both at once is refused.
    ASSERT_TRUE(cs::save_redirection(*db, {"100", std::nullopt, std::nullopt}));
    // Refused without touching what is stored; the next line then saves a single record.
    EXPECT_FALSE(cs::save_redirection(*db, {"100", json::Value::object(), json::Value::object()}));
    ASSERT_TRUE(cs::save_redirection(*db, {"100", json::Value::object(), std::nullopt}));
    const auto listed = VT_OK(cs::list_by_provider(*db, NumberProvider::zadarma));

    // A failure at the end (the account) undoes every key and row the step had removed.
    ASSERT_FALSE(
        cs::disconnect_zadarma(*db, listed, std::string("missing-account"), delete_account));
    EXPECT_EQ(n("SELECT count(*) FROM numbers"), 2);
    EXPECT_TRUE(has_key("zadarma.prev_sip.123"));
    EXPECT_TRUE(VT_OK(cs::read_saved_redirection(*db)));

    // With no number still routed here, both remembered SIP keys go. The final true leaves the
    // saved redirection in place, which accounts for the one zadarma key counted below.
    ASSERT_TRUE(cs::disconnect_zadarma(*db, listed, std::string("zad"), delete_account, {}, true));
    EXPECT_EQ(n("SELECT count(*) FROM settings WHERE key LIKE 'zadarma.%'"), 1);
    EXPECT_TRUE(VT_OK(cs::read_saved_redirection(*db)));
    EXPECT_EQ(n("SELECT count(*) FROM numbers"), 0);
}

TEST_F(CarrierSteps, ErrorStatusSurvivesEditsUntilPointedAgain) {
    sip_account("tw", "twilio");
    const auto a = agent("A");
    const auto num = VT_OK(cs::import_twilio_number(*db, "PN1", "+40213001122", "", {}));
    EXPECT_EQ(VT_OK(cs::mark_error_reread(*db, num.id)).status, NumberStatus::error);
    // Assigning an agent is stored but does not clear the error; just a successful pointing does
    // that.
    models::NumberPatch assign;
    assign.agent_id = json::Patch<std::string>::set(a);
    const auto edited = VT_OK(cs::update_number(*db, num.id, assign));
    EXPECT_EQ(edited.status, NumberStatus::error);
    EXPECT_EQ(edited.agent_id, a);

    // Success takes the number out of error. It becomes active here because it has an agent;
    // without one, the same step further down gives unassigned.
    ASSERT_TRUE(cs::point_at_twilio_sip(*db, num.id, "tw"));
    auto pointed = VT_OK(cs::get(*db, num.id));
    EXPECT_EQ(pointed.status, NumberStatus::active);
    EXPECT_EQ(pointed.route, models::NumberRoute::sip);
    EXPECT_EQ(VT_OK(cs::list_by_account(*db, "tw")).size(), 1u);

    // Without an agent the repaired number is unassigned; a failed pointing leaves it in error.
    models::NumberPatch unassign;
    // clear() removes the agent, whereas a patch field left unset keeps the stored one.
    unassign.agent_id = json::Patch<std::string>::clear();
    VT_OK(cs::update_number(*db, num.id, unassign));
    VT_OK(cs::mark_error(*db, num.id));
    EXPECT_FALSE(cs::point_at_twilio_sip(*db, num.id, "no-such-account"));
    EXPECT_EQ(VT_OK(cs::get(*db, num.id)).status, NumberStatus::error);
    ASSERT_TRUE(cs::point_at_twilio_sip(*db, num.id, "tw"));
    EXPECT_EQ(VT_OK(cs::get(*db, num.id)).status, NumberStatus::unassigned);

    // Going back to the stream route also drops the link to the SIP account.
    EXPECT_EQ(VT_OK(cs::route_over_stream(*db, num.id)).sip_account_id, std::nullopt);
    EXPECT_EQ(VT_OK(cs::find_by_e164(*db, "+40213001122"))->id, num.id);
}

TEST_F(CarrierSteps, TwilioAccountKeys) {
    // Without a name no name key is written, so its absence can be told from an empty name.
    // Disconnecting removes the account key and the name cached later.
    ASSERT_TRUE(cs::connect_twilio(*db, "AC1", std::nullopt));
    EXPECT_EQ(VT_OK(cs::read_text(*db, "twilio.account_sid")), "AC1");
    EXPECT_FALSE(has_key("twilio.friendly_name"));
    ASSERT_TRUE(cs::cache_twilio_name(*db, "Shop"));
    EXPECT_EQ(VT_OK(cs::read_text(*db, "twilio.friendly_name")), "Shop");
    ASSERT_TRUE(cs::disconnect_twilio(*db));
    EXPECT_FALSE(VT_OK(cs::read_text(*db, "twilio.account_sid")));
    EXPECT_FALSE(has_key("twilio.friendly_name"));
}

}  // namespace
}  // namespace vortell::db
