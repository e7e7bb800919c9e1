// A whole Twilio call through the local server on loopback: the signed voice webhook starts the
// session and answers the stream's TwiML, a scripted media-stream client plays Twilio's side
// (start with the token, caller audio in mu-law at 8 kHz, a key, the echo of the agent's mark),
// the agent's audio comes back as mu-law media and a mark, the status callback ends the session
// and Twilio's stop closes the stream. Then the call engine's side of the same port.
#include <gtest/gtest.h>

#include <regex>

#include "core/base64.h"
#include "engine/audio/audio_support.h"
#include "engine/audio/g711.h"
#include "server/server_support.h"
#include "telephony/twilio/engine_sessions.h"
#include "telephony/twilio/rest.h"
#include "telephony/twilio/routes.h"
#include "telephony/twilio/twilio_support.h"

namespace vortell::telephony::twilio {
namespace {

using namespace test;
using server::testing::raw_request;
using server::testing::ServerFixture;
namespace ws = platform::ws;
namespace audio_test = engine::audio::test;
using namespace std::chrono_literals;

using test::kBase;
using test::kLine;

std::string signed_post(std::uint16_t port, std::string_view path, const Params& form) {
    const std::string body = form_body(form);
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nX-Twilio-Signature: " +
           Oracle::sign(kToken, std::string(kBase) + std::string(path), form) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string media_message(std::string_view mulaw) {
    return json::Value{{"event", "media"},
                       {"streamSid", "MZ1"},
                       {"media", {{"track", "inbound"}, {"payload", base64::encode(mulaw)}}}}
        .dump();
}

// What the transport queued for Twilio (the engine adapter's test calls it from one thread).
struct Outbox final : StreamOutbox {
    void send_text(std::string text) override { sent.push_back(std::move(text)); }
    void close() override {}
    std::vector<std::string> sent;
};

TEST(TwilioCall, CarriedThroughTheLocalServer) {
    ASSERT_TRUE(Oracle::available()) << "run scripts/bootstrap: tests/peers/twilio-oracle needs its npm packages";
    Store store;
    store.connect();
    store.add_agent("a1", "Ana");
    store.add_number("PN1", std::string(kLine), "a1");
    models::Settings settings;
    settings.public_url = std::string(kBase);
    settings.auto_answer = true;
    auto sessions = std::make_shared<FakeSessions>();

    ServerFixture f;
    auto hooks = std::make_shared<TwilioWebhooks>(TwilioEnv{.db = store.db,
                                                            .secrets = store.secrets,
                                                            .http = {},
                                                            .settings = [&] { return settings; },
                                                            .sessions = sessions});
    for (auto& route : twilio_routes(hooks, f.rt.call_setup_pool())) ASSERT_TRUE(f.server->add_route(std::move(route)));
    f.server->start(0);
    const std::uint16_t port = f.port();

    // The webhook: a session started, its stream's TwiML with the one-time token.
    const Params call{{"AccountSid", std::string(kSid)}, {"CallSid", std::string(kCallSid)},
                      {"From", "+40722000111"},          {"To", std::string(kLine)},
                      {"CallStatus", "ringing"},         {"Direction", "inbound"}};
    const auto voice = raw_request(port, signed_post(port, kVoicePath, call));
    ASSERT_EQ(voice.status, 200u) << voice.body;
    std::smatch token;
    ASSERT_TRUE(std::regex_search(voice.body, token, std::regex(R"re(name="token" value="([0-9A-Za-z]+)")re"))) << voice.body;
    ASSERT_EQ(sessions->live.size(), 1u);
    // A call's set-up: where a SIP call's runs, neither on a runtime thread (which runs the
    // sessions) nor on the lowered blocking pool.
    EXPECT_EQ(sessions->start_threads, std::vector<std::string>{"vortell-setup"});
    const auto log = sessions->live[0].log;

    // A forged request never reaches a route's session.
    const std::string forged = form_body(call);
    EXPECT_EQ(raw_request(port, "POST /twilio/voice HTTP/1.1\r\nHost: x\r\nX-Twilio-Signature: AAAA\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                    std::to_string(forged.size()) + "\r\n\r\n" + forged)
                  .status,
              403u);

    // Twilio's side of the stream.
    auto conn = f.open_socket(std::string(kStreamPath), "");
    ASSERT_TRUE(conn) << conn.error().message;
    auto twilio = *conn;
    auto send = [&](std::string text) { ASSERT_EQ(twilio->try_send(ws::Kind::text, std::move(text)), ws::Connection::Queued::yes); };
    send(R"({"event":"connected","protocol":"Call","version":"1.0.0"})");
    send(json::Value{{"event", "start"},
                     {"streamSid", "MZ1"},
                     {"start", {{"streamSid", "MZ1"}, {"callSid", kCallSid}, {"customParameters", {{"token", token[1].str()}, {"call_id", "call1"}}}}}}
             .dump());
    ASSERT_TRUE(log->wait_for("attach"));

    // Caller audio: a 1 kHz tone, 20 ms per message, arrives at 16 kHz.
    const auto tone = audio_test::sine(1000, 0.3, 8000, 1600);
    std::string mulaw;
    for (auto code : engine::audio::mulaw_encode(tone)) mulaw += static_cast<char>(code);
    for (std::size_t at = 0; at < mulaw.size(); at += 160) send(media_message(mulaw.substr(at, 160)));
    send(R"({"event":"dtmf","dtmf":{"track":"inbound_track","digit":"5"}})");
    ASSERT_TRUE(log->wait_for("dtmf:5"));
    EXPECT_NEAR(static_cast<double>(log->audio_samples()), 3200.0, 60.0);

    // The agent's 20 ms at 16 kHz comes back as mu-law at 8 kHz and the playback mark.
    std::shared_ptr<TwilioTransport> transport;
    {
        std::lock_guard lock(log->mu);
        transport = log->transport;
    }
    ASSERT_TRUE(transport);
    transport->send_audio(audio_test::sine(440, 0.3, 16000, 320));
    auto media = f.receive(twilio);
    ASSERT_TRUE(media);
    const auto sent = json::Value::parse(media->data);
    EXPECT_EQ(sent["event"], "media");
    EXPECT_EQ(sent["streamSid"], "MZ1");
    EXPECT_NEAR(static_cast<double>(base64::decode(sent["media"]["payload"].get<std::string>())->size()), 160.0, 16.0)
        << "20 ms at 8 kHz, less the resampler's delay";
    auto mark = f.receive(twilio);
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->data, R"({"event":"mark","mark":{"name":"a1"},"streamSid":"MZ1"})");
    send(R"({"event":"mark","streamSid":"MZ1","mark":{"name":"a1"}})");
    ASSERT_TRUE(log->wait_for("playback_done"));

    // Twilio reports the call over: the session hears the hang-up. Then the stream stops.
    Params completed = call;
    completed[4].second = "completed";
    EXPECT_EQ(raw_request(port, signed_post(port, kStatusPath, completed)).status, 204u);
    ASSERT_TRUE(log->wait_for("caller_hangup"));
    send(R"({"event":"stop","streamSid":"MZ1","stop":{"callSid":"CA00000000000000000000000000000001"}})");
    for (;;) {
        auto msg = f.receive(twilio);
        if (!msg || msg->kind == ws::Kind::close) break;
    }
    EXPECT_TRUE(transport->closed());
    EXPECT_EQ(log->snapshot(), (std::vector<std::string>{"attach", "dtmf:5", "playback_done", "caller_hangup", "caller_hangup"}));

    // A second stream for the call: no announced call waits for one, so it is refused before the
    // upgrade.
    auto again = f.open_socket(std::string(kStreamPath), "");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().status, 403);

    // The fake session keeps the transport, which keeps the stream's socket: let go of it.
    std::lock_guard lock(log->mu);
    log->transport.reset();
}

// Strangers who know the public address cannot hold what real calls and the owner need: a
// stream upgrade is admitted only for an announced call, idle connections give way to new ones,
// the call's own stream gets in whoever connected first, and the owner's voice test still
// connects.
TEST(TwilioCall, StrangersCannotHoldTheSocketsOfCallsOrOfTheVoiceTest) {
    ASSERT_TRUE(Oracle::available()) << "run scripts/bootstrap: tests/peers/twilio-oracle needs its npm packages";
    Store store;
    store.connect();
    store.add_agent("a1", "Ana");
    store.add_number("PN1", std::string(kLine), "a1");
    models::Settings settings;
    settings.public_url = std::string(kBase);
    settings.auto_answer = true;
    auto sessions = std::make_shared<FakeSessions>();
    ServerFixture f;
    auto hooks = std::make_shared<TwilioWebhooks>(TwilioEnv{.db = store.db,
                                                            .secrets = store.secrets,
                                                            .http = {},
                                                            .settings = [&] { return settings; },
                                                            .sessions = sessions});
    StreamLimits limits;
    limits.start_wait = 30s;  // every connection below is closed by the rules, not by its own wait
    for (auto& route : twilio_routes(hooks, f.rt.call_setup_pool(), limits)) ASSERT_TRUE(f.server->add_route(std::move(route)));
    f.server->start(0);
    const std::uint16_t port = f.port();
    const std::string host = server::testing::host_of(port);

    // 64 upgrades with no call announced, then as many idle connections as the server takes, all
    // held open by the peer.
    std::vector<std::unique_ptr<server::testing::RawClient>> strangers;
    for (int i = 0; i < 64; ++i) {
        strangers.push_back(std::make_unique<server::testing::RawClient>(port));
        ASSERT_TRUE(strangers.back()->send(server::testing::upgrade_request(kStreamPath, host, std::nullopt)));
        EXPECT_EQ(strangers.back()->answer().status, 403u) << i;
    }
    for (int i = 0; i < 128; ++i) strangers.push_back(std::make_unique<server::testing::RawClient>(port));
    ASSERT_TRUE(server::testing::eventually([&] { return f.server->open_connections() == 128; }));
    EXPECT_EQ(f.server->open_sockets(), 0u);

    // The owner's voice test connects, and the health probe answers.
    f.voice->add("tok-owner", "CALL0001");
    auto voice = f.open_socket("/local/voice?token=tok-owner");
    ASSERT_TRUE(voice) << voice.error().message;
    EXPECT_EQ(raw_request(port, server::testing::get_request("/health", host, std::nullopt)).status, 200u);

    // A call is announced. A stranger who connects first and never says "start" does not keep the
    // call's own stream out, and one whose "start" lacks the call's token is closed.
    const Params call{{"AccountSid", std::string(kSid)}, {"CallSid", std::string(kCallSid)},
                      {"From", "+40722000111"},          {"To", std::string(kLine)},
                      {"CallStatus", "ringing"},         {"Direction", "inbound"}};
    const auto answered = raw_request(port, signed_post(port, kVoicePath, call));
    ASSERT_EQ(answered.status, 200u);
    std::smatch token;
    ASSERT_TRUE(std::regex_search(answered.body, token, std::regex(R"re(name="token" value="([0-9A-Za-z]+)")re")));
    auto closes = [&](const std::shared_ptr<ws::Connection>& conn) {
        for (;;) {
            auto msg = f.receive(conn);
            if (!msg) return msg.error().kind != ws::ErrorKind::timeout;
            if (msg->kind == ws::Kind::close) return true;
        }
    };
    auto start_message = [&](const std::string& with_token) {
        return json::Value{{"event", "start"},
                           {"streamSid", "MZ1"},
                           {"start", {{"streamSid", "MZ1"}, {"callSid", kCallSid}, {"customParameters", {{"token", with_token}}}}}}
            .dump();
    };
    auto idle = f.open_socket(std::string(kStreamPath), "");
    ASSERT_TRUE(idle) << idle.error().message;
    auto guesser = f.open_socket(std::string(kStreamPath), "");
    ASSERT_TRUE(guesser) << "a second connection is admitted while the first waits";
    ASSERT_EQ((*guesser)->try_send(ws::Kind::text, start_message(std::string(32, '0') + "x")), ws::Connection::Queued::yes);
    EXPECT_TRUE(closes(*guesser));
    // A crowd of strangers: the oldest waiting connection is closed to make room for each newer one.
    std::vector<std::shared_ptr<ws::Connection>> crowd;
    for (std::size_t i = 0; i < PendingStreams::kMaxWaitingUpgrades; ++i) {
        auto next = f.open_socket(std::string(kStreamPath), "");
        ASSERT_TRUE(next) << i << ": " << next.error().message;
        crowd.push_back(*next);
    }
    EXPECT_TRUE(closes(*idle)) << "the oldest made room";
    EXPECT_EQ(hooks->pending_streams().waiting(), PendingStreams::kMaxWaitingUpgrades);

    // Twilio's own stream still gets in and claims the call with the token of its TwiML; the
    // connections still waiting can claim nothing any more and are closed.
    auto twilio = f.open_socket(std::string(kStreamPath), "");
    ASSERT_TRUE(twilio) << twilio.error().message;
    ASSERT_EQ((*twilio)->try_send(ws::Kind::text, R"({"event":"connected","protocol":"Call","version":"1.0.0"})"),
              ws::Connection::Queued::yes);
    ASSERT_EQ((*twilio)->try_send(ws::Kind::text, start_message(token[1].str())), ws::Connection::Queued::yes);
    ASSERT_EQ(sessions->live.size(), 1u);
    const auto log = sessions->live[0].log;
    ASSERT_TRUE(log->wait_for("attach"));
    for (std::size_t i = 0; i < crowd.size(); ++i) EXPECT_TRUE(closes(crowd[i])) << i;
    EXPECT_EQ(hooks->pending_streams().waiting(), 0u);
    EXPECT_EQ(log->snapshot(), std::vector<std::string>{"attach"}) << "no stranger reached the session";

    (*twilio)->close(1000);
    ASSERT_TRUE(log->wait_for("stop:connection_lost"));
    {
        std::lock_guard lock(log->mu);
        log->transport.reset();
    }
    (*voice)->close(1000);
}

// The engine's session as the stream reaches it: every stream message becomes the session's
// control message, and the engine's transport calls reach the stream.
TEST(TwilioEngineSessions, StreamMessagesBecomeSessionControls) {
    Net net;
    auto [tx, rx] = runtime::channel<engine::InboxItem>(net.rt.executor());
    engine::SessionHandle handle;
    handle.id = "s1";
    handle.call_id = "CALL0001";
    handle.tx = tx;
    handle.source = models::CallSource::twilio;
    handle.frames = std::make_shared<engine::FramePool>();
    auto session = EngineSessions::stream_session(handle);
    EXPECT_EQ(session->call_id(), "CALL0001");
    EXPECT_EQ(session->source(), models::CallSource::twilio);

    auto outbox = std::make_shared<Outbox>();
    TwilioTransport::Parts parts;
    parts.out = outbox;
    parts.stream_sid = "MZ1";
    parts.executor = net.rt.executor();
    auto transport = TwilioTransport::create(std::move(parts));
    EXPECT_TRUE(session->attach(transport));
    const std::vector<std::int16_t> frame(320, 7);
    EXPECT_TRUE(session->caller_audio(frame));
    EXPECT_TRUE(session->playback_done());
    EXPECT_TRUE(session->dtmf("5"));
    EXPECT_TRUE(session->caller_hangup());
    EXPECT_TRUE(session->stop(models::EndReasonKind::connection_lost));

    std::vector<engine::SessionControl> got;
    while (auto item = rx.try_receive()) got.push_back(std::get<engine::SessionControl>(std::move(item->message)));
    ASSERT_EQ(got.size(), 6u);
    auto& attach = std::get<engine::control::Attach>(got[0]);
    EXPECT_EQ(std::get<engine::control::CallerAudio>(got[1]).samples, frame);
    EXPECT_TRUE(std::holds_alternative<engine::control::Drained>(got[2]));
    EXPECT_EQ(std::get<engine::control::Dtmf>(got[3]).keys, "5");
    EXPECT_TRUE(std::holds_alternative<engine::control::CallerHangup>(got[4]));
    EXPECT_EQ(std::get<engine::control::Stop>(got[5]).kind, models::EndReasonKind::connection_lost);

    // The engine drives the stream through its transport.
    ASSERT_TRUE(attach.transport->can_transfer());
    attach.transport->send_audio(std::vector<std::int16_t>(320, 100));
    attach.transport->clear();
    const auto texts = outbox->sent;
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_TRUE(texts[0].starts_with(R"({"event":"media")"));
    EXPECT_EQ(texts[1], R"({"event":"mark","mark":{"name":"a1"},"streamSid":"MZ1"})");
    EXPECT_EQ(texts[2], R"({"event":"clear","streamSid":"MZ1"})");

    // A session that has ended takes nothing; no engine means no session.
    rx = {};
    EXPECT_FALSE(session->dtmf("1"));
    EngineSessions none([] { return std::shared_ptr<engine::EngineCtx>(); });
    EXPECT_FALSE(none.take_by_token("t"));
    EXPECT_FALSE(none.by_call("CALL0001"));
    auto start = none.start({});
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().code, ErrorCode::coming_soon);
}

}  // namespace
}  // namespace vortell::telephony::twilio
