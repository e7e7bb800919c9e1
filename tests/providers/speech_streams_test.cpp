// The cloud speech clients against fake services on 127.0.0.1 that answer in each service's wire
// format: the requests they send (golden files), audio reassembled across any split of the body,
// the error classes, the model and voice lists, and what never leaves with a key.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/base64.h"
#include "core/i18n.h"
#include "fake_server.h"
#include "providers/http_speech.h"
#include "providers/registry.h"
#include "run_support.h"
#include "secrets/memory_backend.h"
#include "wait.h"
#include "source_tree.h"

namespace vortell::providers {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::fixture;
using testing::split_every;
namespace asio = boost::asio;

// The services of this file, by provider id, and what each one's synthesis answers with.
enum class Wire { pcm, gemini_sse, cartesia_sse };
// Ties a provider id to the form its synthesis answer takes. The tests loop over these records,
// and the wire value decides what their fake server sends back: bare sample bytes, or one of the
// two event formats that sse_answer writes.
struct Service {
    // Also the stem of the golden file's name, as in "rime" giving rime_speak.json.
    std::string id;
    Wire wire;
};
// A service added here needs its own branch in SpeechStreams::tts(), since an id that function
// doesn't know falls through to the Sarvam client, and a golden file named after its id.
const Service kServices[] = {{"deepgram", Wire::pcm},     {"elevenlabs", Wire::pcm},           {"gemini", Wire::gemini_sse},
                             {"cartesia", Wire::cartesia_sse}, {"azure_speech", Wire::pcm}, {"rime", Wire::pcm},
                             {"sarvam", Wire::pcm}};

// A deterministic odd-length run of little-endian PCM and the samples it holds (the odd last
// byte is never a sample).
std::string pcm_bytes(std::size_t n) {
    // The step of 37 is odd, so the bytes run through all 256 values before they repeat, and a
    // lost, doubled or swapped byte changes the samples. The run starts 11, 48, 85, 122, so the
    // first sample is 48 * 256 + 11 = 12299.
    std::string b;
    for (std::size_t i = 0; i < n; ++i) b += static_cast<char>((i * 37 + 11) & 0xff);
    return b;
}
// Works out the expected samples apart from the clients' own decoding. Each pair is low byte
// first, and the bytes go through uint8_t so that a negative char doesn't spread its sign bit into
// the high half.
std::vector<std::int16_t> samples_of(const std::string& bytes) {
    std::vector<std::int16_t> out;
    // Comparing i + 1 with the size, rather than i with size() - 1, keeps an empty string from
    // wrapping around. With 401 bytes the last pair is 398 and 399, which gives 200 samples.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
    return out;
}

// The events of a streamed synthesis whose audio is cut into pieces of odd sizes, so samples
// straddle the events.
std::string sse_answer(Wire wire, const std::string& audio) {
    std::string out;
    // Added up, the pieces end at bytes 3, 4, 9, 11, 18 and 29, so a client that decodes each
    // event to whole samples on its own would lose or shift bytes. The 401 bytes of the reassembly
    // test make 84 audio events.
    const std::size_t sizes[] = {3, 1, 5, 2, 7, 11};
    for (std::size_t at = 0, k = 0; at < audio.size(); ++k) {
        // substr stops at the end of the audio, so the last piece may be shorter than its size. It
        // is never empty, because the loop runs only while bytes are left, and so the loop always
        // moves on.
        const std::string piece = audio.substr(at, sizes[k % 6]);
        at += piece.size();
        if (wire == Wire::gemini_sse)
            out += "event: step.delta\ndata: {\"event_type\":\"step.delta\",\"delta\":{\"type\":\"audio\",\"data\":\"" +
                   base64::encode(piece) + "\"}}\n\n";
        else
            out += "data: {\"type\":\"chunk\",\"data\":\"" + base64::encode(piece) + "\",\"done\":false}\n\n";
        // After the third piece, 9 bytes have been sent and half a sample is waiting for its
        // second byte. An event without audio and a bare comment line arrive at that moment, and
        // neither may disturb the waiting byte. Audio of four bytes ends after two pieces and
        // never gets here.
        if (k == 2) out += "data: {\"type\":\"timestamps\",\"word_timestamps\":{}}\n\n: a comment\n\n";
    }
    // The end marker is what tells a finished answer from a broken one: the error test sends only
    // the first events, without this line, and expects an error.
    out += wire == Wire::gemini_sse ? "data: [DONE]\n\n" : "data: {\"type\":\"done\",\"done\":true}\n\n";
    return out;
}

// The standard output of a command (run by the shell), or none when it failed.
std::optional<std::string> run_output(const std::string& command) {
    // popen hands the string to the shell, so the callers put their own quotes around paths and
    // arguments.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    // pclose waits for the command and gives its exit status. Any status but zero drops the output
    // already read, while a command that succeeds silently gives an empty string, which still
    // counts as a value.
    const int status = ::pclose(pipe);
    if (status != 0) return std::nullopt;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Asks the shell to resolve the name, which works for a bare program name and for a full path such
// as /usr/bin/python3. Only the exit status matters, since an unknown name skips the echo and
// makes the whole command fail.
bool have(const std::string& program) { return run_output("command -v " + program + " >/dev/null 2>&1 && echo y").has_value(); }

// The stream is a temporary, so it is flushed and closed at the end of the statement and a tool
// started on the next line sees the whole file.
void write_file(const std::filesystem::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A file that can't be opened gives an empty string, which read_wav then turns down as too short.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The samples and rate of a 16-bit mono PCM WAV file (its "fmt " and "data" chunks).
std::optional<AudioPcm16> read_wav(const std::string& wav) {
    // Reads four bytes, lowest first. The caller must make sure that at + 3 is inside the file.
    // The top byte is widened to 32 unsigned bits before its shift, since a byte of 0x80 or more
    // shifted by 24 doesn't fit a signed int.
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(wav[at]) | static_cast<std::uint8_t>(wav[at + 1]) << 8 |
                                          static_cast<std::uint8_t>(wav[at + 2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(wav[at + 3])) << 24);
    };
    // The twelve bytes are "RIFF", a four-byte size and "WAVE". The size is ignored, and the walk
    // below goes by the real length of the string.
    if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) return std::nullopt;
    AudioPcm16 out;
    // Each step needs a whole eight-byte chunk header, the id and the length. Chunks other than
    // the two named here are stepped over.
    for (std::size_t at = 12; at + 8 <= wav.size();) {
        const std::string id = wav.substr(at, 4);
        const std::uint32_t len = u32(at + 4);
        // The rate lies four bytes into the chunk's content, after the format tag and the channel
        // count, hence 8 + 4 from the chunk's start.
        if (id == "fmt ") out.sample_rate = u32(at + 12);
        if (id == "data") {
            // The length in the header may be larger than what follows it, so it is limited to the
            // bytes that are really there.
            const std::size_t n = std::min<std::size_t>(len, wav.size() - at - 8);
            out.samples = samples_of(wav.substr(at + 8, n));
            // Nothing after the samples is read, so the rate is known only because "fmt " comes
            // before "data" in a WAV file.
            return out;
        }
        // RIFF chunks start at even offsets: a chunk of 5 bytes is followed by one byte of
        // padding, so the next one begins 8 + 5 + 1 = 14 bytes further on.
        at += 8 + len + (len & 1);
    }
    return std::nullopt;
}

class SpeechStreams : public ::testing::Test {
protected:
    // The tests compare whole English messages, and the language is a setting of the process, so
    // it is set before each test.
    void SetUp() override { i18n::set_app_lang(i18n::UiLanguage::en); }
    // Leaves Romanian as the language for whatever runs next in the same process.
    void TearDown() override { i18n::set_app_lang(i18n::UiLanguage::ro); }

    // Gives the tests the HTTP client that every provider is built on, and run(), which drives a
    // coroutine to its end from ordinary test code.
    testing::ProviderEnvForTests env;
    // How long a stream may go without data: generous, since a loaded machine may pause a fake
    // service for a while; the cases of a stall make it short.
    std::chrono::milliseconds stall = vortell::test::kEventually;

    // Reads stall at the moment of the call, and tts() calls it while building a client. A test
    // that wants a shorter stall must therefore set the field before it makes the client.
    http::PcmStreamOptions pcm(std::size_t max_bytes = http::kMaxAudioBytes) {
        return {.stall_timeout = stall, .capacity = 32, .max_bytes = max_bytes};
    }
    // The same limits for the two services that stream their audio as events, taken from stall at
    // the same moment as in pcm().
    sse::SseAudioOptions sse_opts(std::size_t max_bytes = http::kMaxAudioBytes) {
        sse::SseAudioOptions o;
        o.stall_timeout = stall;
        o.max_bytes = max_bytes;
        return o;
    }

    // Builds the real client of a service, pointed at a fake server. Deepgram, Gemini and Sarvam
    // also transcribe, so their objects are wrapped in an adapter for speech, while the others are
    // speech providers themselves. Deepgram is given no speed.
    std::shared_ptr<TtsProvider> tts(std::string_view id, const std::string& base, float speed = 1.0f,
                                     std::size_t max_bytes = http::kMaxAudioBytes) {
        const auto& c = *env.client;
        if (id == "deepgram")
            return deepgram::tts_provider(std::make_shared<deepgram::Deepgram>(base, "dg-key", c, deepgram::DeepgramOptions{pcm(max_bytes)}));
        if (id == "elevenlabs") return std::make_shared<elevenlabs::ElevenLabs>(base, "xi-key", c, speed, elevenlabs::ElevenLabsOptions{pcm(max_bytes)});
        if (id == "gemini")
            return gemini_voice::tts_provider(std::make_shared<gemini_voice::GeminiVoice>(base, "g-key", c, speed, gemini_voice::GeminiVoiceOptions{sse_opts(max_bytes)}));
        if (id == "cartesia") return std::make_shared<cartesia::Cartesia>(base, "ca-key", c, speed, cartesia::CartesiaOptions{sse_opts(max_bytes)});
        if (id == "azure_speech")
            return std::make_shared<azure::AzureSpeech>(base, "westeurope", "az-key", c, speed, azure::AzureOptions{pcm(max_bytes)});
        // Rime takes three addresses, and here all of them lead to the same fake server.
        if (id == "rime") return std::make_shared<rime::Rime>(rime::RimeAddresses{base, base, base}, "rime-key", c, speed, rime::RimeOptions{pcm(max_bytes)});
        return sarvam::tts_provider(std::make_shared<sarvam::Sarvam>(base, "sv-key", c, speed, sarvam::SarvamOptions{pcm(max_bytes)}));
    }
    // The recognition side of the three services that have one. These clients keep their default
    // options, so stall has no effect on them. Any id other than "deepgram" or "gemini" gives
    // Sarvam.
    std::shared_ptr<SttProvider> stt(std::string_view id, const std::string& base) {
        const auto& c = *env.client;
        if (id == "deepgram") return deepgram::stt_provider(std::make_shared<deepgram::Deepgram>(base, "dg-key", c));
        if (id == "gemini") return gemini_voice::stt_provider(std::make_shared<gemini_voice::GeminiVoice>(base, "g-key", c, 1.0f));
        return sarvam::stt_provider(std::make_shared<sarvam::Sarvam>(base, "sv-key", c, 1.0f));
    }

    // What one synthesis gave: the samples in order, their rate, and the error that ended it.
    struct Heard {
        // Holds what arrived before an error too, so a test can check that a failure late in the
        // stream doesn't take back audio already handed out.
        std::vector<std::int16_t> samples;
        // The rate of the last piece of audio, or 0 when none arrived.
        std::uint32_t rate = 0;
        std::optional<AppError> error;  // of the request, or the stream's last item
        // Tells a request that was refused, where synthesize() itself fails, from a stream that
        // began and broke later.
        bool error_before_stream = false;
    };
    // Runs one synthesis to its end and gathers what came out. The provider may be a temporary of
    // the calling expression, because the coroutine finishes inside env.run and the stream is
    // destroyed with it.
    Heard speak(TtsProvider& p, const TtsOptions& o, std::string text = "Bună ziua") {
        Heard h;
        env.run([&]() -> asio::awaitable<void> {
            auto stream = co_await p.synthesize(text, o);
            if (!stream) {
                h.error = stream.error();
                h.error_before_stream = true;
                co_return;
            }
            // There are two layers to tell apart: an empty optional is the normal end of the
            // stream, and an item that is present may still hold an error instead of audio.
            while (auto item = co_await stream->next()) {
                if (!*item) {
                    h.error = item->error();
                    // One more read after the error must find the end, so a caller that simply
                    // loops can't get more audio or a second error.
                    EXPECT_FALSE(co_await stream->next()) << "an error must be the last item";
                    break;
                }
                h.rate = (*item)->sample_rate;
                h.samples.insert(h.samples.end(), (*item)->samples.begin(), (*item)->samples.end());
            }
        });
        return h;
    }

    // The smallest options each service accepts in these tests. Services without a branch keep an
    // empty model and the voice "v1", and the language is Romanian for all of them.
    static TtsOptions options_for(std::string_view id) {
        TtsOptions o{.model = "", .voice = "v1", .language = "ro-RO", .sample_rate = 16000};
        if (id == "deepgram") o.voice = "aura-2-thalia-en";
        if (id == "rime") o.model = "mistv3";
        if (id == "elevenlabs") {
            o.model = "eleven_flash_v2_5";
            o.voice = "Rachel 2/../x";  // a path segment: encoded whole
        }
        return o;
    }
};

// Compares a recorded request with a golden file (written, to be reviewed, when missing and
// VORTELL_WRITE_GOLDEN is set).
void expect_golden(const RecordedRequest& r, const std::string& name) {
    // The request is boiled down to a JSON value with its method, target, chosen headers and body.
    // A listed header that wasn't sent gets no entry, so one that appears or disappears breaks the
    // comparison just as a changed value does.
    json::Value actual;
    actual["method"] = r.method;
    actual["target"] = r.target;
    for (const char* h : {"authorization", "xi-api-key", "x-goog-api-key", "ocp-apim-subscription-key",
                          "api-subscription-key", "content-type", "accept", "api-revision", "cartesia-version",
                          "x-microsoft-outputformat", "user-agent"})
        // The transport's own defaults (user agent, "Accept: */*") are not the client's doing.
        if (auto it = r.headers.find(h); it != r.headers.end() && !(std::string_view(h) == "user-agent" && it->second != "Vortell") &&
                                         !(std::string_view(h) == "accept" && it->second == "*/*"))
            actual["headers"][h] = it->second;
    // Parses without throwing: a body that isn't JSON comes back as discarded. Speech markup is
    // then kept as text, and any other body is left out of the comparison, so a multipart or WAV
    // upload has to be checked by its own test.
    auto body = json::Value::parse(r.body, nullptr, false);
    if (!body.is_discarded()) {
        // Audio inside a body is checked on its own; the golden file names only its size.
        if (body.contains("input") && body["input"].is_array())
            for (auto& part : body["input"])
                if (part.contains("data")) part["data"] = "<" + std::to_string(part["data"].get<std::string>().size()) + " base64>";
        actual["body"] = body;
    } else if (r.body.starts_with("<speak")) {
        actual["body"] = r.body;
    }
    std::string text;
    // fixture() throws when it can't read the file, and that is how an absent golden file is
    // noticed.
    try {
        text = fixture("speech/" + name);
    } catch (const std::exception&) {
        // The file is written only when asked for, and this run then passes without comparing
        // anything. Otherwise an absent file is a failure that prints the request, so a new
        // service can't go unchecked.
        if (std::getenv("VORTELL_WRITE_GOLDEN")) {
            std::filesystem::create_directories(std::string(VORTELL_TEST_FIXTURES) + "/providers/speech");
            std::ofstream(std::string(VORTELL_TEST_FIXTURES) + "/providers/speech/" + name) << actual.dump(2) << "\n";
            return;
        }
        ADD_FAILURE() << "missing golden " << name << ", actual:\n" << actual.dump(2);
        return;
    }
    // Both sides are compared as parsed JSON, so the spacing and the order of keys in the file
    // don't matter.
    EXPECT_EQ(json::Value::parse(text), actual) << name << " actual:\n" << actual.dump(2);
}

TEST_F(SpeechStreams, SynthesisRequestsMatchTheServicesFormats) {
    for (const auto& s : kServices) {
        // Four bytes, two samples, are enough here because only the request is under test. In the
        // event formats they travel as a piece of 3 and a piece of 1.
        FakeServer server([&](const RecordedRequest&) {
            Reply r;
            r.pieces = {s.wire == Wire::pcm ? pcm_bytes(4) : sse_answer(s.wire, pcm_bytes(4))};
            return r;
        });
        // The extra slash at the end of the address and the speed of 1.2 are there to show in the
        // golden target and body.
        auto client = tts(s.id, server.base_url() + "/", 1.2f);
        TtsOptions o = options_for(s.id);
        o.sample_rate = 22050;
        // The text holds an ampersand, angle brackets and letters outside ASCII, so the golden
        // files fix how each client escapes them in JSON or in speech markup.
        const auto h = speak(*client, o, "Bună ziua & <bine ați venit>");
        EXPECT_FALSE(h.error) << s.id << ": " << h.error->message;
        // Exactly one request also rules out a second try or a request sent ahead. ASSERT stops
        // the test here, since the next line reads the first entry.
        ASSERT_EQ(server.request_count(), 1u) << s.id;
        expect_golden(server.requests()[0], s.id + "_speak.json");
    }
}

TEST_F(SpeechStreams, AudioIsReassembledAcrossAnySplitOfTheBody) {
    // An odd count leaves a lone last byte after 200 samples, which must be dropped without an
    // error.
    const std::string audio = pcm_bytes(401);
    const auto expected = samples_of(audio);
    for (const auto& s : kServices) {
        // Splits of 1, 3 and 333 bytes cut raw samples in half, and in the event formats they also
        // fall inside field names, base64 text and the blank lines between events. At 333 the raw
        // body arrives as 333 and 68 bytes.
        for (std::size_t split : {1u, 3u, 64u, 333u}) {
            const std::string body = s.wire == Wire::pcm ? audio : sse_answer(s.wire, audio);
            FakeServer server([&](const RecordedRequest&) {
                Reply r;
                r.pieces = split_every(body, split);
                if (split == 333) r.gap = 5ms;  // separate reads for sure
                return r;
            });
            // The client is new for every split, so no byte left over from one answer can reach
            // the next.
            const auto h = speak(*tts(s.id, server.base_url()), options_for(s.id));
            EXPECT_FALSE(h.error) << s.id << " split " << split;
            EXPECT_EQ(h.samples, expected) << s.id << " split " << split;
            EXPECT_EQ(h.rate, 16000u) << s.id;
        }
    }
}

TEST_F(SpeechStreams, ErrorClassesOfEveryService) {
    struct Case {
        std::string name;
        Reply reply;
        ErrorCode code;
        bool before_stream;
    };
    // Some audio (two whole events of a streamed answer), then nothing, or the end of the connection.
    auto start = [](Wire w) {
        // Six bytes are three whole samples, so the stream has something to give before it fails.
        if (w == Wire::pcm) return pcm_bytes(6);
        const std::string all = sse_answer(w, pcm_bytes(6));
        // Finds the second blank line and keeps everything up to and including it. Those two
        // events carry 3 + 1 bytes, which is two whole samples, and the end marker is left off.
        return all.substr(0, all.find("\n\n", all.find("\n\n") + 2) + 2);
    };
    auto stalled = [&](Wire w) {
        Reply r;
        r.pieces = {start(w)};
        // The connection stays open and silent, so only the client's own timer can end the stream.
        r.stall = true;
        return r;
    };
    auto cut = [&](Wire w) {
        Reply r;
        r.pieces = {start(w)};
        r.cut = true;
        return r;
    };
    for (const auto& s : kServices) {
        // What a service adds of its own: Gemini's and Azure's explanations of limits and keys.
        const ErrorCode limit = s.id == "gemini" || s.id == "azure_speech" ? ErrorCode::provider : ErrorCode::rate_limited;
        // The table is built per service, because the broken streams must be in its format and the
        // class of a 429 depends on it. The "quota" row arrives as a plain 400, so the lack of
        // credit can be told only from the code in the body.
        const Case cases[] = {
            {"401", Reply::json(401, R"({"error":{"message":"bad key"}})"), ErrorCode::unauthorized, true},
            {"402", Reply::json(402, R"({"detail":{"status":"payment_required","message":"no credit"}})"), ErrorCode::no_credit, true},
            {"quota", Reply::json(400, R"({"error":{"code":"insufficient_quota","message":"out of credit"}})"),
             ErrorCode::no_credit, true},
            {"429", Reply::json(429, R"({"error":{"message":"slow down"}})"), limit, true},
            {"503", Reply::json(503, "<html>busy</html>"), ErrorCode::provider_unavailable, true},
            {"stall", stalled(s.wire), ErrorCode::timeout, false},
            {"cut", cut(s.wire), ErrorCode::provider, false},
        };
        for (const auto& c : cases) {
            FakeServer server([&](const RecordedRequest&) { return c.reply; });
            // Set before tts() is called, which copies the value into the client's options. The
            // other cases go back to the long wait, so a slow machine doesn't turn them into
            // timeouts.
            stall = c.name == "stall" ? std::chrono::milliseconds(400) : vortell::test::kEventually;
            const auto h = speak(*tts(s.id, server.base_url()), options_for(s.id));
            ASSERT_TRUE(h.error) << s.id << " " << c.name;
            EXPECT_EQ(h.error->code, c.code) << s.id << " " << c.name << ": " << h.error->message;
            EXPECT_EQ(h.error_before_stream, c.before_stream) << s.id << " " << c.name;
            if (!c.before_stream) {
                EXPECT_FALSE(h.samples.empty()) << s.id << ": the audio before the failure is kept";
            }
            if (c.name == "stall") {
                // Only the end of the message is compared, because it begins with the name of the
                // service.
                EXPECT_TRUE(h.error->message.ends_with(" stopped sending audio.")) << h.error->message;
            }
        }
    }
}

// The hints a service's refusal is given (a voice of another model, a region, a key, a model) are
// kept as phrases together with the refusal they wrap: a call that stores the error while the
// window is in Romanian reads it whole in English after a switch, and the other way round.
TEST_F(SpeechStreams, HintsOnARefusalAreKeptInEveryLanguage) {
    struct Case {
        const char* what;
        std::string id;
        Reply reply;
        TtsOptions options;
        // Empty in the Gemini row, which is the sign to check only parts of the message instead of
        // the whole.
        std::string english;  // what the stored error reads as in English, whole
        std::string romanian;
    };
    // Takes the usual options of a service and may swap the voice. Azure's hint about regions
    // quotes the voice's name, so that case needs a voice of the MAI family.
    auto tts_options = [&](std::string_view id, std::optional<std::string> voice = std::nullopt) {
        TtsOptions o = options_for(id);
        if (voice) o.voice = *voice;
        return o;
    };
    const Case cases[] = {
        {"a Rime voice of another model", "rime", Reply::json(400, R"({"message":"bad voice"})"), tts_options("rime"),
         "Rime rejected the request (400). bad voice Check the chosen voice: each Rime voice only works with its own "
         "model (Coda or Mist v3).",
         "Rime a refuzat cererea (400). bad voice Verifică vocea aleasă: fiecare voce Rime merge doar cu modelul ei (Coda "
         "sau Mist v3)."},
        {"a Sarvam voice of another model", "sarvam", Reply::json(400, R"({"message":"bad voice"})"), tts_options("sarvam"),
         "Sarvam AI rejected the request (400). bad voice Sarvam voices belong to a model: the ones in the bulbul:v3 list "
         "don't work with bulbul:v4-flash.",
         "Sarvam AI a refuzat cererea (400). bad voice Vocile Sarvam țin de model: cele din lista bulbul:v3 nu merg cu "
         "bulbul:v4-flash."},
        {"an Azure voice outside its region", "azure_speech", Reply::json(400, R"({"message":"no voice"})"),
         tts_options("azure_speech", "ro-RO-Elena:MAI-Voice-2"),
         "The voice “ro-RO-Elena:MAI-Voice-2” isn't available in region “westeurope” (MAI voices are in preview only in "
         "some regions, e.g. westeurope). Azure Speech rejected the request (400). no voice",
         "Vocea „ro-RO-Elena:MAI-Voice-2” nu e disponibilă în regiunea „westeurope” (vocile MAI sunt în previzualizare "
         "doar în unele regiuni, ex. westeurope). Azure Speech a refuzat cererea (400). no voice"},
        {"an Azure key of another region", "azure_speech", Reply::json(401, R"({"message":"denied"})"), tts_options("azure_speech"),
         "Azure Speech rejected the key for region “westeurope”. Azure keys are tied to the resource's region: check the "
         "key and region in the portal (Keys and Endpoint). Azure Speech rejected the API key (401). Check or replace the "
         "key in Cloud providers. Details: denied",
         "Azure Speech a respins cheia pentru regiunea „westeurope”. Cheile Azure sunt legate de regiunea resursei: "
         "verifică în portal (Keys and Endpoint) cheia și regiunea. Azure Speech a respins cheia API (401). Verifică sau "
         "înlocuiește cheia în Furnizori cloud. Detaliu: denied"},
        {"a Gemini model the key can't use", "gemini", Reply::json(404, R"({"error":{"message":"no model"}})"), tts_options("gemini"),
         "", ""},
    };
    for (const auto& c : cases) {
        FakeServer server([&](const RecordedRequest&) { return c.reply; });
        std::optional<AppError> error;
        {
            // Covers only the call itself. The error is made and worded while Romanian is the
            // language, and the checks after the block run with the fixture's English again.
            i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
            error = speak(*tts(c.id, server.base_url()), c.options).error;
        }
        ASSERT_TRUE(error) << c.what;
        // The stored form is the one that must carry both languages. From here on the tests use
        // nothing but this string, as a reader of a saved error would.
        const std::string kept = error->said().stored();
        if (c.english.empty()) {
            // Gemini names the stage and the model; the rest is its own text.
            EXPECT_TRUE(i18n::shown_in(kept, i18n::UiLanguage::en).starts_with("The Gemini key has no access to the model"))
                << i18n::shown_in(kept, i18n::UiLanguage::en);
            EXPECT_NE(i18n::shown_in(kept, i18n::UiLanguage::en).find("(Speaks)"), std::string::npos);
            EXPECT_TRUE(i18n::shown_in(kept, i18n::UiLanguage::ro).starts_with("Cheia Gemini nu are acces la modelul"));
            EXPECT_NE(i18n::shown_in(kept, i18n::UiLanguage::ro).find("(Vorbește)"), std::string::npos);
            continue;
        }
        EXPECT_EQ(i18n::shown_in(kept, i18n::UiLanguage::en), c.english) << c.what;
        EXPECT_EQ(i18n::shown_in(kept, i18n::UiLanguage::ro), c.romanian) << c.what;
    }
    // Deepgram's advice on a refused model, with the language it was asked for, or "automatic".
    FakeServer server([](const RecordedRequest&) { return Reply::json(400, R"({"err_msg":"No such model."})"); });
    // Starts out as a failure of its own, so a coroutine that never assigned a result would show
    // up as "not run" in the comparison below.
    Result<Transcript> t = fail(ErrorCode::internal, "not run");
    {
        i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
        AudioPcm16 audio{std::vector<std::int16_t>(800, 300), 16000};
        // No language is set, and the message must then say "automatic".
        SttOptions o{.model = "nova-3"};
        env.run([&]() -> asio::awaitable<void> { t = co_await stt("deepgram", server.base_url())->transcribe(audio, o); });
    }
    ASSERT_FALSE(t);
    EXPECT_EQ(i18n::shown_in(t.error().said().stored(), i18n::UiLanguage::en),
              "Deepgram rejected the model “nova-3” with language “automatic”: Deepgram rejected the request (400). "
              "No such model. Choose another model in the “Listens” stage (for Romanian: nova-3).");
}

TEST_F(SpeechStreams, AudioBeyondTheCapEndsWithAClearError) {
    for (const auto& s : kServices) {
        FakeServer server([&](const RecordedRequest&) {
            Reply r;
            // Raw audio in pieces of 512 bytes passes the cap of 1000 within the second piece, at
            // 1024, well before the 4000 bytes are through.
            r.pieces = split_every(s.wire == Wire::pcm ? pcm_bytes(4000) : sse_answer(s.wire, pcm_bytes(4000)), 512);
            return r;
        });
        const auto h = speak(*tts(s.id, server.base_url(), 1.0f, 1000), options_for(s.id));
        ASSERT_TRUE(h.error) << s.id;
        EXPECT_TRUE(h.error->message.ends_with(" is too large.")) << s.id << ": " << h.error->message;
        // Two bytes a sample: at most 500 samples may be handed out before the error, so the cap
        // also bounds what the caller receives.
        EXPECT_LE(h.samples.size() * 2, 1000u) << s.id;
    }
}

TEST_F(SpeechStreams, KeysNeverFollowARedirect) {
    FakeServer server([](const RecordedRequest& r) {
        // The target answers with success, so a client that did follow would show it twice: by a
        // second request, and by not reporting the 302.
        if (r.target.starts_with("/elsewhere")) return Reply::json(200, "[]");
        Reply x = Reply::json(302, "{}");
        x.headers.push_back({"Location", "/elsewhere"});
        return x;
    });
    for (const auto& s : kServices) {
        // All services share this one server, so the count is compared with its value just before
        // each call.
        const auto before = server.request_count();
        const auto h = speak(*tts(s.id, server.base_url()), options_for(s.id));
        ASSERT_TRUE(h.error) << s.id;
        EXPECT_NE(h.error->message.find("(302)"), std::string::npos) << s.id << ": " << h.error->message;
        EXPECT_EQ(server.request_count(), before + 1) << s.id << " followed the redirect with its key";
    }
    // The Rime voice catalogue is read without a key: a redirect is followed there.
    rime::Rime rime({server.base_url(), server.base_url(), server.base_url()}, "rime-key", *env.client, 1.0f);
    env.run([&]() -> asio::awaitable<void> {
        auto voices = co_await rime.list_voices(std::nullopt);
        EXPECT_TRUE(voices);
    });
    const auto reqs = server.requests();
    // The last request reached the new address, which proves that the redirect was followed, and
    // it carried no authorization header.
    EXPECT_EQ(reqs.back().target, "/elsewhere");
    EXPECT_FALSE(reqs.back().headers.contains("authorization"));
}

TEST_F(SpeechStreams, ADroppedStreamClosesTheConnection) {
    for (Wire w : {Wire::pcm, Wire::cartesia_sse}) {
        FakeServer server([&](const RecordedRequest&) {
            Reply r;
            // An answer that never ends by itself, one piece every 5 ms. If the reader kept going
            // after its stream was dropped, the connection would stay open for good.
            r.endless_piece = w == Wire::pcm ? pcm_bytes(64)
                                             : "data: {\"type\":\"chunk\",\"data\":\"" + base64::encode(pcm_bytes(4)) + "\"}\n\n";
            r.gap = 5ms;
            return r;
        });
        // Kept in a variable that outlives the run below. When the close is checked the client
        // still exists, so it must have been the dropped stream that closed the connection.
        auto client = tts(w == Wire::pcm ? "elevenlabs" : "cartesia", server.base_url());
        env.run([&]() -> asio::awaitable<void> {
            auto stream = co_await client->synthesize("x", options_for("elevenlabs"));
            EXPECT_TRUE(stream);
            if (!stream) co_return;
            // Reads one piece and leaves. The stream is destroyed at the end of the coroutine, in
            // the middle of the answer.
            auto first = co_await stream->next();
            EXPECT_TRUE(first && *first);
        });
        EXPECT_TRUE(server.wait_client_closes(1)) << "the reader kept the connection";
    }
}

TEST_F(SpeechStreams, TranscriptionRequestsAndAnswers) {
    // 8000 samples at 16000 a second last 500 ms, the duration that every transcript in this test
    // must report.
    AudioPcm16 audio{std::vector<std::int16_t>(8000, 300), 16000};
    // Deepgram: the WAV body, the ordered and encoded query, the detected language.
    {
        FakeServer server([](const RecordedRequest&) {
            return Reply::json(200, R"({"results":{"channels":[{"detected_language":"ro","alternatives":[{"transcript":" Bună "}]}]}})");
        });
        Result<Transcript> t = fail(ErrorCode::internal, "not run");
        // The keyword tries to smuggle in a parameter of its own. In the expected query "&x=1" is
        // gone, and the boost of 1.5 follows the word after an encoded colon, as in
        // Cluj-Napoca%3A1.5.
        SttOptions o{.model = "nova-2", .language = "ro-RO", .keywords = {SttKeyword{"Cluj-Napoca&x=1", 1.5f}}};
        env.run([&]() -> asio::awaitable<void> { t = co_await stt("deepgram", server.base_url())->transcribe(audio, o); });
        ASSERT_TRUE(t) << t.error();
        // The spaces around the service's text are trimmed, and the language is the one that the
        // service detected.
        EXPECT_EQ(*t, (Transcript{"Bună", "ro", 500, std::nullopt}));
        const auto r = server.requests().at(0);
        EXPECT_EQ(r.target, "/v1/listen?model=nova-2&smart_format=true&numerals=true&language=ro&keywords=Cluj-Napoca%3A1.5");
        EXPECT_EQ(r.headers.at("authorization"), "Token dg-key");
        EXPECT_EQ(r.headers.at("content-type"), "audio/wav");
        EXPECT_EQ(r.body, http::wav_bytes(audio.samples, 16000));
    }
    // Deepgram: a refused model gets the advice, the code stays; an English-only model is refused
    // before any request.
    {
        FakeServer server([](const RecordedRequest&) { return Reply::json(400, R"({"err_msg":"No such model/language combination."})"); });
        std::vector<Result<Transcript>> got;
        env.run([&]() -> asio::awaitable<void> {
            auto dg = stt("deepgram", server.base_url());
            SttOptions a{.model = "nova-3"};
            got.push_back(co_await dg->transcribe(audio, a));
            SttOptions b{.model = "nova-2-phonecall", .language = "ro"};
            got.push_back(co_await dg->transcribe(audio, b));
            // Asks for English on purpose: this model is turned down whatever the language, unlike
            // the one before it, which is refused because of the Romanian.
            SttOptions c{.model = "flux-general-en", .language = "en"};
            got.push_back(co_await dg->transcribe(audio, c));
        });
        EXPECT_EQ(got[0].error().code, ErrorCode::provider);
        EXPECT_EQ(got[0].error().message,
                  "Deepgram rejected the model “nova-3” with language “automatic”: Deepgram rejected the request (400). "
                  "No such model/language combination. Choose another model in the “Listens” stage (for Romanian: nova-3).");
        EXPECT_TRUE(got[1].error().message.starts_with("The Deepgram model “nova-2-phonecall” only supports English."));
        EXPECT_TRUE(got[2].error().message.starts_with("Deepgram Flux models aren't available"));
        // Three calls and one request: the last two were answered by the client itself.
        EXPECT_EQ(server.request_count(), 1u);
    }
    // Gemini: the golden body, the cleaned answer, an answer that reports an error.
    {
        // Declared before the server, whose handler uses it by reference, so it outlives the
        // server.
        int n = 0;
        FakeServer server([&](const RecordedRequest&) {
            // Models may wrap the transcript in a label and quotation marks. The expected text
            // below has neither.
            if (n++ == 0) return Reply::json(200, R"({"outputs":[{"type":"text","text":"Transcript: \"Aș vrea o programare.\""}]})");
            // A status of 200 with an error in the body: the client must look into the answer and
            // not go by the status alone.
            return Reply::json(200, R"({"error":{"message":"audio too short"}})");
        });
        std::vector<Result<Transcript>> got;
        SttOptions o{.model = "gemini-3.5-transcribe", .language = "ro", .keywords = {SttKeyword{"Cluj"}}};
        env.run([&]() -> asio::awaitable<void> {
            // Two slashes at the end of the address must still give the target "/interactions".
            auto g = stt("gemini", server.base_url() + "//");
            got.push_back(co_await g->transcribe(audio, o));
            got.push_back(co_await g->transcribe(audio, o));
        });
        ASSERT_TRUE(got[0]) << got[0].error();
        EXPECT_EQ(*got[0], (Transcript{"Aș vrea o programare.", "ro", 500, std::nullopt}));
        EXPECT_EQ(got[1].error().message, "Gemini couldn't transcribe: audio too short");
        const auto r = server.requests().at(0);
        EXPECT_EQ(r.target, "/interactions");
        const auto body = json::Value::parse(r.body);
        // The golden file keeps only the length of the audio, so its content is compared here.
        EXPECT_EQ(*base64::decode(body["input"][0]["data"].get<std::string>()), http::wav_bytes(audio.samples, 16000));
        expect_golden(r, "gemini_transcribe.json");
    }
    // Sarvam: a language it lacks is refused before any request; the answer's transcript.
    {
        FakeServer server([](const RecordedRequest&) { return Reply::json(200, R"({"transcript":" नमस्ते ","language_code":"hi-IN"})"); });
        std::vector<Result<Transcript>> got;
        env.run([&]() -> asio::awaitable<void> {
            auto s = stt("sarvam", server.base_url());
            SttOptions ro{.language = "ro-RO"};
            got.push_back(co_await s->transcribe(audio, ro));
            SttOptions hi{.model = "saaras:v4", .language = "hi-IN"};
            got.push_back(co_await s->transcribe(audio, hi));
        });
        EXPECT_EQ(got[0].error().code, ErrorCode::provider);
        ASSERT_TRUE(got[1]) << got[1].error();
        EXPECT_EQ(*got[1], (Transcript{"नमस्ते", "hi-IN", 500, std::nullopt}));
        // The only request is the Hindi one, so the Romanian call ended without reaching the
        // service and entry 0 below belongs to the second call.
        ASSERT_EQ(server.request_count(), 1u);
        EXPECT_EQ(server.requests()[0].target, "/speech-to-text");
        EXPECT_EQ(server.requests()[0].headers.at("api-subscription-key"), "sv-key");
    }
    // Answers that are not JSON, and cut off.
    for (std::string id : {"deepgram", "gemini", "sarvam"}) {
        // Both answers fail to parse, yet the messages must differ: a page of HTML that arrived
        // whole isn't valid JSON, while an answer whose connection broke was cut off.
        for (bool cut : {false, true}) {
            FakeServer server([&](const RecordedRequest&) {
                Reply r = Reply::json(200, cut ? R"({"transcript":"ab)" : "<html>oops</html>");
                r.cut = cut;
                return r;
            });
            Result<Transcript> t = fail(ErrorCode::internal, "not run");
            SttOptions o{.model = id == "deepgram" ? "nova-3" : "", .language = "en"};
            env.run([&]() -> asio::awaitable<void> { t = co_await stt(id, server.base_url())->transcribe(audio, o); });
            ASSERT_FALSE(t) << id;
            EXPECT_EQ(t.error().code, ErrorCode::provider) << id;
            EXPECT_NE(t.error().message.find(cut ? "was cut off" : "isn't valid JSON"), std::string::npos) << t.error().message;
        }
    }
}

TEST_F(SpeechStreams, ModelAndVoiceLists) {
    // The key is the full target with its query, so a wrong parameter, order or encoding finds
    // nothing and gets a 404. For example the token "t&k=1 z" must come back as t%26k%3D1%20z to
    // reach the second page.
    std::map<std::string, std::string> answers = {
        {"/v1/models", fixture("speech/deepgram_models.json")},
        {"/v2/voices?page_size=100&include_total_count=false", R"({"voices":[{"voice_id":"x1","name":"Ana","labels":{"language":"en","gender":"female"},
            "verified_languages":[{"language":"ro"}],"preview_url":"https://p/1"},{"name":"no id"}],"has_more":true,"next_page_token":"t&k=1 z"})"},
        {"/v2/voices?page_size=100&include_total_count=false&next_page_token=t%26k%3D1%20z",
         R"({"voices":[{"voice_id":"x2","labels":{"language":"it"}}],"has_more":true,"next_page_token":""})"},
        {"/voices?limit=100", R"({"data":[{"id":"c1","name":"Cora","gender":"female","language":"ro"}],"has_more":true})"},
        {"/voices?limit=100&starting_after=c1", R"({"data":[{"id":"c2"}],"has_more":true,"next_page":"cur/2"})"},
        {"/voices?limit=100&starting_after=cur%2F2", R"({"data":[],"has_more":true})"},
        {"/cognitiveservices/voices/list", R"([{"ShortName":"ro-RO-AlinaNeural","Locale":"ro-RO","LocalName":"Alina","Gender":"Female"},
            {"ShortName":"ro-RO-Ioana:MAI-Voice-2-Flash","Locale":"ro-RO","DisplayName":"Ioana","Gender":"Female"}])"},
        {"/data/voices/voice_details.json", R"([{"speaker":"astra","modelId":"mistv3","lang":"eng","flagship":true},{"speaker":"luna","modelId":"coda"}])"},
        {"/voices?language_code=ro-RO&type=prebuilt&page_size=200", R"({"voices":[{"id":"Kore"},{"id":"ro-Ana","display_name":"Ana","language_code":"ro-RO","gender":"female"}]})"},
    };
    FakeServer server([&](const RecordedRequest& r) {
        // Deepgram and ElevenLabs ask for the same path, and the key header tells them apart. This
        // test must come before the lookup, which would answer with Deepgram's catalogue.
        if (r.target == "/v1/models" && r.headers.contains("xi-api-key"))
            return Reply::json(200, R"([{"model_id":"eleven_v3","name":"Eleven v3","languages":[{"language_id":"ro"}]},
                {"model_id":"eleven_sts","can_do_text_to_speech":false},{"model_id":"eleven_flash_v2_5"}])");
        auto it = answers.find(r.target);
        return it == answers.end() ? Reply::json(404, "{}") : Reply::json(200, it->second);
    });
    const std::string base = server.base_url();
    // Takes the address as a parameter so that the endless server further down can use it too. A
    // failed call is reported and gives an empty list.
    auto voices_at = [&](const std::string& at, std::string_view id, std::optional<std::string> model) {
        std::vector<VoiceOption> out;
        env.run([&]() -> asio::awaitable<void> {
            auto v = co_await tts(id, at)->list_voices(model);
            EXPECT_TRUE(v) << id << ": " << v.error();
            if (v) out = std::move(*v);
        });
        return out;
    };
    auto voices_of = [&](std::string_view id, std::optional<std::string> model = std::nullopt) {
        return voices_at(base, id, std::move(model));
    };
    auto models_of = [&](std::string_view id) {
        std::vector<ModelOption> out;
        env.run([&]() -> asio::awaitable<void> {
            auto m = co_await tts(id, base)->list_models();
            EXPECT_TRUE(m) << id;
            if (m) out = std::move(*m);
        });
        return out;
    };
    // Generic because both voices and models have an id. It serves the checks where only the
    // choice and the order matter.
    auto ids = [](const auto& list) {
        std::vector<std::string> out;
        for (const auto& x : list) out.push_back(x.id);
        return out;
    };
    // Deepgram: its catalogue gives voices and speech models; recognition models read the same file.
    EXPECT_EQ(voices_of("deepgram"), (std::vector<VoiceOption>{{"aura-2-thalia-en", "Thalia", "en", "female", "https://s/thalia.wav"},
                                                               {"aura-2-orion-en", "Orion", "en-US", "male", std::nullopt},
                                                               {"aura-x", "aura-x", std::nullopt, std::nullopt, std::nullopt}}));
    EXPECT_EQ(models_of("deepgram")[0], (ModelOption{"aura-2-thalia-en", "Thalia", "Voice en", ModelSource::api}));
    env.run([&]() -> asio::awaitable<void> {
        auto m = co_await stt("deepgram", base)->list_models();
        EXPECT_TRUE(m);
        if (m) {
            EXPECT_EQ(ids(*m), (std::vector<std::string>{"nova-3", "nova-2-phonecall", "enhanced"}));
            EXPECT_EQ(m->at(0).description, "Supports Romanian");
            EXPECT_EQ(m->at(1).description, "English only — doesn't work with Romanian agents");
            EXPECT_EQ(m->at(2).description, "3 languages, no Romanian");
        }
    });
    // ElevenLabs: pages follow an encoded token and stop at an empty one; models that can speak.
    EXPECT_EQ(voices_of("elevenlabs"), (std::vector<VoiceOption>{{"x1", "Ana", "ro", "female", "https://p/1"},
                                                                 {"x2", "x2", "it", std::nullopt, std::nullopt}}));
    EXPECT_EQ(models_of("elevenlabs"), (std::vector<ModelOption>{{"eleven_v3", "Eleven v3", "Supports Romanian", ModelSource::api},
                                                                 {"eleven_flash_v2_5", "eleven_flash_v2_5", std::nullopt, ModelSource::api}}));
    // Cartesia: the cursor is the last id, then the service's own; an empty page ends the list.
    EXPECT_EQ(ids(voices_of("cartesia")), (std::vector<std::string>{"c1", "c2"}));
    EXPECT_EQ(ids(models_of("cartesia")), (std::vector<std::string>{"sonic-3.6", "sonic-3.5", "sonic-3"}));
    // Azure: the region's Romanian voices of a family.
    EXPECT_EQ(ids(voices_of("azure_speech", "mai-voice-2-flash")), (std::vector<std::string>{"ro-RO-Ioana:MAI-Voice-2-Flash"}));
    // Without a family both voices are listed, and the MAI one is marked in its name.
    EXPECT_EQ(voices_of("azure_speech")[1].name, "Ioana (MAI Flash)");
    // Rime: the catalogue of the model asked for.
    EXPECT_EQ(voices_of("rime", "mistv3"), (std::vector<VoiceOption>{{"astra", "Astra", "en", std::nullopt, std::nullopt}}));
    // Gemini: the service's further voices, then the 30 prebuilt ones.
    const auto gemini = voices_of("gemini");
    // The answer holds Kore and ro-Ana. Kore is already one of the prebuilt voices and isn't
    // listed twice, so only one voice is added: 1 + 30 = 31.
    ASSERT_EQ(gemini.size(), 31u);
    EXPECT_EQ(gemini[0], (VoiceOption{"ro-Ana", "Ana", "ro-RO", "female", std::nullopt}));
    EXPECT_EQ(gemini[1].id, "Zephyr");
    // Sarvam: fixed lists, no request.
    EXPECT_EQ(voices_of("sarvam").size(), 37u);

    // ElevenLabs reads ten pages at most.
    std::atomic<int> pages{0};
    FakeServer endless([&](const RecordedRequest&) {
        ++pages;
        // The token never changes and never runs out, so nothing in the answers themselves would
        // stop the client.
        return Reply::json(200, R"({"voices":[{"voice_id":"v"}],"has_more":true,"next_page_token":"n"})");
    });
    // Ten pages of one voice each give ten entries, which also shows that a repeated id isn't
    // merged.
    EXPECT_EQ(voices_at(endless.base_url(), "elevenlabs", std::nullopt).size(), 10u);
    EXPECT_EQ(pages.load(), 10);
}

TEST_F(SpeechStreams, IndependentToolsReadOurWavAndOurMultipartUpload) {
    // Nothing has been created yet at this point, so a skipped run leaves no files behind.
    for (const char* tool : {"soxi", "espeak-ng", "/usr/bin/python3"})
        if (!have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/bootstrap installs it)";
    // The process id keeps test runs that go on at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("vortell-speech-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    // A synthesis stream, written as a WAV file, is read by sox as what it is.
    FakeServer speech([](const RecordedRequest&) {
        Reply r;
        // An odd number of bytes in odd pieces: 22051 bytes are 11025 samples and one byte over,
        // and 11025 is the count that soxi must report below.
        r.pieces = split_every(pcm_bytes(22051), 999);
        return r;
    });
    TtsOptions o = options_for("elevenlabs");
    o.sample_rate = 22050;
    const auto h = speak(*tts("elevenlabs", speech.base_url()), o);
    ASSERT_FALSE(h.error);
    write_file(dir / "speech.wav", http::wav_bytes(h.samples, h.rate));
    const std::string wav = (dir / "speech.wav").string();
    // run_output gives no value when the tool fails, and that never equals the expected text, so a
    // file that soxi can't read fails the check as well.
    EXPECT_EQ(run_output("soxi -r '" + wav + "'"), "22050");
    EXPECT_EQ(run_output("soxi -c '" + wav + "'"), "1");
    EXPECT_EQ(run_output("soxi -b '" + wav + "'"), "16");
    EXPECT_EQ(run_output("soxi -s '" + wav + "'"), "11025");
    EXPECT_EQ(run_output("soxi -t '" + wav + "'"), "wav");

    // Speech made by espeak-ng, uploaded to Sarvam as a multipart form, read back by Python's email
    // parser: the parts in order, the file part byte for byte, the fields.
    ASSERT_TRUE(run_output("espeak-ng -v ro -w '" + (dir / "spoken.wav").string() + "' 'Bună ziua, aș vrea o programare.'"));
    const auto spoken = read_wav(read_file(dir / "spoken.wav"));
    ASSERT_TRUE(spoken);
    // Guards the upload check against passing on a file that holds next to no speech.
    ASSERT_GT(spoken->samples.size(), 1000u);
    FakeServer upload([](const RecordedRequest&) { return Reply::json(200, R"({"transcript":"ok"})"); });
    // The first keyword has quotation marks, a line break and a leading "--", the pieces from
    // which a multipart boundary is made. If it went into the form as it is, it could break the
    // parts apart.
    SttOptions so{.model = "saaras:v4", .language = "hi-IN",
                  .keywords = {SttKeyword{"Cluj \"Napoca\"\r\n--x"}, SttKeyword{"Ștefan"}}};
    env.run([&]() -> asio::awaitable<void> {
        auto t = co_await stt("sarvam", upload.base_url())->transcribe(*spoken, so);
        EXPECT_TRUE(t);
    });
    ASSERT_EQ(upload.request_count(), 1u);
    const auto req = upload.requests()[0];
    write_file(dir / "body.bin", req.body);
    // Built from the samples and not copied from spoken.wav, since the client receives only
    // samples and a rate and writes the WAV header itself.
    write_file(dir / "expected.wav", http::wav_bytes(spoken->samples, spoken->sample_rate));
    // The script gets the content type exactly as it was sent, because the boundary needed to
    // split the body is named there.
    const auto parsed = run_output("/usr/bin/python3 '" + std::string(VORTELL_TEST_FIXTURES) +
                                   "/providers/speech/multipart_check.py' '" + req.headers.at("content-type") + "' '" +
                                   (dir / "body.bin").string() + "' '" + (dir / "expected.wav").string() + "'");
    ASSERT_TRUE(parsed);
    const auto got = json::Value::parse(*parsed);
    // The order counts here: this is an array, and the file has to come first.
    EXPECT_EQ(got["names"], json::Value::parse(R"(["file","model","mode","language_code","keyterms"])"));
    EXPECT_EQ(got["file"], json::Value::parse(
                               R"({"content_type":"audio/wav","filename":"audio.wav","name":"file","riff":true,"same_bytes":true})"));
    EXPECT_EQ(got["fields"]["model"], "saaras:v4");
    EXPECT_EQ(got["fields"]["mode"], "transcribe");
    EXPECT_EQ(got["fields"]["language_code"], "hi-IN");
    // The field is text that itself holds a JSON array, so it is parsed a second time. The line
    // break of the first keyword has become a single space, and its quotation marks have survived.
    EXPECT_EQ(json::Value::parse(got["fields"]["keyterms"].get<std::string>()),
              json::Value::parse(R"(["Cluj \"Napoca\" --x","Ștefan"])"));
    // A failed ASSERT above returns before this line, so the files of such a run stay on disk and
    // can be looked at.
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vortell::providers
