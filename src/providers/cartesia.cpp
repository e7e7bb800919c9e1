/*
 * Speaks one text through a single POST whose server-sent events are turned into PCM, and lists
 * the voices and models on offer. `synthesize` settles the voice and sample rate, has `body` build
 * the JSON and passes the open response to the shared event reader along with `stream_event`. That
 * function sorts each event into audio, end, failure or nothing, and leaves error events to
 * `stream_error`. `list_voices` follows the cursor from page to page and keeps the entries
 * `parse_voice` accepts.
 */
#include "providers/cartesia.h"

#include <algorithm>
#include <cmath>

#include <boost/asio/this_coro.hpp>

#include "core/base64.h"
#include "core/i18n.h"
#include "providers/conversation.h"

namespace vortell::providers::cartesia {

namespace asio = boost::asio;
using i18n::Text;

namespace {

constexpr std::string_view kName = "Cartesia";
constexpr Text kNoVoice{"Alege o voce Cartesia pentru etapa „Vorbește” a agentului.",
                        "Choose a Cartesia voice for the agent's “Speaks” stage.",
                        "Scegli una voce Cartesia per la fase «Parla» dell'agente.",
                        "Elige una voz de Cartesia para la fase «Habla» del agente."};
constexpr Text kInvalidChunk{"Cartesia a trimis o bucată audio invalidă.", "Cartesia sent an invalid audio chunk.",
                             "Cartesia ha inviato un blocco audio non valido.",
                             "Cartesia ha enviado un bloque de audio no válido."};
// The first slot takes the service's message, the second either nothing or the code in brackets:
// "quota" with code "x1" reads "Cartesia stopped the synthesis: quota (x1)".
constexpr Text kStopped{"Cartesia a oprit sinteza: {}{}", "Cartesia stopped the synthesis: {}{}",
                        "Cartesia ha interrotto la sintesi: {}{}", "Cartesia ha detenido la síntesis: {}{}"};
constexpr Text kSonic36{"Recomandat · cel mai nou Sonic, 44 de limbi, inclusiv româna",
                        "Recommended · the newest Sonic, 44 languages, including Romanian",
                        "Consigliato · il Sonic più recente, 44 lingue, rumeno compreso",
                        "Recomendado · el Sonic más reciente, 44 idiomas, rumano incluido"};
constexpr Text kSonic{"44 de limbi, inclusiv româna", "44 languages, including Romanian", "44 lingue, rumeno compreso",
                      "44 idiomas, rumano incluido"};

// The rates sent as asked; `synthesize` replaces any other with 16000.
constexpr std::uint32_t kRates[] = {8000, 16000, 22050, 24000, 44100, 48000};
// Compared with the two-letter result of `http::iso639_1`. A language outside this list is left
// out of the request instead of failing it.
constexpr std::string_view kLanguages[] = {"en", "fr", "de", "es", "pt", "zh", "ja", "hi", "it", "ko", "nl",
                                           "pl", "ru", "sv", "tr", "tl", "bg", "ro", "ar", "cs", "el", "fi",
                                           "hr", "ms", "sk", "da", "ta", "uk", "hu", "no", "vi", "bn", "th",
                                           "he", "ka", "id", "te", "gu", "kn", "ml", "mr", "pa", "or", "ur"};
// Bounds the paging loop even if the service keeps announcing more. At 100 voices a page the list
// stops at 1000, without an error.
constexpr int kMaxPages = 10;

}  // namespace

http::Request Cartesia::req(http::Method method, std::string_view path) const {
    // The paths passed in begin with "/", so the base gives up its own slashes first.
    http::Request r{.method = method, .url = strip_slashes(base_) + std::string(path)};
    r.headers.push_back(http::key_header("Authorization", "Bearer " + key_));
    r.headers.push_back({"Cartesia-Version", std::string(kVersion)});
    return r;
}

json::Value body(std::string_view text, const TtsOptions& options, std::string_view voice, std::uint32_t rate,
                 float speed) {
    json::Value b;
    // A blank model becomes the first entry of `static_models`; any other name is sent trimmed but
    // unchecked, so a model missing from that list still reaches the service.
    std::string model(trim(options.model));
    b["model_id"] = model.empty() ? std::string("sonic-3.6") : model;
    b["transcript"] = std::string(text);
    b["voice"]["id"] = std::string(voice);
    // Has to agree with the reading side: `stream_event` passes the decoded bytes on as bare
    // samples, so a container header would be heard as noise, and `rate` is also the rate the
    // audio stream is given.
    b["output_format"] = {{"container", "raw"}, {"encoding", "pcm_s16le"}, {"sample_rate", rate}};
    if (options.language) {
        const std::string code = http::iso639_1(*options.language);
        if (std::find(std::begin(kLanguages), std::end(kLanguages), code) != std::end(kLanguages)) b["language"] = code;
    }
    // The field is absent at normal speed. Otherwise the value is held to 0.6–1.5, so 2.0 goes out
    // as 1.5 and 0.5 as 0.6; the rounding removes the digits that widening a float adds (1.2f
    // becomes 1.20000005 as a double).
    if (speed_differs(speed))
        b["generation_config"]["speed"] = two_decimals(static_cast<double>(std::clamp(speed, 0.6f, 1.5f)));
    return b;
}

AppError stream_error(const json::Value& event) {
    // The presence of "message" decides, not its type; "title" is read only when there is no
    // "message" at all.
    const json::Value* m = event.is_object() && event.contains("message") ? &event["message"] : &member(event, "title");
    const i18n::Phrase message = http::said_or_unknown(*m);
    const auto& c = member(event, "error_code");
    const std::string code = c.is_string() ? c.get<std::string>() : std::string();
    // The HTTP answer was already accepted when this event arrives, so the real status is inside
    // it. An error body of the usual shape is rebuilt from it, and a 429 here gets the same class
    // as a 429 given in place of the stream. A missing status, or one below 400, falls through to
    // the general provider error.
    if (auto status = u32_of(member(event, "status_code")); status && static_cast<std::uint16_t>(*status) >= 400) {
        json::Value e;
        e["error"]["code"] = code;
        if (m->is_string()) e["error"]["message"] = *m;  // none: the status says it all
        return http::status_error(kName, static_cast<std::uint16_t>(*status), json::dump(e));
    }
    return AppError::make(ErrorCode::provider, i18n::Phrase(kStopped, message, code.empty() ? "" : " (" + code + ")"));
}

sse::AudioEvent stream_event(const sse::SseEvent& event) {
    using sse::AudioEvent;
    const auto v = json::parse_or_discarded(event.data);
    // Data that is not JSON is passed over, so one odd event does not cut the speech short.
    if (v.is_discarded()) return AudioEvent::skip_it();
    const auto& type = member(v, "type");
    const std::string t = type.is_string() ? type.get<std::string>() : std::string();
    if (t == "chunk") {
        const auto& data = member(v, "data");
        if (!data.is_string()) return AudioEvent::skip_it();
        // Text that does not decode fails the stream, since skipping it would leave an unnoticed
        // gap in the audio; a chunk with no text at all is merely skipped.
        auto bytes = base64::decode(data.get<std::string>());
        if (!bytes) return AudioEvent::failed(AppError::make(ErrorCode::provider, i18n::Phrase(kInvalidChunk)));
        return AudioEvent::pcm(std::move(*bytes));
    }
    if (t == "error") return AudioEvent::failed(stream_error(v));
    if (t == "done") return AudioEvent{AudioEvent::Kind::end, {}, {}};
    // Reached only by types not handled above. A "chunk" that also says "done": true has already
    // returned its audio, so its samples are not lost.
    if (const auto& done = member(v, "done"); done.is_boolean() && done.get<bool>())
        return AudioEvent{AudioEvent::Kind::end, {}, {}};
    return AudioEvent::skip_it();
}

Task<AudioStream> Cartesia::synthesize(std::string_view text, const TtsOptions& options) {
    if (!options.voice || is_blank(*options.voice)) co_return fail(ErrorCode::invalid_input, i18n::Phrase(kNoVoice));
    // An unsupported rate such as 11025 becomes 16000. The chosen value, not the requested one,
    // goes to both the request and the returned stream, which keeps the pitch right.
    const std::uint32_t rate =
        std::find(std::begin(kRates), std::end(kRates), options.sample_rate) != std::end(kRates) ? options.sample_rate
                                                                                                 : 16000;
    http::Request r = req(http::Method::post, "/tts/sse");
    r.headers.push_back({"Content-Type", "application/json"});
    // Serialised before the network wait, so `text` and `options` are not read after it.
    // `options_` is, so the provider must still exist when the answer arrives.
    r.body = json::dump(body(text, options, *options.voice, rate, speed_));
    auto ex = co_await asio::this_coro::executor;
    auto res = co_await http::send(kName, client_, std::move(r));
    if (!res) co_return fail(std::move(res.error()));
    co_return sse::sse_audio_stream(ex, std::string(kName), std::move(*res), rate, stream_event, options_.stream);
}

// The model argument is ignored: the same voices are listed for every model.
Task<std::vector<VoiceOption>> Cartesia::list_voices(std::optional<std::string>) {
    std::vector<VoiceOption> out;
    std::optional<std::string> cursor;
    for (int page = 0; page < kMaxPages; ++page) {
        std::vector<std::pair<std::string, std::string>> query{{"limit", "100"}};
        if (cursor) query.emplace_back("starting_after", *cursor);
        http::Request r = req(http::Method::get, "/voices");
        r.url = http::with_query(std::move(r.url), query);
        // Set on each page's request, not on the list as a whole.
        r.timeout = std::chrono::seconds(15);
        auto answer = co_await http::send_json(kName, client_, std::move(r));
        if (!answer) co_return fail(std::move(answer.error()));
        std::vector<VoiceOption> voices;
        if (const auto& data = member(*answer, "data"); data.is_array())
            for (const auto& v : data)
                if (auto parsed = parse_voice(v)) voices.push_back(std::move(*parsed));
        // A missing or non-boolean "has_more" counts as false and ends the paging.
        const auto& more = member(*answer, "has_more");
        const bool has_more = more.is_boolean() && more.get<bool>();
        // The service's own cursor comes first, else the id of the last voice parsed from this
        // page: with no "next_page" and a last id "v9", the next request asks for
        // `starting_after=v9`. This must happen before the loop below moves the voices out.
        cursor = string_at(*answer, "/next_page");
        if (!cursor) cursor = voices.empty() ? std::nullopt : std::optional<std::string>(voices.back().id);
        for (auto& v : voices) out.push_back(std::move(v));
        // Without a cursor the next request would fetch the first page again and duplicate its
        // voices.
        if (!has_more || !cursor) break;
    }
    co_return out;
}

Task<std::vector<ModelOption>> Cartesia::list_models() { co_return static_models(); }

std::optional<VoiceOption> parse_voice(const json::Value& voice) {
    const auto& id = member(voice, "id");
    // The id is the one field a voice cannot do without, as synthesis sends it; an entry lacking
    // it is dropped from the list.
    if (!id.is_string()) return std::nullopt;
    VoiceOption v;
    v.id = id.get<std::string>();
    v.name = string_at(voice, "/name").value_or(v.id);
    // Both spellings are reduced to "male" and "female"; any other value leaves the gender unset.
    if (auto g = string_at(voice, "/gender")) {
        if (*g == "male" || *g == "masculine") v.gender = "male";
        else if (*g == "female" || *g == "feminine") v.gender = "female";
    }
    // The first accent's locale stands in only when the voice has no language of its own.
    v.language = string_at(voice, "/language");
    if (!v.language) v.language = string_at(voice, "/accents/0/locale");
    v.preview_url = string_at(voice, "/preview_file_url");
    return v;
}

std::vector<ModelOption> static_models() {
    return {opt("sonic-3.6", kSonic36.get()), opt("sonic-3.5", kSonic.get()), opt("sonic-3", kSonic.get())};
}

}  // namespace vortell::providers::cartesia
