// The ChatGPT account against a fake account service and a fake model service on 127.0.0.1: the
// sign-in driven by a browser step (the authorisation page redirects to the application's
// loopback listener with code and state), a forged state, a refused code, the refresh and its
// failures, the sign-out, and a streamed reply through the registry's client.
#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/i18n.h"
#include "providers/chatgpt/account.h"
#include "providers/chatgpt/login_impl.h"
#include "providers/chatgpt_fake.h"
#include "providers/registry.h"
#include "providers/run_support.h"
#include "providers/stage_config.h"
#include "secrets/memory_backend.h"
#include "wait.h"

namespace vortell::providers::chatgpt {
namespace {

namespace asio = boost::asio;
using secrets::MemoryBackend;
using testing::FakeChatGpt;
using testing::Reply;

// Runs the account object over real HTTP on loopback, with an in-memory keyring and a clock that
// moves only when a test moves it. A test stores an account or calls start(), which records the
// address a browser would open; browse() then follows it, and wait_for() rereads the status after
// each notice. Checks look at three places: the status, the stored entries, and the requests the
// fake received. Replies and faults must be set before the step that meets them, since scripted
// replies are used up in order. ChatGptReplyTest adds the registry and its chat client on top.
constexpr std::int64_t kNowMs = 1'700'000'000'000;

// Each test gets its own account object, fake service and empty keyring. The notifier and
// wait_for() share the notice count under mu; opened holds just the latest address, so a test that
// needs an earlier one must copy it.
class ChatGptAccountTest : public ::testing::Test {
protected:
    ChatGptAccountTest() {
        // The account's texts are made on the runtime's threads too: the process-wide language.
        i18n::set_app_lang(i18n::UiLanguage::en);
        AuthOptions o;
        // The clock is read through the fixture at each call, so changing now_ms moves time for an
        // account object that already exists.
        o.wall_ms = [this] { return now_ms.load(); };
        // Pauses of 0, 1 and 1 ms keep the retried revocation in the sign-out test from taking
        // real time.
        o.revoke_pauses = {std::chrono::milliseconds(0), std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
        auth = ChatGptAuth::create(o);
        auth->set_notifier([this] {
            // Counting under the lock means a notice cannot slip in between wait_for()'s check of
            // the count and its going to sleep.
            std::lock_guard lock(mu);
            ++notices;
            cv.notify_all();
        });
        // The fake counts in seconds: 1'700'000'000'000 ms becomes 1'700'000'000 s. Both clocks
        // must agree for the expiry checks to be exact.
        fake.now_s = kNowMs / 1000;
    }
    // The language is process-wide, so it is set to Romanian again for tests that run afterwards
    // in the same process.
    ~ChatGptAccountTest() override { i18n::set_app_lang(i18n::UiLanguage::ro); }

    // Both service addresses point at the one fake, so requests_to() sees all the account's
    // traffic and tells it apart by path.
    Cx cx() { return Cx{vault, fake.base_url(), fake.base_url(), *env.client}; }

    // The status once it satisfies `pred`, looked at again after each notice (a bounded wait).
    ChatGptStatus wait_for(std::function<bool(const ChatGptStatus&)> pred) {
        const auto deadline = std::chrono::steady_clock::now() + vortell::test::kEventually;
        std::unique_lock lock(mu);
        for (;;) {
            // The count is taken before the status is read. If it is 3 and a fourth notice arrives
            // during the read, the wait below sees 4 != 3 and loops at once instead of sleeping
            // through the change.
            const int seen = notices;
            // The status is read without mu, so the notifier can take the lock meanwhile.
            lock.unlock();
            auto s = auth->status(vault);
            lock.lock();
            if (pred(s)) return s;
            // On a timeout the last status is returned, not a failure; the caller's own
            // expectations then show what it was stuck at.
            if (!cv.wait_until(lock, deadline, [&] { return notices != seen; })) return s;
        }
    }

    // Waits (bounded) until nothing listens at `url` any more: the attempt closes its listener
    // on its own thread once it ended.
    bool until_refused(const std::string& url) {
        // Status 0 means that the request could not be sent. An HTTP error such as 400 still
        // counts as listening.
        return vortell::test::eventually([&] { return browse(url).first == 0; });
    }

    // The owner's browser: opens the address and follows redirects, as a browser does.
    std::pair<std::uint16_t, std::string> browse(const std::string& url) {
        // The pair starts as {0, ""} and keeps those values when sending fails; until_refused()
        // depends on that 0.
        std::pair<std::uint16_t, std::string> out;
        env.run([&]() -> asio::awaitable<void> {
            http::Request req{.method = http::Method::get, .url = url};
            auto sent = co_await env.client->send(std::move(req));
            if (!sent) co_return;
            // The page is read up to 1 MiB (1 << 20 bytes); a failed read gives an empty text but
            // keeps the status.
            auto body = co_await sent.response->read_all(1 << 20);
            out = {sent.response->status(), body.data.value_or("")};
        });
        return out;
    }

    ChatGptStatus start(LoginMode mode) {
        ChatGptStatus out;
        env.run([&]() -> asio::awaitable<void> {
            // Stands in for launching a browser: it keeps the address and reports success, so the
            // test decides when, or whether, the page is visited.
            UrlOpener open = [this](const std::string& url) -> Result<void> {
                opened = url;
                return {};
            };
            // A named local lives in the coroutine frame, so the context stays valid while
            // login_start is suspended.
            const Cx c = cx();
            auto starting = auth->login_start(c, mode, std::move(open));
            auto s = co_await std::move(starting);
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a success.
            EXPECT_TRUE(s) << s.error().message;
            if (s) out = *s;
        });
        return out;
    }

    // ASSERT macros need a void function and leave only this helper, so a test would carry on
    // after a failed store. Passing nullopt for c stores an account without credentials.
    void store_account(const Registration& r, const std::optional<Creds>& c) {
        ASSERT_TRUE(auth->save_registration(vault, r));
        ASSERT_TRUE(auth->store_creds(vault, c));
    }

    // nullopt means that the entry is absent, which is how tests prove that something was never
    // stored or was deleted.
    std::optional<std::string> stored(std::string_view account) { return vault.get(account).value(); }

    testing::ProviderEnvForTests env;
    FakeChatGpt fake;
    // Kept beside the vault so that tests can inject faults later. It must be declared before
    // vault, because members are initialised in declaration order.
    std::shared_ptr<MemoryBackend> backend = std::make_shared<MemoryBackend>();
    secrets::Secrets vault{backend};
    std::atomic<std::int64_t> now_ms{kNowMs};
    std::shared_ptr<ChatGptAuth> auth;
    std::mutex mu;
    std::condition_variable cv;
    int notices = 0;
    std::string opened;
};

const Registration kAccountA{"client-A", "user-A", "a@example.com", "plus", true, std::nullopt};
// Only the expiry varies, since it decides whether access_token() hands out at-A or refreshes
// first.
Creds creds_a(std::int64_t expires_at) { return Creds{"at-A", "rt-A", expires_at, {"openid"}, kNowMs, std::nullopt}; }

TEST_F(ChatGptAccountTest, SignInThroughTheBrowserStoresTheAccount) {
    const auto started = start(LoginMode::standard);
    EXPECT_EQ(started.state, ChatGptState::pending);
    EXPECT_EQ(started.login_url, opened);
    EXPECT_EQ(started.message, std::nullopt);

    // The authorisation request of a first sign-in, in its order.
    const auto query = testing::form_pairs(opened.substr(opened.find('?') + 1));
    std::vector<std::string> keys;
    for (const auto& [k, v] : query) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "response_type", "redirect_uri", "scope", "resource", "state",
                                              "nonce", "code_challenge", "code_challenge_method", "ext_agent_host_id",
                                              "agent_name_hint"}));
    auto q = testing::form_map(opened.substr(opened.find('?') + 1));
    // No client is stored yet, so the request goes out with this general name; the exchange
    // further down already uses client-issued-1.
    EXPECT_EQ(q["client_id"], "dynamic_agent_client");
    EXPECT_EQ(q["scope"], "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct");
    // The port is picked at run time, so only the two ends of the address can be compared.
    EXPECT_TRUE(q["redirect_uri"].starts_with("http://127.0.0.1:") && q["redirect_uri"].ends_with("/auth/callback"));
    EXPECT_TRUE(q["ext_agent_host_id"].starts_with("urn:uuid:"));
    // The host identifier is stored when the attempt starts, before any account exists.
    EXPECT_EQ(stored(kHostIdAccount), q["ext_agent_host_id"]);

    // The browser: the page redirects back to the application's listener.
    const auto [status, page] = browse(opened);
    EXPECT_EQ(status, 200);
    EXPECT_NE(page.find("<h1>Done</h1>"), std::string::npos);

    // The page reaching the browser does not prove that the attempt has ended, so the state is
    // waited for.
    const auto s = wait_for([](const ChatGptStatus& s) { return s.state != ChatGptState::pending; });
    EXPECT_EQ(s.state, ChatGptState::connected);
    EXPECT_EQ(s.email, "ana@example.com");
    EXPECT_EQ(s.plan, "plus");
    EXPECT_EQ(s.session_expires_at, kNowMs + kSessionLifetimeMs);
    EXPECT_EQ(s.login_url, std::nullopt);
    EXPECT_EQ(s.message, std::nullopt);
    // Compared as text, so the order of the members and the explicit null are part of the stored
    // format.
    EXPECT_EQ(stored(kRegistrationAccount),
              R"({"client_id":"client-issued-1","sub":"user-1","email":"ana@example.com","plan":"plus","plan_usage":true,)"
              R"("reconnect":null})");
    const auto creds = json::from_text<Creds>(*stored(kCredsAccount)).value();
    EXPECT_EQ(creds.access_token, "at-1");
    EXPECT_EQ(creds.refresh_token, "rt-1");
    EXPECT_EQ(creds.expires_at, kNowMs + 3'600'000);

    // The code exchange, with the verifier of the challenge the browser carried.
    const auto exchange = fake.requests_to("/api/accounts/oauth/token");
    ASSERT_EQ(exchange.size(), 1u);
    const auto form = testing::form_pairs(exchange[0].body);
    ASSERT_EQ(form.size(), 6u);
    EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
    EXPECT_EQ(form[1].second, "client-issued-1");
    EXPECT_EQ(form[2].second, "the-code");
    // The browser carried only the challenge; the verifier appears first in this exchange and must
    // hash to that same challenge.
    EXPECT_EQ(challenge_of(form[3].second), q["code_challenge"]);
    // OAuth wants the same redirect address in both steps, and here that includes the port.
    EXPECT_EQ(form[4].second, q["redirect_uri"]);
    EXPECT_EQ(form[5], (std::pair<std::string, std::string>{"resource", "https://api.openai.com/v1"}));

    // The listener is gone with the attempt.
    EXPECT_TRUE(until_refused(q["redirect_uri"] + "?code=x&state=" + q["state"]));
}

TEST_F(ChatGptAccountTest, AForgedStateEndsTheAttemptAndKeepsTheAccount) {
    // An hour of validity is left, so the account counts as connected again once the failed
    // attempt is over.
    store_account(kAccountA, creds_a(kNowMs + 3'600'000));
    fake.state_override = "forged";
    start(LoginMode::standard);
    auto q = testing::form_map(opened.substr(opened.find('?') + 1));
    // A standard sign-in with a stored account reuses its client and hints at its address, unlike
    // the first sign-in above.
    EXPECT_EQ(q["client_id"], "client-A");
    EXPECT_EQ(q["login_hint"], "a@example.com");
    // count() is used because q[...] would create the missing key and return an empty string.
    EXPECT_EQ(q.count("agent_name_hint"), 0u);

    const auto [status, page] = browse(opened);
    EXPECT_EQ(status, 400);
    EXPECT_NE(page.find("Connection rejected"), std::string::npos);
    const auto s = wait_for([](const ChatGptStatus& s) { return s.state != ChatGptState::pending; });
    EXPECT_EQ(s.state, ChatGptState::connected);
    EXPECT_EQ(s.message, "The response from the browser doesn't match the connection attempt (different state). For "
                         "security, the connection was stopped; try again.");
    // The state is compared before the code is used, so a mismatch never reaches the token
    // endpoint.
    EXPECT_TRUE(fake.requests_to("/api/accounts/oauth/token").empty());
    EXPECT_EQ(stored(kRegistrationAccount), json::to_text(kAccountA));
}

TEST_F(ChatGptAccountTest, ARefusedCodeLeavesTheEarlierAccountAsItWas) {
    // Another account, with a new registration: the issued client must not replace the stored one
    // when the sign-in then fails.
    store_account(kAccountA, creds_a(kNowMs + 3'600'000));
    // Queued before browse(), because following the redirect is what triggers the exchange that
    // takes this reply.
    fake.token_script.push_back(Reply::json(400, R"({"error":"invalid_grant","error_description":"code used"})"));
    start(LoginMode::new_account);
    // new_account ignores the stored client-A and asks for a new registration.
    EXPECT_EQ(testing::form_map(opened.substr(opened.find('?') + 1))["client_id"], "dynamic_agent_client");
    browse(opened);
    const auto s = wait_for([](const ChatGptStatus& s) { return s.state != ChatGptState::pending; });
    EXPECT_EQ(s.message, "OpenAI refused to complete the connection (invalid_grant). The code expired or was already "
                         "used; start connecting again. Details: code used");
    EXPECT_EQ(stored(kRegistrationAccount), json::to_text(kAccountA));
    EXPECT_EQ(stored(kCredsAccount), json::to_text(creds_a(kNowMs + 3'600'000)));
    EXPECT_EQ(s.state, ChatGptState::connected);
}

TEST_F(ChatGptAccountTest, AKeyringThatRefusesTheAccountStoresNothingOfIt) {
    start(LoginMode::standard);  // the host identifier is written here
    // Only writes fail. Reads keep working, so the status can still be determined and the entries
    // looked up.
    backend->set_fault([](MemoryBackend::Op op, std::string_view) -> std::optional<AppError> {
        if (op == MemoryBackend::Op::set) return AppError::make(ErrorCode::secrets, "locked");
        return std::nullopt;
    });
    browse(opened);
    const auto s = wait_for([](const ChatGptStatus& s) { return s.state != ChatGptState::pending; });
    backend->set_fault(nullptr);
    EXPECT_EQ(s.state, ChatGptState::signed_out);
    EXPECT_EQ(s.message, "locked");
    EXPECT_EQ(stored(kRegistrationAccount), std::nullopt);
    EXPECT_EQ(stored(kCredsAccount), std::nullopt);
}

TEST_F(ChatGptAccountTest, CancelAndReplaceEndTheListener) {
    start(LoginMode::standard);
    // Copied because the next start() overwrites opened.
    const auto first = opened;
    const auto first_redirect = testing::form_map(first.substr(first.find('?') + 1))["redirect_uri"];
    start(LoginMode::standard);  // replaces the first attempt
    EXPECT_TRUE(until_refused(first_redirect + "?code=x"));  // nothing listens there any more
    EXPECT_TRUE(auth->cancel_login());
    const auto s = auth->status(vault);
    // No account was ever stored, so ending the attempt leads to signed_out and not back to
    // connected.
    EXPECT_EQ(s.state, ChatGptState::signed_out);
    EXPECT_EQ(s.message, "Connection cancelled.");
    // The first call already ended the attempt, so there is nothing left to cancel.
    EXPECT_FALSE(auth->cancel_login());
}

TEST_F(ChatGptAccountTest, RefreshesBeforeExpiryOnceForConcurrentCallers) {
    // Exactly on the limit: with 180 000 ms left the token is still used, and with one millisecond
    // less it is renewed.
    store_account(kAccountA, creds_a(kNowMs + 180'000));
    std::string token;
    const Cx c = cx();
    env.run([&]() -> asio::awaitable<void> {
        auto t = co_await auth->access_token(c);
        token = t.value_or("");
    });
    EXPECT_EQ(token, "at-A");  // 180 s before expiry: used as it is
    EXPECT_TRUE(fake.requests_to("/api/accounts/oauth/token").empty());

    now_ms += 1;  // 179 999 ms before expiry
    auto ex = env.rt.executor();
    // Both callers find the token due for renewal, and both get at-1 from a single request. Two
    // requests would present rt-A twice, although the first one already replaces it with rt-1.
    auto one = asio::co_spawn(ex, auth->access_token(c), asio::use_future);
    auto two = asio::co_spawn(ex, auth->access_token(c), asio::use_future);
    EXPECT_EQ(one.get().value(), "at-1");
    EXPECT_EQ(two.get().value(), "at-1");
    const auto posts = fake.requests_to("/api/accounts/oauth/token");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(testing::form_pairs(posts[0].body),
              (std::vector<std::pair<std::string, std::string>>{{"grant_type", "refresh_token"},
                                                                {"client_id", "client-A"},
                                                                {"refresh_token", "rt-A"},
                                                                {"resource", "https://api.openai.com/v1"}}));
    const auto renewed = json::from_text<Creds>(*stored(kCredsAccount)).value();
    EXPECT_EQ(renewed.refresh_token, "rt-1");
    // The issue time is the moment of the renewal, one millisecond after the start, not the time
    // carried by the old set.
    EXPECT_EQ(renewed.issued_at, kNowMs + 1);
}

TEST_F(ChatGptAccountTest, AnExpiredRefreshTokenSignsTheAccountOut) {
    store_account(kAccountA, creds_a(kNowMs - 1));
    fake.token_script.push_back(Reply::json(400, R"({"error":"refresh_token_expired"})"));
    const Cx c = cx();
    // Only a starting value: the coroutine overwrites it, and the code and message checks below
    // tell the real failure from this one.
    Result<std::string> token = fail(AppError{});
    env.run([&]() -> asio::awaitable<void> { token = co_await auth->access_token(c); });
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().code, ErrorCode::unauthorized);
    const std::string expired = "The ChatGPT session expired or was revoked. Reconnect with ChatGPT in Cloud providers.";
    EXPECT_EQ(token.error().message, expired);
    const auto s = auth->status(vault);
    // The credentials are deleted but the registration stays and holds the reason, which sets this
    // state apart from a plain signed_out.
    EXPECT_EQ(s.state, ChatGptState::reconnect_required);
    EXPECT_EQ(s.message, expired);
    EXPECT_EQ(stored(kCredsAccount), std::nullopt);
    EXPECT_GE(notices, 1);
    // The reason is kept as what it says: read after a switch to Romanian, it is Romanian, and
    // the stored registration carries the sentences themselves (a backup shows them).
    {
        i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
        EXPECT_EQ(auth->status(vault).message,
                  "Sesiunea ChatGPT a expirat sau a fost revocată. Reconectează-te cu ChatGPT în Furnizori cloud.");
    }
    EXPECT_NE(stored(kRegistrationAccount).value().find(expired), std::string::npos);
    // A reason stored by an earlier version is shown as it was written.
    Registration earlier = kAccountA;
    earlier.reconnect = "Reconnect, please.";
    ASSERT_TRUE(auth->save_registration(vault, earlier));
    {
        i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
        EXPECT_EQ(auth->status(vault).message, "Reconnect, please.");
    }
    // Other refusals keep the credentials; a server error is not a reconnection.
    store_account(kAccountA, creds_a(kNowMs - 1));
    fake.token_script.push_back(Reply::json(400, R"({"error":"slow_down"})"));
    // The status outweighs the body: invalid_grant under a 503 is reported as an unavailable
    // provider, and the credentials survive.
    fake.token_script.push_back(Reply::json(503, R"({"error":"invalid_grant"})"));
    env.run([&]() -> asio::awaitable<void> { token = co_await auth->access_token(c); });
    EXPECT_EQ(token.error().message, "OpenAI refused to refresh the ChatGPT session (slow_down).");
    env.run([&]() -> asio::awaitable<void> { token = co_await auth->access_token(c); });
    EXPECT_EQ(token.error().code, ErrorCode::provider_unavailable);
    EXPECT_TRUE(stored(kCredsAccount));
}

TEST_F(ChatGptAccountTest, ARotatedSetTheKeyringRefusesIsReported) {
    store_account(kAccountA, creds_a(kNowMs - 1));
    // Writes fail while reads work, so the old set can be loaded and renewed but the new one
    // cannot be saved.
    backend->set_fault([](MemoryBackend::Op op, std::string_view) -> std::optional<AppError> {
        if (op == MemoryBackend::Op::set) return AppError::make(ErrorCode::secrets, "keyring locked");
        return std::nullopt;
    });
    const Cx c = cx();
    Result<std::string> token = fail(AppError{});
    env.run([&]() -> asio::awaitable<void> { token = co_await auth->access_token(c); });
    EXPECT_EQ(token.value_or(""), "at-1");  // the running process goes on with the new set
    auto s = auth->status(vault);
    ASSERT_TRUE(s.message);
    // The failed save does not fail the call; it shows up only as a warning in the status.
    EXPECT_TRUE(s.message->starts_with("The renewed ChatGPT session couldn't be saved in the keyring (keyring locked)."));
    EXPECT_GE(notices, 1);
    // Once the keyring takes a set again the warning goes.
    backend->set_fault(nullptr);
    env.run([&]() -> asio::awaitable<void> {
        // The caller names the token it wants replaced. at-1 is the current one, so a real renewal
        // follows and yields at-2, which can now be stored.
        auto refreshing = auth->refresh(c, "at-1");
        auto again = co_await std::move(refreshing);
        EXPECT_TRUE(again);
    });
    EXPECT_EQ(auth->status(vault).message, std::nullopt);
    EXPECT_EQ(json::from_text<Creds>(*stored(kCredsAccount)).value().access_token, "at-2");
}

TEST_F(ChatGptAccountTest, SignOutRevokesAndKeepsTheRegistration) {
    store_account(kAccountA, creds_a(kNowMs + 3'600'000));
    // The 503 is tried again and the 200 ends it, which makes the two requests counted below.
    fake.revoke_statuses = {503, 200};
    const Cx c = cx();
    env.run([&]() -> asio::awaitable<void> {
        auto out = co_await auth->logout(c);
        EXPECT_TRUE(out);
    });
    EXPECT_EQ(fake.requests_to("/api/accounts/oauth/revoke").size(), 2u);
    // The refresh token is the one revoked, not at-A.
    EXPECT_EQ(testing::form_pairs(fake.requests_to("/api/accounts/oauth/revoke")[0].body),
              (std::vector<std::pair<std::string, std::string>>{
                  {"token", "rt-A"}, {"token_type_hint", "refresh_token"}, {"client_id", "client-A"}}));
    auto s = auth->status(vault);
    EXPECT_EQ(s.state, ChatGptState::signed_out);
    EXPECT_TRUE(s.has_registration);
    EXPECT_EQ(s.message, std::nullopt);
    // Signing out also switches off the permission to use the plan in the registration that is
    // kept.
    EXPECT_EQ(json::from_text<Registration>(*stored(kRegistrationAccount)).value().plan_usage, false);

    // A refusal is tried once and only changes the message; discovery may name another address.
    store_account(kAccountA, creds_a(kNowMs + 3'600'000));
    fake.revoke_statuses = {400};
    fake.revocation_endpoint = fake.base_url() + "/other/revoke";
    env.run([&]() -> asio::awaitable<void> {
        auto out = co_await auth->logout(c);
        EXPECT_TRUE(out);
    });
    EXPECT_EQ(fake.requests_to("/other/revoke").size(), 1u);
    EXPECT_EQ(auth->status(vault).message, "You're disconnected locally, but OpenAI didn't confirm the revocation. You "
                                           "can also disconnect Vortell from ChatGPT → Settings.");
    // The credentials go even when the service does not confirm the revocation.
    EXPECT_EQ(stored(kCredsAccount), std::nullopt);
}

class ChatGptReplyTest : public ChatGptAccountTest {
protected:
    // Builds a new registry for each call. Addresses and account are set before llm(), which needs
    // them to make the client. One address ends in a slash, and the requests must still arrive at
    // /responses without a doubled one.
    std::shared_ptr<LlmProvider> client() {
        registry = std::make_shared<ProviderRegistry>(*env.client);
        registry->test_set_base_url("chatgpt_auth", fake.base_url());
        registry->test_set_base_url("chatgpt", fake.base_url() + "/");
        registry->set_chatgpt(auth);
        auto built = registry->llm(registry->env(vault, ""), test::cfg("chatgpt"));
        EXPECT_TRUE(built) << built.error().message;
        return built ? *built : nullptr;
    }
    // Runs one chat call to its end and returns all its items. If the stream cannot be opened the
    // list is empty and the error goes to failed, when given; errors inside an open stream arrive
    // as items.
    std::vector<LlmItem> reply(LlmRequest request, Result<void>* failed = nullptr) {
        auto llm = client();
        std::vector<LlmItem> items;
        env.run([&]() -> asio::awaitable<void> {
            auto asking = llm->chat_stream(std::move(request));
            auto stream = co_await std::move(asking);
            if (!stream) {
                if (failed) *failed = fail(stream.error());
                co_return;
            }
            auto collecting = testing::collect(std::move(*stream));
            items = co_await std::move(collecting);
        });
        return items;
    }
    // at() throws when fewer requests arrived, so a missing request fails the test instead of
    // reading past the end.
    json::Value body_of(std::size_t i) { return json::Value::parse(fake.requests_to("/responses").at(i).body); }
    std::shared_ptr<ProviderRegistry> registry;
};

TEST_F(ChatGptReplyTest, AStreamedReplyWithTheAccountsModelAndEffort) {
    store_account(kAccountA, creds_a(kNowMs + 3'600'000));
    LlmRequest req;
    req.messages = {ChatMessage::user("Salut")};
    // Set on purpose so that the body can be shown to leave it out.
    req.max_tokens = 100;
    auto items = reply(req);
    ASSERT_EQ(items.size(), 3u);  // text, the reply's items, done
    EXPECT_EQ(std::get<delta::Text>(items[0].value()).text, "Bună ziua!");
    EXPECT_TRUE(std::holds_alternative<delta::Done>(items.back().value()));
    const auto r = fake.requests_to("/responses").at(0);
    EXPECT_EQ(r.headers.at("authorization"), "Bearer at-A");
    EXPECT_EQ(r.headers.at("accept"), "text/event-stream");
    const auto body = body_of(0);
    // The request named no model, so this one was filled in. Its effort is low although
    // responses::reasoning_effort gives none for the same name.
    EXPECT_EQ(body["model"], "gpt-6-luna");
    EXPECT_EQ(body["reasoning"]["effort"], "low");
    EXPECT_FALSE(body.contains("max_output_tokens"));
    EXPECT_EQ(body["store"], false);
}

TEST_F(ChatGptReplyTest, AdaptsToRefusedToolsAndARejectedToken) {
    store_account(kAccountA, creds_a(kNowMs + 3'600'000));
    // Three requests follow from two scripted refusals: the first has tools at the top level and
    // gets the 400, the second has them in the input and gets the 401, and the third repeats with
    // a renewed token and meets the fake's normal reply.
    fake.responses_script.push_back(Reply::json(
        400, R"({"error":{"code":"subscription_sharing_unsupported_capability","param":"tools[0]"}})"));
    fake.responses_script.push_back(Reply::json(401, R"({"error":{"message":"expired"}})"));
    LlmRequest req;
    req.model = "gpt-6-luna";
    req.messages = {ChatMessage::user("Salut")};
    req.tools = {ToolSpec{"inchide_apelul", "Închide apelul", json::Value{{"type", "object"}}}};
    auto items = reply(req);
    ASSERT_FALSE(items.empty());
    EXPECT_TRUE(items.front());
    ASSERT_EQ(fake.requests_to("/responses").size(), 3u);
    EXPECT_TRUE(body_of(0).contains("tools"));
    EXPECT_FALSE(body_of(1).contains("tools"));
    EXPECT_EQ(body_of(1)["input"][0]["type"], "additional_tools");
    EXPECT_EQ(fake.requests_to("/responses")[2].headers.at("authorization"), "Bearer at-1");  // renewed once
}

TEST_F(ChatGptReplyTest, AFirstEventThatIsAnErrorFailsTheCall) {
    store_account(kAccountA, creds_a(kNowMs + 3'600'000));
    // The HTTP exchange itself succeeds; the refusal is the first event. The client must read that
    // event before handing over a stream, or the error would come as an item and failed would stay
    // untouched.
    fake.responses_script.push_back(Reply::sse(
        {"event: error\ndata: {\"type\":\"error\",\"code\":\"subscription_sharing_user_not_eligible\",\"message\":\"no\"}\n\n"}));
    LlmRequest req;
    req.model = "gpt-6-luna";
    req.messages = {ChatMessage::user("Salut")};
    // Starts as a success, so finding a failure later proves that reply() wrote it.
    Result<void> failed;
    auto items = reply(req, &failed);
    EXPECT_TRUE(items.empty());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, ErrorCode::unauthorized);
    EXPECT_TRUE(failed.error().message.starts_with("Your ChatGPT plan doesn't include using it in apps"));
}

TEST_F(ChatGptReplyTest, NoClientWhileTheAccountCannotBeUsed) {
    auto with_plan_off = kAccountA;
    with_plan_off.plan_usage = false;
    store_account(with_plan_off, creds_a(kNowMs + 3'600'000));
    registry = std::make_shared<ProviderRegistry>(*env.client);
    // No fake addresses are set, because the refusal is expected from llm() itself, before a
    // client exists.
    registry->set_chatgpt(auth);
    auto built = registry->llm(registry->env(vault, ""), test::cfg("chatgpt"));
    ASSERT_FALSE(built);
    // Being connected is not enough: with plan_usage off the account is treated like a provider
    // without a key.
    EXPECT_EQ(built.error().code, ErrorCode::missing_key);
    EXPECT_EQ(built.error().message, "The ChatGPT account is connected, but without permission to use the plan. Turn it "
                                     "on in Cloud providers → ChatGPT.");
}

}  // namespace
}  // namespace vortell::providers::chatgpt
