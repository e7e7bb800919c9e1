// Editing, removing and repairing numbers against a migrated database, with recording stand-ins
// for the carrier ports, the Twilio SIP provisioner and the webhook sync: what is saved, what the
// carrier is asked, which events go out, and what a carrier failure leaves behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "core/i18n.h"
#include "db/agents.h"
#include "db/numbers.h"
#include "db/settings.h"
#include "peers/run_value.h"
#include "platform/runtime/runtime.h"
#include "server/numbers.h"
#include "telephony/sip/store.h"
#include "temp_dir.h"

namespace vortell::server::numbers {
namespace {

namespace ts = telephony::sip;
using models::NumberProvider;
using models::NumberRoute;
using models::NumberStatus;
using models::PhoneNumber;

// A carrier port that records what it was asked and answers as told.
class FakeCarrier final : public CarrierNumbers {
public:
    // The call is noted before the failure check, so a refused release still shows up in calls;
    // the removal test sees two entries, one for the failed attempt and one for the repeat.
    boost::asio::awaitable<Result<CarrierOutcome>> release_number(PhoneNumber n) override {
        calls.push_back("release " + n.id);
        if (fail_with) co_return fail(*fail_with);
        co_return outcome;
    }
    boost::asio::awaitable<Result<CarrierOutcome>> sync_fallback(PhoneNumber n) override {
        // A missing fallback number is written as "-", so "asked with no number" and "not asked"
        // look different in calls.
        calls.push_back("fallback " + n.id + " " + n.fallback_number.value_or("-"));
        if (fail_with) co_return fail(*fail_with);
        co_return outcome;
    }
    boost::asio::awaitable<std::uint64_t> repair(std::vector<PhoneNumber> broken) override {
        calls.push_back("repair " + std::to_string(broken.size()));
        // Takes no notice of fail_with or outcome and reports the size of the list it was handed,
        // so a list of one counts as one repaired number. No status is written to the database.
        co_return broken.size();
    }
    std::vector<std::string> calls;
    // Stays in force until a test resets it, so consecutive release and fallback calls fail with
    // the same error.
    std::optional<AppError> fail_with;
    CarrierOutcome outcome = CarrierOutcome::done;
};

// Points numbers at the function and repairs their status, as the real provisioner does, except
// for the numbers it is told to refuse.
class FakeProvisioner final : public ts::TwilioProvisioner {
public:
    explicit FakeProvisioner(db::DbPtr db) : db_(std::move(db)) {}
    boost::asio::awaitable<Result<void>> point_number(PhoneNumber n, std::string domain, std::string account) override {
        // Records whether an account was passed, not its text: "<id>@fn-1234.twil.io/account" when
        // there is one, "-" in its place when it is empty.
        calls.push_back(n.id + "@" + domain + "/" + (account.empty() ? "-" : "account"));
        // The refusal comes before the database write, so a refused number keeps the status it
        // had, though the attempt is already in calls.
        if (refuse.contains(n.id)) co_return fail(AppError::make(ErrorCode::provider, "Twilio said no"));
        auto fixed = db_->with([&](db::Conn& c) {
            // The new status follows the agent on the number as it was passed in: active with one,
            // unassigned without. That is why sip_a, which has no agent, ends up unassigned in the
            // repair test.
            return db::numbers::set_status(c, n.id, n.agent_id ? NumberStatus::active : NumberStatus::unassigned);
        });
        co_return fixed;
    }
    boost::asio::awaitable<Result<void>> release_number(PhoneNumber) override { co_return Result<void>{}; }
    std::vector<std::string> calls;
    std::set<std::string> refuse;

private:
    db::DbPtr db_;
};

// Notes each address it is given and returns whatever results the test prepared. It leaves the
// database alone, so a stream number in error stays in error after a sync.
class RecordingSync final : public telephony::NumberSync {
public:
    boost::asio::awaitable<std::vector<telephony::WebhookSyncResult>> sync_numbers(std::string address) override {
        addresses.push_back(address);
        co_return results;
    }
    std::vector<std::string> addresses;
    std::vector<telephony::WebhookSyncResult> results;
};

// Gives each test a fresh database in its own directory, a running runtime and one agent with the
// id "a1". The callbacks in env_ read the fixture's members when they are called, so a test can
// change settings_ or a fake's answers between two operations.
class Numbers : public ::testing::Test {
protected:
    void SetUp() override {
        // Error messages are compared word for word in English, so the language must be set before
        // a test runs.
        i18n::set_app_lang(i18n::UiLanguage::en);
        rt_.start();
        auto db = db::Db::open(root_.path() / "vortell.sqlite");
        // A failed assertion leaves SetUp here, before the result is dereferenced on the next
        // line.
        ASSERT_TRUE(db) << db.error();
        db_ = *db;
        provisioner_ = std::make_shared<FakeProvisioner>(db_);
        // The factory hands out the fixture's own provisioner, so the refusals a test sets and the
        // calls it reads belong to the object the code under test uses.
        auto make = [p = provisioner_]() -> Result<std::shared_ptr<ts::TwilioProvisioner>> { return p; };
        sip_ = std::make_shared<ts::SipState>(ts::pending_user_agents(db_, [] { return true; }), make);
        env_.db = db_;
        env_.settings = [this] { return settings_; };
        // A change reported without an id is kept as "*", which sets it apart from a change to one
        // number.
        env_.numbers_changed = [this](std::optional<std::string> id) { events_.push_back(id.value_or("*")); };
        env_.sip = sip_;
        // Telnyx and Zadarma are matched by name; any other provider gets the Twilio port.
        env_.carrier = [this](NumberProvider p) -> std::shared_ptr<CarrierNumbers> {
            return p == NumberProvider::telnyx ? telnyx_ : p == NumberProvider::zadarma ? zadarma_ : twilio_;
        };
        env_.number_sync = [this] { return sync_; };
        ASSERT_TRUE(db_->with([](db::Conn& c) {
            models::AgentInput ana;
            ana.name = "Ana";
            return db::agents::insert(c, "a1", ana);
        }));
    }
    void TearDown() override {
        // The runtime is stopped and joined before the fixture's members are destroyed, because
        // the callbacks in env_ hold a pointer to the fixture.
        rt_.stop();
        rt_.join();
        i18n::set_app_lang(i18n::UiLanguage::ro);
    }

    template <class F>
    auto db(F f) {
        // Meant for database work that should succeed, since the result is unwrapped without a
        // check. Where an error is the expected answer, tests call db_->with and look at the
        // result themselves.
        return db_->with(f).value();
    }
    // The number has no agent and starts on the media stream; tests move it to SIP with set_route.
    PhoneNumber twilio(std::string sid, std::string e164) {
        return db([&](db::Conn& c) { return db::numbers::insert(c, sid, e164, ""); });
    }
    PhoneNumber imported(NumberProvider p, std::string sid, std::string e164, const std::string& account) {
        return db([&](db::Conn& c) { return db::numbers::insert_imported(c, p, sid, e164, "", account); });
    }
    std::string account(ts::SipAccountKind kind, ts::SipConfig config) {
        // Overwrites any server the caller put in the config. The returned id is what an imported
        // number or a SIP route takes as its account.
        config.server = "sip.example.org";
        return db([&](db::Conn& c) { return ts::store::insert(c, kind, "Carrier", true, config); }).id;
    }
    std::string complete_twilio_account() {
        ts::SipConfig config;
        config.twilio = ts::TwilioSipResources{};
        config.twilio->domain_sid = "SD1";
        config.twilio->registration_mapping_sid = "RM1";
        config.twilio->build_sid = "ZB1";
        // This is the domain the provisioner is expected to receive: it appears after the "@" in
        // its recorded calls, while domain_name does not.
        config.twilio->function_domain = "fn-1234.twil.io";
        config.twilio->domain_name = "app.sip.twilio.com";
        return account(ts::SipAccountKind::twilio, config);
    }
    void set_status(const std::string& id, NumberStatus s) {
        // ASSERT_TRUE can be used only in a function that returns void, hence the return type of
        // this helper.
        ASSERT_TRUE(db_->with([&](db::Conn& c) { return db::numbers::set_status(c, id, s); }));
    }
    // Reads the row again. The PhoneNumber returned by an insert helper is a copy from that moment
    // and does not follow later edits.
    PhoneNumber stored(const std::string& id) {
        return db([&](db::Conn& c) { return db::numbers::get(c, id); });
    }
    Result<PhoneNumber> update(const std::string& id, models::NumberPatch patch) {
        // Runs the coroutine on the fixture's runtime and returns its finished result, so the test
        // body stays sequential and the captured id and patch outlive the work.
        return vortell::testing::run_value(rt_.executor(), [&] { return number_update(env_, id, patch); });
    }
    Result<void> remove(const std::string& id) {
        return vortell::testing::run_value(rt_.executor(), [&] { return remove_number(env_, id); });
    }
    std::uint64_t repair(std::string carrier) {
        return vortell::testing::run_value(rt_.executor(), [&] { return repair_numbers(env_, carrier); });
    }

    // Declared first and so destroyed last: the directory is still there while the runtime and the
    // database pointer go away.
    vortell::test::TempDir root_{"numbers"};
    runtime::Runtime rt_;
    db::DbPtr db_;
    models::Settings settings_;
    std::shared_ptr<FakeProvisioner> provisioner_;
    std::shared_ptr<ts::SipState> sip_;
    std::shared_ptr<FakeCarrier> twilio_ = std::make_shared<FakeCarrier>();
    std::shared_ptr<FakeCarrier> telnyx_ = std::make_shared<FakeCarrier>();
    std::shared_ptr<FakeCarrier> zadarma_ = std::make_shared<FakeCarrier>();
    std::shared_ptr<RecordingSync> sync_ = std::make_shared<RecordingSync>();
    NumbersEnv env_;
    // Kept in the order of arrival, and the Zadarma test compares that order.
    std::vector<std::string> events_;
};

TEST_F(Numbers, AnEditWithoutTheFallbackNumberAsksNoCarrierAndKeepsAnErrorStatus) {
    const auto n = twilio("PN1", "+40211111111");
    // Starting from error makes a recomputed status visible: the patch below assigns an agent, so
    // deriving the status from the agent would give active.
    set_status(n.id, NumberStatus::error);
    models::NumberPatch patch;
    patch.label = "Front desk";
    patch.agent_id = json::Patch<std::string>::set("a1");
    const auto saved = update(n.id, patch);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->label, "Front desk");
    EXPECT_EQ(saved->agent_id, "a1");
    EXPECT_EQ(saved->status, NumberStatus::error);
    EXPECT_EQ(stored(n.id).status, NumberStatus::error);
    EXPECT_TRUE(twilio_->calls.empty());
    // Two changed fields in one patch produce a single event.
    EXPECT_EQ(events_, std::vector<std::string>{n.id});

    // Emptied so that the check below sees only what the failed update sends.
    events_.clear();
    const auto missing = update("no-such-id", patch);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::not_found);
    EXPECT_TRUE(events_.empty());
}

TEST_F(Numbers, AChangedFallbackNumberReachesTheNumbersCarrier) {
    const auto telnyx = imported(NumberProvider::telnyx, "T1", "+40311111111", account(ts::SipAccountKind::telnyx, {}));
    models::NumberPatch clear;
    // Clearing is different from leaving the field out of the patch: the carrier is told, and the
    // fake records "-" for the number.
    clear.fallback_number = json::Patch<std::string>::clear();
    ASSERT_TRUE(update(telnyx.id, clear));
    EXPECT_EQ(telnyx_->calls, std::vector<std::string>{"fallback " + telnyx.id + " -"});

    // Twilio on the media stream: nothing to tell; on SIP: re-pointed once Twilio SIP is complete.
    const auto stream = twilio("PN1", "+40211111111");
    models::NumberPatch set;
    set.fallback_number = json::Patch<std::string>::set("+40722000000");
    ASSERT_TRUE(update(stream.id, set));
    EXPECT_TRUE(provisioner_->calls.empty());
    const auto acc = complete_twilio_account();
    // The route is written straight to the database, so the call checked below can come only from
    // the update that follows.
    ASSERT_TRUE(db_->with([&](db::Conn& c) { return db::numbers::set_route(c, stream.id, NumberRoute::sip, acc); }));
    // The patch repeats the value saved above, and the number is still re-pointed: having the
    // field in the patch is enough, the value need not differ.
    ASSERT_TRUE(update(stream.id, set));
    EXPECT_EQ(provisioner_->calls, std::vector<std::string>{stream.id + "@fn-1234.twil.io/account"});
}

TEST_F(Numbers, ACarrierFailureLeavesTheEditSavedAndSaysWhichCarrier) {
    const auto n = imported(NumberProvider::telnyx, "T1", "+40311111111", account(ts::SipAccountKind::telnyx, {}));
    telnyx_->fail_with = AppError::make(ErrorCode::network, "Couldn't reach Telnyx.");
    models::NumberPatch patch;
    patch.fallback_number = json::Patch<std::string>::set("+40722000000");
    const auto r = update(n.id, patch);
    ASSERT_FALSE(r);
    // The carrier's error code is passed on unchanged, while its message is placed behind a
    // sentence that names the carrier and says what was saved.
    EXPECT_EQ(r.error().code, ErrorCode::network);
    EXPECT_EQ(r.error().message, "The fallback number is saved, but Telnyx wasn't updated: Couldn't reach Telnyx.");
    // The stored value and the event show that the edit is not rolled back when the carrier call
    // fails.
    EXPECT_EQ(stored(n.id).fallback_number, "+40722000000");
    EXPECT_EQ(events_, std::vector<std::string>{n.id});
}

TEST_F(Numbers, ZadarmaNumbersShareOneFallbackNumber) {
    // All three numbers hang on the same account, and only the first is edited.
    const auto acc = account(ts::SipAccountKind::zadarma, {});
    const auto a = imported(NumberProvider::zadarma, "Z1", "+40311111111", acc);
    const auto b = imported(NumberProvider::zadarma, "Z2", "+40311111112", acc);
    const auto c = imported(NumberProvider::zadarma, "Z3", "+40311111113", acc);
    models::NumberPatch patch;
    patch.fallback_number = json::Patch<std::string>::set("+40722000000");
    ASSERT_TRUE(update(a.id, patch));
    EXPECT_EQ(stored(b.id).fallback_number, "+40722000000");
    EXPECT_EQ(stored(c.id).fallback_number, "+40722000000");
    // One request for three changed rows, made in the name of the edited number.
    EXPECT_EQ(zadarma_->calls, std::vector<std::string>{"fallback " + a.id + " +40722000000"});
    // The general "*" event comes first, as the other rows changed too, followed by the event for
    // the edited number.
    EXPECT_EQ(events_, (std::vector<std::string>{"*", a.id}));
}

TEST_F(Numbers, RemovalGivesTheNumberBackFirstAndKeepsItWhenTheCarrierFails) {
    const auto n = twilio("PN1", "+40211111111");
    // The key is built from the carrier's "PN1", not from the row's id. Its value does not matter;
    // the test checks later that removal deletes the key.
    ASSERT_TRUE(db_->with([](db::Conn& c) { return db::settings::set_raw<std::string>(c, prev_voice_key("PN1"), "x"); }));
    twilio_->fail_with = AppError::make(ErrorCode::provider, "Twilio returned an error: 500.");
    const auto refused = remove(n.id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::provider);
    EXPECT_EQ(refused.error().message,
              "The number's webhook couldn't be released in Twilio: Twilio returned an error: 500. The number wasn't "
              "removed.");
    // After the refusal the row is still there and no event has gone out, so the removal can
    // simply be tried again.
    EXPECT_EQ(stored(n.id).id, n.id);
    EXPECT_TRUE(events_.empty());

    twilio_->fail_with.reset();
    ASSERT_TRUE(remove(n.id));
    EXPECT_EQ(twilio_->calls, (std::vector<std::string>{"release " + n.id, "release " + n.id}));
    EXPECT_FALSE(db_->with([&](db::Conn& c) { return db::numbers::get(c, n.id); }));
    EXPECT_EQ(db([](db::Conn& c) { return db::settings::has_key(c, prev_voice_key("PN1")); }), false);
    EXPECT_EQ(events_, std::vector<std::string>{n.id});

    // A disconnected carrier: removed locally. A SIP number: nothing to give back.
    const auto z = imported(NumberProvider::zadarma, "Z1", "+40311111111", account(ts::SipAccountKind::zadarma, {}));
    zadarma_->outcome = CarrierOutcome::not_connected;
    EXPECT_TRUE(remove(z.id));
    const auto missing = remove("no-such-id");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::not_found);
}

TEST_F(Numbers, RepairPointsBrokenTwilioNumbersAgainOncePossible) {
    // Never set to error, yet included in the sync results below, which shows that a synced number
    // counts as repaired only if it was broken before.
    const auto stream_ok = twilio("PN1", "+40211111111");
    const auto stream_broken = twilio("PN2", "+40211111112");
    const auto sip_a = twilio("PN3", "+40211111113");
    const auto sip_b = twilio("PN4", "+40211111114");
    const auto acc = complete_twilio_account();
    for (const auto* n : {&sip_a, &sip_b})
        ASSERT_TRUE(db_->with([&](db::Conn& c) { return db::numbers::set_route(c, n->id, NumberRoute::sip, acc); }));
    for (const auto* n : {&stream_broken, &sip_a, &sip_b}) set_status(n->id, NumberStatus::error);
    sync_->results = {{stream_ok.id, stream_ok.e164, true, std::nullopt},
                      {stream_broken.id, stream_broken.e164, true, std::nullopt}};
    // Holds for both repair passes, so sip_b stays in error to the end.
    provisioner_->refuse = {sip_b.id};

    // Calls off and no address: the stream number waits; the SIP ones do not need either.
    settings_.auto_answer = false;
    // The one is sip_a. The provisioner refuses sip_b, and stream_broken cannot be synced without
    // an address.
    EXPECT_EQ(repair("twilio"), 1u);
    EXPECT_TRUE(sync_->addresses.empty());
    EXPECT_EQ(stored(sip_a.id).status, NumberStatus::unassigned);
    EXPECT_EQ(stored(sip_b.id).status, NumberStatus::error);

    settings_.auto_answer = true;
    settings_.public_url = "https://calls.example.org";
    // Now sip_a is unassigned and no longer broken, so the sum is one for stream_broken and none
    // for sip_b; stream_ok was synced but was not in error.
    EXPECT_EQ(repair("twilio"), 1u);  // only the broken stream number counts, sip_b still refused
    EXPECT_EQ(sync_->addresses, std::vector<std::string>{"https://calls.example.org"});

    // Nothing is repaired under this name, although sip_b is still in error.
    EXPECT_EQ(repair("sip"), 0u);
}

TEST_F(Numbers, TelnyxAndZadarmaRepairOnlyWithTheApplicationsOwnConnection) {
    const auto bare = account(ts::SipAccountKind::telnyx, {});
    const auto n = imported(NumberProvider::telnyx, "T1", "+40311111111", bare);
    set_status(n.id, NumberStatus::error);
    EXPECT_EQ(repair("telnyx"), 0u);  // the connection id is missing
    EXPECT_TRUE(telnyx_->calls.empty());

    ts::SipConfig with_connection;
    with_connection.telnyx = ts::TelnyxSipResources{"conn-1", std::nullopt};
    with_connection.server = "sip.telnyx.com";
    // The account is completed in place, so the number, still in error and still tied to the same
    // account id, qualifies without being changed itself.
    ASSERT_TRUE(db_->with([&](db::Conn& c) { return ts::store::update(c, bare, "Carrier", true, with_connection); }));
    EXPECT_EQ(repair("telnyx"), 1u);
    EXPECT_EQ(telnyx_->calls, std::vector<std::string>{"repair 1"});

    // No broken Zadarma numbers: the port is not asked.
    EXPECT_EQ(repair("zadarma"), 0u);
    EXPECT_TRUE(zadarma_->calls.empty());
}

}  // namespace
}  // namespace vortell::server::numbers
