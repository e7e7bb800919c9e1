// Deepgram Flux, Soniox per reply and Gladia against a scripted WebSocket server on 127.0.0.1 (and
// Flux once against the python3-websockets peer over TLS): what goes on the wire, in which frames,
// and what comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>

#include <boost/asio/co_spawn.hpp>

#include "core/i18n.h"
#include "peers/py_peer.h"
#include "peers/run_value.h"
#include "peers/ws_server.h"
#include "platform/runtime/runtime.h"
#include "providers/flux.h"
#include "providers/gladia.h"
#include "providers/registry.h"
#include "providers/soniox.h"
#include "secrets/memory_backend.h"
#include "wait.h"

namespace vortell::providers {
namespace {

using namespace std::chrono_literals;
using testing::HttpAnswer;
using testing::HttpRequest;
using testing::WsFrame;
using testing::WsPeer;
using testing::WsServer;
namespace asio = boost::asio;

// Makes a 440 Hz sine at amplitude 8000, well inside the 16-bit range. The length is seconds times
// rate, cut to whole samples: 0.25 s at 16000 Hz gives 4000 samples, which is 8000 bytes on the
// wire.
AudioPcm16 tone(double seconds, std::uint32_t rate) {
    AudioPcm16 a;
    a.sample_rate = rate;
    a.samples.resize(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < a.samples.size(); ++i)
        a.samples[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate));
    return a;
}

// Sizes are in bytes, two per sample, and keep the order of arrival, so a test can compare both
// the framing and the short last frame.
std::vector<std::size_t> binary_sizes(const std::vector<WsFrame>& frames) {
    std::vector<std::size_t> out;
    for (const auto& f : frames)
        if (f.binary()) out.push_back(f.data.size());
    return out;
}

// Empty text frames are kept as "" entries. The Soniox test depends on that, because an empty text
// frame is how the client marks the end of the audio.
std::vector<std::string> texts(const std::vector<WsFrame>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames)
        if (f.text()) out.push_back(f.data);
    return out;
}

// Owns the runtime and the HTTP client that the tests share. The client is built from the
// runtime's executor, so the runtime is declared first and started before the client exists.
struct SocketStreams : ::testing::Test {
    runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
    std::optional<http::Client> client;
    SocketStreams() {
        // Messages are made on the runtime's threads: the process-wide language, not a scoped one.
        i18n::set_app_lang(i18n::UiLanguage::en);
        rt.start();
        client = http::client(rt.executor());
    }
    // Lets go of the client while its runtime is still there. The language is process-wide, so it
    // is set to Romanian here rather than left in English for the tests that follow.
    ~SocketStreams() override {
        client.reset();
        i18n::set_app_lang(i18n::UiLanguage::ro);
    }

    // Bridges the synchronous test body and the coroutines: the task runs on the runtime's
    // executor and the caller gets the finished result. The callers' lambdas capture by reference,
    // so this must not return before the coroutine has ended.
    template <class F>
    auto run(F task) {
        return testing::run_value(rt.executor(), std::move(task));
    }

    // Calls the Flux function directly, without a provider object, so a test can vary the base
    // address, the drain limit and the key one at a time.
    Result<Transcript> flux_run(const std::string& base, const AudioPcm16& audio, SttOptions o, flux::FluxOptions f = {},
                                std::string key = "dg-key") {
        return run([&]() -> Task<Transcript> { co_return co_await flux::transcribe(base, key, audio, o, f); });
    }
    // Works through the SttProvider interface, so Soniox, Gladia and the clients handed out by a
    // chain are all driven the same way.
    Result<Transcript> stt_run(SttProvider& p, const AudioPcm16& audio, SttOptions o = {}) {
        return run([&]() -> Task<Transcript> { co_return co_await p.transcribe(audio, o); });
    }
};

// ---- Deepgram Flux ---------------------------------------------------------------------------------

TEST_F(SocketStreams, FluxSendsEightyMillisecondFramesThenForcesTheEndOfTurn) {
    WsServer server([](WsPeer& p) {
        p.recv_until([](const WsFrame& f) { return f.text(); });  // the audio, then ForceEndTurn
        // The turns arrive in reverse: index 1 before index 0. The expected "salut lume" therefore
        // holds only if the client orders turns by turn_index and not by arrival.
        p.send_text(R"({"type":"TurnInfo","turn_index":1,"transcript":"lume","event":"EndOfTurn"})");
        p.send_text(R"({"type":"TurnInfo","turn_index":0,"transcript":"salut","event":"EndOfTurn","trigger":"manual"})");
        // Keeps reading after the answers, so that CloseStream and the client's close frame also
        // end up in the recorded session checked below.
        p.drain();
    });
    SttOptions o;
    o.model = "flux-general-en";
    // The base address ends in a slash on purpose: the target checked below must still start with
    // a single one.
    auto t = flux_run(server.http_base() + "/", tone(1.0, 16000), o);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->text, "salut lume");
    EXPECT_EQ(t->audio_ms, 1000u);
    EXPECT_FALSE(t->language);

    // The client can be done before the server has finished its side, so the recorded session is
    // read only after this wait.
    ASSERT_TRUE(server.wait_sessions(1));
    const auto up = server.upgrades().at(0);
    EXPECT_EQ(up.target, "/v2/listen?model=flux-general-en&encoding=linear16&sample_rate=16000");
    EXPECT_EQ(up.headers.at("authorization"), "Token dg-key");
    const auto frames = server.sessions().at(0);
    // 80 ms at 16 kHz is 1280 samples, or 2560 bytes. One second is 32000 bytes: 12 full frames
    // make 30720, and the remaining 1280 go out as a short frame without padding.
    std::vector<std::size_t> expected(12, 2560);
    expected.push_back(1280);
    EXPECT_EQ(binary_sizes(frames), expected);
    // These are the only two text frames, in this order: the turn is forced to end after the
    // audio, and the stream is closed only once the answers are in.
    EXPECT_EQ(texts(frames), (std::vector<std::string>{R"({"type":"ForceEndTurn"})", R"({"type":"CloseStream"})"}));
    EXPECT_TRUE(frames.back().close());
    EXPECT_EQ(frames.back().close_code, 1000);
}

TEST_F(SocketStreams, FluxEndsAfterTheAudioOrFailsWithTheCloseCode) {
    flux::FluxOptions quick;
    // Short, because the silent service below makes the client wait this limit out in full.
    quick.drain_limit = 200ms;
    // Where the service's own answer must end the session, the limit cannot come first.
    flux::FluxOptions patient;
    patient.drain_limit = vortell::test::kEventually;
    SttOptions o;
    o.model = "flux-general-en";
    {
        // The service never speaks: once the audio is out, the short limit ends the session empty.
        WsServer server([](WsPeer& p) { p.drain(); });
        auto t = flux_run(server.http_base(), tone(0.2, 8000), o, quick);
        ASSERT_TRUE(t) << t.error().message;
        EXPECT_EQ(t->text, "");
        ASSERT_TRUE(server.wait_sessions(1));
        // 640 samples make 1280 bytes per frame. The 0.2 s tone has 1600 samples, or 3200 bytes,
        // hence two full frames and one of 640.
        std::vector<std::size_t> expected = {1280, 1280, 640};  // 80 ms at 8 kHz
        EXPECT_EQ(binary_sizes(server.sessions().at(0)), expected);
    }
    {
        // An abnormal close with nothing heard is an error the fallback chain can act on.
        WsServer server([](WsPeer& p) {
            // One frame is read first, so the close arrives on an established session while the
            // client may still be sending its second of audio.
            p.recv();
            p.close(1011, "internal");
        });
        auto t = flux_run(server.http_base(), tone(1.0, 16000), o, patient);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().code, ErrorCode::network);
        // The close code has to survive into the message, since the error code alone says only
        // that the network failed.
        EXPECT_NE(t.error().message.find("1011"), std::string::npos) << t.error().message;
    }
    {
        // The second callback answers the upgrade request itself. Returning an HttpAnswer refuses
        // it with plain HTTP, so the WebSocket script has nothing to do.
        WsServer refusing([](WsPeer&) {}, [](const HttpRequest&) {
            return std::optional<HttpAnswer>(HttpAnswer{401, R"({"err_msg":"Invalid credentials."})"});
        });
        auto t = flux_run(refusing.http_base(), tone(0.1, 16000), o, quick);
        ASSERT_FALSE(t);
        // Compares the whole error, so a refused upgrade must read exactly like any other HTTP
        // refusal built by status_error.
        EXPECT_EQ(t.error(), http::status_error("Deepgram", 401, R"({"err_msg":"Invalid credentials."})"));
        // A line break inside the key would break the Authorization header, so the key is rejected
        // before connecting. The connection count stays at 1, from the 401 run above.
        auto bad_key = flux_run(refusing.http_base(), tone(0.1, 16000), o, quick, "dg\nkey");
        ASSERT_FALSE(bad_key);
        EXPECT_EQ(bad_key.error().code, ErrorCode::unauthorized);
        EXPECT_EQ(bad_key.error().message, "The Deepgram key contains invalid characters.");
        EXPECT_EQ(refusing.connections(), 1);  // nothing was attempted with the bad key
    }
}

TEST_F(SocketStreams, FluxOverTlsAgainstAnIndependentPeer) {
    testing::TestCa ca;
    auto cert = ca.issue("localhost", "DNS:localhost,IP:127.0.0.1");
    testing::PyPeer peer(cert.cert, cert.key);
    // The extra trust is global state, not an option of the call, so it has to be taken back by
    // hand.
    platform::ws::test_trust_ca(ca.ca_pem());
    SttOptions o;
    o.model = "flux-general-en";
    auto t = flux_run("https://localhost:" + std::to_string(peer.port()), tone(1.0, 16000), o);
    // Cleared before the first assertion: a failing ASSERT leaves the function at once, and the
    // test CA would stay trusted for later tests.
    platform::ws::test_trust_ca({});
    ASSERT_TRUE(t) << t.error().message;
    // The peer reports what it received as the transcript. The numbers match the plain-socket
    // test: 12 frames of 2560 bytes plus one of 1280 are 13 frames and 32000 bytes.
    EXPECT_EQ(t->text, "frames=13 bytes=32000 sizes=2560,1280");

    // The same address without the test CA: only the system's store is trusted.
    auto untrusted = flux_run("https://localhost:" + std::to_string(peer.port()), tone(0.1, 16000), o);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().code, ErrorCode::network);
    EXPECT_NE(untrusted.error().message.find("Can't connect to Deepgram Flux"), std::string::npos);
}

// ---- Soniox, one utterance -------------------------------------------------------------------------

soniox::Soniox make_soniox(const std::string& base, http::Client client,
                           std::chrono::milliseconds limit = vortell::test::kEventually) {
    soniox::SonioxOptions o;
    o.test_base_url = base;
    // The default is generous, so that on a slow machine the scripted answer, and not the client's
    // own limit, decides how a session ends.
    o.message_limit = limit;
    return soniox::Soniox("sx-key", std::move(client), o);
}

TEST_F(SocketStreams, SonioxSendsTheStartMessageHundredMillisecondFramesAndTheEmptyEnd) {
    WsServer server([](WsPeer& p) {
        p.recv();  // the start message
        // "ă" is not final, so it is only provisional text. The next message replaces it, and the
        // result is "Bun ziua" with no trace of it.
        p.send_text(R"({"tokens":[{"text":"Bun","is_final":true},{"text":"ă","is_final":false}]})");
        // Both conditions are needed: the start message is a text frame too, but not an empty one.
        p.recv_until([](const WsFrame& f) { return f.text() && f.data.empty(); });
        // The "<end>" token is a marker that must not reach the transcript, even though it is
        // flagged final.
        p.send_text(R"({"tokens":[{"text":" ziua","is_final":true},{"text":"<end>","is_final":true}],"finished":true})");
        p.drain();
    });
    auto s = make_soniox(server.http_base() + "/", *client);
    // The http base becomes a ws address, and its trailing slash must not be doubled before the
    // path.
    EXPECT_EQ(s.ws_url(), server.ws_base() + "/transcribe-websocket");
    SttOptions o;
    o.language = "ro-RO";
    auto t = stt_run(s, tone(0.25, 16000), o);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->text, "Bun ziua");
    EXPECT_EQ(t->audio_ms, 250u);

    ASSERT_TRUE(server.wait_sessions(1));
    EXPECT_EQ(server.upgrades().at(0).headers.at("authorization"), "Bearer sx-key");
    const auto frames = server.sessions().at(0);
    ASSERT_TRUE(frames.at(0).text());
    EXPECT_EQ(json::Value::parse(frames[0].data)["sample_rate"], 16000);
    // The region is dropped: "ro-RO" is sent as the bare language "ro".
    EXPECT_EQ(json::Value::parse(frames[0].data)["language_hints"][0], "ro");
    // 100 ms at 16 kHz is 1600 samples, or 3200 bytes. The 0.25 s tone is 8000 bytes: two full
    // frames and 1600 left over.
    EXPECT_EQ(binary_sizes(frames), (std::vector<std::size_t>{3200, 3200, 1600}));
    EXPECT_EQ(texts(frames).back(), "");
    EXPECT_TRUE(frames.back().close());
}

TEST_F(SocketStreams, SonioxRatesAndEndings) {
    // 8 kHz goes as it is; 44.1 kHz is resampled to 16 kHz, the duration still that of the input.
    WsServer server([](WsPeer& p) {
        // The same script serves both sessions below, the 8 kHz one and the resampled one.
        p.recv_until([](const WsFrame& f) { return f.text() && f.data.empty(); });
        p.send_text(R"({"tokens":[],"finished":true})");
        p.drain();
    });
    auto s = make_soniox(server.http_base(), *client);
    auto narrow = stt_run(s, tone(0.3, 8000));
    ASSERT_TRUE(narrow) << narrow.error().message;
    auto wide = stt_run(s, tone(0.5, 44100));
    ASSERT_TRUE(wide) << wide.error().message;
    // 22050 samples at 44100 Hz are 500 ms. Taking the count before resampling with the rate after
    // it, or the reverse, would give another figure.
    EXPECT_EQ(wide->audio_ms, 500u);
    ASSERT_TRUE(server.wait_sessions(2));
    auto sessions = server.sessions();
    // Sorting by frame count avoids relying on the order in which sessions are recorded. The
    // narrow one has three audio frames and the wide one five, with the same control frames around
    // them, so the narrow one comes first.
    std::sort(sessions.begin(), sessions.end(), [](auto& a, auto& b) { return a.size() < b.size(); });
    EXPECT_EQ(json::Value::parse(sessions[0].at(0).data)["sample_rate"], 8000);
    // At 8 kHz, 100 ms is 800 samples, or 1600 bytes, and 0.3 s fills exactly three frames.
    EXPECT_EQ(binary_sizes(sessions[0]), (std::vector<std::size_t>{1600, 1600, 1600}));
    EXPECT_EQ(json::Value::parse(sessions[1].at(0).data)["sample_rate"], 16000);
    // Half a second at 16 kHz is about 16000 bytes, so five frames of up to 3200. Only the count
    // is checked, which leaves the exact length of the resampled tail open.
    EXPECT_EQ(binary_sizes(sessions[1]).size(), 5u);

    auto empty = stt_run(s, AudioPcm16{{}, 16000});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text, "");
    EXPECT_EQ(server.connections(), 2);  // no connection for empty audio

    // An empty code means the transcription must succeed with the given text. With a code set,
    // only the error is compared and text is unused.
    struct Case {
        const char* what;
        WsServer::Script script;
        std::optional<ErrorCode> code;
        std::string text;
    } cases[] = {
        {"error code 401",
         [](WsPeer& p) {
             p.recv();
             p.send_text(R"({"error_code":401,"error_message":"Invalid API key"})");
             p.close(1000);
         },
         ErrorCode::unauthorized, ""},
        {"drop after a pending update",
         [](WsPeer& p) {
             // The whole utterance is read first: a drop while the client still writes fails its
             // next write, and a connection that cannot send is over whatever it had yet to read.
             p.recv_until([](const WsFrame& f) { return f.text() && f.data.empty(); });
             // With no final text at all, the pending token is still returned when the connection
             // drops: something heard counts for more than the broken ending.
             p.send_text(R"({"tokens":[{"text":"aproape","is_final":false}]})");
             p.drop();
         },
         std::nullopt, "aproape"},
        {"drop before any text",
         [](WsPeer& p) {
             p.recv();
             p.drop();
         },
         ErrorCode::network, ""},
        {"abnormal close before any text",
         [](WsPeer& p) {
             // The same close would matter less after some text. Here nothing was heard, so it has
             // to surface as an error.
             p.recv();
             p.close(1013, "try again later");
         },
         ErrorCode::network, ""},
    };
    // Each case gets its own server and provider, so a dropped connection cannot affect the next
    // one.
    for (auto& c : cases) {
        WsServer one(c.script);
        auto s1 = make_soniox(one.http_base(), *client);
        auto t = stt_run(s1, tone(0.3, 16000));
        // Has to be an ASSERT: the lines after it read either the error or the value, and only
        // this check tells which of them exists.
        ASSERT_EQ(t.has_value(), !c.code.has_value()) << c.what << ": " << (t ? t->text : t.error().message);
        if (c.code) EXPECT_EQ(t.error().code, *c.code) << c.what;
        else EXPECT_EQ(t->text, c.text) << c.what;
    }
}

TEST_F(SocketStreams, TheSenderNeverOutlivesTheReceiver) {
    // The service answers after the first frames and then stops reading: a long utterance must
    // not keep the transcription waiting for a socket nobody drains. The service holds the
    // socket, unread, until the transcription has returned; it gives up (and drops it) only
    // when the transcription waits for it.
    std::promise<void> returned;
    // The script holds its own copy of this future, while the promise stays with the test body.
    std::shared_future<void> transcribed = returned.get_future().share();
    // Written by the server's script and read by the test, hence atomic. It is declared before the
    // server because the script keeps a reference to it.
    std::atomic<bool> gave_up{false};
    WsServer server([transcribed, &gave_up](WsPeer& p) {
        p.recv();
        // The two reads take the start message and the first audio frame. After them the script
        // does not read again, so the client's writes back up once the buffers are full.
        p.recv();
        p.send_text(R"({"tokens":[{"text":"gata","is_final":true}],"finished":true})");
        if (transcribed.wait_for(vortell::test::kEventually) != std::future_status::ready) gave_up = true;
        p.drop();
    });
    // No limit of the client's own may end the wait before the service gives up.
    auto s = make_soniox(server.http_base(), *client, 2 * vortell::test::kEventually);
    auto t = stt_run(s, tone(120.0, 16000));  // ~3.8 MB, more than the socket buffers hold
    // Set right after the transcription returns and before any check, so the script is released
    // whatever the outcome was.
    returned.set_value();
    EXPECT_FALSE(gave_up) << "the transcription waited for the socket nobody drains";
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->text, "gata");
}

// ---- Gladia ----------------------------------------------------------------------------------------

TEST_F(SocketStreams, GladiaAsksForASessionThenStreamsAndStops) {
    // Declared before the server, whose HTTP callback captures it by reference.
    std::string live_path = "/v2/live/s-1?token=t";
    WsServer server(
        [](WsPeer& p) {
            p.recv_until([](const WsFrame& f) { return f.text(); });  // stop_recording
            // The spaces around this utterance must be trimmed before joining, or the result would
            // not be "Bună ziua" with a single space.
            p.send_text(R"({"type":"transcript","data":{"is_final":true,"utterance":{"text":" Bună "}}})");
            p.send_text(R"({"type":"transcript","data":{"is_final":true,"utterance":{"text":"ziua"}}})");
            // Ends the session with an empty full transcript. That must not overwrite the text
            // already gathered from the utterances.
            p.send_text(R"({"type":"post_final_transcript","data":{"transcription":{"full_transcript":""}}})");
            p.drain();
        },
        {},
        [&](const HttpRequest& r) {
            // The session address is only a path, so the client has to resolve it against its
            // base. Other requests get a 404, which makes a wrong method or path fail the test.
            if (r.method == "POST" && r.target == "/v2/live") return HttpAnswer{201, R"({"id":"s-1","url":")" + live_path + R"("})"};
            return HttpAnswer{404, "{}"};
        });
    gladia::GladiaOptions go;
    go.test_base_url = server.http_base() + "/";
    gladia::Gladia g("gl-key", *client, go);
    SttOptions o;
    o.language = "ro-RO";
    auto t = stt_run(g, tone(0.25, 16000), o);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->text, "Bună ziua");
    EXPECT_EQ(t->audio_ms, 250u);

    const auto req = server.requests().at(0);
    EXPECT_EQ(req.headers.at("x-gladia-key"), "gl-key");
    const auto body = json::Value::parse(req.body);
    EXPECT_EQ(body["sample_rate"], 16000);
    EXPECT_EQ(body["language_config"]["languages"][0], "ro");
    ASSERT_TRUE(server.wait_sessions(1));
    // The query must be carried over unchanged, since the session's token is in it.
    EXPECT_EQ(server.upgrades().at(0).target, live_path);
    const auto frames = server.sessions().at(0);
    EXPECT_EQ(binary_sizes(frames), (std::vector<std::size_t>{3200, 3200, 1600}));
    // The audio settings went in the POST body, so the stop message is the only text frame on the
    // socket.
    EXPECT_EQ(texts(frames), (std::vector<std::string>{R"({"type":"stop_recording"})"}));
}

TEST_F(SocketStreams, GladiaRefusalsAndUnsafeAddresses) {
    std::string answer;
    int status = 201;
    // Status and body are captured by reference, so each step below changes them before its call
    // and the same server gives a new answer.
    WsServer server([](WsPeer&) {}, {}, [&](const HttpRequest&) { return HttpAnswer{status, answer}; });
    gladia::GladiaOptions go;
    go.test_base_url = server.http_base();
    gladia::Gladia g("gl-key", *client, go);

    status = 422;
    answer = R"({"message":"Invalid model"})";
    auto refused = stt_run(g, tone(0.1, 16000));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("Check the agent's model and language (Romanian only works with solaria-1)."),
              std::string::npos)
        << refused.error().message;
    // The hint and the refusal it follows, kept for the language of whoever reads the call later.
    EXPECT_EQ(i18n::shown_in(refused.error().said().stored(), i18n::UiLanguage::ro),
              "Gladia a refuzat cererea (422). Invalid model Verifică modelul și limba agentului (româna merge doar cu "
              "solaria-1).");

    status = 201;
    // A 201 alone is not enough: without a url there is nothing to connect to, and that gets its
    // own message.
    answer = R"({"id":"x"})";
    auto no_url = stt_run(g, tone(0.1, 16000));
    ASSERT_FALSE(no_url);
    EXPECT_EQ(no_url.error().message, "Gladia didn't return the session address.");

    // A full http address on another port than the base, unlike the bare path accepted in the test
    // above. It must be turned down as a provider error, before any connection is made to it.
    answer = R"({"url":"http://127.0.0.1:1/steal"})";
    auto unsafe = stt_run(g, tone(0.1, 16000));
    ASSERT_FALSE(unsafe);
    EXPECT_EQ(unsafe.error().code, ErrorCode::provider);
    EXPECT_EQ(unsafe.error().message, "Gladia returned an unsafe session address.");
    EXPECT_TRUE(server.upgrades().empty());  // no upgrade was tried
}

// ---- the registry's chains ---------------------------------------------------------------------------

TEST_F(SocketStreams, ChainsFailOverFromSonioxToGladia) {
    // Soniox closes abnormally before any text: the chain moves to Gladia, which answers.
    WsServer sx([](WsPeer& p) {
        // Reading one frame first puts the close after the session has begun, so this is a failure
        // in mid-session and not a refused upgrade.
        p.recv();
        p.close(1011, "overloaded");
    });
    WsServer gl(
        [](WsPeer& p) {
            p.recv_until([](const WsFrame& f) { return f.text(); });
            p.send_text(R"({"type":"transcript","data":{"is_final":true,"utterance":{"text":"salut"}}})");
            // Here end_session ends the wait with no post_final_transcript before it, so the
            // client has to accept either ending.
            p.send_text(R"({"type":"end_session"})");
            p.drain();
        },
        {}, [](const HttpRequest&) { return HttpAnswer{201, R"({"url":"/v2/live/a"})"}; });
    auto registry = std::make_shared<ProviderRegistry>(*client);
    // Set before the chain is built from this registry, so that both of its clients talk to the
    // local servers.
    registry->test_set_base_url("soniox", sx.http_base());
    registry->test_set_base_url("gladia", gl.http_base());
    auto backend = std::make_shared<secrets::MemoryBackend>();
    secrets::Secrets vault(backend);
    // Keys are stored under "provider:" followed by the same provider name that the stage
    // configurations use.
    ASSERT_TRUE(vault.replace_all({{"provider:soniox", "sx-key"}, {"provider:gladia", "gl-key"}}));
    // This call takes no vault, so it tells whether the registry knows the provider for the stage,
    // not whether a key is stored.
    EXPECT_TRUE(registry->has(PipelineStage::stt, "soniox"));
    EXPECT_TRUE(registry->has(PipelineStage::stt, "gladia"));

    models::StageFallbacks fallbacks;
    fallbacks.stt = StageConfig{models::StageKind::cloud, "gladia", "solaria-1", std::nullopt};
    auto chain = make_stt_chain(StageConfig{models::StageKind::cloud, "soniox", "stt-rt-v6", std::nullopt}, fallbacks,
                                false, models::AgentLanguage::ro_ro, registry, registry->env(vault, ""));
    ASSERT_TRUE(chain) << chain.error().message;
    // The position gives the configuration, the client and an index. The index is handed back
    // later to say which position failed.
    auto first = (*chain)->position();
    EXPECT_EQ(first.config.provider, "soniox");
    auto failed = stt_run(*first.client, tone(0.3, 16000));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, ErrorCode::network);
    // The chain does not switch by itself: the caller reports the failed index with its error, and
    // gets the next position if the error allows moving on.
    auto next = (*chain)->fail_over(first.index, failed.error());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->config.provider, "gladia");
    // The audio is sent again from the start: nothing from the failed Soniox session is carried
    // over to Gladia.
    auto t = stt_run(*next->client, tone(0.3, 16000));
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->text, "salut");
}

}  // namespace
}  // namespace vortell::providers
