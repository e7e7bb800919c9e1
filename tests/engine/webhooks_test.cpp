/*
 * Checks payload, header and address building by calling those functions directly, and delivery by
 * posting to a FakeServer through a running runtime. The direct tests compare whole JSON strings
 * or exact pairs, so an extra member, another key order or a stray space fails them. The delivery
 * tests share a fixture that holds the runtime and the secret store, and turn each coroutine into
 * a blocking call, so requests reach the server one at a time and can be checked by index.
 */
#include "engine/finish/webhooks.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "platform/runtime/runtime.h"
#include "providers/fake_server.h"
#include "secrets/accounts.h"
#include "secrets/memory_backend.h"

namespace vortell::engine::webhooks {
namespace {

using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;

models::Call finished_call() {
    models::Call c;
    c.id = "AbC12345";
    c.agent_id = "ag1";
    c.agent_name = "Ana";
    c.source = models::CallSource::sip;
    c.from_number = "+40722123456";
    c.to_number = "+40311234567";
    c.status = models::CallStatus::resolved;
    c.outcome = models::CallOutcome::partial;
    c.outcome_reason = "a lipsit data";
    c.started_at = 1000;
    c.ended_at = 61000;
    c.duration_ms = 60000;
    c.cost_usd = 0.25;
    c.summary = "Clientul a cerut o programare.";
    c.extracted.push_back({"nume", "Nume", "Ion"});
    c.recording_path = "/rec/AbC12345.wav";
    return c;
}

TEST(WebhookPayload, SwitchesChooseTheMembersAndKeysAreSorted) {
    const models::Call call = finished_call();
    models::CallTurn turn;
    turn.role = models::TurnRole::caller;
    turn.text = "Bună";
    turn.at_ms = 1200;
    // The transcript comparison below lists three keys exactly, so this tool name would fail it if
    // turn metadata leaked into the payload.
    turn.meta.tool_name = "never sent";

    // With every switch off the call still has a summary, cost, recording and extracted data set,
    // so their absence from the string is the switches' doing. `error` and `forwarded_from` were
    // never set and still appear, as null.
    models::WebhookFields off{false, false, false, false, false, false};
    EXPECT_EQ(post_call_payload(call, {turn}, off, false).dump(),
              R"({"agent_id":"ag1","agent_name":"Ana","call_id":"AbC12345","direction":"inbound","ended_at":61000,)"
              R"("error":null,"event":"call.ended","forwarded_from":null,"from":"+40722123456","outcome":"partial",)"
              R"("source":"sip","started_at":1000,"status":"resolved","test":false,"to":"+40311234567"})");

    models::WebhookFields on{true, true, true, true, true, true};
    const json::Value all = post_call_payload(call, {turn}, on, true);
    EXPECT_EQ(all["test"], true);
    EXPECT_EQ(all["duration_ms"], 60000);
    EXPECT_EQ(all["cost_usd"], 0.25);
    EXPECT_EQ(all["summary"], "Clientul a cerut o programare.");
    EXPECT_EQ(all["outcome_reason"], "a lipsit data");
    EXPECT_EQ(all["recording_path"], "/rec/AbC12345.wav");
    EXPECT_EQ(all["extracted"].dump(), R"([{"key":"nume","label":"Nume","value":"Ion"}])");
    EXPECT_EQ(all["transcript"].dump(), R"([{"at_ms":1200,"role":"caller","text":"Bună"}])");

    // Absent values of switched-on members are null, never left out; a cost that is not finite
    // is null too.
    models::Call bare = call;
    bare.summary.reset();
    bare.outcome_reason.reset();
    // JSON has no notation for infinity, so the number cannot be written as it is.
    bare.cost_usd = std::numeric_limits<double>::infinity();
    bare.extracted.clear();
    const json::Value b = post_call_payload(bare, {}, on, false);
    EXPECT_TRUE(b["summary"].is_null());
    EXPECT_TRUE(b["outcome_reason"].is_null());
    EXPECT_TRUE(b["cost_usd"].is_null());
    EXPECT_EQ(b["extracted"].dump(), "[]");
    EXPECT_EQ(b["transcript"].dump(), "[]");
}

TEST(WebhookAuth, HeaderRule) {
    struct Case {
        const char* text;
        const char* name;
        const char* value;
    };
    // A colon alone does not make a header name: "Bearer" and "basic" before it are taken as
    // schemes, and "Token abc" contains a space, so those texts go whole under Authorization. An
    // empty name does the same, while an empty value is kept as in "X-Only:".
    const Case cases[] = {
        {"  X-Api-Key :  abc  ", "X-Api-Key", "abc"},
        {"Bearer: tok", "Authorization", "Bearer: tok"},
        {"Bearer tok", "Authorization", "Bearer tok"},
        {"basic:dXNlcjpw", "Authorization", "basic:dXNlcjpw"},
        {":value", "Authorization", ":value"},
        {"Token abc: def", "Authorization", "Token abc: def"},
        {"X-Only:", "X-Only", ""},
        {"plain", "Authorization", "plain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(auth_header(c.text), (std::pair<std::string, std::string>{c.name, c.value})) << c.text;
    }
}

TEST(WebhookAuth, OnlyTheAgentsOwnSecretAndOnlyOverHttpsOrLoopback) {
    auto backend = std::make_shared<secrets::MemoryBackend>();
    secrets::Secrets vault(backend);
    ASSERT_TRUE(vault.set(secrets::agent_webhook_auth_account("ag1"), "X-Key: s3cret"));
    // A second stored secret, so that a lookup under the wrong account would have something to
    // return.
    ASSERT_TRUE(vault.set("provider:openai", "sk-other"));

    const auto header = std::optional<std::pair<std::string, std::string>>({"X-Key", "s3cret"});
    EXPECT_EQ(auth_for(vault, "ag1", "https://crm.example/hook"), header);
    EXPECT_EQ(auth_for(vault, "ag1", "http://127.0.0.1:8080/hook"), header);
    EXPECT_EQ(auth_for(vault, "ag1", "http://localhost/hook"), header);
    // Plain http to another machine would show the secret to anyone on the way.
    EXPECT_EQ(auth_for(vault, "ag1", "http://crm.example/hook"), std::nullopt);
    // The host only begins with the loopback address; comparing prefixes instead of the whole host
    // would let the secret out here.
    EXPECT_EQ(auth_for(vault, "ag1", "http://127.0.0.1.evil.example/hook"), std::nullopt);
    // No stored agent, no secret: no header (another account is never read).
    EXPECT_EQ(auth_for(vault, std::nullopt, "https://crm.example/hook"), std::nullopt);
    EXPECT_EQ(auth_for(vault, "ag2", "https://crm.example/hook"), std::nullopt);
}

TEST(WebhookAddress, PreCallNumberIsEncodedEverywhere) {
    // Both placeholders are filled. The plus becomes %2B because many servers read a bare plus in
    // a query as a space, and the space becomes %20.
    EXPECT_EQ(pre_call_address("https://x/c?n={numar}&again={numar}", "+40 7"), "https://x/c?n=%2B40%207&again=%2B40%207");
    EXPECT_EQ(pre_call_address("https://x/c", "+407"), "https://x/c");
}

class Delivery : public ::testing::Test {
protected:
    void SetUp() override {
        rt.start();
        i18n::set_app_lang(i18n::UiLanguage::en);
        ASSERT_TRUE(vault.set(secrets::agent_webhook_auth_account("ag1"), "Bearer hook-1"));
    }
    // Members are destroyed in reverse order, the vault before the runtime, so the runtime is
    // stopped and joined here while the vault still exists. The language is a global setting and
    // is put back for the tests that follow.
    void TearDown() override {
        rt.stop();
        rt.join();
        i18n::set_app_lang(i18n::UiLanguage::ro);
    }
    // Spawns the delivery on the runtime and blocks the test thread until the completion handler
    // fulfils the promise. That wait also keeps `done`, captured by reference, in scope until the
    // result is set. The handler ignores the exception pointer, so a throwing coroutine would show
    // up as a default-constructed delivery.
    models::WebhookDelivery deliver(const std::string& url, std::optional<std::string> agent_id = "ag1",
                                    json::Value payload = json::Value{{"event", "call.ended"}}) {
        std::promise<models::WebhookDelivery> done;
        auto client = platform::http::Client::create(rt.executor());
        boost::asio::co_spawn(rt.executor(), deliver_post_call(vault, client, url, std::move(payload), agent_id),
                              [&](std::exception_ptr, models::WebhookDelivery d) { done.set_value(std::move(d)); });
        return done.get_future().get();
    }

    runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
    secrets::Secrets vault{std::make_shared<secrets::MemoryBackend>()};
};

TEST_F(Delivery, OutcomesAreRecordedAsTheReceiverAnswered) {
    FakeServer server([](const RecordedRequest& r) {
        if (r.target == "/ok") return Reply::json(204, "");
        if (r.target == "/moved") {
            Reply m = Reply::json(302, "");
            m.headers.push_back({"Location", "/ok"});
            return m;
        }
        // Any other path lands here, "/fail" included. The padding and the length exercise both
        // trimming and cutting of the recorded error.
        return Reply::json(500, "  " + std::string(1000, 'x') + "  ");
    });
    const auto ok = deliver(server.base_url() + "/ok");
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.status_code, 204);
    EXPECT_EQ(ok.error, std::nullopt);
    EXPECT_TRUE(ok.latency_ms.has_value());
    EXPECT_GT(ok.at, 0);
    ASSERT_EQ(server.request_count(), 1u);
    const auto first = server.requests()[0];
    EXPECT_EQ(first.method, "POST");
    // The stored secret has no colon, so the header rule sends it whole under Authorization.
    EXPECT_EQ(first.headers.at("authorization"), "Bearer hook-1");
    EXPECT_EQ(first.headers.at("content-type"), "application/json");
    EXPECT_EQ(first.body, R"({"event":"call.ended"})");

    const auto refused = deliver(server.base_url() + "/fail");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.status_code, 500);
    // Trimming comes before cutting: taking 200 characters first would leave two spaces and only
    // 198 of the x's.
    EXPECT_EQ(refused.error, "HTTP 500: " + std::string(200, 'x'));

    // A redirect is the answer: the call's data and the secret never go elsewhere.
    const auto moved = deliver(server.base_url() + "/moved");
    EXPECT_FALSE(moved.ok);
    EXPECT_EQ(moved.status_code, 302);
    // One request each for /ok, /fail and /moved. Following the redirect would have come back to
    // /ok on this same server and made it four.
    EXPECT_EQ(server.request_count(), 3u);

    // Text that is not UTF-8 (a carrier's caller header) goes out replaced, not thrown on.
    const auto odd = deliver(server.base_url() + "/ok", "ag1", json::Value{{"event", "call.ended"}, {"from", "\xff\xfe" "07"}});
    EXPECT_TRUE(odd.ok);
    ASSERT_EQ(server.request_count(), 4u);
    // Each of the two invalid bytes becomes its own U+FFFD, which is EF BF BD in UTF-8. The
    // literal is split before "07" because a hex escape would otherwise swallow those digits.
    EXPECT_EQ(server.requests()[3].body, "{\"event\":\"call.ended\",\"from\":\"\xEF\xBF\xBD\xEF\xBF\xBD" "07\"}");
}

TEST_F(Delivery, NoAnswerIsRecordedWithoutStatus) {
    // Relies on nothing listening on this loopback port, so the connection itself fails.
    const auto down = deliver("http://127.0.0.1:9/hook");
    EXPECT_FALSE(down.ok);
    // An empty status tells a receiver that never answered from one that answered with an error
    // code.
    EXPECT_EQ(down.status_code, std::nullopt);
    ASSERT_TRUE(down.error);
    EXPECT_EQ(down.error->find("127.0.0.1:9"), std::string::npos) << *down.error;
}

}  // namespace
}  // namespace vortell::engine::webhooks
