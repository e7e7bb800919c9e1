// The WebSocket recognisers without a network: addresses, frames, query and start messages, and
// the receivers as state machines driven by messages and explicit instants.
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "providers/flux.h"
#include "providers/gladia.h"
#include "providers/soniox.h"
#include "providers/soniox_live.h"
#include "providers/utterance_exchange.h"

namespace vortell::providers {
namespace {

using namespace std::chrono_literals;
using speech_socket::Clock;
namespace ws = platform::ws;

// A fixed instant well away from the clock's zero, so a time that was never set cannot pass for
// T0. Receivers are handed their instants as arguments, so no test has to wait for a real timer.
const Clock::time_point T0 = Clock::time_point{} + 1000s;

// Fills the three fields these tests vary and leaves the others at their defaults. The blank model
// and the missing language are useful defaults, since several checks are about what replaces them.
SttOptions opts(std::string model = "", std::optional<std::string> language = std::nullopt,
                std::vector<SttKeyword> keywords = {}) {
    SttOptions o;
    o.model = std::move(model);
    o.language = std::move(language);
    o.keywords = std::move(keywords);
    return o;
}

// The member is built before the test body and destroyed after it, so messages are in English
// throughout. Tests that compare message text need this fixture, and the ones on plain TEST
// compare no such text.
struct SocketEnglish : ::testing::Test {
    i18n::ScopedLanguage english{i18n::UiLanguage::en};
};

// One way a receiver may end: what is fed after `start`, and the error expected (none: success).
template <class Rx>
struct Ending {
    const char* what;
    // Runs after `start(T0)` and must bring the receiver to its end by itself. The lambdas below
    // take `auto&` and get their type from this signature.
    std::function<void(Rx&)> feed;
    // No value means that the receiver must finish without an error, which is different from not
    // finishing.
    std::optional<ErrorCode> code;
    std::string message;  // empty: not compared
};

// Every case gets a new receiver from `make`, because one that has ended keeps its text and error.
// Callers name the receiver type explicitly, since it cannot be deduced from a braced list of
// cases.
template <class Rx, class Make>
void check_endings(const std::vector<Ending<Rx>>& endings, Make make) {
    for (const auto& e : endings) {
        Rx rx = make();
        rx.start(T0);
        e.feed(rx);
        ASSERT_TRUE(rx.done()) << e.what;
        // This must stop on failure because the lines below dereference the error. An ASSERT
        // returns from this helper alone, so the remaining cases are skipped while the calling
        // test goes on.
        ASSERT_EQ(rx.error().has_value(), e.code.has_value()) << e.what;
        if (!e.code) continue;
        EXPECT_EQ(rx.error()->code, *e.code) << e.what;
        if (!e.message.empty()) {
            EXPECT_EQ(rx.error()->message, e.message) << e.what;
        }
    }
}

TEST(SpeechSocket, WebSocketBasesAndStreamAddresses) {
    struct Case {
        std::string base, ws;
    } bases[] = {
        {"https://api.example.com/v1/", "wss://api.example.com/v1"},
        {"http://127.0.0.1:8080//", "ws://127.0.0.1:8080"},
        {"wss://already.example/", "wss://already.example"},
        {"ftp://other.example/x", "ftp://other.example/x"},
        {"HTTPS://caps.example/", "HTTPS://caps.example"},
        {"///", ""},
    };
    // http and https turn into ws and wss, and all trailing slashes go so that a path can be
    // appended. Other schemes are kept, and the match is case-sensitive, so “HTTPS” is left as it
    // is.
    for (const auto& c : bases) EXPECT_EQ(speech_socket::ws_base(c.base), c.ws) << c.base;

    struct Addr {
        std::string url, base;
        bool ok;
    } addresses[] = {
        {"wss://eu.example/v2/live?token=x", "https://api.example", true},
        {"ws://eu.example/v2/live?token=x", "https://api.example", false},  // never plain text behind https
        {"https://eu.example/v2/live", "https://api.example", false},
        {"ws://127.0.0.1:9/v2/live", "http://127.0.0.1:9", true},
        {"wss://127.0.0.1:9/v2/live", "http://127.0.0.1:9", true},
        {"not an address", "http://127.0.0.1:9", false},
    };
    // The address must use a WebSocket scheme and may not be weaker than the base: behind https it
    // has to be wss, behind http both are fine. The host may differ, as eu.example behind
    // api.example shows.
    for (const auto& a : addresses) EXPECT_EQ(speech_socket::stream_address_ok(a.url, a.base), a.ok) << a.url;
}

TEST(SpeechSocket, FrameSizesAndUtteranceFrames) {
    // The size is rate times milliseconds over 1000, in samples of two bytes: 16000 × 80 / 1000 =
    // 1280 samples, or 2560 bytes.
    EXPECT_EQ(speech_socket::frame_bytes(16000, 80), 2560u);
    EXPECT_EQ(speech_socket::frame_bytes(8000, 80), 1280u);
    // 10 Hz for 80 ms is less than one sample, so the size is raised to one. A size of zero would
    // never get through the audio.
    EXPECT_EQ(speech_socket::frame_bytes(10, 80), 2u);
    EXPECT_EQ(speech_socket::frame_bytes(16000, 100), 3200u);
    EXPECT_EQ(speech_socket::frame_bytes(8000, 100), 1600u);
    // 1.5 samples are rounded down to one. Rounding must happen on samples, since 3 bytes would
    // cut a sample in half and shift everything after it.
    EXPECT_EQ(speech_socket::frame_bytes(15, 100), 2u);

    // Samples go out low byte first, so -2 becomes fe ff. The expected string states its length
    // because it contains a zero byte, at which a plain literal would end.
    EXPECT_EQ(speech_socket::pcm_bytes(std::vector<std::int16_t>{1, -2, 0x1234}), std::string("\x01\x00\xfe\xff\x34\x12", 6));

    // 0.25 s at 16 kHz in 100 ms pieces, between a start message and an end marker.
    const std::string bytes(8000, 'a');
    // The 8000 bytes split into 3200, 3200 and 1600, and the last piece is sent short instead of
    // padded. The end marker is an empty string here and still produces a text frame of its own,
    // because the receiving side has to see it.
    auto frames = speech_socket::utterance_frames(std::string("{start}"), bytes, 3200, std::string());
    std::vector<std::pair<ws::Kind, std::size_t>> shape;
    for (auto& f : frames) shape.emplace_back(f.kind, f.data.size());
    EXPECT_EQ(shape, (std::vector<std::pair<ws::Kind, std::size_t>>{
                         {ws::Kind::text, 7}, {ws::Kind::binary, 3200}, {ws::Kind::binary, 3200},
                         {ws::Kind::binary, 1600}, {ws::Kind::text, 0}}));
}

// ---- Deepgram Flux ---------------------------------------------------------------------------------

TEST(Flux, QueryOfModelLanguageAndVocabulary) {
    auto q = [](const SttOptions& o, flux::FluxOptions f = {}) { return flux::flux_query(o, 16000, f); };
    using Q = flux::Query;
    EXPECT_EQ(q(opts("flux-general-en")), (Q{{"model", "flux-general-en"}, {"encoding", "linear16"}, {"sample_rate", "16000"}}));
    // The hint is added for German, shortened from de-DE. Romanian gets none, and neither does the
    // model name written with capitals, so both of those queries keep just the three basic pairs.
    EXPECT_EQ(q(opts("flux-general-multi", "de-DE")).back(), (std::pair<std::string, std::string>{"language_hint", "de"}));
    EXPECT_EQ(q(opts("flux-general-multi", "ro-RO")).size(), 3u);
    EXPECT_EQ(q(opts("Flux-General-Multi", "de-DE")).size(), 3u);
    flux::FluxOptions with_terms;
    // The vocabulary comes from a function supplied in the options, so the query builder does not
    // decide the parameter names. Whatever pairs it returns follow the basic ones.
    with_terms.vocabulary = [](const SttOptions&) { return Q{{"keyterm", "Piața Unirii"}}; };
    EXPECT_EQ(q(opts("flux-general-en"), with_terms).back().first, "keyterm");
}

TEST_F(SocketEnglish, FluxTurnsLimitsAndEndings) {
    flux::FluxOptions o;
    // Turns by index, an empty transcript keeps the earlier text, the forced end closes at once.
    {
        flux::FluxReceiver rx(o);
        rx.start(T0);
        EXPECT_EQ(rx.deadline(), T0 + 32s);  // the audio is still going out
        // Turn 1 arrives before turn 0 on purpose. The final text must follow the index, giving
        // “salut lume”, and not the order of arrival.
        rx.on_text(R"({"type":"TurnInfo","turn_index":1,"transcript":"lume","event":"Update"})", T0 + 1s);
        rx.on_text(R"({"type":"TurnInfo","turn_index":0,"transcript":"salut","event":"EndOfTurn"})", T0 + 2s);
        rx.on_text(R"({"type":"TurnInfo","turn_index":1,"transcript":"","event":"Update"})", T0 + 3s);
        rx.on_text("not json", T0 + 3s);
        rx.on_audio_sent(T0 + 4s);
        // The wait is counted from the moment the audio ended, not from the last message. It lasts
        // 8 s because an open turn may still bring text, against 1.5 s when nothing is open.
        EXPECT_EQ(rx.deadline(), T0 + 4s + 8s);  // turn 1 is still open
        EXPECT_FALSE(rx.done());
        // The earlier end of turn 0 had no manual trigger and came before the audio was finished,
        // so it did not close the session. This one answers the forced end, and there is nothing
        // more to wait for.
        rx.on_text(R"({"type":"TurnInfo","turn_index":1,"transcript":"lume","event":"EndOfTurn","trigger":"manual"})", T0 + 5s);
        ASSERT_TRUE(rx.done());
        EXPECT_FALSE(rx.error());
        EXPECT_EQ(rx.turns().text(), "salut lume");
    }
    // After the audio, with every turn ended, 1.5 s of silence ends the session with what it has.
    {
        flux::FluxReceiver rx(o);
        rx.start(T0);
        rx.on_audio_sent(T0 + 1s);
        EXPECT_EQ(rx.deadline(), T0 + 2500ms);
        // The test plays the part of the timer and passes the instant itself. No turn was ever
        // opened, and that counts as having none open, so silence gives an empty text and no
        // error.
        rx.on_deadline(T0 + 2500ms);
        ASSERT_TRUE(rx.done());
        EXPECT_FALSE(rx.error());
        EXPECT_EQ(rx.turns().text(), "");
    }
    // Silence while the audio is still being sent is a time-out.
    {
        flux::FluxReceiver rx(o);
        rx.start(T0);
        rx.on_deadline(T0 + 32s);
        ASSERT_TRUE(rx.error());
        EXPECT_EQ(rx.error()->code, ErrorCode::timeout);
        EXPECT_EQ(rx.error()->message, "Deepgram Flux didn't send the transcript in time.");
    }
    // Whether a session failed depends on what was collected before it ended. Code 1011 with
    // nothing received is a network error, yet after one turn it is a success, while a normal
    // close with code 1000 is accepted even when empty.
    check_endings<flux::FluxReceiver>({
        {"error message without fields", [](auto& r) { r.on_text(R"({"type":"Error"})", T0); }, ErrorCode::provider,
         "Deepgram Flux rejected the transcription: unknown error ()."},
        {"error message", [](auto& r) { r.on_text(R"({"type":"Error","code":"BAD","description":"no"})", T0); },
         ErrorCode::provider, "Deepgram Flux rejected the transcription: no (BAD)."},
        {"normal close with nothing", [](auto& r) { r.on_close(1000, "", T0); }, std::nullopt, ""},
        {"abnormal close with nothing", [](auto& r) { r.on_close(1011, "overloaded", T0); }, ErrorCode::network,
         "The connection to Deepgram Flux dropped: close code 1011 (overloaded)"},
        {"abnormal close after a turn",
         [](auto& r) {
             // An update is enough: the turn never ended, but its text is worth keeping when the
             // connection goes away.
             r.on_text(R"({"type":"TurnInfo","turn_index":0,"transcript":"da","event":"Update"})", T0);
             r.on_close(1011, "", T0);
         },
         std::nullopt, ""},
        {"drop", [](auto& r) { r.on_error(ws::Error{ws::ErrorKind::dropped, "end of stream"}, T0); }, ErrorCode::network,
         "The connection to Deepgram Flux dropped: end of stream"},
    }, [&] { return flux::FluxReceiver(o); });
}

// ---- Soniox ----------------------------------------------------------------------------------------

TEST_F(SocketEnglish, SonioxStartMessageAndTerms) {
    // A blank model becomes the default one and ro-RO is reduced to “ro”. A language made of
    // spaces counts as none, and then the `language_hints` key is absent rather than empty.
    EXPECT_EQ(soniox::start_request(opts("  ", "ro-RO"), 16000).dump(),
              R"({"audio_format":"pcm_s16le","enable_endpoint_detection":false,"language_hints":["ro"],)"
              R"("model":"stt-rt-v6","num_channels":1,"sample_rate":16000})");
    EXPECT_FALSE(soniox::start_request(opts("", " "), 8000).contains("language_hints"));
    EXPECT_EQ(soniox::start_request(opts("", "en_US"), 8000)["language_hints"][0], "en");

    auto o = opts("stt-rt-v6", std::nullopt,
                  {{"Café", 1}, {"cafe", 1}, {"CAFÉ", 1}, {"zero", 0}, {"  Piața   Unirii ", 2}, {"nan", NAN}});
    // The three spellings of “Café” fold to one and the first is kept. A weight of 0 or NaN
    // removes a term, but otherwise weights leave no trace, since the service gets plain strings.
    EXPECT_EQ(soniox::terms(o), (std::vector<std::string>{"Café", "Piața Unirii"}));
    EXPECT_EQ(soniox::start_request(o, 16000)["context"]["terms"].size(), 2u);

    SttOptions many;
    for (int i = 0; i < 201; ++i) many.keywords.push_back({"t" + std::to_string(i), 1});
    EXPECT_EQ(soniox::terms(many).size(), 200u);
    SttOptions long_ones;
    for (int i = 0; i < 10; ++i) long_ones.keywords.push_back({std::string(1000, static_cast<char>('a' + i)), 1});
    long_ones.keywords.push_back({"short", 1});
    EXPECT_EQ(soniox::terms(long_ones).size(), 6u);  // the 7th passes 6000 characters: the walk stops
}

TEST_F(SocketEnglish, SonioxMessagesAndModels) {
    // Tokens are divided into settled and provisional text. The “<end>” marker arrives as a final
    // token like any word, so it has to be filtered out or it would show up in the transcript.
    auto m = soniox::parse_message(
        R"({"tokens":[{"text":"Bun","is_final":true},{"text":"ă","is_final":false},{"text":"<end>","is_final":true}]})");
    ASSERT_TRUE(std::holds_alternative<soniox::Tokens>(m));
    EXPECT_EQ(std::get<soniox::Tokens>(m).final_text, "Bun");
    EXPECT_EQ(std::get<soniox::Tokens>(m).pending_text, "ă");
    auto err = soniox::parse_message(R"({"error_code":401,"error_message":"Invalid API key"})");
    ASSERT_TRUE(std::holds_alternative<AppError>(err));
    // An error that arrives over the socket must equal the one built from an HTTP answer with the
    // same status. Callers can then treat a refused key alike on both routes.
    EXPECT_EQ(std::get<AppError>(err), http::status_error("Soniox", 401, R"({"error":{"message":"Invalid API key","type":""},"message":"Invalid API key"})"));
    EXPECT_EQ(std::get<AppError>(err).code, ErrorCode::unauthorized);

    auto models = soniox::realtime_models(json::Value::parse(
        R"({"models":[{"id":"stt-rt-v6","transcription_mode":"real_time","aliased_model_id":"stt-rt-v6-2"},
                      {"id":"stt-async-v3","transcription_mode":"async"},{"id":5,"transcription_mode":"real_time"}]})"));
    // The asynchronous model is left out, and so is the entry whose id is a number, although its
    // mode is right.
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0].description, "alias for stt-rt-v6-2");
    EXPECT_EQ(soniox::static_models().at(0).source, ModelSource::static_list);
}

TEST_F(SocketEnglish, SonioxReceiverCollectsAndEnds) {
    {
        exchange::SonioxReceiver rx;
        rx.start(T0);
        rx.on_text(R"({"tokens":[{"text":"Bun","is_final":true},{"text":"ă","is_final":false}]})", T0);
        rx.on_text(R"({"tokens":[{"text":" ziua","is_final":true},{"text":"<end>","is_final":true}],"finished":true})", T0);
        ASSERT_TRUE(rx.done());
        EXPECT_TRUE(rx.finished());
        // Pieces are joined exactly as they come: the space in “Bun ziua” is the first character
        // of the second token, so trimming tokens would run words together.
        EXPECT_EQ(rx.final_text(), "Bun ziua");  // the service finished: the pending ă is dropped
    }
    {
        exchange::SonioxReceiver rx;
        rx.start(T0);
        rx.on_text(R"({"tokens":[{"text":"salut","is_final":false}]})", T0 + 1s);
        // Each message moves the deadline to 10 s after its own arrival. The message at T0 + 3s
        // therefore allows silence until T0 + 13s, the instant used below.
        EXPECT_EQ(rx.deadline(), T0 + 11s);
        rx.on_text("not json", T0 + 2s);  // clears the pending text like any message without it
        EXPECT_EQ(rx.pending_text(), "");
        rx.on_text(R"({"tokens":[{"text":"salut","is_final":false}]})", T0 + 3s);
        rx.on_deadline(T0 + 13s);  // only pending text: still a success
        ASSERT_TRUE(rx.done());
        EXPECT_FALSE(rx.error());
        // The service never said it had finished, so the provisional text is all there is and it
        // is kept. After a proper finish, as in the block above, it would be discarded.
        EXPECT_EQ(rx.pending_text(), "salut");
    }
    // Any text, even provisional, turns a dropped connection into a success. With none, a drop or
    // an abnormal close is a network error and silence is a time-out, while a normal close still
    // counts as success.
    check_endings<exchange::SonioxReceiver>({
        {"drop after pending text",
         [](auto& r) {
             r.on_text(R"({"tokens":[{"text":"da","is_final":false}]})", T0);
             r.on_error(ws::Error{ws::ErrorKind::dropped, "end of stream"}, T0);
         },
         std::nullopt, ""},
        {"drop before any text", [](auto& r) { r.on_error(ws::Error{ws::ErrorKind::dropped, "end of stream"}, T0); },
         ErrorCode::network, "The connection to Soniox dropped: end of stream"},
        {"abnormal close before any text", [](auto& r) { r.on_close(1006, "", T0); }, ErrorCode::network,
         "The connection to Soniox dropped: close code 1006"},
        {"normal close before any text", [](auto& r) { r.on_close(1000, "", T0); }, std::nullopt, ""},
        {"silence", [](auto& r) { r.on_deadline(T0 + 10s); }, ErrorCode::timeout, "Soniox didn't send the transcript in time."},
        {"error code", [](auto& r) { r.on_text(R"({"error_code":429,"error_message":"slow down"})", T0); },
         ErrorCode::rate_limited, ""},
    }, [] { return exchange::SonioxReceiver(); });
}

// The wait starts at 250 ms, doubles until the sixth attempt reaches 8000 and then stays there. A
// reset brings back the first value, so one long outage does not slow down the next recovery.
TEST(SonioxLive, BackoffDoublesUpToEightSecondsAndStopsOnRefusals) {
    soniox::Backoff b(soniox::LiveLimits{});
    std::vector<long> waits;
    for (int i = 0; i < 8; ++i) waits.push_back(b.take().count());
    EXPECT_EQ(waits, (std::vector<long>{250, 500, 1000, 2000, 4000, 8000, 8000, 8000}));
    b.reset();
    EXPECT_EQ(b.take().count(), 250);
    // Statuses 400 to 403 mean that repeating the same request won't help. 404, 408, 429 and 503
    // are not in that group and don't stop the stream.
    for (std::uint16_t s : {400, 401, 402, 403}) EXPECT_TRUE(soniox::stops_stream(s)) << s;
    for (std::uint16_t s : {399, 404, 408, 429, 503}) EXPECT_FALSE(soniox::stops_stream(s)) << s;
}

// ---- Gladia ----------------------------------------------------------------------------------------

TEST(Gladia, SessionBodyAndVocabulary) {
    // A rate of 22050 is replaced by 16000 while 44100 is kept, so the audio must be sent at the
    // rate `session_rate` returns. Without keywords the whole `realtime_processing` block is
    // absent.
    auto body = gladia::init_body(opts("   ", "ro-RO"), gladia::session_rate(22050));
    EXPECT_EQ(body["model"], "solaria-1");
    EXPECT_EQ(body["sample_rate"], 16000);
    EXPECT_EQ(body["language_config"].dump(), R"({"code_switching":false,"languages":["ro"]})");
    EXPECT_FALSE(body.contains("realtime_processing"));
    EXPECT_EQ(gladia::session_rate(44100), 44100u);
    // Without a language the list is present but empty, unlike Soniox, where the key disappears.
    EXPECT_TRUE(gladia::init_body(opts(), 16000)["language_config"]["languages"].empty());

    auto vocab = gladia::vocabulary(opts("", std::nullopt,
                                         {{"Piața  Unirii", 3.0f}, {"piata unirii", 1.0f}, {"zero", 0.0f}, {"minus", -1.0f},
                                          {"Bun", 1.0f}, {"Ziua", 0.3f}, {"Mic", 0.1f}}));
    // The intensity is half the weight, held between 0.1 and 1.0: 3.0 would give 1.5 and becomes
    // 1.0, 0.3 gives 0.15, and 0.1 would give 0.05 and is raised to 0.1. Weights of zero or less
    // drop the word, and a folded duplicate keeps the first weight.
    EXPECT_EQ(vocab.dump(), R"([{"intensity":1.0,"value":"Piața Unirii"},{"intensity":0.5,"value":"Bun"},)"
                            R"({"intensity":0.15,"value":"Ziua"},{"intensity":0.1,"value":"Mic"}])");
    SttOptions many;
    for (int i = 0; i < 101; ++i) many.keywords.push_back({"w" + std::to_string(i), 1});
    EXPECT_EQ(gladia::vocabulary(many).size(), 100u);
    auto with_vocab = gladia::init_body(many, 16000);
    // The default matches what a keyword of weight 1 gets, so a word has the same strength whether
    // or not its own value is read.
    EXPECT_EQ(with_vocab["realtime_processing"]["custom_vocabulary_config"]["default_intensity"], 0.5);
}

TEST_F(SocketEnglish, GladiaReceiverCollectsAndEnds) {
    {
        exchange::GladiaReceiver rx;
        rx.start(T0);
        rx.on_text(R"({"type":"transcript","data":{"is_final":true,"utterance":{"text":"  Bună "}}})", T0);
        rx.on_text(R"({"type":"transcript","data":{"is_final":false,"utterance":{"text":"partial"}}})", T0);
        // A final message without an utterance, or with an empty one, adds nothing. If it did, the
        // joined text would have stray spaces.
        rx.on_text(R"({"type":"transcript","data":{"is_final":true}})", T0);
        rx.on_text(R"({"type":"transcript","data":{"is_final":true,"utterance":{"text":""}}})", T0);
        rx.on_text(R"({"type":"transcript","data":{"is_final":true,"utterance":{"text":"ziua"}}})", T0);
        // This message ends the session even though its transcript is blank. The text then comes
        // from the collected pieces, trimmed and joined with one space, so “  Bună ” and “ziua”
        // give “Bună ziua”.
        rx.on_text(R"({"type":"post_final_transcript","data":{"transcription":{"full_transcript":"  "}}})", T0);
        ASSERT_TRUE(rx.done());
        EXPECT_EQ(gladia::collected_text(rx.finals(), rx.full_transcript()), "Bună ziua");
    }
    // A full transcript with real text replaces the collected pieces instead of being added to
    // them.
    EXPECT_EQ(gladia::collected_text({"a"}, std::string(" Tot textul ")), "Tot textul");
    // One final piece is enough for silence to count as success. The end of the session and a
    // normal close are accepted with nothing collected, while silence from the start, an abnormal
    // close and a drop are errors. An error message is looked up at the top level as well, and its
    // absence gives “unknown error”.
    check_endings<exchange::GladiaReceiver>({
        {"silent after finals",
         [](auto& r) {
             r.on_text(R"({"type":"transcript","data":{"is_final":true,"utterance":{"text":"a"}}})", T0);
             r.on_deadline(T0 + 10s);
         },
         std::nullopt, ""},
        {"silent from the start", [](auto& r) { r.on_deadline(T0 + 10s); }, ErrorCode::timeout,
         "Gladia didn't send the transcript in time."},
        {"error without a message", [](auto& r) { r.on_text(R"({"type":"error","data":{}})", T0); }, ErrorCode::provider,
         "Gladia rejected the transcription: unknown error"},
        {"error with a top-level message", [](auto& r) { r.on_text(R"({"type":"error","message":"quota"})", T0); },
         ErrorCode::provider, "Gladia rejected the transcription: quota"},
        {"end of session", [](auto& r) { r.on_text(R"({"type":"end_session"})", T0); }, std::nullopt, ""},
        {"abnormal close with nothing", [](auto& r) { r.on_close(4001, "session expired", T0); }, ErrorCode::network,
         "The connection to Gladia dropped: close code 4001 (session expired)"},
        {"normal close with nothing", [](auto& r) { r.on_close(1000, "", T0); }, std::nullopt, ""},
        {"drop", [](auto& r) { r.on_error(ws::Error{ws::ErrorKind::dropped, "reset"}, T0); }, ErrorCode::network,
         "The connection to Gladia dropped: reset"},
    }, [] { return exchange::GladiaReceiver(); });
}

}  // namespace
}  // namespace vortell::providers
