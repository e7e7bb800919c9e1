// Telnyx against a fake Telnyx on 127.0.0.1 (reached through the test-mode override): the error
// classes, the balance and the paged number list, the region and registrar rules, provisioning
// run after run (and after a failure at each step) without duplicates, pointing and releasing
// numbers with their forwarding, ids encoded in paths, and the account's connect, import, status
// and disconnect (with and without a usable key).
#include <gtest/gtest.h>

#include <set>

#include "core/test_bases.h"
#include "db/carrier_steps.h"
#include "providers/fake_server.h"
#include "secrets/accounts.h"
#include "telephony/carriers/carrier_fakes.h"
#include "telephony/carriers/carriers_support.h"
#include "telephony/sip/store.h"
#include "telephony/telnyx/account.h"

namespace vortell::telephony::telnyx {
namespace {

using carriers_test::English;
using carriers_test::Net;
using carriers_test::ok;
using carriers_test::RecordingAgents;
using carriers_test::Store;
using models::NumberProvider;
using models::NumberStatus;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::carriers::FakeTelnyx;
namespace steps = db::carrier_steps;

// ---- pure rules ---------------------------------------------------------------------------------

TEST(TelnyxErrors, ClassifiesByStatusThenByTelnyxCode) {
    // The messages are compared word for word, so the language has to be fixed before `classify`
    // builds them.
    English en;
    // Used with two statuses: under 401 the status decides and the code is not even quoted, under
    // 422 the same body is a plain provider error that quotes code 10015.
    const std::string coded = R"({"errors":[{"code":"10015","title":"Bad Request","detail":"Bad Request: bad id"}]})";
    struct Case {
        int status;
        std::string body;
        ErrorCode code;
        std::string message;  // empty: not checked
    };
    // Rows where status and code disagree show which one wins: 404 with 10011 is rate_limited, 400
    // with 20100 is no_credit. A code counts as text or as a number. The title is put before the
    // detail only when the detail does not begin with it already, so "Bad Request: bad id" and
    // "bad id" give the same message; with neither title nor detail, "HTTP 422" stands in.
    const Case cases[] = {
        {401, coded, ErrorCode::unauthorized,
         "Telnyx rejected the API key (401): check the key in the Telnyx portal (Account settings → Keys & "
         "Credentials → API Keys)."},
        {404, R"({"errors":[{"code":"10011","title":"Too many"}]})", ErrorCode::rate_limited, ""},
        {400, R"({"errors":[{"code":20100,"title":"Insufficient funds"}]})", ErrorCode::no_credit,
         "Account balance: the Telnyx credit has run out or the account isn't active (Insufficient funds (Telnyx "
         "code 20100))."},
        {403, R"({"errors":[{"code":"20003"}]})", ErrorCode::unauthorized, ""},
        // A code that is not five characters long decides nothing.
        {404, R"({"errors":[{"code":"1001"}]})", ErrorCode::not_found, ""},
        {503, "", ErrorCode::provider_unavailable, "Account balance: Telnyx isn't responding right now (HTTP 503)."},
        {429, "", ErrorCode::rate_limited, ""},
        {402, "", ErrorCode::no_credit, ""},
        {422, coded, ErrorCode::provider,
         "Account balance: Telnyx returned an error: Bad Request: bad id (Telnyx code 10015)"},
        {422, R"({"errors":[{"code":"10015","title":"Bad Request","detail":"bad id"}]})", ErrorCode::provider,
         "Account balance: Telnyx returned an error: Bad Request: bad id (Telnyx code 10015)"},
        {422, R"({"errors":[{"code":10015}]})", ErrorCode::provider,
         "Account balance: Telnyx returned an error: HTTP 422 (Telnyx code 10015)"},
        {400, "<html>oops</html>", ErrorCode::provider, "Account balance: Telnyx returned an error: HTTP 400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        const AppError e = classify(static_cast<std::uint16_t>(c.status), c.body, "Account balance");
        EXPECT_EQ(e.code, c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(e.message, c.message);
        }
    }
}

TEST(TelnyxRules, SmsAbilityRegionsServersAndUserNames) {
    auto number = [](std::optional<std::string> status, std::optional<std::string> profile) {
        RawNumber n;
        n.status = std::move(status);
        n.messaging_profile_id = std::move(profile);
        return n;
    };
    // A missing status does not stand in the way, but one that is present must be exactly
    // "active", without a trailing blank. The profile must be there, must not be blank and must
    // not be the word "UNAVAILABLE".
    EXPECT_TRUE(number(std::nullopt, "mp-1").can_sms());
    EXPECT_TRUE(number("active", "mp-1").can_sms());
    EXPECT_FALSE(number("active ", "mp-1").can_sms());
    EXPECT_FALSE(number(std::nullopt, "UNAVAILABLE").can_sms());
    EXPECT_FALSE(number(std::nullopt, "   ").can_sms());
    EXPECT_FALSE(number(std::nullopt, std::nullopt).can_sms());

    struct Zone {
        std::vector<std::string> numbers;
        std::string zone;
        Region region;
    };
    // The numbers' majority decides and the zone only helps out: two +40 against one +61 give
    // Europe even in New York. In the ties here, one against one, the side that is not European
    // wins. +1 covers both Canada and the United States, so the zone settles it: Toronto gives
    // Canada, Bucharest gives other. With no number, or only one that does not read, the zone
    // decides alone.
    const Zone zones[] = {
        {{}, "Europe/Bucharest", Region::europe},
        {{}, "Africa/Cairo", Region::europe},
        {{}, "Australia/Sydney", Region::australia},
        {{}, "Pacific/Auckland", Region::australia},
        {{}, "America/Toronto", Region::canada},
        {{}, "America/New_York", Region::other},
        {{"+40312345678", "+40312345679", "+61212345678"}, "America/New_York", Region::europe},
        {{"+40312345678", "+61212345678"}, "Europe/Bucharest", Region::australia},
        {{"+40312345678", "+12125550100"}, "America/Toronto", Region::canada},
        {{"+40312345678", "+12125550100"}, "Europe/Bucharest", Region::other},
        {{"+12125550100"}, "America/Toronto", Region::canada},
        {{"+12125550100"}, "Europe/Bucharest", Region::other},
        {{"garbage"}, "Europe/Paris", Region::europe},
    };
    for (const auto& z : zones) {
        SCOPED_TRACE(z.zone);
        EXPECT_EQ(region_for(z.numbers, z.zone), z.region);
    }
    // The global registrar is the last resort of the European list and the one candidate where no
    // region applies.
    EXPECT_EQ(candidates(Region::europe).back(), kRegistrarGlobal);
    EXPECT_EQ(candidates(Region::other), std::vector<std::string_view>{kRegistrarGlobal});

    // A port that cannot be used is dropped and the host kept: 70000 is above 65535, and nothing
    // follows the colon in "pbx-a:". A leading '+' is accepted, so "+5070" reads as 5070.
    EXPECT_EQ(split_server("pbx-a:5080"), (Registrar{"pbx-a", 5080}));
    EXPECT_EQ(split_server("pbx-a"), (Registrar{"pbx-a", std::nullopt}));
    EXPECT_EQ(split_server("pbx-a:"), (Registrar{"pbx-a", std::nullopt}));
    EXPECT_EQ(split_server("pbx-a:70000"), (Registrar{"pbx-a", std::nullopt}));
    EXPECT_EQ(split_server("pbx-a:+5070"), (Registrar{"pbx-a", 5070}));

    // Each breaks one rule: a digit first, 3 characters, an underscore, 33 characters.
    for (std::string_view bad : std::vector<std::string_view>{"1abc", "abc", "a_bcd", "abcdefghijklmnopqrstuvwxyz0123456"})
        EXPECT_FALSE(valid_username(bad)) << bad;
    EXPECT_TRUE(valid_username("ab12"));
    // Only the shape is checked, not the value: 17 characters that pass the same rule as a name
    // given by hand.
    const std::string generated = generate_username();
    EXPECT_EQ(generated.size(), 17u);
    EXPECT_TRUE(valid_username(generated));
}

// ---- the client against scripted answers ----------------------------------------------------------

class TelnyxClient : public ::testing::Test {
protected:
    // The base address ends in "//" and the key has blanks around it, while the tests expect the
    // target "/balance" and the header "Bearer the-key"; `new_client` has to tidy both.
    TelnyxApi api() { return TelnyxApi::new_client(*net.http, server.base_url() + "//", "  the-key  "); }
    template <class F>
    auto run(F make) {
        return net.run(std::move(make));
    }

    English en;
    Net net;
    // Guards `replies`, which the server's handler may read while a test replaces an answer.
    std::mutex mu;
    std::map<std::string, Reply> replies;  // by target
    // Declared after `mu` and `replies`, which the handler uses through `this`: members are
    // destroyed in reverse order, so the server is gone before them. A target without a scripted
    // answer gets a 404, and the query is part of the target.
    FakeServer server{[this](const RecordedRequest& r) {
        std::lock_guard lock(mu);
        auto it = replies.find(r.target);
        return it == replies.end() ? Reply::json(404, "{}") : it->second;
    }};
    void reply(const std::string& target, std::string body) {
        std::lock_guard lock(mu);
        replies[target] = Reply::json(200, std::move(body));
    }
};

TEST_F(TelnyxClient, ReadsTheBalanceWithTheTrimmedKey) {
    reply("/balance", R"({"data":{"balance":" 12.50 "}})");
    auto a = api();
    const auto b = ok(run([&] { return a.balance(); }));
    // The amount came as text with blanks around it. The answer names neither a credit nor a
    // currency, so the credit falls back to the balance and the currency to USD.
    EXPECT_DOUBLE_EQ(b.balance, 12.5);
    EXPECT_DOUBLE_EQ(b.available_credit, 12.5);
    EXPECT_EQ(b.currency, "USD");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/balance");
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer the-key");
    EXPECT_EQ(requests[0].headers.at("accept"), "application/json");

    // true must not be read as the amount 1; the error names the member that did not fit.
    reply("/balance", R"({"data":{"balance":true}})");
    auto bad = run([&] { return a.balance(); });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, ErrorCode::provider);
    EXPECT_EQ(bad.error().message, "Account balance: unexpected Telnyx response: balance");
}

TEST_F(TelnyxClient, ListsPageAfterPageUntilTheCountOrAnEmptyPage) {
    const std::string page = "/phone_numbers?page[number]={}&page[size]=250";
    // The pattern is an ordinary string, not a constant fmt can check at compile time, so it has
    // to be passed through fmt::runtime.
    auto target = [&](int n) { return fmt::format(fmt::runtime(page), n); };
    reply(target(1), R"({"data":[{"id":"a","phone_number":"+40312345601"}],"meta":{"total_pages":3}})");
    reply(target(2), R"({"data":[{"id":"b","phone_number":"+40312345602","tags":null}],"meta":{"total_pages":3}})");
    // The empty page ends the listing although its own "meta" now claims 9 pages: three requests,
    // not nine. The null "tags" on page 2 must not break the reading either.
    reply(target(3), R"({"data":[],"meta":{"total_pages":9}})");
    auto a = api();
    auto listed = ok(run([&] { return a.list_numbers(); }));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].id, "b");
    EXPECT_EQ(server.request_count(), 3u);

    // Without "meta" the first page is the only one.
    reply(target(1), R"({"data":[{"id":"a","phone_number":"+40312345601"}]})");
    EXPECT_EQ(ok(run([&] { return a.list_numbers(); })).size(), 1u);
    // The server counts on from the first listing: 3 requests and 1 more.
    EXPECT_EQ(server.request_count(), 4u);

    // A number that does not read fails the whole list.
    reply(target(1), R"({"data":[{"id":"a"}]})");
    auto broken = run([&] { return a.list_numbers(); });
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, ErrorCode::provider);

    // A blank 2xx body: null, which reads as no number at all.
    {
        std::lock_guard lock(mu);
        replies["/phone_numbers/x"] = Reply::json(200, "  ");
    }
    auto none = run([&] { return a.get_number("x"); });
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, ErrorCode::provider);
}

// ---- provisioning, pointing and the account against the fake Telnyx -----------------------------

class TelnyxFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before any client is made, so that both `TelnyxApi::stored` and the account's
        // commands reach the fake instead of the real service.
        test_bases::install({{"telnyx", server.base_url()}});
        // Stored with blanks around it, while the fake compares the header exactly: each request
        // that gets through also shows that the stored key is trimmed.
        ok(store.secrets.set(secrets::kTelnyxApiKey, "  " + telnyx->key + " "));
        // Decides the region as long as the account has no numbers: Europe, whatever zone the
        // machine is in.
        options.time_zone = [] { return std::string("Europe/Bucharest"); };
        // The first European registrar does not resolve; the second does.
        options.resolves = [](std::string host, std::chrono::milliseconds) -> boost::asio::awaitable<bool> {
            // Answers without a DNS lookup. Each other host counts as unresolved, so
            // kRegistrarEurope2 is the server the tests expect in a provisioned account.
            co_return host == kRegistrarEurope2;
        };
        // Assigned once both hooks are in place; `env` holds its own copy, so changing `options`
        // later does not reach the account's commands.
        env.provision = options;
    }
    // Takes the override away, as the server it points to goes with the fixture.
    void TearDown() override { test_bases::install({}); }

    TelnyxApi api() { return ok(TelnyxApi::stored(store.secrets, *net.http)).value(); }
    // Provisions without going through `connect`, so no user agent is restarted and no change of
    // numbers is announced.
    sip::StoredAccount provisioned() {
        auto a = api();
        return ok(net.run([&] { return provision(*store.db, store.secrets, a, options); }));
    }
    std::optional<sip::StoredAccount> account() { return ok(stored_account(*store.db)); }
    // A Telnyx number both at the fake and in the store, on the stored account.
    std::string add_number(const std::string& id, const std::string& e164, std::string connection = "") {
        {
            std::lock_guard lock(telnyx->mu);
            telnyx->numbers.push_back({id, e164, std::move(connection), "", false, false, ""});
        }
        // Needs a stored account: `account()` is dereferenced unchecked, so a test provisions or
        // connects first. The number enters the store only; nothing is pointed at Telnyx yet.
        return ok(steps::import_telnyx_number(*store.db, id, e164, account()->id)).id;
    }
    // Empties the log as well. A bare `requests();` in a test drops what came before, so that the
    // next call shows only the step under test.
    std::vector<std::string> requests() { return telnyx->take_log(); }
    std::vector<std::string> numbers_changed() {
        std::lock_guard lock(mu);
        return changes;
    }

    English en;
    Store store;
    Net net;
    ProvisionOptions options;
    std::shared_ptr<FakeTelnyx> telnyx = std::make_shared<FakeTelnyx>();
    // The handler holds its own shared pointer to the fake, so the fake lives at least as long as
    // the handler does.
    FakeServer server{[t = telnyx](const RecordedRequest& r) { return (*t)(r); }};
    std::shared_ptr<RecordingAgents> agents = std::make_shared<RecordingAgents>();
    std::mutex mu;
    std::vector<std::string> changes;
    // Declared last: its initialisers read `store` and `agents`, and its callbacks use `net`, `mu`
    // and `changes`. Members are built in this order and destroyed in reverse, so moved up it
    // would read members not yet built.
    AccountEnv env{.db = store.db,
                   .secrets = store.secrets,
                   .http = [this] { return *net.http; },
                   .sip = carriers_test::sip_state(agents),
                   .numbers_changed =
                       [this](std::optional<std::string> id) {
                           std::lock_guard lock(mu);
                           // A notice that names no single number is recorded as "*".
                           changes.push_back(id.value_or("*"));
                       },
                   .wake = {},
                   .provision = {}};
};

TEST_F(TelnyxFixture, ProvisionsOnceAndFindsEverythingAgain) {
    const auto first = provisioned();
    EXPECT_EQ(first.kind, sip::SipAccountKind::telnyx);
    EXPECT_EQ(first.label, "Telnyx");
    EXPECT_TRUE(valid_username(first.config.username));
    EXPECT_EQ(first.config.server, kRegistrarEurope2);
    EXPECT_EQ(first.config.register_expires, 180u);
    ASSERT_TRUE(first.config.telnyx);
    EXPECT_EQ(first.config.telnyx->connection_name, "Vortell " + first.config.username);
    const auto password = ok(store.secrets.get(secrets::sip_password_account(first.id)));
    ASSERT_TRUE(password);
    EXPECT_EQ(password->size(), 24u);
    {
        std::lock_guard lock(telnyx->mu);
        ASSERT_EQ(telnyx->connections.size(), 1u);
        const auto& c = telnyx->connections.begin()->second;
        // The login must be the same in three places, the connection at Telnyx, the stored account
        // and the vault; otherwise the account could not register with what it has stored.
        EXPECT_EQ(c.user, first.config.username);
        EXPECT_EQ(c.password, *password);
        EXPECT_EQ(first.config.telnyx->connection_id, c.id);
    }
    const std::string user = first.config.username;
    // The search by name comes before the POST. It is what lets a run find a connection made by an
    // earlier run that broke off before storing its id.
    EXPECT_EQ(requests(), (std::vector<std::string>{
                              "GET /phone_numbers?page[number]=1&page[size]=250",
                              "GET /credential_connections?filter[connection_name][contains]=Vortell%20" + user +
                                  "&page[size]=250",
                              "POST /credential_connections"}));

    // Numbers come in: one on someone else's connection with a fallback, one North-American.
    const auto n1 = add_number("N1", "+40312345601", "old-conn");
    const auto n2 = add_number("N2", "+12125550102");
    store.set_fallback(n1, "+40722000111");
    const auto second = provisioned();
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(second.config.username, user);
    EXPECT_EQ(*ok(store.secrets.get(secrets::sip_password_account(first.id))), *password);
    const std::string conn = *first.config.telnyx->connection_id;
    // The stored id is read directly now, without a search. Each number is read before it is
    // changed, because the connection it had must be known to be remembered. The voice request
    // carries N1's fallback; N2's second PATCH turns on HD voice, which the +1 number gets and the
    // +40 number does not.
    EXPECT_EQ(requests(), (std::vector<std::string>{"GET /phone_numbers?page[number]=1&page[size]=250",
                                                    "GET /credential_connections/" + conn,
                                                    "PATCH /credential_connections/" + conn, "GET /phone_numbers/N1",
                                                    "PATCH /phone_numbers/N1", "PATCH /phone_numbers/N1/voice",
                                                    "GET /phone_numbers/N2", "PATCH /phone_numbers/N2",
                                                    "PATCH /phone_numbers/N2"}));
    EXPECT_EQ(telnyx->number("N1").connection_id, conn);
    EXPECT_TRUE(telnyx->number("N1").forwarding);
    EXPECT_EQ(telnyx->number("N1").forwards_to, "+40722000111");
    EXPECT_TRUE(telnyx->number("N2").hd_voice);
    // The null for N2 records that it had no connection, which is not the same as having no entry:
    // a later release detaches it. The failover mark exists for N1 alone, the number whose
    // forwarding the application set.
    EXPECT_EQ(store.keys("telnyx."), (std::vector<std::string>{"telnyx.failover.N1=true",
                                                               "telnyx.prev_connection.N1=\"old-conn\"",
                                                               "telnyx.prev_connection.N2=null"}));
    // Pointed and in order, but without an agent, so it is not active.
    EXPECT_EQ(store.number(n1).status, NumberStatus::unassigned);

    // A third run changes nothing: no duplicate, the first remembered connection kept.
    (void)provisioned();
    EXPECT_EQ(telnyx->connection_count(), 1u);
    // N1 is on the application's own connection by now. Remembering that one would lose
    // "old-conn", and a release would have nowhere to return the number to.
    EXPECT_EQ(store.keys("telnyx.prev_connection.N1"), (std::vector<std::string>{"telnyx.prev_connection.N1=\"old-conn\""}));
    (void)n2;
}

TEST_F(TelnyxFixture, FindsTheConnectionByItsExactNameOnly) {
    const auto first = provisioned();
    const std::string name = *first.config.telnyx->connection_name;
    {
        // Deleted in the portal; someone else's connection whose name contains ours is there.
        std::lock_guard lock(telnyx->mu);
        telnyx->connections.clear();
        telnyx->connections["foreign"] = {"foreign", name + " backup", "other", "x"};
    }
    const auto second = provisioned();
    // The search returns the foreign connection, since its name contains ours with " backup" after
    // it. Only an equal name may be reused, so a new connection is made and there are two.
    EXPECT_NE(second.config.telnyx->connection_id, "foreign");
    EXPECT_EQ(telnyx->connection_count(), 2u);
    {
        std::lock_guard lock(telnyx->mu);
        EXPECT_EQ(telnyx->connections["foreign"].password, "x");  // never touched
    }

    // The stored id forgotten, the exact name found: reused, not made again.
    ok(store.db->with([&](db::Conn& c) -> Result<void> {
        // A copy with only the id cleared: the name stays, and it is what the next run has to
        // search by.
        auto config = second.config;
        config.telnyx->connection_id.reset();
        VT_CHECK(sip::store::update(c, second.id, second.label, true, config));
        return {};
    }));
    requests();
    const auto third = provisioned();
    EXPECT_EQ(third.config.telnyx->connection_id, second.config.telnyx->connection_id);
    EXPECT_EQ(telnyx->connection_count(), 2u);
}

TEST_F(TelnyxFixture, EveryFailingStepLeavesWhatTheNextRunFinishes) {
    struct Case {
        std::string fail;
        bool connection_gone;  // deleted at Telnyx before the failing run
        // False where the step concerns one number: the run then succeeds, and the failure is left
        // on that number as its status.
        bool run_fails;
    };
    // The search and the POST are reached only when the stored id leads nowhere, so those two rows
    // delete the connection first; with it in place the demanded failure would not be met. "PATCH
    // /phone_numbers/N1" also covers the "/voice" request, as it is a prefix.
    const Case cases[] = {
        {"GET /credential_connections/", false, true},
        {"GET /credential_connections?", true, true},
        {"POST /credential_connections", true, true},
        {"PATCH /credential_connections/", false, true},
        {"PATCH /phone_numbers/N1", false, false},
        {"GET /phone_numbers/N1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail);
        // Each row starts with an empty database and vault; otherwise the account left by the row
        // before would be found and the first run would not be a first run.
        Store fresh;
        store.db = fresh.db;
        store.secrets = fresh.secrets;
        // The vault taken over is new and empty, so the key has to be stored again.
        ok(store.secrets.set(secrets::kTelnyxApiKey, telnyx->key));
        {
            std::lock_guard lock(telnyx->mu);
            telnyx->connections.clear();
            telnyx->numbers.clear();
        }
        (void)provisioned();
        const auto n1 = add_number("N1", "+40312345601", "old-conn");
        if (c.connection_gone) {
            // The guard ends with this block; `set_fail` below takes the same mutex and would
            // block if it were still held.
            std::lock_guard lock(telnyx->mu);
            telnyx->connections.clear();
        }
        telnyx->set_fail(c.fail);
        auto a = api();
        auto failing = net.run([&] { return provision(*store.db, store.secrets, a, options); });
        EXPECT_EQ(!failing, c.run_fails);
        if (!c.run_fails) {
            // The run reports success, so this status is the trace of what went wrong.
            EXPECT_EQ(store.number(n1).status, NumberStatus::error);
        }
        telnyx->set_fail("");

        const auto done = provisioned();
        // One connection after three runs, the failed one included: what a broken run had made was
        // found again or made once.
        EXPECT_EQ(telnyx->connection_count(), 1u);
        {
            std::lock_guard lock(telnyx->mu);
            EXPECT_EQ(done.config.telnyx->connection_id, telnyx->connections.begin()->first);
        }
        EXPECT_EQ(telnyx->number("N1").connection_id, done.config.telnyx->connection_id);
        EXPECT_EQ(store.number(n1).status, NumberStatus::unassigned);
        // Whichever step failed, what is remembered is the connection N1 came from, not the
        // application's own.
        EXPECT_EQ(store.keys("telnyx.prev_connection."),
                  (std::vector<std::string>{"telnyx.prev_connection.N1=\"old-conn\""}));
        // The runs share one account row instead of adding one each.
        EXPECT_EQ(ok(store.db->with([](db::Conn& c) { return sip::store::list(c); })).size(), 1u);
    }
}

TEST_F(TelnyxFixture, PointsKeepsTheFirstConnectionAndReleasesBackToIt) {
    const auto account = provisioned();
    const std::string conn = *connection_id(account);
    const auto agent = store.add_agent("Ana");
    const auto n1 = add_number("N1", "+40312345601", "old-conn");
    const auto n2 = add_number("N2", "+40312345602");
    const auto n3 = add_number("N3", "+40312345603", conn);
    // With an agent and a status of error, the number shows below that pointing both repairs the
    // status and takes the agent into account.
    store.set_agent(n1, agent);
    store.set_status(n1, NumberStatus::error);
    auto a = api();
    auto point = [&](const std::string& id) {
        ok(net.run([&] { return point_number(*store.db, a, store.number(id), conn); }));
    };
    point(n1);
    // The second call finds N1 on `conn` already. If it remembered that, the release further down
    // could not give "old-conn" back.
    point(n1);
    // An agent is set, so a pointed number becomes active; without one it would be unassigned.
    EXPECT_EQ(store.number(n1).status, NumberStatus::active);
    requests();
    // Already on the application's connection: nothing remembered, no connection request.
    point(n3);
    EXPECT_EQ(requests(), std::vector<std::string>{"GET /phone_numbers/N3"});
    EXPECT_TRUE(store.keys("telnyx.prev_connection.N3").empty());

    // Forwarding: set with a fallback, off only when ours.
    store.set_fallback(n2, "+40722000111");
    point(n2);
    EXPECT_TRUE(telnyx->number("N2").forwarding);
    store.set_fallback(n2, std::nullopt);
    // The fallback is gone but the failover mark still says that the forwarding came from here, so
    // it is switched off and the mark removed.
    ok(net.run([&] { return sync_failover(*store.db, a, store.number(n2)); }));
    EXPECT_FALSE(telnyx->number("N2").forwarding);
    EXPECT_TRUE(store.keys("telnyx.failover.").empty());
    requests();
    ok(net.run([&] { return sync_failover(*store.db, a, store.number(n2)); }));
    // Neither a fallback nor a mark is left, so there is nothing to undo and Telnyx is not asked.
    EXPECT_TRUE(requests().empty());

    auto release = [&](const std::string& id) {
        ok(net.run([&] { return release_number(*store.db, a, store.number(id), conn); }));
    };
    release(n1);
    EXPECT_EQ(telnyx->number("N1").connection_id, "old-conn");
    release(n2);  // remembered null: detached
    EXPECT_EQ(telnyx->number("N2").connection_id, "");
    // Nothing remains after N1 and N2 are released; N3 was not moved and left no entry to remove.
    EXPECT_TRUE(store.keys("telnyx.").empty());

    // A number Telnyx no longer has is released all the same.
    point(n1);
    {
        std::lock_guard lock(telnyx->mu);
        // N1 was added first, so begin() is N1. From here on the fake answers 404 for it, and the
        // release must still clear what was remembered.
        telnyx->numbers.erase(telnyx->numbers.begin());
    }
    release(n1);
    EXPECT_TRUE(store.keys("telnyx.").empty());
}

TEST_F(TelnyxFixture, IdsTravelEncodedInPaths) {
    (void)provisioned();
    // Sent raw, this id would change the target: the slash would add a path segment and the '?'
    // would start a query.
    const auto id = add_number("N/1?x=y", "+40312345609");
    const auto conn = *connection_id(*account());
    requests();
    auto a = api();
    ok(net.run([&] { return point_number(*store.db, a, store.number(id), conn); }));
    // Two requests and no more: without a fallback there is no voice request, and a +40 number
    // gets no HD voice request.
    EXPECT_EQ(requests(), (std::vector<std::string>{"GET /phone_numbers/N%2F1%3Fx%3Dy",
                                                    "PATCH /phone_numbers/N%2F1%3Fx%3Dy"}));
    EXPECT_EQ(telnyx->number("N/1?x=y").connection_id, conn);
}

TEST_F(TelnyxFixture, ChoosesTheSmsSender) {
    {
        std::lock_guard lock(telnyx->mu);
        telnyx->numbers = {{"a", "+40312345601", "", "", false, false, ""},
                           {"b", "+40312345602", "", "mp-1", false, false, ""},
                           {"c", "+40312345603", "", "mp-1", false, false, ""}};
    }
    auto a = api();
    // "c" is asked for and has a messaging profile, so it is taken although "b" comes earlier in
    // the list.
    EXPECT_EQ(ok(net.run([&] { return sms_sender(a, {"c"}); })), "+40312345603");
    // The wanted id is unknown, so the first number able to send is taken: "b", since "a" has no
    // messaging profile.
    EXPECT_EQ(ok(net.run([&] { return sms_sender(a, {"zzz"}); })), "+40312345602");
    {
        std::lock_guard lock(telnyx->mu);
        // Leaves "a" alone, which cannot send. The error is about the input, not about Telnyx: the
        // list itself was read without trouble.
        telnyx->numbers.resize(1);
    }
    auto none = net.run([&] { return sms_sender(a, {}); });
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, ErrorCode::invalid_input);
}

// ---- the account's commands -----------------------------------------------------------------------

TEST_F(TelnyxFixture, ConnectChecksANewKeyThenProvisionsAndRestarts) {
    // SetUp stored a key; without this the blank key below would fall back to it.
    ok(store.secrets.remove(secrets::kTelnyxApiKey));
    // One begins with the mask's bullets, one has 19 characters, one has a blank in the middle.
    // The first and last are longer than the second, so it is not their length that stops them.
    for (std::string bad : {std::string(secrets::kBullets) + "abcdefghijklmnopqrstu", std::string("0123456789abcdefghi"),
                            std::string("0123456789 abcdefghijk")}) {
        auto refused = net.run([&] { return connect(env, bad); });
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, ErrorCode::invalid_input);
        EXPECT_EQ(refused.error().message,
                  "Paste the full API key from the Telnyx portal (Account settings → Keys & Credentials → API Keys).");
    }
    // The form alone was enough to refuse them; no request was made with any of the three.
    EXPECT_TRUE(requests().empty());
    // Blanks count as no key given, and none is stored, so the error is missing_key and not
    // invalid_input.
    auto none = net.run([&] { return connect(env, std::string("   ")); });
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, ErrorCode::missing_key);

    // A key Telnyx refuses is not stored.
    auto wrong = net.run([&] { return connect(env, std::string("WRONG0123456789abcdefgh")); });
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code, ErrorCode::unauthorized);
    EXPECT_FALSE(ok(store.secrets.get(secrets::kTelnyxApiKey)));

    const auto status = ok(net.run([&] { return connect(env, telnyx->key); }));
    EXPECT_TRUE(status.connected);
    EXPECT_TRUE(status.ready);
    EXPECT_FALSE(status.rejected);
    EXPECT_EQ(status.registrar, std::string(kRegistrarEurope2));
    EXPECT_EQ(status.key_masked, secrets::mask_value(telnyx->key));
    ASSERT_TRUE(status.account_id);
    // One restart in the whole test so far: the refused attempts before it must leave the user
    // agent alone.
    EXPECT_EQ(agents->calls(), std::vector<std::string>{"restart:" + *status.account_id});
    EXPECT_EQ(numbers_changed(), std::vector<std::string>{"*"});

    // Again without a key: the stored one, no balance check before provisioning.
    requests();
    (void)ok(net.run([&] { return connect(env, std::nullopt); }));
    const auto log = requests();
    EXPECT_EQ(log.front(), "GET /phone_numbers?page[number]=1&page[size]=250");
    EXPECT_EQ(log.back(), "GET /balance");  // the status at the end
}

TEST_F(TelnyxFixture, ImportsListsAndReportsTheStatus) {
    (void)ok(net.run([&] { return connect(env, std::nullopt); }));
    {
        std::lock_guard lock(telnyx->mu);
        telnyx->numbers = {{"N1", "+40312345601", "old-conn", "", false, false, ""},
                           {"N2", "+40312345602", "", "", false, false, ""}};
    }
    const auto imported = ok(net.run([&] { return import_number(env, " N1 "); }));
    // The id was given with blanks around it and is stored without them.
    EXPECT_EQ(imported.sid, "N1");
    EXPECT_EQ(imported.provider, NumberProvider::telnyx);
    EXPECT_EQ(imported.status, NumberStatus::unassigned);
    EXPECT_EQ(imported.sip_account_id, account()->id);
    // An import also moves the number at Telnyx; it does not merely add a row to the store.
    EXPECT_EQ(telnyx->number("N1").connection_id, connection_id(*account()));

    requests();
    auto again = net.run([&] { return import_number(env, "N1"); });
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, ErrorCode::conflict);
    // The store already knows the number, so the conflict is found without asking Telnyx.
    EXPECT_TRUE(requests().empty());

    // Pointing fails: the number stays, in error.
    telnyx->set_fail("PATCH /phone_numbers/N2");
    const auto broken = ok(net.run([&] { return import_number(env, "N2"); }));
    EXPECT_EQ(broken.status, NumberStatus::error);
    telnyx->set_fail("");

    const auto listed = ok(net.run([&] { return list_account_numbers(env); }));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_TRUE(listed[0].imported);
    EXPECT_EQ(listed[0].connection_name, std::nullopt);  // the fake names none
    // N2 counts as imported in spite of its error.
    EXPECT_TRUE(listed[1].imported);

    const auto status = ok(net.run([&] { return account_status(env); }));
    EXPECT_TRUE(status.connected);
    EXPECT_EQ(status.error, std::nullopt);
    // A 401 is about the key, so the status says rejected; the 503 further down says nothing about
    // the key and must not. Both times the call itself succeeds and carries the failure in
    // `error`, else ok() would throw.
    telnyx->set_fail("GET /balance", 401);
    const auto refused = ok(net.run([&] { return account_status(env); }));
    EXPECT_TRUE(refused.rejected);
    EXPECT_TRUE(refused.error);
    telnyx->set_fail("GET /balance", 503);
    const auto down = ok(net.run([&] { return account_status(env); }));
    EXPECT_FALSE(down.rejected);
    EXPECT_TRUE(down.error);
}

TEST_F(TelnyxFixture, DisconnectGivesEverythingBackAndReports) {
    (void)ok(net.run([&] { return connect(env, std::nullopt); }));
    // Read now, because after the disconnect there is no account left to take the id from.
    const auto account_id = account()->id;
    const auto n1 = add_number("N1", "+40312345601", "old-conn");
    store.set_fallback(n1, "+40722000111");
    (void)add_number("N2", "+40312345602");
    (void)provisioned();
    // The connection was already deleted in the portal: that counts as done.
    {
        std::lock_guard lock(telnyx->mu);
        telnyx->connections.clear();
    }
    const auto report = ok(net.run([&] { return disconnect(env); }));
    EXPECT_TRUE(report.ok);
    ASSERT_EQ(report.steps.size(), 3u);
    EXPECT_EQ(report.steps[0].key, "numbers");
    // Both ways of releasing count: N1 goes back to "old-conn" and N2, which had no connection, is
    // detached.
    EXPECT_EQ(report.steps[0].detail, "2 released in Telnyx");
    EXPECT_EQ(report.steps[1].key, "connection");
    EXPECT_TRUE(report.steps[1].ok);
    EXPECT_EQ(report.steps[2].key, "local");
    EXPECT_EQ(telnyx->number("N1").connection_id, "old-conn");
    // The forwarding was set from the fallback by the application, so it goes as well.
    EXPECT_FALSE(telnyx->number("N1").forwarding);
    EXPECT_TRUE(store.numbers().empty());
    EXPECT_FALSE(account());
    // Nothing is kept for later here, as each number was given back; compare the disconnect
    // without a key.
    EXPECT_TRUE(store.keys("telnyx.").empty());
    EXPECT_FALSE(ok(store.secrets.get(secrets::kTelnyxApiKey)));
    // The SIP password is stored under the account's id, apart from the API key, and has to be
    // removed on its own.
    EXPECT_FALSE(ok(store.secrets.get(secrets::sip_password_account(account_id))));
    EXPECT_EQ(agents->calls().back(), "stop:" + account_id);
}

TEST_F(TelnyxFixture, DisconnectWithoutAKeyKeepsWhatTelnyxStillPointsHere) {
    (void)ok(net.run([&] { return connect(env, std::nullopt); }));
    (void)add_number("N1", "+40312345601", "old-conn");
    (void)provisioned();
    // Kept to compare with the connection that a later connect makes.
    const auto conn = *connection_id(*account());
    ok(store.secrets.remove(secrets::kTelnyxApiKey));
    requests();

    const auto report = ok(net.run([&] { return disconnect(env); }));
    // Without a key nothing can be asked of Telnyx, so the number there still points at `conn`.
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(report.ok);
    // Two steps here: one failed "carrier" step takes the place of "numbers" and "connection".
    ASSERT_EQ(report.steps.size(), 2u);
    EXPECT_EQ(report.steps[0].key, "carrier");
    EXPECT_FALSE(report.steps[0].ok);
    EXPECT_EQ(report.steps[0].label, "Telnyx account");
    EXPECT_NE(report.steps[0].detail->find("Telnyx still sends these numbers to the app: +40312345601."),
              std::string::npos);
    EXPECT_EQ(report.steps[1].key, "local");
    // The local part is carried out even though the carrier's part failed.
    EXPECT_TRUE(store.numbers().empty());
    EXPECT_FALSE(account());
    // Kept: connecting again and importing the number gives it back where it was.
    EXPECT_EQ(store.keys("telnyx.prev_connection."), (std::vector<std::string>{"telnyx.prev_connection.N1=\"old-conn\""}));

    ok(store.secrets.set(secrets::kTelnyxApiKey, telnyx->key));
    (void)ok(net.run([&] { return connect(env, std::nullopt); }));
    (void)ok(net.run([&] { return import_number(env, "N1"); }));
    // The account was removed, so the new one has another user name and with it another connection
    // name; the search does not find the old connection and a new one is made.
    EXPECT_NE(telnyx->number("N1").connection_id, conn);
    const auto second = ok(net.run([&] { return disconnect(env); }));
    EXPECT_TRUE(second.ok);
    // The import found N1 on `conn`, the first account's connection, yet the entry kept from
    // before was not overwritten, so N1 returns to where it was at the very start.
    EXPECT_EQ(telnyx->number("N1").connection_id, "old-conn");
    EXPECT_TRUE(store.keys("telnyx.").empty());
}

}  // namespace
}  // namespace vortell::telephony::telnyx
