// The voice and status webhooks as Twilio calls them: requests signed by Twilio's own function
// (the npm `twilio` package) are accepted; forged, replayed (also after a restart) and wrongly
// addressed ones are refused;
// the routing decision answers with the right TwiML; a finished call ends its session.
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "secrets/accounts.h"
#include "telephony/twilio/rest.h"
#include "telephony/twilio/twilio_support.h"
#include "telephony/twilio/twiml.h"
#include "telephony/twilio/webhooks.h"

namespace vortell::telephony::twilio {
namespace {

using namespace test;

using test::kBase;
using test::kLine;
constexpr std::string_view kCaller = "+40722000111";

// Runs the real webhook object against an in-memory store and a fake call engine. Requests are
// signed by Twilio's own function, so the signature check is measured against an independent
// implementation. Notifications and alerts are collected in vectors for the tests to read.
class TwilioHooks : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // null `hooks`.
        ASSERT_TRUE(Oracle::available()) << "run scripts/bootstrap: tests/peers/twilio-oracle needs its npm packages";
        store.connect();
        settings.public_url = std::string(kBase);
        // The settings callback copies `settings` when it is called, so a test can change the
        // public address or switch answering off after the webhooks are built.
        hooks = std::make_unique<TwilioWebhooks>(TwilioEnv{
            .db = store.db,
            .secrets = store.secrets,
            .http = {},
            .settings = [this] { return settings; },
            .sessions = sessions,
            .notify_error = [this](std::string title, std::string body) { notes.emplace_back(title, body); },
            .alert = [this](const AppError& e, bool forwarded) { alerts.emplace_back(e, forwarded); },
        });
    }

    // The order of the fields matters: tests replace the call status by position, as `form[4]`.
    // Fields added or moved before it would make them overwrite something else.
    static Params call_form(std::string_view to = kLine, std::string_view sid = kCallSid) {
        return {{"AccountSid", std::string(kSid)}, {"CallSid", std::string(sid)}, {"From", std::string(kCaller)},
                {"To", std::string(to)},           {"CallStatus", "ringing"},    {"Direction", "inbound"}};
    }

    // A request as Twilio sends it: the form, its content type and the signature of `signed_url`.
    static WebhookRequest request(std::string target, const Params& form, std::string signed_url,
                                  std::string_view token = kToken) {
        WebhookRequest r;
        r.target = std::move(target);
        r.body = form_body(form);
        // Tests edit these headers by position: Host is 0, Content-Type is 1 and the signature is
        // last. Host holds the local address on purpose, unlike the public one that was signed, so
        // a check built on Host would fail the valid requests.
        r.headers = {{"Host", "127.0.0.1:8787"},
                     {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                     {"X-Twilio-Signature", Oracle::sign(token, signed_url, form)}};
        return r;
    }
    // `base` changes only the address that is signed; the request target stays the same.
    static WebhookRequest voice_request(const Params& form, std::string_view base = kBase) {
        return request("/twilio/voice", form, std::string(base) + "/twilio/voice");
    }
    static WebhookRequest status_request(const Params& form) {
        return request("/twilio/status", form, std::string(kBase) + "/twilio/status");
    }
    static WebhookAnswer xml(std::string doc) { return {200, std::string(kTwimlContentType), std::move(doc)}; }

    Store store;
    models::Settings settings;
    std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
    std::vector<std::pair<std::string, std::string>> notes;
    std::vector<std::pair<AppError, bool>> alerts;
    // Declared last and so destroyed first, while the store, the settings and the vectors its
    // callbacks reach through `this` still exist.
    std::unique_ptr<TwilioWebhooks> hooks;
};

TEST_F(TwilioHooks, SignedCallStartsTheSessionAndConnectsItsStream) {
    store.add_agent("a1", "Ana", false, "+40733000999");
    store.add_number("PN1", std::string(kLine), "a1");
    Params form = call_form();
    // Added before the request is built, because the signature covers every form field.
    form.emplace_back("ForwardedFrom", "+40744000555");
    const WebhookAnswer answer = hooks->voice(voice_request(form));

    ASSERT_EQ(sessions->starts.size(), 1u) << answer.body;
    const auto& start = sessions->starts[0];
    EXPECT_EQ(start.agent.id, "a1");
    EXPECT_EQ(start.caller, std::optional<std::string>(kCaller));
    EXPECT_EQ(start.called, kLine);
    EXPECT_EQ(start.forwarded_from, std::optional<std::string>("+40744000555"));
    // 32 random-looking hex digits leave 8 characters for the id. Only the first 32 are checked
    // for their alphabet.
    ASSERT_EQ(start.token.size(), 40u);
    EXPECT_EQ(start.token.substr(0, 32).find_first_not_of("0123456789abcdef"), std::string::npos)
        << "32 hex digits, then a short id";
    // The token in the answer must be the one the session was started with: it is what ties the
    // media stream Twilio opens later to this call. The https public address becomes wss here.
    EXPECT_EQ(answer, xml(twiml_connect_stream("wss://pub.example/twilio/stream",
                                               {{"token", start.token}, {"call_id", "call1"}})));
    EXPECT_EQ(hooks->call_map().sid_of("call1"), std::optional<std::string>(kCallSid));
    // The stream side finds the call by the same token, and gets the call's SID and the transfer
    // number stored with agent a1.
    auto pending = hooks->pending_streams().take(start.token);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->call_sid, kCallSid);
    EXPECT_EQ(pending->transfer_number, std::optional<std::string>("+40733000999"));
}

TEST_F(TwilioHooks, RefusesWhatTwilioDidNotSignForThisAddress) {
    store.add_agent("a1", "Ana");
    store.add_number("PN1", std::string(kLine), "a1");
    const Params form = call_form();
    const WebhookAnswer bad = {403, "text/plain; charset=utf-8", std::string(kBadSignatureBody)};
    struct Case {
        const char* what;
        WebhookRequest request;
    };
    WebhookRequest forged = voice_request(form);
    // Everything but the signature stays valid; `back()` is the signature header.
    forged.headers.back().second = Oracle::sign("another-token", std::string(kBase) + "/twilio/voice", form);
    WebhookRequest unsigned_request = voice_request(form);
    unsigned_request.headers.pop_back();
    // The token is right and the signature matches the Host sent, so this passes only if the
    // address is taken from the request instead of the settings.
    WebhookRequest via_host = request("/twilio/voice", form, "https://evil.example/twilio/voice");
    via_host.headers[0] = {"Host", "evil.example"};
    WebhookRequest via_forwarded = request("/twilio/voice", form, "https://evil.example/twilio/voice");
    via_forwarded.headers.push_back({"X-Forwarded-Host", "evil.example"});
    via_forwarded.headers.push_back({"X-Forwarded-Proto", "https"});
    WebhookRequest tampered = voice_request(form);
    // Appended after signing, so the body no longer matches a signature that was correct for the
    // original fields.
    tampered.body += "&Extra=1";
    WebhookRequest other_path = request("/twilio/voice", form, std::string(kBase) + "/twilio/status");
    WebhookRequest control_chars = voice_request(form);
    control_chars.headers.back().second += "\x01";
    const std::vector<Case> cases{
        {"signed with another token", forged},
        {"no signature", unsigned_request},
        {"signed for the Host header's address", via_host},
        {"signed for X-Forwarded-Host", via_forwarded},
        {"a field added after signing", tampered},
        {"signed for another route", other_path},
        {"a signature with a control character", control_chars},
    };
    // All these requests carry the same CallSid as the tunnel request below, which is accepted. A
    // refused request must therefore not use up its call id, or a forged one could block the real
    // call.
    for (const auto& c : cases) EXPECT_EQ(hooks->voice(c.request), bad) << c.what;
    EXPECT_TRUE(sessions->starts.empty());

    // Without a public address or a tunnel address there is no URL to compute the signature over,
    // so even a correctly signed request is refused.
    settings.public_url.reset();
    EXPECT_EQ(hooks->voice(voice_request(form)), bad) << "no public address: nothing can be checked";
    store.set_raw("twilio.tunnel_url", "https://tunnel.example");
    const WebhookAnswer via_tunnel = hooks->voice(voice_request(form, "https://tunnel.example"));
    ASSERT_EQ(sessions->starts.size(), 1u) << "the running tunnel's address";
    EXPECT_EQ(via_tunnel, xml(twiml_connect_stream("wss://tunnel.example/twilio/stream",
                                                   {{"token", sessions->starts[0].token}, {"call_id", "call1"}})));

    (void)store.secrets.remove(secrets::kTwilioAuthToken);
    // This request is signed for the old public address, yet the answer is the not-connected text:
    // a missing auth token is reported before the signature is compared. The new SID keeps the
    // replay rule out of it.
    EXPECT_EQ(hooks->voice(voice_request(call_form(kLine, "CA00000000000000000000000000000002"))),
              (WebhookAnswer{403, "text/plain; charset=utf-8", std::string(kNotConnectedBody)}));
}

TEST_F(TwilioHooks, AReplayedCallNeverStartsASecondSession) {
    store.add_agent("a1", "Ana");
    store.add_number("PN1", std::string(kLine), "a1");
    const WebhookRequest first = voice_request(call_form());
    EXPECT_EQ(hooks->voice(first).status, 200u);
    // The signature is still valid, as the same request is sent twice; it is the repeated CallSid
    // that gets it refused.
    EXPECT_EQ(hooks->voice(first), (WebhookAnswer{403, "text/plain; charset=utf-8", std::string(kRepeatedBody)}));
    EXPECT_EQ(sessions->starts.size(), 1u);
    EXPECT_EQ(hooks->voice(voice_request(call_form(kLine, "CA00000000000000000000000000000002"))).status, 200u)
        << "another call goes on";

    // After a restart (nothing kept in memory) the replay is still refused: the ids are stored.
    auto restarted = std::make_unique<TwilioWebhooks>(hooks->env());
    EXPECT_EQ(restarted->voice(first).status, 403u);
    // One start for the first call and one for the other call; neither replay added any.
    EXPECT_EQ(sessions->starts.size(), 2u);
}

TEST_F(TwilioHooks, RoutingDecidesTheAnswer) {
    store.add_agent("a1", "Ana");
    store.add_agent("p1", "Paula", true);
    store.add_number("PN1", "+40700000101", "a1");
    store.add_number("PN2", "+40700000102", std::nullopt, "+40700000999");
    store.add_number("PN3", "+40700000103", "p1");
    int n = 0;
    // Each request needs its own SID, or the replay rule would refuse it before routing. The
    // number is zero-padded to 32 digits, so n = 1 gives "CA", 31 zeros and a 1.
    auto sid = [&] { return fmt::format("CA{:032}", ++n); };
    EXPECT_EQ(hooks->voice(voice_request(call_form("+40799999999", sid()))), xml(twiml_reject())) << "not imported";
    EXPECT_EQ(hooks->voice(voice_request(call_form("+40700000102", sid()))), xml(twiml_dial("+40700000999")))
        << "no agent: the fallback number";
    EXPECT_EQ(hooks->voice(voice_request(call_form("+40700000103", sid()))), xml(twiml_reject()))
        << "a paused agent without fallback";
    // To is present but empty, and `form_value` returns the empty string for it, so the webhook
    // has to treat empty like absent before it looks at Called.
    Params called_only = call_form("", sid());
    called_only.emplace_back("Called", "+40700000101");
    EXPECT_EQ(hooks->voice(voice_request(called_only)).body.find("<Connect>") != std::string::npos, true)
        << "an empty To: the Called field";
    // The number has an active agent, so the switch alone causes this reject.
    settings.auto_answer = false;
    EXPECT_EQ(hooks->voice(voice_request(call_form("+40700000101", sid()))), xml(twiml_reject())) << "calls off";
    // Only the call routed through Called reached the engine; dialled and rejected calls start no
    // session.
    EXPECT_EQ(sessions->starts.size(), 1u);
}

TEST_F(TwilioHooks, ASessionThatCannotStartGoesToAFallback) {
    // The notification text is compared word for word below, so the language is fixed for this
    // test.
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    store.add_agent("a1", "Ana");
    store.add_number("PN1", "+40700000101", "a1", "+40700000999");
    store.add_number("PN2", "+40700000102", "a1");
    // The fake engine now fails every start with this error, so routing picks the agent and the
    // failure comes after it.
    sessions->refuse = AppError::make(ErrorCode::no_credit, "Out of credit at the model.");
    int n = 0;
    auto sid = [&] { return fmt::format("CA{:032}", ++n); };
    EXPECT_EQ(hooks->voice(voice_request(call_form("+40700000101", sid()))), xml(twiml_dial("+40700000999")));
    EXPECT_EQ(hooks->voice(voice_request(call_form("+40700000102", sid()))), xml(twiml_reject()));
    // The second number has no fallback of its own, so the same call that was rejected above now
    // goes to the alert phone.
    settings.alert_phone = "+40711111111";
    EXPECT_EQ(hooks->voice(voice_request(call_form("+40700000102", sid()))), xml(twiml_dial("+40711111111")));
    ASSERT_EQ(alerts.size(), 3u);
    EXPECT_EQ(alerts[0].first.code, ErrorCode::no_credit);
    // The flag tells whether the caller was passed on to someone. It follows the three answers:
    // dial, reject, dial.
    EXPECT_EQ((std::vector<bool>{alerts[0].second, alerts[1].second, alerts[2].second}),
              (std::vector<bool>{true, false, true}));
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[1], (std::pair<std::string, std::string>{
                            "Call not answered", "Ana couldn't answer +40700000102: Out of credit at the model."}));
    // A start that failed must leave no SID mapping behind, as there is no session for a later
    // status to end.
    EXPECT_EQ(hooks->call_map().size(), 0u);
}

TEST_F(TwilioHooks, BodiesThatAreNotFormsAreRefused) {
    WebhookRequest json = voice_request(call_form());
    json.headers[1].second = "application/json";
    EXPECT_EQ(hooks->voice(json).status, 415u);
    WebhookRequest broken = voice_request(call_form());
    // "%G1" is not a valid escape. The text is also added after signing, so 400 rather than 403
    // shows that the form is parsed before the signature is compared.
    broken.body += "&x=%G1";
    EXPECT_EQ(hooks->voice(broken).status, 400u);
    EXPECT_EQ(hooks->status_callback(json).status, 415u);
}

TEST_F(TwilioHooks, FinishedCallsEndTheirSessions) {
    store.add_agent("a1", "Ana");
    store.add_number("PN1", std::string(kLine), "a1");
    ASSERT_EQ(hooks->voice(voice_request(call_form())).status, 200u);
    // Holding the shared log keeps the events readable whatever happens to the session's entry.
    const auto log = sessions->live.at(0).log;
    const WebhookAnswer no_content{204, "", ""};
    // None of these ends the call. "Completed" is among them because the status is matched with
    // its exact case.
    for (const char* still : {"ringing", "in-progress", "Completed", ""}) {
        Params form = call_form();
        form[4] = {"CallStatus", still};
        EXPECT_EQ(hooks->status_callback(status_request(form)), no_content) << still;
    }
    EXPECT_TRUE(log->snapshot().empty());
    EXPECT_EQ(hooks->call_map().size(), 1u);

    Params forged = call_form();
    forged[4] = {"CallStatus", "completed"};
    WebhookRequest bad = status_request(forged);
    // Only the signature is wrong here. The same form is sent again below, correctly signed, and
    // then ends the call.
    bad.headers.back().second = Oracle::sign("other", std::string(kBase) + "/twilio/status", forged);
    EXPECT_EQ(hooks->status_callback(bad).status, 403u);
    EXPECT_TRUE(log->snapshot().empty()) << "a forged status cannot hang a call up";

    // The session is told of the hang-up and the SID mapping goes away, which is what makes a
    // repeated status harmless: it gets the same 204 but finds no call to end.
    EXPECT_EQ(hooks->status_callback(status_request(forged)), no_content);
    EXPECT_EQ(log->snapshot(), (std::vector<std::string>{"caller_hangup"}));
    EXPECT_EQ(hooks->call_map().size(), 0u);
    EXPECT_EQ(hooks->status_callback(status_request(forged)), no_content) << "again: nothing left to end";
    EXPECT_EQ(log->snapshot().size(), 1u);

    for (const char* over : {"busy", "failed", "no-answer", "canceled"}) {
        Params form = call_form(kLine, "CA00000000000000000000000000000009");
        // The mapping is inserted by hand, since no voice request was made for this SID. Each
        // round must remove it again, so the size check covers every final status separately.
        hooks->call_map().insert("CA00000000000000000000000000000009", "call1");
        form[4] = {"CallStatus", over};
        EXPECT_EQ(hooks->status_callback(status_request(form)), no_content);
        EXPECT_EQ(hooks->call_map().size(), 0u) << over;
    }
}

TEST(TwilioHookRules, SocketBaseFormsAndTokens) {
    EXPECT_EQ(socket_base("https://pub.example"), "wss://pub.example");
    EXPECT_EQ(socket_base("http://127.0.0.1:8787"), "ws://127.0.0.1:8787");
    // A repeated scheme is stripped completely, so the result has exactly one ws prefix.
    EXPECT_EQ(socket_base("http://http://x"), "ws://x");
    EXPECT_NE(new_stream_token(), new_stream_token());
    // Order and repeated names are kept. "+" decodes to a space and "%21" to "!", the empty piece
    // between the two ampersands is skipped, and a name without "=" gets an empty value.
    EXPECT_EQ(parse_form("a=1&b=x+y%21&&c&a=2"),
              std::optional<Params>(Params{{"a", "1"}, {"b", "x y!"}, {"c", ""}, {"a", "2"}}));
    // An escape cut short fails the whole form instead of being kept as text.
    EXPECT_EQ(parse_form("a=%4"), std::nullopt);
    // The first field of that name wins even when it is empty; a later value does not replace it.
    EXPECT_EQ(form_value(Params{{"To", ""}, {"To", "x"}}, "To"), std::optional<std::string>(""));
}

}  // namespace
}  // namespace vortell::telephony::twilio
