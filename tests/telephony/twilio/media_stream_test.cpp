// The media stream message by message: reading Twilio's messages, the messages sent back, the
// transport's audio, marks, clear, ending and transfer, and the claim of a session by its token.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "core/i18n.h"
#include "engine/audio/audio_support.h"
#include "engine/audio/g711.h"
#include "providers/fake_server.h"
#include "core/base64.h"
#include "telephony/twilio/media_stream.h"
#include "telephony/twilio/twilio_support.h"
#include "telephony/twilio/twiml.h"

namespace vortell::telephony::twilio {
namespace {

using namespace test;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;
namespace audio_test = engine::audio::test;
using namespace std::chrono_literals;

// Encodes the raw mu-law bytes as Base64, so callers write the audio itself; `track` lets a test
// send the direction that must be ignored.
std::string media_text(std::string_view mulaw, const char* track = "inbound") {
    json::Value m = {{"event", "media"},
                     {"streamSid", "MZ1"},
                     {"media", {{"track", track}, {"chunk", "1"}, {"timestamp", "5"}, {"payload", base64::encode(mulaw)}}}};
    return m.dump();
}

// ---- reading Twilio's messages ------------------------------------------------------------------

TEST(TwilioStreamProtocol, TheWaitForStart) {
    using R = std::variant<StartInfo, StartWait>;
    const StartWait keep = StartWait::keep_reading, give_up = StartWait::give_up;
    struct Case {
        const char* what;
        std::string text;
        R expected;
    };
    // Only "connected" may come before the start. Everything else that is not a complete start
    // gives up at once, including media that arrives early and text that does not parse. A start
    // is complete with a textual token and a stream SID, which may stand at either level; the call
    // SID may be missing and is then empty.
    const std::vector<Case> cases{
        {"connected", R"({"event":"connected","protocol":"Call","version":"1.0.0"})", keep},
        {"a full start", R"({"event":"start","sequenceNumber":"1","streamSid":"MZ1","start":{"streamSid":"MZ1",)"
                         R"("callSid":"CA1","customParameters":{"token":"tok","call_id":"c1"},)"
                         R"("mediaFormat":{"encoding":"audio/x-mulaw","sampleRate":8000,"channels":1}}})",
         StartInfo{"MZ1", "CA1", "tok"}},
        {"the stream SID only inside start", R"({"event":"start","start":{"streamSid":"MZ2","customParameters":{"token":"t"}}})",
         StartInfo{"MZ2", "", "t"}},
        {"no token", R"({"event":"start","streamSid":"MZ1","start":{"callSid":"CA1"}})", give_up},
        {"a token that is not text", R"({"event":"start","streamSid":"MZ1","start":{"customParameters":{"token":5}}})",
         give_up},
        {"no stream SID", R"({"event":"start","start":{"customParameters":{"token":"t"}}})", give_up},
        {"media before start", media_text("\xff"), give_up},
        {"no event", R"({"streamSid":"MZ1"})", give_up},
        {"not JSON", "start", give_up},
    };
    // Comparing the variants checks both which alternative came back and, for a start, all its
    // fields.
    for (const auto& c : cases) EXPECT_EQ(read_start_text(c.text), c.expected) << c.what;
}

TEST(TwilioStreamProtocol, EventsOnceStarted) {
    // Receives the decoded payload of a media event, so the audio is not part of the returned
    // variant.
    std::string bytes;
    EXPECT_TRUE(std::holds_alternative<Media>(read_event(media_text("\x01\x02\xff"), bytes)));
    EXPECT_EQ(bytes, "\x01\x02\xff");
    EXPECT_TRUE(std::holds_alternative<Media>(read_event(R"({"event":"media","media":{"payload":"AQ=="}})", bytes)))
        << "no track is the inbound one";
    struct Case {
        const char* what;
        std::string text;
        std::size_t kind;  // the variant's index: 0 ignored, 1 media, 2 mark, 3 dtmf, 4 stop
    };
    // Once the stream runs, a malformed or unknown message is ignored rather than ending it,
    // unlike in the wait for the start. "AQ" is the same byte as the "AQ==" accepted above,
    // refused for its missing padding.
    const std::vector<Case> cases{
        {"the outbound track", media_text("\x01", "outbound"), 0},
        {"a payload that is not canonical Base64", R"({"event":"media","media":{"payload":"AQ"}})", 0},
        {"a payload that is not text", R"({"event":"media","media":{"payload":5}})", 0},
        {"a mark", R"({"event":"mark","streamSid":"MZ1","mark":{"name":"a3"}})", 2},
        {"a mark without name", R"({"event":"mark","mark":{}})", 0},
        {"one digit", R"({"event":"dtmf","dtmf":{"track":"inbound_track","digit":"5"}})", 3},
        {"two digits", R"({"event":"dtmf","dtmf":{"digit":"12"}})", 0},
        {"stop", R"({"event":"stop","streamSid":"MZ1","stop":{"callSid":"CA1"}})", 4},
        {"an unknown event", R"({"event":"clear"})", 0},
        {"not JSON", "{", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(read_event(c.text, bytes).index(), c.kind) << c.what;
    EXPECT_EQ(std::get<Dtmf>(read_event(R"({"event":"dtmf","dtmf":{"digit":"#"}})", bytes)).digit, "#");

    using N = std::optional<std::uint64_t>;
    // The number after the "a" is what tells one slice of audio from another. A plus sign is
    // tolerated, but a minus sign, trailing text or a value above the 64-bit maximum of
    // 18446744073709551615 is not. "end" must not parse, since the transport uses that name for
    // its closing mark.
    EXPECT_EQ(mark_number("a4"), N(4));
    EXPECT_EQ(mark_number("a+4"), N(4));
    for (const char* no : {"a", "a+", "b4", "a4x", "a-1", "end", "a99999999999999999999"})
        EXPECT_EQ(mark_number(no), std::nullopt) << no;
}

// The stream SID holds a quote on purpose, to show that it is escaped in each kind of message.
TEST(TwilioStreamProtocol, MessagesToTwilioAreCompactWithSortedKeys) {
    const OutgoingMessages out("MZ\"1");
    std::string media;
    // The explicit length keeps the zero byte, which would otherwise end the literal. The bytes 00
    // FF are "AP8=" in Base64.
    out.media(std::string_view("\x00\xff", 2), media);
    // The keys are given here in another order and still come out sorted, so the message must
    // equal both the general JSON writer's output and the literal text below.
    EXPECT_EQ(media, json_msg({{"streamSid", "MZ\"1"}, {"media", {{"payload", "AP8="}}}, {"event", "media"}}));
    EXPECT_EQ(media, R"({"event":"media","media":{"payload":"AP8="},"streamSid":"MZ\"1"})");
    EXPECT_EQ(out.mark("a1"), R"({"event":"mark","mark":{"name":"a1"},"streamSid":"MZ\"1"})");
    EXPECT_EQ(out.clear(), R"({"event":"clear","streamSid":"MZ\"1"})");
    // EF BF BD is U+FFFD, the replacement character, in UTF-8.
    EXPECT_EQ(OutgoingMessages("\xff").clear(), "{\"event\":\"clear\",\"streamSid\":\"\xEF\xBF\xBD\"}")
        << "a stream SID that is not UTF-8 never breaks the message";
}

// ---- the transport ------------------------------------------------------------------------------

struct RecordingOutbox final : StreamOutbox {
    void send_text(std::string text) override {
        std::lock_guard lock(mu);
        // Text sent after the close is dropped, so a snapshot never shows a message that came too
        // late.
        if (!closed) sent.push_back(std::move(text));
    }
    void close() override {
        std::lock_guard lock(mu);
        closed = true;
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mu);
        return sent;
    }
    // The flag is read before the deadline is checked, so a limit of 0ms is a single look without
    // sleeping. The lock is released between looks, or close() could never get in to set the flag.
    bool wait_closed(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                std::lock_guard lock(mu);
                if (closed) return true;
            }
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(5ms);
        }
    }
    // Guards `sent` and `closed`, because the transport may close the outbox from a runtime thread
    // while the test reads it.
    std::mutex mu;
    std::vector<std::string> sent;
    bool closed = false;
};

// Builds transports whose outgoing messages land in `outbox` and whose REST calls go to a local
// fake server that accepts everything. A test can therefore check both sides of an ending or a
// transfer: what the stream was sent, and what the account was asked to do.
class TwilioTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The transfer test compares whole error messages in English; TearDown switches the
        // language back for the tests that follow.
        i18n::set_app_lang(i18n::UiLanguage::en);
        rest = std::make_unique<FakeServer>([](const RecordedRequest&) { return Reply::json(200, R"({"sid":"CA1"})"); });
    }
    void TearDown() override { i18n::set_app_lang(i18n::UiLanguage::ro); }

    // The transport gets the outbox that is current at this moment, so a test wanting a fresh one
    // must replace `outbox` first. Pass `&manual` as the clock to decide when the wait for the end
    // mark runs out.
    std::shared_ptr<TwilioTransport> make(std::string call_sid = std::string(kCallSid), bool connected = true,
                                          runtime::Clock* clock = nullptr) {
        TwilioTransport::Parts parts;
        parts.out = outbox;
        parts.stream_sid = "MZ1";
        parts.call_sid = std::move(call_sid);
        parts.rest = [this, connected]() -> Result<std::optional<TwilioApi>> {
            // An empty optional inside a successful result means that no account is connected,
            // which is different from a failed lookup.
            if (!connected) return std::optional<TwilioApi>{};
            return std::optional<TwilioApi>(TwilioApi(*net.http, rest->base_url(), std::string(kSid), "t"));
        };
        // Read on every call, so a change to `targets` also reaches transports already made. Both
        // callbacks capture the fixture and must not run after it is gone.
        parts.transfer_targets = [this] { return targets; };
        parts.executor = net.rt.executor();
        // EndingVariants steps the clock by 299 ms and then 1 ms to land exactly on this value;
        // change them together.
        parts.end_mark_wait = 300ms;
        parts.clock = clock;
        return TwilioTransport::create(std::move(parts));
    }

    // The mu-law bytes of every media message, in order, and the names of the marks.
    std::pair<std::string, std::vector<std::string>> played() {
        std::string bytes;
        std::vector<std::string> marks;
        for (const auto& text : outbox->snapshot()) {
            const auto v = json::Value::parse(text);
            if (v["event"] == "media") bytes += *base64::decode(v["media"]["payload"].get<std::string>());
            if (v["event"] == "mark") marks.push_back(v["mark"]["name"]);
        }
        return {bytes, marks};
    }

    runtime::ManualClock manual;  // outlives the runtime in `net`
    Net net;
    std::shared_ptr<RecordingOutbox> outbox = std::make_shared<RecordingOutbox>();
    std::unique_ptr<FakeServer> rest;
    std::vector<std::string> targets;
};

TEST_F(TwilioTransportTest, AgentAudioBecomesMuLawAtEightKilohertzThenAMark) {
    auto t = make();
    const auto tone = audio_test::sine(440, 0.25, 16000, 16000);  // 1 s
    // 320 samples at 16 kHz are 20 ms, so the 16000 samples go out as 50 slices, each followed by
    // its own mark, a1 to a50.
    for (std::size_t at = 0; at < tone.size(); at += 320) t->send_audio(std::span(tone).subspan(at, 320));
    auto [bytes, marks] = played();
    EXPECT_EQ(marks.size(), 50u);
    EXPECT_EQ(marks.front(), "a1");
    EXPECT_EQ(marks.back(), "a50");
    EXPECT_EQ(t->mark_counter(), 50u);
    // Half of 16000 samples at one byte each is 8000; the tolerance covers what the resampler
    // holds back.
    EXPECT_NEAR(static_cast<double>(bytes.size()), 8000.0, 30.0) << "8 kHz out of 16 kHz in";
    // Each 20 ms frame is one media message of 160 bytes (once the resampler is past its start).
    const auto sent = outbox->snapshot();
    // The last message is the mark of the final slice, so the one before it is that slice's audio.
    EXPECT_EQ(json::Value::parse(sent[sent.size() - 2])["event"], "media");
    EXPECT_EQ(base64::decode(json::Value::parse(sent[sent.size() - 2])["media"]["payload"].get<std::string>())->size(),
              160u);
    // What Twilio plays is the tone at its level: decode and compare after the resampler's start.
    std::vector<std::int16_t> heard;
    for (unsigned char c : bytes) heard.push_back(engine::audio::mulaw_decode(c));
    const auto expected = audio_test::sine(440, 0.25, 8000, heard.size());
    // Compares levels, not samples, so the resampler's delay does not count as a difference.
    EXPECT_NEAR(audio_test::rms_db(heard, 800), audio_test::rms_db(expected, 800), 0.5);
}

TEST_F(TwilioTransportTest, LongSlicesAreCutInto200MillisecondMessagesAndClearRestarts) {
    auto t = make();
    // 8000 samples become about 4000 bytes at 8 kHz: two full messages of 1600 bytes, which is 200
    // ms each, and a remainder of at most 800.
    const auto tone = audio_test::sine(300, 0.2, 16000, 16000 / 2);  // 500 ms at once
    t->send_audio(tone);
    const auto sent = outbox->snapshot();
    ASSERT_EQ(sent.size(), 4u);
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < 3; ++i)
        sizes.push_back(base64::decode(json::Value::parse(sent[i])["media"]["payload"].get<std::string>())->size());
    EXPECT_EQ(sizes[0], 1600u);
    EXPECT_EQ(sizes[1], 1600u);
    // The remainder is 800 bytes less the resampler's delay, hence a lower bound instead of an
    // exact size.
    EXPECT_GT(sizes[2], 700u);
    EXPECT_LE(sizes[2], 1600u);
    EXPECT_EQ(sent[3], R"({"event":"mark","mark":{"name":"a1"},"streamSid":"MZ1"})") << "exactly one mark, last";
    t->clear();
    EXPECT_EQ(outbox->snapshot().back(), R"({"event":"clear","streamSid":"MZ1"})");
    t->send_audio(std::span(tone).first(320));
    // Numbering goes on after a clear instead of returning to a1, so a late echo of the cleared
    // audio's mark cannot pass for the echo of the new audio.
    EXPECT_EQ(played().second.back(), "a2");
    EXPECT_TRUE(t->can_transfer());
}

TEST_F(TwilioTransportTest, EndingWaitsForTheEndMarkThenHangsUpThroughRest) {
    auto t = make(std::string(kCallSid), true, &manual);  // the wait for the echo ends only by the echo
    t->ended(models::CallStatus::hangup, std::nullopt);
    EXPECT_EQ(outbox->snapshot().back(), R"({"event":"mark","mark":{"name":"end"},"streamSid":"MZ1"})");
    // Real time passes here so that a close that came too early would have a chance to show. The
    // manual clock is never advanced in this test, so the timeout cannot be what closes the
    // stream.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(outbox->wait_closed(0ms)) << "the caller still hears the last words";
    t->end_mark_echoed();
    ASSERT_TRUE(outbox->wait_closed(vortell::test::kEventually));
    // The hang-up request may arrive after the stream has closed, so it is waited for separately.
    ASSERT_TRUE(vortell::test::eventually([&] { return rest->request_count() > 0; }));
    ASSERT_EQ(rest->request_count(), 1u);
    EXPECT_EQ(rest->requests()[0].body, "Status=completed");
    EXPECT_NE(rest->requests()[0].target.find(std::string(kCallSid)), std::string::npos);
}

TEST_F(TwilioTransportTest, EndingVariants) {
    struct Case {
        const char* what;
        models::CallStatus status;
        bool stream_closed_first;
        bool connected;
        std::string call_sid;
        // Whether the "end" mark is expected, and with it the wait for its echo.
        bool end_mark;
        // Whether the call must be hung up through REST.
        bool rest_call;
    };
    // The mark is sent unless the call was transferred or the stream is already closed. The REST
    // hang-up needs more than that: a connected account and a call SID. The two cases lacking one
    // of these still send the mark and wait, then close without a request.
    const std::vector<Case> cases{
        {"no echo: closed after the wait, then hung up", models::CallStatus::resolved, false, true,
         std::string(kCallSid), true, true},
        {"transferred: at once, no mark, no hang-up", models::CallStatus::transferred, false, true, std::string(kCallSid),
         false, false},
        {"Twilio already stopped the stream", models::CallStatus::hangup, true, true, std::string(kCallSid), false, false},
        {"no connected account", models::CallStatus::hangup, false, false, std::string(kCallSid), true, false},
        {"no call SID", models::CallStatus::error, false, true, "", true, false},
    };
    for (const auto& c : cases) {
        // Must come before make(), which hands the current outbox to the transport; otherwise
        // marks of the previous case would be counted in this one.
        outbox = std::make_shared<RecordingOutbox>();
        // The fake server is shared by all cases and its count keeps growing, so each case looks
        // at the difference.
        const std::size_t before = rest->request_count();
        auto t = make(c.call_sid, c.connected, &manual);
        // Has to precede ended(), since the case is about an ending that finds the stream already
        // gone.
        if (c.stream_closed_first) t->stream_closed();
        t->ended(c.status, std::string("ignored"));
        t->ended(c.status, std::nullopt);  // told once; a second time changes nothing
        if (c.end_mark) {
            // Closed only once the wait for the mark's echo is over.
            ASSERT_TRUE(vortell::test::eventually([&] { return manual.pending() > 0; })) << c.what;
            // Exactly one wait, although ended() was called twice. The clock must not move before
            // the wait is registered: its 300 ms would then count from the later time, and the two
            // steps below would fall short.
            ASSERT_EQ(manual.pending(), 1u) << c.what;
            manual.advance(299ms);
            // Gives the runtime's threads real time to act on the advanced clock, so that a close
            // 1 ms too early would be noticed.
            std::this_thread::sleep_for(20ms);
            EXPECT_FALSE(outbox->wait_closed(0ms)) << c.what;
            manual.advance(1ms);
        }
        // Without the mark, closed while the clock stands still.
        ASSERT_TRUE(outbox->wait_closed(vortell::test::kEventually)) << c.what;
        const auto marks = played().second;
        EXPECT_EQ(marks, c.end_mark ? std::vector<std::string>{"end"} : std::vector<std::string>{}) << c.what;
        // The hang-up through REST, awaited where it must come; a short look where it must not.
        if (c.rest_call) {
            EXPECT_TRUE(vortell::test::eventually([&] { return rest->request_count() > before; })) << c.what;
        } else {
            std::this_thread::sleep_for(100ms);
        }
        // An exact count, so the second ended() cannot have caused a second hang-up.
        EXPECT_EQ(rest->request_count() - before, c.rest_call ? 1u : 0u) << c.what;
    }
}

TEST_F(TwilioTransportTest, TransfersOnlyToTheOwnersE164Numbers) {
    // The first number is stored with spaces and is still matched by the unspaced +40733000999
    // below, so stored numbers may be written the way people type them.
    targets = {"+40 733 000 999", "+40711111111"};
    auto t = make();
    // transfer() is asynchronous; net.run drives it to its end on the test's runtime and returns
    // the result.
    auto result = [&](std::string target) { return net.run([&] { return t->transfer(target); }); };
    // The national form of a number that is on the list is refused for its format: it is not
    // completed with a country code.
    EXPECT_EQ(result("0733000999").error(),
              AppError::invalid("The transfer number must be in international format (+40…)."));
    EXPECT_EQ(result("sip:owner@pbx.example").error().code, ErrorCode::invalid_input);
    // Well formed but not on the list, so the refusal is a different one.
    EXPECT_EQ(result("+40799999999").error(),
              AppError::invalid("The call can only be transferred to the agent's configured number or the owner's phone."));
    // None of the refused targets led to a request to Twilio.
    EXPECT_EQ(rest->request_count(), 0u);
    ASSERT_TRUE(result("+40733000999"));
    ASSERT_TRUE(result("+40711111111"));
    ASSERT_EQ(rest->request_count(), 2u);
    // The live call is given new TwiML that dials the number in its compact form.
    EXPECT_EQ(parse_form(rest->requests()[0].body),
              std::optional<Params>(Params{{"Twiml", twiml_dial("+40733000999")}}));

    // This target is on the list, so the missing account is the only reason left to refuse it.
    auto unconnected = make(std::string(kCallSid), false);
    EXPECT_EQ(net.run([&] { return unconnected->transfer("+40711111111"); }).error(), not_connected());
}

// ---- claiming a session -------------------------------------------------------------------------

TEST(TwilioStreamClaim, OnlyTheTokenOfThisCallClaimsItsSession) {
    // A claim needs the token in both places: `sessions` holds the session waiting for it, and
    // `pending` the call announced for it together with its call SID.
    FakeSessions sessions;
    PendingStreams pending;
    // A fixed point in time passed in by hand, so expiry does not depend on how fast the test
    // runs.
    const auto now = runtime::Clock::time_point{} + 1h;
    sessions.add("c1", "tok1");
    pending.put("tok1", {"c1", "CA1", std::nullopt}, now);
    // Added to the sessions only, never announced as a call; that is what sets a voice test apart
    // from a Twilio call here.
    sessions.add("v1", "voice", models::CallSource::test_voice);
    sessions.add("c2", "tok2");
    pending.put("tok2", {"c2", "CA2", std::nullopt}, now);
    sessions.add("c3", "tok3");
    pending.put("tok3", {"c3", "CA3", std::nullopt}, now);

    EXPECT_FALSE(claim_stream({"MZ", "CA1", "nope"}, sessions, pending)) << "unknown token";
    EXPECT_FALSE(claim_stream({"MZ", "", "voice"}, sessions, pending)) << "a browser voice test's token";
    EXPECT_FALSE(sessions.take_by_token("voice")) << "which is used up all the same";
    // The mismatch fails the claim and also spends the token, so the retry below with the right
    // call SID, CA2, is refused too.
    EXPECT_FALSE(claim_stream({"MZ", "CA9", "tok2"}, sessions, pending)) << "another call's SID";
    EXPECT_FALSE(claim_stream({"MZ", "CA2", "tok2"}, sessions, pending)) << "the token worked once";
    auto claimed = claim_stream({"MZ", "CA1", "tok1"}, sessions, pending);
    ASSERT_TRUE(claimed);
    // The failed attempts on the other tokens have not disturbed this session.
    EXPECT_EQ(claimed->session->call_id(), "c1");
    EXPECT_FALSE(claim_stream({"MZ", "CA1", "tok1"}, sessions, pending));

    // Announced one full pending lifetime after the others. tok3 was never claimed, so when it is
    // missing afterwards the reason is its age and not an earlier use.
    pending.put("late", {"c9", "", std::nullopt}, now + PendingStreams::kPendingStreamLife);
    EXPECT_FALSE(pending.take("tok3")) << "announced too long ago";
}

// Plays one stream from audio to stop against a recorded session, then ends two more streams
// without a stop message to see which reason their sessions are given.
TEST(TwilioStreamCall, MessagesBecomeSessionMessages) {
    Net net;
    FakeSessions sessions;
    const auto log = sessions.add("c1", "tok");
    auto outbox = std::make_shared<RecordingOutbox>();
    TwilioTransport::Parts parts;
    parts.out = outbox;
    parts.stream_sid = "MZ1";
    parts.executor = net.rt.executor();
    auto transport = TwilioTransport::create(std::move(parts));
    // Each slice gets a mark, so a1 to a4 are outstanding and a4 is the newest.
    for (int i = 0; i < 4; ++i) transport->send_audio(audio_test::sine(440, 0.1, 16000, 320));

    StreamCall call(sessions.take_by_token("tok"), transport);
    // FF is zero in mu-law, so this is 20 ms of silence. Ten messages are 1600 bytes, which the
    // session receives as about 3200 samples at 16 kHz.
    const std::string silence(160, '\xff');
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(call.on_text(media_text(silence)));
    EXPECT_NEAR(static_cast<double>(log->audio_samples()), 3200.0, 60.0) << "16 kHz in for 8 kHz out";
    // An echo of a3 means a4 is still playing, so the stream goes on without telling the session
    // that playback is done.
    EXPECT_TRUE(call.on_text(R"({"event":"mark","mark":{"name":"a3"}})"));
    EXPECT_TRUE(call.on_text(R"({"event":"mark","mark":{"name":"a4"}})"));
    EXPECT_TRUE(call.on_text(R"({"event":"dtmf","dtmf":{"digit":"7"}})"));
    // A name that is not one of the transport's numbers is passed over and does not end the
    // stream.
    EXPECT_TRUE(call.on_text(R"({"event":"mark","mark":{"name":"mine"}})"));
    // False tells the reader to stop; every message before it returned true, even the ones without
    // effect.
    EXPECT_FALSE(call.on_text(R"({"event":"stop"})"));
    EXPECT_TRUE(transport->closed());
    // The stop has already reported the hang-up, so finishing adds no second ending to the log.
    call.finish(true);
    EXPECT_EQ(log->snapshot(), (std::vector<std::string>{"playback_done", "dtmf:7", "caller_hangup"}))
        << "only the newest mark means everything was played";

    // No stop message arrives here, so finish() itself ends the session. With true the reason is a
    // lost connection, with false that calls are off.
    for (bool taking : {true, false}) {
        const auto other = sessions.add(taking ? "c2" : "c3", taking ? "t2" : "t3");
        StreamCall dropped(sessions.take_by_token(taking ? "t2" : "t3"), transport);
        dropped.finish(taking);
        EXPECT_EQ(other->snapshot(), (std::vector<std::string>{taking ? "stop:connection_lost" : "stop:calls_off"}));
    }
}

}  // namespace
}  // namespace vortell::telephony::twilio
