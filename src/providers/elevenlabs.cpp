/*
 * Turns text into raw PCM through the ElevenLabs streaming endpoint and reads the service's model
 * and voice catalogues into option records. The three calls build their requests with `req`, which
 * adds the key header, and hand a failed request on as an error. The two list calls pass the JSON
 * to `parse_models` and `parse_voices`, which skip entries without a usable id instead of failing
 * the whole list.
 */
#include "providers/elevenlabs.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "core/i18n.h"
#include "platform/http/http.h"
#include "providers/conversation.h"

namespace vortell::providers::elevenlabs {

namespace asio = boost::asio;
using i18n::Text;

namespace {

constexpr std::string_view kName = "ElevenLabs";
constexpr Text kNoVoice{"Alege o voce ElevenLabs pentru etapa TTS a agentului.",
                        "Choose an ElevenLabs voice for the agent's TTS stage.",
                        "Scegli una voce ElevenLabs per la fase TTS dell'agente.",
                        "Elige una voz de ElevenLabs para la fase TTS del agente."};
constexpr Text kSupportsRomanian{"Suportă româna", "Supports Romanian", "Supporta il rumeno", "Admite el rumano"};
// The rates `synthesize` may ask for as "pcm_{rate}"; any other is replaced there.
constexpr std::uint32_t kRates[] = {8000, 16000, 22050, 24000, 32000, 48000};
// At 100 voices a page this stops after 1000, and it ends the loop even if the service keeps
// announcing more.
constexpr int kMaxPages = 10;

}  // namespace

http::Request ElevenLabs::req(http::Method method, std::string_view path) const {
    // `path` brings its own leading slash, so slashes are stripped from the base to avoid a
    // doubled one.
    http::Request r{.method = method, .url = strip_slashes(base_) + std::string(path)};
    r.headers.push_back(http::key_header("xi-api-key", key_));
    return r;
}

json::Value body(std::string_view text, const TtsOptions& options, float speed) {
    json::Value b;
    b["text"] = std::string(text);
    b["model_id"] = options.model;
    // The speed is left out unless it differs from normal, so the voice's own settings apply.
    // Otherwise it is held to 0.7 to 1.2: 1.5 is sent as 1.2.
    if (speed_differs(speed))
        b["voice_settings"]["speed"] = two_decimals(static_cast<double>(std::clamp(speed, 0.7f, 1.2f)));
    // The code is withheld from multilingual v1 and v2, found anywhere in the id, so
    // "eleven_multilingual_v2" is covered.
    if (options.language && options.model.find("multilingual_v1") == std::string::npos &&
        options.model.find("multilingual_v2") == std::string::npos)
        b["language_code"] = http::iso639_1(*options.language);
    return b;
}

// `text` and `options` are only borrowed, so the caller keeps them and this object alive until the
// task ends. A missing or blank voice fails before any request.
Task<AudioStream> ElevenLabs::synthesize(std::string_view text, const TtsOptions& options) {
    if (!options.voice || is_blank(*options.voice)) co_return fail(ErrorCode::invalid_input, i18n::Phrase(kNoVoice));
    // 44100 is not in the list and becomes 16000. The same `rate` goes into the query and the
    // returned stream, so the samples are labelled with the rate really requested.
    const std::uint32_t rate =
        std::find(std::begin(kRates), std::end(kRates), options.sample_rate) != std::end(kRates) ? options.sample_rate
                                                                                                 : 16000;
    // The voice id is a path segment: encoded, so no voice id can reach another path.
    http::Request r =
        req(http::Method::post, "/v1/text-to-speech/" + platform::http::percent_encode(*options.voice) + "/stream");
    r.url = http::with_query(std::move(r.url), {{"output_format", "pcm_" + std::to_string(rate)}});
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = json::dump(body(text, options, speed_));
    auto ex = co_await asio::this_coro::executor;
    auto res = co_await http::send(kName, client_, std::move(r));
    if (!res) co_return fail(std::move(res.error()));
    co_return http::pcm16_stream(ex, std::string(kName), std::move(*res), rate, options_.stream);
}

Task<std::vector<ModelOption>> ElevenLabs::list_models() {
    http::Request r = req(http::Method::get, "/v1/models");
    r.timeout = std::chrono::seconds(15);
    auto list = co_await http::send_json(kName, client_, std::move(r));
    if (!list) co_return fail(std::move(list.error()));
    co_return parse_models(*list);
}

Task<std::vector<VoiceOption>> ElevenLabs::list_voices(std::optional<std::string>) {
    std::vector<VoiceOption> out;
    std::optional<std::string> token;
    // Each pass sends the token of the page before; the first sends none. An error on a later page
    // drops the voices already gathered and fails the call.
    for (int page = 0; page < kMaxPages; ++page) {
        std::vector<std::pair<std::string, std::string>> query{{"page_size", "100"}, {"include_total_count", "false"}};
        if (token) query.emplace_back("next_page_token", *token);
        http::Request r = req(http::Method::get, "/v2/voices");
        r.url = http::with_query(std::move(r.url), query);
        r.timeout = std::chrono::seconds(15);
        auto answer = co_await http::send_json(kName, client_, std::move(r));
        if (!answer) co_return fail(std::move(answer.error()));
        for (auto& v : parse_voices(*answer)) out.push_back(std::move(v));
        const auto& more = member(*answer, "has_more");
        const auto& next = member(*answer, "next_page_token");
        // Going on takes both a true "has_more" and a non-empty token. Without a token the next
        // request would fetch the first page again and repeat its voices.
        if (!(more.is_boolean() && more.get<bool>()) || !next.is_string() || next.get<std::string>().empty()) break;
        token = next.get<std::string>();
    }
    co_return out;
}

std::vector<ModelOption> parse_models(const json::Value& list) {
    std::vector<ModelOption> out;
    // An answer of another shape gives an empty list, not an error.
    if (!list.is_array()) return out;
    for (const auto& e : list) {
        // Only an explicit false drops a model; a missing or non-boolean field keeps it.
        if (const auto& tts = member(e, "can_do_text_to_speech"); tts.is_boolean() && !tts.get<bool>()) continue;
        const auto& id = member(e, "model_id");
        if (!id.is_string()) continue;
        const auto& name = member(e, "name");
        bool romanian = false;
        if (const auto& langs = member(e, "languages"); langs.is_array())
            for (const auto& l : langs) romanian = romanian || string_at(l, "/language_id") == "ro";
        out.push_back(ModelOption{id.get<std::string>(), name.is_string() ? name.get<std::string>() : id.get<std::string>(),
                                  romanian ? std::optional<std::string>(kSupportsRomanian.str()) : std::nullopt,
                                  ModelSource::api});
    }
    return out;
}

std::vector<VoiceOption> parse_voices(const json::Value& page) {
    std::vector<VoiceOption> out;
    const auto& voices = member(page, "voices");
    if (!voices.is_array()) return out;
    for (const auto& e : voices) {
        const auto& id = member(e, "voice_id");
        if (!id.is_string()) continue;
        VoiceOption v;
        v.id = id.get<std::string>();
        const auto& name = member(e, "name");
        v.name = name.is_string() ? name.get<std::string>() : v.id;
        bool romanian = false;
        if (const auto& verified = member(e, "verified_languages"); verified.is_array())
            for (const auto& l : verified) romanian = romanian || string_at(l, "/language") == "ro";
        // A verified "ro" outweighs the label: a voice labelled "en" but verified for "ro" is
        // listed as Romanian. Otherwise the label is used, if there is one.
        v.language = romanian ? std::optional<std::string>("ro") : string_at(e, "/labels/language");
        v.gender = string_at(e, "/labels/gender");
        v.preview_url = string_at(e, "/preview_url");
        out.push_back(std::move(v));
    }
    return out;
}

}  // namespace vortell::providers::elevenlabs
