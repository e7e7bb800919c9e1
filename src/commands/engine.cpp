// The call engine's commands: the live calls (list, hang-up, listening in), the agent tests (voice
// and chat) and the webhook test; and the engine's side of the local server's two sockets.
//
// None of these commands waits for a session: they put a message in its inbox and return. None
// changes stored data itself, so none emits "data:changed"; the sessions' own events tell the
// window what happened.
#include "commands/engine.h"

#include <chrono>
#include <mutex>

#include "app/args.h"
#include "commands/call_setup.h"
#include "commands/commands.h"
#include "core/i18n.h"
#include "core/util.h"
#include "db/agents.h"
#include "engine/context.h"
#include "engine/live/monitor.h"
#include "engine/common/text_chars.h"
#include "engine/finish/webhooks.h"
#include "models/phone.h"
#include "providers/registry.h"
#include "server/local_server.h"

namespace vortell::commands {

namespace asio = boost::asio;

namespace http = platform::http;
using app::CommandContext;

// ---- records ------------------------------------------------------------------------------------

constexpr auto json_record(const TestStartRequest*) {
    using R = TestStartRequest;
    return json::record<R>("TestStartRequest", json::def("agent_id", &R::agent_id), json::def("draft", &R::draft),
                           json::def("speak", &R::speak), json::def("caller_number", &R::caller_number));
}
constexpr auto json_record(const MonitorListen*) {
    using M = MonitorListen;
    return json::record<M>("MonitorListen", json::req("call_id", &M::call_id), json::req("ws_url", &M::ws_url),
                           json::req("token", &M::token), json::req("sample_rate", &M::sample_rate),
                           json::req("channels", &M::channels));
}
constexpr auto json_record(const TestVoiceStarted*) {
    using T = TestVoiceStarted;
    return json::record<T>("TestVoiceStarted", json::req("session_id", &T::session_id), json::req("call_id", &T::call_id),
                           json::req("ws_url", &T::ws_url), json::req("token", &T::token),
                           json::req("sample_rate", &T::sample_rate));
}
constexpr auto json_record(const TestChatStarted*) {
    using T = TestChatStarted;
    return json::record<T>("TestChatStarted", json::req("session_id", &T::session_id), json::req("call_id", &T::call_id));
}
constexpr auto json_record(const WebhookTestResult*) {
    using W = WebhookTestResult;
    return json::record<W>("WebhookTestResult", json::req("ok", &W::ok), json::opt("status_code", &W::status_code),
                           json::req("latency_ms", &W::latency_ms), json::req("detail", &W::detail));
}

namespace {

// The four strings of a text stand in the order Romanian, English, Italian, Spanish; the place
// decides the language, so a new text must keep that order.
constexpr i18n::Text kServerDown{"Serverul local nu rulează; apelul nu poate fi ascultat.",
                                 "The local server isn't running; the call can't be listened to.",
                                 "Il server locale non è in esecuzione; non puoi ascoltare la chiamata.",
                                 "El servidor local no está en ejecución; no puedes escuchar la llamada."};
constexpr i18n::Text kNotListenable{
    "Apelul s-a încheiat sau nu e un apel telefonic (testele nu se ascultă).",
    "The call has ended or isn't a phone call (tests can't be listened to).",
    "La chiamata è terminata o non è una chiamata telefonica (le prove non si possono ascoltare).",
    "La llamada ha terminado o no es una llamada telefónica (las pruebas no se pueden escuchar)."};
constexpr i18n::Text kActiveCall{"Apelul activ", "The active call", "La chiamata attiva", "La llamada activa"};
constexpr i18n::Text kVoiceServerDown{"Serverul local nu rulează; testul vocal nu poate porni.",
                                      "The local server isn't running; the voice test can't start.",
                                      "Il server locale non è in esecuzione; la prova vocale non può partire.",
                                      "El servidor local no está en ejecución; la prueba de voz no puede empezar."};
constexpr i18n::Text kChooseAgent{"Alege agentul de testat.", "Choose the agent to test.", "Scegli l'agente da provare.",
                                  "Elige el agente que quieres probar."};
constexpr i18n::Text kWriteMessage{"Scrie un mesaj.", "Write a message.", "Scrivi un messaggio.", "Escribe un mensaje."};
constexpr i18n::Text kTheTest{"Testul", "The test", "La prova", "La prueba"};
constexpr i18n::Text kNoPreCallUrl{"Nu ai setat adresa webhook-ului „înainte de apel”.",
                                   "You haven't set the “before the call” webhook URL.",
                                   "Non hai impostato l'indirizzo del webhook «prima della chiamata».",
                                   "No has configurado la dirección del webhook «antes de la llamada»."};
constexpr i18n::Text kNoPostCallUrl{"Nu ai setat adresa webhook-ului „la final”.",
                                    "You haven't set the “at the end” webhook URL.",
                                    "Non hai impostato l'indirizzo del webhook «alla fine».",
                                    "No has configurado la dirección del webhook «al final»."};
constexpr i18n::Text kTestTimeout{"Serverul nu a răspuns la timp.", "The server didn't respond in time.",
                                  "Il server non ha risposto in tempo.", "El servidor no ha respondido a tiempo."};
constexpr i18n::Text kTestConnect{
    "Nu mă pot conecta la adresă. Verifică URL-ul și dacă serverul este pornit.",
    "Can't connect to the address. Check the URL and that the server is running.",
    "Impossibile collegarsi all'indirizzo. Controlla l'URL e che il server sia avviato.",
    "No se puede conectar con la dirección. Comprueba la URL y que el servidor esté en marcha."};
// The placeholder takes the HTTP client's own error message, which stays in whatever language the
// client wrote it. A translation that drops the braces would lose the cause.
constexpr i18n::Text kTestFailed{"Cererea a eșuat: {}", "The request failed: {}", "La richiesta non è riuscita: {}",
                                 "La solicitud ha fallado: {}"};
constexpr i18n::Text kNoContent{"Răspuns HTTP {} fără conținut.", "HTTP {} response with no content.",
                                "Risposta HTTP {} senza contenuto.", "Respuesta HTTP {} sin contenido."};

constexpr i18n::Text kEngineStarting{"Motorul de apeluri încă pornește.", "The call engine is still starting.",
                                     "Il motore delle chiamate si sta ancora avviando.",
                                     "El motor de llamadas todavía se está iniciando."};

// Told to the page in the answers of "call_monitor_listen" and "test_voice_start", so it has to
// match the samples that really travel over both sockets.
constexpr std::uint32_t kSampleRate = 16000;
constexpr std::size_t kDetailChars = 500;
// Stands in for a caller when the pre-call webhook is tested, since a test has no real call behind
// it.
constexpr std::string_view kSampleNumber = "+40700000000";

// The engine's context; start-up makes it before the window can ask for anything.
Result<std::shared_ptr<engine::EngineCtx>> engine_of(CommandContext& ctx) {
    // The commands that touch sessions or the monitor get the engine through here, so a request
    // that comes too early is answered with an error instead of reaching through a null pointer.
    if (!ctx.state.engine) return fail(AppError::make(ErrorCode::internal, std::string(kEngineStarting.get())));
    return ctx.state.engine;
}

// Gives the status of a running server or a ready-made failure. The server's own error text wins,
// because it can name the cause; `down` is the fallback that says what the user can't do right
// now.
Result<server::ServerStatus> running_server(app::AppState& state, const i18n::Text& down) {
    server::ServerStatus status;
    if (state.local_server) status = state.local_server->status();
    if (!status.running) return fail(AppError::make(ErrorCode::internal, status.error.value_or(std::string(down.get()))));
    return status;
}

std::string ws_url(std::uint16_t port, std::string_view path) { return fmt::format("ws://127.0.0.1:{}{}", port, path); }

// The agent a test will run. An empty `agent_id` marks a definition that belongs to no stored
// agent, even though `agent` is complete.
struct Resolved {
    std::optional<std::string> agent_id;
    models::AgentInput agent;
};

// Picks the definition to test. Without a draft the stored agent runs, and an id is required. With
// a draft the draft runs: under the stored agent's id when that agent can be loaded, otherwise
// with no id. Having neither a draft nor an id is invalid input.
Result<Resolved> resolve_agent(app::AppState& state, const TestStartRequest& request) {
    if (!request.draft) {
        if (!request.agent_id) return fail(AppError::make(ErrorCode::invalid_input, std::string(kChooseAgent.get())));
        // Here a failed load ends the command, since there is no draft to fall back on.
        auto stored = VT_TRY(state.db->with([&](db::Conn& c) { return db::agents::get(c, *request.agent_id); }));
        return Resolved{stored.id, std::move(stored.input)};
    }
    // The draft is normalized before the stored agent is looked up, so a draft that is refused
    // fails the request whether or not it names an agent.
    auto draft = VT_TRY(db::agents::normalize(*request.draft));
    if (!request.agent_id) return Resolved{std::nullopt, std::move(draft)};
    // The result is kept rather than passed on with VT_TRY, because a failed lookup must not stop
    // the test of a draft.
    auto stored = state.db->with([&](db::Conn& c) { return db::agents::get(c, *request.agent_id); });
    // An agent deleted meanwhile: the draft runs as an unsaved one (a call row cannot name an
    // agent that does not exist, and its vault secret went with it).
    if (!stored) return Resolved{std::nullopt, std::move(draft)};
    // The draft's own reference to the webhook secret is overwritten with the stored one, so a
    // test run under this agent's id uses the secret saved with the agent, whatever the editor
    // sent.
    draft.webhooks.auth_header_ref = stored->input.webhooks.auth_header_ref;
    return Resolved{request.agent_id, std::move(draft)};
}

// Turns an absent number, and one that normalizes to nothing, into the same "no caller", so the
// session start doesn't have to handle an empty string as a number.
std::optional<std::string> caller_of(const std::optional<std::string>& given) {
    if (!given) return std::nullopt;
    std::string n = phone::normalize_phone(*given);
    if (n.empty()) return std::nullopt;
    return n;
}

// Uses the steady clock, so a change of the system time during a request can't bend the result.
// Part milliseconds are cut off, not rounded: 1.9 ms gives 1.
std::uint32_t ms_since(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Sends one real request to the agent's webhook and reports how it went. A missing address, a
// failed connection or a bad status is a successful command whose result has `ok` false; the
// command itself fails just when the agent can't be loaded. `agent_id` is taken by value so that
// the coroutine keeps its own copy across its suspensions.
boost::asio::awaitable<Result<WebhookTestResult>> webhook_test(CommandContext& ctx, std::string agent_id,
                                                              WebhookKind kind) {
    auto& state = ctx.state;
    auto loaded = state.db->with([&](db::Conn& c) { return db::agents::get(c, agent_id); });
    if (!loaded) co_return fail(loaded.error());
    // `hooks` and `address` below are references into this object, so it has to stay alive and
    // unmoved while they are used.
    const models::Agent agent = std::move(*loaded);
    const auto& hooks = agent.input.webhooks;
    // Taken before the request is built, so the reported latency includes preparing it as well as
    // the network time.
    const auto start = std::chrono::steady_clock::now();
    const bool pre = kind == WebhookKind::pre_call;
    const auto& address = pre ? hooks.pre_call_url : hooks.post_call_url;
    // An address made of blanks counts as not set. Nothing is sent then, hence the empty status
    // and the latency of 0.
    if (!address || util::trim(*address).empty()) {
        co_return WebhookTestResult{false, std::nullopt, 0,
                                    std::string(pre ? kNoPreCallUrl.get() : kNoPostCallUrl.get())};
    }
    // A copy, because the pre-call branch changes the address and the request later takes it over,
    // while `agent` is const.
    std::string url = *address;
    std::string body;
    if (pre) {
        url = engine::webhooks::pre_call_address(std::move(url), kSampleNumber);
    } else {
        // The sample turns are made with the sample call's id, so both parts of the payload speak
        // of the same call. `hooks.fields` is the agent's own setting, so the receiver sees the
        // choice of fields saved for it.
        const models::Call call = engine::webhooks::sample_call(agent.id, agent.input.name);
        body = json::dump(engine::webhooks::post_call_payload(call, engine::webhooks::sample_turns(call.id), hooks.fields, true));
    }
    // Must come before the request is made: `url` is moved into it there, and the authorization is
    // looked up with the final address.
    auto auth = engine::webhooks::auth_for(state.secrets, agent.id, url);
    // The limits are the engine's webhook constants, one for each kind, not numbers chosen for the
    // test.
    const auto limit = pre ? engine::webhooks::kPreCallTimeout : engine::webhooks::kPostCallTimeout;
    http::Request request = engine::webhooks::request(pre ? http::Method::get : http::Method::post, std::move(url),
                                                      limit, auth);
    // The pre-call webhook is a GET that carries its data in the address, so it gets neither a
    // body nor a content type.
    if (!pre) {
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = std::move(body);
    }
    auto sent = co_await state.providers->client().send(std::move(request));
    if (!sent) {
        std::string detail;
        // The two failures a user can act on get a plain sentence of their own; the rest show the
        // client's message inside a general one.
        switch (sent.error.kind) {
            case http::ErrorKind::timeout: detail = std::string(kTestTimeout.get()); break;
            case http::ErrorKind::connect: detail = std::string(kTestConnect.get()); break;
            default: detail = i18n::format(kTestFailed, sent.error.message); break;
        }
        co_return WebhookTestResult{false, std::nullopt, ms_since(start), std::move(detail)};
    }
    const std::uint16_t status = sent.response->status();
    // The amount read is capped, so a server that answers with a huge or endless body can't fill
    // the memory.
    const std::string text = co_await engine::webhooks::read_capped(*sent.response, engine::webhooks::kBodyReadMax);
    // The blanks go first and the cut comes after, so leading blank lines don't use up the 500
    // characters.
    std::string detail = engine::text::first_chars(util::trim(text), kDetailChars);
    // A body of nothing but blanks also lands here, so the user sees the status instead of an
    // empty line.
    if (detail.empty()) detail = i18n::format(kNoContent, status);
    // Success means any status from 200 to 299: a 204 gives `ok` true with the "no content" text,
    // a 404 gives `ok` false but still carries its status and body. The time is taken after the
    // body was read, so a slow body counts in the latency.
    co_return WebhookTestResult{status >= 200 && status <= 299, status, ms_since(start), std::move(detail)};
}

// ---- the sockets' ports --------------------------------------------------------------------------

// A voice test's transport: the page behind the voice socket.
class VoiceTransport final : public engine::CallControl {
public:
    // Shares ownership of the link, so the link lives at least as long as the session holds this
    // transport.
    explicit VoiceTransport(std::shared_ptr<server::VoiceLink> link) : link_(std::move(link)) {}
    void send_audio(std::span<const std::int16_t> samples) override { link_->send_audio(samples); }
    void clear() override { link_->clear(); }
    void ended(models::CallStatus status, std::optional<std::string> error) override {
        link_->ended(status, std::move(error));
    }
    // A test has no phone line to hand over. `transfer` still answers with an error of its own, so
    // a caller that skips this question gets a failure and not silence.
    bool can_transfer() override { return false; }
    boost::asio::awaitable<Result<void>> transfer(std::string) override {
        co_return fail(engine::transfer_unavailable());
    }

private:
    std::shared_ptr<server::VoiceLink> link_;
};

// The other direction of a voice test: what the page sends becomes audio or a control message for
// the session. The returned booleans are the handle's own answers to whether it took the message.
class VoiceSessionOf final : public server::VoiceSession {
public:
    explicit VoiceSessionOf(engine::SessionHandle handle) : handle_(std::move(handle)) {}
    std::string call_id() const override { return handle_.call_id; }
    bool caller_audio(std::span<const std::int16_t> samples) override { return handle_.send_audio(samples); }
    bool playback_done() override { return handle_.send(engine::control::Drained{}); }
    // The same message and end reason as the "test_stop" command, so a test stopped from the page
    // ends like one stopped from the window.
    bool stop_test() override { return handle_.send(engine::control::Stop{models::EndReasonKind::test_stopped}); }
    bool attach(std::shared_ptr<server::VoiceLink> link) override {
        // Wraps the page's link in a transport and hands it to the session, which from then on
        // reaches the page through it.
        return handle_.send(engine::control::Attach{std::make_shared<VoiceTransport>(std::move(link))});
    }

private:
    engine::SessionHandle handle_;
};

// Lets the server find a test by the token that "test_voice_start" gave to the window. The
// registry is shared with the engine, so both see the same sessions.
class EngineVoiceSessions final : public server::VoiceSessions {
public:
    explicit EngineVoiceSessions(std::shared_ptr<engine::SessionRegistry> sessions) : sessions_(std::move(sessions)) {}
    std::unique_ptr<server::VoiceSession> take_by_token(std::string_view token) override {
        auto handle = sessions_->take_by_token(token);
        // Null tells the server that no session belongs to this token.
        if (!handle) return nullptr;
        return std::make_unique<VoiceSessionOf>(std::move(*handle));
    }

private:
    std::shared_ptr<engine::SessionRegistry> sessions_;
};

// One listener's subscription, seen through the server's interface. It owns the subscription, so
// dropping the feed drops the subscription too.
class HubFeed final : public server::MonitorFeed {
public:
    explicit HubFeed(std::unique_ptr<engine::monitor::Subscription> sub) : sub_(std::move(sub)) {}
    std::string call_id() const override { return sub_->call_id(); }
    boost::asio::awaitable<runtime::Outcome<server::MonitorFrame>> next() override {
        auto got = co_await sub_->next();
        // The outcome's error is passed on unchanged, so the server sees the same reason the hub
        // gave.
        if (!got) co_return std::unexpected(got.error());
        server::MonitorFrame f;
        // The kind is carried over by its number, not by its name, so both enumerations must list
        // their kinds in the same order.
        f.kind = static_cast<server::MonitorFrame::Kind>(got->kind);
        f.audio = std::move(got->audio);
        f.status = got->status;
        co_return f;
    }

private:
    std::unique_ptr<engine::monitor::Subscription> sub_;
};

// Turns a token from "call_monitor_listen" into a feed; a token the hub gives no subscription for
// yields null.
class HubSource final : public server::MonitorSource {
public:
    explicit HubSource(std::shared_ptr<engine::monitor::MonitorHub> hub) : hub_(std::move(hub)) {}
    std::unique_ptr<server::MonitorFeed> subscribe(std::string_view token) override {
        auto sub = hub_->subscribe(token);
        if (!sub) return nullptr;
        return std::make_unique<HubFeed>(std::move(sub));
    }

private:
    std::shared_ptr<engine::monitor::MonitorHub> hub_;
};

// Guards the conversion by number in `HubFeed::next`: the build stops when `ended` has a different
// number on the two sides. A kind added to one enumeration has to be added at the same place in
// the other.
static_assert(static_cast<int>(server::MonitorFrame::Kind::ended) == static_cast<int>(engine::monitor::Frame::Kind::ended));

}  // namespace

void connect_engine_to_server(app::AppState& state) {
    // Does nothing while either side is missing, so a call made too early connects nothing and has
    // to be repeated once both are there.
    if (!state.engine || !state.local_server) return;
    state.local_server->set_voice_sessions(std::make_shared<EngineVoiceSessions>(state.engine->sessions));
    // The engine holds its monitor under a more general type. When it is not a MonitorHub, the
    // live monitor stays unconnected while voice tests still work.
    if (auto hub = std::dynamic_pointer_cast<engine::monitor::MonitorHub>(state.engine->monitor)) {
        state.local_server->set_monitor_source(std::make_shared<HubSource>(std::move(hub)));
    }
}

// Adds the commands one after another to the registrar, whose collected result is handed back at
// the end; the registrations in between are not checked one by one.
Result<void> register_engine(app::Dispatcher& d) {
    app::Registrar reg(d);
    using app::arg;
    using app::typed;

    reg("active_calls", typed([](CommandContext& ctx) -> Result<std::vector<engine::ActiveCall>> {
                                 auto calls = VT_TRY(engine_of(ctx));
                                 return engine::list_active(*calls);
                             }));

    reg(
        "call_monitor_listen",
        typed(
            [](CommandContext& ctx, std::string call_id) -> Result<MonitorListen> {
                // Checked before a token is issued: without a running server there would be no
                // socket to use the token on.
                const auto status = VT_TRY(running_server(ctx.state, kServerDown));
                auto calls = VT_TRY(engine_of(ctx));
                auto hub = std::dynamic_pointer_cast<engine::monitor::MonitorHub>(calls->monitor);
                // A missing hub and a call the hub gives no token for end in the same "not found"
                // answer.
                std::optional<std::string> token = hub ? hub->issue_token(call_id) : std::nullopt;
                if (!token) return fail(AppError::make(ErrorCode::not_found, std::string(kNotListenable.get())));
                // The last value is the number of channels, so the page has to expect two-channel
                // audio here, unlike the voice test, whose answer names no channels.
                return MonitorListen{std::move(call_id), ws_url(status.port, "/local/monitor"), std::move(*token),
                                     kSampleRate, 2};
            },
            arg<std::string>("call_id")));

    reg(
        "call_hangup", typed(
                           [](CommandContext& ctx, std::string call_id) -> Result<void> {
                               auto calls = VT_TRY(engine_of(ctx));
                               auto handle = calls->sessions->by_call(call_id);
                               // The call can end between the lookup and the send, so a message
                               // that isn't taken is answered like a call that was not found.
                               if (!handle || !handle->send(engine::control::AppHangup{})) {
                                   return fail(AppError::not_found(kActiveCall.get()));
                               }
                               return {};
                           },
                           arg<std::string>("call_id")));

    reg(
        "test_stop", typed(
                         [](CommandContext& ctx, std::string session_id) -> Result<void> {
                             auto calls = VT_TRY(engine_of(ctx));
                             // Stopping a test that has already ended is no error: an unknown
                             // session, or one that no longer takes messages, still gives success,
                             // so the window may ask twice.
                             if (auto handle = calls->sessions->get(session_id)) {
                                 (void)handle->send(engine::control::Stop{models::EndReasonKind::test_stopped});
                             }
                             return {};
                         },
                         arg<std::string>("session_id")));

    reg(
        "test_chat_start",
        typed(
            [](CommandContext& ctx, TestStartRequest request) -> asio::awaitable<Result<TestChatStarted>> {
                auto resolved = resolve_agent(ctx.state, request);
                if (!resolved) co_return fail(std::move(resolved).error());
                auto calls = engine_of(ctx);
                if (!calls) co_return fail(std::move(calls).error());
                // Holds all it needs by value, because it runs inside `set_up_call`, possibly
                // after a suspension. The engine pointer is copied, not moved, since `**calls` is
                // still used below. The agent is moved out when it runs, so one run is all it is
                // good for.
                auto start = [calls = *calls, resolved = std::move(*resolved), speak = request.speak,
                              caller = caller_of(request.caller_number)]() mutable {
                    return engine::start_chat_as(calls, std::move(resolved.agent_id), std::move(resolved.agent), speak,
                                                 std::move(caller));
                };
                // The chat test hears no caller: it never waits for the speech model.
                auto started = co_await set_up_call(**calls, engine::CallerVoice::none, std::move(start));
                if (!started) co_return fail(std::move(started).error());
                // No address or token here: the chat goes on through "test_chat_send" with this
                // session id.
                co_return TestChatStarted{started->handle.id, started->handle.call_id};
            },
            arg<TestStartRequest>("request")));

    reg(
        "test_voice_start",
        typed(
            [](CommandContext& ctx, TestStartRequest request) -> asio::awaitable<Result<TestVoiceStarted>> {
                // Comes first, so that no session is started that a page could not reach. The port
                // read here is the one put in the answer after the set-up.
                const auto status = running_server(ctx.state, kVoiceServerDown);
                if (!status) co_return fail(status.error());
                auto resolved = resolve_agent(ctx.state, request);
                if (!resolved) co_return fail(std::move(resolved).error());
                auto calls = engine_of(ctx);
                if (!calls) co_return fail(std::move(calls).error());
                // `speak` is not passed on, as it applies to chat tests alone.
                auto start = [calls = *calls, resolved = std::move(*resolved),
                              caller = caller_of(request.caller_number)]() mutable {
                    return engine::start_voice_as(calls, std::move(resolved.agent_id), std::move(resolved.agent),
                                                  std::move(caller));
                };
                // Unlike the chat test, this one listens to a caller, and `heard` tells the set-up
                // so.
                auto started = co_await set_up_call(**calls, engine::CallerVoice::heard, std::move(start));
                if (!started) co_return fail(std::move(started).error());
                // The names refer into `started`, so moving `token` below takes it out of there
                // without a copy.
                auto& [session, token] = *started;
                co_return TestVoiceStarted{session.handle.id, session.handle.call_id, ws_url(status->port, "/local/voice"),
                                           std::move(token), kSampleRate};
            },
            arg<TestStartRequest>("request")));

    reg(
        "test_chat_send", typed(
                              [](CommandContext& ctx, std::string session_id, std::string text) -> Result<void> {
                                  // Trimming serves this check alone; the session gets the text as
                                  // it was written, with its outer blanks.
                                  if (util::trim(text).empty()) {
                                      return fail(AppError::make(ErrorCode::invalid_input, std::string(kWriteMessage.get())));
                                  }
                                  auto calls = VT_TRY(engine_of(ctx));
                                  auto handle = calls->sessions->get(session_id);
                                  // A test that is gone and one that no longer takes messages give
                                  // the same answer.
                                  if (!handle || !handle->send(engine::control::ChatText{std::move(text)})) {
                                      return fail(AppError::not_found(kTheTest.get()));
                                  }
                                  return {};
                              },
                              arg<std::string>("session_id"), arg<std::string>("text")));

    // The coroutine is registered directly; the order of the arguments here must follow its
    // parameters after the context.
    reg("webhook_test", typed(webhook_test, arg<std::string>("agent_id"), arg<WebhookKind>("kind")));
    return std::move(reg).result();
}

}  // namespace vortell::commands
