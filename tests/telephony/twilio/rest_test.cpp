// The Twilio REST client against a fake Twilio on 127.0.0.1: what goes on the wire (address,
// Basic credentials, form bodies in order), how answers and errors are read, paging, and the
// binding of a number with its remembered previous configuration.
#include <gtest/gtest.h>

#include <atomic>

#include "core/i18n.h"
#include "db/numbers.h"
#include "db/settings.h"
#include "providers/fake_server.h"
#include "core/base64.h"
#include "telephony/twilio/binding.h"
#include "telephony/twilio/rest.h"
#include "telephony/twilio/twilio_support.h"
#include "telephony/twilio/webhooks.h"

namespace vortell::telephony::twilio {
namespace {

using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;
using namespace test;

// Everything but the status keeps the defaults of Reply, so there is no JSON for the client to
// read. The redirect test adds its Location header to such a reply.
Reply empty(int status) {
    Reply r;
    r.status = status;
    return r;
}

// extra is pasted as it stands before the closing brace, so it must be empty or begin with a
// comma: ,"trunk_sid":"TK1" gives a valid object, while the same text without its comma would not
// parse.
std::string number_json(const std::string& sid, const std::string& extra = "") {
    return R"({"sid":")" + sid + R"(","phone_number":"+40700000101","account_sid":"AC1")" + extra + "}";
}

// ---- pure rules ---------------------------------------------------------------------------------

TEST(TwilioErrors, ClassifiesStatusAndTwilioMessage) {
    // The messages expected below are English, so the language is set before the first one is
    // built.
    English en;
    struct Case {
        const char* what;
        std::uint16_t status;
        std::string body;
        ErrorCode code;
        std::string message;
    };
    // The same word or code counts differently by status. Code 20005 means no credit on a 400 but
    // is a plain provider error on a 500, and "suspended" turns a 403 from unauthorized into
    // no_credit, while "closed" on a 503 changes nothing. The message is trimmed before use: "
    // Account is SUSPENDED  " with code 20003 becomes "Account is SUSPENDED (Twilio code 20003)".
    // Without a usable message the text falls back to the HTTP status.
    const std::vector<Case> cases{
        {"403 saying suspended", 403, R"({"code":20003,"message":"  Account is SUSPENDED  "})", ErrorCode::no_credit,
         "The Twilio account is suspended or out of credit (Account is SUSPENDED (Twilio code 20003)). Top up or "
         "reactivate the account in the Twilio console."},
        {"403 otherwise", 403, R"({"message":"Permission denied"})", ErrorCode::unauthorized,
         "Twilio is refusing access (403): the account may be suspended or out of credit, or the Account SID / Auth "
         "Token changed."},
        {"401", 401, "", ErrorCode::unauthorized,
         "Twilio is refusing access (401): the account may be suspended or out of credit, or the Account SID / Auth "
         "Token changed."},
        {"503 saying closed is no credit matter", 503, R"({"message":"closed"})", ErrorCode::provider,
         "The number: Twilio returned an error: closed"},
        {"404 without JSON", 404, "<html>", ErrorCode::not_found,
         "The number: not found in the Twilio account (HTTP 404)."},
        {"code 20005 on a 400", 400, R"({"code":20005,"message":"whatever"})", ErrorCode::no_credit,
         "The Twilio account is suspended or out of credit (whatever (Twilio code 20005)). Top up or reactivate the "
         "account in the Twilio console."},
        {"code 20005 on a 500", 500, R"({"code":20005,"message":"whatever"})", ErrorCode::provider,
         "The number: Twilio returned an error: whatever (Twilio code 20005)"},
        {"402 always", 402, "{}", ErrorCode::no_credit,
         "The Twilio account is suspended or out of credit (HTTP 402). Top up or reactivate the account in the "
         "Twilio console."},
        {"'inactive' in a 400", 400, R"({"message":"Account Inactive"})", ErrorCode::no_credit,
         "The Twilio account is suspended or out of credit (Account Inactive). Top up or reactivate the account in the "
         "Twilio console."},
        {"a code too large for 64 bits is no code", 400, R"({"code":18446744073709551615,"message":"m"})",
         ErrorCode::provider, "The number: Twilio returned an error: m"},
        {"a message that is not a string", 422, R"({"message":5})", ErrorCode::provider,
         "The number: Twilio returned an error: HTTP 422"},
    };
    for (const auto& c : cases) {
        // One label serves all cases, but it shows only where the error concerns the single
        // resource: the 404 and the general errors begin with "The number:", while the 401, 403
        // and credit texts speak of the account and leave it out.
        const AppError e = classify(c.status, c.body, kLabelNumber.str());
        EXPECT_EQ(e.code, c.code) << c.what;
        EXPECT_EQ(e.message, c.message) << c.what;
    }
}

// The text is chosen at the moment an error is built, so the same call gives Romanian under the
// first scope and Spanish once the second is opened inside it. The scopes close in reverse order,
// es before ro.
TEST(TwilioErrors, TextsFollowTheUiLanguage) {
    i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
    EXPECT_EQ(not_connected(), AppError::make(ErrorCode::missing_key,
                                              "Contul Twilio nu este conectat. Conectează-l în Numere și SIP."));
    EXPECT_EQ(classify(404, "", kLabelCall.str()).message, "Apelul: nu există în contul Twilio (HTTP 404).");
    i18n::ScopedLanguage es(i18n::UiLanguage::es);
    EXPECT_EQ(not_connected().message, "La cuenta de Twilio no está conectada. Conéctala desde Números y SIP.");
    // A timeout keeps a code of its own, while a failed connection becomes a network error whose
    // translated text ends with the transport's detail, here "refused".
    EXPECT_EQ(net_err({platform::http::ErrorKind::timeout, "t"}).code, ErrorCode::timeout);
    EXPECT_EQ(net_err({platform::http::ErrorKind::connect, "refused"}),
              AppError::make(ErrorCode::network, "No se ha podido contactar con Twilio: refused"));
}

TEST(TwilioRules, SidsMasksAddressesAndVoiceConfigs) {
    // A valid SID is "AC" and exactly 32 hex digits in either case. The refused ones have 31
    // digits, 33 digits, the prefix of a call, a "g" as last digit, and nothing at all.
    EXPECT_TRUE(valid_account_sid("AC0123456789abcdef0123456789ABCDEF"));
    for (const char* bad : {"AC0123456789abcdef0123456789abcde", "AC0123456789abcdef0123456789abcdef0",
                            "CA0123456789abcdef0123456789abcdef", "AC0123456789abcdef0123456789abcdeg", ""})
        EXPECT_FALSE(valid_account_sid(bad)) << bad;
    // The mask keeps the first four and the last four characters around an ellipsis. With eight
    // characters those two ends are already the whole text, so it comes back unchanged.
    EXPECT_EQ(mask_sid("AC0123456789abcdef0123456789abcdef"), "AC01\u2026cdef");
    EXPECT_EQ(mask_sid("12345678"), "12345678");

    Net net;
    TwilioApi api(*net.http, "http://127.0.0.1:1///", "AC1", "t");
    // All three trailing slashes of the base are dropped, otherwise the path would start with
    // empty segments. Nothing is sent here; only the address is built.
    EXPECT_EQ(api.account_url(".json"), "http://127.0.0.1:1/2010-04-01/Accounts/AC1.json");

    // Gaps in what Twilio reports are filled in: the empty voice method becomes POST and the
    // absent status callback becomes an empty string, while the GET given for the status callback
    // is kept. Filled this way, two configurations can be compared field by field.
    RawNumber bound{"PN1", "+40700000101", {}, "https://old/voice", "", {}, "GET", "AP1", {}, {}};
    EXPECT_EQ(VoiceConfig::of(bound), (VoiceConfig{"https://old/voice", "POST", "", "GET", "AP1", ""}));
    EXPECT_EQ(VoiceConfig::vortell("https://x.example"),
              (VoiceConfig{"https://x.example/twilio/voice", "POST", "https://x.example/twilio/status", "POST", "", ""}));
    // A remembered configuration is stored in the settings in this form, so renaming a key would
    // make entries already stored unreadable or incomplete.
    EXPECT_EQ(json::to_text(VoiceConfig::empty()),
              R"({"voice_url":"","voice_method":"POST","status_callback":"","status_callback_method":"POST",)"
              R"("voice_application_sid":"","trunk_sid":""})");
    // The application and trunk may be absent from stored text and then read as empty, but the
    // addresses and methods are required: voice_url alone is refused.
    auto read = json::from_text<VoiceConfig>(
        R"({"voice_url":"u","voice_method":"POST","status_callback":"s","status_callback_method":"POST"})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->trunk_sid, "");
    EXPECT_FALSE(json::from_text<VoiceConfig>(R"({"voice_url":"u"})"));
}

TEST(TwilioRules, Base64IsCanonical) {
    // The bytes FF FE are sixteen bits, cut into 111111, 111111 and 1110, the last filled up with
    // two zero bits to 111000. That gives "/", "/" and "4", then one "=" as padding.
    EXPECT_EQ(base64::encode("\xff\xfe"), "//4=");
    EXPECT_EQ(base64::decode("//4="), std::optional<std::string>("\xff\xfe"));
    // One refusal for each way to stray from the canonical form: padding left out, "5" instead of
    // "4" so that a filler bit is set, the URL alphabet, text after the padding, and a blank
    // inside.
    for (const char* bad : {"//4", "//5=", "-_4=", "//4=x", "/ /4="}) EXPECT_EQ(base64::decode(bad), std::nullopt) << bad;
    EXPECT_EQ(base64::decode(""), std::optional<std::string>(""));
}

// ---- the stored account -------------------------------------------------------------------------

TEST(TwilioAccount, StoredNeedsBothTheSidAndTheToken) {
    English en;
    Net net;
    Store store;
    // stored() separates two outcomes: having no account is a success holding an empty optional,
    // while a failed lookup is an error. require() turns the empty optional into the
    // not_connected() error.
    auto none = TwilioApi::stored(*store.db, store.secrets, *net.http);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(TwilioApi::require(*store.db, store.secrets, *net.http).error(), not_connected());

    store.set_raw(kAccountSidKey, "");
    EXPECT_FALSE(*TwilioApi::stored(*store.db, store.secrets, *net.http)) << "an empty SID";
    store.set_raw(kAccountSidKey, std::string(kSid));
    EXPECT_FALSE(*TwilioApi::stored(*store.db, store.secrets, *net.http)) << "no token";

    // connect() writes the SID to the settings and the token to the secrets, the two places that
    // are read together here.
    store.connect();
    auto api = TwilioApi::require(*store.db, store.secrets, *net.http);
    ASSERT_TRUE(api) << api.error();
    EXPECT_EQ(api->account_sid(), kSid);
    EXPECT_EQ(api->base(), kDefaultRestBase) << "never a stored base address";

    store.set_raw("twilio.api_base", "http://127.0.0.1:9");
    EXPECT_EQ(TwilioApi::require(*store.db, store.secrets, *net.http)->base(), kDefaultRestBase)
        << "a base address in the settings would carry the credentials elsewhere";

    // A locked secret store has to surface as an error; read as "no token" it would tell the user
    // to connect an account that is already connected. The lookup goes through a Secrets object
    // made after the fault was set.
    store.backend->set_fault([](auto, auto) { return AppError::make(ErrorCode::secrets, "locked"); });
    secrets::Secrets fresh(store.backend);
    EXPECT_EQ(TwilioApi::stored(*store.db, fresh, *net.http).error().code, ErrorCode::secrets);
}

// ---- on the wire --------------------------------------------------------------------------------

class TwilioWire : public ::testing::Test {
protected:
    // The slash added to the server's address has to disappear again in the client, or the targets
    // compared with account_path() would begin with two slashes.
    TwilioApi api(const FakeServer& server) const {
        return TwilioApi(*net.http, server.base_url() + "/", std::string(kSid), std::string(kToken));
    }
    std::string account_path(const std::string& suffix) const {
        return "/2010-04-01/Accounts/" + std::string(kSid) + suffix;
    }

    English en;
    // The clients made by api() are built on this object's HTTP client. As a fixture member it
    // outlives them, since they are locals of the test bodies.
    Net net;
};

TEST_F(TwilioWire, CallControlSendsBasicCredentialsAndOrderedForms) {
    // Every request gets the same answer, an object with a sid but no phone number. That is enough
    // for the two call requests and too little for set_voice().
    FakeServer server([](const RecordedRequest&) { return Reply::json(200, R"({"sid":"CA1"})"); });
    auto client = api(server);
    ASSERT_TRUE(net.run([&] { return client.complete_call(std::string(kCallSid)); }));
    const std::string twiml = R"(<?xml version="1.0"?><Response><Dial>+40700000999</Dial></Response>)";
    ASSERT_TRUE(net.run([&] { return client.update_call_twiml(std::string(kCallSid), twiml); }));
    // The form is sent before its answer turns out to be unreadable as a number, so this failure
    // still counts as the third request below.
    ASSERT_TRUE(net.run([&] {
        return client.set_voice("PN1", VoiceConfig{"https://x/twilio/voice", "POST", "https://x/twilio/status", "POST",
                                                   "", ""});
    }).error().code == ErrorCode::provider) << "the answer is not a number: the voice form's own message";

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "POST");
        // Basic credentials are the base64 of the SID, a colon and the token, sent with each
        // request.
        EXPECT_EQ(r.headers.at("authorization"), "Basic " + base64::encode(std::string(kSid) + ":" + std::string(kToken)));
        EXPECT_EQ(r.headers.at("content-type"), "application/x-www-form-urlencoded");
    }
    EXPECT_EQ(requests[0].target, account_path("/Calls/" + std::string(kCallSid) + ".json"));
    EXPECT_EQ(requests[0].body, "Status=completed");
    // The body is decoded before the comparison, so the test does not depend on how blanks are
    // escaped. The plus in +40700000999 has to survive: sent unescaped in a form it would be read
    // as a blank.
    EXPECT_EQ(parse_form(requests[1].body), std::optional<Params>(Params{{"Twiml", twiml}}));
    EXPECT_EQ(requests[2].target, account_path("/IncomingPhoneNumbers/PN1.json"));
    // The whole text is compared, which fixes the order of the fields too. Empty fields are sent
    // rather than left out, because Twilio keeps the old value of a field missing from the form,
    // and an application or trunk would stay bound.
    EXPECT_EQ(requests[2].body,
              "VoiceUrl=https%3A%2F%2Fx%2Ftwilio%2Fvoice&VoiceMethod=POST&StatusCallback=https%3A%2F%2Fx%2Ftwilio%2Fstatus"
              "&StatusCallbackMethod=POST&VoiceApplicationSid=&TrunkSid=");
}

TEST_F(TwilioWire, IdentifiersCannotLeaveTheirPathSegment) {
    FakeServer server([](const RecordedRequest&) { return Reply::json(200, "{}"); });
    auto client = api(server);
    (void)net.run([&] { return client.complete_call("../IncomingPhoneNumbers/PN1"); });
    // The slashes arrive as %2F, so the whole identifier remains one segment below /Calls/.
    // Unescaped, the ".." would climb out of it and address a phone number instead.
    EXPECT_EQ(server.requests().at(0).target, account_path("/Calls/..%2FIncomingPhoneNumbers%2FPN1.json"));
}

TEST_F(TwilioWire, AnswersAreReadOrRefused) {
    std::atomic<int> which{0};
    // The replies are used up in this order, one for each request, so the calls below must keep
    // the same order. A sixth request would run past the list and make at() throw.
    std::vector<Reply> replies{empty(200), empty(200), Reply::json(200, "  \n"), empty(404), Reply::json(500, "{}")};
    FakeServer server([&](const RecordedRequest&) { return replies.at(which++); });
    auto client = api(server);

    // A read has to deliver something: an empty 200 is an error here, although the same answer to
    // a form, tested next, is accepted.
    auto got = net.run([&] { return client.get_value(server.base_url() + "/x", "Lista"); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, ErrorCode::provider);
    EXPECT_TRUE(got.error().message.starts_with("Lista: unexpected Twilio response: ")) << got.error().message;
    auto posted = net.run([&] { return client.post_form(server.base_url() + "/x", FormFields{{"a", "1"}}, "L"); });
    ASSERT_TRUE(posted) << posted.error();
    EXPECT_TRUE(posted->is_null()) << "an empty answer to a form is JSON null";
    posted = net.run([&] { return client.post_form(server.base_url() + "/x", FormFields{}, "L"); });
    ASSERT_TRUE(posted);
    EXPECT_TRUE(posted->is_null()) << "a blank one too";
    // A 404 on delete counts as success, since the resource is gone either way; the 500 that
    // follows is still reported.
    EXPECT_TRUE(net.run([&] { return client.del(server.base_url() + "/gone", "L"); })) << "already gone";
    EXPECT_EQ(net.run([&] { return client.del(server.base_url() + "/x", "L"); }).error().code, ErrorCode::provider);
}

TEST_F(TwilioWire, AccountCheck) {
    // The handler reads this string anew for each request, so assigning it sets the answer to the
    // next fetch_account().
    std::string body;
    FakeServer server([&](const RecordedRequest&) { return Reply::json(200, body); });
    auto client = api(server);
    body = R"({"friendly_name":"Shop","status":"active"})";
    // The result is the account's friendly name. It is optional, so a null name on an active
    // account is a success without a value.
    EXPECT_EQ(net.run([&] { return client.fetch_account(); }).value(), std::optional<std::string>("Shop"));
    body = R"({"friendly_name":null})";
    EXPECT_EQ(net.run([&] { return client.fetch_account(); }).value(), std::nullopt) << "no status counts as active";
    body = R"({"status":"suspended"})";
    EXPECT_EQ(net.run([&] { return client.fetch_account(); }).error(),
              suspended_error("status: suspended"));
    body = R"({"status":"Active"})";
    EXPECT_EQ(net.run([&] { return client.fetch_account(); }).error().code, ErrorCode::no_credit)
        << "the status word is compared exactly";
    // A status of the wrong type makes the answer unreadable, which is a provider error and not a
    // suspended account.
    body = R"({"status":5})";
    EXPECT_EQ(net.run([&] { return client.fetch_account(); }).error().code, ErrorCode::provider);
    EXPECT_EQ(server.requests().at(0).target, account_path(".json"));
}

TEST_F(TwilioWire, NumberListFollowsPagesUnderTheApiOnly) {
    std::atomic<int> served{0};
    std::string mode = "two pages";
    FakeServer server([&](const RecordedRequest& r) {
        // n counts the requests served. It tells the first page from the second and later shows
        // how far the endless list was followed.
        const int n = served++;
        if (mode == "two pages") {
            // The next page is given as a path without a host, so the client has to put its own
            // base in front. The target already holds ?PageSize=1000, hence the "&" before Page=1.
            if (n == 0)
                return Reply::json(200, R"({"incoming_phone_numbers":[)" + number_json("PN1") + "," +
                                            number_json("PN2", R"(,"capabilities":{"voice":true})") +
                                            R"(],"next_page_uri":")" + r.target + R"(&Page=1"})");
            return Reply::json(200, R"({"incoming_phone_numbers":[)" + number_json("PN3") + R"(],"next_page_uri":""})");
        }
        // The page names a successor each time and holds no list of numbers, which the client
        // takes as an empty page.
        if (mode == "endless") return Reply::json(200, R"({"next_page_uri":"/more"})");
        return Reply::json(200, R"({"incoming_phone_numbers":[],"next_page_uri":"@127.0.0.2/steal"})");
    });
    auto client = api(server);
    auto numbers = net.run([&] { return client.list_numbers(); });
    ASSERT_TRUE(numbers) << numbers.error();
    ASSERT_EQ(numbers->size(), 3u);
    EXPECT_EQ((*numbers)[1].sid, "PN2");
    // A capability missing from the answer reads as false: {"voice":true} gives true and false.
    EXPECT_EQ((*numbers)[1].capabilities, (std::optional<NumberCapabilities>(NumberCapabilities{true, false})));
    EXPECT_EQ(server.requests().at(0).target, account_path("/IncomingPhoneNumbers.json?PageSize=1000"));
    EXPECT_EQ(server.requests().at(1).target, account_path("/IncomingPhoneNumbers.json?PageSize=1000&Page=1"));

    mode = "endless";
    // The count starts again, so that it equals the pages fetched in this mode alone.
    served = 0;
    auto endless = net.run([&] { return client.list_numbers(); });
    ASSERT_TRUE(endless);
    // At the page limit the client stops and returns what it has; an endless list is not an error.
    EXPECT_EQ(served.load(), kMaxPages);

    // The handler knows no such mode and falls through to its last answer, the next page on
    // another host.
    mode = "elsewhere";
    auto refused = net.run([&] { return client.list_numbers(); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::provider) << "a next page outside the API is never fetched";
}

TEST_F(TwilioWire, TransportFailuresAndRedirects) {
    // The test relies on nothing listening on port 1, so the connection is refused and there is no
    // HTTP status to classify.
    auto gone = TwilioApi(*net.http, "http://127.0.0.1:1", "AC1", "t");
    auto refused = net.run([&] { return gone.complete_call(std::string(kCallSid)); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::network);
    EXPECT_TRUE(refused.error().message.starts_with("Couldn't reach Twilio: ")) << refused.error().message;

    FakeServer elsewhere([](const RecordedRequest&) { return Reply::json(200, "{}"); });
    FakeServer server([&](const RecordedRequest&) {
        // 307 asks for the same method and body at the new address, so a client that followed it
        // would post the form again on the other server.
        Reply r = empty(307);
        r.headers = {{"Location", elsewhere.base_url() + "/take"}};
        return r;
    });
    auto client = api(server);
    auto moved = net.run([&] { return client.complete_call(std::string(kCallSid)); });
    ASSERT_FALSE(moved);
    // The redirect is handled like any other unexpected status and becomes a provider error.
    EXPECT_EQ(moved.error().code, ErrorCode::provider);
    EXPECT_EQ(elsewhere.request_count(), 0u) << "the credentials never follow a redirect";
}

// ---- binding ------------------------------------------------------------------------------------

class TwilioBinding : public TwilioWire {
protected:
    // A GET returns the number as the test has set it in current; any other request is answered
    // with fail_set, or with PN1 when that is 0. The answer is PN1 even for a form sent to PN2, as
    // the tests need only a readable number there.
    void SetUp() override {
        server = std::make_unique<FakeServer>([this](const RecordedRequest& r) {
            std::lock_guard lock(mu);
            if (r.method == "GET") return Reply::json(200, current);
            if (fail_set) return Reply::json(fail_set, R"({"message":"nope"})");
            return Reply::json(200, number_json("PN1"));
        });
    }
    // An empty optional means that nothing is stored for PN1. A failing database would instead
    // throw in value().
    std::optional<VoiceConfig> remembered() {
        return store.db->with([](db::Conn& c) { return db::settings::get_raw<VoiceConfig>(c, prev_voice_key("PN1")); })
            .value();
    }
    // Binding may read the number before it writes, so the GETs are left out and the indexes count
    // just the forms sent.
    std::vector<RecordedRequest> posts() {
        std::vector<RecordedRequest> out;
        for (auto& r : server->requests())
            if (r.method == "POST") out.push_back(r);
        return out;
    }

    std::mutex mu;
    std::string current;  // the number as Twilio has it now
    // 0 lets forms succeed; any other value is the HTTP status they fail with.
    int fail_set = 0;
    Store store;
    // The handler uses the members above through this. Being declared last, the server is
    // destroyed first, while they still exist.
    std::unique_ptr<FakeServer> server;
};

TEST_F(TwilioBinding, RemembersOnlyWhatAnApplicationOrTrunkDrove) {
    auto client = api(*server);
    current = number_json("PN1", R"(,"voice_url":"https://owner/voice","voice_method":"GET")");
    net.run([&] { return remember_binding(*store.db, client, "PN1"); });
    EXPECT_EQ(remembered(), std::nullopt) << "a plain voice address is the import's to keep";

    // The trunk is what makes this worth remembering: the same voice address without one was
    // skipped above. The missing voice method is stored as POST.
    current = number_json("PN1", R"(,"voice_url":"https://owner/voice","trunk_sid":"TK1")");
    net.run([&] { return remember_binding(*store.db, client, "PN1"); });
    EXPECT_EQ(remembered(), (std::optional<VoiceConfig>(VoiceConfig{"https://owner/voice", "POST", "", "POST", "", "TK1"})));

    current = number_json("PN1", R"(,"voice_url":"https://x/twilio/voice","trunk_sid":"TK2","voice_application_sid":"AP9")");
    net.run([&] { return remember_binding(*store.db, client, "PN1"); });
    EXPECT_EQ(remembered(), (std::optional<VoiceConfig>(VoiceConfig{"https://owner/voice", "POST", "", "POST", "AP9", "TK2"})))
        << "the first address stays, the application and trunk follow";

    FakeServer down([](const RecordedRequest&) { return Reply::json(500, "{}"); });
    auto broken = api(down);
    net.run([&] { return remember_binding(*store.db, broken, "PN1"); });
    EXPECT_EQ(remembered()->trunk_sid, "TK2") << "a failed read records nothing and reports nothing";
}

TEST_F(TwilioBinding, GivingBackRestoresOrEmpties) {
    auto client = api(*server);
    ASSERT_TRUE(net.run([&] { return give_back(*store.db, client, "PN1"); }));
    // The host differs from any address in use here, but the path /twilio/voice marks it as a
    // webhook of the application. Restoring it would send calls to an old address, so the number
    // is emptied instead.
    store.set_raw(prev_voice_key("PN1"), json::to_value(VoiceConfig{"https://old.example/twilio/voice", "POST", "",
                                                                     "POST", "", ""}));
    ASSERT_TRUE(net.run([&] { return give_back(*store.db, client, "PN1"); }));
    // This one belongs to the owner and has to come back with its application.
    store.set_raw(prev_voice_key("PN1"), json::to_value(VoiceConfig{"https://owner/voice", "GET", "", "POST", "AP1", ""}));
    ASSERT_TRUE(net.run([&] { return give_back(*store.db, client, "PN1"); }));
    const auto sent = posts();
    ASSERT_EQ(sent.size(), 3u);
    const std::string empty_form = form_body(FormFields{{"VoiceUrl", ""},
                                                        {"VoiceMethod", "POST"},
                                                        {"StatusCallback", ""},
                                                        {"StatusCallbackMethod", "POST"},
                                                        {"VoiceApplicationSid", ""},
                                                        {"TrunkSid", ""}});
    EXPECT_EQ(sent[0].body, empty_form) << "nothing remembered";
    EXPECT_EQ(sent[1].body, empty_form) << "what was remembered pointed at an application's own webhook";
    // Index 4 is the fifth field of the form, after the two addresses and their methods.
    EXPECT_EQ(parse_form(sent[2].body)->at(4), (std::pair<std::string, std::string>{"VoiceApplicationSid", "AP1"}));

    fail_set = 404;
    EXPECT_TRUE(net.run([&] { return give_back(*store.db, client, "PN1"); })) << "the number already left the account";
    // Unlike the 404, a server error leaves the number as it was, so the caller has to hear of it.
    fail_set = 500;
    EXPECT_FALSE(net.run([&] { return give_back(*store.db, client, "PN1"); }));
}

TEST_F(TwilioBinding, BindingSetsTheStatusThatFollows) {
    auto client = api(*server);
    current = number_json("PN1");
    store.add_agent("a1", "Ana");
    const std::string lone = store.add_number("PN1", "+40700000101");
    const std::string staffed = store.add_number("PN2", "+40700000102", "a1");
    // The row is read again on each call, because bind_number() leaves its result in the database
    // and a number fetched earlier would still show the old status.
    auto number = [&](const std::string& id) {
        return store.db->with([&](db::Conn& c) { return db::numbers::get(c, id); }).value();
    };
    ASSERT_TRUE(net.run([&] { return bind_number(*store.db, client, number(lone), "https://pub.example"); }));
    // A number without an agent ends as unassigned even though Twilio accepted the form; the same
    // success with an agent gives active.
    EXPECT_EQ(number(lone).status, models::NumberStatus::unassigned);
    EXPECT_EQ(parse_form(posts().back().body)->at(0).second, "https://pub.example/twilio/voice");
    fail_set = 400;
    auto failed = net.run([&] { return bind_number(*store.db, client, number(staffed), "https://pub.example"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "The number: Twilio returned an error: nope");
    // The failure is both returned and written to the row, so the status shows it after the call
    // is over.
    EXPECT_EQ(number(staffed).status, models::NumberStatus::error);
    // A later success replaces the error status, so nothing has to be reset before trying again.
    fail_set = 0;
    ASSERT_TRUE(net.run([&] { return bind_number(*store.db, client, number(staffed), "https://pub.example"); }));
    EXPECT_EQ(number(staffed).status, models::NumberStatus::active);
}

}  // namespace
}  // namespace vortell::telephony::twilio
