// Zadarma against a fake Zadarma on 127.0.0.1 that checks every signature (reached through the
// test-mode override): the signature against python3's own hmac and hashlib, the encoding and
// error rules, the reading of replies, choosing the login, connecting run after run (and after a
// failure at each step) without duplicates, pointing and releasing numbers, the login's
// forwarding saved once and put back, import, status, list and disconnect (with and without
// keys).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/test_bases.h"
#include "db/carrier_steps.h"
#include "db/numbers.h"
#include "providers/fake_server.h"
#include "secrets/accounts.h"
#include "telephony/carriers/carrier_fakes.h"
#include "telephony/carriers/carriers_support.h"
#include "telephony/zadarma/account.h"
#include "source_tree.h"

namespace vortell::telephony::zadarma {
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
using testing::carriers::FakeZadarma;
namespace steps = db::carrier_steps;

// python3's answers for the cases, in order.
json::Value oracle(const json::Value& cases) {
    // The cases go through a file because a pipe opened with popen runs one way, and here it is
    // used to read the answers. The process id in the name keeps test processes running side by
    // side from overwriting each other's input.
    const auto input = std::filesystem::temp_directory_path() / ("zadarma-oracle-" + std::to_string(::getpid()));
    {
        // The inner block closes the stream, which flushes it, before python3 starts reading.
        // Without it the tail of the cases could still sit in the buffer.
        std::ofstream out(input);
        for (const auto& c : cases) out << c.dump() << "\n";
    }
    // The exchange is line by line: one JSON object per case on stdin, one JSON answer per line
    // back in the same order.
    const std::string command = std::string("/usr/bin/python3 ") + VORTELL_ZADARMA_ORACLE + " < " + input.string();
    FILE* pipe = ::popen(command.c_str(), "r");
    // Stays an empty array if popen fails, so the caller sees a wrong count rather than an error
    // from here.
    json::Value answers = json::Value::array();
    if (pipe) {
        // getline allocates this buffer and grows it as needed, reusing it from line to line, so
        // one free after the loop is enough.
        char* line = nullptr;
        std::size_t cap = 0;
        while (::getline(&line, &cap, pipe) > 0) answers.push_back(json::Value::parse(line));
        std::free(line);
        ::pclose(pipe);
    }
    // Removed after pclose, which waits for the command to end, so the script is done with the
    // file by then.
    std::filesystem::remove(input);
    return answers;
}

// ---- signing, encoding, errors ------------------------------------------------------------------

TEST(ZadarmaSigning, MatchesPythonsOwnHmacOverTheDocumentedText) {
    // A space becomes a plus, while letters, digits, dash, dot and underscore stay as they are.
    // The tilde and the star are escaped, unlike in some other URL encoders, and text is escaped
    // byte by byte: ă is the two UTF-8 bytes C4 83. A different choice for one character changes
    // the signed text and so the signature.
    EXPECT_EQ(php_urlencode("a b&c"), "a+b%26c");
    EXPECT_EQ(php_urlencode("~*/"), "%7E%2A%2F");
    EXPECT_EQ(php_urlencode("ă"), "%C4%83");
    EXPECT_EQ(php_urlencode("+40"), "%2B40");
    EXPECT_EQ(php_urlencode("Az09-._"), "Az09-._");
    EXPECT_EQ(params_string({{"number", "a b&c"}, {"format", "json"}}), "format=json&number=a+b%26c");
    EXPECT_EQ(params_string({{"sip_id", "1"}, {"number", "2"}, {"format", "json"}}), "format=json&number=2&sip_id=1");
    // The sort is by name alone and stable: the two b entries keep the order they were given in, 2
    // before 1, and a comes before ab.
    EXPECT_EQ(params_string({{"b", "2"}, {"a", "x"}, {"b", "1"}, {"ab", "y"}}), "a=x&ab=y&b=2&b=1");

    struct Case {
        std::string path;
        Params params;
        std::string secret;
    };
    // Chosen for where signing can go wrong: names out of order, text with non-ASCII letters and
    // escaped punctuation, a 71-byte secret (HMAC first hashes a key longer than SHA-1's 64-byte
    // block), a repeated name whose values are not in sorted order, and a secret that is itself
    // not ASCII.
    const std::vector<Case> cases = {
        {"/v1/direct_numbers/set_sip_id/", {{"number", "40312345678"}, {"sip_id", "123456"}, {"format", "json"}}, "s3cr3t"},
        {"/v1/info/balance/", {{"format", "json"}}, "k"},
        {"/v1/sms/send/", {{"number", "40722000111"}, {"message", "Alertă: apel ratat ~ 10:00 / *"}, {"format", "json"}},
         "a-much-longer-secret-than-the-sha1-block-of-sixty-four-bytes-0123456789"},
        {"/v1/pbx/redirection/", {{"z", "1"}, {"a", "2"}, {"a", "1"}, {"format", "json"}}, "ăîș"},
    };
    json::Value asked = json::Value::array();
    for (const auto& c : cases) {
        // Parameters are sent as a list of pairs, not as an object, because an object would fold
        // the two a entries of the last case into one and lose their order.
        json::Value pairs = json::Value::array();
        for (const auto& [k, v] : c.params) pairs.push_back({k, v});
        asked.push_back({{"path", c.path}, {"params", pairs}, {"secret", c.secret}});
    }
    const json::Value answers = oracle(asked);
    // Has to stop the test here: the loop below indexes answers by case and would read past the
    // end if python3 gave fewer.
    ASSERT_EQ(answers.size(), cases.size()) << "python3 did not answer";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].path);
        const std::string p = params_string(cases[i].params);
        EXPECT_EQ(p, answers[i]["params"].get<std::string>());
        // The signature is computed over the already encoded string, so the check above must hold
        // before this one can mean anything.
        const std::string s = sign(cases[i].path, p, cases[i].secret);
        EXPECT_EQ(s, answers[i]["signature"].get<std::string>());
        // 56 characters ending in two equals signs are base64 of 40 bytes, the length of a SHA-1
        // digest written in hex: 13 groups of three bytes and one left over make 14 groups of four
        // characters. Base64 of the raw 20-byte digest would be 28 characters with a single equals
        // sign.
        EXPECT_EQ(s.size(), 56u);
        EXPECT_TRUE(s.ends_with("=="));
    }
}

TEST(ZadarmaErrors, ClassifiesByStatusThenByTheMessage) {
    English en;
    struct Case {
        int status;
        std::string body;
        ErrorCode code;
        // Empty when the case checks the code alone.
        std::string message;
    };
    // The HTTP status decides where it can, so 401, 402, 429 and 503 need no readable body. With a
    // 200 or a 400 the words of the message decide, whatever their case and with or without a
    // status field. A message that matches no rule ends as a plain provider error, quoted with the
    // spaces around it trimmed.
    const Case cases[] = {
        {401, "<html/>", ErrorCode::unauthorized,
         "Zadarma rejected the API key (HTTP 401): check the key and secret in your Zadarma account (Settings → "
         "Integrations and API → Keys)."},
        {200, R"({"status":"error","message":"Wrong key"})", ErrorCode::unauthorized, ""},
        {200, R"({"status":"error","message":"Invalid SIGNATURE"})", ErrorCode::unauthorized, ""},
        {402, "", ErrorCode::no_credit, ""},
        {200, R"({"status":"error","message":"Insufficient funds"})", ErrorCode::no_credit,
         "The number: the Zadarma credit isn't enough (Insufficient funds)."},
        {429, "", ErrorCode::rate_limited, ""},
        {200, R"({"message":"rate limit exceeded"})", ErrorCode::rate_limited, ""},
        {200, R"({"message":"Number not found"})", ErrorCode::not_found, ""},
        {503, "<html>down</html>", ErrorCode::provider_unavailable,
         "The number: Zadarma isn't responding right now (HTTP 503)."},
        {400, R"({"message":" Something odd "})", ErrorCode::provider, "The number: Zadarma returned an error: Something odd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The last argument names what was being done and starts the message, as in "The number:
        // …". The text for a rejected key leaves it out, since that concerns the whole account.
        const AppError e = classify(static_cast<std::uint16_t>(c.status), c.body, "The number");
        EXPECT_EQ(e.code, c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(e.message, c.message);
        }
    }
}

TEST(ZadarmaRules, LoginsKeysNumbersAndRegistrars) {
    // An extension login is digits, a dash and digits, with neither side empty. Anything else
    // gives nullopt, which is also how a plain SIP login such as 123456 is told apart from an
    // extension.
    EXPECT_EQ(extension_of("1234-100"), "100");
    for (std::string_view no : {"123456", "-100", "1234-", "12a4-100", "1234-10x", "abc"})
        EXPECT_EQ(extension_of(no), std::nullopt) << no;
    // Ten characters pass and nine do not. Spaces inside are refused, and so are the bullets of a
    // masked value, which must never be taken for a newly typed key.
    EXPECT_TRUE(plausible("0123456789"));
    EXPECT_FALSE(plausible("012345678"));
    EXPECT_FALSE(plausible("01234 56789"));
    EXPECT_FALSE(plausible(std::string(secrets::kBullets) + "0123456789"));
    // Builds a RawNumber from its digits alone to reach the E.164 conversion: spaces are dropped,
    // and a leading 00 or plus is folded into a single plus. Input with no digits left does not
    // fail but gives a lone plus.
    auto raw = [](std::string n) {
        RawNumber r;
        r.number = std::move(n);
        return r.e164();
    };
    EXPECT_EQ(raw("0040 31 234 5678"), "+40312345678");
    EXPECT_EQ(raw("+40312345678"), "+40312345678");
    EXPECT_EQ(raw("40312345678"), "+40312345678");
    EXPECT_EQ(raw("00"), "+");
    EXPECT_EQ(raw(""), "+");

    English en;
    Store store;
    auto reg = [&](std::optional<std::string> server, std::string login) { return registrar(*store.db, server, login); };
    // With no server typed, the form of the login picks the registrar: a plain login goes to the
    // sip host, an extension to the pbx host. A typed server wins over that, and a blank one
    // counts as not typed.
    EXPECT_EQ(ok(reg(std::nullopt, "123456")), (Registrar{"sip.zadarma.com", std::nullopt}));
    EXPECT_EQ(ok(reg(std::nullopt, "1234-100")), (Registrar{"pbx.zadarma.com", std::nullopt}));
    EXPECT_EQ(ok(reg("sip:sip:PBX.ZADARMA.COM", "123456")), (Registrar{"pbx.zadarma.com", std::nullopt}));
    EXPECT_EQ(ok(reg("  ", "1234-100")), (Registrar{"pbx.zadarma.com", std::nullopt}));
    // The lower-case sip: prefix is stripped, even when repeated, but an upper-case one is not.
    // The address is then refused and quoted in lower case.
    auto wrong = reg("SIP:sip.zadarma.com", "123456");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message,
              "The Zadarma server is sip.zadarma.com (SIP login) or pbx.zadarma.com (PBX extension), not "
              "“sip:sip.zadarma.com”.");
    // A server stored under this setting overrides both the typed server, which is then not even
    // checked, and the choice by login. It may carry a port; one that is not a number is dropped
    // and the host is kept.
    store.set_raw(kSipServerKey, "my-pbx.example:5070");
    EXPECT_EQ(ok(reg("anything", "123456")), (Registrar{"my-pbx.example", 5070}));
    store.set_raw(kSipServerKey, "my-pbx.example:abc");
    EXPECT_EQ(ok(reg(std::nullopt, "123456")), (Registrar{"my-pbx.example", std::nullopt}));
}

// ---- the client against scripted answers ----------------------------------------------------------

TEST(ZadarmaClient, SendsSignedRequestsAndReadsTheirAnswers) {
    English en;
    Net net;
    std::mutex mu;
    std::map<std::string, Reply> replies;  // by path
    // Answers are looked up by path with the query cut off, so a GET with parameters finds its
    // script. A path with no script gets a 404 and an empty object. The mutex covers the map,
    // which the test body changes while the server is running.
    FakeServer server{[&](const RecordedRequest& r) {
        std::lock_guard lock(mu);
        auto it = replies.find(r.target.substr(0, r.target.find('?')));
        return it == replies.end() ? Reply::json(404, "{}") : it->second;
    }};
    auto reply = [&](const std::string& path, std::string body, int status = 200) {
        std::lock_guard lock(mu);
        replies[path] = Reply::json(status, std::move(body));
    };
    // The extra slashes and the spaces around the key and secret are deliberate: the targets and
    // the Authorization header below show that they are trimmed before use.
    const auto api = ZadarmaApi::new_client(*net.http, server.base_url() + "//", " abc ", " sec ");

    // The amount arrives as a string and is read as a number. The reply names no currency, so the
    // client falls back to USD.
    reply("/v1/info/balance/", R"({"status":"success","balance":"12.50"})");
    const auto balance = ok(net.run([&] { return api.balance(); }));
    EXPECT_DOUBLE_EQ(balance.amount, 12.5);
    EXPECT_EQ(balance.currency, "USD");
    reply("/v1/direct_numbers/set_sip_id/", R"({"status":"success"})");
    ok(net.run([&] { return api.set_number_sip("40312345678", "123456"); }));
    // A copy taken after exactly two calls, so index 0 is the balance and index 1 the change of
    // SIP id.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    // A GET carries its parameters in the query and has no body or content type. The signature
    // covers the path without the query, plus the parameter string, and travels after the key and
    // a colon.
    EXPECT_EQ(requests[0].target, "/v1/info/balance/?format=json");
    EXPECT_TRUE(requests[0].body.empty());
    EXPECT_FALSE(requests[0].headers.contains("content-type"));
    EXPECT_EQ(requests[0].headers.at("authorization"), "abc:" + sign("/v1/info/balance/", "format=json", "sec"));
    EXPECT_EQ(requests[1].method, "PUT");
    // A PUT sends the same kind of sorted string as a form body and leaves the target bare. The
    // body must be the exact text that was signed, or the signature would not match.
    EXPECT_EQ(requests[1].target, "/v1/direct_numbers/set_sip_id/");
    EXPECT_EQ(requests[1].body, "format=json&number=40312345678&sip_id=123456");
    EXPECT_EQ(requests[1].headers.at("content-type"), "application/x-www-form-urlencoded");

    // Zadarma's fields vary in type, so the number and SIP id are accepted as JSON integers or
    // strings and trimmed. The middle entry has no number and is skipped, and an empty sip_name
    // reads as none: three entries give two numbers.
    reply("/v1/direct_numbers/",
          R"({"status":"success","info":[{"number":40312345678,"sip":123456,"sip_name":""},{"status":"on"},)"
          R"({"number":" 40312345679 ","description":"Shop"}]})");
    const auto numbers = ok(net.run([&] { return api.numbers(); }));
    ASSERT_EQ(numbers.size(), 2u);
    EXPECT_EQ(numbers[0].number, "40312345678");
    EXPECT_EQ(numbers[0].sip, "123456");
    EXPECT_EQ(numbers[0].sip_name, std::nullopt);
    EXPECT_EQ(numbers[1].number, "40312345679");
    EXPECT_EQ(numbers[1].name, "Shop");
    // Not found gets its own wording with the number in it, rather than the general text of the
    // error classes.
    auto gone = net.run([&] { return api.number("x"); });
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, ErrorCode::not_found);
    EXPECT_EQ(gone.error().message, "The number x is no longer in the Zadarma account.");
    // A success without an info list is an account with no numbers, not an error.
    reply("/v1/direct_numbers/", R"({"status":"success"})");
    EXPECT_TRUE(ok(net.run([&] { return api.numbers(); })).empty());

    // Sent with HTTP 200: the status field in the body is what makes this a failure.
    reply("/v1/sip/", R"({"status":"error","message":"Wrong key"})");
    auto refused = net.run([&] { return api.sips(); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::unauthorized);
    // A body that is not JSON becomes a provider error naming the request that failed, instead of
    // an exception or an empty list.
    reply("/v1/sip/", "not json");
    auto garbled = net.run([&] { return api.sips(); });
    ASSERT_FALSE(garbled);
    EXPECT_EQ(garbled.error().code, ErrorCode::provider);
    EXPECT_TRUE(garbled.error().message.starts_with("The Zadarma SIP login: unexpected Zadarma response: "));

    // The overall status says success, yet a number listed as denied means the message was not
    // sent, so the call has to fail. The recipient is reduced to its digits before sending.
    reply("/v1/sms/send/", R"({"status":"success","denied_numbers":[{"number":"1","message":" Blocked "}]})");
    auto denied = net.run([&] { return api.send_sms("+40 722 000 111", "hi"); });
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message, "The SMS: Zadarma refused it (Blocked).");
    EXPECT_EQ(server.requests().back().body, "format=json&message=hi&number=40722000111");
    reply("/v1/pbx/redirection/", R"({"status":"success"})");
    // The destination loses its plus and spaces, +40 31 234 becoming 4031234, and the client adds
    // status=on itself.
    ok(net.run([&] { return api.set_pbx_redirection("100", "phone", "+40 31 234", "noanswer"); }));
    EXPECT_EQ(server.requests().back().body,
              "condition=noanswer&destination=4031234&format=json&pbx_number=100&status=on&type=phone");
}

// ---- against the fake Zadarma ---------------------------------------------------------------------

class ZadarmaFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The code under test builds its own client from the stored keys and is given no address,
        // so this override is what leads it to the fake.
        test_bases::install({{"zadarma", server.base_url()}});
        {
            // The starting account holds what the tests need to see given back: a number that
            // already rings 999, a number with no SIP id, and a forwarding the owner set on the
            // login.
            std::lock_guard lock(zadarma->mu);
            zadarma->sips = {"123456"};
            zadarma->numbers = {{"40312345601", "999", ""}, {"40312345602", "", ""}};
            zadarma->redirections["123456"] = {"on", "always", "phone", "40700000001"};
        }
    }
    // Clears the override so that a later test does not call a server that is gone.
    void TearDown() override { test_bases::install({}); }

    // Without a login, connect has to choose one itself. Passing nullopt as the password tests the
    // case where it must come from the store.
    ConnectInput keys(std::optional<std::string> login = std::nullopt, std::optional<std::string> password = "pw-123") {
        ConnectInput in;
        in.api_key = zadarma->key;
        in.api_secret = zadarma->secret;
        in.sip_login = std::move(login);
        in.sip_password = std::move(password);
        return in;
    }
    Result<ZadarmaStatus> connect_with(ConnectInput in) { return net.run([&] { return connect(env, in); }); }
    Result<models::PhoneNumber> import(const std::string& id) { return net.run([&] { return import_number(env, id); }); }
    std::optional<sip::StoredAccount> account() { return ok(stored_account(*store.db)); }
    // Needs both keys in the store, so call it after a successful connect.
    ZadarmaApi api() { return ok(ZadarmaApi::stored(store.secrets, *net.http)).value(); }
    // Taking the log also empties it. Tests call this on its own to drop earlier requests before
    // checking that a step sends none.
    std::vector<std::string> requests() { return zadarma->take_log(); }

    English en;
    Store store;
    Net net;
    std::shared_ptr<FakeZadarma> zadarma = std::make_shared<FakeZadarma>();
    // The handler holds its own shared pointer to the same fake the tests change and inspect, so a
    // change made under the fake's lock shows in the next answer.
    FakeServer server{[z = zadarma](const RecordedRequest& r) { return (*z)(r); }};
    std::shared_ptr<RecordingAgents> agents = std::make_shared<RecordingAgents>();
    // Declared last because members are initialised in order and this one reads store and agents.
    AccountEnv env{.db = store.db,
                   .secrets = store.secrets,
                   .http = [this] { return *net.http; },
                   .sip = carriers_test::sip_state(agents),
                   .numbers_changed = [](std::optional<std::string>) {},
                   .wake = {}};
};

TEST_F(ZadarmaFixture, ConnectChoosesTheLoginAndStoresTheLine) {
    struct Case {
        std::vector<std::string> sips;
        std::vector<std::string> rung;  // the SIP ids of the account's numbers
        std::optional<std::string> typed;
        std::string login;  // empty: the connection fails with `message`
        // An empty login marks a case that must fail.
        std::string message;
    };
    // A sole login is taken; among several, the one that the account's numbers ring, provided they
    // agree. Two numbers on 222 pick 222, while numbers on 111 and 222 leave the choice to the
    // user. A typed login is trimmed, checked for its form, then looked up. For an extension the
    // whole login is compared: 999-100 fails although 1234-100 exists.
    const Case cases[] = {
        {{"123456"}, {}, std::nullopt, "123456", ""},
        {{"111", "222", "333"}, {"222", "222"}, std::nullopt, "222", ""},
        {{"111", "222", "333"},
         {"111", "222"},
         std::nullopt,
         "",
         "The Zadarma account has several SIP logins (111, 222, 333): enter the one the app should use."},
        {{}, {}, std::nullopt, "",
         "The Zadarma account has no SIP login: enter the PBX extension login (e.g. 1234-100) from your Zadarma "
         "account."},
        {{"111"}, {}, " 1234-101 ", "1234-101", ""},
        {{"111"}, {}, "999-100", "", "Extension 999-100 isn't in the Zadarma account's PBX. Its extensions: 1234-100, 1234-101."},
        {{"111", "222"}, {}, "555", "", "The SIP login 555 isn't in the Zadarma account. The account's logins: 111, 222."},
        {{}, {}, "555", "", "The SIP login 555 isn't in the Zadarma account, which has no SIP logins."},
        {{"111"}, {}, "12@34", "",
         "“12@34” doesn't look like a Zadarma login: it's a number (e.g. 123456) or a PBX extension (e.g. 1234-100), "
         "as in your Zadarma account."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.value_or("-") + " " + c.login);
        // A fresh store per case, or the account and password saved by one case would influence
        // the next. Both store and env are switched: connect works through env, while the checks
        // read store.
        Store fresh;
        store.db = env.db = fresh.db;
        store.secrets = env.secrets = fresh.secrets;
        {
            std::lock_guard lock(zadarma->mu);
            zadarma->sips = c.sips;
            zadarma->numbers.clear();
            for (std::size_t i = 0; i < c.rung.size(); ++i)
                zadarma->numbers.push_back({"4031234560" + std::to_string(i), c.rung[i], ""});
        }
        auto connected = connect_with(keys(c.typed));
        if (c.login.empty()) {
            ASSERT_FALSE(connected);
            EXPECT_EQ(connected.error().message, c.message);
            // A refused connection has no account to inspect.
            continue;
        }
        ASSERT_TRUE(connected) << connected.error().text();
        EXPECT_EQ(connected->sip_login, c.login);
        EXPECT_TRUE(connected->ready);
        EXPECT_TRUE(connected->api_ok);
        const auto a = account().value();
        EXPECT_EQ(a.kind, sip::SipAccountKind::zadarma);
        EXPECT_EQ(a.config.server, extension_of(c.login) ? "pbx.zadarma.com" : "sip.zadarma.com");
        // Several numbers can ring the same login, so the line is set to read the number called
        // from this header.
        EXPECT_EQ(a.config.did_source, sip::DidSource::header);
        EXPECT_EQ(a.config.did_header, "CALLED_DID");
        EXPECT_EQ(a.config.register_expires, 120u);
        EXPECT_EQ(a.config.codecs, (std::vector<sip::Codec>{sip::Codec::g722, sip::Codec::pcma, sip::Codec::pcmu}));
        // The password is filed under the account's id, not under the login.
        EXPECT_EQ(*ok(store.secrets.get(secrets::sip_password_account(a.id))), "pw-123");
    }
}

TEST_F(ZadarmaFixture, ConnectKeepsKeysAndPasswordsByTheRules) {
    // A key without its secret is refused before anything is sent. The same goes for the short key
    // below, which is why three attempts leave a single request in the log.
    ConnectInput only_key;
    only_key.api_key = zadarma->key;
    only_key.sip_login = "123456";
    auto half = connect_with(only_key);
    ASSERT_FALSE(half);
    EXPECT_EQ(half.error().message,
              "Paste the full API key and secret from your Zadarma account (Settings → Integrations and API → Keys), "
              "or leave both empty.");
    auto short_key = keys("123456");
    // Nine characters, one short of what is accepted.
    short_key.api_key = "012345678";
    EXPECT_EQ(connect_with(short_key).error().code, ErrorCode::invalid_input);
    auto wrong = keys("123456");
    wrong.api_secret = "not-the-secret";
    EXPECT_EQ(connect_with(wrong).error().code, ErrorCode::unauthorized);
    // A pair that Zadarma refuses must not reach the store, where it would replace a working one.
    EXPECT_FALSE(ok(store.secrets.get(secrets::kZadarmaApiKey)));
    EXPECT_EQ(requests().size(), 1u);  // only the balance of the wrong pair

    // The keys are good and nothing is stored yet, so there is no password to fall back on. The
    // message names the login because the login is settled before the password is looked for.
    auto no_password = keys("123456", std::nullopt);
    EXPECT_EQ(connect_with(no_password).error().message, "Enter the password of login 123456, as shown in your Zadarma account.");
    (void)ok(connect_with(keys("123456")));

    // The masked pair and no password: the stored keys and the kept password.
    ConnectInput again;
    // Bullets in a key field mean unchanged. Saving them as typed would destroy the real key,
    // which the check below rules out.
    again.api_key = std::string(secrets::kBullets) + "6789";
    again.api_secret = std::string(secrets::kBullets);
    (void)ok(connect_with(again));
    EXPECT_EQ(*ok(store.secrets.get(secrets::kZadarmaApiKey)), zadarma->key);

    // Another login needs its own password, even with one stored for the first.
    {
        // The second login must exist in the account; otherwise the next attempt would fail for an
        // unknown login and never reach the password rule.
        std::lock_guard lock(zadarma->mu);
        zadarma->sips = {"123456", "654321"};
    }
    ConnectInput other;
    other.sip_login = "654321";
    EXPECT_EQ(connect_with(other).error().message, "Enter the password of login 654321, as shown in your Zadarma account.");

    // Without any keys a stored account is provisioned again without asking Zadarma.
    ok(store.secrets.remove(secrets::kZadarmaApiKey));
    // Empties the log, so that the check after the connect covers that connect alone.
    requests();
    const auto status = ok(connect_with({}));
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(status.sip_login, "123456");
    // The line is connected but the API is not usable: the two flags are independent.
    EXPECT_FALSE(status.api_ok);
    EXPECT_TRUE(status.connected);
}

TEST_F(ZadarmaFixture, NumbersFollowTheLoginAndShareOneForwarding) {
    (void)ok(connect_with(keys("123456")));
    // The id is trimmed before use. Importing points the number at the app's login and first saves
    // the SIP id it had, here 999, as a JSON string, hence the quotes in the stored value.
    const auto n1 = ok(import(" 40312345601 "));
    EXPECT_EQ(n1.sid, "zadarma:40312345601");
    EXPECT_EQ(n1.e164, "+40312345601");
    EXPECT_EQ(zadarma->number("40312345601").sip, "123456");
    EXPECT_EQ(store.keys("zadarma.prev_sip."), std::vector<std::string>{"zadarma.prev_sip.40312345601=\"999\""});
    requests();
    // The duplicate is found in the app's own data, so Zadarma is not asked and the saved SIP id
    // is not touched.
    EXPECT_EQ(import("40312345601").error().code, ErrorCode::conflict);
    EXPECT_TRUE(requests().empty());

    // A fallback number becomes the login's forwarding; the forwarding it had is saved once.
    store.set_fallback(n1.id, "+40722000111");
    const auto n2 = ok(import("40312345602"));
    // Zadarma forwards per login, not per number, so a newly imported number takes on the fallback
    // its neighbours already use.
    EXPECT_EQ(n2.fallback_number, "+40722000111");
    auto a = api();
    ok(net.run([&] { return sync_fallback(*store.db, a, "123456", std::nullopt); }));
    // Sent as digits without the plus, and for calls the login cannot take, where the owner's own
    // rule was to forward always.
    EXPECT_EQ(zadarma->redirection("123456").destination_value, "40722000111");
    EXPECT_EQ(zadarma->redirection("123456").condition, "unavailable");
    EXPECT_EQ(zadarma->redirection("123456").status, "on");
    const auto saved = saved_redirection(*store.db).value();
    EXPECT_EQ(saved.prev, (Redirection{"on", "always", "phone", "40700000001"}));
    // Both numbers change together because they share the one forwarding.
    store.set_fallback(n1.id, "+40722000222");
    store.set_fallback(n2.id, "+40722000222");
    ok(net.run([&] { return sync_fallback(*store.db, a, "123456", std::nullopt); }));
    EXPECT_EQ(zadarma->redirection("123456").destination_value, "40722000222");
    // The second sync finds the app's own forwarding on the login. Saving that would overwrite the
    // owner's 40700000001 with 40722000111 and make the later restore put back the wrong one.
    EXPECT_EQ(saved_redirection(*store.db), saved);

    // No fallback left: what the owner had is put back and forgotten.
    store.set_fallback(n1.id, std::nullopt);
    // The last argument leaves a number out of the count. n2 still has a fallback, but with it
    // left out and n1 cleared there is none, so the owner's forwarding returns.
    ok(net.run([&] { return sync_fallback(*store.db, a, "123456", n2.id); }));
    EXPECT_EQ(zadarma->redirection("123456").destination_value, "40700000001");
    EXPECT_EQ(zadarma->redirection("123456").condition, "always");
    EXPECT_FALSE(saved_redirection(*store.db));

    // Pointing twice keeps the first earlier id; releasing gives it back.
    ok(net.run([&] { return point_number(*store.db, a, store.number(n1.id), "123456"); }));
    // Had the second pointing saved what it found, the stored id would be 123456, the app's own
    // login, and this release would give that back instead of 999.
    ok(net.run([&] { return release_number(*store.db, a, store.number(n1.id), std::string("123456")); }));
    EXPECT_EQ(zadarma->number("40312345601").sip, "999");
    // Remembered none: nothing is sent back.
    requests();
    ok(net.run([&] { return release_number(*store.db, a, store.number(n2.id), std::string("123456")); }));
    EXPECT_TRUE(requests().empty());
    // Saved values are dropped once they are given back, so nothing stale can be restored after a
    // later connection.
    EXPECT_TRUE(store.keys("zadarma.").empty());
}

TEST_F(ZadarmaFixture, AnExtensionIsNotPointedAndVoicemailIsLeftAlone) {
    {
        std::lock_guard lock(zadarma->mu);
        // Set by the owner on the extension before the app ever uses it.
        zadarma->pbx_redirections["100"] = {"on", "voicemail", "", "noanswer"};
    }
    (void)ok(connect_with(keys("123456")));
    const auto n1 = ok(import("40312345601"));
    // Changes the stored number alone; it is the next connect that brings the login's forwarding
    // into line.
    store.set_fallback(n1.id, "+40722000111");
    (void)ok(connect_with(keys()));
    EXPECT_EQ(zadarma->redirection("123456").destination_value, "40722000111");
    // The extension: numbers keep their SIP id, the voicemail forwarding is not replaced.
    const auto status = ok(connect_with(keys("1234-100")));
    EXPECT_EQ(status.extension, "100");
    EXPECT_EQ(zadarma->pbx_redirection("100").type, "voicemail");
    EXPECT_EQ(zadarma->number("40312345601").sip, "123456");
    // The former login's saved forwarding was put back before the switch.
    EXPECT_EQ(zadarma->redirection("123456").destination_value, "40700000001");
    EXPECT_FALSE(saved_redirection(*store.db));

    {
        std::lock_guard lock(zadarma->mu);
        // A forwarding to a phone, unlike voicemail, may be replaced by the app, after saving it.
        zadarma->pbx_redirections["100"] = {"on", "phone", "40700000009", "noanswer"};
    }
    (void)ok(connect_with(keys("1234-100")));
    EXPECT_EQ(zadarma->pbx_redirection("100").destination, "40722000111");
    // An extension's forwarding is saved in its own field, apart from that of a SIP login, because
    // the two have different shapes.
    EXPECT_EQ(saved_redirection(*store.db)->pbx_prev, (PbxRedirection{"on", "phone", "40700000009", "noanswer"}));
    store.set_fallback(n1.id, std::nullopt);
    auto a = api();
    // The form of the login decides which forwarding is restored: 1234-100 leads to extension 100.
    ok(net.run([&] { return sync_fallback(*store.db, a, "1234-100", std::nullopt); }));
    EXPECT_EQ(zadarma->pbx_redirection("100").destination, "40700000009");
}

TEST_F(ZadarmaFixture, EveryFailingStepLeavesWhatTheNextConnectFinishes) {
    // One request per step that a connect makes after the keys are accepted: pointing a number,
    // reading the forwarding, writing it and listing the numbers.
    const std::string cases[] = {"PUT /v1/direct_numbers/set_sip_id/", "GET /v1/sip/redirection/",
                                 "PUT /v1/sip/redirection/", "GET /v1/direct_numbers/"};
    for (const auto& failing : cases) {
        SCOPED_TRACE(failing);
        Store fresh;
        store.db = env.db = fresh.db;
        store.secrets = env.secrets = fresh.secrets;
        {
            std::lock_guard lock(zadarma->mu);
            // The fake lives through the whole loop, so its state is reset by hand for each case,
            // just as the store is replaced.
            zadarma->numbers = {{"40312345601", "999", ""}};
            zadarma->redirections["123456"] = {"on", "always", "phone", "40700000001"};
        }
        (void)ok(connect_with(keys("123456")));
        const auto n1 = ok(import("40312345601"));
        store.set_fallback(n1.id, "+40722000111");
        {
            std::lock_guard lock(zadarma->mu);
            zadarma->numbers[0].sip = "888";  // moved away in the portal
        }
        // From here the chosen request fails until the name is cleared. The first connect below
        // runs into it, and the second has to finish the work.
        zadarma->set_fail(failing);
        // A number that cannot be pointed, or a forwarding not aligned, does not fail the connection.
        (void)ok(connect_with(keys()));
        zadarma->set_fail("");
        (void)ok(connect_with(keys()));
        EXPECT_EQ(zadarma->number("40312345601").sip, "123456");
        EXPECT_EQ(store.number(n1.id).status, NumberStatus::unassigned);
        EXPECT_EQ(zadarma->redirection("123456").destination_value, "40722000111");
        // The owner's forwarding, whichever step broke. If the failed round had changed it on
        // Zadarma without saving it first, the next round could only have saved the app's own.
        EXPECT_EQ(saved_redirection(*store.db)->prev, (Redirection{"on", "always", "phone", "40700000001"}));
        // Still 999 and not 888: the id saved at import wins, and a later move in the portal does
        // not replace it.
        EXPECT_EQ(store.keys("zadarma.prev_sip."), std::vector<std::string>{"zadarma.prev_sip.40312345601=\"999\""});
        // Connecting three times reuses the one stored account.
        EXPECT_EQ(ok(store.db->with([](db::Conn& c) { return sip::store::list(c); })).size(), 1u);
    }
}

TEST_F(ZadarmaFixture, ImportStatusAndList) {
    auto none = import("40312345601");
    ASSERT_FALSE(none);
    // Without keys the import is refused as a missing key, and the list further down as an account
    // that is not connected. Asking for the status is no error at all and gives the default one.
    EXPECT_EQ(none.error().code, ErrorCode::missing_key);
    auto unlisted = net.run([&] { return list_account_numbers(env); });
    ASSERT_FALSE(unlisted);
    EXPECT_EQ(unlisted.error().message, "The Zadarma account isn't connected. Connect it in Numbers & SIP.");
    const auto empty = ok(net.run([&] { return account_status(env); }));
    EXPECT_EQ(empty, ZadarmaStatus{});

    (void)ok(connect_with(keys("123456")));
    // The same E.164 number under another carrier is already in the application.
    ok(store.db->with([](db::Conn& c) { return db::numbers::insert(c, "PN1", "+40312345602", "Twilio line"); }));
    // The match is on the E.164 number, so it holds across carriers although the two ids differ.
    EXPECT_EQ(import("40312345602").error().message, "The number is already in the app.");
    (void)ok(import("40312345601"));
    const auto listed = ok(net.run([&] { return list_account_numbers(env); }));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], (ZadarmaNumber{"40312345601", "+40312345601", "123456", true}));
    // Marked as already in the app because of the line from the other carrier, though this number
    // rings no Zadarma login.
    EXPECT_EQ(listed[1], (ZadarmaNumber{"40312345602", "+40312345602", std::nullopt, true}));

    const auto status = ok(net.run([&] { return account_status(env); }));
    EXPECT_TRUE(status.connected);
    EXPECT_TRUE(status.api_ok);
    EXPECT_TRUE(status.ready);
    EXPECT_EQ(status.key_masked, secrets::mask_value(zadarma->key));
    // A 401 means the keys themselves were refused, so the API counts as unusable. The 503 below
    // is an outage that says nothing about the keys: api_ok stays true and the trouble is reported
    // in error.
    zadarma->set_fail("GET /v1/info/balance/", 401);
    const auto refused = ok(net.run([&] { return account_status(env); }));
    EXPECT_TRUE(refused.rejected);
    EXPECT_FALSE(refused.api_ok);
    zadarma->set_fail("GET /v1/info/balance/", 503);
    const auto down = ok(net.run([&] { return account_status(env); }));
    EXPECT_FALSE(down.rejected);
    EXPECT_TRUE(down.api_ok);
    EXPECT_TRUE(down.error);
}

TEST_F(ZadarmaFixture, DisconnectPutsEverythingBackAndReports) {
    (void)ok(connect_with(keys("123456")));
    const auto n1 = ok(import("40312345601"));
    (void)ok(import("40312345602"));
    // Gives the login a forwarding of the app's, through the connect that follows, so that the
    // disconnect has one to put back.
    store.set_fallback(n1.id, "+40722000111");
    (void)ok(connect_with(keys()));
    // Read now, because the account is gone after the disconnect and its id is needed to check the
    // password and the agent.
    const auto account_id = account()->id;
    // The first number cannot be given back (the second had no earlier SIP id to give back).
    zadarma->set_fail("PUT /v1/direct_numbers/set_sip_id/");
    // The call itself succeeds even though a step fails: failures are carried in the report, and
    // the steps after the failed one still run.
    const auto report = ok(net.run([&] { return disconnect(env); }));
    zadarma->set_fail("");
    EXPECT_FALSE(report.ok);
    ASSERT_EQ(report.steps.size(), 3u);
    EXPECT_EQ(report.steps[0].key, "numbers");
    EXPECT_FALSE(report.steps[0].ok);
    // The detail starts with the number it concerns, then gives the error's own text.
    EXPECT_EQ(report.steps[0].detail, "+40312345601: The number: Zadarma isn't responding right now (Internal error).");
    EXPECT_EQ(report.steps[1].key, "redirection");
    EXPECT_EQ(report.steps[1].detail, "put back as it was");
    EXPECT_EQ(report.steps[2].key, "local");
    EXPECT_EQ(zadarma->redirection("123456").destination_value, "40700000001");
    // Local data is cleared even though one number could not be given back. What survives is the
    // note of its earlier SIP id, checked below.
    EXPECT_TRUE(store.numbers().empty());
    EXPECT_FALSE(account());
    // The number Zadarma still sends here keeps its earlier SIP id for a later connection.
    EXPECT_EQ(store.keys("zadarma."), std::vector<std::string>{"zadarma.prev_sip.40312345601=\"999\""});
    EXPECT_FALSE(ok(store.secrets.get(secrets::kZadarmaApiKey)));
    EXPECT_FALSE(ok(store.secrets.get(secrets::kZadarmaApiSecret)));
    EXPECT_FALSE(ok(store.secrets.get(secrets::sip_password_account(account_id))));
    EXPECT_EQ(agents->calls().back(), "stop:" + account_id);

    // Nothing connected at all: only the local step.
    const auto empty = ok(net.run([&] { return disconnect(env); }));
    // Having nothing to undo counts as success, and without an account or keys there is no carrier
    // step to report.
    EXPECT_TRUE(empty.ok);
    ASSERT_EQ(empty.steps.size(), 1u);
    EXPECT_EQ(empty.steps[0].key, "local");
}

TEST_F(ZadarmaFixture, DisconnectWithoutKeysKeepsWhatZadarmaStillSendsHere) {
    (void)ok(connect_with(keys("123456")));
    const auto n1 = ok(import("40312345601"));
    store.set_fallback(n1.id, "+40722000111");
    (void)ok(connect_with(keys()));
    // Removing the secret alone is enough: a key that cannot sign is treated as no keys.
    ok(store.secrets.remove(secrets::kZadarmaApiSecret));
    requests();
    const auto report = ok(net.run([&] { return disconnect(env); }));
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(report.ok);
    ASSERT_EQ(report.steps.size(), 2u);
    // This one step stands in for the separate numbers and redirection steps, since neither can be
    // carried out without signing a request.
    EXPECT_EQ(report.steps[0].key, "carrier");
    EXPECT_EQ(report.steps[0].label, "Zadarma account");
    EXPECT_EQ(report.steps[0].detail,
              "Zadarma still sends these numbers to the app's login: +40312345601. Connect the account again with its "
              "API keys and import them to give them back, or change them in your Zadarma account. The forwarding of "
              "login 123456 wasn't put back: change it in your Zadarma account.");
    EXPECT_TRUE(store.numbers().empty());
    // Both saved values outlive the local cleanup. They are the sole record of what the owner had,
    // as Zadarma now holds the app's login and forwarding.
    EXPECT_EQ(store.keys("zadarma.prev_sip."), std::vector<std::string>{"zadarma.prev_sip.40312345601=\"999\""});
    ASSERT_TRUE(saved_redirection(*store.db));

    // Connected and imported again, a disconnect gives back what the owner had before the app.
    (void)ok(connect_with(keys("123456")));
    (void)ok(import("40312345601"));
    const auto second = ok(net.run([&] { return disconnect(env); }));
    // The number still rang 123456 when it was imported again. Getting 999 back shows that the
    // import kept the older saved id instead of recording the app's own login as the earlier one.
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(zadarma->number("40312345601").sip, "999");
    EXPECT_EQ(zadarma->redirection("123456").destination_value, "40700000001");
    EXPECT_TRUE(store.keys("zadarma.").empty());
}

}  // namespace
}  // namespace vortell::telephony::zadarma
