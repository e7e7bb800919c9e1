// Twilio SIP provisioning against a fake Twilio (REST and Serverless) on 127.0.0.1: the request
// sequence of a first run and of a run that reuses everything, a failure at every step with the
// state it leaves and the next run finishing it, domain names taken, the function's build wait,
// numbers moved to SIP and back, and the generated call function run under node.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "core/i18n.h"
#include "db/numbers.h"
#include "db/settings.h"
#include "engine/audio/audio_support.h"
#include "providers/fake_server.h"
#include "secrets/accounts.h"
#include "telephony/sip/store.h"
#include "telephony/twilio/binding.h"
#include "telephony/twilio/fake_twilio.h"
#include "telephony/twilio/provision.h"
#include "telephony/twilio/twilio_support.h"
#include "telephony/twilio/webhooks.h"

namespace vortell::telephony::twilio {
namespace {

using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;
using namespace test;
using namespace std::chrono_literals;

// Path prefix of the account's REST resources, used in expected logs and as keys for the fake's
// `failing` and `gone`. Serverless paths start at /v1 and carry no account part.
const std::string kA = "/2010-04-01/Accounts/" + std::string(kSid);

// Each case gets its own store, network and fake server. Tests steer the fake through the shared
// `twilio` object and then compare three things: the report, the rows in the store, and the
// requests the fake logged.
class TwilioProvision : public ::testing::Test {
protected:
    // The server is a member, so it is already listening when this runs and base_url() can be
    // handed to the REST client. That override lives outside the fixture, which is why TearDown
    // has to clear it again.
    void SetUp() override {
        store.connect();
        ASSERT_TRUE(test_use_rest_base(server.base_url()));
    }
    // Without this reset, later tests in the same process would keep sending REST calls to a
    // server that has been destroyed.
    void TearDown() override { (void)test_use_rest_base(std::nullopt); }

    // Builds are looked at every 5 ms; a build that finishes is waited for as long as a busy
    // machine may take, one that never finishes only as long as its case says.
    Provisioner provisioner(std::chrono::milliseconds build_timeout = vortell::test::kEventually) {
        return Provisioner::create(store.db, store.secrets, *net.http, {.poll = 5ms, .build_timeout = build_timeout}).value();
    }
    // Each call builds a new Provisioner, so a second run knows just what the store and the fake
    // still hold, as after a restart. The edge is passed as " Frankfurt " on purpose: the first
    // test expects it stored as "frankfurt", so trimming and lower-casing are covered on the way.
    std::pair<ProvisionReport, std::optional<sip::StoredAccount>> connect(
        std::vector<std::string> numbers = {}, std::chrono::milliseconds build_timeout = vortell::test::kEventually) {
        auto p = provisioner(build_timeout);
        return net.run([&] { return p.connect({" Frankfurt ", sip::SipTransport::udp, numbers}); });
    }
    // Reads the account from the database instead of taking it from connect(), so a test can see
    // what a failed run left behind.
    std::optional<sip::StoredAccount> stored() {
        return store.db->with([](db::Conn& c) { return sip::store::twilio(c); }).value();
    }
    // Reads the row anew on each call; a copy held across a run would show the old route and
    // account.
    models::PhoneNumber number(const std::string& id) {
        return store.db->with([&](db::Conn& c) { return db::numbers::get(c, id); }).value();
    }
    // The application forgets its Twilio SIP account (a new database, as far as provisioning goes).
    void forget_account() {
        // Touches just the local row. The fake keeps its resources, so a case that wants both
        // sides empty also calls twilio->reset(). With no account stored this does nothing.
        if (auto a = stored()) (void)store.db->with([&](db::Conn& c) { return sip::store::remove(c, a->id); });
    }
    // Flattens a report to its step keys in order and marks a failed step with "!", so a refused
    // domain reads as "domain!".
    static std::vector<std::string> keys(const ProvisionReport& r) {
        std::vector<std::string> out;
        for (const auto& s : r.steps) out.push_back(s.key + (s.ok ? "" : "!"));
        return out;
    }

    English en;
    Store store;
    Net net;
    std::shared_ptr<FakeTwilio> twilio = std::make_shared<FakeTwilio>();
    // Must stay declared after `twilio`, which its initializer copies. The handler holds its own
    // reference to the same fake, so whatever a test sets on `twilio` shapes the next reply.
    FakeServer server{[t = twilio](const RecordedRequest& r) { return (*t)(r); }};
};

TEST_F(TwilioProvision, FirstRunCreatesEverythingAndASecondReusesIt) {
    const std::string pn = store.add_number("PN1", "+40700000101", std::nullopt, "+40712345678");
    auto [report, account] = connect({pn});
    ASSERT_TRUE(report.ok) << json::to_text(report);
    ASSERT_TRUE(account);
    EXPECT_EQ(keys(report), (std::vector<std::string>{"account", "credential_list", "credential", "domain", "mapping",
                                                      "function", "numbers"}));
    EXPECT_EQ(report.steps[0].detail, "“Shop” verified");
    EXPECT_EQ(report.steps[2].detail, "user “vortell” created");
    EXPECT_EQ(report.steps[5].detail, "published at https://vortell-1234-production.twil.io/vortell");
    EXPECT_EQ(report.steps[6].detail, "1 number on SIP");
    // The order follows from the identifiers: CL1 must exist before a credential can go into it,
    // SD1 before its mapping, and ZS1 before its environment, function and build. The mapping is
    // looked up before it is posted. Build status appears twice because the first answer is not
    // yet final, and the number is changed last, once the function has an address to point to.
    const std::vector<std::string> first{
        "GET " + kA + ".json",
        "POST " + kA + "/SIP/CredentialLists.json",
        "POST " + kA + "/SIP/CredentialLists/CL1/Credentials.json",
        "POST " + kA + "/SIP/Domains.json",
        "GET " + kA + "/SIP/Domains/SD1/Auth/Registrations/CredentialListMappings.json",
        "POST " + kA + "/SIP/Domains/SD1/Auth/Registrations/CredentialListMappings.json",
        "POST /v1/Services",
        "POST /v1/Services/ZS1/Environments",
        "POST /v1/Services/ZS1/Functions",
        "POST /v1/Services/ZS1/Functions/ZH1/Versions",
        "POST /v1/Services/ZS1/Builds",
        "GET /v1/Services/ZS1/Builds/ZB1/Status",
        "GET /v1/Services/ZS1/Builds/ZB1/Status",
        "POST /v1/Services/ZS1/Environments/ZE1/Deployments",
        "GET " + kA + "/IncomingPhoneNumbers/PN1.json",
        "POST " + kA + "/IncomingPhoneNumbers/PN1.json",
    };
    EXPECT_EQ(twilio->take_log(), first);
    // What the run stored: every identifier, the registrar of the edge, the password, the route.
    const auto r = Provisioner::res(*account);
    EXPECT_EQ(r.credential_list_sid, "CL1");
    EXPECT_EQ(r.credential_sid, "CR1");
    EXPECT_EQ(r.domain_sid, "SD1");
    ASSERT_TRUE(r.domain_name);
    EXPECT_TRUE(r.domain_name->starts_with("vortell-") && r.domain_name->ends_with(".sip.twilio.com"));
    // Just the length is compared because the middle part is random: "vortell-" is 8 characters
    // and the drawn part 6, which also gives the 14 used for the registrar below.
    EXPECT_EQ(r.domain_name->size(), std::string("vortell-123456.sip.twilio.com").size());
    // The mapping is identified by the list it maps, so the same CL1 appears in both fields.
    EXPECT_EQ(r.registration_mapping_sid, "CL1");
    EXPECT_EQ(r.build_sid, "ZB1");
    EXPECT_EQ(r.function_domain, "vortell-1234-production.twil.io");
    EXPECT_TRUE(provision::ready(r));
    EXPECT_FALSE(provision::function_outdated(r));
    EXPECT_EQ(account->config.twilio_edge, "frankfurt");
    // The registrar is the domain name with the edge inserted after "sip":
    // vortell-ab12cd.sip.twilio.com becomes vortell-ab12cd.sip.frankfurt.twilio.com.
    EXPECT_EQ(account->config.server, r.domain_name->substr(0, 14) + ".sip.frankfurt.twilio.com");
    EXPECT_EQ(account->config.codecs, (std::vector<sip::Codec>{sip::Codec::pcmu, sip::Codec::pcma}));
    // The password is kept in the secret store under a name derived from the account id, so it has
    // to be fetched separately from the account row.
    const auto password = store.secrets.get(secrets::sip_password_account(account->id)).value();
    ASSERT_TRUE(password);
    EXPECT_EQ(password->size(), 24u);
    EXPECT_EQ(number(pn).route, models::NumberRoute::sip);
    EXPECT_EQ(number(pn).sip_account_id, account->id);
    // The number's fallback travels in the address as `fb`. Its plus sign must be written %2B,
    // since a bare "+" in a query is commonly decoded as a space.
    EXPECT_EQ(twilio->number_voice_url, "https://vortell-1234-production.twil.io/vortell?fb=%2B40712345678");

    // Again, nothing changed: everything is confirmed or updated in place, nothing is created.
    auto [again, same] = connect();
    ASSERT_TRUE(again.ok) << json::to_text(again);
    EXPECT_EQ(keys(again), (std::vector<std::string>{"account", "credential_list", "credential", "domain", "mapping",
                                                     "function"}))
        << "no numbers step without numbers";
    EXPECT_EQ(again.steps[5].detail, "already published (https://vortell-1234-production.twil.io/vortell)");
    // take_log() starts afresh after each call, so this list holds the second run alone. The
    // credential and the domain are posted to their own addresses, which updates them, while the
    // function needs a single look at its service because the stored hash still matches. No
    // version, build or deployment follows.
    EXPECT_EQ(twilio->take_log(), (std::vector<std::string>{
                                      "GET " + kA + ".json",
                                      "GET " + kA + "/SIP/CredentialLists/CL1.json",
                                      "POST " + kA + "/SIP/CredentialLists/CL1/Credentials/CR1.json",
                                      "POST " + kA + "/SIP/Domains/SD1.json",
                                      "GET " + kA + "/SIP/Domains/SD1/Auth/Registrations/CredentialListMappings.json",
                                      "GET /v1/Services/ZS1",
                                  }));
    EXPECT_EQ(same->id, account->id) << "one Twilio SIP account";
    // The credential is written again on a second run, but the stored password stays the same, so
    // a client already registered with it is not cut off.
    EXPECT_EQ(store.secrets.get(secrets::sip_password_account(account->id)).value(), password);
}

TEST_F(TwilioProvision, AFailureAtEveryStepLeavesWhatTheNextRunFinishes) {
    struct Case {
        std::string fail;            // the request Twilio refuses
        std::string step;            // the step that fails
        // Follows the table downwards: the list adds 1, the credential 1, the domain 2 (name and
        // sid), the mapping 1, the service 2 (sid and unique name), the environment 2 (sid and
        // function domain) and the function 1, which makes 10. The build sid and code hash are
        // still absent when a version, build, status or deployment request fails, so the last four
        // cases all stay at 10.
        std::size_t resources_kept;  // identifiers stored when it failed
    };
    const std::vector<Case> cases{
        {"GET " + kA + ".json", "account", 0},
        {"POST " + kA + "/SIP/CredentialLists.json", "credential_list", 0},
        {"POST " + kA + "/SIP/CredentialLists/CL1/Credentials.json", "credential", 1},
        {"POST " + kA + "/SIP/Domains.json", "domain", 2},
        {"POST " + kA + "/SIP/Domains/SD1/Auth/Registrations/CredentialListMappings.json", "mapping", 4},
        {"POST /v1/Services", "function", 5},
        {"POST /v1/Services/ZS1/Environments", "function", 7},
        {"POST /v1/Services/ZS1/Functions", "function", 9},
        {"POST /v1/Services/ZS1/Functions/ZH1/Versions", "function", 10},
        {"POST /v1/Services/ZS1/Builds", "function", 10},
        {"GET /v1/Services/ZS1/Builds/ZB1/Status", "function", 10},
        {"POST /v1/Services/ZS1/Environments/ZE1/Deployments", "function", 10},
    };
    // Counts the identifiers that are set, through pointers so that no optional is copied. A field
    // added to TwilioSipResources has to be listed here too, or the expected numbers will not
    // notice it.
    auto count = [](const sip::TwilioSipResources& r) {
        std::size_t n = 0;
        for (const auto* f : {&r.domain_name, &r.domain_sid, &r.credential_list_sid, &r.credential_sid,
                              &r.registration_mapping_sid, &r.service_sid, &r.service_unique_name, &r.environment_sid,
                              &r.function_sid, &r.build_sid, &r.function_domain, &r.code_hash})
            n += f->has_value();
        return n;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail);
        // Both sides are emptied before each case: the local account here, the fake's resources in
        // the reset that follows. Otherwise a case would reuse what the previous one finished, and
        // the request meant to fail might never be sent.
        forget_account();
        twilio->reset(c.fail);
        auto [report, account] = connect();
        EXPECT_FALSE(report.ok);
        ASSERT_FALSE(report.steps.empty());
        EXPECT_EQ(report.steps.back().key, c.step);
        EXPECT_FALSE(report.steps.back().ok);
        EXPECT_NE(report.steps.back().detail.find("Internal Server Error"), std::string::npos)
            << report.steps.back().detail;
        // The account is checked with Twilio before a row is written, so a failure there leaves
        // nothing stored. From the next step on, the caller gets the partly provisioned account
        // back.
        EXPECT_EQ(account.has_value(), c.step != "account");
        const auto kept = stored();
        EXPECT_EQ(kept ? count(Provisioner::res(*kept)) : 0u, c.resources_kept);
        EXPECT_FALSE(kept && provision::ready(Provisioner::res(*kept)));

        // Twilio works again: the next run completes, creating nothing it had already made.
        {
            // The server answers requests concurrently with the test, so the fake's state is
            // changed under its mutex. The inner block releases it before connect(); holding it
            // through the run would block the handler that needs it.
            std::lock_guard lock(twilio->mu);
            twilio->failing.clear();
            twilio->polls = 0;
        }
        auto [next, done] = connect();
        EXPECT_TRUE(next.ok) << json::to_text(next);
        ASSERT_TRUE(done);
        EXPECT_TRUE(provision::ready(Provisioner::res(*done)));
        std::lock_guard lock(twilio->mu);
        // These counts span the failed run and the finishing one. A value of 2 would mean that an
        // identifier was not stored before the failure, leaving a duplicate at Twilio.
        EXPECT_EQ(twilio->made["CL"], 1);
        EXPECT_EQ(twilio->made["SD"], 1);
        EXPECT_EQ(twilio->made["ZS"], 1);
    }
}

// The store still holds CL1, SD1 and ZS1, but the fake now reports them missing. The run has to
// replace each one and also whatever depended on it, instead of stopping at the stale identifier.
TEST_F(TwilioProvision, ResourcesGoneAtTwilioAreMadeAgain) {
    ASSERT_TRUE(connect().first.ok);
    {
        std::lock_guard lock(twilio->mu);
        // The entries are exact paths, so the replacements CL2, SD2 and ZS2 are not affected by
        // them.
        twilio->gone = {kA + "/SIP/CredentialLists/CL1.json", kA + "/SIP/Domains/SD1.json", "/v1/Services/ZS1"};
        twilio->polls = 0;
    }
    auto [report, account] = connect();
    ASSERT_TRUE(report.ok) << json::to_text(report);
    const auto r = Provisioner::res(*account);
    EXPECT_EQ(r.credential_list_sid, "CL2");
    EXPECT_EQ(r.credential_sid, "CR2") << "a new list needs a new credential";
    EXPECT_EQ(r.domain_sid, "SD2");
    EXPECT_EQ(r.service_sid, "ZS2");
    EXPECT_EQ(r.build_sid, "ZB2") << "the function is deployed again for the new domain";
    EXPECT_FALSE(provision::function_outdated(r));
}

TEST_F(TwilioProvision, TakenDomainNamesEdgesAndBuilds) {
    // Twilio refusing the drawn name twice: a third name is drawn; three times: the step fails.
    twilio->domain_taken = 2;
    EXPECT_TRUE(connect().first.ok);
    forget_account();
    twilio->reset();
    twilio->domain_taken = 3;
    auto [taken, _] = connect();
    // The failed step is the last one in the report: without a domain, neither the mapping nor the
    // function is attempted.
    EXPECT_EQ(keys(taken).back(), "domain!");
    EXPECT_NE(taken.steps.back().detail.find("already in use"), std::string::npos);

    // Unknown edges are refused before anything is written.
    for (const char* edge : {"", "eu-west"}) {
        auto p = provisioner();
        // Called directly and not through net.run, because the edge is judged locally and needs no
        // reply from Twilio.
        auto refused = p.account({edge, sip::SipTransport::tls, {}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, std::string("Unknown Twilio edge: “") + edge + "”.");
    }

    // A build that fails, and one that never finishes.
    forget_account();
    twilio->reset();
    // Set after reset(), so that the reset cannot replace the states this case depends on.
    twilio->build_states = {"building", "failed"};
    auto [failed, a1] = connect();
    EXPECT_EQ(failed.steps.back().detail, "The Twilio function build failed (see Twilio Console → Functions).");
    twilio->polls = 0;
    twilio->build_states = {"building"};
    // Continues with the account the failed build left, since nothing is forgotten in between. The
    // limit is cut to 300 ms, about 60 looks at 5 ms each, while the message keeps its fixed
    // wording of 3 minutes.
    auto [slow, a2] = connect({}, 300ms);
    EXPECT_EQ(slow.steps.back().detail, "The Twilio function build didn't finish within 3 minutes. Try again.");
    // The missing hash is what makes the next run deploy again: function_outdated() reports true
    // for a function domain without one.
    EXPECT_FALSE(Provisioner::res(*a2).code_hash) << "no hash until a deployment completes";
}

TEST_F(TwilioProvision, NumbersMoveToSipAndBack) {
    const std::string pn = store.add_number("PN1", "+40700000101");
    (void)store.db->with([&](db::Conn& c) { return db::numbers::set_status(c, pn, models::NumberStatus::error); });
    auto p = provisioner();
    const auto account = p.account({"dublin", sip::SipTransport::udp, {}});
    ASSERT_TRUE(account) << account.error();
    // Drives the number step alone with a made-up function domain, so no function has to be
    // deployed first. The number has no fallback, hence the plain address without `fb` below.
    ASSERT_TRUE(net.run([&] { return p.point_number(number(pn), "fn.twil.io", account->id); }));
    EXPECT_EQ(number(pn).sip_account_id, account->id);
    EXPECT_EQ(number(pn).route, models::NumberRoute::sip);
    EXPECT_EQ(number(pn).status, models::NumberStatus::unassigned) << "an error is repaired";
    EXPECT_EQ(twilio->number_voice_url, "https://fn.twil.io/vortell");

    struct Case {
        std::optional<std::string> previous;  // the remembered voice address
        std::optional<std::string> base;      // the public address
        std::string expected;
    };
    // With no public address, a remembered foreign address is restored, while one of the
    // application's own, be it the /twilio/voice webhook or the function on twil.io, is cleared
    // instead of being put back. With a public address, the application's webhook wins even over a
    // remembered foreign one.
    const std::vector<Case> cases{
        {"https://old.example/voice", std::nullopt, "https://old.example/voice"},
        {"https://pub.example/twilio/voice", std::nullopt, ""},
        {"https://x-1.twil.io/vortell", std::nullopt, ""},
        {std::nullopt, std::nullopt, ""},
        {"https://old.example/voice", "https://pub.example", "https://pub.example/twilio/voice"},
    };
    // The first pass takes the number off SIP; the later ones release a number that is already on
    // the stream route. Releasing twice is therefore allowed, and each time the voice address is
    // worked out anew from what is remembered.
    for (const auto& c : cases) {
        VoiceConfig prev = VoiceConfig::empty();
        prev.voice_url = c.previous.value_or("");
        // A null value stands for nothing remembered, which is a different case from a stored
        // configuration whose address is empty.
        store.set_raw(prev_voice_key("PN1"), c.previous ? json::to_value(prev) : json::Value());
        ASSERT_TRUE(net.run([&] { return p.release_number(number(pn), c.base); }));
        EXPECT_EQ(twilio->number_voice_url, c.expected) << c.previous.value_or("none");
        EXPECT_EQ(number(pn).route, models::NumberRoute::stream);
        EXPECT_FALSE(number(pn).sip_account_id);
    }
    twilio->gone = {kA + "/IncomingPhoneNumbers/PN1.json"};
    EXPECT_TRUE(net.run([&] { return p.release_number(number(pn), std::nullopt); })) << "gone from Twilio is done";
}

// ---- the call function ------------------------------------------------------------------------

TEST(TwilioFunction, HashFollowsTheScriptAndTheDomain) {
    const auto a = provision::function_script("vortell-aaaaaa.sip.twilio.com");
    EXPECT_EQ(provision::code_hash(a), provision::code_hash(provision::function_script("vortell-aaaaaa.sip.twilio.com")));
    EXPECT_NE(provision::code_hash(a), provision::code_hash(provision::function_script("vortell-bbbbbb.sip.twilio.com")));
    // The published SHA-256 result for "abc" in lower-case hex. It pins the algorithm and the
    // format, since hashes already stored would stop matching if either changed.
    EXPECT_EQ(provision::code_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(a.find(kToken), std::string::npos);
    EXPECT_EQ(a.find("AC0123"), std::string::npos) << "no account identifier or secret in the source";

    // Filled in field by field to show what the check depends on: an empty record is not outdated,
    // a deployed function without a hash is, a matching hash settles it, and a changed domain name
    // makes the same hash stale.
    sip::TwilioSipResources r;
    EXPECT_FALSE(provision::function_outdated(r)) << "nothing deployed";
    r.domain_name = "vortell-aaaaaa.sip.twilio.com";
    r.function_domain = "fn.twil.io";
    EXPECT_TRUE(provision::function_outdated(r)) << "no hash stored";
    r.code_hash = provision::code_hash(a);
    EXPECT_FALSE(provision::function_outdated(r));
    r.domain_name = "vortell-bbbbbb.sip.twilio.com";
    EXPECT_TRUE(provision::function_outdated(r)) << "another domain";

    EXPECT_EQ(provision::voice_url("D", "+40712345678"), "https://D/vortell?fb=%2B40712345678");
    EXPECT_EQ(provision::voice_url("D", std::nullopt), "https://D/vortell");
    const auto pw = provision::generate_password();
    EXPECT_EQ(pw.size(), 24u);
    // Characters that are easily confused when read or typed, such as "O" and "0", must not occur
    // in a password.
    EXPECT_EQ(pw.find_first_of("IOl01"), std::string::npos);
    EXPECT_EQ(provision::short_rand().find_first_not_of("0123456789abcdef"), std::string::npos);
    English en;
    EXPECT_EQ(provision::numbers_phrase(0, false), "0 numbers moved back to the tunnel");
    EXPECT_EQ(provision::numbers_phrase(1, true), "1 number on SIP");
}

// The script itself, run by node without Twilio's runtime: its answers to Twilio's two passes.
TEST(TwilioFunction, TheScriptDialsTheApplicationThenFallsBack) {
    // A machine without node fails here instead of skipping, so the script cannot go untested
    // unnoticed.
    ASSERT_TRUE(engine::audio::test::have("node"));
    engine::audio::test::TempDir tmp;
    const auto& dir = tmp.path();
    // The stream is a temporary, closed at the end of the statement, so the file is complete on
    // disk before node loads it.
    std::ofstream(dir / "vortell.js") << provision::function_script("vortell-abc123.sip.twilio.com");
    // Runs each event through the handler and prints the answers as one JSON array. `got` is
    // returned straight after the call, so the handler must call back synchronously; a later
    // callback would leave its answer empty.
    std::ofstream(dir / "run.js") << R"js(
const fn = require('./vortell.js');
const cases = JSON.parse(process.argv[2]);
const out = cases.map((event) => { let got; fn.handler({}, event, (e, v) => { got = v; }); return got; });
process.stdout.write(JSON.stringify(out));
)js";
    // The first two events are an incoming call, without and with a forwarding number and a
    // fallback. The other four have step=after, the request Twilio makes once the dial has ended.
    // The odd From with a space and an ampersand is there to exercise the escaping.
    const json::Value events = json::Value::array({
        {{"CallSid", "CA1"}, {"To", "+40700000101"}, {"From", "+40722 000&111"}},
        {{"CallSid", "CA1"}, {"To", "+40700000101"}, {"From", "+40722000111"}, {"ForwardedFrom", "+40744000555"},
         {"fb", "+40712345678"}},
        {{"step", "after"}, {"DialCallStatus", "completed"}, {"fb", "+40712345678"}},
        {{"step", "after"}, {"DialCallStatus", "no-answer"}, {"fb", "+40712345678"}},
        {{"step", "after"}, {"DialCallStatus", "no-answer"}, {"fb", "0040712345678"}},
        {{"step", "after"}, {"DialCallStatus", "busy"}, {"fb", "+4071"}},
    });
    bool ok = false;
    // The events are passed as a single-quoted shell argument, so no value above may contain a
    // single quote.
    const auto ran = engine::audio::test::run("cd '" + dir.string() + "' && node run.js '" + events.dump() + "'", &ok);
    ASSERT_TRUE(ok) << ran;
    const auto answers = json::Value::parse(ran);
    const std::string head = R"(<?xml version="1.0" encoding="UTF-8"?><Response>)";
    // Values are escaped twice over: "+40722 000&111" becomes %2B40722%20000%26111 for the SIP
    // address, and the separators between headers become &amp; for the XML. The fallback is
    // repeated in the action address, which is how the second pass learns it. After a completed
    // call the response is empty; after no answer +40712345678 is dialled, while 0040712345678 (no
    // plus) and +4071 (too short) lead to a busy rejection.
    const std::vector<std::string> expected{
        head + R"(<Dial answerOnBridge="true" timeout="20" action="/vortell?step=after"><Sip>sip:vortell@vortell-abc123.sip.twilio.com?X-Vortell-ParentSid=CA1&amp;X-Vortell-To=%2B40700000101&amp;X-Vortell-From=%2B40722%20000%26111</Sip></Dial></Response>)",
        head + R"(<Dial answerOnBridge="true" timeout="20" action="/vortell?step=after&amp;fb=%2B40712345678"><Sip>sip:vortell@vortell-abc123.sip.twilio.com?X-Vortell-ParentSid=CA1&amp;X-Vortell-To=%2B40700000101&amp;X-Vortell-From=%2B40722000111&amp;X-Vortell-ForwardedFrom=%2B40744000555</Sip></Dial></Response>)",
        head + "</Response>",
        head + "<Dial>+40712345678</Dial></Response>",
        head + R"(<Reject reason="busy"/></Response>)",
        head + R"(<Reject reason="busy"/></Response>)",
    };
    ASSERT_EQ(answers.size(), expected.size()) << ran;
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(answers[i].get<std::string>(), expected[i]) << i;
}

}  // namespace
}  // namespace vortell::telephony::twilio
